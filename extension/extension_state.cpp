#include "extension/extension_state.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/text_utils.h"
#include "extension/extension_module.h"
#include "platform/platform.h"

ExtensionConfig* extension_config = nullptr;
char extension_folder[EXTENSION_PATH_SIZE] = "";
FilterDictionary* extension_dictionary = nullptr;
uint16_t* char_frequency = nullptr;
LogFile post_log = {nullptr, nullptr};

int extension_file_path(const char* relative, char* path) {
    int length = snprintf(path, EXTENSION_PATH_SIZE, "%s%s", extension_folder, relative);
    if (length >= 0 && length < EXTENSION_PATH_SIZE) return 1;
    path[0] = 0;
    return 0;
}

// Tried in this order; the first key a line sets takes the line. The order
// matters only in that "$allow_filt_post" never takes the line of
// "$allow_filt_post_action" (setting_value wants ' ' or '=' right after the
// key). Only these keys are read, so the filter's keys in a shared
// system.ini are passed over, and "$filt_dict_file_path" serves both modules.
const ExtensionKey EXTENSION_KEYS[] = {
    {"$allow_filt_post", KEY_SWITCH, offsetof(ExtensionConfig, allow_filt_post)},
    {"$allow_filt_post_action", KEY_SWITCH, offsetof(ExtensionConfig, allow_filt_post_action)},
    {"$filt_dict_file_path", KEY_PATH, offsetof(ExtensionConfig, filt_dict_file_path)},
};

const int EXTENSION_KEY_COUNT = static_cast<int>(sizeof EXTENSION_KEYS / sizeof EXTENSION_KEYS[0]);

namespace {

// Returns 1 when `line` sets `key` (the field is then filled), else 0.
// - A switch takes the decimal value; a line without a quoted value leaves
//   it as it was.
// - A path is read straight into its field, so a line without a quoted value
//   empties it (setting_value clears its output) and is not counted. A value
//   too long for the field is counted but not kept: a cut path would name
//   some other file.
int apply_extension_setting(const char* line, const ExtensionKey& key,
                                   ExtensionConfig* config) {
    char* field = reinterpret_cast<char*>(config) + key.offset;
    if (key.kind == KEY_PATH) {
        int status = setting_value(line, key.text, field, EXTENSION_TEXT_SIZE);
        if (status == SETTING_ABSENT) return 0;
        if (status == SETTING_CUT) field[0] = 0;
        return 1;
    }
    char value[EXTENSION_TEXT_SIZE];
    if (setting_value(line, key.text, value, sizeof value) == SETTING_ABSENT) return 0;
    int32_t number = parse_decimal(value);
    memcpy(field, &number, sizeof number);
    return 1;
}

int read_extension_setting(const char* line, ExtensionConfig* config) {
    for (const ExtensionKey& key : EXTENSION_KEYS) {
        if (apply_extension_setting(line, key, config)) return 1;
    }
    return 0;
}

}  // namespace

int load_extension_config(ExtensionConfig* config, FILE* file) {
    memset(config, 0, sizeof *config);
    if (!file || feof(file)) return 0;
    char line[CONFIG_LINE_SIZE];
    int recognised = 0;  // since the start or the last '#' line; it stays 0 until a key is taken
    for (;;) {
        if (!fgets(line, sizeof line, file)) {
            printf("Quillpost: system.ini read to its end, file errcode:%d\n", ferror(file));
            return recognised;
        }
        if (line[0] == '#') {
            if (recognised > 0) return recognised;
        } else {
            recognised += read_extension_setting(line, config);
        }
        if (feof(file)) return recognised;
    }
}

namespace {

// Marks the pairs of one line's text: cut at its first CR, or else without
// its last byte (the LF of a whole line), then cut to 12 bytes. An odd length
// ends its last pair in the terminating NUL.
void mark_frequency_line(uint16_t* table, char* line) {
    size_t length = strlen(line);
    char* cr = strchr(line, '\r');
    if (cr) {
        length = static_cast<size_t>(cr - line);
    } else if (length > 0) {
        length -= 1;
    }
    if (length > CHAR_FREQUENCY_LINE_USED) length = CHAR_FREQUENCY_LINE_USED;
    line[length] = 0;
    for (size_t offset = 0; offset < length; offset += 2) {
        unsigned first = static_cast<unsigned char>(line[offset]);
        unsigned second = static_cast<unsigned char>(line[offset + 1]);
        table[first + 256 * second] = 1;
    }
}

}  // namespace

uint16_t* load_char_frequency(const char* path) {
    auto* table = static_cast<uint16_t*>(calloc(CHAR_FREQUENCY_SIZE, sizeof(uint16_t)));
    if (!table) return nullptr;
    FILE* file = path[0] ? platform_fopen(path, "rt") : nullptr;
    if (!file) return table;
    // A line longer than 254 bytes arrives in several reads, each taken as a line.
    char line[CHAR_FREQUENCY_LINE_SIZE];
    while (fgets(line, sizeof line, file)) {
        printf("Quillpost: bastfile/normal.db line of %d bytes\n", static_cast<int>(strlen(line)));
        mark_frequency_line(table, line);
    }
    fclose(file);
    return table;
}

void write_post_log(const char* text) {
    if (!log_file_is_open(&post_log)) return;
    char date[9];
    char time[9];
    log_date_time(date, time);
    char entry[POST_LOG_ENTRY_SIZE];
    int length = snprintf(entry, sizeof entry, "VaruRodo:datetime=\"%s %s\"\r\n%s\r\n", date, time,
                          text);
    if (length < 0) return;
    if (length >= static_cast<int>(sizeof entry)) length = static_cast<int>(sizeof entry) - 1;
    log_file_append(&post_log, entry, static_cast<size_t>(length));
}

namespace {

// Reads system.ini; a missing file leaves every setting at zero, so every
// request is handed on unchanged.
void load_settings() {
    char path[EXTENSION_PATH_SIZE];
    if (!extension_file_path("system.ini", path)) return;
    FILE* file = platform_fopen(path, "rt");
    if (!file) return;
    load_extension_config(extension_config, file);
    fclose(file);
}

// The dictionary named by filt_dict_file_path, relative to the folder even
// when it looks absolute. No path, or one that does not fit, gives an empty
// dictionary (which masks nothing).
FilterDictionary* load_extension_dictionary() {
    char path[EXTENSION_PATH_SIZE];
    const char* relative = extension_config->filt_dict_file_path;
    if (!relative[0] || !extension_file_path(relative, path)) return load_dictionary(nullptr, 0);
    int count = 0;
    unsigned char* plain = read_scrambled_list(path, &count);
    FilterDictionary* dictionary = load_dictionary(plain, count > 0 ? count : 0);
    free_scrambled_list(plain);
    return dictionary;
}

}  // namespace

int extension_start(const char* folder) {
    extension_stop();
    extension_config = static_cast<ExtensionConfig*>(calloc(1, sizeof(ExtensionConfig)));
    // A folder that does not fit leaves every file missing rather than opening
    // files under a cut name.
    if (!copy_text(extension_folder, sizeof extension_folder, folder ? folder : "")) {
        extension_folder[0] = 0;
        return 1;
    }
    char path[EXTENSION_PATH_SIZE];
    if (extension_file_path("VaruRodo.log", path)) log_file_open(&post_log, path, "wt");
    if (!extension_config) return 1;
    load_settings();
    extension_dictionary = load_extension_dictionary();
    extension_file_path("bastfile\\normal.db", path);
    char_frequency = load_char_frequency(path);
    return 1;
}

// Besides the log and its lock, stop releases every table that start-up
// allocated, so that a module unloaded and loaded again in the same worker
// process leaves nothing behind, and so that start can run again. The server
// calls this after the last request has finished, so no thread still reads
// them. The file is closed before its lock goes, so no entry can be written
// without the lock.
void extension_stop() {
    log_file_close(&post_log);
    post_log.file = nullptr;
    post_log.lock = nullptr;
    free_dictionary(extension_dictionary);
    extension_dictionary = nullptr;
    free(char_frequency);
    char_frequency = nullptr;
    free(extension_config);
    extension_config = nullptr;
}
