#include "upstream.h"

#include "timed_stream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Fields that describe one hop and are not forwarded either way.
bool is_hop_field(std::string_view name) {
    for (const char* hop : {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
                            "Transfer-Encoding", "Upgrade", "Content-Length", "Expect"}) {
        if (iequals(name, hop)) return true;
    }
    return false;
}

// Bodies of unknown length up to this size are gathered so that the client
// still gets a Content-Length.
constexpr size_t UNKNOWN_LENGTH_GATHER = 1024 * 1024;

// Interim answers taken before the final one; more is a broken upstream.
constexpr int MAX_INTERIM_ANSWERS = 8;

}  // namespace

void serve_from_upstream(Exchange& exchange, const std::string& method, const std::string& target,
                         const std::string& body) {
    const HostOptions& options = exchange.options;
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code ec;
    tcp::resolver resolver(context);
    auto endpoints = resolver.resolve(options.upstream_host, options.upstream_port, ec);
    if (!ec) asio::connect(socket, endpoints, ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);  // the request goes out in pieces
    if (ec) {
        send_error_page(exchange, 502);
        return;
    }
    TimedStream upstream(socket, options.timeout_seconds * 1000);

    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    for (const auto& [name, value] : exchange.request.headers)
        if (!is_hop_field(name)) request.insert(name, value);
    request.set(http::field::connection, "close");
    request.body() = body;
    if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();
    http::write(upstream, request, ec);
    if (ec) {
        send_error_page(exchange, 502);
        return;
    }

    // Interim answers (1xx) that precede the final one are read and dropped:
    // the client is sent one response per request.
    boost::beast::flat_buffer buffer(read_buffer_limit(options));
    std::optional<http::response_parser<http::buffer_body>> interim_or_final;
    for (int answers = 0;; ++answers) {
        interim_or_final.emplace();
        auto& next = *interim_or_final;
        next.header_limit(options.header_limit);
        next.body_limit(std::numeric_limits<std::uint64_t>::max());  // streamed, not held
        if (method == "HEAD") next.skip(true);
        http::read_header(upstream, buffer, next, ec);
        unsigned status = ec ? 0 : next.get().result_int();
        bool interim = status >= 100 && status < 200;
        if (ec || (interim && answers == MAX_INTERIM_ANSWERS) || status == 101) {
            send_error_page(exchange, 502);
            return;
        }
        if (!interim) break;
    }
    auto& parser = *interim_or_final;

    ResponseHead head;
    head.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
        std::string name(field.name_string());
        if (is_hop_field(name) || iequals(name, "Server") || iequals(name, "Date")) continue;
        if (iequals(name, "Content-Type")) {
            head.content_type = std::string(field.value());
            continue;
        }
        head.extra.emplace_back(name, std::string(field.value()));
    }

    // Reads the next piece of the upstream body into `block`.
    auto read_block = [&](char* block, size_t capacity) -> long {
        if (parser.is_done()) return 0;
        parser.get().body().data = block;
        parser.get().body().size = capacity;
        http::read(upstream, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return -1;
        return static_cast<long>(capacity - parser.get().body().size);
    };

    bool with_body = method != "HEAD";
    if (!with_body) {
        head.content_length = parser.content_length().value_or(0);
        send_response(exchange, head, std::string(), false);
        return;
    }
    if (auto length = parser.content_length()) {
        head.content_length = *length;
        BlockReader reader = [&](char* block, size_t capacity) -> long {
            // A read may return no bytes while the parser is between pieces.
            for (int tries = 0; tries < 1000; ++tries) {
                long n = read_block(block, capacity);
                if (n != 0 || parser.is_done()) return n;
            }
            return -1;
        };
        send_response(exchange, head, reader, true);
        return;
    }
    // Chunked or close-delimited: a body up to UNKNOWN_LENGTH_GATHER is
    // gathered, so that the client gets a Content-Length (which the filter
    // raises when it adds its block); a longer one is passed on as it comes
    // and ends with the connection.
    std::string gathered;
    std::vector<char> block(SEND_BLOCK_SIZE);
    while (!parser.is_done() && gathered.size() < UNKNOWN_LENGTH_GATHER) {
        long n = read_block(block.data(), block.size());
        if (n < 0) {
            send_error_page(exchange, 502);
            return;
        }
        gathered.append(block.data(), static_cast<size_t>(n));
    }
    if (parser.is_done()) {
        send_response(exchange, head, gathered, true);
        return;
    }
    head.length_known = false;
    size_t offset = 0;
    BlockReader reader = [&](char* out, size_t capacity) -> long {
        if (offset < gathered.size()) {
            size_t n = std::min(capacity, gathered.size() - offset);
            std::memcpy(out, gathered.data() + offset, n);
            offset += n;
            return static_cast<long>(n);
        }
        for (int tries = 0; tries < 1000; ++tries) {
            long n = read_block(out, capacity);
            if (n != 0 || parser.is_done()) return n;
        }
        return -1;
    };
    send_response(exchange, head, reader, true);
}
