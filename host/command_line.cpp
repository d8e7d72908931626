/*
 * Reads quillhost's command line into HostOptions with getopt_long, taking options in order so
 * that each address option meets the --listen before it. Every whole-number option shares one id
 * and is looked up by name in a table of ranges; take_option handles the others one at a time.
 * parse_command_line then checks what needs all the options at once: a log format without a log,
 * the required options, and how the address options pair up. split_host_port and host_port_text
 * convert between HOST:PORT text, with IPv6 in brackets, and a separate host and port.
 */
#include "host/command_line.h"

#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/version.h"

namespace {

// from_chars must consume every character, so "12x" and "" are refused, as is a leading '+' or
// blank, which from_chars does not read. A value outside low..high is refused too. On any refusal,
// out keeps its old value.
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
    // The option as written, with its dashes; int_option matches this and messages print it.
    const char* name;
    int low;
    int high;
    // The HostOptions member the value is written to.
    int HostOptions::*field;
    // The allowed values in words, printed after "wants" when a value is refused.
    const char* wants;
};

// --threads writes the same field as --max-connections, so whichever comes later wins. The bound 1
// << 20 is 1048576, as the texts say.
constexpr IntOption INT_OPTIONS[] = {
    {"--max-connections", 1, 1000000, &HostOptions::max_connections, "a number from 1 to 1000000"},
    {"--threads", 1, 1000000, &HostOptions::max_connections, "a number from 1 to 1000000"},
    {"--connections-per-address", 0, 1000000, &HostOptions::connections_per_address,
     "a number from 0 (no cap) to 1000000"},
    {"--io-threads", 1, 1024, &HostOptions::io_threads, "a number from 1 to 1024"},
    {"--workers", 1, 4096, &HostOptions::workers, "a number from 1 to 4096"},
    {"--grace", 0, 3600, &HostOptions::grace_seconds, "seconds from 0 to 3600"},
    {"--timeout", 1, 3600, &HostOptions::timeout_seconds, "seconds from 1 to 3600"},
    {"--body-memory", 1, 1 << 20, &HostOptions::body_memory_mb, "megabytes from 1 to 1048576"},
    {"--body-memory-per-address", 0, 1 << 20, &HostOptions::body_memory_per_address_mb,
     "megabytes from 0 (no bound) to 1048576"},
};

// A linear search by the dashed name; null when no entry has it.
const IntOption* int_option(std::string_view name) {
    for (const IntOption& option : INT_OPTIONS)
        if (name == option.name) return &option;
    return nullptr;
}

// The address options must make sense together: a certificate comes with its
// key, and a redirect needs a plain address to come from and an https one to
// go to.
int check_listens(const std::vector<ListenAddress>& listens) {
    // any_tls is gathered over every address, so the redirect check needs a second pass.
    bool any_tls = false;
    for (const ListenAddress& address : listens) {
        // A certificate without its key, or a key without its certificate, is refused. An address
        // with neither is a plain address.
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
    // parse_command_line passes this 0 on as its own success.
    return 0;
}

}  // namespace

bool split_host_port(std::string_view text, std::string& host, std::string& port) {
    std::string_view host_part;
    std::string_view port_part;
    // For example, "[::1]:8080" gives host "::1" and port "8080".
    if (!text.empty() && text.front() == '[') {
        // The bracketed form, as in URLs: what is inside is the host.
        size_t close = text.find(']');
        // Refused: no ']', an empty "[]", nothing after ']', or no ':' right after it.
        if (close == std::string_view::npos || close == 1 || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host_part = text.substr(1, close - 1);
        if (host_part.find(':') == std::string_view::npos) return false;  // only IPv6 goes in brackets
        port_part = text.substr(close + 2);
    } else {
        // Without brackets the last ':' splits, so "localhost:8080" gives "localhost" and "8080".
        // A leading ':' means an empty host and is refused.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        host_part = text.substr(0, colon);
        port_part = text.substr(colon + 1);
    }
    // The port must be nonempty and all digits; its size is not checked here. host and port are
    // written only on success.
    if (port_part.empty()) return false;
    for (char c : port_part)
        if (c < '0' || c > '9') return false;
    host = std::string(host_part);
    port = std::string(port_part);
    return true;
}

// Puts brackets back around a host that contains ':', so the text splits the same way again: "::1"
// and "80" give "[::1]:80".
std::string host_port_text(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

// The text is fixed and goes to standard output; the defaults it names are not read from
// HostOptions.
void print_usage(const char* program) {
    std::printf(
        "usage: %s --modules DIR --root DIR --listen HOST:PORT [ADDRESS OPTIONS]\n"
        "          [--listen HOST:PORT [ADDRESS OPTIONS]]... [--upstream http://HOST:PORT]\n"
        "          [--echo PATH] [--max-connections N] [--connections-per-address N]\n"
        "          [--timeout SECONDS] [--io-threads N]\n"
        "          [--workers N] [--grace SECONDS] [--body-memory MB]\n"
        "          [--body-memory-per-address MB] [--without-extension]\n"
        "          [--metrics HOST:PORT] [--reuse-port]\n"
        "          [--access-log FILE [--access-log-format combined|json]]\n"
        "\n"
        "Serves the site folder (or forwards to --upstream) through the filter\n"
        "Quillgate.so and the extension Quillpost.so found in the modules folder.\n"
        "\n"
        "  --modules DIR      folder of Quillgate.so, Quillpost.so, system.ini and data files\n"
        "  --root DIR         site folder; URLs are mapped below it (it must not hold\n"
        "                     the modules folder)\n"
        "  --listen HOST:PORT address to accept connections on ([::]:PORT for IPv6); may\n"
        "                     be given more than once. The address options after it,\n"
        "                     up to the next --listen, apply to it:\n"
        "    --tls-cert FILE  serve https on this address with this PEM certificate\n"
        "                     (the server's first, then its chain)\n"
        "    --tls-key FILE   the PEM private key of --tls-cert (both are read again on\n"
        "                     SIGHUP; connections already open are kept)\n"
        "    --redirect-https answer every request on this plain address with a\n"
        "                     redirect to the same URL on the first https address\n"
        "    --proxy-protocol every connection begins with a PROXY protocol header\n"
        "                     (v1 or v2) from a balancer named in $trusted_proxy_list\n"
        "                     of the modules folder's system.ini; the client it names\n"
        "                     is REMOTE_ADDR. Connections from other peers are closed\n"
        "                     (see docs/scale-out.md)\n"
        "  --upstream URL     forward every request to this http server instead\n"
        "  --echo PATH        answer POSTs to PATH with the body received\n"
        "  --max-connections N  connections held at once (default 10000); past it a new\n"
        "                     client takes the place of one that has sent nothing,\n"
        "                     or else of the one that has been sending its request\n"
        "                     head longest, or is refused\n"
        "  --connections-per-address N  of them, what one client address may hold\n"
        "                     (default an eighth, at least 16; 0: no cap); balancers\n"
        "                     in $trusted_proxy_list are not capped\n"
        "  --threads N        the former name of --max-connections\n"
        "  --timeout SECONDS  limit for idle and slow clients (default 30)\n"
        "  --io-threads N     event loops serving the connections (default: one per processor)\n"
        "  --workers N        threads for requests that may block, such as throttled\n"
        "                     downloads, upstream calls and site files over 256 KB\n"
        "                     (default 64)\n"
        "  --grace SECONDS    on SIGTERM, time given to requests in flight (default 30)\n"
        "  --body-memory MB   request bodies held at once by the whole server (default\n"
        "                     512); a body is counted as its bytes arrive, and one\n"
        "                     that finds no room left is answered 503\n"
        "  --body-memory-per-address MB  of that, what the bodies of one client address\n"
        "                     may hold (default an eighth, at least 16; 0: no bound);\n"
        "                     behind a balancer in $trusted_proxy_list, the client its\n"
        "                     X-Forwarded-For names\n"
        "  --without-extension  start even when Quillpost.so is absent (Quillgate.so\n"
        "                     is always required)\n"
        "  --reuse-port       let several quillhost processes listen on the same\n"
        "                     addresses (SO_REUSEPORT; each must be given it): the\n"
        "                     kernel spreads new connections among them. Client\n"
        "                     counts (flood rules, download cap) are each process's own\n"
        "  --metrics HOST:PORT  serve counters in the Prometheus text format at\n"
        "                     http://HOST:PORT/metrics (requests and responses by\n"
        "                     outcome, refusals by rule, blocked clients, client table,\n"
        "                     connections, worker pool, latency, TLS handshake failures,\n"
        "                     process_*; see docs/metrics.md)\n"
        "  --access-log FILE  write one line per response to FILE, in the combined\n"
        "                     format with the outcome and the seconds taken added\n"
        "                     (served, rewritten, ended, refused); the client is the\n"
        "                     one the filter counts. FILE is opened again by its name\n"
        "                     when it is moved away (log rotation). Off by default\n"
        "  --access-log-format combined|json  the lines of --access-log: combined\n"
        "                     (the default) or one JSON object per line\n"
        "  --help, -h         this text\n"
        "  --version, -V      the version\n"
        "\n"
        "Every option may also be written --option=VALUE.\n",
        program);
}

namespace {

// Long options that are not whole numbers; whole numbers are found by name
// in INT_OPTIONS.
enum OptionId {
    // OPT_HELP and OPT_VERSION equal their short letters, so -h and --help give getopt_long the
    // same id.
    OPT_HELP = 'h',
    OPT_VERSION = 'V',
    // Ids from 256 up lie above any character, so they never clash with a short option letter or
    // with the '?' and ':' that getopt_long returns for errors.
    OPT_INT = 256,
    OPT_MODULES,
    OPT_ROOT,
    OPT_LISTEN,
    OPT_TLS_CERT,
    OPT_TLS_KEY,
    OPT_REDIRECT_HTTPS,
    OPT_PROXY_PROTOCOL,
    OPT_UPSTREAM,
    OPT_ECHO,
    OPT_METRICS,
    OPT_WITHOUT_EXTENSION,
    OPT_REUSE_PORT,
    OPT_ACCESS_LOG,
    OPT_ACCESS_LOG_FORMAT,
};

// flag is null in every entry, so getopt_long returns val. The all-zero entry ends the table. All
// whole-number options share OPT_INT, and their name tells them apart.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"modules", required_argument, nullptr, OPT_MODULES},
    {"root", required_argument, nullptr, OPT_ROOT},
    {"listen", required_argument, nullptr, OPT_LISTEN},
    {"tls-cert", required_argument, nullptr, OPT_TLS_CERT},
    {"tls-key", required_argument, nullptr, OPT_TLS_KEY},
    {"redirect-https", no_argument, nullptr, OPT_REDIRECT_HTTPS},
    {"proxy-protocol", no_argument, nullptr, OPT_PROXY_PROTOCOL},
    {"upstream", required_argument, nullptr, OPT_UPSTREAM},
    {"echo", required_argument, nullptr, OPT_ECHO},
    {"metrics", required_argument, nullptr, OPT_METRICS},
    {"without-extension", no_argument, nullptr, OPT_WITHOUT_EXTENSION},
    {"reuse-port", no_argument, nullptr, OPT_REUSE_PORT},
    {"access-log", required_argument, nullptr, OPT_ACCESS_LOG},
    {"access-log-format", required_argument, nullptr, OPT_ACCESS_LOG_FORMAT},
    {"max-connections", required_argument, nullptr, OPT_INT},
    {"threads", required_argument, nullptr, OPT_INT},
    {"connections-per-address", required_argument, nullptr, OPT_INT},
    {"io-threads", required_argument, nullptr, OPT_INT},
    {"workers", required_argument, nullptr, OPT_INT},
    {"grace", required_argument, nullptr, OPT_INT},
    {"timeout", required_argument, nullptr, OPT_INT},
    {"body-memory", required_argument, nullptr, OPT_INT},
    {"body-memory-per-address", required_argument, nullptr, OPT_INT},
    {nullptr, 0, nullptr, 0},
};

// The address an address option applies to: the last --listen before it.
ListenAddress* current_listen(HostOptions& options, const char* name) {
    // Address options attach to the last --listen; before any --listen there is nothing to attach
    // to. The returned pointer stays valid until the next push_back.
    if (options.listens.empty()) {
        std::fprintf(stderr, "quillhost: --%s must follow the --listen it applies to\n", name);
        return nullptr;
    }
    return &options.listens.back();
}

// One option and its value (nullptr for a switch). Returns 0 or -1 after
// printing why the value is refused.
int take_option(int id, const char* name, const char* argument, HostOptions& options) {
    // A switch has no argument, so it gets an empty value, which the switch cases do not read.
    std::string_view value = argument != nullptr ? argument : "";
    switch (id) {
    case OPT_INT: {
        // name comes without dashes. Each long option with OPT_INT has an entry in INT_OPTIONS, so
        // the lookup always finds one.
        std::string dashed = std::string("--") + name;
        const IntOption* option = int_option(dashed);
        // options.*(option->field) writes the HostOptions member that the entry names.
        if (!parse_int(value, option->low, option->high, options.*(option->field))) {
            std::fprintf(stderr, "quillhost: %s wants %s\n", option->name, option->wants);
            return -1;
        }
        return 0;
    }
    case OPT_MODULES:
        options.modules_dir = value;
        return 0;
    case OPT_ROOT:
        options.root = value;
        return 0;
    case OPT_LISTEN: {
        // Each --listen adds a new entry, even when the same HOST:PORT came before.
        ListenAddress address;
        if (!split_host_port(value, address.host, address.port)) {
            std::fprintf(stderr, "quillhost: --listen wants HOST:PORT or [IPV6]:PORT\n");
            return -1;
        }
        options.listens.push_back(std::move(address));
        return 0;
    }
    case OPT_TLS_CERT:
    case OPT_TLS_KEY: {
        ListenAddress* address = current_listen(options, name);
        if (address == nullptr) return -1;
        // Both options share this case; file is the field of the current address that this option
        // fills.
        std::string& file = id == OPT_TLS_CERT ? address->tls_cert : address->tls_key;
        // An empty file name is refused, and so is a second one for the same --listen.
        if (value.empty() || !file.empty()) {
            std::fprintf(stderr, "quillhost: --%s wants one file per --listen\n", name);
            return -1;
        }
        file = value;
        return 0;
    }
    case OPT_REDIRECT_HTTPS: {
        ListenAddress* address = current_listen(options, name);
        if (address == nullptr) return -1;
        address->redirect_https = true;
        return 0;
    }
    case OPT_PROXY_PROTOCOL: {
        ListenAddress* address = current_listen(options, name);
        if (address == nullptr) return -1;
        address->proxy_protocol = true;
        return 0;
    }
    case OPT_UPSTREAM: {
        constexpr std::string_view scheme = "http://";
        std::string_view rest = value;
        if (rest.substr(0, scheme.size()) == scheme) {
            rest.remove_prefix(scheme.size());
            if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
            if (split_host_port(rest, options.upstream_host, options.upstream_port)) return 0;
        }
        std::fprintf(stderr, "quillhost: --upstream wants http://HOST:PORT or http://[IPV6]:PORT\n");
        return -1;
    }
    case OPT_METRICS:
        // Same HOST:PORT form as --listen. On a refusal, the metrics host and port keep their
        // earlier values.
        if (split_host_port(value, options.metrics_host, options.metrics_port)) return 0;
        std::fprintf(stderr, "quillhost: --metrics wants HOST:PORT or [IPV6]:PORT\n");
        return -1;
    case OPT_ECHO:
        // The path must start with '/', as a request target's path does.
        if (value.empty() || value[0] != '/') {
            std::fprintf(stderr, "quillhost: --echo wants a path that starts with /\n");
            return -1;
        }
        options.echo_path = value;
        return 0;
    case OPT_WITHOUT_EXTENSION:
        options.without_extension = true;
        return 0;
    case OPT_REUSE_PORT:
        options.reuse_port = true;
        return 0;
    case OPT_ACCESS_LOG:
        // An empty name is refused, since an empty access_log is what parse_command_line reads as
        // no log at all.
        if (value.empty()) {
            std::fprintf(stderr, "quillhost: --access-log wants a file name\n");
            return -1;
        }
        options.access_log = value;
        return 0;
    case OPT_ACCESS_LOG_FORMAT:
        // Only the two exact lower-case names are taken. Whether --access-log was also given is
        // checked after every option is read.
        if (value != "combined" && value != "json") {
            std::fprintf(stderr, "quillhost: --access-log-format wants combined or json\n");
            return -1;
        }
        options.access_log_format = value;
        return 0;
    }
    // An id with no case here ends in a refusal. Help and version never reach take_option.
    return -1;
}

}  // namespace

int parse_command_line(int argc, char** argv, HostOptions& options) {
    // getopt_long keeps its place in globals: start afresh on every call
    // (optind 0 also resets glibc's inner state) and report errors here.
    optind = 0;
    opterr = 0;
    // '+': stop at the first word that is not an option (none is taken);
    // ':': a missing value is told apart from an unknown option. Options are
    // taken in command-line order, so an address option meets the --listen
    // that comes before it.
    for (;;) {
        // index stays -1 unless getopt_long matched a long option; the check below relies on that.
        int index = -1;
        int id = getopt_long(argc, argv, "+:hV", LONG_OPTIONS, &index);
        // -1 means no options are left, or the next word is not an option.
        if (id == -1) break;
        // Help and version return 1 at once, before any later option is read or any check is made.
        if (id == OPT_HELP) {
            print_usage(argv[0]);
            return 1;
        }
        if (id == OPT_VERSION) {
            std::printf("quillhost %s\n", QUILL_VERSION);
            return 1;
        }
        // The word just read, used only in the two error messages below.
        const char* given = argv[optind - 1];
        if (id == ':') {
            std::fprintf(stderr, "quillhost: %s needs a value (see --help)\n", given);
            return -1;
        }
        // index < 0 catches a short-option id that came from no entry of LONG_OPTIONS.
        if (id == '?' || index < 0) {
            std::fprintf(stderr, "quillhost: unknown option %s (see --help)\n", given);
            return -1;
        }
        // The entry's name, without dashes (such as "tls-cert"), lets take_option find integer
        // options and word its messages.
        if (take_option(id, LONG_OPTIONS[index].name, optarg, options) != 0) return -1;
    }
    // '+' stops at the first word that is not an option, so optind points at it and such a word is
    // refused.
    if (optind < argc) {
        std::fprintf(stderr, "quillhost: unexpected argument %s (see --help)\n", argv[optind]);
        return -1;
    }
    // Checked after the loop, so the two options may come in either order.
    if (!options.access_log_format.empty() && options.access_log.empty()) {
        std::fprintf(stderr, "quillhost: --access-log-format needs --access-log FILE\n");
        return -1;
    }
    // Empty strings count as not given, so --modules= is refused here as well.
    if (options.modules_dir.empty() || options.root.empty() || options.listens.empty()) {
        std::fprintf(stderr, "quillhost: --modules, --root and --listen are required (see --help)\n");
        return -1;
    }
    // The address checks come last; their 0 is this function's success.
    return check_listens(options.listens);
}
