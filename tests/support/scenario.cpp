/*
 * Plays a scenario text against the filter and extension modules and checks what happens against
 * its expect blocks. parse_directives splits the text into keyword lines, each with its indented
 * block. ScenarioRun::play handles them in order. The first action starts the modules. Requests go
 * to a FilterTestServer or an ExtensionTestServer, which append transcript lines to pending_, and
 * the logs of the module folder are polled into the same list. Each expect block must match
 * pending_ exactly and then empties it. Lines left over after the last block fail the run, and the
 * temporary folder is removed when the run is destroyed.
 */
#include "tests/support/scenario.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/word_lists.h"
#include "tests/support/module_loader.h"
#include "tests/support/scenario_files.h"
#include "tests/support/scenario_text.h"

namespace {

// ---- reading the file ------------------------------------------------------------

struct BlockLine {
    // The 1-based line of the scenario text, used in failure messages.
    int number;
    std::string text;
};

struct Directive {
    int number;
    std::string keyword;
    // The rest of the keyword line, trimmed; it is empty when the line holds only the keyword.
    std::string rest;
    std::vector<BlockLine> block;
};

// An empty line also counts as blank.
bool is_blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }
// A line of blanks alone counts as indented as well, which is why callers also test is_blank.
bool is_indented(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Only spaces and tabs are removed; for example "  a b \t" becomes "a b".
std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Splits "keyword rest of line" at the first run of blanks.
void split_keyword(const std::string& text, std::string* keyword, std::string* rest) {
    // For example "request GET /x" gives the keyword "request" and the rest "GET /x". With no
    // blank, substr(0, npos) takes the whole line and the rest is empty.
    std::string line = trim(text);
    size_t blank = line.find_first_of(" \t");
    *keyword = line.substr(0, blank);
    *rest = blank == std::string::npos ? "" : trim(line.substr(blank));
}

// Splits on any whitespace, so several blanks between words make no empty words.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Returns 1 on success. Returns 0 with `error` prefixed by the 1-based line number. A trailing
// '\r' is removed from each line, so CRLF and LF texts parse alike.
int parse_directives(const std::string& text, std::vector<Directive>* directives, std::string* error) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    for (size_t i = 0; i < lines.size();) {
        const std::string& head = lines[i];
        // A '#' counts as a comment only in the first column. head[0] cannot be read on an empty
        // line, because an empty line is blank and skipped first.
        if (is_blank(head) || head[0] == '#') {
            ++i;
            continue;
        }
        if (is_indented(head)) {
            *error = std::to_string(i + 1) + ": indented line without a directive above it";
            return 0;
        }
        Directive directive;
        directive.number = static_cast<int>(i + 1);
        split_keyword(head, &directive.keyword, &directive.rest);
        // The blocks of file and dict keep their layout: blank lines, '#' lines and any
        // indentation beyond the first line's.
        bool keeps_layout = directive.keyword == "file" || directive.keyword == "dict";
        size_t next = i + 1;
        size_t last_content = i;
        // A block runs over indented and blank lines up to the first non-blank line at the margin.
        // last_content ends at the last indented line, so trailing blank lines fall outside the
        // block and are skipped at the top level.
        for (size_t k = i + 1; k < lines.size(); ++k) {
            if (is_indented(lines[k]) && !is_blank(lines[k])) {
                last_content = k;
                continue;
            }
            if (!is_blank(lines[k])) break;
        }
        std::string indent;
        for (size_t k = i + 1; k <= last_content; ++k) {
            const std::string& body = lines[k];
            if (keeps_layout) {
                // The first non-blank body line sets the indent that is removed from every line.
                // For example, "    a" followed by "      b" gives "a" and "  b". A line that
                // lacks that indent is trimmed instead.
                if (indent.empty() && !is_blank(body)) indent = body.substr(0, body.find_first_not_of(" \t"));
                std::string content = body.compare(0, indent.size(), indent) == 0
                                          ? body.substr(indent.size())
                                          : trim(body);
                // A blank line inside the block becomes an empty line, not a line of blanks.
                if (is_blank(body)) content.clear();
                directive.block.push_back({static_cast<int>(k + 1), content});
                continue;
            }
            std::string content = trim(body);
            // Other directives drop blank lines and '#' lines from their blocks and trim each
            // line.
            if (content.empty() || content[0] == '#') continue;
            directive.block.push_back({static_cast<int>(k + 1), content});
        }
        next = last_content + 1;
        directives->push_back(std::move(directive));
        i = next;
    }
    return 1;
}

// ---- the logs of the module folder -----------------------------------------------

// Turns what the *.log files of the folder gained into transcript lines. The
// whole content seen so far is kept, so that a log that was emptied and
// written again (at a restart) is read again from its start.
class LogWatcher {
  public:
    void set_folder(const std::string& folder) { folder_ = folder; }
    // Marks bytes the runner wrote into a log itself as already seen, so poll does not report
    // them, and drops any unfinished line.
    void set_seen(const std::string& name, const std::string& bytes) {
        seen_[name] = bytes;
        tail_[name].clear();
    }

    // For each *.log file: nothing happens when the size is unchanged or unknown. When the file
    // still begins with what was seen, only the new suffix is fresh. Otherwise the file was
    // rewritten, so all of it is fresh and the unfinished line is dropped. Complete lines become
    // "log NAME text", and the remainder waits in tail_.
    void poll(EventLines& lines) {
        for (const std::string& name : list_files_with_suffix(folder_, ".log")) {
            std::string& seen = seen_[name];
            int64_t size = file_size_of(folder_ + name);
            if (size < 0 || size == static_cast<int64_t>(seen.size())) continue;
            std::string now = read_file_from(folder_ + name, 0);
            std::string fresh;
            if (now.size() >= seen.size() && now.compare(0, seen.size(), seen) == 0) {
                fresh = now.substr(seen.size());
            } else {
                fresh = now;
                tail_[name].clear();
            }
            seen = now;
            std::string pending = tail_[name] + fresh;
            size_t start = 0;
            // For example, a tail of "ab" plus fresh "c\nd" emits "abc" and keeps "d".
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                lines.push_back(transcript_line("log " + name + " " + masked(pending.substr(start, end - start))));
            tail_[name] = pending.substr(start);
        }
    }

    // Lines left without their line feed, once the module has stopped.
    void flush(EventLines& lines) {
        // Reports each unfinished line once, as log-partial, and then clears it.
        for (auto& [name, tail] : tail_) {
            if (tail.empty()) continue;
            lines.push_back(transcript_line("log-partial " + name + " " + masked(tail)));
            tail.clear();
        }
    }

  private:
    // The date and time, and the temporary folder (as "<folder>/"), are
    // masked so that a transcript is the same on every run.
    std::string masked(const std::string& line) const {
        // The search resumes after each replacement, so the inserted text is never scanned again.
        std::string out = mask_log_datetime(line);
        for (size_t at = find_ignore_case(out, folder_, 0); at != std::string::npos;
             at = find_ignore_case(out, folder_, at)) {
            out.replace(at, folder_.size(), "<folder>/");
            at += 9;
        }
        return out;
    }

    // Lowers ASCII letters only, so folder paths that differ in case still match. An empty part
    // returns npos, so masked never loops on it.
    static size_t find_ignore_case(const std::string& text, const std::string& part, size_t from) {
        if (part.empty()) return std::string::npos;
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        for (size_t i = from; i + part.size() <= text.size(); ++i) {
            size_t k = 0;
            while (k < part.size() && lower(text[i + k]) == lower(part[k])) ++k;
            if (k == part.size()) return i;
        }
        return std::string::npos;
    }

    std::string folder_;
    // The whole content of each log as last read, keyed by file name.
    std::map<std::string, std::string> seen_;
    // The text after each log's last line feed, not yet reported.
    std::map<std::string, std::string> tail_;
};

// ---- comparing -------------------------------------------------------------------

struct ExpectedLine {
    int number;
    std::string text;       // as written
    // Either the written line run through canonical_line, or a served line as built.
    std::string canonical;  // as compared
};

// What "served PATH" in an expect block stands for: a page served plainly by
// the filter, from URL_MAP to its one raw block. The response has no other
// header and no body, so the log line shows an empty content type.
std::vector<std::string> served_lines(const std::string& site_root, const std::string& path) {
    // For example, "/a/b.htm" under the root "C:\site" gives the physical path "C:\site\a\b.htm".
    std::string physical = path;
    std::replace(physical.begin(), physical.end(), '/', '\\');
    return {
        transcript_line("url_map " + site_root + physical + " -> next"),
        transcript_line("send_response 200 -> next"),
        transcript_line("set-header Server: myserver"),
        transcript_line("log Bastiel.log Bast:datetime=\"<date>\"\tServer status:200 baseurl:" + path +
                        " response content-type:\r\r"),
        transcript_line("raw 1 -> next: HTTP/1.1 200 OK\r\nServer: myserver\r\n\r\n"),
    };
}

// Longest-common-subsequence listing of expected against actual lines: each
// line with its scenario line number, '-' for expected lines that did not
// happen, '+' for lines that happened unexpectedly.
std::string difference(const std::vector<ExpectedLine>& expected, const EventLines& actual) {
    size_t n = expected.size();
    size_t m = actual.size();
    // common[i][j] is the longest common subsequence of expected[i..] and actual[j..]. It is
    // filled from the bottom right, so each cell reads cells that are already set.
    std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            common[i][j] = expected[i].canonical == actual[j] ? common[i + 1][j + 1] + 1
                                                              : std::max(common[i + 1][j], common[i][j + 1]);
    auto numbered = [](char mark, int number, const std::string& text) {
        std::string label = number ? std::to_string(number) : "";
        // The label is padded to six columns, or followed by one blank when it is longer. '+'
        // lines pass 0 and so get an empty label.
        return std::string("  ") + mark + " " + label + std::string(label.size() < 6 ? 6 - label.size() : 1, ' ') +
               text + "\n";
    };
    std::string out = "  ('-' expected but missing, '+' not expected; numbers are scenario lines)\n";
    size_t i = 0;
    size_t j = 0;
    // Matching lines are shared. Otherwise the expected line is dropped as '-' whenever that keeps
    // a common run at least as long, so '-' lines come before '+' lines at the same place.
    while (i < n || j < m) {
        if (i < n && j < m && expected[i].canonical == actual[j]) {
            out += numbered(' ', expected[i].number, actual[j]);
            ++i;
            ++j;
        } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
            out += numbered('-', expected[i].number, expected[i].text);
            ++i;
        } else {
            out += numbered('+', 0, actual[j]);
            ++j;
        }
    }
    return out;
}

// ---- playing ---------------------------------------------------------------------

struct Connection {
    std::string address;
    int port = 0;
    bool secure = false;
    // Null until a request opens the connection, and again after close or stop.
    FilterConnection* live = nullptr;
};

// STOPPED differs from NOT_STARTED: ensure_running refuses to restart stopped modules, so only
// start or restart brings them back.
enum class RunState { NOT_STARTED, RUNNING, STOPPED };

class ScenarioRun {
  public:
    ScenarioRun(std::string name, const ScenarioModules& modules) : name_(std::move(name)), modules_(modules) {}
    // Stops the modules and removes the temporary folder, whether the run passed, failed or
    // stopped early.
    ~ScenarioRun() { clean_up(); }

    int run(const std::string& text);
    const std::string& report() const { return report_; }

  private:
    // Appends "name:line: message" and marks the run failed. It always returns false, so a caller
    // can return it to stop the run.
    bool fail(int line, const std::string& message) {
        report_ += name_ + ":" + std::to_string(line) + ": " + message + "\n";
        failed_ = true;
        return false;
    }

    bool play(const Directive& directive);
    bool set_up(const Directive& directive);
    bool write_file(const Directive& directive);
    bool write_dictionary(const Directive& directive);
    bool declare_connection(const Directive& directive);
    bool play_request(const Directive& directive);
    bool play_extension(const Directive& directive);
    bool compare(const Directive& directive);
    bool ensure_running(int line);
    bool start(int line);
    void stop(EventLines& lines);
    FilterConnection* live_connection(const std::string& name);
    void clean_up();

    // Base 0 accepts "0x10" and octal "010". The whole text must be used, so "12ms" fails. Parse
    // and range errors thrown by stoll land in the catch and become a failure.
    int number(const std::string& text, int line, long long* value) {
        try {
            size_t used = 0;
            *value = std::stoll(text, &used, 0);
            if (used == text.size()) return 1;
        } catch (...) {
        }
        fail(line, "not a number: '" + text + "'");
        return 0;
    }

    // "body TEXT" appends the text; "body-repeat COUNT TEXT" appends it COUNT times.
    bool append_body(const std::string& key, const std::string& rest, int line, std::string* body) {
        // For example, "body-repeat 3 ab" appends "ababab". A count of 0 or less appends nothing.
        std::string count = "1", piece = rest, bytes;
        long long times = 1;
        if (key == "body-repeat") split_keyword(rest, &count, &piece);
        if (!number(count, line, &times) || !text_of(piece, line, &bytes)) return false;
        for (long long i = 0; i < times; ++i) *body += bytes;
        return true;
    }

    // On failure `bytes` is left unchanged and the unescape error is reported at `line`.
    bool text_of(const std::string& text, int line, std::string* bytes) {
        std::string error;
        std::string out;
        if (!unescape_text(text, &out, &error)) return fail(line, error);
        *bytes = out;
        return true;
    }

    std::string name_;
    ScenarioModules modules_;
    std::string folder_;       // the module folder
    // The folder removed at the end; it differs from folder_ only after module-folder.
    std::string root_folder_;  // the temporary folder that holds it
    bool has_title_ = false;
    bool filter_ = false;
    bool extension_ = false;
    bool both_ = false;
    bool show_version_ = false;
    bool show_alloc_ = false;
    bool show_reads_ = false;
    std::string site_root_ = "C:\\site";
    RunState state_ = RunState::NOT_STARTED;
    LoadedModule* filter_library_ = nullptr;
    LoadedModule* extension_library_ = nullptr;
    // The path of the module file copied into the folder, kept so that a restart loads the same
    // copy.
    std::string filter_copy_;
    std::string extension_copy_;
    FilterModuleTable filter_table_{};
    ExtensionModuleTable extension_table_{};
    std::unique_ptr<FilterTestServer> filter_server_;
    std::unique_ptr<ExtensionTestServer> extension_server_;
    std::map<std::string, Connection> connections_;
    LogWatcher logs_;
    // Transcript lines gathered since the last expect block.
    EventLines pending_;
    // The line of the last expect block, where leftover lines are reported; 0 before any block.
    int last_expect_ = 0;
    bool failed_ = false;
    std::string report_;
};

int ScenarioRun::run(const std::string& text) {
    std::vector<Directive> directives;
    std::string error;
    // A parse error ends the run before any folder is made or module is touched.
    if (!parse_directives(text, &directives, &error)) {
        report_ = name_ + ":" + error + "\n";
        return 0;
    }
    folder_ = make_scenario_folder();
    root_folder_ = folder_;
    if (folder_.empty()) {
        report_ = name_ + ": cannot make a temporary folder\n";
        return 0;
    }
    logs_.set_folder(folder_);
    // Every run has a "default" connection, used by requests and ext that name no other.
    connections_["default"] = Connection{"10.0.0.1", 1025, false, nullptr};
    for (const Directive& directive : directives) {
        // A directive that returns false ends the run at once. A failed expect block returns true,
        // so the directives after it still play.
        if (!play(directive)) return 0;
    }
    if (!has_title_) fail(1, "the scenario has no title");
    // Catches log lines written after the last directive, which would otherwise escape the
    // leftover check.
    if (state_ == RunState::RUNNING) logs_.poll(pending_);
    if (!pending_.empty()) {
        std::string lines;
        for (const auto& line : pending_) lines += "  +       " + line + "\n";
        fail(last_expect_, "transcript lines after the last expect block:\n" + lines);
    }
    return failed_ ? 0 : 1;
}

bool ScenarioRun::play(const Directive& d) {
    const std::string& k = d.keyword;
    bool takes_block = k == "file" || k == "dict" || k == "request" || k == "ext" || k == "expect";
    // Only these five keywords may have indented lines below them.
    if (!takes_block && !d.block.empty())
        return fail(d.block.front().number, "'" + k + "' takes no indented lines below it");
    if (k == "title") {
        // A title line with no text counts as no title.
        has_title_ = !d.rest.empty();
        return true;
    }
    if (k == "module" || k == "site-root" || k == "show" || k == "module-folder") return set_up(d);
    if (k == "file") return write_file(d);
    if (k == "dict") return write_dictionary(d);
    if (k == "connection") return declare_connection(d);
    if (k == "request") return play_request(d);
    if (k == "ext") return play_extension(d);
    if (k == "expect") return compare(d);
    if (k == "sleep") {
        long long ms = 0;
        // Starts the modules if needed, waits, then polls the logs, so lines written during the
        // wait show up in the next expect block.
        if (!ensure_running(d.number) || !number(d.rest, d.number, &ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        logs_.poll(pending_);
        return true;
    }
    // finish releases a held request. close also finishes any held request before closing, and
    // clears live even when the server has already closed the connection, so the next request
    // opens it again.
    if (k == "finish" || k == "close") {
        if (!ensure_running(d.number)) return false;
        if (!filter_) return fail(d.number, k + " needs the filter module");
        auto found = connections_.find(d.rest);
        if (found == connections_.end()) return fail(d.number, "no connection named '" + d.rest + "'");
        FilterConnection* live = found->second.live;
        if (k == "finish") {
            if (!live || !filter_server_->has_held_request(live))
                return fail(d.number, "no request is held on '" + d.rest + "'");
            filter_server_->finish_request(live, pending_);
            return true;
        }
        if (live && filter_server_->is_open(live)) {
            if (filter_server_->has_held_request(live)) filter_server_->finish_request(live, pending_);
            filter_server_->close_connection(live, pending_);
        }
        found->second.live = nullptr;
        return true;
    }
    if (k == "stop" || k == "restart") {
        if (!ensure_running(d.number)) return false;
        stop(pending_);
        // stop returns here. restart starts again at once; start is allowed after STOPPED because
        // start itself does not check the state.
        return k == "stop" || start(d.number);
    }
    if (k == "start") {
        if (state_ == RunState::RUNNING) return fail(d.number, "the modules are already running");
        return start(d.number);
    }
    return fail(d.number, "unknown directive '" + k + "'");
}

bool ScenarioRun::set_up(const Directive& d) {
    // Holds after a stop as well, because the state never returns to NOT_STARTED.
    if (state_ != RunState::NOT_STARTED) return fail(d.number, d.keyword + " must come before the first action");
    if (d.keyword == "module") {
        if (d.rest == "filter") {
            filter_ = true;
        } else if (d.rest == "extension") {
            extension_ = true;
        } else if (d.rest == "both") {
            filter_ = extension_ = both_ = true;
        } else {
            return fail(d.number, "module must be filter, extension or both");
        }
        return true;
    }
    if (d.keyword == "site-root") return text_of(d.rest, d.number, &site_root_);
    if (d.keyword == "module-folder") {
        // The modules live one folder further down; the temporary folder is
        // still the one removed at the end.
        std::string name;
        if (!text_of(d.rest, d.number, &name)) return false;
        // folder_ differs from root_folder_ only once module-folder has run, which makes it usable
        // once.
        if (name.empty() || folder_ != root_folder_) return fail(d.number, "module-folder needs a name and comes once");
        std::string below = make_sub_folder(folder_, name);
        if (below.empty()) return fail(d.number, "cannot make the folder " + d.rest);
        folder_ = below;
        logs_.set_folder(folder_);
        return true;
    }
    for (const std::string& what : split_words(d.rest)) {
        if (what == "version") {
            show_version_ = true;
        } else if (what == "alloc") {
            show_alloc_ = true;
        } else if (what == "reads") {
            show_reads_ = true;
        } else {
            return fail(d.number, "show knows version, alloc and reads, not '" + what + "'");
        }
    }
    return true;
}

// The options after the name are crlf, raw (no line ending), gbk and scramble. For example, "file
// a.txt crlf" with block lines "x" and "y" writes "x\r\ny\r\n". A later option overrides an
// earlier line-ending option.
bool ScenarioRun::write_file(const Directive& d) {
    std::vector<std::string> words = split_words(d.rest);
    if (words.empty()) return fail(d.number, "file needs a name");
    std::string ending = "\n";
    bool gbk = false;
    bool scramble = false;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "crlf") {
            ending = "\r\n";
        } else if (words[i] == "raw") {
            ending.clear();
        } else if (words[i] == "gbk") {
            gbk = true;
        } else if (words[i] == "scramble") {
            scramble = true;
        } else {
            return fail(d.number, "unknown file option '" + words[i] + "'");
        }
    }
    std::string bytes;
    for (const BlockLine& line : d.block) {
        std::string piece;
        if (gbk) {
            // gbk lines go through gbk_text as written, without unescaping.
            piece = gbk_text(line.text);
        } else if (!text_of(line.text, line.number, &piece)) {
            return false;
        }
        bytes += piece + ending;
    }
    // Scrambling applies to the whole file, line endings included.
    if (scramble) {
        std::string stored(bytes.size(), '\0');
        scramble_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                       reinterpret_cast<unsigned char*>(stored.data()), static_cast<int>(bytes.size()));
        bytes = stored;
    }
    if (!write_scenario_file(folder_, words[0], bytes)) return fail(d.number, "cannot write " + words[0]);
    // If the test writes a top-level .log file, the watcher takes its content as already seen, so
    // the write does not come back as log lines. Files in subfolders are not listed.
    bool top_level = words[0].find_first_of("/\\") == std::string::npos;
    if (top_level && !list_files_with_suffix(folder_, ".log").empty()) {
        for (const std::string& name : list_files_with_suffix(folder_, ".log"))
            if (name == words[0]) logs_.set_seen(name, bytes);
    }
    return true;
}

bool ScenarioRun::write_dictionary(const Directive& d) {
    if (d.rest.empty() || split_words(d.rest).size() != 1) return fail(d.number, "dict needs one file name");
    std::string plain;
    for (const BlockLine& line : d.block) {
        // Each entry is converted by gbk_text and ended by a NUL byte, and then the whole list is
        // scrambled.
        plain += gbk_text(line.text);
        plain += '\0';
    }
    std::string stored(plain.size(), '\0');
    scramble_bytes(reinterpret_cast<const unsigned char*>(plain.data()),
                   reinterpret_cast<unsigned char*>(stored.data()), static_cast<int>(plain.size()));
    if (!write_scenario_file(folder_, d.rest, stored)) return fail(d.number, "cannot write " + d.rest);
    return true;
}

bool ScenarioRun::declare_connection(const Directive& d) {
    std::vector<std::string> words = split_words(d.rest);
    if (words.size() < 3 || words.size() > 4 || (words.size() == 4 && words[3] != "secure"))
        return fail(d.number, "connection NAME ADDRESS PORT [secure]");
    long long port = 0;
    if (!number(words[2], d.number, &port)) return false;
    Connection& connection = connections_[words[0]];
    if (connection.live) return fail(d.number, "connection '" + words[0] + "' is already in use");
    connection = Connection{words[1], static_cast<int>(port), words.size() == 4, nullptr};
    return ensure_running(d.number);
}

// The live server connection of that name, opened (again) when it is closed.
FilterConnection* ScenarioRun::live_connection(const std::string& name) {
    // operator[] creates an entry for an unknown name. A connection that the server has closed is
    // reopened with the stored address, port and secure flag.
    Connection& connection = connections_[name];
    if (!connection.live || !filter_server_->is_open(connection.live))
        connection.live = filter_server_->open_connection(connection.address, connection.port, connection.secure);
    return connection.live;
}

// "whole" gives an empty list. For example, "head, 10, 5" gives BLOCK_HEAD, 10 and 5. Each item
// must be digits only and positive. Any other input, or an empty list, returns false.
bool parse_block_sizes(const std::string& text, std::vector<int>* sizes) {
    sizes->clear();
    if (text == "whole") return true;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = trim(item);
        if (item == "head") {
            sizes->push_back(BLOCK_HEAD);
            continue;
        }
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) return false;
        int size = std::stoi(item);
        if (size <= 0) return false;
        sizes->push_back(size);
    }
    return !sizes->empty();
}

// "NAME: VALUE" of header lines.
bool split_header(const std::string& text, HeaderLine* header) {
    // Splits at the first colon, so "X: a:b" gives the name "X" and the value "a:b". A line that
    // starts with a colon is refused.
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    header->name = trim(text.substr(0, colon));
    header->value = trim(text.substr(colon + 1));
    return true;
}

bool ScenarioRun::play_request(const Directive& d) {
    if (!ensure_running(d.number)) return false;
    if (!filter_) return fail(d.number, "request needs the filter module (module filter or both)");
    std::vector<std::string> words = split_words(d.rest);
    std::string connection_name = "default";
    // The first word names a connection only when there are three or more words and it is a
    // declared name. So "request c2 GET /a" uses c2, while "request GET /a HTTP/1.0" uses default.
    if (words.size() >= 3 && connections_.count(words[0])) {
        connection_name = words[0];
        words.erase(words.begin());
    }
    if (words.size() < 2 || words.size() > 3) return fail(d.number, "request [CONNECTION] METHOD URL [VERSION]");
    FilterRequest request;
    request.method = words[0];
    if (!text_of(words[1], d.number, &request.url)) return false;
    if (words.size() == 3) request.version = words[2];
    // Response headers wait until the whole block is read, so {body-length} counts body lines that
    // appear below them.
    std::vector<std::pair<int, HeaderLine>> response_headers;
    for (const BlockLine& line : d.block) {
        std::string key, rest;
        split_keyword(line.text, &key, &rest);
        long long value = 0;
        if (key == "header" || key == "response-header") {
            HeaderLine header;
            if (!split_header(rest, &header)) return fail(line.number, key + " NAME: VALUE");
            if (!text_of(header.value, line.number, &header.value)) return false;
            if (key == "header")
                request.headers.push_back(header);
            else
                response_headers.push_back({line.number, header});
        } else if (key == "physical-path") {
            if (!text_of(rest, line.number, &request.physical_path)) return false;
        } else if (key == "url-maps") {
            if (!number(rest, line.number, &value)) return false;
            request.url_map_count = static_cast<int>(value);
        } else if (key == "status") {
            std::string code, reason;
            split_keyword(rest, &code, &reason);
            if (!number(code, line.number, &value)) return false;
            request.status = static_cast<int>(value);
            request.reason = reason;
        } else if (key == "body" || key == "body-repeat") {
            if (!append_body(key, rest, line.number, &request.body)) return false;
        } else if (key == "blocks") {
            if (!parse_block_sizes(rest, &request.block_sizes))
                return fail(line.number, "blocks takes whole or a list of sizes and head");
        } else if (key == "buffer-slack") {
            if (!number(rest, line.number, &value)) return false;
            request.buffer_slack = static_cast<uint32_t>(value);
        } else if (key == "alloc-fail-from") {
            if (!number(rest, line.number, &value)) return false;
            request.alloc_fail_from = static_cast<int>(value);
        } else if (key == "hold") {
            request.hold = true;
        } else {
            return fail(line.number, "unknown request attribute '" + key + "'");
        }
    }
    for (auto& [number, header] : response_headers) {
        size_t at = header.value.find("{body-length}");
        // Only the first "{body-length}" is replaced; 13 is its length. For example, a 42-byte
        // body gives "Content-Length: 42".
        if (at != std::string::npos) header.value.replace(at, 13, std::to_string(request.body.size()));
        request.response_headers.push_back(header);
    }
    FilterConnection* connection = live_connection(connection_name);
    // A held request must be finished before another request runs on the same connection.
    if (filter_server_->has_held_request(connection))
        return fail(d.number, "connection '" + connection_name + "' still holds a request (finish it first)");
    filter_server_->run_request(connection, request, pending_);
    return true;
}

bool ScenarioRun::play_extension(const Directive& d) {
    if (!ensure_running(d.number)) return false;
    if (!extension_) return fail(d.number, "ext needs the extension module (module extension or both)");
    std::vector<std::string> words = split_words(d.rest);
    if (words.size() != 2) return fail(d.number, "ext METHOD URL");
    ExtensionRequest request;
    request.method = words[0];
    if (!text_of(words[1], d.number, &request.url)) return false;
    // status, response-header, child-body and blocks describe the response of the child request,
    // played through the filter only with module both. header goes to both the extension request
    // and the child.
    FilterRequest child;  // the child's response, for module both
    for (const BlockLine& line : d.block) {
        std::string key, rest;
        split_keyword(line.text, &key, &rest);
        long long value = 0;
        std::vector<std::string> parts = split_words(rest);
        if (key == "content-type") {
            if (!text_of(rest, line.number, &request.content_type)) return false;
        } else if (key == "path-info") {
            request.has_path_info = true;
            if (!text_of(rest, line.number, &request.path_info)) return false;
        } else if (key == "path-translated") {
            request.has_path_translated = true;
            if (!text_of(rest, line.number, &request.path_translated)) return false;
        } else if (key == "header") {
            HeaderLine header;
            if (!split_header(rest, &header)) return fail(line.number, "header NAME: VALUE");
            if (!text_of(header.value, line.number, &header.value)) return false;
            request.headers.push_back(header);
            child.headers.push_back(header);
        } else if (key == "body" || key == "body-repeat") {
            if (!append_body(key, rest, line.number, &request.body)) return false;
        } else if (key == "total" || key == "available") {
            if (!number(rest, line.number, &value)) return false;
            (key == "total" ? request.total : request.available) = value;
        } else if (key == "reads") {
            std::vector<int> sizes;
            // reads takes sizes only: "head" is refused, and so is "whole" through its empty list.
            if (!parse_block_sizes(rest, &sizes) || sizes.empty() ||
                std::count(sizes.begin(), sizes.end(), BLOCK_HEAD))
                return fail(line.number, "reads takes a list of sizes");
            request.read_sizes.assign(sizes.begin(), sizes.end());
        } else if (key == "read-fail" || key == "read-empty") {
            bool fails = key == "read-fail";
            // The grammar is "read-fail CODE [after N]" and "read-empty [after N]". `at` is where
            // "after" may stand. For example, "read-fail 6 after 2" sets code 6, after 2.
            size_t at = fails ? 1 : 0;
            if (fails && (parts.empty() || !number(parts[0], line.number, &value))) return false;
            long long after = 0;
            if (parts.size() == at + 2 && parts[at] == "after") {
                if (!number(parts[at + 1], line.number, &after)) return false;
            } else if (parts.size() != at) {
                return fail(line.number, key + (fails ? " CODE" : "") + " [after N]");
            }
            if (fails) {
                request.read_fails = true;
                request.read_fail_code = static_cast<uint32_t>(value);
                request.read_fail_after = static_cast<int>(after);
            } else {
                request.read_empty = true;
                request.read_empty_after = static_cast<int>(after);
            }
        } else if (key == "exec-fail") {
            request.exec_fails = true;
        } else if (key == "io-completion-fail") {
            request.io_completion_fails = true;
        } else if (key == "status") {
            std::string code, reason;
            split_keyword(rest, &code, &reason);
            if (!number(code, line.number, &value)) return false;
            child.status = static_cast<int>(value);
            child.reason = reason;
        } else if (key == "response-header") {
            HeaderLine header;
            if (!split_header(rest, &header)) return fail(line.number, "response-header NAME: VALUE");
            if (!text_of(header.value, line.number, &header.value)) return false;
            child.response_headers.push_back(header);
        } else if (key == "child-body") {
            std::string bytes;
            if (!text_of(rest, line.number, &bytes)) return false;
            child.body += bytes;
        } else if (key == "blocks") {
            if (!parse_block_sizes(rest, &child.block_sizes))
                return fail(line.number, "blocks takes whole or a list of sizes and head");
        } else {
            return fail(line.number, "unknown ext attribute '" + key + "'");
        }
    }
    if (both_) {
        extension_server_->set_child_runner([&](const ChildRequest& started, EventLines& lines) {
            FilterRequest played = child;
            played.method = started.method;
            played.url = started.url;
            filter_server_->run_request(live_connection("default"), played, lines);
        });
    }
    // The extension's client address and port come from the default connection.
    const Connection& client = connections_["default"];
    extension_server_->set_client(client.address, client.port);
    extension_server_->run_request(request, pending_);
    extension_server_->set_child_runner(nullptr);
    return true;
}

bool ScenarioRun::compare(const Directive& d) {
    // An expect block can be the first action, and then it starts the modules.
    if (state_ == RunState::NOT_STARTED && !ensure_running(d.number)) return false;
    if (!d.rest.empty()) return fail(d.number, "expect takes no words on its own line");
    // Polling first puts log lines written so far before the comparison.
    logs_.poll(pending_);
    std::vector<ExpectedLine> expected;
    for (const BlockLine& line : d.block) {
        if (line.text.rfind("served ", 0) == 0) {
            std::string path;
            // "served PATH" stands for the five lines built by served_lines, all with this block
            // line's number.
            if (!unescape_text(line.text.substr(7), &path, nullptr))
                return fail(line.number, "served: the path is not a valid text");
            for (const std::string& served : served_lines(site_root_, path))
                expected.push_back({line.number, served, served});
            continue;
        }
        expected.push_back({line.number, line.text, canonical_line(line.text)});
    }
    bool same = expected.size() == pending_.size();
    for (size_t i = 0; same && i < expected.size(); ++i) same = expected[i].canonical == pending_[i];
    // A mismatch is recorded but the method still returns true, and pending_ is cleared either
    // way, so the next block compares only newer lines.
    if (!same)
        fail(d.number, "expect block does not match (expected " + std::to_string(expected.size()) +
                           " lines, got " + std::to_string(pending_.size()) + "):\n" +
                           difference(expected, pending_));
    pending_.clear();
    last_expect_ = d.number;
    return true;
}

bool ScenarioRun::ensure_running(int line) {
    if (state_ == RunState::RUNNING) return true;
    if (state_ == RunState::STOPPED) return fail(line, "the modules are stopped (use start)");
    if (!filter_ && !extension_) return fail(line, "no module chosen (module filter, extension or both)");
    return start(line);
}

bool ScenarioRun::start(int line) {
    // Shared by both servers, so each can pull log lines into its transcript.
    LogPoll poll = [this](EventLines& lines) { logs_.poll(lines); };
    if (filter_) {
        // A module given as a file is copied into the folder once and loaded from that copy. Its
        // entry points are found by their export names, and the system's attach hook stands in for
        // a start function.
        if (!modules_.filter_file.empty()) {
            if (filter_copy_.empty()) filter_copy_ = copy_into_folder(modules_.filter_file, folder_);
            std::string error;
            filter_library_ = filter_copy_.empty() ? nullptr : load_module(filter_copy_, &error);
            if (!filter_library_) return fail(line, "cannot load " + modules_.filter_file + ": " + error);
            filter_table_ = FilterModuleTable{};
            filter_table_.version = reinterpret_cast<decltype(filter_table_.version)>(
                module_symbol(filter_library_, "GetFilterVersion"));
            filter_table_.proc =
                reinterpret_cast<decltype(filter_table_.proc)>(module_symbol(filter_library_, "HttpFilterProc"));
            filter_table_.set_last_error = host_set_last_error();
            if (!filter_table_.version || !filter_table_.proc)
                return fail(line, modules_.filter_file + " lacks GetFilterVersion or HttpFilterProc");
        } else {
            filter_table_ = modules_.filter;
            if (!filter_table_.version || !filter_table_.proc) return fail(line, "no filter module was given");
            // A linked module's start gets the folder that holds its files and logs.
            if (filter_table_.start) filter_table_.start(folder_.c_str());
        }
        filter_server_ = std::make_unique<FilterTestServer>(filter_table_);
        filter_server_->set_site_root(site_root_);
        filter_server_->set_show_alloc(show_alloc_);
        filter_server_->set_log_poll(poll);
    }
    if (extension_) {
        if (!modules_.extension_file.empty()) {
            if (extension_copy_.empty()) extension_copy_ = copy_into_folder(modules_.extension_file, folder_);
            std::string error;
            extension_library_ = extension_copy_.empty() ? nullptr : load_module(extension_copy_, &error);
            if (!extension_library_) return fail(line, "cannot load " + modules_.extension_file + ": " + error);
            extension_table_ = ExtensionModuleTable{};
            extension_table_.version = reinterpret_cast<decltype(extension_table_.version)>(
                module_symbol(extension_library_, "GetExtensionVersion"));
            extension_table_.proc = reinterpret_cast<decltype(extension_table_.proc)>(
                module_symbol(extension_library_, "HttpExtensionProc"));
            extension_table_.set_last_error = host_set_last_error();
            if (!extension_table_.version || !extension_table_.proc)
                return fail(line, modules_.extension_file + " lacks GetExtensionVersion or HttpExtensionProc");
        } else {
            extension_table_ = modules_.extension;
            if (!extension_table_.version || !extension_table_.proc)
                return fail(line, "no extension module was given");
            if (extension_table_.start) extension_table_.start(folder_.c_str());
        }
        extension_server_ = std::make_unique<ExtensionTestServer>(extension_table_);
        extension_server_->set_site_root(site_root_);
        extension_server_->set_show_reads(show_reads_);
        extension_server_->set_log_poll(poll);
    }
    state_ = RunState::RUNNING;
    // The web server asks each module for its version once it is loaded.
    if (filter_server_ && !filter_server_->load(pending_, show_version_)) return true;
    if (extension_server_) extension_server_->load(pending_, show_version_);
    return true;
}

// Closes the connections (finishing held requests), then unloads the
// modules, extension first.
void ScenarioRun::stop(EventLines& lines) {
    // Does nothing unless the modules are running, so clean_up after an explicit stop does no
    // harm.
    if (state_ != RunState::RUNNING) return;
    if (filter_server_) {
        // Connections are closed while the filter is still loaded, so the filter still handles the
        // close.
        for (auto& [name, connection] : connections_) {
            if (!connection.live) continue;
            if (filter_server_->is_open(connection.live)) {
                if (filter_server_->has_held_request(connection.live))
                    filter_server_->finish_request(connection.live, lines);
                filter_server_->close_connection(connection.live, lines);
            }
            connection.live = nullptr;
        }
    }
    if (extension_server_) {
        if (extension_library_) {
            unload_module(extension_library_);
            extension_library_ = nullptr;
        } else if (extension_table_.stop) {
            extension_table_.stop();
        }
        extension_server_.reset();
    }
    if (filter_server_) {
        if (filter_library_) {
            unload_module(filter_library_);
            filter_library_ = nullptr;
        } else if (filter_table_.stop) {
            filter_table_.stop();
        }
        filter_server_.reset();
    }
    // The final poll and flush collect what the modules logged while stopping, including an
    // unfinished last line.
    logs_.poll(lines);
    logs_.flush(lines);
    state_ = RunState::STOPPED;
}

void ScenarioRun::clean_up() {
    EventLines ignored;
    stop(ignored);
    // Removes the root folder, which also holds the module-folder below it.
    if (!root_folder_.empty()) remove_scenario_folder(root_folder_);
    folder_.clear();
    root_folder_.clear();
}

}  // namespace

// Only the file paths are set, so start loads both modules from files instead of using linked
// tables.
ScenarioModules scenario_modules_from_files(const std::string& filter_file, const std::string& extension_file) {
    ScenarioModules modules;
    modules.filter_file = filter_file;
    modules.extension_file = extension_file;
    return modules;
}

// Returns 1 when the scenario passed. `diff` receives the failure report, which is empty when the
// run passed.
int run_scenario_text(const std::string& name, const std::string& text, const ScenarioModules& modules,
                      std::string* diff) {
    ScenarioRun run(name, modules);
    int passed = run.run(text);
    if (diff) *diff = run.report();
    return passed;
}

int run_scenario_file(const std::string& path, const ScenarioModules& modules, std::string* diff) {
    // Binary mode keeps the bytes as they are; parse_directives removes a trailing '\r' itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (diff) *diff = path + ": cannot be read\n";
        return 0;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return run_scenario_text(path, text, modules, diff);
}
