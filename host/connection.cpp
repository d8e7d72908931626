#include "connection.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

#include "extension_call.h"
#include "filter_session.h"
#include "request_target.h"

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

ConnectionInfo describe(tcp::socket& socket) {
    ConnectionInfo info;
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) {
        info.remote_addr = remote.address().to_string();
        info.remote_port = std::to_string(remote.port());
    }
    auto local = socket.local_endpoint(ec);
    if (!ec) {
        info.local_addr = local.address().to_string();
        info.local_port = std::to_string(local.port());
    }
    return info;
}

bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
           ec == boost::asio::error::timed_out || ec == boost::asio::error::operation_aborted ||
           ec == boost::asio::error::connection_reset;
}

// Request bodies must arrive at this average rate at least, after a grace of
// one time-out.
constexpr unsigned MIN_BODY_BYTES_PER_SECOND = 1024;

// Once a connection's filter memory passes this, the connection ends after
// the response being served. The filter allocates with every request and the
// memory is only released with the connection; a keep-alive client must never
// run it out, because a request whose context cannot be allocated is passed
// unscreened.
constexpr size_t FILTER_ARENA_RENEW = 1024 * 1024;

// The request as the modules see it, or the status that refuses it before
// any module does (0: none).
unsigned request_from(const http::request_parser<http::string_body>& parser, RequestState& request) {
    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    auto encoding = header_value(request.headers, "Transfer-Encoding");
    if (unsigned refusal = transfer_encoding_refusal(encoding, parser.chunked())) return refusal;
    if (unsigned refusal = host_field_refusal(request.headers, message.version() >= 11)) return refusal;
    return canonical_target(std::string_view(message.target().data(), message.target().size()),
                            request.target);
}

// One request. Returns false when the connection must end after it.
bool serve_request(TimedStream& stream, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::string_body>& parser, FilterSession& filter,
                   const HostContext& host) {
    RequestState request;
    if (unsigned refusal = request_from(parser, request)) {
        send_plain_error(stream, refusal);
        return false;
    }
    filter.request = &request;
    Exchange exchange{stream, filter, request, *host.options};
    exchange.close = !parser.get().keep_alive() || host.stopping->load();

    DWORD status = notify_preproc_headers(filter);
    if (ends_request(status)) {
        notify_end_of_request(filter);
        filter.request = nullptr;
        return false;
    }
    if (filter.arena_bytes > FILTER_ARENA_RENEW) exchange.close = true;

    if (!parser.is_done()) {
        auto expect = header_value(request.headers, "Expect");
        if (expect && iequals(*expect, "100-continue")) {
            static const char continue_line[] = "HTTP/1.1 100 Continue\r\n\r\n";
            write_all(stream, continue_line, sizeof continue_line - 1);
        }
        boost::system::error_code ec;
        stream.set_min_read_rate(MIN_BODY_BYTES_PER_SECOND);
        http::read(stream, buffer, parser, ec);
        stream.set_min_read_rate(0);
        if (ec) {
            if (ec == http::error::body_limit) send_plain_error(stream, 413);
            else if (!is_quiet_end(ec)) send_plain_error(stream, 400);
            notify_end_of_request(filter);
            filter.request = nullptr;
            return false;
        }
    }
    request.body = std::move(parser.get().body());

    if (host.modules->has_extension())
        run_extension(exchange, host.site);
    else
        execute_request(exchange, host.site, request.method, request.target, request.body);

    notify_end_of_request(filter);
    filter.request = nullptr;
    return !exchange.close && !host.stopping->load();
}

}  // namespace

void serve_connection(tcp::socket& socket, const HostContext& host) {
    const HostOptions& options = *host.options;
    ConnectionInfo info = describe(socket);
    TimedStream stream(socket, options.timeout_seconds * 1000, host.stopping);
    FilterSession filter;
    filter_session_open(filter, *host.modules, info);
    boost::beast::flat_buffer buffer(read_buffer_limit(options));

    while (!host.stopping->load()) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(options.header_limit);
        parser.body_limit(options.body_limit);
        boost::system::error_code ec;
        stream.set_idle(buffer.size() == 0);
        auto now = std::chrono::steady_clock::now();
        stream.set_deadline(now + std::chrono::seconds(options.timeout_seconds));
        stream.set_crowded_deadline(host.crowded, now + std::chrono::seconds(CROWDED_HEAD_SECONDS));
        http::read_header(stream, buffer, parser, ec);
        stream.set_idle(false);
        stream.set_deadline({});
        stream.set_crowded_deadline(nullptr, {});
        if (ec) {
            // A request that cannot be read is answered without the filter:
            // the web server does the same before any module sees it.
            if (ec == http::error::header_limit) send_plain_error(stream, 431);
            else if (ec == http::error::body_limit) send_plain_error(stream, 413);
            else if (!is_quiet_end(ec)) send_plain_error(stream, 400);
            break;
        }
        if (!serve_request(stream, buffer, parser, filter, host)) break;
    }

    filter_session_close(filter);
    // Closed by the caller, once the server no longer lists the descriptor:
    // shut-down cuts listed descriptors, and a number closed here could
    // already belong to another connection's file or upstream socket.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}
