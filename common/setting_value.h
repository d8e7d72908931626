// The configuration line grammar of system.ini, shared by both modules.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int SETTING_LIST_ENTRIES = 64;
constexpr int SETTING_ENTRY_SIZE = 64;  // 63 bytes and the terminating zero
constexpr int CONFIG_LINE_SIZE = 10240;
constexpr int SETTING_VALUE_SIZE = 1024;

struct SettingList {
    char entry[SETTING_LIST_ENTRIES][SETTING_ENTRY_SIZE];
    int32_t count;
};

constexpr int SETTING_ABSENT = 0;  // the line does not set the key
constexpr int SETTING_TAKEN = 1;   // the value was copied whole
constexpr int SETTING_CUT = 2;     // the value was copied, cut to fit the buffer

// Whether `line` sets `key`: the first occurrence of the key text followed
// by ' ' or '=', with a value between the line's first and last double quote.
// Copies the value into `value` (value_size bytes, always terminated).
// When the key is followed correctly but the quotes are missing, `value` is
// emptied and SETTING_ABSENT is returned.
int setting_value(const char* line, const char* key, char* value, size_t value_size);

// Splits `value` at every `separator` into list entries (kept exactly as
// written) and sets the count (separators + 1). Returns 1 when everything
// fit, 0 when entries beyond 64 were dropped or an entry was cut to 63 bytes.
int split_setting_list(const char* value, char separator, SettingList* list);
