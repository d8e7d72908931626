// Flood defence: the page-flood rule and the per-URL repeat rule over the
// client table, and the table of listed URLs the repeat rule uses.
#pragma once
#include <cstdint>

#include "common/key_table.h"
#include "filter/client_table.h"
#include "filter/refusal.h"

constexpr uint32_t CC_URL_BUCKETS = 1024;
constexpr int32_t CC_URL_LIMIT = 1024;

// The listed URLs, keyed by their lower-cased path (the key's slot indexes
// cc_intervals, each URL's interval in milliseconds); null until
// load_cc_url_file.
extern KeyTable* cc_url_keys;
extern int32_t* cc_intervals;

// Creates cc_url_keys and cc_intervals and fills them from the listed-URL
// file. Returns 1 when the file was read, 0 when it could not be opened (the
// tables then exist, empty).
int load_cc_url_file(const char* path);
constexpr int CC_LINE_SIZE = 255;  // a listed-URL line is read in pieces of at most 254 bytes
constexpr int CC_PART_SIZE = 256;  // host and path of a listed URL

// One line of the listed-URL file, its line end removed (the line is cut at
// its comma): fills the path after the host, lower-cased, and the interval
// in milliseconds; `path` holds CC_PART_SIZE bytes. Returns 0 when the line lists nothing.
int parse_cc_line(char* line, char* path, int32_t* interval);
// Releases cc_url_keys and cc_intervals.
void free_cc_url_tables();

// 1 when the listed-URL table holds any URL: without one, cc_served_interval
// is -1 for every request and needs no served path.
int cc_urls_listed();

// The longest interval in milliseconds of the listed URLs; 0 without any.
int32_t longest_cc_interval();

// The minimum interval in milliseconds of a listed URL, else -1. `served` is
// the request URL reduced to the path the server serves (served_path_of of
// the URL without its query), so escapes, dot segments and doubled slashes
// reach the same listed page; the log shows the URL as sent. The listed URLs
// are only read after start-up, so this needs no lock.
int32_t cc_served_interval(const char* served);

// Both rules: caller holds the client lock of the slot's address
// (client_lock_of), and keeps it across the log line and rewrite of a block
// (the pass turns `refusal` into them under the lock).
// `tick` is the request's time (platform_tick_ms, read once per pass).
// Nothing is done for slot -1. Return 1 when the client is blocked, with
// `refusal` filled (ended, or rewritten to anti_ddos_cc_error_page), else 0.

// The page-flood rule for the client in `slot`.
int check_page_flood_locked(ClientTable* table, int32_t slot, int32_t tick, const char* address,
                            const char* url, Refusal* refusal);

// The per-URL repeat rule for a request of the client in `slot` for a listed
// URL whose interval is `interval` (from cc_served_interval).
int check_cc_url_locked(ClientTable* table, int32_t slot, int32_t interval, int32_t tick,
                        const char* address, const char* url, Refusal* refusal);
