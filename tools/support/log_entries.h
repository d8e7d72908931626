// Entries of the modules' logs, read back for people: Bastiel.log (one line
// per entry, "Bast:datetime=\"MM/DD/YY HH:MM:SS\"\t<message>") and
// VaruRodo.log (a "VaruRodo:datetime=..." line, then the message on the next
// line). Both are GBK with CR CR LF line ends; a message that ends in its own
// line break leaves an empty line behind, which is dropped here.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct LogEntry {
    std::string log;        // "Bastiel", "VaruRodo", or "" for a line of neither form
    std::string time;       // "2009-04-03T21:05:03" (local time as written), or ""
    std::string rule;       // what the entry is about: "flood", "injection", ... or "unknown"
    std::string event;      // "block", "refusal", "release", "response", "error", "note", "unknown"
    std::string client;     // the client address, or ""
    std::string url;        // the URL the entry names, or "" (a file's path on the server is in fields)
    std::vector<std::pair<std::string, std::string>> fields;  // the message's other values
    std::string message;    // the message as UTF-8 text
    std::string raw;        // the entry's lines as shown (display_text), joined by '\n'
};

// Cuts a byte stream into entries. Bytes may come in any pieces; an entry
// is given out once it is complete. Nothing in the input stops the reader:
// a line of no known form becomes an entry of rule "unknown" with the line
// as it is.
class LogReader {
public:
    // Takes the next bytes; appends the entries they complete to `out`.
    void feed(std::string_view bytes, std::vector<LogEntry>* out);
    // Gives out what is held back: a last line without its line feed, an
    // extension entry still waiting for its message line.
    void finish(std::vector<LogEntry>* out);
    bool holds_something() const { return !partial_.empty() || pending_; }

private:
    void take_line(std::string_view line, std::vector<LogEntry>* out);
    void flush_pending(std::vector<LogEntry>* out);

    std::string partial_;   // bytes after the last line feed
    bool pending_ = false;  // an extension header waits for its message line
    LogEntry pending_entry_;
};

// Fills rule, event, client, url and fields of `entry` from its message.
void classify_message(LogEntry* entry);

// The entry as one line of text: the original lines as shown, an extension
// entry's header and message joined by a tab.
std::string entry_text(const LogEntry& entry);

// The entry as one JSON object (no line end).
std::string entry_json(const LogEntry& entry);

// `text` as a JSON string literal, quotes included. '<', '>' and '&' are
// escaped too, so the result can stand inside an HTML script element.
std::string json_string(std::string_view text);

// Whether the event counts as a refused request (a block is one too); a
// refusal logged under $detect_only was not made and does not count.
bool is_refusal(const LogEntry& entry);
// How many refused requests the entry stands for: 0 for no refusal, the
// count of a "refusal lines held back!" summary ($refusal_log_limit), else 1.
int64_t refusals_counted(const LogEntry& entry);
// Whether the entry is a refusal logged under $detect_only.
bool is_detect_only(const LogEntry& entry);

// The value of the message's field `name`, or "".
std::string field_value(const LogEntry& entry, std::string_view name);

// The URL of the file at `path` on the server below the site folder `root`:
// "/data/site.mdb" for "/srv/www/data/site.mdb" and "/srv/www", or for
// "C:\inetpub\wwwroot\data\site.mdb" and "C:\inetpub\wwwroot" (either
// separator; a folder with a drive letter is compared without letter case).
// "" when the file is not below root, or root is "".
std::string site_url_of(std::string_view path, std::string_view root);

// A refused suffix or a refused download names the file by its path on the
// server: such an entry gets the file's URL below `root`, when it lies there.
void give_file_its_url(LogEntry* entry, std::string_view root);
