// Sending a response the way the web server does with a filter loaded:
// SEND_RESPONSE on the header fields, then SEND_RAW_DATA on every outgoing
// block (the status line and header block travel in the first one, together
// with the first body block), and whatever buffer the filter leaves in the
// record is what goes on the wire.
#pragma once
#include "host/host_limits.h"
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "host/exchange.h"

// Fills `block` (capacity SEND_BLOCK_SIZE) and returns the byte count, 0 at
// the end of the body, -1 on failure.
using BlockReader = std::function<long(char* block, size_t capacity)>;

struct ResponseHead {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type field
    unsigned long long content_length = 0;
    // False: the body's length is not known in advance; it is sent without
    // Content-Length and ends with the connection.
    bool length_known = true;
    // True when the body's reader fills every block it is given until the
    // body ends (a file, a body held in memory): a body of known length up
    // to WHOLE_BODY_LIMIT is then read in one piece, and still reaches the
    // filter in the blocks that reading it block by block would make.
    bool fills_blocks = false;
    // True when the body's reader owns what it reads from (it holds no
    // reference to the caller's stack), so that the body may be sent later,
    // a block at a time, when the exchange asks for that (pending_body).
    bool body_may_wait = false;
    HeaderList extra;  // further fields (upstream's), after ours
};

// Sends head and body through the filter. `with_body` false sends the header
// block only (HEAD). When exchange.pending_body is set and the head allows it
// (body_may_wait, a known length), only SEND_RESPONSE runs here and the body
// is left in pending_body, for its blocks to be sent one by one. On any
// failure, or when the filter ends the request, sets
// exchange.ends_connection. Returns false when the response did not go out
// whole.
// `file`, when given, holds the same body as `body` reads: when no stage of
// the filter reads the response's raw data (see body_goes_direct), the head
// and that stretch of the file go to the sink as they are, without
// SEND_RAW_DATA.
bool send_response(Exchange& exchange, const ResponseHead& head, const BlockReader& body,
                   bool with_body = true, const FileRange* file = nullptr);

// True when the response whose header fields are `headers` (after
// SEND_RESPONSE) may skip SEND_RAW_DATA: the request's body route sends a
// body of its Content-Type straight from the file.
bool body_goes_direct(const Exchange& exchange, const HeaderList& headers);

// SEND_RESPONSE on the fields of `head` (the host's own first), left in
// `headers` as the filter leaves them. False when the filter ended the
// request; exchange.ends_connection is set when the connection ends after it.
bool run_send_response(Exchange& exchange, const ResponseHead& head, HeaderList& headers);

// A response sent block by block through SEND_RAW_DATA as its body comes,
// after run_send_response: the header block leaves with the first body
// block (alone when no body follows it, or when the body's length is not
// known), and every block but the last holds SEND_BLOCK_SIZE bytes, so that
// the filter sees the same blocks however the body arrives. On any failure
// exchange.ends_connection is set and false returned.
class ResponseBlocks {
public:
    bool start(Exchange& exchange, const ResponseHead& head, const HeaderList& headers, bool with_body);
    // Where the next body block goes: room for SEND_BLOCK_SIZE bytes.
    char* space() { return buffer_.get() + head_waiting_; }
    // Sends the `size` bytes put in space().
    bool send(Exchange& exchange, size_t size);
    // True once the announced length (none for HEAD) has been sent.
    bool complete() const { return !with_body_ || (length_known_ && sent_ >= announced_); }
    // The body is over: false (and the connection to close) when it came out
    // shorter than announced.
    bool finish(Exchange& exchange);

private:
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t head_waiting_ = 0;  // bytes of header block at the buffer's start, not yet sent
    bool with_body_ = true;
    bool length_known_ = true;
    unsigned long long announced_ = 0;
    unsigned long long sent_ = 0;
};

// A body whose blocks are sent later (see BodyPump): the header fields have
// passed SEND_RESPONSE, and the header block waits in `blocks` to leave with
// the first body block, which `read` fills.
struct PendingBody {
    bool pending = false;
    ResponseBlocks blocks;
    BlockReader read;
};

// A body held in memory.
bool send_response(Exchange& exchange, const ResponseHead& head, const std::string& body,
                   bool with_body = true);

// A small HTML error page (400, 403, 404, 405, 413, 500, 502).
bool send_error_page(Exchange& exchange, unsigned status);

// Raw bytes from the extension's WriteClient: SEND_RAW_DATA, then the wire.
bool send_raw(Exchange& exchange, const char* data, size_t size);

// An answer sent without the filter, for requests that could not be read.
void send_plain_error(ResponseSink& sink, unsigned status);

std::string error_page_body(unsigned status);
// False for the statuses whose answers carry no body and no Content-Length
// or Content-Type (204, 304).
bool has_body_fields(unsigned status);
const char* status_reason(unsigned status);
