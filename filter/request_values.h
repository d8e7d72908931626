// Reading request headers and server variables into fixed-size buffers, with
// the difference between a value that is missing and one that does not fit
// kept apart: a check must never pass because a value was too long to read.
#pragma once
#include <cstdint>

#include "platform/isapi.h"

constexpr int VALUE_READ = 1;      // the whole value is in the buffer
constexpr int VALUE_MISSING = -1;  // no such header or variable; buffer empty
constexpr int VALUE_TOO_LONG = 2;  // present but larger than the buffer; buffer empty
// Of a body length only: the request sends its body without declaring its
// length (Transfer-Encoding, chunked), whatever Content-Length says.
constexpr int LENGTH_NOT_DECLARED = 3;

// Buffer sizes of the values the screening reads.
constexpr int URL_READ_SIZE = 16384;  // request URL, query included; longer ones are refused
constexpr int SERVED_PATH_SIZE = URL_READ_SIZE + 1;  // served_path_of may add one '/'
constexpr int ADDRESS_SIZE = 256;     // REMOTE_ADDR, REMOTE_PORT
constexpr int METHOD_SIZE = 64;
constexpr int DECLARED_LENGTH_SIZE = 64;
constexpr int PROXY_CONNECTION_SIZE = 256;
constexpr int VIA_SIZE = 1024;
constexpr int FORWARDED_FOR_SIZE = 1024;
constexpr int FORWARDING_CHAIN_SIZE = 4096;  // X-Forwarded-For or Forwarded behind a trusted peer
constexpr int TRANSFER_ENCODING_SIZE = 256;

// GetHeader of the PREPROC_HEADERS record with the header's own name
// ("Via:", "url"). `buffer` holds `size` bytes and is always terminated.
// Returns VALUE_READ, VALUE_MISSING or VALUE_TOO_LONG. The host reports a
// value that does not fit by FALSE with the needed size (or the last-error
// code ERROR_INSUFFICIENT_BUFFER); a missing one by FALSE alone.
int read_header(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, const char* name,
                char* buffer, DWORD size);

// The declared body length: Content-Length into `buffer` with the states of
// read_header, or LENGTH_NOT_DECLARED (buffer empty) when the request
// carries a Transfer-Encoding header, which makes its length undeclared.
int read_declared_length(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                         char* buffer, DWORD size);

// GetServerVariable ("REMOTE_ADDR"), with the same contract as read_header.
int read_server_variable(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer, DWORD size);

// 1 when a header counts as sent: a value that did not fit, or a non-empty one.
int header_present(const char* value, int read_state);
