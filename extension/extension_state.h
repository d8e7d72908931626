// Process-wide state of Quillpost, created by extension_start and released by
// extension_stop. Everything here is read-only while requests run, except the
// log file, whose writes post_log serialises under its own lock (the
// extension's only lock).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/log_file.h"
#include "common/setting_value.h"
#include "common/word_lists.h"

constexpr int EXTENSION_PATH_SIZE = 260;  // every file path of the extension
constexpr int EXTENSION_TEXT_SIZE = SETTING_VALUE_SIZE;
constexpr int CHAR_FREQUENCY_SIZE = 65536;  // indexed by first byte + 256 * second byte
constexpr int CHAR_FREQUENCY_LINE_SIZE = 255;
constexpr int CHAR_FREQUENCY_LINE_USED = 12;  // six GBK characters per line
constexpr int POST_LOG_ENTRY_SIZE = 4096;

struct ExtensionConfig {
    int32_t allow_filt_post;         // 0: every request is handed on unchanged
    int32_t allow_filt_post_action;  // non-zero: a post with a word gets the notice page
    char filt_dict_file_path[EXTENSION_TEXT_SIZE];  // relative to extension_folder
};

enum ExtensionKeyKind { KEY_SWITCH, KEY_PATH };

struct ExtensionKey {
    const char* text;  // searched exactly as written
    ExtensionKeyKind kind;
    size_t offset;     // of the field in ExtensionConfig
};

// The keys of system.ini that the extension reads, in the order a line is
// tried against them (also read by the configuration check tool).
extern const ExtensionKey EXTENSION_KEYS[];
extern const int EXTENSION_KEY_COUNT;

// Set by extension_start. extension_config and the tables are null before it
// and after extension_stop; the request handler then hands everything on.
extern ExtensionConfig* extension_config;
extern char extension_folder[EXTENSION_PATH_SIZE];  // ends in the path separator
extern FilterDictionary* extension_dictionary;
extern uint16_t* char_frequency;  // CHAR_FREQUENCY_SIZE entries, 1 = a common GBK pair
extern LogFile post_log;          // "VaruRodo.log", emptied at every start

// Reads the extension's three keys from the open system.ini into `config`
// (cleared first). Reading stops at the first '#' line that follows a
// recognised key. A failed read prints "Quillpost: system.ini read to its end,
// file errcode:%d\n" (0 at a
// clean end of file). Returns the number of keys recognised.
int load_extension_config(ExtensionConfig* config, FILE* file);

// Allocates the zero-filled frequency table and marks the pairs of the first
// 12 bytes of every line of the file at `path` (a missing file marks
// nothing). Prints "%d\n" with the length of every read. Null when memory is
// short.
uint16_t* load_char_frequency(const char* path);

// Appends one dated entry for `text` to VaruRodo.log; nothing when the log is
// not open. `text` is written as data, never used as a format.
void write_post_log(const char* text);

// Builds extension_folder + relative into `path` (EXTENSION_PATH_SIZE bytes).
// Returns 1, or 0 (path emptied) when it does not fit: such a file is treated
// as missing rather than opened under a cut name.
int extension_file_path(const char* relative, char* path);
