#include "filter/filter_handlers.h"

DWORD on_url_map(HTTP_FILTER_CONTEXT*, HTTP_FILTER_URL_MAP*) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD on_end_of_request(HTTP_FILTER_CONTEXT*) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
