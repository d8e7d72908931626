// What the host accepts as a request, before any module sees it: the target's
// form, the Host field and the framing of the body. Pure functions; each
// returns 0 when the request may go on, else the status to answer it with.
//
// One canonical form of the target serves every later stage: the filter's
// "url", the path mapped for URL_MAP, the file served and the target forwarded
// to the upstream are all the same bytes, so no stage can be shown one file
// and serve another.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "module_host/request_state.h"

// Decodes the escapes of a URL path into `out`. False for a broken escape
// and for an encoded '/', '\' or NUL: their decoded forms would split or end
// the path differently for different readers.
bool percent_decode_path(std::string_view path, std::string& out);

// Reads a request target into its canonical origin form "/path[?query]".
// Accepted: origin form ("/a/b?q") and absolute form with the scheme http or
// https ("http://host/a?q", whose host part is dropped). Refused with 400:
// "*", other schemes, relative targets, a fragment ('#' anywhere), a broken
// percent escape in the path, an encoded '/', '\' or NUL in the path, and a
// ".." that climbs above the root.
//
// The canonical path: escapes decoded, "." segments and repeated slashes
// dropped, ".." applied, and then percent-encoded again where a byte cannot
// stand in a path as itself (controls, space, '%', '?', '#' and bytes from
// 0x7F up), with upper-case hex digits. The query is kept as sent.
unsigned canonical_target(std::string_view target, std::string& out);

// The Host field: an HTTP/1.1 request must carry exactly one, an HTTP/1.0
// request at most one; 400 otherwise.
unsigned host_field_refusal(const HeaderList& headers, bool http_1_1);

// Transfer-Encoding, when present, must end in "chunked" or the body's length
// is not known the same way by every party on the path (request smuggling):
// 400. Codings before "chunked" are not decoded here: 501. `value` is the
// field as received (nullopt: absent); `chunked` whether the parser took the
// body as chunked.
unsigned transfer_encoding_refusal(std::optional<std::string_view> value, bool chunked);
