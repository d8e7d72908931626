// The line grammar of system.ini: a key text found anywhere in the line,
// followed by ' ' or '=', with its value between the line's first and last
// double quote.
#include "common/setting_value.h"

#include <cstring>

#include "common/text_utils.h"

int setting_value(const char* line, const char* key, char* value, size_t value_size) {
    // Only the first occurrence counts, even when a later one would fit.
    const char* found = strstr(line, key);
    if (!found) return SETTING_ABSENT;
    char after = found[strlen(key)];
    if (after != ' ' && after != '=') return SETTING_ABSENT;

    const char* open = strchr(line, '"');
    const char* close = strrchr(line, '"');
    if (!open || open == close) {
        copy_text(value, value_size, "");
        return SETTING_ABSENT;
    }
    size_t length = static_cast<size_t>(close - open - 1);
    return copy_bytes_as_text(value, value_size, open + 1, length) ? SETTING_TAKEN : SETTING_CUT;
}

int split_setting_list(const char* value, char separator, SettingList* list) {
    memset(list, 0, sizeof *list);
    int whole = 1;
    int32_t count = 0;
    const char* entry = value;
    for (;;) {
        // strchr finds the terminating zero itself when asked for it: a zero
        // separator splits nothing.
        const char* end = separator ? strchr(entry, separator) : nullptr;
        size_t length = end ? static_cast<size_t>(end - entry) : strlen(entry);
        if (count == SETTING_LIST_ENTRIES) {
            // No room for this entry or any after it.
            whole = 0;
            break;
        }
        if (!copy_bytes_as_text(list->entry[count], SETTING_ENTRY_SIZE, entry, length)) whole = 0;
        ++count;
        if (!end) break;
        entry = end + 1;
    }
    list->count = count;
    return whole;
}
