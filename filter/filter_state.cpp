// Start-up and shut-down of Quillgate: locks, configuration, log, client
// table and the four data files, and their release in reverse.
#include "filter/filter_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text_utils.h"
#include "common/url_helpers.h"
#include "filter/activity_log.h"
#include "filter/advertisement.h"
#include "filter/client_table_file.h"
#include "filter/config_mends.h"
#include "filter/flood_rules.h"
#include "filter/refusal_log_limit.h"

FilterConfig* filter_config = nullptr;
char module_folder[MODULE_PATH_SIZE] = "";

PlatformLock* download_lock = nullptr;

FilterDictionary* filter_dictionary = nullptr;
KeyTable* injection_list = nullptr;

namespace {

// Kept open from start-up to shut-down.
FILE* config_file = nullptr;

// Used when the configuration record cannot be allocated, so that the
// handlers always find a (zero) configuration.
FilterConfig fallback_config;

}  // namespace

int module_file_path(const char* relative, char* path) {
    // Without a folder a relative name would be looked up in whatever the
    // current folder is: open nothing instead.
    if (!module_folder[0]) {
        path[0] = 0;
        return 0;
    }
    int written = snprintf(path, MODULE_PATH_SIZE, "%s%s", module_folder, relative);
    if (written < 0 || written >= MODULE_PATH_SIZE) {
        path[0] = 0;
        return 0;
    }
    return 1;
}

namespace {

void log_cannot_open(const char* what, const char* relative) {
    // The joined name, even when it was too long to be opened.
    write_log_format("cannot open %s: %s%s", what, module_folder, relative);
}

// Opens module_folder + `relative`, or gives null (and logs) when the joined
// path does not fit or the file cannot be opened.
FILE* open_in_module_folder(const char* relative, const char* mode) {
    char path[MODULE_PATH_SIZE];
    if (!module_file_path(relative, path)) return nullptr;
    return platform_fopen(path, mode);
}

void load_filter_dictionary() {
    const char* relative = filter_config->filt_dict_file_path;
    unsigned char* plain = nullptr;
    int count = 0;
    if (relative[0]) {
        char path[MODULE_PATH_SIZE];
        if (module_file_path(relative, path)) plain = read_scrambled_list(path, &count);
        if (!plain) {
            log_cannot_open("dictionary file", relative);
            count = 0;
        }
    }
    filter_dictionary = load_dictionary(plain, count);
    // The tables hold keys, not the words' bytes: nothing reads the plain
    // bytes after this.
    free_scrambled_list(plain);
    if (!filter_dictionary) write_log("cannot allocate the dictionary");
}

void load_listed_urls() {
    const char* relative = filter_config->anti_cc_file_path;
    // With no usable path the loader is given an empty name, opens nothing
    // and leaves its tables empty.
    char path[MODULE_PATH_SIZE] = "";
    if (relative[0]) module_file_path(relative, path);
    if (!load_cc_url_file(path) && relative[0]) log_cannot_open("anti-CC file", relative);
}

void load_injection_words() {
    const char* relative = filter_config->anti_injection_file_path;
    char path[MODULE_PATH_SIZE] = "";
    if (relative[0]) module_file_path(relative, path);
    int opened = 0;
    injection_list = load_injection_list(path, &opened);
    if (!opened && relative[0]) log_cannot_open("injection word file", relative);
    if (!injection_list) write_log("cannot allocate the injection word list");
}

void load_advertisement() {
    const char* relative = filter_config->ad_file_path;
    char path[MODULE_PATH_SIZE] = "";
    if (relative[0]) module_file_path(relative, path);
    load_ad_text(filter_config, path);
    if (filter_config->ad_text_length < 0 && relative[0]) log_cannot_open("advertisement file", relative);
}

// How long a client must have sent nothing before its entry in a full client
// table counts as idle: longer than the page window, the block time and the
// longest listed-URL interval, so that no window is cut short, no block is
// lifted early and no repeat count is forgotten.
int64_t client_idle_ms(const FilterConfig* config) {
    int64_t seconds = config->ddos_site_interval > config->ddos_block_time ? config->ddos_site_interval
                                                                          : config->ddos_block_time;
    int64_t ms = seconds < 0 ? 0 : seconds * 1000;
    int64_t listed = longest_cc_interval();
    return listed > ms ? listed : ms;
}

// The client table: in the file $client_table_file names, shared with every
// process that names it, or else (or when that file is refused) the
// process's own.
void create_client_table() {
    const char* name = filter_config->client_table_file;
    if (name[0]) {
        char path[MODULE_PATH_SIZE] = "";
        int fits = name[0] == '/' ? copy_text(path, sizeof path, name) : module_file_path(name, path);
        if (!fits) {
            write_log_format("client table file name too long: %s; this process keeps its own client table", name);
        } else if (client_table_attach_file(&client_table, path, CLIENT_SLOT_COUNT, 0)) {
            return;
        }
    }
    if (!client_table_create(&client_table, CLIENT_SLOT_COUNT, 0)) {
        write_log("cannot allocate the client table");
    }
}

void note_cut_settings(const ConfigNotes& notes) {
    for (int32_t i = 0; i < notes.cut_count; ++i) write_log_format("config value cut: %s", notes.cut_keys[i]);
    for (int32_t i = 0; i < notes.bad_count; ++i) {
        const ConfigEntryNote& bad = notes.bad_entries[i];
        write_log_format("config entry ignored: %s \"%s\" (%s)", bad.key, bad.entry,
                         range_error_text(bad.reason));
    }
}

}  // namespace

int filter_start(const char* folder) {
    download_lock = platform_lock_create();

    filter_config = static_cast<FilterConfig*>(calloc(1, sizeof(FilterConfig)));
    if (!filter_config) {
        memset(&fallback_config, 0, sizeof fallback_config);
        filter_config = &fallback_config;
    }

    // A folder that does not fit leaves module_folder empty: nothing is
    // opened under a cut name.
    if (!copy_text(module_folder, sizeof module_folder, folder ? folder : "")) module_folder[0] = 0;

    ConfigNotes notes;
    config_file = open_in_module_folder("system.ini", "rt");
    load_config(config_file, filter_config, &notes);

    char log_path[MODULE_PATH_SIZE];
    if (module_file_path("Bastiel.log", log_path)) open_activity_log(log_path);
    set_url_error_sink(write_error_line);
    if (!config_file) log_cannot_open("configuration file", "system.ini");
    note_cut_settings(notes);
    // Before the client table, whose idle time follows the page window.
    ConfigMends mends;
    mend_refusing_settings(filter_config, &mends);
    for (int32_t i = 0; i < mends.count; ++i) write_log_format("config: %s", mends.mend[i].text);
    refusal_log_limit_start(filter_config->refusal_log_limit);

    create_client_table();

    // All four are loaded whatever the switches say.
    load_filter_dictionary();
    load_listed_urls();
    load_injection_words();
    load_advertisement();
    client_table.idle_ms = client_idle_ms(filter_config);
    return 1;
}

// Besides the client table, the locks, the log and the configuration file,
// stop releases every other table that start-up allocated: a module that is
// unloaded and loaded again in the same worker process would otherwise leave
// tens of megabytes behind each time. The server calls this after the last
// notification, so no thread still reads them.
void filter_stop() {
    set_url_error_sink(nullptr);
    client_table_destroy(&client_table);
    free_dictionary(filter_dictionary);
    filter_dictionary = nullptr;
    key_table_destroy(injection_list);
    injection_list = nullptr;
    free_cc_url_tables();

    refusal_log_limit_stop();  // its last summaries go to the log
    close_activity_log();
    if (config_file) fclose(config_file);
    config_file = nullptr;
    if (filter_config != &fallback_config) free(filter_config);
    filter_config = nullptr;

    platform_lock_destroy(download_lock);
    download_lock = nullptr;
    module_folder[0] = 0;
}
