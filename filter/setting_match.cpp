#include "filter/setting_match.h"

#include "common/text_utils.h"

int setting_list_has(const SettingList* list, const char* text) {
    if (text[0] == 0) return 0;
    int count = list->count;
    if (count > SETTING_LIST_ENTRIES) count = SETTING_LIST_ENTRIES;
    for (int i = 0; i < count; ++i) {
        if (equals_ignore_case(list->entry[i], text)) return 1;
    }
    return 0;
}
