// quillhost's side of the extension call: the request's URL_MAP, then the
// control block (module_host/extension_block.h) with the child request run
// at once, on this thread, through execute_request.
#pragma once
#include "host/request_execution.h"
#include "module_host/extension_block.h"

// Hands the request to HttpExtensionProc and plays out what it asks for:
// ReadClient from the body, WriteClient through SEND_RAW_DATA, a child
// request for HSE_REQ_EXEC_URL (run at once, on this thread), then the
// completion routine, which reports HSE_REQ_DONE_WITH_SESSION.
void run_extension(Exchange& exchange, const SiteContext& site);
