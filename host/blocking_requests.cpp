/*
 * Reads the modules folder's system.ini for the download suffixes to block and whether the HTML
 * stages are on, then answers per request whether a path may be blocked or a content type passes
 * through those stages. Settings are matched on each line read; a missing file gives empty rules,
 * so nothing is blocked.
 */
#include "host/blocking_requests.h"

#include <cstdio>
#include <cstdlib>

#include "common/content_type.h"
#include "common/setting_value.h"
#include "common/text_utils.h"
#include "host/request_target.h"

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

BlockingRules load_blocking_rules(const std::string& modules_dir) {
    BlockingRules rules;
    std::string path = modules_dir + "/system.ini";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return rules;
    // A line longer than the buffer is read in pieces, each matched as a line of its own.
    static char line[CONFIG_LINE_SIZE];
    char value[SETTING_VALUE_SIZE];
    bool control = false;
    bool html_stages = false;
    std::vector<std::string> suffixes;
    while (std::fgets(line, sizeof line, file)) {
        // Any nonzero value on any line turns the setting on; a later zero does not turn it off.
        if (setting_value(line, "$allow_download_control", value, sizeof value) != SETTING_ABSENT &&
            parse_decimal(value) != 0)
            control = true;
        for (const char* key : {"$allow_ad", "$allow_filt"})
            if (setting_value(line, key, value, sizeof value) != SETTING_ABSENT && parse_decimal(value) != 0)
                html_stages = true;
        // Each such line adds suffixes. ".EXE,,.zip" gives ".exe" and ".zip"; empty entries are
        // skipped, and spaces are kept as part of an entry.
        if (setting_value(line, "$download_suffix_name", value, sizeof value) != SETTING_ABSENT) {
            std::string_view list = value;
            for (size_t start = 0; start <= list.size();) {
                size_t comma = list.find(',', start);
                if (comma == std::string_view::npos) comma = list.size();
                std::string entry = lower(list.substr(start, comma - start));
                if (!entry.empty()) suffixes.push_back(entry);
                start = comma + 1;
            }
        }
    }
    std::fclose(file);
    // Without download control the suffix list stays empty, so may_block always answers false.
    if (control) rules.download_suffixes = std::move(suffixes);
    rules.html_stages = html_stages;
    return rules;
}

bool may_block(const BlockingRules& rules, std::string_view url_path) {
    if (rules.download_suffixes.empty()) return false;
    std::string decoded;
    if (!percent_decode_path(url_path, decoded)) return false;  // answered 400 without a pause
    decoded = lower(decoded);
    // A folder is served its default document.
    size_t slash = decoded.rfind('/');
    // A last segment without a dot may be a folder. For "/docs/" the search from the last slash
    // finds no dot, so a suffix ".htm" matches through index.htm.
    bool maybe_folder = decoded.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos;
    for (const std::string& suffix : rules.download_suffixes) {
        if (ends_with(decoded, suffix)) return true;
        if (maybe_folder && (ends_with("index.htm", suffix) || ends_with("index.html", suffix)))
            return true;
    }
    return false;
}

bool html_stages_apply(const BlockingRules& rules, std::string_view content_type) {
    // The filter's own rule. A type too long for the filter's buffer, which
    // the filter reads as empty, counts here all the same.
    return rules.html_stages && is_html_content_type(content_type.data(), content_type.size());
}
