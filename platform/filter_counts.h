// Counts Quillgate keeps for a host that asks for them (quillhost's metrics),
// through the export QuillgateCounts of the Linux module. The Windows DLL
// does not export it and the filter's behaviour never depends on it: a host
// that does not ask sees the module as before.
#pragma once
#include <cstdint>

#include "platform/isapi.h"

// Room for rules in the record; FILTER_RULE_COUNT of them are used.
constexpr uint32_t FILTER_RULE_SLOTS = 16;

// The rules whose refusals are counted, in the order of FilterCounts'
// arrays, named as quilllog names them. "other" takes a refusal of no known
// rule.
constexpr const char* FILTER_RULE_NAMES[] = {
    "other",  "flood",  "repeat", "proxy",       "method",     "post_size",
    "injection", "hotlink", "suffix", "download_cap", "url_length", "forwarding_chain",
};
constexpr uint32_t FILTER_RULE_COUNT = sizeof FILTER_RULE_NAMES / sizeof FILTER_RULE_NAMES[0];
static_assert(FILTER_RULE_COUNT <= FILTER_RULE_SLOTS, "the record has room for every rule");

struct FilterCounts {
    uint32_t size;   // set by the caller: sizeof(FilterCounts) as it knows it
    uint32_t rules;  // set by the module: entries of the arrays it filled
    uint64_t refusals[FILTER_RULE_SLOTS];  // requests refused since start, by rule
    uint64_t detected[FILTER_RULE_SLOTS];  // refusals only logged ($detect_only), by rule
    // The client table as it stands, read without its locks (each figure
    // may be a moment old). -1: not known (the table is not in use, or this
    // build does not count it).
    int64_t table_capacity;
    int64_t table_entries_used;
    int64_t table_entries_recycled;  // since start: entries given to a new address
    int64_t clients_blocked;         // clients a request from now would find blocked
    int64_t download_slots_used;     // downloads held now, all clients together
};

// Fills `counts` (whose `size` the caller has set). Returns 1, or 0 when
// the size is not this module's (nothing is filled then).
using QuillgateCountsFn = int(WINAPI*)(FilterCounts* counts);
constexpr const char QUILLGATE_COUNTS_EXPORT[] = "QuillgateCounts";
