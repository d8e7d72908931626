// The access log: its lines in both formats, the escaping of client bytes,
// the client as the filter counts it, and the file written by several
// threads and followed across a rotation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/access_log.h"

namespace {

// 2026-12-15 09:41:12 UTC.
constexpr std::time_t WHEN = 1797327672;

// Fixes the client, method, protocol, status, size and time so that only the target and User-Agent
// vary. Seconds of 0.0015 show in the lines as 0.002, rounded to three places.
AccessRecord record_of(std::string_view target, std::string_view user_agent) {
    AccessRecord record;
    record.client = "192.0.2.7";
    record.method = "GET";
    record.target = target;
    record.protocol = "HTTP/1.1";
    record.user_agent = user_agent;
    record.status = 200;
    record.bytes = 1234;
    record.when = WHEN;
    record.seconds = 0.0015;
    return record;
}

// append_access_line appends, so starting from an empty string yields exactly one line with its
// newline.
std::string line_of(const AccessRecord& record, AccessLogFormat format) {
    std::string line;
    append_access_line(line, record, format);
    return line;
}

// Combined puts the outcome and seconds after the usual referer and User-Agent fields. JSON gives
// the same facts as named fields, with the time in ISO 8601 form including its offset.
TEST(AccessLine, BothFormatsSayTheWholeResponse) {
    AccessRecord record = record_of("/a.htm?x=1", "curl/8");
    record.referer = "http://example.com/";
    EXPECT_EQ(line_of(record, AccessLogFormat::combined),
              "192.0.2.7 - - [15/Dec/2026:09:41:12 +0000] \"GET /a.htm?x=1 HTTP/1.1\" 200 1234 "
              "\"http://example.com/\" \"curl/8\" served 0.002\n");
    EXPECT_EQ(line_of(record, AccessLogFormat::json),
              "{\"time\":\"2026-12-15T09:41:12+00:00\",\"client\":\"192.0.2.7\",\"method\":\"GET\","
              "\"target\":\"/a.htm?x=1\",\"protocol\":\"HTTP/1.1\",\"status\":200,\"bytes\":1234,"
              "\"referer\":\"http://example.com/\",\"user_agent\":\"curl/8\",\"outcome\":\"served\","
              "\"seconds\":0.002}\n");
}

// utc_offset is in seconds east of UTC. A value of 2 * 3600 moves 09:41 to 11:41 and prints +0200,
// while -19800 (five and a half hours west) gives 04:11 and -0530, or -05:30 in JSON. Status 0
// prints as 000 in combined but 0 in JSON, and an empty method turns the whole quoted request into
// a single dash.
TEST(AccessLine, OutcomesAndWhatIsMissing) {
    const struct {
        RequestOutcome outcome;
        unsigned status;
        std::string_view method;
        long utc_offset;
        const char* combined;
        const char* why;
    } cases[] = {
        {RequestOutcome::rewritten, 200, "GET", 0,
         "192.0.2.7 - - [15/Dec/2026:09:41:12 +0000] \"GET / HTTP/1.1\" 200 1234 \"-\" \"-\" rewritten 0.002\n",
         "sent to the error page: no Referer or User-Agent is \"-\""},
        {RequestOutcome::ended, 0, "GET", 0,
         "192.0.2.7 - - [15/Dec/2026:09:41:12 +0000] \"GET / HTTP/1.1\" 000 1234 \"-\" \"-\" ended 0.002\n",
         "ended by the filter: no status is 000"},
        {RequestOutcome::refused, 400, "", 0,
         "192.0.2.7 - - [15/Dec/2026:09:41:12 +0000] \"-\" 400 1234 \"-\" \"-\" refused 0.002\n",
         "a request line that could not be read is \"-\""},
        {RequestOutcome::served, 200, "GET", 2 * 3600,
         "192.0.2.7 - - [15/Dec/2026:11:41:12 +0200] \"GET / HTTP/1.1\" 200 1234 \"-\" \"-\" served 0.002\n",
         "local time east of UTC"},
        {RequestOutcome::served, 200, "GET", -(5 * 3600 + 30 * 60),
         "192.0.2.7 - - [15/Dec/2026:04:11:12 -0530] \"GET / HTTP/1.1\" 200 1234 \"-\" \"-\" served 0.002\n",
         "local time west of UTC, half hours kept"},
    };
    // Each case starts with an empty User-Agent and no referer, so both print as a dash.
    for (const auto& c : cases) {
        AccessRecord record = record_of("/", "");
        record.outcome = c.outcome;
        record.status = c.status;
        record.method = c.method;
        record.utc_offset = c.utc_offset;
        EXPECT_EQ(line_of(record, AccessLogFormat::combined), c.combined) << c.why;
    }
    AccessRecord ended = record_of("/", "");
    ended.outcome = RequestOutcome::ended;
    ended.status = 0;
    ended.utc_offset = -(5 * 3600 + 30 * 60);
    std::string json = line_of(ended, AccessLogFormat::json);
    EXPECT_NE(json.find("\"time\":\"2026-12-15T04:11:12-05:30\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"status\":0,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"outcome\":\"ended\""), std::string::npos) << json;
}

// Client bytes in the target and the User-Agent: what each format makes of
// them. Nothing a client sends may end a field, break the line or reach a
// terminal as a control.
TEST(AccessLine, ClientBytesAreEscaped) {
    const struct {
        std::string bytes;
        const char* combined;
        const char* json;
        const char* why;
    } cases[] = {
        {"plain text/1.0", "plain text/1.0", "plain text/1.0", "printable ASCII stays"},
        {"a\"b", "a\\x22b", "a\\\"b", "a quote cannot end the field"},
        {"a\\x22", "a\\x5Cx22", "a\\\\x22", "a backslash cannot forge an escape"},
        {"a\nb\rc", "a\\x0Ab\\x0Dc", "a\\u000ab\\u000dc", "no second line"},
        {"\x1b[31mred", "\\x1B[31mred", "\\u001b[31mred", "no terminal controls"},
        {std::string("a\0b", 3), "a\\x00b", "a\\u0000b", "a zero byte"},
        {"\x7f", "\\x7F", "\\u007f", "DEL"},
        {"\xc3\xa9t\xc3\xa9", "\\xC3\\xA9t\\xC3\\xA9", "\xc3\xa9t\xc3\xa9", "UTF-8: escaped bytes, kept in JSON"},
        {"\xe8\xb5\x8c", "\\xE8\\xB5\\x8C", "\xe8\xb5\x8c", "three-byte UTF-8"},
        {"\xf0\x9f\x98\x80", "\\xF0\\x9F\\x98\\x80", "\xf0\x9f\x98\x80", "four-byte UTF-8"},
        {"\xb6\xc4", "\\xB6\\xC4", "\\u00b6\\u00c4", "GBK is not UTF-8: each byte on its own"},
        {"\xc3", "\\xC3", "\\u00c3", "a sequence cut short"},
        {"\xc0\xaf", "\\xC0\\xAF", "\\u00c0\\u00af", "an overlong form"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80", "\\u00ed\\u00a0\\u0080", "a surrogate"},
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\u00f4\\u0090\\u0080\\u0080", "past U+10FFFF"},
        {"%s%n%x", "%s%n%x", "%s%n%x", "never a format"},
    };
    for (const auto& c : cases) {
        // The same bytes go into both the target and the User-Agent, so each case checks both
        // fields in both formats.
        AccessRecord record = record_of(c.bytes, c.bytes);
        std::string combined = line_of(record, AccessLogFormat::combined);
        std::string target = std::string("\"GET ") + c.combined + " HTTP/1.1\"";
        EXPECT_NE(combined.find(target), std::string::npos) << c.why << "\n" << combined;
        EXPECT_NE(combined.find(std::string("\"-\" \"") + c.combined + "\" served"), std::string::npos)
            << c.why << "\n" << combined;
        std::string json = line_of(record, AccessLogFormat::json);
        EXPECT_NE(json.find(std::string("\"target\":\"") + c.json + "\""), std::string::npos) << c.why << "\n" << json;
        EXPECT_NE(json.find(std::string("\"user_agent\":\"") + c.json + "\""), std::string::npos)
            << c.why << "\n" << json;
        // Whatever the input, the only newline is the final one, and no control byte or DEL
        // remains anywhere else.
        for (const std::string& line : {combined, json}) {
            EXPECT_EQ(line.find('\n'), line.size() - 1) << c.why;
            for (char byte : line.substr(0, line.size() - 1))
                EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << c.why;
        }
    }
}

AddressList list_of(const char* value) {
    AddressList list{};
    parse_address_list(value, &list, nullptr, nullptr);
    return list;
}

TEST(CountedClient, TheFiltersWalkBehindTrustedPeers) {
    const AddressList trusted = list_of("10.0.0.0/8,fd00::/8");
    const std::optional<std::string> none;
    // 4090 spaces plus the nine-character address make 4099 bytes.
    const std::string too_long = std::string(4090, ' ') + "192.0.2.9";
    const struct {
        const AddressList* trusted;
        const char* peer;
        std::optional<std::string> x_forwarded_for;
        std::optional<std::string> forwarded;
        const char* client;
        const char* why;
    } cases[] = {
        {&trusted, "192.0.2.1", "203.0.113.9", none, "192.0.2.1", "an untrusted peer is the client"},
        {&trusted, "10.0.0.5", "203.0.113.9", none, "203.0.113.9", "a trusted peer names the client"},
        {&trusted, "10.0.0.5", "198.51.100.1, 203.0.113.9, 10.1.1.1", none, "203.0.113.9",
         "walked from the right over trusted proxies"},
        {&trusted, "10.0.0.5", none, "for=\"[2001:db8::1]:80\";proto=http", "2001:db8::1",
         "Forwarded when X-Forwarded-For is absent"},
        {&trusted, "10.0.0.5", "203.0.113.9", "for=198.51.100.7", "203.0.113.9", "X-Forwarded-For first"},
        {&trusted, "10.0.0.5", none, none, "10.0.0.5", "a trusted peer without a chain"},
        {&trusted, "10.0.0.5", "unknown", none, "10.0.0.5", "a malformed entry stops the walk"},
        {&trusted, "10.0.0.5", too_long, none, "10.0.0.5", "too long to read: the filter ends it, the peer"},
        {&trusted, "fd00::2", "2001:DB8:0:0:0:0:0:7", none, "2001:db8::7", "IPv6 in the filter's form"},
        {&trusted, "::ffff:10.0.0.5", "203.0.113.9", none, "203.0.113.9", "an IPv4-mapped peer is IPv4"},
        {&trusted, "not an address", "203.0.113.9", none, "not an address", "REMOTE_ADDR as given"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(counted_client(*c.trusted, c.peer, c.x_forwarded_for, c.forwarded), c.client) << c.why;
    const AddressList empty{};
    // An empty list trusts no peer, so the header is never consulted.
    EXPECT_EQ(counted_client(empty, "10.0.0.5", std::string("203.0.113.9"), none), "10.0.0.5")
        << "without $trusted_proxy_list nobody names the client";
}

// ---- the file ----------------------------------------------------------------

class AccessLogFile : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place and creates the folder, giving each test its own log
    // path.
    void SetUp() override {
        char folder[] = "/tmp/access-log-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
        path_ = dir_ + "/access.log";
    }
    void TearDown() override {
        // Removes only the two files the tests can make; rmdir succeeds only if the folder is then
        // empty.
        for (const char* name : {"/access.log", "/access.log.1"}) std::remove((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }
    static std::string read(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Waits (bounded) until `path` holds `lines` lines.
    static std::string wait_for_lines(const std::string& path, size_t lines) {
        std::string text;
        // 200 tries 25 ms apart bound the wait to about five seconds. The last text read is
        // returned even when it is short, so the caller's comparison reports it.
        for (int i = 0; i < 200; ++i) {
            text = read(path);
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return text;
    }
    std::string dir_;
    std::string path_;
};

// Six threads add 3000 lines each, 18000 in all, at the same time. The file is read only after
// close. Lines are compared as sets because the order between threads is not fixed, and a line
// torn or merged by another thread would not match any wanted line.
TEST_F(AccessLogFile, LinesOfManyThreadsArriveWhole) {
    AccessLog log;
    std::string error;
    ASSERT_TRUE(log.open(path_, AccessLogFormat::combined, error)) << error;
    constexpr int THREADS = 6;
    constexpr int LINES = 3000;  // several batches each
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < LINES; ++i)
                log.add("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(40, '.') + "\n");
        });
    }
    for (auto& thread : threads) thread.join();
    log.close();
    std::istringstream text(read(path_));
    std::set<std::string> seen, wanted;
    for (std::string line; std::getline(text, line);) seen.insert(line);
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < LINES; ++i)
            wanted.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(40, '.'));
    EXPECT_TRUE(seen == wanted) << "every line once and whole: " << seen.size() << " distinct lines";
}

// The first wait relies on the log writing a lone line within its flush time. After the rename,
// the next line must land in the new file under the old name, and the moved file must still hold
// only the earlier line.
TEST_F(AccessLogFile, FollowsTheNameAcrossARotation) {
    AccessLog log;
    std::string error;
    ASSERT_TRUE(log.open(path_, AccessLogFormat::combined, error)) << error;
    log.add("before\n");
    EXPECT_EQ(wait_for_lines(path_, 1), "before\n") << "written within the flush time, with no more lines";
    // logrotate's create: moved away, a new file made under the name.
    ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    { std::ofstream fresh(path_); }
    log.add("after\n");
    EXPECT_EQ(wait_for_lines(path_, 1), "after\n");
    EXPECT_EQ(read(path_ + ".1"), "before\n");
    // Removed and not made again: after a while the log makes it itself.
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    std::string text;
    // Up to 80 rounds of ACCESS_LOG_CREATE_MS / 20 each give four times that period for the log to
    // make the file again. Each round adds a line so there is always something to write.
    for (int i = 0; i < 80 && text.empty(); ++i) {
        log.add("waiting\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(ACCESS_LOG_CREATE_MS / 20));
        text = read(path_);
    }
    EXPECT_NE(text.find("waiting\n"), std::string::npos) << "the name is made again";
    log.close();
}

// Opening a folder must fail with some message. A path under a missing folder must fail with the
// system's text for a missing file.
TEST_F(AccessLogFile, AFileThatCannotBeOpenedSaysWhy) {
    AccessLog log;
    std::string error;
    EXPECT_FALSE(log.open(dir_, AccessLogFormat::combined, error)) << "a folder";
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(log.open(dir_ + "/missing/access.log", AccessLogFormat::combined, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
