#include "host/upstream.h"

#include "host/host_limits.h"

#include "host/timed_stream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using ResponseParser = UpstreamParser;

// Fields that describe one hop, or that the host sets itself (the body's
// framing, Expect); never passed through either way.
bool is_hop_field(std::string_view name) {
    for (const char* hop : {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
                            "Transfer-Encoding", "Upgrade", "Content-Length", "Expect"}) {
        if (iequals(name, hop)) return true;
    }
    return false;
}

// True when `name` is one of the comma-separated tokens of `connection`.
bool named_in(std::string_view connection, std::string_view name) {
    for (size_t start = 0; start <= connection.size();) {
        size_t comma = connection.find(',', start);
        if (comma == std::string_view::npos) comma = connection.size();
        std::string_view token = connection.substr(start, comma - start);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (!token.empty() && iequals(token, name)) return true;
        start = comma + 1;
    }
    return false;
}

// The upstream's connection, made within the time-out; false when it cannot be had.
bool connect_upstream(const HostOptions& options, tcp::socket& socket) {
    boost::system::error_code ec;
    tcp::resolver resolver(socket.get_executor());
    auto endpoints = resolver.resolve(options.upstream_host, options.upstream_port, ec);
    if (!ec) asio::connect(socket, endpoints, ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);  // the request goes out in pieces
    return !ec;
}

// Reads up to the final answer's header: interim answers (1xx) that precede
// it are read and dropped, so the client is sent one response per request.
// False for a broken or switching upstream.
bool read_final_header(TimedStream& upstream, boost::beast::flat_buffer& buffer,
                       std::optional<ResponseParser>& parser, const std::string& method,
                       const HostOptions& options) {
    for (int answers = 0;; ++answers) {
        parser.emplace();
        parser->header_limit(options.header_limit);
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // streamed, not held
        if (method == "HEAD") parser->skip(true);
        boost::system::error_code ec;
        http::read_header(upstream, buffer, *parser, ec);
        unsigned status = ec ? 0 : parser->get().result_int();
        bool interim = status >= 100 && status < 200;
        if (ec || !upstream_status_valid(status) || (interim && answers == MAX_INTERIM_ANSWERS) || status == 101)
            return false;
        if (!interim) return true;
    }
}

// The upstream's answer body, read piece by piece into the blocks the
// response writer hands out.
struct UpstreamBody {
    TimedStream& upstream;
    boost::beast::flat_buffer& buffer;
    ResponseParser& parser;

    // The next piece into `block`: its size, 0 at the end, -1 on failure.
    long read_piece(char* block, size_t capacity) {
        if (parser.is_done()) return 0;
        parser.get().body().data = block;
        parser.get().body().size = capacity;
        boost::system::error_code ec;
        http::read(upstream, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return -1;
        return static_cast<long>(capacity - parser.get().body().size);
    }

    // As read_piece, but passes over reads that end between pieces with no
    // body bytes: 0 only at the body's end.
    long read_block(char* block, size_t capacity) {
        for (int tries = 0; tries < EMPTY_READS_ALLOWED; ++tries) {
            long n = read_piece(block, capacity);
            if (n != 0 || parser.is_done()) return n;
        }
        return -1;
    }
};

// Chunked or close-delimited: a body up to UNKNOWN_LENGTH_GATHER is
// gathered, so that the client gets a Content-Length (which the filter raises
// when it adds its block); a longer one is passed on as it comes and ends
// with the connection.
void send_body_of_unknown_length(Exchange& exchange, ResponseHead& head, UpstreamBody& body) {
    std::string gathered;
    std::vector<char> block(SEND_BLOCK_SIZE);
    while (!body.parser.is_done() && gathered.size() < UNKNOWN_LENGTH_GATHER) {
        long n = body.read_piece(block.data(), block.size());
        if (n < 0) {
            send_error_page(exchange, 502);
            return;
        }
        gathered.append(block.data(), static_cast<size_t>(n));
    }
    if (body.parser.is_done()) {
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
        return body.read_block(out, capacity);
    };
    send_response(exchange, head, reader, true);
}

}  // namespace

bool upstream_status_valid(unsigned status) { return status >= 100 && status <= 599; }

std::string upstream_request_head(const Exchange& exchange, const std::string& method, const std::string& target,
                                  size_t body_size, bool keep_alive) {
    const HostOptions& options = exchange.options;
    std::string head;
    head.reserve(256);
    head += method;
    head += ' ';
    head += target;
    head += " HTTP/1.1\r\n";
    for (const auto& [name, value] : forwarded_fields(exchange.request.headers)) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "Host: ";
    auto host = header_value(exchange.request.headers, "Host");
    head += host ? *host : host_port_text(options.upstream_host, options.upstream_port);
    head += "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    if (body_size != 0 || method == "POST" || method == "PUT") {
        head += "Content-Length: ";
        head += std::to_string(body_size);
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}
std::optional<unsigned long long> declared_length(const UpstreamParser& parser) {
    auto field = parser.get().find(http::field::content_length);
    if (field == parser.get().end()) return std::nullopt;
    std::string_view text(field->value().data(), field->value().size());
    unsigned long long length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

ResponseHead client_head(const UpstreamParser& parser) {
    ResponseHead head;
    head.status = parser.get().result_int();
    HeaderList fields;
    for (const auto& field : parser.get())
        fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    for (auto& [name, value] : forwarded_fields(fields)) {
        if (iequals(name, "Server") || iequals(name, "Date") || iequals(name, "Host")) continue;
        if (iequals(name, "Content-Type")) {
            head.content_type = std::move(value);
            continue;
        }
        head.extra.emplace_back(std::move(name), std::move(value));
    }
    return head;
}



HeaderList forwarded_fields(const HeaderList& fields) {
    std::string connection = header_value(fields, "Connection").value_or("");
    HeaderList out;
    out.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        if (is_hop_field(name) || iequals(name, "Host") || named_in(connection, name)) continue;
        out.emplace_back(name, value);
    }
    return out;
}

void serve_from_upstream(Exchange& exchange, const std::string& method, const std::string& target,
                         const std::string& body) {
    const HostOptions& options = exchange.options;
    asio::io_context context;
    tcp::socket socket(context);
    if (!connect_upstream(options, socket)) {
        send_error_page(exchange, 502);
        return;
    }
    TimedStream upstream(socket, options.timeout_seconds * 1000);
    boost::system::error_code ec;
    std::string request_head = upstream_request_head(exchange, method, target, body.size(), false);
    std::array<asio::const_buffer, 2> request{asio::buffer(request_head), asio::buffer(body)};
    asio::write(upstream, request, ec);
    boost::beast::flat_buffer buffer(read_buffer_limit(options));
    std::optional<ResponseParser> parser;
    if (ec || !read_final_header(upstream, buffer, parser, method, options)) {
        send_error_page(exchange, 502);
        return;
    }

    ResponseHead head = client_head(*parser);
    UpstreamBody answer{upstream, buffer, *parser};
    BlockReader reader = [&](char* block, size_t capacity) { return answer.read_block(block, capacity); };
    if (method == "HEAD") {
        // The length the upstream declares for the body it does not send.
        std::optional<unsigned long long> length = declared_length(*parser);
        head.content_length = length.value_or(0);
        head.length_known = length.has_value();
        send_response(exchange, head, reader, false);
        return;
    }
    if (!has_body_fields(head.status)) {
        // Whatever length a 304 names is that of a body it does not send.
        send_response(exchange, head, std::string(), true);
        return;
    }
    if (auto length = parser->content_length()) {
        head.content_length = *length;
        send_response(exchange, head, reader, true);
        return;
    }
    send_body_of_unknown_length(exchange, head, answer);
}
