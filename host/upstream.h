// The upstream back end: the request (method, target, header fields and body)
// is forwarded to --upstream, and the answer is streamed back in blocks through
// the filter. An upstream that cannot be reached or answers garbage gives 502.
#pragma once
#include <string>

#include "response_writer.h"

// The end-to-end fields of `fields` in their order: without the hop-by-hop
// ones, those that the Connection field names, the framing fields the host
// sets itself, and Host (set once by the caller).
HeaderList forwarded_fields(const HeaderList& fields);

// A status line an upstream may send: 100 to 599. Any other is a broken
// upstream (502): clients cannot read a status line of another length.
bool upstream_status_valid(unsigned status);

void serve_from_upstream(Exchange& exchange, const std::string& method, const std::string& target,
                         const std::string& body);
