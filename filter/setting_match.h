// Matching a request value against a list setting (methods, suffixes, hosts).
#pragma once
#include "common/setting_value.h"

// 1 when `text` equals, ignoring ASCII case, a whole entry of `list`, tried
// in order up to the first equal one; else 0. An empty text matches nothing,
// not even an empty entry: an absent method, a file without a suffix or a
// Referer without a host is never "on the list".
int setting_list_has(const SettingList* list, const char* text);
