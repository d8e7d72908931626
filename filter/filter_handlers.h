// One handler per notification, each in the file of its stage. HttpFilterProc
// only dispatches to these.
#pragma once
#include "platform/isapi.h"

// Screening pass (screening_pass.cpp); the RequestContext is already allocated.
DWORD on_preproc_headers(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers);
// Refused suffixes and download admission (download_limit.cpp).
DWORD on_url_map(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map);
// Server header, content type, cookie, log line (response_headers.cpp).
DWORD rewrite_response_headers(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* response);
// Advertisement, word filter, throttle (raw_data.cpp).
DWORD on_send_raw_data(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw);
// Download release (download_limit.cpp).
DWORD on_end_of_request(HTTP_FILTER_CONTEXT* pfc);
