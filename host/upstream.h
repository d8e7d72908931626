// The upstream back end: the request (method, target, header fields and body)
// is forwarded to --upstream, and the answer is streamed back in blocks through
// the filter. An upstream that cannot be reached or answers garbage gives 502.
#pragma once
#include "host/host_limits.h"
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

#include "host/response_writer.h"

using UpstreamParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// The end-to-end fields of `fields` in their order: without the hop-by-hop
// ones, those that the Connection field names, the framing fields the host
// sets itself, and Host (set once by the caller).
HeaderList forwarded_fields(const HeaderList& fields);

// A status line an upstream may send: 100 to 599. Any other is a broken
// upstream (502): clients cannot read a status line of another length.
bool upstream_status_valid(unsigned status);

// The request line and header block that go to the upstream: the client's
// end-to-end fields, exactly one Host, a body framed by its length (and a
// length for every POST and PUT), and Connection: close unless the
// connection is to be kept alive.
std::string upstream_request_head(const Exchange& exchange, const std::string& method, const std::string& target,
                                  size_t body_size, bool keep_alive);

// The declared Content-Length of an answer, read from the field itself: a
// parser told to skip the body (HEAD) takes no length from it.
std::optional<unsigned long long> declared_length(const UpstreamParser& parser);

// The client's head from the upstream's: status, type and the end-to-end
// fields; Server and Date are the host's own.
ResponseHead client_head(const UpstreamParser& parser);

// Calls the upstream from this thread, with blocking reads and writes under
// the time-out (a request on a worker).
void serve_from_upstream(Exchange& exchange, const std::string& method, const std::string& target,
                         const std::string& body);
