#include "filter/filter_handlers.h"

DWORD on_send_raw_data(HTTP_FILTER_CONTEXT*, HTTP_FILTER_RAW_DATA*) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
