// Header policy checks of the screening pass: requests through a proxy,
// methods outside the allow list, POST bodies declared too large.
#pragma once
#include <cstdint>

#include "filter/refusal.h"

// 1 when `method` equals an entry of allow_request_method (ignoring ASCII
// case, entries whole, blanks kept). An empty method, also one that was too
// long to read, is never allowed.
int method_allowed(const char* method);

// 1 when a POST (any case of `method`) declares more than `limit` bytes.
// `declared_length` is the Content-Length value as read and `length_state`
// its read state (request_values.h): a value too long to read, and a body
// whose length is not declared (LENGTH_NOT_DECLARED, a chunked post), count
// as larger than any limit; a missing or empty value counts as 0.
int post_too_large(const char* method, const char* declared_length, int length_state,
                   int32_t limit);

// The pass's steps, each acting on an answer found beforehand: 1 when it
// refuses the request, with `refusal` filled, else 0 (`refusal` untouched).

// `proxied`: 1 when Via, X-Forwarded-For or Proxy-Connection counts as sent.
int refuse_proxy(int proxied, const char* address, const char* url, Refusal* refusal);
// `allowed`: from method_allowed.
int refuse_method(int allowed, const char* method, const char* address, const char* url,
                  Refusal* refusal);
// `too_large`: from post_too_large. A refused post always ends: this
// refusal has no error page.
int refuse_post_size(int too_large, const char* address, const char* url, Refusal* refusal);
