// quillhost: plays the web server for Quillgate and Quillpost on Linux.
// The main thread accepts; each connection gets a thread of its own, because
// the modules' calls block (the download throttle sleeps inside the filter)
// and must never hold up other clients. SIGINT and SIGTERM stop accepting,
// let requests in flight finish, then unload the modules so their stop runs.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "command_line.h"
#include "connection.h"
#include "module_loader.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::atomic<bool> stopping{false};
std::atomic<int> signals_seen{0};

void on_signal(int) {
    stopping.store(true);
    signals_seen.fetch_add(1);
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Descriptors a connection may hold at once: its socket, the upstream's
// socket or the file it sends.
constexpr int DESCRIPTORS_PER_CONNECTION = 2;
// Descriptors kept for the rest: standard streams, the listening socket, the
// modules' configuration and log files, the loader's.
constexpr int DESCRIPTORS_RESERVED = 32;

// Thousands of connections need more descriptors than the usual soft limit.
// Where even the hard limit is too low for the connections asked for, fewer
// are served at once: a connection accepted without the descriptors it needs
// would fail to open its file or reach the upstream.
void fit_connections_to_descriptors(HostOptions& options) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    long long room = (static_cast<long long>(limit.rlim_cur) - DESCRIPTORS_RESERVED) /
                     DESCRIPTORS_PER_CONNECTION;
    if (room < 1) room = 1;
    if (room >= options.max_connections) return;
    std::fprintf(stderr, "quillhost: the descriptor limit %llu allows %lld connections at once\n",
                 static_cast<unsigned long long>(limit.rlim_cur), room);
    options.max_connections = static_cast<int>(room);
}

// Connections being served, so that shut-down can wait for them and, when
// they outstay their welcome, cut their sockets.
struct ConnectionRegistry {
    std::mutex lock;
    std::condition_variable changed;
    std::multiset<int> sockets;  // native handles
    int active = 0;
    std::atomic<bool> crowded{false};  // see update_crowded
};

// Three quarters of the connections taken: clients that have not yet sent a
// whole request head get a short wait only, so idle or silent connections
// cannot keep everyone else out for a whole time-out. Called under the lock.
void update_crowded(ConnectionRegistry& registry, int max_connections) {
    registry.crowded.store(registry.active * 4 >= max_connections * 3);
}

void wait_for_connections(ConnectionRegistry& registry, int grace_seconds) {
    std::unique_lock<std::mutex> hold(registry.lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_seconds);
    int signals_at_start = signals_seen.load();
    bool cut = false;
    while (registry.active > 0) {
        registry.changed.wait_for(hold, std::chrono::milliseconds(200));
        bool again = signals_seen.load() > signals_at_start;
        if (!cut && (again || std::chrono::steady_clock::now() >= deadline)) {
            // Writes then fail at once; a thread pausing inside a module
            // finishes its pause and leaves.
            for (int fd : registry.sockets) ::shutdown(fd, SHUT_RDWR);
            cut = true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    int parsed = parse_command_line(argc, argv, options);
    if (parsed != 0) return parsed > 0 ? 0 : 2;

    std::error_code fs_error;
    std::filesystem::path root = std::filesystem::canonical(options.root, fs_error);
    if (fs_error || !std::filesystem::is_directory(root, fs_error)) {
        std::fprintf(stderr, "quillhost: site folder %s does not exist\n", options.root.c_str());
        return 2;
    }
    if (!site_keeps_out_modules(options.root, options.modules_dir)) return 2;
    install_signal_handlers();
    fit_connections_to_descriptors(options);

    asio::io_context context;
    tcp::acceptor acceptor(context);
    boost::system::error_code ec;
    tcp::resolver resolver(context);
    auto endpoints = resolver.resolve(options.listen_host, options.listen_port, ec);
    if (!ec) {
        tcp::endpoint endpoint = *endpoints.begin();
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        std::fprintf(stderr, "quillhost: cannot listen on %s:%s: %s\n", options.listen_host.c_str(),
                     options.listen_port.c_str(), ec.message().c_str());
        return 1;
    }

    LoadedModules modules;
    if (!load_modules(options.modules_dir, modules, !options.without_extension)) return 1;

    ConnectionRegistry registry;
    HostContext host;
    host.options = &options;
    host.modules = &modules;
    host.site.root = root;
    host.stopping = &stopping;
    host.crowded = &registry.crowded;

    std::fprintf(stderr, "quillhost: serving %s on %s:%u\n", root.c_str(), options.listen_host.c_str(),
                 static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stderr);

    while (!stopping.load()) {
        {
            std::unique_lock<std::mutex> hold(registry.lock);
            if (registry.active >= options.max_connections) {
                registry.changed.wait_for(hold, std::chrono::milliseconds(100));
                continue;
            }
        }
        pollfd fd{acceptor.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) continue;
        tcp::socket socket(context);
        acceptor.accept(socket, ec);
        if (ec) {
            // Out of descriptors or memory for now: the listening socket stays
            // readable, so wait before trying again rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Responses go out in few, whole writes; without this, a write that
        // follows an unacknowledged one waits for the client's delayed ACK.
        boost::system::error_code no_delay_error;  // a client already gone shows up later
        socket.set_option(tcp::no_delay(true), no_delay_error);
        int native = socket.native_handle();
        {
            std::lock_guard<std::mutex> hold(registry.lock);
            registry.active += 1;
            update_crowded(registry, options.max_connections);
            registry.sockets.insert(native);
        }
        try {
            std::thread([&registry, &host, native, s = std::move(socket)]() mutable {
                serve_connection(s, host);
                std::lock_guard<std::mutex> hold(registry.lock);
                registry.sockets.erase(registry.sockets.find(native));
                registry.active -= 1;
                update_crowded(registry, host.options->max_connections);
                registry.changed.notify_all();
                boost::system::error_code ignored;
                s.close(ignored);  // under the lock: after it is no longer listed
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this client is turned away.
            std::lock_guard<std::mutex> hold(registry.lock);
            registry.sockets.erase(registry.sockets.find(native));
            registry.active -= 1;
            update_crowded(registry, options.max_connections);
        }
    }

    std::fprintf(stderr, "quillhost: stopping\n");
    acceptor.close(ec);
    wait_for_connections(registry, 2 * options.timeout_seconds);
    unload_modules(modules);
    std::fprintf(stderr, "quillhost: stopped\n");
    return 0;
}
