// FilterConfig: every setting of Quillgate, read once from system.ini.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/ip_address.h"
#include "common/setting_value.h"

constexpr int CONFIG_TEXT_SIZE = 1024;
constexpr int AD_TEXT_MAX = 10240;

struct FilterConfig {
    int32_t download_speed_per_thread;  // bytes per second (configured number * 1024)
    int32_t download_count_per_ip;
    SettingList download_suffix_name;  // count: download_suffix_name.count
    char ad_file_path[CONFIG_TEXT_SIZE];
    char filt_dict_file_path[CONFIG_TEXT_SIZE];
    char anti_cc_file_path[CONFIG_TEXT_SIZE];
    char anti_injection_file_path[CONFIG_TEXT_SIZE];
    char anti_injection_error_page[CONFIG_TEXT_SIZE];
    char anti_ddos_cc_error_page[CONFIG_TEXT_SIZE];
    char allow_request_error_page[CONFIG_TEXT_SIZE];
    char anti_proxy_error_page[CONFIG_TEXT_SIZE];
    char post_data_error_page[CONFIG_TEXT_SIZE];
    char refuse_request_error_page[CONFIG_TEXT_SIZE];
    char ad_text[AD_TEXT_MAX + 1];
    int32_t ad_text_length;  // -1 when the ad file could not be opened
    SettingList anti_steal_referer_host;
    SettingList anti_steal_suffix_name;
    char anti_steal_dummy_path[CONFIG_TEXT_SIZE];
    SettingList refuse_request_suffix_name;
    SettingList allow_request_method;
    int32_t anti_proxy_request;
    int32_t anti_fraud_request;
    int32_t post_data_limit;
    int32_t ddos_site_pagecount;
    int32_t ddos_site_interval;
    int32_t ddos_block_time;
    int32_t allow_download_control;
    int32_t allow_ad;
    int32_t allow_filt;
    int32_t allow_anti_steal;
    int32_t allow_anti_injection;
    int32_t allow_anti_ddos_cc;
    int32_t anti_cc_max_count;
    // Peers whose forwarding headers name the client (empty: none).
    AddressList trusted_proxy_list;
    // Clients that the flood, repeat and download-cap rules leave alone.
    AddressList exempt_address_list;
    int32_t ipv6_client_prefix;  // 1..128 bits of an IPv6 client counted; 0: the whole address
    int32_t detect_only;         // switch: log refusals, refuse nothing
    int32_t refusal_log_limit;   // refusal lines per client per minute; 0: no limit
    // Not a key: set at start-up when $allow_request_method names no method
    // at all (filter/config_mends.h), so that every method is allowed.
    int32_t method_check_off;
    // The file that keeps the client table shared by every process that
    // names it (absolute, or in the module folder); empty: the process's own.
    char client_table_file[CONFIG_TEXT_SIZE];
};

enum SettingKind {
    KIND_INTEGER,
    KIND_INTEGER_KB,
    KIND_TEXT,
    KIND_LIST,
    KIND_ADDRESS_LIST,  // AddressList; the value may take the whole line
    KIND_PREFIX,        // IPv6 prefix length 1..128, empty for none
};

struct ConfigKey {
    const char* text;  // searched exactly as written
    SettingKind kind;
    size_t offset;     // of the field in FilterConfig
};

// Every key of system.ini that the filter reads, in the order a line is
// tried against them (also read by the configuration check tool).
extern const ConfigKey CONFIG_KEYS[];
extern const int CONFIG_KEY_COUNT;

// Keys whose values were cut to fit their field, to be logged once the log is open.
constexpr int CONFIG_NOTE_MAX = 64;
constexpr int CONFIG_ENTRY_NOTE_SIZE = 64;
// An entry of an address setting that was not taken, with its reason (a
// RANGE_ code of common/ip_address.h).
struct ConfigEntryNote {
    const char* key;
    char entry[CONFIG_ENTRY_NOTE_SIZE];  // cut to fit: it is only shown
    int32_t reason;
};
struct ConfigNotes {
    const char* cut_keys[CONFIG_NOTE_MAX];
    int32_t cut_count;
    ConfigEntryNote bad_entries[CONFIG_NOTE_MAX];
    int32_t bad_count;
};

// Zero-fills `config` and fills it from the lines of `file` (left open).
// `notes` (may be null) receives the keys whose values were cut and the
// entries of address settings that were ignored.
void load_config(FILE* file, FilterConfig* config, ConfigNotes* notes);
