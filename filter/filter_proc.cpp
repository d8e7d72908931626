// GetFilterVersion and HttpFilterProc: the version record and the dispatch of
// each notification to the handler of its stage.
#include "filter/filter_proc.h"

#include <cstring>

#include "filter/activity_log.h"
#include "filter/filter_handlers.h"
#include "filter/request_context.h"

constexpr DWORD FILTER_VERSION = 0x40000;
constexpr DWORD FILTER_FLAGS = SF_NOTIFY_ORDER_LOW | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_URL_MAP |
                               SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_SEND_RAW_DATA |
                               SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION;
static_assert(FILTER_FLAGS == 0x255C0, "notification flags of the filter");

BOOL filter_version(HTTP_FILTER_VERSION* version) {
    version->dwFilterVersion = FILTER_VERSION;
    strncpy(version->lpszFilterDesc, "zdn url filter", SF_MAX_FILTER_DESC_LEN - 1);
    version->lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = 0;
    version->dwFlags = FILTER_FLAGS;
    return TRUE;
}

namespace {

// A fresh record for each request, from the connection's memory (released by
// the server with the connection). Zero is every field's start value:
// the flags are off, the throttle has not begun, the texts are empty, and
// client_slot is set by the screening pass before anything reads it.
DWORD start_request(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers) {
    void* memory = pfc->AllocMem(pfc, sizeof(RequestContext), 0);
    if (!memory) {
        // The record of an earlier request on this connection must not be
        // taken for this one's.
        pfc->pFilterContext = nullptr;
        write_log("filterproc im is null!");
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    memset(memory, 0, sizeof(RequestContext));
    pfc->pFilterContext = memory;
    return on_preproc_headers(pfc, headers);
}

}  // namespace

DWORD filter_proc(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type, LPVOID notification) {
    if (notification_type == SF_NOTIFY_PREPROC_HEADERS)
        return start_request(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification));

    RequestContext* context = request_context_of(pfc);
    switch (notification_type) {
    case SF_NOTIFY_URL_MAP:
        if (!context) return SF_STATUS_REQ_NEXT_NOTIFICATION;
        return on_url_map(pfc, static_cast<HTTP_FILTER_URL_MAP*>(notification));
    case SF_NOTIFY_SEND_RESPONSE:
        if (context) rewrite_response_headers(pfc, static_cast<HTTP_FILTER_SEND_RESPONSE*>(notification));
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case SF_NOTIFY_SEND_RAW_DATA:
        if (context) on_send_raw_data(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(notification));
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case SF_NOTIFY_END_OF_REQUEST:
        if (!context) {
            write_log("endrequest im is null!");
            return SF_STATUS_REQ_NEXT_NOTIFICATION;
        }
        on_end_of_request(pfc);
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    default:
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
}
