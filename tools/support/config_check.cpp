/*
 * Checks a modules folder the way the filter module (Quillgate) and the extension module
 * (Quillpost) would see it, and returns a text report with counts of warnings and errors.
 * Checker::run drives every step. It first looks for the module file and checks the raw bytes of
 * system.ini. Next it loads the settings with the modules' own readers while standard output is
 * silenced, then rescans the file line by line to track which key each line sets in each module's
 * block. After that it shows the settings and checks refusing values, data files and the client
 * table. Messages collect in separate lists and are appended as Notes, Warnings and Errors
 * sections at the end. check_status turns the counts into a status.
 */
#include "tools/support/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <vector>

#include "common/key_table.h"
#include "common/setting_value.h"
#include "common/text_utils.h"
#include "common/word_lists.h"
#include "extension/extension_state.h"
#include "filter/advertisement.h"
#include "filter/config_mends.h"
#include "filter/client_table_file.h"
#include "filter/filter_config.h"
#include "filter/filter_state.h"
#include "filter/flood_rules.h"
#include "platform/platform.h"
#include "tools/support/gbk_text.h"

namespace {

// The most over-long dictionary words named one by one; the rest are only counted. With 13 such
// words, 10 are quoted and one more warning says "3 more word(s)".
constexpr size_t LONG_WORDS_SHOWN = 10;
// fgets with this size returns at most 254 bytes per read, so a line of 253 bytes plus its line
// feed is read whole, and a longer one comes back in pieces.
constexpr int INJECTION_READ_SIZE = 255;  // one read of the injection list, as the loader does

// The readers print their diagnostics ("Quillgate: system.ini read ...", "dictionary loaded: wordcount=")
// on standard output; while one runs for the check, that output is dropped.
class QuietStdout {
public:
    // Flushes first so that text already buffered for the real output is written there before
    // descriptor 1 is switched. If the null device cannot be opened, output is simply not
    // silenced.
    QuietStdout() {
        fflush(stdout);
        // Keeps a copy of the real standard output so the destructor can put it back; -1 when dup
        // fails, and then nothing is restored.
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = open(platform_null_device(), O_WRONLY);
        if (null_fd >= 0) {
            // Descriptor 1 now refers to the null device, so the temporary descriptor can be
            // closed without losing it.
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
    }
    // The flush sends whatever the readers left in the stdio buffer to the null device; without
    // it, that text would reach the restored output later.
    ~QuietStdout() {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    // Copying is forbidden because two copies would each restore and close the same saved
    // descriptor.
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    // -1 means there is nothing to restore.
    int saved_ = -1;
};

// Every value put into a message goes through display_text and is wrapped in double quotes, so
// blanks at its edges stay visible.
std::string quoted(const std::string& bytes) { return "\"" + display_text(bytes) + "\""; }

// A plain decimal number as the reader takes it: optional white space and
// sign, digits, nothing after them.
bool is_plain_number(const char* value) {
    // Blanks are allowed only before the sign. For example, " -12" passes, while "12k", "12 ", "+"
    // and the empty string fail.
    const char* at = value;
    while (*at == ' ' || *at == '\t') ++at;
    if (*at == '+' || *at == '-') ++at;
    if (*at < '0' || *at > '9') return false;
    while (*at >= '0' && *at <= '9') ++at;
    return *at == 0;
}

// The key a line that sets no key seems to name: "$word" (or the word
// before '=' when there is no '$'), empty when there is none.
std::string key_token(const std::string& line) {
    // Without '$', the word starts after the leading blanks and must come before '='. For example,
    // "  timeout=5" gives "timeout", "  $alow_ad=1" gives "$alow_ad", and a line without '$' or
    // '=' gives "".
    size_t from = line.find('$');
    if (from == std::string::npos) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) return "";
        from = 0;
        while (from < equals && (line[from] == ' ' || line[from] == '\t')) ++from;
    }
    // A leading '$' stays in the token. A token of one character only ("$" alone, or a one-letter
    // word without '$') is returned empty, because the length must exceed 1.
    size_t end = from + (line[from] == '$' ? 1 : 0);
    while (end < line.size() && (isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    return end - from > 1 ? line.substr(from, end - from) : "";
}

// Edits (insert, delete, replace, swap of neighbours) from `a` to `b`,
// letters compared without case.
size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i bytes of a and the first j bytes of b; row 0 and
    // column 0 cost one insertion or deletion per byte.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    auto same = [](char x, char y) { return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y)); };
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            // Two neighbouring bytes written in the opposite order cost one edit instead of two.
            // For example, "ab" to "ba" gives 1.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Typos a key is taken for: at most two edits, or a letter-case difference.
bool looks_like_typo_of(const std::string& written, const std::string& key) {
    // Both sides lose their '$' first, so "alow_ad" and "$allow_ad" are one edit apart. Text that
    // differs from the key only by its '$' is not taken for a typo. Because case is ignored in
    // edit_distance, "$ALLOW_AD" counts as a typo of "$allow_ad" with distance 0. Both strings
    // must be non-empty.
    std::string bare_written = written[0] == '$' ? written.substr(1) : written;
    std::string bare_key = key[0] == '$' ? key.substr(1) : key;
    return bare_written != bare_key && edit_distance(bare_written, bare_key) <= 2;
}

// A file of text lines: a line feed in it, and no control byte other than
// tab, CR and LF.
bool looks_like_plain_list(const std::string& path) {
    // A file that cannot be opened reads as empty and so is not a plain list.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') return false;
    }
    // A single control byte such as NUL rejects the file, which is what separates a plain list
    // from one written with NUL-ended words.
    return bytes.find('\n') != std::string::npos;
}

// Backslashes become slashes so that a path written for Windows, such as "bastfile\words.dat", is
// found by stat here. On failure *size is left as it was.
bool file_size(const std::string& path, long long* size) {
    std::string unix_path = path;
    for (char& c : unix_path) {
        if (c == '\\') c = '/';
    }
    struct stat info {};
    if (stat(unix_path.c_str(), &info) != 0) return false;
    *size = static_cast<long long>(info.st_size);
    return true;
}

// What one module made of the lines.
struct ModuleLines {
    // The module's name as used in messages.
    const char* name;
    int taken = 0;        // settings taken before the block ended
    int end_line = 0;     // the '#' line that ended the block, 0 when none did
    // Filter keys set twice keep their latest line here, matching "the last one counts".
    std::map<std::string, int> line_of;  // key -> the last line that set it
};

// Collects the report in out_ and the messages in three lists while run goes through its steps.
// run moves out_ into the result, so each Checker is run once.
class Checker {
public:
    // A trailing '/' is added so that every file name can be appended directly. An empty folder
    // stays empty, which makes every path relative to the current directory.
    explicit Checker(const std::string& folder) : folder_(folder) {
        if (!folder_.empty() && folder_.back() != '/' && folder_.back() != '\\') folder_ += '/';
    }

    ConfigCheck run();

private:
    // Messages are only collected here; run prints them after the body, in the order notes,
    // warnings, errors.
    void warn(const std::string& text) {
        warnings_.push_back(text);
    }
    void error(const std::string& text) {
        errors_.push_back(text);
    }
    void note(const std::string& text) {
        notes_.push_back(text);
    }
    bool check_file_bytes();
    void read_settings();
    void scan_lines();
    void scan_filter_line(const char* line, int number);
    void scan_extension_line(const char* line, int number);
    void check_value(const char* module, const char* key, SettingKind kind, const char* line, int number);
    bool after_block_end(const ModuleLines& lines, const char* key, int number);
    void warn_unquoted(const ModuleLines& lines, const std::string& key, int number);
    void show_filter_settings();
    void show_extension_settings();
    void check_data_files();
    bool module_path(const std::string& relative, std::string* path, const char* what, bool needed);
    void report_missing(const std::string& what, const std::string& path, bool needed, const char* effect);
    void check_dictionary(const std::string& relative, const std::string& users, bool needed);
    void check_injection_list(bool needed);
    void check_listed_urls(bool needed);
    void check_advertisement(bool needed);
    void check_char_frequency();
    void check_refusing_settings();
    void check_ipv6_clients();
    void report_client_table();
    std::string typo_hint(const char* key) const;

    std::string folder_;
    std::string out_;
    std::vector<std::string> warnings_, errors_, notes_;
    std::vector<std::pair<std::string, int>> unknown_keys_;  // key-like text of lines that set no key
    // Filled by load_config in read_settings, and read by the show and check methods afterwards.
    std::unique_ptr<FilterConfig> filter_ = std::make_unique<FilterConfig>();
    // Keys whose values load_config cut, and list entries it rejected; run turns both into
    // warnings.
    ConfigNotes cut_notes_{};
    ExtensionConfig extension_{};
    // Both counters start at 0: no setting taken and no '#' line seen yet.
    ModuleLines filter_lines_{"Quillgate", 0, 0, {}};
    ModuleLines extension_lines_{"Quillpost", 0, 0, {}};
};

// Returns false when system.ini is missing or holds a NUL byte, and run then skips every step that
// reads the settings.
bool Checker::check_file_bytes() {
    const std::string path = folder_ + "system.ini";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error("cannot read " + path + ": both modules start with every protection off");
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int lines = 0;
    // A last line without a line feed still counts, so "a\nb" is 2 lines and "a\n" is 1.
    for (char c : bytes) lines += c == '\n';
    if (!bytes.empty() && bytes.back() != '\n') ++lines;
    out_ += "system.ini: " + path + " (" + std::to_string(bytes.size()) + " bytes, " +
            std::to_string(lines) + " lines)\n";
    if (bytes.find('\0') != std::string::npos) {
        // Looks for the two UTF-16 byte order marks, little-endian FF FE or big-endian FE FF, to
        // give a more useful message.
        const bool utf16 = bytes.size() >= 2 && ((bytes[0] == '\xff' && bytes[1] == '\xfe') ||
                                                 (bytes[0] == '\xfe' && bytes[1] == '\xff'));
        error(std::string("system.ini is not a text file (it holds NUL bytes)") +
              (utf16 ? ": it is UTF-16 (\"Unicode\"); save it as ANSI (GBK) or UTF-8"
                     : ": the modules read each line only up to its first NUL"));
        // Its lines would only repeat this error as a warning each.
        return false;
    }
    // Warned only when the fourth byte is '#': then the mark stands in front of what was meant to
    // be a '#' line.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0 && bytes.size() > 3 && bytes[3] == '#') {
        warn("line 1: the file starts with a UTF-8 byte order mark, so its first line does not start "
             "with '#' for the modules");
    }
    return true;
}

// The file is opened once for each reader so both start at its first line. The silencing lasts
// until the function returns. When the file cannot be opened, filter_ and extension_ keep their
// default values.
void Checker::read_settings() {
    const std::string path = folder_ + "system.ini";
    QuietStdout quiet;
    if (FILE* file = platform_fopen(path.c_str(), "rt")) {
        load_config(file, filter_.get(), &cut_notes_);
        fclose(file);
    }
    if (FILE* file = platform_fopen(path.c_str(), "rt")) {
        load_extension_config(&extension_, file);
        fclose(file);
    }
}

void Checker::check_value(const char* module, const char* key, SettingKind kind, const char* line,
                          int number) {
    // Address settings are read from the whole line; their entries are
    // checked by the filter's own reader (see run()).
    if (kind == KIND_ADDRESS_LIST || kind == KIND_PREFIX) return;
    // Every message about this setting starts "line N: $key".
    const std::string where = "line " + std::to_string(number) + ": " + key;
    char value[SETTING_VALUE_SIZE];
    const int found = setting_value(line, key, value, sizeof value);
    // A cut value is still checked below, since what remains is what the module reads.
    if (found == SETTING_CUT) {
        warn(where + ": the value is longer than " + std::to_string(SETTING_VALUE_SIZE - 1) + " bytes; " +
             module + " cuts it" + (kind == KIND_TEXT ? "" : " before reading it"));
    }
    if (kind == KIND_LIST) {
        auto list = std::make_unique<SettingList>();
        if (!split_setting_list(value, ',', list.get())) {
            warn(where + ": more than " + std::to_string(SETTING_LIST_ENTRIES) + " entries or an entry "
                 "longer than " + std::to_string(SETTING_ENTRY_SIZE - 1) + " bytes; the list is cut");
        }
        for (int i = 0; i < list->count; ++i) {
            const char* entry = list->entry[i];
            const size_t length = strlen(entry);
            // Catches lists written with blanks after the commas. For example, "GET, POST" gives
            // the entry " POST", which is compared with its leading blank.
            if (length > 0 && (entry[0] == ' ' || entry[length - 1] == ' ' || entry[0] == '\t')) {
                warn(where + ": the entry " + quoted(entry) + " has a blank at its edge and is compared "
                     "with it (write the list without blanks after the commas)");
            }
            // An empty entry is reported only when the list has other entries, as in "a,,b", where
            // entry 2 is empty; a single empty value is not reported.
            if (length == 0 && list->count > 1) warn(where + ": entry " + std::to_string(i + 1) + " is empty");
        }
    }
    // The warning shows what parse_decimal makes of the text, which is the number the setting
    // gets.
    if ((kind == KIND_INTEGER || kind == KIND_INTEGER_KB) && !is_plain_number(value)) {
        warn(where + ": the value " + quoted(value) + " is not a number; it is taken as " +
             std::to_string(parse_decimal(value)));
    }
}

// A key set after the line that ended its module's block: warned of, and
// true, for the module ignores it.
bool Checker::after_block_end(const ModuleLines& lines, const char* key, int number) {
    // end_line 0 means the module's block is still open.
    if (!lines.end_line) return false;
    warn("line " + std::to_string(number) + ": " + key + " comes after line " + std::to_string(lines.end_line) +
         ", the '#' line that ends " + lines.name + "'s block; " + lines.name + " ignores it");
    return true;
}

void Checker::warn_unquoted(const ModuleLines& lines, const std::string& key, int number) {
    warn("line " + std::to_string(number) + ": " + key + " has no value in double quotes; " + lines.name +
         " ignores the line (write " + key + "=\"...\")");
}

// Tries the filter keys in table order. The first key the line sets is counted and checked, and
// the rest are not tried. A key named without quotes is remembered, the first one only, and warned
// about only when the line sets no key and the block is still open.
void Checker::scan_filter_line(const char* line, int number) {
    char value[SETTING_VALUE_SIZE];
    std::string unquoted;
    for (int i = 0; i < CONFIG_KEY_COUNT; ++i) {
        const ConfigKey& key = CONFIG_KEYS[i];
        value[0] = 1;  // setting_value empties it when the key is named but the quotes are missing
        if (setting_value(line, key.text, value, sizeof value) == SETTING_ABSENT) {
            if (value[0] == 0 && unquoted.empty()) unquoted = key.text;
            continue;
        }
        // A setting after the block's end is warned about and not counted.
        if (after_block_end(filter_lines_, key.text, number)) return;
        ++filter_lines_.taken;
        auto [previous, added] = filter_lines_.line_of.emplace(key.text, number);
        if (!added) {
            warn("line " + std::to_string(number) + ": " + key.text + " is set again (first on line " +
                 std::to_string(previous->second) + "); the last one counts");
            previous->second = number;
        }
        check_value("Quillgate", key.text, key.kind, line, number);
        return;
    }
    if (!unquoted.empty() && !filter_lines_.end_line) warn_unquoted(filter_lines_, unquoted, number);
}

// Unlike the filter scan, every extension key written without quotes is warned about at once. A
// key set twice is not warned about; line_of simply takes the newer line. Switch keys are checked
// as integers; the other keys are checked only for a value too long to keep.
void Checker::scan_extension_line(const char* line, int number) {
    char value[SETTING_VALUE_SIZE];
    for (int i = 0; i < EXTENSION_KEY_COUNT; ++i) {
        const ExtensionKey& key = EXTENSION_KEYS[i];
        value[0] = 1;
        if (setting_value(line, key.text, value, sizeof value) == SETTING_ABSENT) {
            // The filter reads the shared key too and has said so already.
            if (value[0] == 0 && !extension_lines_.end_line && strcmp(key.text, "$filt_dict_file_path") != 0)
                warn_unquoted(extension_lines_, key.text, number);
            continue;
        }
        if (after_block_end(extension_lines_, key.text, number)) return;
        ++extension_lines_.taken;
        // Overwrites any earlier line, so the report shows the last line that set the key.
        extension_lines_.line_of[key.text] = number;
        if (key.kind == KEY_SWITCH) {
            check_value("Quillpost", key.text, KIND_INTEGER, line, number);
        } else if (setting_value(line, key.text, value, sizeof value) == SETTING_CUT) {
            warn("line " + std::to_string(number) + ": " + key.text + ": the value is longer than " +
                 std::to_string(SETTING_VALUE_SIZE - 1) + " bytes; Quillpost drops it");
        }
        return;
    }
}

// Reads system.ini with the modules' line size. A piece that continues a long line keeps that
// line's number, gets a warning, and is then scanned as a line of its own, as the modules take it.
void Checker::scan_lines() {
    FILE* file = platform_fopen((folder_ + "system.ini").c_str(), "rt");
    if (!file) return;
    std::vector<char> line(CONFIG_LINE_SIZE);
    int number = 0;
    bool line_open = false;  // the previous read ended inside a line
    while (fgets(line.data(), CONFIG_LINE_SIZE, file)) {
        const size_t length = strlen(line.data());
        const bool whole = length > 0 && line[length - 1] == '\n';
        if (!line_open) {
            ++number;
        } else {
            warn("line " + std::to_string(number) + " is longer than " + std::to_string(CONFIG_LINE_SIZE - 1) +
                 " bytes; the modules read it in pieces, each taken as a line of its own");
        }
        // A last line without a line feed ends at end of file, so it does not make the next read a
        // continuation.
        line_open = !whole && !feof(file);
        // A '#' line ends a module's block only once that module has taken a setting. Comment
        // lines at the top of the file therefore end nothing, and the first '#' line after a
        // setting ends it.
        if (line[0] == '#') {
            if (filter_lines_.taken && !filter_lines_.end_line) filter_lines_.end_line = number;
            if (extension_lines_.taken && !extension_lines_.end_line) extension_lines_.end_line = number;
            continue;
        }
        // These snapshots show afterwards whether the two scans took the line or warned about it.
        const int filter_before = filter_lines_.taken, extension_before = extension_lines_.taken;
        const size_t warnings_before = warnings_.size();
        scan_filter_line(line.data(), number);
        scan_extension_line(line.data(), number);
        const bool looks_like_setting = strchr(line.data(), '$') || strchr(line.data(), '=');
        // "Sets no key" is reported only when neither module took the line, nothing else was said
        // about it, it holds '$' or '=', and at least one block is still open.
        if (filter_lines_.taken == filter_before && extension_lines_.taken == extension_before &&
            warnings_.size() == warnings_before && looks_like_setting &&
            !(filter_lines_.end_line && extension_lines_.end_line)) {
            // Line feed and trailing CRs are dropped so that the quoted text shows only what was
            // written.
            std::string text(line.data(), whole ? length - 1 : length);
            while (!text.empty() && text.back() == '\r') text.pop_back();
            const std::string token = key_token(text);
            std::string nearest;
            if (!token.empty()) {
                unknown_keys_.emplace_back(token, number);
                // The first key within two edits wins, with filter keys tried before extension
                // keys.
                for (int i = 0; i < CONFIG_KEY_COUNT && nearest.empty(); ++i) {
                    if (looks_like_typo_of(token, CONFIG_KEYS[i].text)) nearest = CONFIG_KEYS[i].text;
                }
                for (int i = 0; i < EXTENSION_KEY_COUNT && nearest.empty(); ++i) {
                    if (looks_like_typo_of(token, EXTENSION_KEYS[i].text)) nearest = EXTENSION_KEYS[i].text;
                }
            }
            warn("line " + std::to_string(number) + " sets no key: " + quoted(text) +
                 (nearest.empty() ? std::string(" (keys are matched exactly, letter case included, and need ' ' or "
                                                "'=' after them)")
                                  : " (did you mean " + nearest + "?)"));
        }
    }
    fclose(file);
    // A file that sets nothing leaves both modules with their defaults, which the check treats as
    // an error.
    if (!filter_lines_.taken && !extension_lines_.taken) {
        error("no line of system.ini sets a key: both modules start with every protection off");
    }
}

// Gives "(line N)" for the last line that set the key, or "(not set)".
std::string setting_line(const ModuleLines& lines, const char* key) {
    const auto found = lines.line_of.find(key);
    return found == lines.line_of.end() ? "(not set)" : "(line " + std::to_string(found->second) + ")";
}

// Each field is found at key.offset bytes into the loaded FilterConfig and shown according to its
// kind. Lists show their entries, address lists only their number of ranges, and any other kind is
// read as a 32-bit integer.
void Checker::show_filter_settings() {
    out_ += "\nQuillgate (filter) took " + std::to_string(filter_lines_.taken) + " setting(s)";
    out_ += filter_lines_.end_line ? "; its block ends at line " + std::to_string(filter_lines_.end_line)
                                   : "; no '#' line ends its block";
    out_ += "\n";
    const char* base = reinterpret_cast<const char*>(filter_.get());
    for (int i = 0; i < CONFIG_KEY_COUNT; ++i) {
        const ConfigKey& key = CONFIG_KEYS[i];
        const char* field = base + key.offset;
        std::string value;
        if (key.kind == KIND_TEXT) {
            value = quoted(field);
        } else if (key.kind == KIND_LIST) {
            const auto* list = reinterpret_cast<const SettingList*>(field);
            value = std::to_string(list->count) + (list->count == 1 ? " entry:" : " entries:");
            for (int e = 0; e < list->count; ++e) value += " " + quoted(list->entry[e]);
        } else if (key.kind == KIND_ADDRESS_LIST) {
            const auto* list = reinterpret_cast<const AddressList*>(field);
            value = std::to_string(list->count) + (list->count == 1 ? " range" : " ranges");
        } else {
            int32_t number;
            // memcpy reads the field without needing an aligned int32_t pointer.
            memcpy(&number, field, sizeof number);
            value = std::to_string(number);
            if (key.kind == KIND_INTEGER_KB) value += " bytes per second";
        }
        char head[64];
        // Key names are padded to 30 columns, and snprintf cuts anything past 63 bytes.
        snprintf(head, sizeof head, "  %-30s ", key.text);
        out_ += head + value + "  " + setting_line(filter_lines_, key.text) + "\n";
    }
}

// Same layout as the filter's table. Path keys are shown as text and every other key as a 32-bit
// integer.
void Checker::show_extension_settings() {
    out_ += "\nQuillpost (extension) took " + std::to_string(extension_lines_.taken) + " setting(s)";
    out_ += extension_lines_.end_line ? "; its block ends at line " + std::to_string(extension_lines_.end_line)
                                      : "; no '#' line ends its block";
    out_ += "\n";
    const char* base = reinterpret_cast<const char*>(&extension_);
    for (int i = 0; i < EXTENSION_KEY_COUNT; ++i) {
        const ExtensionKey& key = EXTENSION_KEYS[i];
        std::string value;
        if (key.kind == KEY_PATH) {
            value = quoted(base + key.offset);
        } else {
            int32_t number;
            memcpy(&number, base + key.offset, sizeof number);
            value = std::to_string(number);
        }
        char head[64];
        snprintf(head, sizeof head, "  %-30s ", key.text);
        out_ += head + value + "  " + setting_line(extension_lines_, key.text) + "\n";
    }
}

// The module's path of a configured file: its folder followed directly by
// the value. False (an error or a warning given) when it cannot be opened
// under that name because it is too long.
bool Checker::module_path(const std::string& relative, std::string* path, const char* what, bool needed) {
    *path = folder_ + relative;
    // Only a path shorter than MODULE_PATH_SIZE bytes is accepted. At exactly MODULE_PATH_SIZE
    // bytes it is already reported.
    if (path->size() < static_cast<size_t>(MODULE_PATH_SIZE)) return true;
    const std::string text = std::string(what) + ": " + quoted(*path) + " is " + std::to_string(path->size()) +
                             " bytes long; the modules open no path of " + std::to_string(MODULE_PATH_SIZE) +
                             " bytes or more";
    // Whether the message is an error or a warning depends on whether a switched-on protection
    // needs the file.
    needed ? error(text) : warn(text);
    return false;
}

// A data file that cannot be opened: an error when a switched-on protection
// needs it (`effect` says what is then lost), else a warning.
void Checker::report_missing(const std::string& what, const std::string& path, bool needed, const char* effect) {
    // Besides the message, a "missing" line goes into the Data files section.
    const std::string text = what + ": cannot open " + path;
    needed ? error(text + "; " + effect) : warn(text);
    out_ += "  " + what + " " + path + ": missing\n";
}

// `users` names the module or modules that read the file, and `needed` says whether either of them
// has its masking switched on.
void Checker::check_dictionary(const std::string& relative, const std::string& users, bool needed) {
    const std::string what = "dictionary (" + users + ")";
    std::string path;
    if (!module_path(relative, &path, what.c_str(), needed)) return;
    int count = 0;
    // A null result is taken to mean the file could not be opened; count is the number of plain
    // bytes read.
    unsigned char* plain = read_scrambled_list(path.c_str(), &count);
    if (!plain) {
        report_missing(what, path, needed, "no word is masked");
        return;
    }
    long long size = 0;
    file_size(path, &size);
    // A word list saved as it is, not written by quilldict: its bytes are
    // lines of text, and read back they do not end in a word's NUL.
    if (count > 0 && plain[count - 1] != 0 && looks_like_plain_list(path)) {
        const std::string text = what + ": " + path + " is a plain word list, not a dictionary file; write it with "
                                 "quilldict encode words.txt " + relative + " (--gbk for a GBK list)";
        needed ? error(text) : warn(text);
    }
    int words = 0;
    std::vector<std::string> long_words;
    size_t long_count = 0;
    // Splits the plain bytes at each NUL, and every piece counts as a word. For example, bytes
    // "ab\0cd" with count 5 give "ab" and then "cd", which runs to the end without a NUL and draws
    // the warning below.
    for (int at = 0; at < count;) {
        int end = at;
        while (end < count && plain[end] != 0) ++end;
        ++words;
        if (end - at > DICTIONARY_WORD_MAX) {
            ++long_count;
            if (long_words.size() < LONG_WORDS_SHOWN) {
                long_words.push_back(quoted(std::string(reinterpret_cast<char*>(plain) + at, end - at)) + " (" +
                                     std::to_string(end - at) + " bytes)");
            }
        }
        // Given at most once, for the piece that reaches the end without a closing NUL.
        if (end == count && (count == 0 || plain[count - 1] != 0)) {
            warn(what + ": the last word has no terminating NUL" +
                 (size > SCRAMBLED_READ_LIMIT ? std::string(" (the file is cut inside it)") : std::string()));
        }
        // Steps past the NUL that ended this word.
        at = end + 1;
    }
    free_scrambled_list(plain);
    out_ += "  " + what + " " + path + ": " + std::to_string(size) + " bytes, " + std::to_string(words) +
            " word(s)\n";
    // Bytes past SCRAMBLED_READ_LIMIT are never read, so any words there are missing from the
    // count above as well.
    if (size > SCRAMBLED_READ_LIMIT) {
        warn(what + ": " + std::to_string(size) + " bytes; only the first " +
             std::to_string(SCRAMBLED_READ_LIMIT) + " are read, the words after them are never loaded");
    }
    for (const std::string& word : long_words) {
        warn(what + ": the word " + word + " is longer than " + std::to_string(DICTIONARY_WORD_MAX) +
             " bytes and can never match");
    }
    if (long_count > long_words.size()) {
        warn(what + ": " + std::to_string(long_count - long_words.size()) + " more word(s) longer than " +
             std::to_string(DICTIONARY_WORD_MAX) + " bytes");
    }
}

// The module's loader is used only to learn whether the file opens. The lines are then read again
// here with the loader's buffer size to find lines it would damage.
void Checker::check_injection_list(bool needed) {
    const std::string relative = filter_->anti_injection_file_path;
    const char* what = "injection words";
    std::string path;
    if (relative.empty() || !module_path(relative, &path, what, needed)) return;
    int opened = 0;
    // Only `opened` is kept; the table is destroyed at once.
    key_table_destroy(load_injection_list(path.c_str(), &opened));
    if (!opened) {
        report_missing(what, path, needed, "no query is refused for injection");
        return;
    }
    long long size = 0;
    file_size(path, &size);
    FILE* file = platform_fopen(path.c_str(), "rt");
    char line[INJECTION_READ_SIZE];
    int number = 0, words = 0;
    bool line_open = false;
    while (file && fgets(line, sizeof line, file)) {
        const size_t length = strlen(line);
        const bool whole = length > 0 && line[length - 1] == '\n';
        if (!line_open) ++number;
        // Each fgets read counts, so a line split into three pieces counts as three words.
        ++words;  // every read is a word of its own
        const std::string where = std::string(what) + ", line " + std::to_string(number);
        // Shows the last line both as written and as loaded, that is, without its final byte.
        if (!whole && feof(file)) {
            warn(where + ": the last line has no line end, so its last byte is lost (" +
                 quoted(std::string(line, length)) + " is loaded as " +
                 quoted(std::string(line, length ? length - 1 : 0)) + ")");
        } else if (!whole) {
            warn(where + " is longer than " + std::to_string(INJECTION_READ_SIZE - 2) +
                 " bytes; it is read in pieces and a byte is lost at each cut");
        } else if (length == 1 && !line_open) {
            warn(where + " is empty: the empty word makes every empty query token a hit");
        }
        line_open = !whole;
    }
    if (file) fclose(file);
    out_ += std::string("  ") + what + " " + path + ": " + std::to_string(size) + " bytes, " +
            std::to_string(words) + " word(s)\n";
}

// The URL list is loaded with the module's loader to get the number of paths kept; its tables are
// freed at once, then the file is parsed again line by line to find lines that list nothing.
void Checker::check_listed_urls(bool needed) {
    const std::string relative = filter_->anti_cc_file_path;
    const char* what = "listed URLs";
    std::string path;
    if (relative.empty() || !module_path(relative, &path, what, needed)) return;
    if (!load_cc_url_file(path.c_str())) {
        free_cc_url_tables();
        report_missing(what, path, needed, "the repeat rule watches no URL");
        return;
    }
    // next_slot is the number of paths the loader stored; 0 when no key table was made.
    const int listed = cc_url_keys ? cc_url_keys->next_slot : 0;
    free_cc_url_tables();
    long long size = 0;
    file_size(path, &size);
    FILE* file = platform_fopen(path.c_str(), "rt");
    char line[CC_LINE_SIZE];
    int number = 0;
    while (file && fgets(line, sizeof line, file)) {
        ++number;
        size_t length = strlen(line);
        if (length > 0) line[length - 1] = 0;  // as the loader does, line end or not
        // Empty lines are skipped without a message.
        if (line[0] == 0) continue;
        const std::string shown = quoted(line);
        char listed_path[CC_PART_SIZE];
        int32_t interval = 0;
        if (!parse_cc_line(line, listed_path, &interval)) {
            warn(std::string(what) + ", line " + std::to_string(number) + ": " + shown +
                 " lists nothing (write http://host/path,milliseconds)");
        }
    }
    if (file) fclose(file);
    out_ += std::string("  ") + what + " " + path + ": " + std::to_string(size) + " bytes, " +
            std::to_string(listed) + " path(s)\n";
    // Reaching the limit means any paths after it were not kept.
    if (listed >= CC_URL_LIMIT) {
        warn(std::string(what) + ": only the first " + std::to_string(CC_URL_LIMIT) + " paths are kept");
    }
}

// Loads into a scratch configuration so that filter_ keeps the settings as read. A negative
// ad_text_length means the file could not be read.
void Checker::check_advertisement(bool needed) {
    const std::string relative = filter_->ad_file_path;
    const char* what = "advertisement";
    std::string path;
    if (relative.empty() || !module_path(relative, &path, what, needed)) return;
    auto scratch = std::make_unique<FilterConfig>();
    load_ad_text(scratch.get(), path.c_str());
    if (scratch->ad_text_length < 0) {
        report_missing(what, path, needed, "no page gets the advertisement");
        return;
    }
    long long size = 0;
    file_size(path, &size);
    out_ += std::string("  ") + what + " " + path + ": " + std::to_string(size) + " bytes\n";
    // Pages get at most AD_TEXT_MAX bytes of the file.
    if (size > AD_TEXT_MAX) {
        warn(std::string(what) + ": " + std::to_string(size) + " bytes; only the first " +
             std::to_string(AD_TEXT_MAX) + " are inserted");
    }
}

// The common-characters file has a fixed place in the folder. A missing file is warned about only
// while $allow_filt_post is on.
void Checker::check_char_frequency() {
    const std::string path = folder_ + "bastfile/normal.db";
    FILE* file = platform_fopen(path.c_str(), "rt");
    if (!file) {
        if (extension_.allow_filt_post) {
            warn("common characters: cannot open " + path + "; Quillpost then takes every post for UTF-8");
        }
        return;
    }
    char line[CHAR_FREQUENCY_LINE_SIZE];
    int lines = 0;
    while (fgets(line, sizeof line, file)) ++lines;
    fclose(file);
    long long size = 0;
    file_size(path, &size);
    out_ += "  common characters " + path + ": " + std::to_string(size) + " bytes, " + std::to_string(lines) +
            " line(s)\n";
}

// " (line N writes $x: did you mean $key?)" when a line that sets no key
// names something close to `key`.
std::string Checker::typo_hint(const char* key) const {
    // Looks through the lines that set no key, in file order, and names the first whose key-like
    // text is within two edits of `key`.
    for (const auto& [written, number] : unknown_keys_) {
        if (looks_like_typo_of(written, key)) {
            return " (line " + std::to_string(number) + " writes " + written + ": did you mean " + key + "?)";
        }
    }
    return "";
}

// Settings with which Quillgate would refuse every client. The filter turns
// such a rule off at start-up (filter/config_mends.h); here they are errors,
// so that a service that checks before it starts does not start with them.
void Checker::check_refusing_settings() {
    // mend_refusing_settings works on a copy, so filter_ keeps the settings as read. Each rule it
    // would switch off becomes an error, with a typo hint for each key it names.
    auto mended = std::make_unique<FilterConfig>(*filter_);
    ConfigMends mends;
    mend_refusing_settings(mended.get(), &mends);
    for (int32_t i = 0; i < mends.count; ++i) {
        std::string hints;
        for (const char* key : mends.mend[i].keys) {
            if (key) hints += typo_hint(key);
        }
        error("Quillgate: " + std::string(mends.mend[i].text) + hints);
    }
    // A cap of 0 or less with download control on refuses every download, but it is only warned
    // about.
    if (filter_->allow_download_control && filter_->download_count_per_ip <= 0) {
        warn("$download_count_per_ip is " + std::to_string(filter_->download_count_per_ip) +
             " while $allow_download_control is on: every download of $download_suffix_name is refused" +
             typo_hint("$download_count_per_ip"));
    }
    // With no allowed method listed, every request is refused, so this is an error.
    if (filter_->allow_request_method.count == 0) {
        error("$allow_request_method is not set: Quillgate refuses every request (write "
              "$allow_request_method=\"GET,POST,HEAD\")" + typo_hint("$allow_request_method"));
    }
}

// Over IPv6 a client holds a whole /64 or more; counted address by address
// it escapes the per-client rules by moving to the next address.
void Checker::check_ipv6_clients() {
    // The note is given only when a per-client rule is on and the prefix is 0 or less.
    const bool per_client = filter_->allow_anti_ddos_cc || filter_->allow_download_control;
    if (!per_client || filter_->ipv6_client_prefix > 0) return;
    note("$ipv6_client_prefix is not set: each IPv6 address is counted by itself, so a client that "
         "moves through the addresses of its /64 is never blocked; where clients come over IPv6, set "
         "$ipv6_client_prefix=\"64\"");
}

// $client_table_file and the state of its file, as the filter would find it.
void Checker::report_client_table() {
    out_ += "\nClient table:\n";
    const std::string name = filter_->client_table_file;
    if (name.empty()) {
        out_ += "  $client_table_file not set: each process keeps its own client table\n";
        return;
    }
    // A name starting with '/' is used as it stands; any other name is taken relative to the
    // modules folder.
    const std::string path = name[0] == '/' ? name : folder_ + name;
    out_ += "  $client_table_file " + quoted(name) + ": " + display_text(path) + "\n";
    ClientTableFileReport report;
    char why[160] = "";
    // The block time is set in seconds and passed in milliseconds. For example, 60 becomes 60000.
    const int64_t block_ms = static_cast<int64_t>(filter_->ddos_block_time) * 1000;
    if (!client_table_file_report(path.c_str(), block_ms, &report, why, sizeof why)) {
        const std::string reason = why;
        // A refusal comes first: a system that keeps no shared table refuses
        // an absent name too, and a link to nothing is refused, not absent.
        struct stat named;
        // "Absent" is reported only when the reason is not a refusal and stat says that nothing
        // exists at the path.
        if (reason.rfind("refused", 0) != 0 && stat(path.c_str(), &named) != 0 && errno == ENOENT) {
            out_ += "  absent: the first process to start makes it\n";
            return;
        }
        // A reason starting with "refused" or "cannot" means the table cannot be shared; any other
        // reason describes a file that the first process to start would replace.
        if (reason.rfind("refused", 0) == 0 || reason.rfind("cannot", 0) == 0) {
            warn("$client_table_file " + quoted(name) + " is " + reason + ": each process keeps its own client table");
        } else {
            out_ += "  " + reason + ": the first process to start replaces it with a fresh table\n";
        }
        return;
    }
    out_ += "  " + std::to_string(report.file_bytes) + " bytes for " + std::to_string(report.capacity) +
            " addresses; " + std::to_string(report.clients) + " clients held, " + std::to_string(report.blocked) +
            " blocked now, " + std::to_string(report.recycled) + " entries given to new addresses, " +
            std::to_string(report.processes) + " processes attached; boot id " + report.boot_id + "\n";
}

// Each module's dictionary is checked, then the injection list, the listed URLs, the advertisement
// and the common-characters file. Each file counts as needed when the switch that uses it is on.
void Checker::check_data_files() {
    out_ += "\nData files:\n";
    // Marks where this section's lines begin, so that "(none named)" is written when no step added
    // a line.
    const size_t before = out_.size();
    const std::string filter_dictionary = filter_->filt_dict_file_path;
    const std::string extension_dictionary = extension_.filt_dict_file_path;
    // A dictionary named by both modules is checked once, and it is needed when either module's
    // masking is on.
    if (!filter_dictionary.empty() && filter_dictionary == extension_dictionary) {
        check_dictionary(filter_dictionary, "both modules", filter_->allow_filt || extension_.allow_filt_post);
    } else {
        if (!filter_dictionary.empty()) check_dictionary(filter_dictionary, "Quillgate", filter_->allow_filt != 0);
        if (!extension_dictionary.empty()) {
            check_dictionary(extension_dictionary, "Quillpost", extension_.allow_filt_post != 0);
        }
    }
    if (filter_->allow_filt && filter_dictionary.empty()) {
        warn("$allow_filt is on but Quillgate names no dictionary: no word is masked in pages");
    }
    if (extension_.allow_filt_post && extension_dictionary.empty()) {
        warn("$allow_filt_post is on but Quillpost names no dictionary: no word is masked in posts");
    }
    check_injection_list(filter_->allow_anti_injection != 0);
    if (filter_->allow_anti_injection && !filter_->anti_injection_file_path[0]) {
        warn("$allow_anti_injection is on but anti_injection_file_path names no file: nothing is refused");
    }
    check_listed_urls(filter_->allow_anti_ddos_cc != 0);
    check_advertisement(filter_->allow_ad != 0);
    if (filter_->allow_ad && !filter_->ad_file_path[0]) {
        warn("$allow_ad is on but $ad_file_path names no file: nothing is inserted");
    }
    check_char_frequency();
    if (out_.size() == before) out_ += "  (none named)\n";
}

ConfigCheck Checker::run() {
    // The filter is what reads most of the file; a folder without it is not
    // the folder the web server loads the modules from.
    long long module_size = 0;
    // A missing module file is an error, but the rest of the check still runs.
    if (!file_size(folder_ + "Quillgate.so", &module_size) && !file_size(folder_ + "Quillgate.dll", &module_size)) {
        error("no Quillgate.so (or Quillgate.dll) in " + folder_ + ": this is not a modules folder");
    }
    // Every later step needs the settings loaded by read_settings and the lines recorded by
    // scan_lines, so they come first, and none runs when the file's bytes are unusable.
    if (check_file_bytes()) {
        read_settings();
        scan_lines();
        show_filter_settings();
        show_extension_settings();
        // A cut key that scan_lines saw set has already been warned about there with its line
        // number, so only the others are reported here.
        for (const char* key : cut_notes_.cut_keys) {
            if (key && filter_lines_.line_of.count(key) == 0) warn(std::string(key) + ": the value was cut");
        }
        for (int32_t i = 0; i < cut_notes_.bad_count; ++i) {
            const ConfigEntryNote& bad = cut_notes_.bad_entries[i];
            warn(std::string(bad.key) + ": the entry " + quoted(bad.entry) + " is ignored (" +
                 range_error_text(bad.reason) + ")");
        }
        check_refusing_settings();
        check_ipv6_clients();
        check_data_files();
        report_client_table();
    }
    // Empty lists add no heading, so a clean run ends with the totals alone.
    auto section = [this](const char* title, const std::vector<std::string>& items) {
        if (items.empty()) return;
        out_ += std::string("\n") + title + ":\n";
        for (const std::string& item : items) out_ += "  " + item + "\n";
    };
    section("Notes", notes_);
    section("Warnings", warnings_);
    section("Errors", errors_);
    ConfigCheck check;
    check.warnings = static_cast<int>(warnings_.size());
    check.errors = static_cast<int>(errors_.size());
    out_ += "\n" + std::to_string(check.errors) + " error(s), " + std::to_string(check.warnings) + " warning(s)\n";
    // out_ is moved into the result and left empty, so the Checker has no report left after this.
    check.report = std::move(out_);
    return check;
}

}  // namespace

// A fresh Checker for each call, so no state carries over between folders.
ConfigCheck check_modules_folder(const std::string& folder) { return Checker(folder).run(); }

// Errors take precedence: a check with errors and warnings reports CHECK_ERRORS.
int check_status(const ConfigCheck& check) {
    if (check.errors) return CHECK_ERRORS;
    return check.warnings ? CHECK_WARNINGS : CHECK_CLEAN;
}
