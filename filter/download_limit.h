// Refused suffixes and the per-client limit of simultaneous controlled
// downloads (URL_MAP), with the give-back at END_OF_REQUEST.
#pragma once
#include "platform/isapi.h"

// 1 when `suffix` (with its dot) equals an entry of refuse_request_suffix_name,
// respectively download_suffix_name, ignoring ASCII case; an empty suffix
// matches neither.
int is_refused_suffix(const char* suffix);
int is_download_suffix(const char* suffix);

// Counts one more controlled download against the client's slot, under
// download_lock. Returns SF_STATUS_REQ_FINISHED (and marks the request
// refused, uncounted) when the client already has download_count_per_ip in
// progress, else SF_STATUS_REQ_NEXT_NOTIFICATION. A request without a client
// slot is not counted.
DWORD admit_download(HTTP_FILTER_CONTEXT* pfc, const char* physical_path);
