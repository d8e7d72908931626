// The pure building blocks of the request screening, one case table each:
// query tokens, list matching, Referer hosts, declared POST sizes and the
// reading of header values that may not fit their buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/key_table.h"
#include "common/setting_value.h"
#include "filter/download_limit.h"
#include "filter/filter_state.h"
#include "filter/header_checks.h"
#include "filter/hotlink.h"
#include "filter/injection.h"
#include "filter/request_values.h"
#include "common/url_helpers.h"

namespace {

// Builds the kind of table detect_injection looks tokens up in: each word goes in as its key hash,
// with slot set to -1 before the add. The caller owns the table and must pass it to
// key_table_destroy.
KeyTable* make_word_table(const std::vector<std::string>& words) {
    KeyTable* table = key_table_create(INJECTION_BUCKETS, 0);
    for (const std::string& word : words) {
        KeyHash key{};
        make_key_hash(word.c_str(), static_cast<int32_t>(word.size()), &key);
        key.slot = -1;
        key_table_lookup(table, &key, KEY_ADD);
    }
    return table;
}

// Points the process-wide settings at a record of the test's own.
class ScreeningChecks : public ::testing::Test {
  protected:
    // filter_config and injection_list are globals read by the checks under test, so both are
    // saved here and filter_config is pointed at a zeroed record. Every list is therefore empty
    // until a test fills it, and no other test's settings show through.
    void SetUp() override {
        saved_config_ = filter_config;
        saved_list_ = injection_list;
        config_ = new FilterConfig{};
        filter_config = config_;
    }
    // Both globals are put back before the record is deleted, so neither is left pointing at freed
    // memory. The tables made by make_word_table are destroyed by the test that made them.
    void TearDown() override {
        filter_config = saved_config_;
        injection_list = saved_list_;
        delete config_;
    }
    // Splits a comma-separated value into the list with each entry kept as written, blanks
    // included, as the method cases below rely on.
    static void set_list(SettingList* list, const char* value) {
        split_setting_list(value, ',', list);
    }

    // The record the globals point at during the test. It is owned by the fixture and deleted in
    // TearDown.
    FilterConfig* config_ = nullptr;
    FilterConfig* saved_config_ = nullptr;
    KeyTable* saved_list_ = nullptr;
};

// Tokens of 99, 100 and 150 bytes, placed around the length at which a token might otherwise be
// cut.
const std::string A99(99, 'a');
const std::string A100(100, 'a');
const std::string B150(150, 'b');

// detect_injection takes only the query and reads injection_list, so each case swaps its table
// into the global before the call.
TEST_F(ScreeningChecks, DetectInjectionTokens) {
    KeyTable* common = make_word_table({"and", "union", "select"});
    // Words with a percent escape, a quote, a run ending in '&' and long runs show what decoding
    // and length do to a token before it is looked up.
    KeyTable* odd = make_word_table({"a%27", "a'b", "zzunion", "union&", A99, B150});
    // Holding an empty word shows which empty tokens are looked up at all: only one closed by '&'
    // right after '='.
    KeyTable* empty_word = make_word_table({"", "and"});
    struct Case {
        KeyTable* list;
        std::string query;
        int expected;
        const char* reason;
    };
    const Case cases[] = {
        {common, "", 0, "empty query"},
        {common, "id", 0, "no '=': nothing is examined"},
        {common, "union", 0, "no '=' even though the word is there"},
        {common, "id=1%20and%201=1", 1, "decoded space separates 'and'"},
        {common, "id=1+union+select+1", 1, "'+' separates"},
        {common, "union=1", 0, "the first name is skipped"},
        {common, "x=1&union=2", 0, "names after '&' are skipped"},
        {common, "x=1&select", 0, "'&' without a later '=' ends the scan"},
        {common, "x=SELECT", 0, "words match case-sensitively"},
        {common, "x=un%69on", 1, "an escaped letter belongs to the token"},
        {common, "x=%e4%b8%adunion", 1, "decoded bytes of 0x80 or more separate"},
        {common, "x=\xe4union\xb8", 1, "raw bytes of 0x80 or more separate"},
        {common, "x=1=union", 0, "a raw '=' is part of the token"},
        {common, "x=union%2", 0, "a '%' near the end stays in the token"},
        {odd, "x=a%27", 1, "'%27' as the last three bytes is kept as written"},
        {odd, "x=a%27b", 1, "'%27' followed by a byte decodes to a quote"},
        {odd, "x=%zzunion", 1, "an undecodable '%' is dropped alone"},
        {odd, "x=union%26+1", 1, "a decoded '&' is part of the token"},
        {odd, "x=" + A99, 1, "a 99-byte token"},
        {odd, "x=" + A100, 0, "a 100-byte token is not cut to its first 99"},
        {odd, "x=" + B150, 1, "a 150-byte token is looked up whole"},
        {odd, "x=" + B150 + "b", 0, "one byte more is another token"},
        {empty_word, "a=&b=1", 1, "'&' right after '=' looks up the empty token"},
        {empty_word, "a=1", 0, "a decoded or final empty token is never looked up"},
        {empty_word, "a=1%20%20", 0, "decoded spaces skip empty tokens"},
        {empty_word, "a=1+and", 1, "the final token is looked up"},
    };
    for (const Case& c : cases) {
        injection_list = c.list;
        EXPECT_EQ(detect_injection(c.query.c_str()), c.expected) << c.query << ": " << c.reason;
    }
    // The global still points at the last table until TearDown restores the saved pointer, and
    // nothing reads it in between.
    key_table_destroy(common);
    key_table_destroy(odd);
    key_table_destroy(empty_word);
}

// Each list setting has its own matcher. With "GET, POST,head" the middle entry is " POST" with
// its blank, so "POST" fails while " post" matches, case being ignored.
TEST_F(ScreeningChecks, ListSettingsMatchWholeEntriesIgnoringCase) {
    set_list(&config_->anti_steal_suffix_name, ".rar,.zip");
    set_list(&config_->refuse_request_suffix_name, ".mdb,.INC");
    set_list(&config_->download_suffix_name, ".zip,,.exe");
    set_list(&config_->allow_request_method, "GET, POST,head");
    struct Case {
        int (*match)(const char*);
        const char* text;
        int expected;
        const char* reason;
    };
    const Case cases[] = {
        {is_steal_suffix, ".RAR", 1, "any letter case"},
        {is_steal_suffix, ".ra", 0, "entries match whole"},
        {is_steal_suffix, ".rar ", 0, "no trimming"},
        {is_steal_suffix, "", 0, "no suffix"},
        {is_refused_suffix, ".inc", 1, "upper-case entry"},
        {is_refused_suffix, ".MDB", 1, "upper-case suffix"},
        {is_refused_suffix, ".txt", 0, "not listed"},
        {is_download_suffix, ".Zip", 1, "any letter case"},
        {is_download_suffix, ".exe", 1, "entry after an empty one"},
        {is_download_suffix, "", 0, "no suffix never matches an empty entry"},
        {method_allowed, "get", 1, "methods ignore case"},
        {method_allowed, "HEAD", 1, "last entry"},
        {method_allowed, "POST", 0, "the entry holds a leading blank"},
        {method_allowed, " post", 1, "the blank is part of the entry"},
        {method_allowed, "GETX", 0, "entries match whole"},
        {method_allowed, "", 0, "an absent method is never allowed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.match(c.text), c.expected) << "'" << c.text << "': " << c.reason;
    }
}

// Entries of one and two bytes, and entries that share their first two
// bytes with the text but not their length.
TEST_F(ScreeningChecks, ShortEntriesAndSharedStartsMatchWhole) {
    // One- and two-byte entries, and ".r", ".rar" and ".rarx", which share their first bytes, show
    // that a match needs equal length as well as equal bytes: ".rarX" matches ".rarx", while
    // ".rarxx" and ".ra" match nothing.
    set_list(&config_->allow_request_method, "x,Ab,.r,.rar,.rarx");
    struct Case {
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {"X", 1}, {"xy", 0}, {"y", 0}, {"a", 0}, {"AB", 1}, {"abc", 0}, {".R", 1},
        {".ra", 0}, {".RAR", 1}, {".rarX", 1}, {".rarxx", 0}, {".", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(method_allowed(c.text), c.expected) << "'" << c.text << "'";
    }
}

// The hotlink check takes the suffix of the served path as file_suffix_of
// would: after the last separator, past a drive, cut to its buffer, and
// with bytes of 0x80 or more read as the system's characters.
TEST_F(ScreeningChecks, HotlinkSuffixIsThatOfFileSuffixOf) {
    // A 300-byte suffix, so that the cutting to the buffer is exercised.
    const std::string long_suffix = "/x." + std::string(300, 's');
    // The paths cover both separators, a dot in a folder name, a trailing dot, empty and bare
    // names, a colon before the dot, high bytes before a backslash, and the long suffix.
    const std::string paths[] = {
        "/a.gif", "/a.tar.gz", "/dir.d/", "/dir.d/file", "/a\\b.c", "/a.b\\c", "/a.",
        "/", "", ".x", "/:.x", "C:.x", "/\xe4\xb8\xad.mdb", "/\xd5\\x.rar", long_suffix,
    };
    for (const std::string& path : paths) {
        // Context and refusal are zeroed for each path, so file_suffix holds only what
        // refuse_hotlink writes into it.
        RequestContext context{};
        Refusal refusal{};
        char suffix[FILE_SUFFIX_SIZE];
        served_suffix_of(path.c_str(), suffix);
        // No steal suffix is listed in the zeroed config, so is_steal_suffix gives 0 and the check
        // must return 0 for every path, yet it still copies the suffix into the context, which is
        // what is compared with file_suffix_of.
        EXPECT_EQ(refuse_hotlink(path.c_str(), suffix, is_steal_suffix(suffix), -1, &context, &refusal), 0);
        char expected[FILE_SUFFIX_SIZE];
        file_suffix_of(path.c_str(), expected);
        EXPECT_STREQ(context.file_suffix, expected) << path;
    }
}

TEST_F(ScreeningChecks, EmptyListsAllowNothing) {
    EXPECT_EQ(method_allowed("GET"), 0);
    set_list(&config_->allow_request_method, "");
    EXPECT_EQ(config_->allow_request_method.count, 1);
    EXPECT_EQ(method_allowed("GET"), 0);
    EXPECT_EQ(method_allowed(""), 0);
    EXPECT_EQ(referer_is_foreign("http://www.site.com/"), 1);
    set_list(&config_->anti_steal_referer_host, "");
    EXPECT_EQ(referer_is_foreign("http:///page.htm"), 1) << "an empty host is never listed";
}

TEST_F(ScreeningChecks, RefererIsForeignUnlessItsHostIsListed) {
    set_list(&config_->anti_steal_referer_host, "www.site.com,img.site.com:8080");
    struct Case {
        const char* referer;
        int expected;
        const char* reason;
    };
    const Case cases[] = {
        {"", 1, "no Referer"},
        {"http://www.site.com/page.htm", 0, "listed host"},
        {"HTTP://WWW.SITE.COM/PAGE.HTM", 0, "scheme and host in any case"},
        {"http://www.site.com:8080/page.htm", 0, "the port is cut off"},
        {"http://www.site.com", 0, "no path"},
        {"http://www.site.com?x=1", 0, "query right after the host"},
        {"http://img.site.com:8080/a.htm", 1, "an entry with a port never matches"},
        {"http://img.site.com/a.htm", 1, "only the entry with its port is listed"},
        {"http://sub.www.site.com/a.htm", 1, "a subdomain is another host"},
        {"http://www.site.com.evil.net/", 1, "host must match whole"},
        {"https://www.site.com/page.htm", 0, "https like http"},
        {"HTTPS://www.site.com:443/", 0, "https in any case, port cut off"},
        {"https://evil.example/page.htm", 1, "https from another host"},
        {"ftp://www.site.com/", 1, "another scheme"},
        {"www.site.com/page.htm", 1, "no scheme"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(referer_is_foreign(c.referer), c.expected) << c.referer << ": " << c.reason;
    }
}

// Returns 1 only for POST in any case. The length text is read as leading blanks, an optional
// sign, then digits up to the first non-digit, so "101abc" reads 101, which is over 100, and "abc"
// reads 0. A number too big for the limit stays larger than it, a value too long to read is over
// every limit, and a missing value is never over.
TEST_F(ScreeningChecks, PostTooLargeReadsTheDeclaredLength) {
    struct Case {
        const char* method;
        const char* length;
        int state;
        int32_t limit;
        int expected;
        const char* reason;
    };
    const Case cases[] = {
        {"POST", "100", VALUE_READ, 100, 0, "equal to the limit"},
        {"POST", "101", VALUE_READ, 100, 1, "one more"},
        {"post", "101", VALUE_READ, 100, 1, "method in any case"},
        {"GET", "1000", VALUE_READ, 100, 0, "only POST is limited"},
        {"POST", "", VALUE_MISSING, 100, 0, "no declared length"},
        {"POST", "", VALUE_MISSING, 0, 0, "no declared length, limit 0"},
        {"POST", "1", VALUE_READ, 0, 1, "limit 0 ends every positive length"},
        {"POST", "0", VALUE_READ, 0, 0, "zero"},
        {"POST", "  101", VALUE_READ, 100, 1, "leading blanks skipped"},
        {"POST", "+101", VALUE_READ, 100, 1, "a sign"},
        {"POST", "101abc", VALUE_READ, 100, 1, "digits up to the first non-digit"},
        {"POST", "abc", VALUE_READ, 100, 0, "no digits reads as 0"},
        {"POST", "-5", VALUE_READ, 0, 0, "negative"},
        {"POST", "99999999999999999999", VALUE_READ, 100, 1, "a huge number stays huge"},
        {"POST", "", VALUE_TOO_LONG, 2147483647, 1, "a value too long to read is over any limit"},
        {"GET", "", VALUE_TOO_LONG, 100, 0, "but only for POST"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(post_too_large(c.method, c.length, c.state, c.limit), c.expected)
            << c.method << " '" << c.length << "' limit " << c.limit << ": " << c.reason;
    }
}

// A host that answers GetHeader in one of the ways servers do.
enum class HostAnswer { Value, Missing, TooLongWithSize, TooLongByErrorOnly };
// The callback has the host's fixed signature with no room for test data, so each case sets these
// globals before calling read_header.
HostAnswer host_answer;
std::string host_value;

// Value copies the value and its terminator when they fit; otherwise it writes the needed size
// into *size, sets error code 122 and fails. Missing fails with code 1413 and no size. The two
// TooLong answers fail with only a large size, or with only code 122, so read_header must tell too
// long from missing in every form.
BOOL WINAPI scripted_get_header(HTTP_FILTER_CONTEXT*, LPSTR, LPVOID buffer, LPDWORD size) {
    switch (host_answer) {
    case HostAnswer::Value:
        if (host_value.size() + 1 > *size) {
            *size = static_cast<DWORD>(host_value.size() + 1);
            platform_set_last_error(122);
            return FALSE;
        }
        memcpy(buffer, host_value.c_str(), host_value.size() + 1);
        return TRUE;
    case HostAnswer::Missing:
        platform_set_last_error(1413);
        return FALSE;
    case HostAnswer::TooLongWithSize:
        *size = 5000;
        return FALSE;
    case HostAnswer::TooLongByErrorOnly:
        platform_set_last_error(122);
        return FALSE;
    }
    return FALSE;
}

TEST(RequestValues, MissingAndTooLongAreToldApart) {
    // The scripted callback never looks at the filter context, so a zeroed one is enough.
    HTTP_FILTER_CONTEXT pfc{};
    HTTP_FILTER_PREPROC_HEADERS headers{};
    headers.GetHeader = scripted_get_header;
    struct Case {
        HostAnswer answer;
        std::string value;
        int expected;
        int present;
    };
    // The buffer below holds 16 bytes: a 15-byte value plus its terminator fits, while a 16-byte
    // value needs 17 and is VALUE_TOO_LONG. An empty value that was read does not count as
    // present, but a value too long to read does.
    const Case cases[] = {
        {HostAnswer::Value, "1.1 proxy", VALUE_READ, 1},
        {HostAnswer::Value, "", VALUE_READ, 0},
        {HostAnswer::Value, std::string(15, 'x'), VALUE_READ, 1},
        {HostAnswer::Value, std::string(16, 'x'), VALUE_TOO_LONG, 1},
        {HostAnswer::Missing, "", VALUE_MISSING, 0},
        {HostAnswer::TooLongWithSize, "", VALUE_TOO_LONG, 1},
        {HostAnswer::TooLongByErrorOnly, "", VALUE_TOO_LONG, 1},
    };
    for (const Case& c : cases) {
        host_answer = c.answer;
        host_value = c.value;
        char buffer[16];
        // Filling the buffer with 'z' shows that read_header writes an empty string whenever it
        // cannot read, instead of leaving the old bytes behind.
        memset(buffer, 'z', sizeof buffer);
        int state = read_header(&pfc, &headers, "Via:", buffer, sizeof buffer);
        EXPECT_EQ(state, c.expected) << c.value.size() << " bytes";
        EXPECT_EQ(header_present(buffer, state), c.present) << c.value.size() << " bytes";
        if (state != VALUE_READ) {
            EXPECT_STREQ(buffer, "");
        }
    }
}

}  // namespace
