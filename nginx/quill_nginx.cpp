// quill-nginx: quillhost's command line, served by Debian's nginx with the
// module. It writes an nginx configuration into a fresh temporary folder,
// runs nginx in the foreground with it (nginx's error log on standard
// error), says "serving ROOT on ADDRESS" once every address accepts, stops
// nginx gracefully on SIGTERM or SIGINT, and exits non-zero when nginx does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/version.h"
#include "module_host/module_loader.h"

namespace fs = std::filesystem;

namespace {

// One address to serve. The host is kept as written, with an IPv6 host in brackets, so it can go
// straight into an nginx listen directive and into the announcement. A port of 0 is replaced by a
// free port in main before the configuration is written. parse requires both TLS files to be set
// or both to be empty.
struct Listen {
    std::string host;  // "127.0.0.1", "[::1]"
    unsigned port = 0;
    std::string tls_cert, tls_key;
};

// Everything parse gathers from the command line. The defaults here are what an option left out
// keeps. configuration turns io_threads into worker_processes, max_connections into
// worker_connections, and timeout into four nginx timeouts. An empty module makes find_module
// search for one.
struct Options {
    std::string modules, root, upstream, echo;
    std::vector<Listen> listens;
    long io_threads = 1;
    long max_connections = 10000;
    long timeout = 30;
    bool without_extension = false;
    bool reuse_port = false;
    std::string nginx = "/usr/sbin/nginx";
    std::string module;  // ngx_http_quill_module.so
};

void print_usage(const char* program) {
    std::printf(
        "usage: %s --modules DIR --root DIR --listen HOST:PORT [ADDRESS OPTIONS]\n"
        "          [--listen ...] [OPTIONS]\n"
        "\n"
        "Serves the site folder through nginx with Quillgate and Quillpost loaded by\n"
        "the quill module, with quillhost's options:\n"
        "  --modules DIR      the folder of Quillgate.so, Quillpost.so and system.ini\n"
        "  --root DIR         the site folder (it must not hold the modules folder)\n"
        "  --listen HOST:PORT address to accept connections on ([::1]:PORT for IPv6;\n"
        "                     port 0 takes a free one); may be given more than once\n"
        "    --tls-cert FILE  serve https on this address with this PEM certificate\n"
        "    --tls-key FILE   the PEM private key of --tls-cert\n"
        "  --upstream URL     forward every request to this http server instead\n"
        "  --echo PATH        answer POSTs to PATH with the body received\n"
        "  --io-threads N     nginx worker processes (default 1; client counts are each\n"
        "                     worker's own unless system.ini names a $client_table_file)\n"
        "  --reuse-port       give every worker a listening socket of its own, so the\n"
        "                     kernel spreads connections over them; nginx processes of\n"
        "                     the same user may then share an address\n"
        "  --max-connections N  connections per worker (default 10000)\n"
        "  --threads N        the former name of --max-connections\n"
        "  --timeout SECONDS  limit for idle and slow clients (default 30)\n"
        "  --without-extension  start even when Quillpost.so is absent\n"
        "  --nginx FILE       the nginx program (default /usr/sbin/nginx)\n"
        "  --nginx-module FILE  the module (default: ngx_http_quill_module.so beside this\n"
        "                     program, else /usr/lib/nginx/modules/)\n"
        "  --help, -h         this text\n"
        "  --version, -V      the version\n"
        "\n"
        "Every option may also be written --option=VALUE.\n",
        program);
}

// Exit status 2 marks a usage or setup error found before nginx runs. It is kept apart from
// nginx's own exit status, which main passes on.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "quill-nginx: %s\n", message.c_str());
    std::exit(2);
}

// Accepts only a whole decimal number within low..high. "12abc" leaves end on 'a'. "" must be
// tested apart, since strtol reads it as 0 and leaves end on the terminating zero. A value past
// the range of long sets errno to ERANGE. Each of these ends the program through fail.
long number(const std::string& option, const std::string& text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || value < low || value > high)
        fail(option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

Listen parse_listen(const std::string& text) {
    Listen listen;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) fail("--listen needs HOST:PORT, not " + text);
    listen.host = text.substr(0, colon);
    if (listen.host.find(':') != std::string::npos && listen.host.front() != '[')
        fail("an IPv6 --listen address is written [ADDRESS]:PORT, not " + text);
    listen.port = static_cast<unsigned>(number("--listen", text.substr(colon + 1), 0, 65535));
    return listen;
}

// Walks argv once, so order matters: --tls-cert and --tls-key attach to the most recent --listen.
// A "--name=value" argument is split at its first '=', so "--root=/srv/a=b" gives root "/srv/a=b".
// The required options and the TLS pairing are checked only after the loop, once every argument
// has been seen.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool has_value = false;
        if (size_t equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            has_value = true;
        }
        // Returns the inline value if one was given. Otherwise it consumes the next argument and
        // advances i, so the outer loop does not read that argument as an option. This means a
        // value that begins with "--" is taken as it stands.
        auto take = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= argc) fail(option + " needs a value (see --help)");
            return argv[++i];
        };
        if (option == "--help" || option == "-h") {
            print_usage(argv[0]);
            std::exit(0);
        } else if (option == "--version" || option == "-V") {
            std::printf("quill-nginx %s\n", QUILL_VERSION);
            std::exit(0);
        } else if (option == "--modules") {
            options.modules = take();
        } else if (option == "--root") {
            options.root = take();
        } else if (option == "--listen") {
            options.listens.push_back(parse_listen(take()));
        } else if (option == "--tls-cert" || option == "--tls-key") {
            if (options.listens.empty()) fail(option + " belongs after a --listen");
            (option == "--tls-cert" ? options.listens.back().tls_cert : options.listens.back().tls_key) = take();
        } else if (option == "--upstream") {
            options.upstream = take();
            if (options.upstream.rfind("http://", 0) != 0) fail("--upstream needs an http:// URL");
        } else if (option == "--echo") {
            options.echo = take();
            if (options.echo.empty() || options.echo[0] != '/') fail("--echo needs a path beginning with /");
        } else if (option == "--io-threads") {
            options.io_threads = number(option, take(), 1, 1024);
        } else if (option == "--max-connections" || option == "--threads") {
            options.max_connections = number(option, take(), 1, 1000000);
        } else if (option == "--timeout") {
            options.timeout = number(option, take(), 1, 3600);
        } else if (option == "--reuse-port") {
            options.reuse_port = true;
        } else if (option == "--without-extension") {
            options.without_extension = true;
        } else if (option == "--nginx") {
            options.nginx = take();
        } else if (option == "--nginx-module") {
            options.module = take();
        } else {
            fail("unknown option " + option + " (see --help)");
        }
    }
    // A "--root=" with nothing after the '=' leaves root empty and is refused here too.
    if (options.modules.empty() || options.root.empty() || options.listens.empty())
        fail("--modules, --root and --listen are needed (see --help)");
    for (const Listen& listen : options.listens)
        if (listen.tls_cert.empty() != listen.tls_key.empty())
            fail("--tls-cert and --tls-key go together");
    return options;
}

// A free port of `host`, for --listen HOST:0: nginx would take one but not
// say which.
unsigned free_port(const std::string& host) {
    // A host in brackets is IPv6. "[::1]" becomes "::1" for inet_pton by dropping its first and
    // last character.
    bool v6 = !host.empty() && host[0] == '[';
    std::string bare = v6 ? host.substr(1, host.size() - 2) : host;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("cannot find a free port: " + std::string(std::strerror(errno)));
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one, and
    // getsockname then reads it back. The socket is closed before nginx starts, and nginx binds
    // that port itself later.
    sockaddr_storage address{};
    socklen_t size = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr) != 1) fail("cannot read the address " + host);
        size = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        if (inet_pton(AF_INET, bare.c_str(), &in4->sin_addr) != 1) fail("cannot read the address " + host);
        size = sizeof *in4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail("cannot find a free port on " + host + ": " + std::strerror(errno));
    ::close(fd);
    // ntohs turns the port from network byte order into a host number. For example, the bytes 0x1F
    // 0x90 read back as 8080.
    return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Probes one address with a blocking TCP connect and returns true only when something accepts
// there. main calls it to learn when nginx's listening sockets are open.
bool accepts(const Listen& listen) {
    bool v6 = listen.host[0] == '[';
    std::string bare = v6 ? listen.host.substr(1, listen.host.size() - 2) : listen.host;
    if (bare == "0.0.0.0") bare = "127.0.0.1";
    if (bare == "::") bare = "::1";
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(listen.port));
        inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr);
        size = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(listen.port));
        inet_pton(AF_INET, bare.c_str(), &in4->sin_addr);
        size = sizeof *in4;
    }
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
    ::close(fd);
    return ok;
}

// Picks the module in this order: --nginx-module as given, then ngx_http_quill_module.so in the
// folder of this program's real file, then the system path. The real file is found through
// /proc/self/exe, so a symlink to the program does not change the folder. When that link cannot be
// read, argv[0] is used instead. A bare program name then has an empty parent, so the file is
// looked for in the current folder.
std::string find_module(const Options& options, const char* argv0) {
    if (!options.module.empty()) return options.module;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self = argv0;
    fs::path beside = self.parent_path() / "ngx_http_quill_module.so";
    if (fs::exists(beside, ec)) return beside.string();
    return "/usr/lib/nginx/modules/ngx_http_quill_module.so";
}

// nginx takes a quoted string with \ and " escaped.
std::string quoted(const std::string& text) {
    // For a"b\c the result is "a\"b\\c". This keeps paths and URLs that contain spaces, quotes or
    // semicolons as one nginx argument.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Builds the whole nginx configuration as text. It has one http block, with one server block per
// --listen, and each server block carries the same root, module switches, echo location and
// proxying. Every path nginx writes to (the pid file and the temp folders) lies inside dir, so no
// system folder needs to be writable and two instances share no files.
std::string configuration(const Options& options, const std::string& module, const fs::path& dir) {
    std::string c;
    c += "load_module " + quoted(module) + ";\n";
    // daemon off keeps nginx running as the very child main forked, so waitpid sees its exit. The
    // master process is what receives SIGQUIT and shuts the workers down.
    c += "daemon off;\nmaster_process on;\n";
    c += "worker_processes " + std::to_string(options.io_threads) + ";\n";
    if (::geteuid() == 0) c += "user root;\n";  // as quillhost would run
    c += "pid " + quoted((dir / "nginx.pid").string()) + ";\n";
    // nginx writes its log straight to standard error, which the child inherits, at notice level
    // and above.
    c += "error_log stderr notice;\n";
    c += "events {\n    worker_connections " + std::to_string(options.max_connections) + ";\n}\n";
    c += "http {\n";
    // Included only when the file is present. Without it, every file is served with default_type.
    if (fs::exists("/etc/nginx/mime.types")) c += "    include /etc/nginx/mime.types;\n";
    c += "    default_type application/octet-stream;\n";
    c += "    access_log off;\n";
    // As Debian's own nginx.conf, and as quillhost sends a file the filter
    // does not touch: from the file.
    c += "    sendfile on;\n";
    // Each of the five temp_path directives, such as proxy_temp_path "DIR/proxy", points into the
    // temporary folder.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c += std::string("    ") + temp + "_temp_path " + quoted((dir / temp).string()) + ";\n";
    // One number covers all four limits: --timeout 30 writes "30s" to each of them.
    std::string timeout = std::to_string(options.timeout) + "s";
    c += "    keepalive_timeout " + timeout + ";\n";
    c += "    client_header_timeout " + timeout + ";\n";
    c += "    client_body_timeout " + timeout + ";\n";
    c += "    send_timeout " + timeout + ";\n";
    c += "    client_max_body_size 16m;\n";
    // The filter sees a body in the blocks nginx reads it in: 16 KB, as on
    // quillhost, from files and from the upstream alike.
    c += "    output_buffers 2 16k;\n";
    // quillhost reads heads of up to 16 KB.
    c += "    large_client_header_buffers 4 16k;\n";
    c += "    proxy_buffer_size 16k;\n    proxy_buffers 8 16k;\n";
    // Made absolute because nginx resolves relative paths in its configuration against the -p
    // prefix, and main sets that prefix to the temporary folder. The same holds for root and for
    // the certificate files below.
    c += "    quill_modules " + quoted(fs::absolute(options.modules).string()) + ";\n";
    // The extension is off only when --without-extension is given and Quillpost.so is absent from
    // the modules folder. Without the flag, or with the flag and the file present, it stays on.
    bool extension = !(options.without_extension && !fs::exists(fs::path(options.modules) / "Quillpost.so"));
    for (const Listen& listen : options.listens) {
        c += "    server {\n";
        // For an IPv6 TLS address with --reuse-port, this writes "listen [::1]:8443 ssl
        // reuseport;".
        c += "        listen " + listen.host + ":" + std::to_string(listen.port) +
             (listen.tls_cert.empty() ? "" : " ssl") + (options.reuse_port ? " reuseport" : "") + ";\n";
        if (!listen.tls_cert.empty()) {
            c += "        ssl_certificate " + quoted(fs::absolute(listen.tls_cert).string()) + ";\n";
            c += "        ssl_certificate_key " + quoted(fs::absolute(listen.tls_key).string()) + ";\n";
            c += "        ssl_protocols TLSv1.2 TLSv1.3;\n";
        }
        c += "        root " + quoted(fs::absolute(options.root).string()) + ";\n";
        c += "        index index.htm index.html;\n";
        c += "        quill on;\n";
        c += std::string("        quill_extension ") + (extension ? "on" : "off") + ";\n";
        // This is an exact-match location, so only requests for that path itself reach quill_echo.
        // nginx prefers an exact match over location /.
        if (!options.echo.empty()) c += "        location = " + quoted(options.echo) + " {\n            quill_echo;\n        }\n";
        if (!options.upstream.empty()) {
            c += "        location / {\n";
            c += "            proxy_pass " + quoted(options.upstream) + ";\n";
            // HTTP/1.1 with an empty Connection header stops nginx from sending its default
            // "Connection: close" upstream. Host $http_host passes on the Host header the client
            // sent.
            c += "            proxy_http_version 1.1;\n";
            c += "            proxy_set_header Connection \"\";\n";
            c += "            proxy_set_header Host $http_host;\n";
            c += "        }\n";
        }
        c += "    }\n";
    }
    c += "}\n";
    return c;
}

// Written by the signal handler and read by main's loop. volatile sig_atomic_t makes that single
// write and read reliable between the two. Zero means no stop has been asked for.
volatile sig_atomic_t stop_signal = 0;

// Only records the signal. The loop forwards it as SIGQUIT on its next turn, at most one sleep
// later.
void on_stop(int signal) { stop_signal = signal; }

}  // namespace

// Ports of 0 are resolved before the configuration is written, so that nginx gets, and the
// announcement prints, a real port number.
int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    // The callback prints each line it is given with the program's prefix. A false result exits
    // with status 2 before anything is written.
    if (!site_keeps_out_modules(options.root, options.modules,
                                [](const std::string& line) { std::fprintf(stderr, "quill-nginx: %s\n", line.c_str()); }))
        return 2;
    for (Listen& listen : options.listens)
        if (listen.port == 0) listen.port = free_port(listen.host);

    // mkdtemp replaces XXXXXX inside pattern itself and creates the folder, so pattern then holds
    // the folder's path.
    char pattern[] = "/tmp/quill-nginx-XXXXXX";
    if (!::mkdtemp(pattern)) fail("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    fs::path dir = pattern;
    fs::path conf = dir / "nginx.conf";
    {
        // The file is written in its own block so that it is closed and flushed before nginx reads
        // it. A failed write is still caught by the check at the end of the block.
        std::ofstream out(conf);
        out << configuration(options, find_module(options, argv[0]), dir);
        if (!out) fail("cannot write " + conf.string());
    }

    // sa_flags stays 0, so no SA_RESTART is set. The handlers are installed before fork. exec
    // resets caught signals to their defaults, so nginx starts with its own signal handling.
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    pid_t child = ::fork();
    if (child < 0) fail("cannot start nginx: " + std::string(std::strerror(errno)));
    if (child == 0) {
        // -c names the written file, and -p makes the temporary folder nginx's prefix, against
        // which nginx resolves relative paths.
        std::string conf_text = conf.string(), prefix = dir.string() + "/";
        // nginx's own modules' messages (the filter's start-up lines) go
        // where quillhost's go: standard error.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execl(options.nginx.c_str(), options.nginx.c_str(), "-c", conf_text.c_str(), "-p", prefix.c_str(),
                static_cast<char*>(nullptr));
        // Reached only if execl fails. _Exit leaves without flushing the stdio buffers copied from
        // the parent and without running exit handlers. 127 is the shell's code for a command that
        // could not be run.
        std::fprintf(stderr, "quill-nginx: cannot run %s: %s\n", options.nginx.c_str(), std::strerror(errno));
        std::_Exit(127);
    }

    bool announced = false;
    int status = 0;
    auto started = std::chrono::steady_clock::now();
    // Polls rather than blocks. Each turn reaps nginx if it has exited, forwards a pending stop
    // signal, and, until the announcement, probes every address. The pause is 10 ms while waiting
    // for nginx to listen and 50 ms after.
    for (;;) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (stop_signal) {
            // SIGQUIT: nginx's graceful stop, requests in flight finish.
            ::kill(child, SIGQUIT);
            stop_signal = 0;
        }
        if (!announced) {
            bool all = true;
            // The && short-circuits, so after the first address that refuses, the later ones are
            // not probed this turn.
            for (const Listen& listen : options.listens) all = all && accepts(listen);
            if (all) {
                for (const Listen& listen : options.listens)
                    std::fprintf(stderr, "quill-nginx: serving %s on %s%s:%u\n", options.root.c_str(),
                                 listen.tls_cert.empty() ? "" : "https://", listen.host.c_str(), listen.port);
                announced = true;
            } else if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
                std::fprintf(stderr, "quill-nginx: nginx did not start listening in 30 seconds\n");
                ::kill(child, SIGQUIT);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(announced ? 50 : 10));
    }
    std::error_code ec;
    // Removal errors go into ec and are not acted on, so cleanup never changes the exit status.
    fs::remove_all(dir, ec);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    // Printed only when nginx ended before every address had accepted.
    if (!announced) std::fprintf(stderr, "quill-nginx: nginx did not start (see its message above)\n");
    // A non-zero exit code is returned as it is, so 1 stays 1. A death by signal, where WIFEXITED
    // is false, gives 1.
    return WIFEXITED(status) ? (WEXITSTATUS(status) ? WEXITSTATUS(status) : 1) : 1;
}
