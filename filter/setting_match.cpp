#include "filter/setting_match.h"

#include "common/text_utils.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int setting_list_has(const SettingList* list, const char* text) {
    if (text[0] == 0) return 0;
    // Entries are told apart by their first two bytes, folded here once for
    // the text; only an entry that agrees in both is compared whole.
    const char first = fold(text[0]);
    const char second = fold(text[1]);
    int count = list->count;
    if (count > SETTING_LIST_ENTRIES) count = SETTING_LIST_ENTRIES;
    for (int i = 0; i < count; ++i) {
        const char* entry = list->entry[i];
        if (fold(entry[0]) != first || fold(entry[1]) != second) continue;
        // Both are one byte long, or both go on past their second byte.
        if (second == 0 || equals_ignore_case(entry + 2, text + 2)) return 1;
    }
    return 0;
}
