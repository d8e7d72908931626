#include "filter/filter_handlers.h"

DWORD on_preproc_headers(HTTP_FILTER_CONTEXT*, HTTP_FILTER_PREPROC_HEADERS*) {
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
