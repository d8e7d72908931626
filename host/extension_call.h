// The extension's side of one request: the EXTENSION_CONTROL_BLOCK, its
// callbacks, and the child request that HSE_REQ_EXEC_URL starts.
#pragma once
#include "request_execution.h"

// Hands the request to HttpExtensionProc and plays out what it asks for:
// ReadClient from the body, WriteClient through SEND_RAW_DATA, a child
// request for HSE_REQ_EXEC_URL (run at once, on this thread), then the
// completion routine, which reports HSE_REQ_DONE_WITH_SESSION.
void run_extension(Exchange& exchange, const SiteContext& site);

// Body bytes offered in the control block itself; the rest comes through
// ReadClient, as with the web server's read-ahead.
constexpr size_t EXTENSION_READ_AHEAD = 48 * 1024;
