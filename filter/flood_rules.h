// Client table and flood defence: page-flood rule and per-URL repeat rule.
#pragma once
#include <cstdint>

#include "platform/isapi.h"

// Creates cc_url_keys and cc_intervals and fills them from the listed-URL
// file. Returns 1 when the file was read, 0 when it could not be opened (the
// tables then exist, empty).
int load_cc_url_file(const char* path);
// Releases cc_url_keys and cc_intervals.
void free_cc_url_tables();
