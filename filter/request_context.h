// RequestContext: what one notification of a request leaves for the later
// notifications of the same request. Allocated zero-filled at PREPROC_HEADERS
// from the connection's memory; every field's start value is its zero.
#pragma once
#include <cstdint>

#include "platform/isapi.h"

constexpr int REFERER_SIZE = 260;
constexpr int CONTENT_TYPE_SIZE = 260;
constexpr int SUFFIX_SIZE = 256;
constexpr int CLIENT_ADDRESS_SIZE = 48;

constexpr int32_t CHARSET_UNDECIDED = 0;
constexpr int32_t CHARSET_GBK = 1;
constexpr int32_t CHARSET_UTF8 = 2;

struct RequestContext {
    int32_t throttle_started;
    int32_t url_map_seen;
    int32_t download_controlled;
    int32_t connection_released;
    int32_t connection_refused;
    int32_t ad_done;
    int32_t throttle_window_start;
    int32_t throttle_last_time;
    int32_t throttle_window_bytes;
    int32_t throttle_delay_ms;
    int32_t client_slot;  // -1 when the client table was not consulted
    int32_t download_hold;  // a shared table's hold record + 1 of the counted download; 0 none
    char referer[REFERER_SIZE];
    char file_suffix[SUFFIX_SIZE];
    char content_type[CONTENT_TYPE_SIZE];
    int32_t is_html;
    int32_t charset_probed;
    int32_t charset;
    int32_t gbk_carry;
    // Behind a trusted proxy: the client's address as its proxies name it
    // (empty otherwise: the peer is the client).
    char client_address[CLIENT_ADDRESS_SIZE];
    int32_t client_exempt;  // the client is in exempt_address_list
    // Whether the response carries the body its headers describe (one of
    // the values below): a HEAD request (set at PREPROC_HEADERS) or a status
    // of 1xx, 204 or 304 (set at SEND_RESPONSE) sends none.
    int32_t no_body;
};

constexpr int32_t BODY_SENT = 0;
// HEAD and 304: the headers describe a body that is not sent, so its length
// is raised as for the full response, but nothing is inserted.
constexpr int32_t BODY_NOT_SENT = 1;
// 1xx and 204: there is no body at all; the response is left alone.
constexpr int32_t BODY_NONE = 2;

// The request's record, or null when PREPROC_HEADERS could not allocate one.
inline RequestContext* request_context_of(HTTP_FILTER_CONTEXT* pfc) {
    return static_cast<RequestContext*>(pfc->pFilterContext);
}
