// The hotlink and repeat rules judge the path the server serves: escapes,
// dot segments and doubled slashes in the URL change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/url_helpers.h"
#include "filter/screening_pass.h"
#include "tests/support/screening_fixture.h"

namespace {

namespace msg = screening_messages;

TEST(ServedPathOf, DecodesMergesAndResolvesDotSegments) {
    struct Case {
        const char* path;
        const char* served;
    } cases[] = {
        {"/images/logo.gif", "/images/logo.gif"},
        {"/images/logo%2egif", "/images/logo.gif"},
        {"/images/logo.g%69f", "/images/logo.gif"},
        {"//cc.htm", "/cc.htm"},
        {"/./cc.htm", "/cc.htm"},
        {"/cc%2ehtm", "/cc.htm"},
        {"/%63c.htm", "/cc.htm"},
        {"/a/b/../../cc.htm", "/cc.htm"},
        {"/a%2f..%2fcc.htm", "/cc.htm"},      // an escaped '/' separates as the plain one
        {"/%2e%2E/cc.htm", "/cc.htm"},        // never above the root
        {"/../../cc.htm", "/cc.htm"},
        {"/List.ASP", "/List.ASP"},           // case is kept
        {"/a/", "/a/"},
        {"/a/.", "/a/"},
        {"/a/b/..", "/a/"},
        {"/", "/"},
        {"/..", "/"},
        {"", ""},
        {"/a%zz%4", "/a%zz%4"},                // not escapes: kept as written
        {"/a%00.gif", "/a%00.gif"},            // a zero byte is not decoded
        {"/%E4%B8%AD.mdb", "/\xe4\xb8\xad.mdb"},
        {"http://x/cc.htm", "/cc.htm"},       // absolute form: the path after the host
        {"HTTPS://x:443//a/../cc.htm", "/cc.htm"},
        {"http://x", "/"},
        {"a/b", "/a/b"},
        // Linux opens names byte for byte: '\\', trailing dots and blanks
        // are part of the name (Windows reads them otherwise).
        {"/x/..\\cc.htm", "/x/..\\cc.htm"},
        {"/logo.gif.", "/logo.gif."},
        {"/logo.gif%20", "/logo.gif "},
    };
    for (const Case& c : cases) {
        char served[64] = "stale";
        served_path_of(c.path, served, sizeof served);
        EXPECT_STREQ(served, c.served) << c.path;
    }
    // Cut to the buffer, always terminated.
    char small[6];
    served_path_of("/abcdefgh", small, sizeof small);
    EXPECT_STREQ(small, "/abcd");

    // The pass copies the paths that are served as written, and gets the
    // same as served_path_of for every path, in every buffer size.
    const char* const more[] = {"/.htaccess", "/a/.b", "/a//", "/a/..b", "/a\\..\\b", "/a.b/c.d",
                                "/abc", "/abcd", "/abcde", "/ab/", "/\xe4\xb8\xad.mdb"};
    std::vector<const char*> paths(more, more + sizeof more / sizeof more[0]);
    for (const Case& c : cases) paths.push_back(c.path);
    for (const char* path : paths) {
        for (size_t size : {size_t{1}, size_t{2}, size_t{5}, size_t{6}, size_t{7}, size_t{64}}) {
            char expected[64] = "stale";
            char screened[64] = "stale";
            served_path_of(path, expected, size);
            EXPECT_STREQ(screened_served_path_of(path, screened, size), expected) << path << " in " << size << " bytes";
        }
    }
}

const char* const IP = "10.9.0.1";

TEST(ServedPath, HotlinkSuffixIsThatOfTheServedFile) {
    FilterFolder folder(
        "$allow_request_method = \"GET\"\n"
        "$allow_anti_steal = \"1\"\n"
        "$anti_steal_suffix_name = \".gif\"\n"
        "$anti_steal_dummy_path = \"/dummy.htm\"\n");
    const char* const hotlinked[] = {"/images/logo.gif", "/images/logo%2egif", "/images/logo.g%69f",
                                     "/images/x/../logo.gif", "/images//logo%2Egif"};
    for (const char* url : hotlinked) {
        FakeRequest request(IP, "GET", url);
        EXPECT_EQ(request.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION) << url;
        EXPECT_EQ(request.rewrites(), std::vector<std::string>{"/dummy.htm"}) << url;
    }
    // The line shows the URL as it was sent.
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1], std::string(msg::HOTLINK_REWRITTEN) + " baseurl:/images/logo%2egif dummy:/dummy.htm");

    for (const char* url : {"/images/logo.gif.htm", "/images/logo%2egif%2ehtm", "/show.asp?f=a.gif"}) {
        FakeRequest request(IP, "GET", url);
        EXPECT_EQ(request.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION) << url;
        EXPECT_TRUE(request.rewrites().empty()) << url;
    }
}

TEST(ServedPath, RepeatRuleFindsTheListedPageWhateverItsSpelling) {
    FilterFolder folder(
        "$allow_request_method = \"GET\"\n"
        "$allow_anti_ddos_cc = \"1\"\n"
        "$ddos_site_pagecount = \"1000\"\n"
        "$ddos_site_interval = \"60\"\n"
        "$ddos_block_time = \"60\"\n"
        "$anti_cc_max_count = \"0\"\n"
        "$anti_cc_file_path = \"cc.txt\"\n",
        {{"cc.txt", "http://www.site.com/cc.htm,60000\n"}});
    struct Case {
        const char* second;
        DWORD expected;
        const char* reason;
    } cases[] = {
        {"/cc.htm", SF_STATUS_REQ_FINISHED, "the listed path itself"},
        {"//cc.htm", SF_STATUS_REQ_FINISHED, "doubled slash"},
        {"/./cc.htm", SF_STATUS_REQ_FINISHED, "dot segment"},
        {"/cc%2ehtm", SF_STATUS_REQ_FINISHED, "escaped dot"},
        {"/%63c.htm", SF_STATUS_REQ_FINISHED, "escaped letter"},
        {"/x/../cc.htm?a=1", SF_STATUS_REQ_FINISHED, "dot-dot and a query"},
        {"/CC.htm", SF_STATUS_REQ_NEXT_NOTIFICATION, "request paths keep their case"},
    };
    int client = 1;
    for (const Case& c : cases) {
        // A client of its own: the first listed request never counts, the
        // second one soon after blocks it (at most 0 repeats).
        const std::string address = "10.9.1." + std::to_string(client++);
        FakeRequest first(address, "GET", "/cc.htm");
        EXPECT_EQ(first.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION) << c.reason;
        FakeRequest second(address, "GET", c.second);
        EXPECT_EQ(second.preproc(), c.expected) << c.reason;
    }
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[2], "access deny cc! count_cc=0 ip=10.9.1.3 url=/./cc.htm");
}

}  // namespace
