#include "host/response_writer.h"

#include "host/host_limits.h"

#include <boost/beast/http/status.hpp>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// The Date field changes once a second; each thread formats it once per
// second it serves in.
std::string http_date() {
    thread_local std::time_t formatted_at = -1;
    thread_local char text[64];
    std::time_t now = std::time(nullptr);
    if (now != formatted_at) {
        std::tm parts{};
        gmtime_r(&now, &parts);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        formatted_at = now;
    }
    return text;
}

// Our own fields come first, Content-Length before Content-Type, so that the
// length's line never ends the header block.
HeaderList standard_headers(const Exchange& exchange, const ResponseHead& head) {
    HeaderList headers;
    headers.reserve(6 + head.extra.size());  // room for the filter's Set-Cookie too
    headers.emplace_back("Server", "quillhost");
    headers.emplace_back("Date", http_date());
    // A 204 or 304 answer has no body and no fields that describe one.
    const bool bodiless = !has_body_fields(head.status);
    if (head.length_known && !bodiless)
        headers.emplace_back("Content-Length", std::to_string(head.content_length));
    if (!head.content_type.empty() && !bodiless) headers.emplace_back("Content-Type", head.content_type);
    for (const auto& field : head.extra) headers.push_back(field);
    if (exchange.ends_connection) headers.emplace_back("Connection", "close");
    return headers;
}

// The status line and header block, written to the start of `out`.
void header_block(unsigned status, const HeaderList& headers, std::string& out) {
    const char* reason = status_reason(status);
    size_t size = 9 + 3 + 1 + std::strlen(reason) + 2 + 2;
    for (const auto& [name, value] : headers) size += name.size() + 2 + value.size() + 2;
    out.reserve(size);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
}

// The code of a response's first block ("HTTP/1.1 200 ..."), 0 when it
// starts otherwise.
unsigned status_of_line(std::string_view block) {
    if (block.size() < 12 || block.substr(0, 7) != "HTTP/1." || block[8] != ' ') return 0;
    unsigned status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (block[i] < '0' || block[i] > '9') return 0;
        status = status * 10 + static_cast<unsigned>(block[i] - '0');
    }
    return status;
}

// One block through SEND_RAW_DATA and onto the wire. `buffer` holds `used`
// bytes of `capacity`; the filter may change them in place or replace them.
// `head_only`: the block is the header block of an answer without a body
// (HEAD), and whatever the filter puts after the header block (its
// advertisement) is not sent: the client reads no body there, and the bytes
// would be taken for the start of the next response.
bool send_block(Exchange& exchange, char* buffer, size_t used, size_t capacity, bool head_only = false) {
    HTTP_FILTER_RAW_DATA raw{};
    raw.pvInData = buffer;
    raw.cbInData = static_cast<DWORD>(used);
    raw.cbInBuffer = static_cast<DWORD>(capacity);
    DWORD status = notify_send_raw_data(exchange.filter, raw);
    if (ends_request(status)) {
        exchange.ends_connection = true;
        return false;
    }
    if (raw.cbInData == 0) return true;
    if (!raw.pvInData || raw.cbInData > raw.cbInBuffer) {
        exchange.ends_connection = true;
        return false;
    }
    std::string_view out(static_cast<const char*>(raw.pvInData), raw.cbInData);
    if (head_only) {
        if (size_t end = out.find("\r\n\r\n"); end != std::string_view::npos) out = out.substr(0, end + 4);
    }
    if (!exchange.sink.write(out.data(), out.size())) {
        exchange.ends_connection = true;
        return false;
    }
    if (!exchange.bytes_sent) exchange.status = status_of_line(out);
    exchange.bytes_sent = true;
    return true;
}

// The header block, then the body straight from its file: what the filter
// would have passed on unchanged.
bool send_direct(Exchange& exchange, unsigned status, const HeaderList& headers, const FileRange* file) {
    thread_local std::string head_bytes;
    head_bytes.clear();
    header_block(status, headers, head_bytes);
    bool sent = exchange.sink.write(head_bytes.data(), head_bytes.size()) &&
                (!file || exchange.sink.write_file(*file));
    if (head_bytes.capacity() > 4096) std::string().swap(head_bytes);
    if (!sent) {
        exchange.ends_connection = true;
        return false;
    }
    exchange.status = status;
    exchange.bytes_sent = true;
    return true;
}

// A body of `length` bytes (0 < length <= WHOLE_BODY_LIMIT) whose reader
// fills its blocks: read in one piece right behind the header block, then
// handed to SEND_RAW_DATA in the blocks that a read block by block makes
// (the header block with the first SEND_BLOCK_SIZE bytes, then
// SEND_BLOCK_SIZE bytes at a time), each with the buffer size it would have
// had. The filter works on each block alone, so the blocks decide its output
// and must stay those. A body that comes out short goes out as far as it was
// read, and the connection then ends.
bool send_read_body(Exchange& exchange, const std::string& head_bytes, size_t length, const BlockReader& body) {
    thread_local std::unique_ptr<char[]> kept;
    thread_local bool kept_in_use = false;
    const size_t blocks = (length + SEND_BLOCK_SIZE - 1) / SEND_BLOCK_SIZE;
    const size_t capacity = head_bytes.size() + blocks * SEND_BLOCK_SIZE;
    std::unique_ptr<char[]> own;
    char* data = nullptr;
    if (capacity <= KEPT_BODY_BUFFER && !kept_in_use) {
        if (!kept) kept = std::make_unique_for_overwrite<char[]>(KEPT_BODY_BUFFER);
        data = kept.get();
        kept_in_use = true;
    } else {
        own = std::make_unique_for_overwrite<char[]>(capacity);
        data = own.get();
    }
    struct Release {
        bool mine;
        ~Release() {
            if (mine) kept_in_use = false;
        }
    } release{!own};

    std::memcpy(data, head_bytes.data(), head_bytes.size());
    size_t got = 0;
    long n = 0;
    while (got < length) {
        n = body(data + head_bytes.size() + got, length - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0 && n < 0) {
        exchange.ends_connection = true;
        return false;
    }
    // Every block goes out before the next one reaches the filter, as when
    // they are read one by one (the throttle paces them as they leave). What
    // holds them is sized once, with some room for what the filter adds.
    const size_t end = head_bytes.size() + got;
    exchange.sink.reserve(end + FILTER_ADDITION_ROOM);
    size_t at = std::min(end, head_bytes.size() + SEND_BLOCK_SIZE);
    if (!send_block(exchange, data, at, head_bytes.size() + SEND_BLOCK_SIZE)) return false;
    for (; at < end; at += SEND_BLOCK_SIZE) {
        if (!send_block(exchange, data + at, std::min(SEND_BLOCK_SIZE, end - at), SEND_BLOCK_SIZE)) return false;
    }
    if (got < length) {
        // The client must not wait for the rest on this connection.
        exchange.ends_connection = true;
        return false;
    }
    return true;
}

}  // namespace

bool has_body_fields(unsigned status) { return status != 204 && status != 304; }

const char* status_reason(unsigned status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return reason.empty() ? "Unknown" : reason.data();
}

bool body_goes_direct(const Exchange& exchange, const HeaderList& headers) {
    if (!exchange.sink.takes_files()) return false;
    auto type = header_value(headers, "Content-Type");
    return exchange.route.direct(type ? std::string_view(*type) : std::string_view());
}

bool run_send_response(Exchange& exchange, const ResponseHead& head, HeaderList& headers) {
    if (!head.length_known) exchange.ends_connection = true;
    headers = standard_headers(exchange, head);
    DWORD status = notify_send_response(exchange.filter, head.status, headers);
    if (ends_request(status)) {
        exchange.ends_connection = true;
        return false;
    }
    // The filter may have asked for the connection to close.
    if (auto connection = header_value(headers, "Connection"); connection && iequals(*connection, "close"))
        exchange.ends_connection = true;
    return true;
}

bool ResponseBlocks::start(Exchange& exchange, const ResponseHead& head, const HeaderList& headers,
                           bool with_body) {
    std::string head_bytes;
    header_block(head.status, headers, head_bytes);
    // One buffer for the whole response: the header block and the first body
    // block leave together, later blocks reuse it. Not zero-filled: only the
    // bytes read into it are ever handed on.
    capacity_ = head_bytes.size() + SEND_BLOCK_SIZE;
    buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    std::memcpy(buffer_.get(), head_bytes.data(), head_bytes.size());
    with_body_ = with_body;
    length_known_ = head.length_known;
    announced_ = with_body ? head.content_length : 0;
    sent_ = 0;
    head_waiting_ = head_bytes.size();
    // A body of unknown length does not travel with the header block: the
    // filter looks for "Content-Length: " anywhere in the first block and
    // would take a body's bytes for the header it is missing.
    if (with_body && head.length_known && head.content_length > 0) return true;
    head_waiting_ = 0;
    return send_block(exchange, buffer_.get(), head_bytes.size(), capacity_, !with_body);
}

bool ResponseBlocks::send(Exchange& exchange, size_t size) {
    size_t used = head_waiting_ + size;
    size_t capacity = head_waiting_ ? capacity_ : SEND_BLOCK_SIZE;
    head_waiting_ = 0;
    sent_ += size;
    return send_block(exchange, buffer_.get(), used, capacity);
}

bool ResponseBlocks::finish(Exchange& exchange) {
    if (head_waiting_ && !send(exchange, 0)) return false;
    if (length_known_ && sent_ < announced_) {
        // The body came out shorter than announced: the client must not
        // wait for the rest on this connection.
        exchange.ends_connection = true;
        return false;
    }
    return true;
}

bool send_response(Exchange& exchange, const ResponseHead& head, const BlockReader& body,
                   bool with_body, const FileRange* file) {
    HeaderList headers;
    if (!run_send_response(exchange, head, headers)) return false;

    if (file && head.length_known && file->length == head.content_length && body_goes_direct(exchange, headers))
        return send_direct(exchange, head.status, headers, with_body ? file : nullptr);

    PendingBody* later = exchange.pending_body;
    if (later && !later->pending && with_body && head.body_may_wait && head.length_known &&
        head.content_length > 0) {
        if (!later->blocks.start(exchange, head, headers, true)) return false;
        later->read = body;
        later->pending = true;
        return true;
    }
    if (with_body && head.length_known && head.fills_blocks && head.content_length > 0 &&
        head.content_length <= WHOLE_BODY_LIMIT) {
        std::string head_bytes;
        header_block(head.status, headers, head_bytes);
        return send_read_body(exchange, head_bytes, static_cast<size_t>(head.content_length), body);
    }
    ResponseBlocks blocks;
    if (!blocks.start(exchange, head, headers, with_body)) return false;
    while (!blocks.complete()) {
        long n = body(blocks.space(), SEND_BLOCK_SIZE);
        if (n < 0) {
            exchange.ends_connection = true;
            return false;
        }
        if (n == 0) return blocks.finish(exchange);
        if (!blocks.send(exchange, static_cast<size_t>(n))) return false;
    }
    return true;
}

bool send_response(Exchange& exchange, const ResponseHead& head, const std::string& body,
                   bool with_body) {
    size_t offset = 0;
    BlockReader reader = [&](char* block, size_t capacity) -> long {
        size_t n = std::min(capacity, body.size() - offset);
        std::memcpy(block, body.data() + offset, n);
        offset += n;
        return static_cast<long>(n);
    };
    ResponseHead sized = head;
    sized.content_length = body.size();
    sized.fills_blocks = true;
    return send_response(exchange, sized, reader, with_body);
}

std::string error_page_body(unsigned status) {
    std::string title = std::to_string(status) + " " + status_reason(status);
    return "<html><head><title>" + title + "</title></head><body><h1>" + title +
           "</h1></body></html>\n";
}

bool send_error_page(Exchange& exchange, unsigned status) {
    ResponseHead head;
    head.status = status;
    head.content_type = "text/html";
    if (status == 405) head.extra.emplace_back("Allow", "GET, HEAD");
    return send_response(exchange, head, error_page_body(status),
                         exchange.request.method != "HEAD");
}

bool send_raw(Exchange& exchange, const char* data, size_t size) {
    std::vector<char> buffer(data, data + size);
    if (buffer.empty()) return true;
    return send_block(exchange, buffer.data(), buffer.size(), buffer.size());
}

// No Server field: the filter, which rewrites it on every answer it sees, is
// not asked here, and the host's own name would tell what the filter hides.
void send_plain_error(ResponseSink& sink, unsigned status) {
    std::string body = error_page_body(status);
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + body;
    sink.write(response.data(), response.size());
}
