// Hotlink protection: files of protected suffixes are served only to pages
// of the listed hosts.
#pragma once
#include "filter/request_context.h"
#include "platform/isapi.h"

// 1 when `suffix` (with its dot) equals an entry of anti_steal_suffix_name,
// ignoring ASCII case; an empty suffix is never protected.
int is_steal_suffix(const char* suffix);

// 1 when `referer` does not come from a listed host: it is empty, not an
// "http://" URL (the splitter logs its error line), or its host, cut at the
// first ':', equals no entry of anti_steal_referer_host ignoring ASCII case.
// Hosts match whole: a subdomain of a listed host is foreign.
int referer_is_foreign(const char* referer);

// The pass's step, with the base URL (no query) and the Referer in
// context->referer. Stores the URL's suffix in context->file_suffix. A
// hotlink is rewritten to anti_steal_dummy_path, or ended when there is none.
DWORD check_hotlink(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                    const char* base_url, RequestContext* context);
