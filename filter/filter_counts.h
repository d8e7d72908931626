// The module's side of platform/filter_counts.h: refusals counted by rule as
// they are made, and the client table read when a host asks.
#pragma once
#include "platform/filter_counts.h"

// Counts one refusal of the rule whose log line `format` writes (a literal
// of the rule's own); `detect_only`: logged but not made.
void count_refusal(const char* format, int detect_only);

// The rule index (into FILTER_RULE_NAMES) of a refusal's log format.
uint32_t refusal_rule_of(const char* format);

// Fills `counts`; see QuillgateCountsFn.
int read_filter_counts(FilterCounts* counts);
