#include "filter/filter_counts.h"

#include <atomic>
#include <cstring>

#include "filter/client_table.h"
#include "filter/filter_config.h"
#include "filter/filter_state.h"

namespace {

std::atomic<uint64_t> refusal_counts[FILTER_RULE_SLOTS];
std::atomic<uint64_t> detected_counts[FILTER_RULE_SLOTS];

// Each rule's log line starts with its own words (GBK where Chinese); the
// first prefix that a format starts with names its rule. "access deny cc!"
// comes before "access deny" would match it.
struct RulePrefix {
    const char* prefix;
    uint32_t rule;
};
constexpr RulePrefix RULE_PREFIXES[] = {
    {"access deny cc!", 2},
    {"access deny", 1},  // "access deny!" and "access deny again!"
    {"\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7", 3},  // proxy: "proxy server ..."
    {"\xc7\xeb\xc7\xf3\xb7\xbd\xb7\xa8", 4},          // method: "request method ..."
    {"post\xca\xfd\xbe\xdd\xb9\xfd\xb4\xf3", 5},       // post size: "post data too large"
    {"sql\xd7\xa2\xc8\xeb", 6},                        // injection
    {"\xb5\xc1\xc1\xb4,", 7},                          // hotlink refused
    {"\xb7\xa2\xc9\xfa\xb5\xc1\xc1\xb4", 7},           // hotlink sent to the dummy
    {"\xbd\xfb\xd6\xb9\xd7\xca\xd4\xb4", 8},           // refused suffix: "resource forbidden"
    {"reject conn!", 9},                               // download cap
    {"url too long", 10},
    {"forwarding chain too long", 11},
};

int64_t relaxed(const int32_t& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }

// One pass over the entries given out so far. The fields are read without
// the client locks, as a scrape must not hold up requests (each is written
// atomically: see client_set_blocked and client_downloads), so a figure may
// miss a change made during the pass. A client counts as blocked while a
// request from it now would be refused: its block is set and its last
// request came within the block time. With $client_table_file the table is
// the one every process shares, and so are these figures.
void read_table(FilterCounts* counts) {
    ClientTable* table = &client_table;
    if (!table->entries || !table->state || !filter_config) return;
    const int64_t used = relaxed(table->state->used);
    const int64_t block_ms = static_cast<int64_t>(filter_config->ddos_block_time) * 1000;
    const uint32_t now = static_cast<uint32_t>(client_table_tick(table));
    int64_t blocked = 0, downloads = 0;
    for (int64_t i = 0; i < used && i < table->capacity; ++i) {
        ClientSlot& slot = table->entries[i].slot;
        downloads += client_downloads(&slot);
        if (!relaxed(slot.blocked)) continue;
        const uint32_t since = now - static_cast<uint32_t>(relaxed(slot.window_start));
        if (static_cast<int32_t>(since) <= block_ms) ++blocked;
    }
    counts->table_capacity = table->capacity;
    counts->table_entries_recycled = static_cast<int64_t>(client_table_recycled(table));
    counts->table_entries_used = used;
    counts->download_slots_used = downloads;
    counts->clients_blocked = filter_config->allow_anti_ddos_cc ? blocked : -1;
}

}  // namespace

uint32_t refusal_rule_of(const char* format) {
    for (const RulePrefix& known : RULE_PREFIXES) {
        if (strncmp(format, known.prefix, strlen(known.prefix)) == 0) return known.rule;
    }
    return 0;
}

void count_refusal(const char* format, int detect_only) {
    std::atomic<uint64_t>* counts = detect_only ? detected_counts : refusal_counts;
    counts[refusal_rule_of(format)].fetch_add(1, std::memory_order_relaxed);
}

int read_filter_counts(FilterCounts* counts) {
    if (!counts || counts->size != sizeof(FilterCounts)) return 0;
    memset(counts, 0, sizeof *counts);
    counts->size = sizeof(FilterCounts);
    counts->rules = FILTER_RULE_COUNT;
    for (uint32_t rule = 0; rule < FILTER_RULE_COUNT; ++rule) {
        counts->refusals[rule] = refusal_counts[rule].load(std::memory_order_relaxed);
        counts->detected[rule] = detected_counts[rule].load(std::memory_order_relaxed);
    }
    counts->table_capacity = counts->table_entries_used = counts->clients_blocked = -1;
    counts->download_slots_used = -1;
    counts->table_entries_recycled = -1;
    read_table(counts);
    return 1;
}
