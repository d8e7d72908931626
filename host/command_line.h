// quillhost's command line.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One address to accept connections on, with the options that follow its
// --listen on the command line.
struct ListenAddress {
    std::string host;
    std::string port;
    std::string tls_cert;  // PEM certificate chain; empty: plain HTTP
    std::string tls_key;  // PEM private key
    bool redirect_https = false;  // plain: every request is sent to the https address
    bool proxy_protocol = false;  // connections begin with a PROXY header (v1 or v2) from a trusted peer
    bool tls() const { return !tls_cert.empty(); }
};

struct HostOptions {
    std::string modules_dir;  // folder holding Quillgate.so, Quillpost.so, system.ini
    std::string root;  // site folder
    std::vector<ListenAddress> listens;  // in command-line order
    std::string upstream_host;  // empty: serve the site folder
    std::string upstream_port;
    std::string echo_path;  // empty: no echo page
    std::string metrics_host;  // empty: no metrics endpoint
    std::string metrics_port;
    std::string access_log;  // empty: no access log
    std::string access_log_format;  // "combined" or "json"; empty: not given (combined)
    bool without_extension = false;  // serve without Quillpost.so when it is absent
    bool reuse_port = false;  // SO_REUSEPORT: other processes may listen on the same addresses
    int max_connections = 10000;  // connections held at once; more are refused
    int connections_per_address = -1;  // of them, one client address's; -1: the default, 0: no cap
    int timeout_seconds = 30;  // idle keep-alive and slow-client limit
    int io_threads = 0;  // event loops; 0: one per processor
    int workers = 64;  // threads for requests that may block
    int grace_seconds = 30;  // on SIGTERM, time left to requests in flight
    int body_memory_mb = 512;  // request bodies held at once, server-wide (body_budget.h)
    int body_memory_per_address_mb = -1;  // the same for one client address; -1: the default, 0: none
    unsigned header_count_limit = 100;
    unsigned header_limit = 16 * 1024;
    unsigned long long body_limit = 16ull * 1024 * 1024;
};

// The most a connection's read buffer holds: a header block, or a chunk
// header with its extensions (which no body limit counts) and a read's worth
// of body on its way to the body.
inline size_t read_buffer_limit(const HostOptions& options) {
    return options.header_limit + 64 * 1024;
}

// Splits "HOST:PORT", "[IPV6]:PORT" or "IPV6:PORT" (the port after the last
// colon); the host is returned without its brackets. Both parts must be
// non-empty and the port decimal.
bool split_host_port(std::string_view text, std::string& host, std::string& port);

// "HOST:PORT" for messages, with an IPv6 host in brackets.
std::string host_port_text(const std::string& host, const std::string& port);

// Fills `options` from argv. Returns 0 to go on, 1 when --help or --version
// was printed, -1 after printing an error to stderr.
int parse_command_line(int argc, char** argv, HostOptions& options);

void print_usage(const char* program);
