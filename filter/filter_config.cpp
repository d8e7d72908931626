// Reading system.ini into FilterConfig.
#include "filter/filter_config.h"

#include <cstddef>
#include <cstring>

#include "common/text_utils.h"

#define FIELD(name) offsetof(FilterConfig, name)

// Tried in this order; the first key a line sets takes the line. The
// injection file key has no '$', so a line written with one sets it too.
const ConfigKey CONFIG_KEYS[] = {
    {"$download_speed_per_thread", KIND_INTEGER_KB, FIELD(download_speed_per_thread)},
    {"$download_count_per_ip", KIND_INTEGER, FIELD(download_count_per_ip)},
    {"$download_suffix_name", KIND_LIST, FIELD(download_suffix_name)},
    {"$ad_file_path", KIND_TEXT, FIELD(ad_file_path)},
    {"$filt_dict_file_path", KIND_TEXT, FIELD(filt_dict_file_path)},
    {"$anti_cc_file_path", KIND_TEXT, FIELD(anti_cc_file_path)},
    {"anti_injection_file_path", KIND_TEXT, FIELD(anti_injection_file_path)},
    {"$anti_steal_dummy_path", KIND_TEXT, FIELD(anti_steal_dummy_path)},
    {"$refuse_request_suffix_name", KIND_LIST, FIELD(refuse_request_suffix_name)},
    {"$anti_steal_referer_host", KIND_LIST, FIELD(anti_steal_referer_host)},
    {"$anti_steal_suffix_name", KIND_LIST, FIELD(anti_steal_suffix_name)},
    {"$allow_request_method", KIND_LIST, FIELD(allow_request_method)},
    {"$anti_proxy_request", KIND_INTEGER, FIELD(anti_proxy_request)},
    {"$anti_fraud_request", KIND_INTEGER, FIELD(anti_fraud_request)},
    {"$post_data_limit", KIND_INTEGER, FIELD(post_data_limit)},
    {"$ddos_site_pagecount", KIND_INTEGER, FIELD(ddos_site_pagecount)},
    {"$ddos_site_interval", KIND_INTEGER, FIELD(ddos_site_interval)},
    {"$ddos_block_time", KIND_INTEGER, FIELD(ddos_block_time)},
    {"$allow_download_control", KIND_INTEGER, FIELD(allow_download_control)},
    {"$allow_ad", KIND_INTEGER, FIELD(allow_ad)},
    {"$allow_filt", KIND_INTEGER, FIELD(allow_filt)},
    {"$allow_anti_steal", KIND_INTEGER, FIELD(allow_anti_steal)},
    {"$allow_anti_injection", KIND_INTEGER, FIELD(allow_anti_injection)},
    {"$allow_anti_ddos_cc", KIND_INTEGER, FIELD(allow_anti_ddos_cc)},
    {"$anti_cc_max_count", KIND_INTEGER, FIELD(anti_cc_max_count)},
    {"$anti_ddos_cc_error_page", KIND_TEXT, FIELD(anti_ddos_cc_error_page)},
    {"$anti_injection_error_page", KIND_TEXT, FIELD(anti_injection_error_page)},
    {"$allow_request_error_page", KIND_TEXT, FIELD(allow_request_error_page)},
    {"$anti_proxy_error_page", KIND_TEXT, FIELD(anti_proxy_error_page)},
    {"$post_data_error_page", KIND_TEXT, FIELD(post_data_error_page)},
    {"$refuse_request_error_page", KIND_TEXT, FIELD(refuse_request_error_page)},
    {"$trusted_proxy_list", KIND_ADDRESS_LIST, FIELD(trusted_proxy_list)},
    {"$exempt_address_list", KIND_ADDRESS_LIST, FIELD(exempt_address_list)},
    {"$ipv6_client_prefix", KIND_PREFIX, FIELD(ipv6_client_prefix)},
    {"$detect_only", KIND_INTEGER, FIELD(detect_only)},
    {"$refusal_log_limit", KIND_INTEGER, FIELD(refusal_log_limit)},
    {"$client_table_file", KIND_TEXT, FIELD(client_table_file)},
};

#undef FIELD

const int CONFIG_KEY_COUNT = static_cast<int>(sizeof CONFIG_KEYS / sizeof CONFIG_KEYS[0]);

namespace {

void note_cut(ConfigNotes* notes, const char* key) {
    if (!notes) return;
    for (int32_t i = 0; i < notes->cut_count; ++i) {
        if (notes->cut_keys[i] == key) return;
    }
    if (notes->cut_count < CONFIG_NOTE_MAX) notes->cut_keys[notes->cut_count++] = key;
}

// A setting line given again replaces the earlier value, and with it the
// earlier value's bad entries.
void forget_bad_entries(ConfigNotes* notes, const char* key) {
    if (!notes) return;
    int32_t kept = 0;
    for (int32_t i = 0; i < notes->bad_count; ++i) {
        if (notes->bad_entries[i].key != key) notes->bad_entries[kept++] = notes->bad_entries[i];
    }
    notes->bad_count = kept;
}

void note_bad_entry(ConfigNotes* notes, const char* key, const char* entry, size_t length,
                           int reason) {
    if (!notes || notes->bad_count >= CONFIG_NOTE_MAX) return;
    ConfigEntryNote* note = &notes->bad_entries[notes->bad_count++];
    note->key = key;
    copy_bytes_as_text(note->entry, sizeof note->entry, entry, length);
    note->reason = reason;
}

}  // namespace

struct EntryNoteTarget {
    ConfigNotes* notes;
    const char* key;
};

namespace {

void reject_entry(void* context, const char* entry, size_t length, int reason) {
    const EntryNoteTarget* target = static_cast<const EntryNoteTarget*>(context);
    note_bad_entry(target->notes, target->key, entry, length, reason);
}

// "64" and the like: decimal digits only, no leading zero, 1 to 128. An empty
// value means none (0). Anything else is noted and leaves 0.
int32_t parse_prefix_setting(const char* value, ConfigNotes* notes, const char* key) {
    const char* begin = value;
    const char* end = value + strlen(value);
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    size_t length = static_cast<size_t>(end - begin);
    if (length == 0) return 0;
    int32_t number = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9' || (p == begin && *p == '0' && length > 1)) {
            note_bad_entry(notes, key, begin, length, RANGE_MALFORMED);
            return 0;
        }
        if (number <= 128) number = number * 10 + (*p - '0');
    }
    if (number < 1 || number > 128) {
        note_bad_entry(notes, key, begin, length, RANGE_PREFIX_OUT);
        return 0;
    }
    return number;
}

// The configured number of kilobytes per second as bytes per second; numbers
// too large for 32 bits stay at the largest value instead of wrapping.
int32_t kilobytes_to_bytes(int32_t kilobytes) {
    int64_t bytes = static_cast<int64_t>(kilobytes) * 1024;
    if (bytes > INT32_MAX) return INT32_MAX;
    if (bytes < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(bytes);
}

// Returns 1 when `line` sets `key` (the field is then filled), else 0. A text
// field is the value buffer itself, so a line that names the key without
// two quotes empties it.
int apply_setting(const char* line, const ConfigKey& key, FilterConfig* config,
                         ConfigNotes* notes) {
    char* field = reinterpret_cast<char*>(config) + key.offset;
    if (key.kind == KIND_TEXT) {
        int found = setting_value(line, key.text, field, CONFIG_TEXT_SIZE);
        if (found == SETTING_CUT) note_cut(notes, key.text);
        return found != SETTING_ABSENT;
    }
    if (key.kind == KIND_ADDRESS_LIST || key.kind == KIND_PREFIX) {
        // A list of a hundred ranges does not fit the usual value buffer.
        char long_value[CONFIG_LINE_SIZE];
        int found = setting_value(line, key.text, long_value, sizeof long_value);
        if (found == SETTING_ABSENT) return 0;
        forget_bad_entries(notes, key.text);
        if (key.kind == KIND_PREFIX) {
            int32_t prefix = parse_prefix_setting(long_value, notes, key.text);
            memcpy(field, &prefix, sizeof prefix);
            return 1;
        }
        EntryNoteTarget target{notes, key.text};
        parse_address_list(long_value, reinterpret_cast<AddressList*>(field), reject_entry, &target);
        return 1;
    }
    char value[SETTING_VALUE_SIZE];
    int found = setting_value(line, key.text, value, sizeof value);
    if (found == SETTING_ABSENT) return 0;
    if (found == SETTING_CUT) note_cut(notes, key.text);
    if (key.kind == KIND_LIST) {
        if (!split_setting_list(value, ',', reinterpret_cast<SettingList*>(field)))
            note_cut(notes, key.text);
        return 1;
    }
    int32_t number = parse_decimal(value);
    if (key.kind == KIND_INTEGER_KB) number = kilobytes_to_bytes(number);
    memcpy(field, &number, sizeof number);
    return 1;
}

}  // namespace

void load_config(FILE* file, FilterConfig* config, ConfigNotes* notes) {
    memset(config, 0, sizeof *config);
    if (notes) memset(notes, 0, sizeof *notes);
    if (!file) return;
    char line[CONFIG_LINE_SIZE];
    int settings_taken = 0;
    while (fgets(line, sizeof line, file)) {
        // '#' ends the section once a setting has been taken; before that it
        // marks a header or comment line.
        if (line[0] == '#') {
            if (settings_taken) return;
            continue;
        }
        for (const ConfigKey& key : CONFIG_KEYS) {
            if (apply_setting(line, key, config, notes)) {
                ++settings_taken;
                break;
            }
        }
    }
    printf("Quillgate: system.ini read to its end, file errcode:%d\n", ferror(file));
}
