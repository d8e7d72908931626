#include "filter/flood_rules.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/key_table.h"
#include "common/text_utils.h"
#include "common/url_helpers.h"
#include "filter/activity_log.h"
#include "filter/filter_state.h"
#include "filter/request_values.h"
#include "platform/platform.h"

KeyTable* cc_url_keys = nullptr;
int32_t* cc_intervals = nullptr;

namespace {

// now - then on the wrapping 32-bit millisecond clock: right across the wrap
// as long as the true distance is below about 24 days.
int32_t ticks_since(int32_t now, int32_t then) {
    return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(then));
}

// The time for the flood fields, where a stored time of 0 means "none yet".
// A request that reads exactly 0 (in the first millisecond after loading, or
// each time the count wraps) is taken as 1 ms later, so it is never mistaken
// for no request at all.
int32_t flood_time(int32_t tick) { return tick == 0 ? 1 : tick; }

// Seconds of a setting as milliseconds, without overflow for any int32 value.
int64_t seconds_as_ms(int32_t seconds) { return static_cast<int64_t>(seconds) * 1000; }

void count_up(int32_t* counter) {
    if (*counter < INT32_MAX) ++*counter;
}

}  // namespace

// No comma or no http URL: the line lists nothing.
int parse_cc_line(char* line, char* path, int32_t* interval) {
    char* comma = strchr(line, ',');
    if (!comma) return 0;
    *comma = 0;
    char host[CC_PART_SIZE];
    if (!split_http_url(line, host, sizeof host, path, CC_PART_SIZE)) return 0;
    *interval = parse_decimal(comma + 1);
    lower_ascii(path);
    return 1;
}

namespace {

// Adds or updates one listed path. The table keeps its first CC_URL_LIMIT
// distinct paths; a further new path is logged and ignored, while a path
// already listed still takes the later interval.
void add_cc_url(const char* path, int32_t interval) {
    KeyHash key{};
    make_key_hash(path, static_cast<int32_t>(strlen(path)), &key);
    key.slot = -1;
    if (key_table_lookup(cc_url_keys, &key, KEY_FIND) != 1) {
        if (cc_url_keys->next_slot >= CC_URL_LIMIT) {
            write_log_format("anti-cc list full (%d paths), ignored: %s", CC_URL_LIMIT, path);
            return;
        }
        key.slot = -1;
        key_table_lookup(cc_url_keys, &key, KEY_ADD);
    }
    if (key.slot < 0 || key.slot >= CC_URL_LIMIT) return;
    cc_intervals[key.slot] = interval;
}

}  // namespace

int load_cc_url_file(const char* path) {
    cc_url_keys = key_table_create(CC_URL_BUCKETS, 0);
    cc_intervals = static_cast<int32_t*>(calloc(CC_URL_LIMIT, sizeof(int32_t)));
    if (!cc_url_keys || !cc_intervals) {
        free_cc_url_tables();
        return 0;
    }
    FILE* file = platform_fopen(path, "rt");
    if (!file) return 0;
    char line[CC_LINE_SIZE];
    while (fgets(line, sizeof line, file)) {
        // The last byte of every read is taken to be its line end, even when
        // the read was cut short of one or the file ends without one.
        size_t length = strlen(line);
        if (length > 0) line[length - 1] = 0;
        char listed_path[CC_PART_SIZE];
        int32_t interval = 0;
        if (!parse_cc_line(line, listed_path, &interval)) continue;
        add_cc_url(listed_path, interval);
    }
    fclose(file);
    return 1;
}

void free_cc_url_tables() {
    key_table_destroy(cc_url_keys);
    cc_url_keys = nullptr;
    free(cc_intervals);
    cc_intervals = nullptr;
}

int32_t longest_cc_interval() {
    int32_t longest = 0;
    if (!cc_urls_listed()) return 0;
    for (int32_t slot = 0; slot < cc_url_keys->next_slot && slot < CC_URL_LIMIT; ++slot) {
        if (cc_intervals[slot] > longest) longest = cc_intervals[slot];
    }
    return longest;
}

int cc_urls_listed() { return cc_url_keys && cc_intervals && cc_url_keys->next_slot != 0; }

int32_t cc_served_interval(const char* served) {
    if (!cc_urls_listed()) return -1;
    // Windows serves "/CC.HTM" as "/cc.htm": the path is looked up as the
    // listed ones were stored, lower-cased.
    char lowered[SERVED_PATH_SIZE];
    if (platform_windows_file_names()) {
        copy_text(lowered, sizeof lowered, served);
        lower_ascii(lowered);
        served = lowered;
    }
    KeyHash key{};
    make_key_hash(served, static_cast<int32_t>(strlen(served)), &key);
    key.slot = -1;
    if (key_table_lookup(cc_url_keys, &key, KEY_FIND) != 1 || key.slot < 0 ||
        key.slot >= CC_URL_LIMIT) {
        return -1;
    }
    return cc_intervals[key.slot];
}

int check_page_flood_locked(ClientTable* table, int32_t slot, int32_t tick, const char* address,
                            const char* url, Refusal* refusal) {
    ClientSlot* client = client_slot_at(table, slot);
    if (!client) return 0;
    const char* error_page = filter_config->anti_ddos_cc_error_page;
    int32_t now = flood_time(tick);

    if (client->blocked) {
        // A blocked client's every request moves window_start, so the pause
        // that lifts the block is measured between consecutive requests.
        int32_t gap = ticks_since(now, client->window_start);
        client->window_start = now;
        if (gap > seconds_as_ms(filter_config->ddos_block_time)) {
            write_log_format("access ok again! ip=%s url=%s", address, url);
            client->page_count = 1;
            client_set_blocked(client, 0);
            return 0;
        }
        return refuse(refusal, error_page, "access deny again! ip=%s url=%s", address, url);
    }

    if (client->window_start == 0) client->window_start = now;
    int32_t elapsed = ticks_since(now, client->window_start);
    count_up(&client->page_count);
    if (elapsed > seconds_as_ms(filter_config->ddos_site_interval)) {
        client->window_start = now;
        client->page_count = 1;
        return 0;
    }
    if (client->page_count <= filter_config->ddos_site_pagecount) return 0;
    client->window_start = now;
    client_set_blocked(client, 1);
    return refuse(refusal, error_page, "access deny! ip=%s url=%s", address, url);
}

int check_cc_url_locked(ClientTable* table, int32_t slot, int32_t interval, int32_t tick,
                        const char* address, const char* url, Refusal* refusal) {
    ClientSlot* client = client_slot_at(table, slot);
    if (!client) return 0;
    int32_t now = flood_time(tick);
    int32_t last = client->cc_last;
    client->cc_last = now;  // one time per client, shared by every listed URL
    if (last == 0 || ticks_since(now, last) >= interval) return 0;
    count_up(&client->cc_count);
    if (client->cc_count <= filter_config->anti_cc_max_count) return 0;
    // The block is measured from now, as the page-flood rule's is: left at an
    // older window start, the next request would lift it at once.
    client->window_start = now;
    client_set_blocked(client, 1);
    client->cc_count = 0;
    return refuse(refusal, filter_config->anti_ddos_cc_error_page,
                  "access deny cc! count_cc=%d ip=%s url=%s", client->cc_count, address, url);
}
