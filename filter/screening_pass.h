// The screening pass of PREPROC_HEADERS and the one place where a rule's
// refusal becomes what the server sees: the request is ended, or rewritten
// to an error page.
#pragma once
#include <cstddef>

#include "filter/refusal.h"
#include "platform/isapi.h"

// Writes the refusal's line to the activity log. With an empty error page
// returns SF_STATUS_REQ_FINISHED: the pass must return it at once. Otherwise
// makes the server serve the error page instead (SetHeader "url"), before or
// after the line as the refusal says, and returns
// SF_STATUS_REQ_NEXT_NOTIFICATION: the pass goes on, and a later rewrite
// replaces this one.
DWORD apply_refusal(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                    const Refusal* refusal);

// served_path_of for the pass: a path that starts with '/' and holds no
// escape, no doubled slash and no segment starting with a dot is served as
// it is written, so base_url itself is returned; any other goes through
// served_path_of into `out`, which is returned. The result is always that of
// served_path_of.
const char* screened_served_path_of(const char* base_url, char* out, size_t out_size);
