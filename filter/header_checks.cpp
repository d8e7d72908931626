#include "filter/header_checks.h"

#include "common/text_utils.h"
#include "filter/filter_state.h"
#include "filter/request_values.h"
#include "filter/setting_match.h"

int method_allowed(const char* method) {
    if (filter_config->method_check_off) return 1;
    return setting_list_has(&filter_config->allow_request_method, method);
}

int post_too_large(const char* method, const char* declared_length, int length_state,
                   int32_t limit) {
    if (!equals_ignore_case(method, "POST")) return 0;
    // A body of a length too long to read, or of no declared length at all
    // (chunked), could be of any size.
    if (length_state == VALUE_TOO_LONG || length_state == LENGTH_NOT_DECLARED) return 1;
    return parse_decimal(declared_length) > limit;
}

int refuse_proxy(int proxied, const char* address, const char* url, Refusal* refusal) {
    if (!filter_config->anti_proxy_request || !proxied) return 0;
    // "Requests through a proxy server are not allowed, request ended!"
    return refuse(refusal, filter_config->anti_proxy_error_page,
                  "\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7\xc7\xeb\xc7\xf3\xb2\xbb\xb1\xbb"
                  "\xd4\xca\xd0\xed,\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=%s url=%s",
                  address, url);
}

int refuse_method(int allowed, const char* method, const char* address, const char* url,
                  Refusal* refusal) {
    if (allowed) return 0;
    // "Request method %s not allowed, request ended!"
    return refuse(refusal, filter_config->allow_request_error_page,
                  "\xc7\xeb\xc7\xf3\xb7\xbd\xb7\xa8%s\xb2\xbb\xb1\xbb\xd4\xca\xd0\xed,"
                  "\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=%s url=%s",
                  method, address, url);
}

int refuse_post_size(int too_large, const char* address, const char* url, Refusal* refusal) {
    if (!too_large) return 0;
    // "POST data too large, request ended!"
    return refuse(refusal, "",
                  "post\xca\xfd\xbe\xdd\xb9\xfd\xb4\xf3,\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! "
                  "ip=%s url=%s",
                  address, url);
}
