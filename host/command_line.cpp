#include "command_line.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Splits "HOST:PORT" at its last colon; both parts must be non-empty.
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

bool parse_int(std::string_view text, int low, int high, int& out) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return false;
    out = value;
    return true;
}

// The options that take a whole number: where it goes and what it may be.
struct IntOption {
    const char* name;
    int low;
    int high;
    int HostOptions::*field;
    const char* wants;
};

constexpr IntOption INT_OPTIONS[] = {
    {"--max-connections", 1, 1000000, &HostOptions::max_connections, "a number from 1 to 1000000"},
    {"--threads", 1, 1000000, &HostOptions::max_connections, "a number from 1 to 1000000"},
    {"--io-threads", 1, 1024, &HostOptions::io_threads, "a number from 1 to 1024"},
    {"--workers", 1, 4096, &HostOptions::workers, "a number from 1 to 4096"},
    {"--grace", 0, 3600, &HostOptions::grace_seconds, "seconds from 0 to 3600"},
    {"--timeout", 1, 3600, &HostOptions::timeout_seconds, "seconds from 1 to 3600"},
};

const IntOption* int_option(std::string_view name) {
    for (const IntOption& option : INT_OPTIONS)
        if (name == option.name) return &option;
    return nullptr;
}

// The address options must make sense together: a certificate comes with its
// key, and a redirect needs a plain address to come from and an https one to
// go to.
int check_listens(const std::vector<ListenAddress>& listens) {
    bool any_tls = false;
    for (const ListenAddress& address : listens) {
        if (address.tls_cert.empty() != address.tls_key.empty()) {
            std::fprintf(stderr, "quillhost: --listen %s:%s needs both --tls-cert and --tls-key\n",
                         address.host.c_str(), address.port.c_str());
            return -1;
        }
        if (address.tls() && address.redirect_https) {
            std::fprintf(stderr, "quillhost: --redirect-https applies to a plain --listen, not to %s:%s\n",
                         address.host.c_str(), address.port.c_str());
            return -1;
        }
        any_tls = any_tls || address.tls();
    }
    for (const ListenAddress& address : listens) {
        if (address.redirect_https && !any_tls) {
            std::fprintf(stderr, "quillhost: --redirect-https needs a --listen with --tls-cert\n");
            return -1;
        }
    }
    return 0;
}

}  // namespace

void print_usage(const char* program) {
    std::printf(
        "usage: %s --modules DIR --root DIR --listen HOST:PORT [ADDRESS OPTIONS]\n"
        "          [--listen HOST:PORT [ADDRESS OPTIONS]]... [--upstream http://HOST:PORT]\n"
        "          [--echo PATH] [--max-connections N] [--timeout SECONDS] [--io-threads N]\n"
        "          [--workers N] [--grace SECONDS] [--body-memory MB] [--without-extension]\n"
        "          [--metrics HOST:PORT] [--reuse-port]\n"
        "\n"
        "Serves the site folder (or forwards to --upstream) through the filter\n"
        "Quillgate.so and the extension Quillpost.so found in the modules folder.\n"
        "\n"
        "  --modules DIR      folder of Quillgate.so, Quillpost.so, system.ini and data files\n"
        "  --root DIR         site folder; URLs are mapped below it (it must not hold\n"
        "                     the modules folder)\n"
        "  --listen HOST:PORT address to accept connections on; may be given more than\n"
        "                     once. The address options after it, up to the next\n"
        "                     --listen, apply to it:\n"
        "    --tls-cert FILE  serve https on this address with this PEM certificate\n"
        "                     (the server's first, then its chain)\n"
        "    --tls-key FILE   the PEM private key of --tls-cert (both are read again on\n"
        "                     SIGHUP; connections already open are kept)\n"
        "    --redirect-https answer every request on this plain address with a\n"
        "                     redirect to the same URL on the first https address\n"
        "  --upstream URL     forward every request to this http server instead\n"
        "  --echo PATH        answer POSTs to PATH with the body received\n"
        "  --max-connections N  connections held at once (default 10000); past it a new\n"
        "                     client takes the place of one that has sent nothing,\n"
        "                     or is refused\n"
        "  --threads N        the former name of --max-connections\n"
        "  --timeout SECONDS  limit for idle and slow clients (default 30)\n"
        "  --io-threads N     event loops serving the connections (default: one per processor)\n"
        "  --workers N        threads for requests that may block, such as throttled\n"
        "                     downloads, upstream calls and site files over 256 KB\n"
        "                     (default 64)\n"
        "  --grace SECONDS    on SIGTERM, time given to requests in flight (default 30)\n"
        "  --body-memory MB   request bodies held at once by the whole server (default 512)\n"
        "  --without-extension  start even when Quillpost.so is absent (Quillgate.so\n"
        "                     is always required)\n"
        "  --reuse-port       let several quillhost processes listen on the same\n"
        "                     addresses (SO_REUSEPORT; each must be given it): the\n"
        "                     kernel spreads new connections among them. Client\n"
        "                     counts (flood rules, download cap) are each process's own\n"
        "  --metrics HOST:PORT  serve counters in the Prometheus text format at\n"
        "                     http://HOST:PORT/metrics (requests by outcome, responses\n"
        "                     by status, bytes, connections, worker pool, latency,\n"
        "                     module load time; see docs/metrics.md)\n"
        "  --help             this text\n",
        program);
}

int parse_command_line(int argc, char** argv, HostOptions& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_usage(argv[0]);
            return 1;
        }
        if (arg == "--without-extension") {
            options.without_extension = true;
            continue;
        }
        if (arg == "--reuse-port") {
            options.reuse_port = true;
            continue;
        }
        if (arg == "--redirect-https") {
            if (options.listens.empty()) {
                std::fprintf(stderr, "quillhost: --redirect-https must follow the --listen it applies to\n");
                return -1;
            }
            options.listens.back().redirect_https = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "quillhost: %s needs a value (see --help)\n", argv[i]);
            return -1;
        }
        std::string_view value = argv[++i];
        if (const IntOption* option = int_option(arg)) {
            if (!parse_int(value, option->low, option->high, options.*(option->field))) {
                std::fprintf(stderr, "quillhost: %s wants %s\n", option->name, option->wants);
                return -1;
            }
        } else if (arg == "--modules") {
            options.modules_dir = value;
        } else if (arg == "--root") {
            options.root = value;
        } else if (arg == "--listen") {
            ListenAddress address;
            if (!split_host_port(value, address.host, address.port)) {
                std::fprintf(stderr, "quillhost: --listen wants HOST:PORT\n");
                return -1;
            }
            options.listens.push_back(std::move(address));
        } else if (arg == "--tls-cert" || arg == "--tls-key") {
            if (options.listens.empty()) {
                std::fprintf(stderr, "quillhost: %s must follow the --listen it applies to\n", argv[i - 1]);
                return -1;
            }
            std::string& file =
                arg == "--tls-cert" ? options.listens.back().tls_cert : options.listens.back().tls_key;
            if (value.empty() || !file.empty()) {
                std::fprintf(stderr, "quillhost: %s wants one file per --listen\n", argv[i - 1]);
                return -1;
            }
            file = value;
        } else if (arg == "--upstream") {
            constexpr std::string_view scheme = "http://";
            std::string_view rest = value;
            if (rest.substr(0, scheme.size()) != scheme) {
                std::fprintf(stderr, "quillhost: --upstream wants http://HOST:PORT\n");
                return -1;
            }
            rest.remove_prefix(scheme.size());
            if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
            if (!split_host_port(rest, options.upstream_host, options.upstream_port)) {
                std::fprintf(stderr, "quillhost: --upstream wants http://HOST:PORT\n");
                return -1;
            }
        } else if (arg == "--metrics") {
            if (!split_host_port(value, options.metrics_host, options.metrics_port)) {
                std::fprintf(stderr, "quillhost: --metrics wants HOST:PORT\n");
                return -1;
            }
        } else if (arg == "--echo") {
            if (value.empty() || value[0] != '/') {
                std::fprintf(stderr, "quillhost: --echo wants a path that starts with /\n");
                return -1;
            }
            options.echo_path = value;
        } else if (arg == "--body-memory") {
            int megabytes = 0;
            if (!parse_int(value, 1, 1 << 20, megabytes)) {
                std::fprintf(stderr, "quillhost: --body-memory wants megabytes from 1 to 1048576\n");
                return -1;
            }
            options.body_memory = static_cast<unsigned long long>(megabytes) * 1024 * 1024;
        } else {
            std::fprintf(stderr, "quillhost: unknown option %s (see --help)\n", argv[i - 1]);
            return -1;
        }
    }
    if (options.modules_dir.empty() || options.root.empty() || options.listens.empty()) {
        std::fprintf(stderr, "quillhost: --modules, --root and --listen are required (see --help)\n");
        return -1;
    }
    return check_listens(options.listens);
}
