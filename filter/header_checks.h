// Header policy checks of the screening pass: requests through a proxy,
// methods outside the allow list, POST bodies declared too large.
#pragma once
#include <cstdint>

#include "platform/isapi.h"

// 1 when `method` equals an entry of allow_request_method (ignoring ASCII
// case, entries whole, blanks kept). An empty method, also one that was too
// long to read, is never allowed.
int method_allowed(const char* method);

// 1 when a POST (any case of `method`) declares more than `limit` bytes.
// `declared_length` is the Content-Length value as read and `length_state`
// its read state (request_values.h): a value too long to read counts as
// present and larger than any limit; a missing or empty one counts as 0.
int post_too_large(const char* method, const char* declared_length, int length_state,
                   int32_t limit);

// Each check returns SF_STATUS_REQ_FINISHED (end now) or
// SF_STATUS_REQ_NEXT_NOTIFICATION (go on, possibly rewritten).

// `proxied`: 1 when Via, X-Forwarded-For or Proxy-Connection counts as sent.
DWORD check_proxy(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, int proxied,
                  const char* address, const char* url);
DWORD check_method(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                   const char* method, const char* address, const char* url);
// Always ends a refused request: this refusal has no error page.
DWORD check_post_size(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                      const char* method, const char* declared_length, int length_state,
                      const char* address, const char* url);
