/*
 * Turns the byte stream the modules write into LogEntry records. LogReader::feed cuts the bytes
 * into lines and keeps an unfinished line in partial_ until its newline arrives or finish is
 * called. take_line tells the kinds of line apart by prefix and quoted time; an extension header
 * waits in pending_entry_ until the next line gives its message. classify_message matches each
 * message against MESSAGE_FORMS to set rule, event, client, url and fields, and a line of no known
 * shape becomes an "unknown" entry. The remaining functions render finished entries as text or
 * JSON, count refusals and map file paths to site URLs.
 */
#include "tools/support/log_entries.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tools/support/gbk_text.h"

namespace {

// Filter line: this prefix, a 17-character quoted time, a tab, then the message on the same line.
constexpr std::string_view FILTER_PREFIX = "Bast:datetime=\"";
// Extension header: this prefix and the quoted time alone on a line; the message follows on the
// next line.
constexpr std::string_view EXTENSION_PREFIX = "VaruRodo:datetime=\"";
// Splitter line: this prefix, the quoted time, then SPLITTER_WORD and the message. Filter lines
// start with "Bast:", so they never match this prefix.
constexpr std::string_view SPLITTER_PREFIX = "datetime=\"";
constexpr std::string_view SPLITTER_WORD = " 错误 ";  // "error", the URL splitter's tag
// Stripped only when it ends the message and the message is longer than the mark, so a message
// that is just the mark stays whole.
constexpr std::string_view DETECT_ONLY_MARK = " (detect only)";

// One known message: its text with {name} where a value stands. A value runs
// to the first place where the text after it follows; the last one runs to
// the end of the message.
struct MessageForm {
    const char* form;
    // rule and event are copied unchanged into a matching entry; is_refusal treats the events
    // "block" and "refusal" as refusals.
    const char* rule;
    const char* event;
};

// The GBK texts are written here in UTF-8: messages are matched after
// conversion.
const MessageForm MESSAGE_FORMS[] = {
    // Quillgate
    {"access deny! ip={ip} url={url}", "flood", "block"},
    {"access deny again! ip={ip} url={url}", "flood", "refusal"},
    {"access ok again! ip={ip} url={url}", "flood", "release"},
    {"access deny cc! count_cc={count_cc} ip={ip} url={url}", "repeat", "block"},
    {"代理服务器请求不被允许,终止请求! ip={ip} url={url}", "proxy", "refusal"},
    {"请求方法{method}不被允许,终止请求! ip={ip} url={url}", "method", "refusal"},
    {"post数据过大,终止请求! ip={ip} url={url}", "post_size", "refusal"},
    {"sql注入攻击! ip={ip} url={url}", "injection", "refusal"},
    {"发生盗链.Referer={referer} baseurl:{url} dummy:{dummy}", "hotlink", "refusal"},
    {"盗链,拒绝访问.Referer={referer} url:{url}", "hotlink", "refusal"},
    {"禁止资源访问.UrlMap-Referer={referer} url:{path}", "suffix", "refusal"},
    {"reject conn! ip:{ip} port={port} path={path}", "download_cap", "refusal"},
    {"release! ip:{ip} port={port} conncount={conncount}", "download_cap", "release"},
    {"url too long, request ended! ip={ip} limit={limit}", "url_length", "refusal"},
    {"forwarding chain too long, request ended! ip={ip} url={url}", "forwarding_chain", "refusal"},
    {"Server status:{status} baseurl:{url} response content-type:{content_type}", "response",
     "response"},
    {"SplitPath() is error:path={path}", "url_split", "error"},
    {"fatal error!", "internal", "error"},
    {"filterproc im is null!", "internal", "error"},
    {"endrequest im is null!", "internal", "error"},
    {"do senddata allocmem failed!", "internal", "error"},
    {"cannot open {what}: {path}", "startup", "error"},
    {"cannot allocate {what}", "startup", "error"},
    {"config value cut: {key}", "startup", "note"},
    {"config entry ignored: {key} \"{entry}\" ({reason})", "startup", "note"},
    {"anti-cc list full ({limit} paths), ignored: {path}", "startup", "note"},
    {"client table full ({limit} addresses): new addresses are not screened", "capacity", "error"},
    // $refusal_log_limit: the refusals of one client in one minute that got no line.
    {"refusal lines held back! ip={ip} count={count} limit={limit}", "held_back", "refusal"},
    {"config: {text}", "startup", "note"},
    // Quillpost
    {"文件post", "multipart", "note"},
    {"tonum={tonum} curnum={curnum}", "form_post", "note"},
    {"post body too large:{size}", "post_size", "refusal"},
    {"post url too long:{length}", "url_length", "refusal"},
    {"errorno:{errorno}", "internal", "error"},
    {"io error!", "internal", "error"},
    {"exec error!", "internal", "error"},
};

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Expects two ASCII digits at at and at+1; iso_time checks them before it calls this.
int number_at(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// "MM/DD/YY HH:MM:SS" as "20YY-MM-DDTHH:MM:SS"; "" when it is not a moment.
std::string iso_time(std::string_view text) {
    // Fixed layout, e.g. "03/07/24 09:15:02": '/' at 2 and 5, a space at 8, ':' at 11 and 14.
    if (text.size() != 17 || text[2] != '/' || text[5] != '/' || text[8] != ' ' || text[11] != ':' ||
        text[14] != ':') {
        return "";
    }
    for (size_t at : {0, 3, 6, 9, 12, 15}) {
        if (!all_digits(text.substr(at, 2))) return "";
    }
    const int month = number_at(text, 0), day = number_at(text, 3);
    const int hour = number_at(text, 9), minute = number_at(text, 12), second = number_at(text, 15);
    // Day is not checked against the month, so 02/31 passes. Second may be 60 for a leap second.
    // Any YY is accepted.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return "";
    }
    char out[32];
    // "03/07/24 09:15:02" becomes "2024-03-07T09:15:02"; the year is always read as 20YY.
    snprintf(out, sizeof out, "20%.2s-%.2s-%.2sT%.8s", text.data() + 6, text.data(), text.data() + 3,
             text.data() + 9);
    return out;
}

// Matches `message` against `form`; fills `values` on success.
bool match_form(std::string_view form, std::string_view message,
                std::vector<std::pair<std::string, std::string>>* values) {
    values->clear();
    size_t at = 0;
    while (!form.empty()) {
        const size_t open = form.find('{');
        const std::string_view literal = form.substr(0, open);
        if (message.substr(at, literal.size()) != literal) return false;
        at += literal.size();
        // No slot left, so the literal must end the message exactly.
        if (open == std::string_view::npos) return at == message.size();
        const size_t close = form.find('}', open);
        const std::string name(form.substr(open + 1, close - open - 1));
        form.remove_prefix(close + 1);
        const size_t next_open = form.find('{');
        const std::string_view next = form.substr(0, next_open);
        size_t end = message.size();
        if (!next.empty()) {
            // The first occurrence wins, so a value that contains the following literal is cut
            // there, and the match may then fail.
            end = message.find(next, at);
            if (end == std::string_view::npos) return false;
        }
        values->emplace_back(name, std::string(message.substr(at, end - at)));
        at = end;
    }
    return at == message.size();
}

// No time and no log name; raw and message both hold the displayed line.
LogEntry unknown_entry(std::string_view line) {
    LogEntry entry;
    entry.raw = display_text(line);
    entry.message = entry.raw;
    entry.rule = "unknown";
    entry.event = "unknown";
    return entry;
}

// The datetime in double quotes at the start of `rest`; moves `rest` past
// the closing quote. "" when the quotes do not hold a moment.
std::string take_quoted_time(std::string_view* rest) {
    // The caller has already consumed the opening quote, so the closing quote sits at index 17. On
    // failure rest is left unmoved.
    if (rest->size() < 18 || (*rest)[17] != '"') return "";
    std::string time = iso_time(rest->substr(0, 17));
    if (!time.empty()) rest->remove_prefix(18);
    return time;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Clears rule, event and fields before matching, but not client or url.
void classify_message(LogEntry* entry) {
    entry->rule = "unknown";
    entry->event = "unknown";
    entry->fields.clear();
    // With $detect_only the filter logs its refusals with this mark and serves
    // the request.
    std::string_view message = entry->message;
    // A refusal logged with $detect_only still gets its rule and event. The detect_only field
    // keeps is_refusal from counting it.
    const bool detect_only = message.size() > DETECT_ONLY_MARK.size() &&
                             message.substr(message.size() - DETECT_ONLY_MARK.size()) == DETECT_ONLY_MARK;
    if (detect_only) message.remove_suffix(DETECT_ONLY_MARK.size());
    std::vector<std::pair<std::string, std::string>> values;
    // The first matching form wins, so table order decides between forms that could both match.
    for (const MessageForm& form : MESSAGE_FORMS) {
        if (!match_form(form.form, message, &values)) continue;
        if (detect_only) entry->fields.emplace_back("detect_only", "1");
        entry->rule = form.rule;
        entry->event = form.event;
        for (auto& [name, value] : values) {
            if (name == "ip") {
                entry->client = value;
            } else if (name == "url") {
                // A path (a refused suffix, a refused download) is the file's
                // on the server, not a URL: it stays among the fields.
                entry->url = value;
            } else {
                entry->fields.emplace_back(name, value);
            }
        }
        return;
    }
}

// Moves the waiting entry out and resets it, so the next header starts from an empty LogEntry.
void LogReader::flush_pending(std::vector<LogEntry>* out) {
    if (!pending_) return;
    pending_ = false;
    classify_message(&pending_entry_);
    out->push_back(std::move(pending_entry_));
    pending_entry_ = LogEntry{};
}

void LogReader::take_line(std::string_view line, std::vector<LogEntry>* out) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;  // the second line end of a message that ended in its own

    if (starts_with(line, EXTENSION_PREFIX)) {
        std::string_view rest = line.substr(EXTENSION_PREFIX.size());
        std::string time = take_quoted_time(&rest);
        // A header only when nothing follows the quote. Otherwise the line falls through and may
        // become a waiting header's message or an unknown entry.
        if (!time.empty() && rest.empty()) {
            flush_pending(out);
            pending_ = true;
            pending_entry_.log = "VaruRodo";
            pending_entry_.time = std::move(time);
            pending_entry_.raw = display_text(line);
            return;
        }
    }
    // Any line after a header is its message, unless it starts a filter line. In that case the
    // header is flushed with an empty message and classified "unknown".
    if (pending_ && !starts_with(line, FILTER_PREFIX)) {
        // The extension's message line.
        pending_entry_.message = display_text(line);
        pending_entry_.raw += '\n';
        pending_entry_.raw += pending_entry_.message;
        flush_pending(out);
        return;
    }
    flush_pending(out);
    if (starts_with(line, FILTER_PREFIX)) {
        std::string_view rest = line.substr(FILTER_PREFIX.size());
        std::string time = take_quoted_time(&rest);
        // The tab after the quote is required; without it the line is not taken as a filter line.
        if (!time.empty() && starts_with(rest, "\t")) {
            LogEntry entry;
            entry.log = "Bastiel";
            entry.time = std::move(time);
            entry.raw = display_text(line);
            entry.message = display_text(rest.substr(1));
            classify_message(&entry);
            out->push_back(std::move(entry));
            return;
        }
    }
    if (starts_with(line, SPLITTER_PREFIX)) {
        std::string_view rest = line.substr(SPLITTER_PREFIX.size());
        std::string time = take_quoted_time(&rest);
        // Converted first, because SPLITTER_WORD is written in UTF-8 and the log holds GBK.
        const std::string shown = display_text(rest);
        if (!time.empty() && starts_with(shown, SPLITTER_WORD)) {
            LogEntry entry;
            entry.log = "Bastiel";
            entry.time = std::move(time);
            entry.raw = display_text(line);
            entry.message = shown.substr(SPLITTER_WORD.size());
            classify_message(&entry);
            out->push_back(std::move(entry));
            return;
        }
    }
    out->push_back(unknown_entry(line));
}

// Lines may span calls. feed("abc") then feed("d\nx") calls take_line("abcd") and leaves "x" in
// partial_.
void LogReader::feed(std::string_view bytes, std::vector<LogEntry>* out) {
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(bytes);
            return;
        }
        if (partial_.empty()) {
            take_line(bytes.substr(0, end), out);
        } else {
            partial_.append(bytes.substr(0, end));
            take_line(partial_, out);
            partial_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
}

// Handles a last line that has no newline, then flushes a header that is still waiting, leaving
// the reader empty.
void LogReader::finish(std::vector<LogEntry>* out) {
    if (!partial_.empty()) {
        const std::string last = std::move(partial_);
        partial_.clear();
        take_line(last, out);
    }
    flush_pending(out);
}

// A header and its message become one line, joined by a tab.
std::string entry_text(const LogEntry& entry) {
    std::string text = entry.raw;
    for (char& c : text) {
        if (c == '\n') c = '\t';
    }
    return text;
}

// Bytes at or above 0x80 are copied unchanged; the texts in an entry are already UTF-8 from
// display_text.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", byte);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string entry_json(const LogEntry& entry) {
    // Unknown lines have no time, which is written as JSON null.
    std::string out = "{\"time\":" + (entry.time.empty() ? std::string("null") : json_string(entry.time));
    out += ",\"log\":" + json_string(entry.log);
    out += ",\"rule\":" + json_string(entry.rule);
    out += ",\"event\":" + json_string(entry.event);
    out += ",\"client\":" + json_string(entry.client);
    out += ",\"url\":" + json_string(entry.url);
    out += ",\"fields\":{";
    for (size_t i = 0; i < entry.fields.size(); ++i) {
        if (i) out += ',';
        out += json_string(entry.fields[i].first) + ":" + json_string(entry.fields[i].second);
    }
    out += "},\"message\":" + json_string(entry.message);
    out += ",\"raw\":" + json_string(entry.raw) + "}";
    return out;
}

bool is_detect_only(const LogEntry& entry) {
    for (const auto& [name, value] : entry.fields) {
        if (name == "detect_only") return true;
    }
    return false;
}

// A held_back line stands for `count` refusals; every other refusal counts as 1.
int64_t refusals_counted(const LogEntry& entry) {
    if (!is_refusal(entry)) return 0;
    if (entry.rule != "held_back") return 1;
    for (const auto& [name, value] : entry.fields) {
        if (name != "count") continue;
        int64_t count = 0;
        for (char c : value) {
            // Stops before count*10 could overflow int64. A non-digit or an oversized value counts
            // as 1, and so does an empty value or 0 (see below).
            if (c < '0' || c > '9' || count > 1000000000000) return 1;
            count = count * 10 + (c - '0');
        }
        return count > 0 ? count : 1;
    }
    return 1;
}

bool is_refusal(const LogEntry& entry) {
    return (entry.event == "block" || entry.event == "refusal") && !is_detect_only(entry);
}

// Returns the first field with this name. An absent field and an empty value both give "".
std::string field_value(const LogEntry& entry, std::string_view name) {
    for (const auto& [field, value] : entry.fields) {
        if (field == name) return value;
    }
    return "";
}

namespace {

// Folders of `path` as one text with '/' between them, without a trailing
// separator.
std::string forward_slashes(std::string_view path) {
    // E.g. "C:\inetpub\wwwroot\" becomes "C:/inetpub/wwwroot".
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // ASCII-only case folding through tolower.
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

// Trace: root "C:\inetpub\wwwroot" and path "c:\InetPub\wwwroot\img\a.gif" give "/img/a.gif". An
// empty root gives "".
std::string site_url_of(std::string_view path, std::string_view root) {
    if (root.empty()) return "";
    const std::string file = forward_slashes(path), folder = forward_slashes(root);
    // The path must extend past the root by a '/' and at least one character, so the root itself
    // or "root/" gives "".
    if (file.size() <= folder.size() + 1 || file[folder.size()] != '/') return "";
    // A Windows folder ("C:\inetpub\wwwroot") names its files without regard
    // to letter case.
    const bool windows = folder.size() >= 2 && folder[1] == ':';
    const std::string_view head(file.data(), folder.size());
    if (windows ? !same_letters(head, folder) : head != folder) return "";
    return file.substr(folder.size());
}

// Only suffix and download_cap entries log a file path instead of a URL. An entry that already has
// a url keeps it.
void give_file_its_url(LogEntry* entry, std::string_view root) {
    if (!entry->url.empty()) return;
    const std::string path = field_value(*entry, "path");
    if (!path.empty() && (entry->rule == "suffix" || entry->rule == "download_cap")) {
        entry->url = site_url_of(path, root);
    }
}
