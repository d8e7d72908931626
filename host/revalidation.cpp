/*
 * Formats and parses HTTP dates, builds the ETag and Last-Modified of site files, decides
 * conditional requests against them, and keeps a tag of the files the loaded filter depends on.
 * parse_http_date accepts three date forms through small readers that consume a string_view from
 * the front, then turns the date into seconds with days_from_civil. When file_validators gets a
 * nonzero filter tag, it appends that tag to the ETag and gives no Last-Modified, so
 * client_copy_current and if_range_holds then go by the ETag alone. One process-wide FilterFiles
 * record is reset by note_filter_load and refreshed by filter_files_tag once its tag is older than
 * FILTER_TAG_VALID.
 */
#include "host/revalidation.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/setting_value.h"

namespace {

// How long a computed tag of the filter's files is trusted.
constexpr auto FILTER_TAG_VALID = std::chrono::seconds(1);

// Lowercase hex without a prefix; 24 chars hold the 16 digits of a 64-bit value and the
// terminator.
std::string hex(unsigned long long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", value);
    return text;
}

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `digits` decimal digits and consumes them only on success: "06 Nov" with 2 digits
// gives 6 and leaves " Nov".
bool read_number(std::string_view& text, size_t digits, int& value) {
    if (text.size() < digits) return false;
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(digits);
    return true;
}

bool read_literal(std::string_view& text, std::string_view literal) {
    if (text.substr(0, literal.size()) != literal) return false;
    text.remove_prefix(literal.size());
    return true;
}

// Case-sensitive three-letter names; month is 0-based (Jan gives 0), so the caller adds 1.
bool read_month(std::string_view& text, int& month) {
    for (int i = 0; i < 12; ++i)
        if (read_literal(text, MONTHS[i])) {
            month = i;
            return true;
        }
    return false;
}

// A second of 60 is allowed for a leap second.
bool read_time(std::string_view& text, int& hour, int& minute, int& second) {
    return read_number(text, 2, hour) && read_literal(text, ":") && read_number(text, 2, minute) &&
           read_literal(text, ":") && read_number(text, 2, second) && hour < 24 && minute < 60 && second < 61;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long long days_from_civil(int year, int month, int day) {
    // Years are shifted to start in March so the leap day ends the year, and eras are 400-year
    // cycles of 146097 days. Trace for 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080;
    // 584388 + 135080 - 719468 = 0.
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(day) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The entity tags of an If-None-Match or If-Match list, one at a time.
struct TagList {
    // The unread part of the list; next() consumes from its front.
    std::string_view rest;
    // The next tag without its W/ (weak) prefix, or false at the end or at
    // something that is no tag (the rest of the list is then not read).
    bool next(std::string_view& tag) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ',')) rest.remove_prefix(1);
        if (rest.empty()) return false;
        // The W/ prefix is dropped so weak and strong tags compare equal.
        if (rest.substr(0, 2) == "W/") rest.remove_prefix(2);
        if (rest.empty() || rest.front() != '"') return false;
        // The tag keeps its quotes, as validators.etag does; an unclosed quote ends the list.
        size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) return false;
        tag = rest.substr(0, close + 1);
        rest.remove_prefix(close + 1);
        return true;
    }
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

unsigned long long mix(unsigned long long hash, unsigned long long value) {
    // FNV-1a over the value's eight bytes.
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xff;
        hash *= 1099511628211ull;
    }
    return hash;
}

// A file that cannot be stat'ed mixes 0, so its appearing or vanishing still changes the hash.
unsigned long long mix_file(unsigned long long hash, const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return mix(hash, 0);
    for (unsigned long long value :
         {static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
          static_cast<unsigned long long>(info.st_size), static_cast<unsigned long long>(info.st_mtim.tv_sec),
          static_cast<unsigned long long>(info.st_mtim.tv_nsec), static_cast<unsigned long long>(info.st_ctim.tv_sec),
          static_cast<unsigned long long>(info.st_ctim.tv_nsec)})
        hash = mix(hash, value);
    return hash;
}

// The data files system.ini names, as the filter finds them: relative to
// its folder, '\' taken as '/'.
std::string module_file_path(const std::string& folder, const char* value) {
    // A folder "/m" and a value "dict\words.txt" give "/m/dict/words.txt".
    std::string path = folder + "/" + value;
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// folder and loads change only under `lock`; tag and computed_at are atomics so filter_files_tag
// can check them without it, and computed_at is stored with release after tag so a reader that
// sees a time also sees that tag.
struct FilterFiles {
    std::mutex lock;
    std::string folder;
    unsigned long long loads = 0;
    std::atomic<unsigned long long> tag{0};
    std::atomic<long long> computed_at{0};  // steady clock, nanoseconds; 0: never
};

FilterFiles& filter_files() {
    static FilterFiles files;
    return files;
}

// The load count is mixed first, so every load changes the tag even when no file changed. Each
// line of system.ini is checked for both keys, and a nonempty value mixes in that file's identity.
// A hash of 0 becomes 1 because 0 means no filter in file_validators.
unsigned long long compute_tag(const std::string& folder, unsigned long long loads) {
    unsigned long long hash = mix(14695981039346656037ull, loads);
    std::string settings = folder + "/system.ini";
    hash = mix_file(hash, settings);
    hash = mix_file(hash, folder + "/Quillgate.so");
    if (FILE* file = std::fopen(settings.c_str(), "r")) {
        // A line longer than the buffer is read in pieces by successive fgets calls, each piece
        // checked on its own.
        static thread_local char line[CONFIG_LINE_SIZE];
        char value[SETTING_VALUE_SIZE];
        while (std::fgets(line, sizeof line, file)) {
            for (const char* key : {"$filt_dict_file_path", "$ad_file_path"})
                if (setting_value(line, key, value, sizeof value) != SETTING_ABSENT && value[0])
                    hash = mix_file(hash, module_file_path(folder, value));
        }
        std::fclose(file);
    }
    return hash ? hash : 1;
}

}  // namespace

std::string format_http_date(long long seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// The comma's position picks the form: at 3 a three-letter day name, 4 to 9 a full day name
// ("Sunday," has it at 6), none with exactly 24 chars the asctime form. The day name itself is not
// checked.
bool parse_http_date(std::string_view text, long long& seconds) {
    text = trimmed(text);
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    size_t comma = text.find(',');
    if (comma == 3) {
        // Sun, 06 Nov 1994 08:49:37 GMT
        text.remove_prefix(4);
        if (!(read_literal(text, " ") && read_number(text, 2, day) && read_literal(text, " ") &&
              read_month(text, month) && read_literal(text, " ") && read_number(text, 4, year) &&
              read_literal(text, " ") && read_time(text, hour, minute, second) && text == " GMT"))
            return false;
    } else if (comma != std::string_view::npos && comma > 3 && comma <= 9) {
        // Sunday, 06-Nov-94 08:49:37 GMT: two-digit years are 1970 to 2069.
        text.remove_prefix(comma + 1);
        if (!(read_literal(text, " ") && read_number(text, 2, day) && read_literal(text, "-") &&
              read_month(text, month) && read_literal(text, "-") && read_number(text, 2, year) &&
              read_literal(text, " ") && read_time(text, hour, minute, second) && text == " GMT"))
            return false;
        // 94 becomes 1994, 05 becomes 2005.
        year += year < 70 ? 2000 : 1900;
    } else if (comma == std::string_view::npos && text.size() == 24) {
        // Sun Nov  6 08:49:37 1994
        text.remove_prefix(3);
        if (!(read_literal(text, " ") && read_month(text, month) && read_literal(text, " "))) return false;
        if (text.empty()) return false;
        // asctime pads a one-digit day with a space: "Nov  6" leaves " 6 ..." here.
        if (text.front() == ' ') {
            text.remove_prefix(1);
            if (!read_number(text, 1, day)) return false;
        } else if (!read_number(text, 2, day)) {
            return false;
        }
        if (!(read_literal(text, " ") && read_time(text, hour, minute, second) && read_literal(text, " ") &&
              read_number(text, 4, year) && text.empty()))
            return false;
    } else {
        return false;
    }
    // The day is checked against 1 to 31 only, not against its month.
    if (day < 1 || day > 31) return false;
    // "Sun, 06 Nov 1994 08:49:37 GMT": 9075 days times 86400 is 784080000, plus 31777 gives
    // 784111777.
    seconds = days_from_civil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

// The ETag is inode, size and modification time in nanoseconds, each in hex, joined by '-'. With a
// filter tag, last_modified stays empty and modified 0, which turns off the date checks below.
FileValidators file_validators(const struct stat& info, unsigned long long filter_tag) {
    FileValidators validators;
    std::string etag = "\"" + hex(static_cast<unsigned long long>(info.st_ino)) + "-" +
                       hex(static_cast<unsigned long long>(info.st_size)) + "-" +
                       hex(static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                           static_cast<unsigned long long>(info.st_mtim.tv_nsec));
    if (filter_tag) {
        validators.etag = etag + "-" + hex(filter_tag) + "\"";
        return validators;
    }
    validators.etag = etag + "\"";
    validators.modified = static_cast<long long>(info.st_mtim.tv_sec);
    validators.last_modified = format_http_date(validators.modified);
    return validators;
}

bool client_copy_current(const HeaderList& request_headers, const FileValidators& validators) {
    // When If-None-Match is present it alone decides: If-Modified-Since is not read even if no tag
    // matches.
    if (auto none_match = header_value(request_headers, "If-None-Match")) {
        std::string_view list = trimmed(*none_match);
        if (list == "*") return true;
        TagList tags{list};
        std::string_view ours = validators.etag;
        for (std::string_view tag; tags.next(tag);)
            if (tag == ours) return true;
        return false;
    }
    if (validators.last_modified.empty()) return false;
    auto since = header_value(request_headers, "If-Modified-Since");
    long long date = 0;
    // Several fields joined by ", " read as no date at all.
    if (!since || !parse_http_date(*since, date)) return false;
    // Whole seconds: a file modified at the client's date or before it counts as current.
    return validators.modified <= date;
}

bool if_range_holds(const HeaderList& request_headers, const FileValidators& validators) {
    auto field = header_value(request_headers, "If-Range");
    if (!field) return true;
    std::string_view value = trimmed(*field);
    // A strong comparison: the quoted value must equal the ETag exactly, and a weak tag starts
    // with W/, not a quote.
    if (!value.empty() && value.front() == '"') return value == validators.etag;
    if (value.substr(0, 2) == "W/") return false;  // a weak tag never allows a range
    long long date = 0;
    // If-Range needs the exact date; an earlier or later one sends the whole file.
    return !validators.last_modified.empty() && parse_http_date(value, date) && date == validators.modified;
}

// Recomputes the tag at once under the lock, so readers within the validity window already get the
// new load's tag.
void note_filter_load(const std::string& modules_dir) {
    FilterFiles& files = filter_files();
    std::lock_guard<std::mutex> hold(files.lock);
    files.folder = modules_dir;
    ++files.loads;
    files.tag.store(compute_tag(files.folder, files.loads), std::memory_order_relaxed);
    files.computed_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
}

unsigned long long filter_files_tag() {
    FilterFiles& files = filter_files();
    long long now = std::chrono::steady_clock::now().time_since_epoch().count();
    long long at = files.computed_at.load(std::memory_order_acquire);
    // FILTER_TAG_VALID in steady_clock ticks, the unit of now and at.
    long long valid = std::chrono::duration_cast<std::chrono::steady_clock::duration>(FILTER_TAG_VALID).count();
    if (at != 0 && now - at < valid) return files.tag.load(std::memory_order_relaxed);
    // One thread reads the files again; the others take the tag as it is.
    std::unique_lock<std::mutex> hold(files.lock, std::try_to_lock);
    // Another thread is recomputing: its old tag is returned, unless none was ever computed (0),
    // in which case this thread waits and computes one itself.
    if (!hold.owns_lock()) {
        unsigned long long tag = files.tag.load(std::memory_order_relaxed);
        if (tag) return tag;
        hold.lock();
    }
    files.tag.store(compute_tag(files.folder, files.loads), std::memory_order_relaxed);
    files.computed_at.store(now, std::memory_order_release);
    return files.tag.load(std::memory_order_relaxed);
}
