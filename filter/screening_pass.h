// The screening pass of PREPROC_HEADERS and the one place where a refusal
// becomes a host status: the request is ended, or rewritten to an error page.
#pragma once
#include "filter/activity_log.h"
#include "platform/isapi.h"

// Writes `message` to the activity log. With an empty `error_page` returns
// SF_STATUS_REQ_FINISHED: the pass must return it at once. Otherwise makes
// the server serve `error_page` instead (SetHeader "url") and returns
// SF_STATUS_REQ_NEXT_NOTIFICATION: the pass goes on, and a later rewrite
// replaces this one.
DWORD refuse_request(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                     const char* message, const char* error_page);

// Formats a log message into `message` (LOG_MESSAGE_SIZE bytes). The format
// is always a literal of ours; client text only ever goes in as an argument.
void format_message(char* message, const char* format, ...) __attribute__((format(printf, 2, 3)));
