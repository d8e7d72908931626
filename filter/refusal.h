// What a screening rule decides about a request that it refuses. The rules
// only fill this record; the screening pass turns it into the log line, the
// rewrite and the status the server sees.
#pragma once
#include <cstdint>

#include "filter/activity_log.h"

struct Refusal {
    // Served instead of the request (SetHeader "url"), and the pass goes on;
    // empty: the request ends at once, unserved.
    const char* error_page;
    // 1 when the rewrite is made before the log line is written.
    int32_t rewrite_first;
    char message[LOG_MESSAGE_SIZE];  // the log line
    // The client as logged, whose lines $refusal_log_limit counts; null:
    // the line is not counted. Set by the screening pass, not by refuse().
    const char* client;
};

// Fills `refusal` with the log line made from `format` (always a literal of
// ours; client text only ever goes in as an argument) and `error_page`, the
// line written before the rewrite. Returns 1, so a rule can end with
// `return refuse(...)`. The refusal is counted by rule (filter_counts.h).
int refuse(Refusal* refusal, const char* error_page, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
