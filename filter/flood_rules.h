// Client table and flood defence: page-flood rule and per-URL repeat rule.
#pragma once
#include <cstdint>

#include "common/key_table.h"
#include "platform/isapi.h"

// Creates cc_url_keys and cc_intervals and fills them from the listed-URL
// file. Returns 1 when the file was read, 0 when it could not be opened (the
// tables then exist, empty).
int load_cc_url_file(const char* path);
// Releases cc_url_keys and cc_intervals.
void free_cc_url_tables();

// Caller holds client_lock. The slot number of the client `address`, added
// when the address is new; -1 when the table already holds CLIENT_SLOT_COUNT
// addresses (the first such refusal is logged once) or has no memory left.
int32_t find_client_slot(const char* address);

// The key of a client address for find_client_slot_of_key. Needs no lock:
// the screening pass makes it, and starts loading its bucket, before it
// takes client_lock, so that the lock is held for the lookup alone.
void make_client_key(const char* address, KeyHash* key);

// Caller holds client_lock. find_client_slot for the key of an address made
// by make_client_key.
int32_t find_client_slot_of_key(const KeyHash* key);

// Caller holds client_lock, and keeps it across the log line and rewrite of
// a block. The page-flood rule for the client in `slot` (nothing for -1).
// Returns SF_STATUS_REQ_FINISHED when the request must end now, else
// SF_STATUS_REQ_NEXT_NOTIFICATION (possibly rewritten to the error page).
DWORD check_page_flood(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                       int32_t slot, const char* address, const char* url);

// Takes client_lock itself. The per-URL repeat rule for `base_url` (the
// request URL without its query, as sent); same result as check_page_flood.
DWORD check_cc_url(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, int32_t slot,
                   const char* base_url, const char* address, const char* url);
