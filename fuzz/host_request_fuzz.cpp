// quillhost's request handling fed raw bytes: each input is what one client
// sends on one connection (any number of requests, any garbage), served by
// a connection of quillhost's own event loop with both real modules loaded,
// every protection on. The bytes travel over a loopback connection made in
// this process; a second thread drains the answers. The input ends with the
// client's end of stream, so every run finishes once the server has read it
// all and the loop has no more work.
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "host/command_line.h"
#include "host/connection.h"
#include "module_host/module_loader.h"
#include "host/worker_pool.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::io_context context;
tcp::acceptor* acceptor;
HostOptions options;
LoadedModules modules;
ServerState* server;
EventLoop* loop;

const char SYSTEM_INI[] =
    "$download_speed_per_thread=\"100000\"\n"
    "$download_count_per_ip=\"2\"\n"
    "$download_suffix_name=\".zip\"\n"
    "$ad_file_path=\"ad.txt\"\n"
    "$filt_dict_file_path=\"dict.dat\"\n"
    "$anti_cc_file_path=\"ccurl.txt\"\n"
    "$anti_injection_file_path=\"injection.txt\"\n"
    "$anti_steal_dummy_path=\"/dummy.htm\"\n"
    "$refuse_request_suffix_name=\".mdb\"\n"
    "$anti_steal_referer_host=\"www.example.com\"\n"
    "$anti_steal_suffix_name=\".gif\"\n"
    "$allow_request_method=\"GET,POST,HEAD\"\n"
    "$anti_proxy_request=\"1\"\n"
    "$post_data_limit=\"4096\"\n"
    "$ddos_site_pagecount=\"2000000000\"\n"
    "$ddos_site_interval=\"10\"\n"
    "$ddos_block_time=\"1\"\n"
    "$allow_download_control=\"1\"\n"
    "$allow_ad=\"1\"\n"
    "$allow_filt=\"1\"\n"
    "$allow_anti_steal=\"1\"\n"
    "$allow_anti_injection=\"1\"\n"
    "$allow_anti_ddos_cc=\"1\"\n"
    "$anti_cc_max_count=\"2000000000\"\n"
    "$anti_injection_error_page=\"/err.htm\"\n"
    "$allow_request_error_page=\"/err.htm\"\n"
    "$anti_proxy_error_page=\"/err.htm\"\n"
    "$allow_filt_post=\"1\"\n"
    "$allow_filt_post_action=\"0\"\n"
    "# end\n";

void stop_host() { unload_modules(modules); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    fuzz::silence_stdout();
    std::string dir = fuzz::make_scratch_folder("host");
    std::string module_dir = dir + "modules/", site = dir + "site/";
    std::filesystem::create_directories(module_dir + "bastfile");
    std::filesystem::create_directories(site + "files");
    std::filesystem::copy_file(QUILL_FILTER_MODULE, module_dir + "Quillgate.so");
    std::filesystem::copy_file(QUILL_EXTENSION_MODULE, module_dir + "Quillpost.so");
    fuzz::write_file(module_dir + "system.ini", SYSTEM_INI);
    fuzz::write_file(module_dir + "ad.txt", "<div>ad QQ</div>");
    fuzz::write_file(module_dir + "ccurl.txt", "http://www.example.com/cc.htm,100\n");
    fuzz::write_file(module_dir + "injection.txt", "and\nunion\nselect\n");
    fuzz::write_file(module_dir + "dict.dat", fuzz::scrambled_word_list(fuzz::sample_dictionary_words()));
    fuzz::write_file(module_dir + "bastfile/normal.db", "\xB2\xE2\xCA\xD4\xD6\xD0\xCE\xC4\n");
    // The logs would grow by a line per request for the whole run.
    std::filesystem::create_symlink("/dev/null", module_dir + "Bastiel.log");
    std::filesystem::create_symlink("/dev/null", module_dir + "VaruRodo.log");
    const std::string page = "<html><head><meta charset=gb2312></head><body>QQ \xB2\xE2\xCA\xD4 abc</body></html>";
    for (const char* name : {"index.htm", "err.htm", "dummy.htm", "cc.htm"}) fuzz::write_file(site + name, page);
    fuzz::write_file(site + "files/a.zip", std::string(3000, 'z'));
    fuzz::write_file(site + "logo.gif", "GIF89a");

    fuzz::require(load_modules(module_dir, modules), "modules loaded");
    atexit(stop_host);
    options.modules_dir = module_dir;
    options.root = site;
    options.echo_path = "/echo.htm";
    options.timeout_seconds = 2;
    options.header_limit = 8192;
    options.body_limit = 65536;
    server = new ServerState;
    server->options = &options;
    server->modules = &modules;
    server->site.root = std::filesystem::canonical(site);
    server->blocking = load_blocking_rules(module_dir);
    server->body_budget.set_limits(body_memory_limit(options), body_memory_per_address_limit(options));
    server->pool = new WorkerPool(2, 64);
    loop = new EventLoop;

    acceptor = new tcp::acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size > 65536) return 0;
    // libFuzzer's time-out alarm would interrupt the blocking connect and
    // accept; this thread holds it off while they run.
    sigset_t alarm, before;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &before);
    tcp::socket client(context);
    client.connect(acceptor->local_endpoint());
    tcp::socket accepted(loop->context);
    acceptor->accept(accepted);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    std::thread talker([&client, data, size] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        boost::system::error_code ec;
        asio::write(client, asio::buffer(data, size), ec);
        client.shutdown(tcp::socket::shutdown_send, ec);
        char answer[16384];
        while (!ec) client.read_some(asio::buffer(answer), ec);
    });
    server->connections.fetch_add(1);
    asio::post(loop->context, [&accepted] { start_connection(std::move(accepted), *server, *loop, false); });
    // The connection may hand a request to a worker and wait for it, so the
    // loop runs until the connection is gone, not only while it has work.
    while (server->connections.load() > 0) {
        loop->context.restart();
        loop->context.run_for(std::chrono::milliseconds(5));
    }
    talker.join();
    return 0;
}
