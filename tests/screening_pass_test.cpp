// The screening pass as a whole, through filter_proc: which values it reads,
// the order of its checks, rewrites versus ended requests, and the URL_MAP
// and END_OF_REQUEST handlers of the download limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/filter_state.h"
#include "tests/support/screening_fixture.h"

namespace {

namespace msg = screening_messages;

// Writes each pair as a line of key = "value", with the key exactly as given, '$' included.
std::string ini(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::string text;
    for (const auto& [key, value] : settings) text += key + " = \"" + value + "\"\n";
    return text;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The client address of every request below, which is also what the log lines are expected to
// show.
const char* const IP = "192.168.1.20";

TEST(ProxyCheck, EachProxyHeaderIsDetected) {
    FilterFolder folder(ini({{"$allow_request_method", "GET"}, {"$anti_proxy_request", "1"}}));
    struct Case {
        const char* name;
        std::string value;
        DWORD expected;
        const char* reason;
    };
    // Any of the three headers, when present and not empty, ends the request. A value too long to
    // read still counts as present, while an empty value or a misspelt name does not, so six cases
    // end and six lines are logged.
    const Case cases[] = {
        {"Via:", "1.1 cache.example.net", SF_STATUS_REQ_FINISHED, "Via"},
        {"X-Forwarded-For:", "10.1.1.1", SF_STATUS_REQ_FINISHED, "X-Forwarded-For"},
        {"Proxy-Connection:", "keep-alive", SF_STATUS_REQ_FINISHED, "Proxy-Connection"},
        {"Via:", std::string(5000, 'v'), SF_STATUS_REQ_FINISHED, "too long to read still counts"},
        {"X-Forwarded-For:", std::string(1024, '1'), SF_STATUS_REQ_FINISHED, "one byte over"},
        {"Proxy-Connection:", std::string(300, 'k'), SF_STATUS_REQ_FINISHED, "too long"},
        {"Via:", "", SF_STATUS_REQ_NEXT_NOTIFICATION, "present but empty"},
        {"HTTP_VIA:", "1.1 cache", SF_STATUS_REQ_NEXT_NOTIFICATION, "not a header name"},
    };
    for (const Case& c : cases) {
        FakeRequest request(IP, "GET", "/a.htm");
        request.header(c.name, c.value);
        EXPECT_EQ(request.preproc(), c.expected) << c.reason;
    }
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 6u);
    // The first line belongs to the first case, the Via header.
    EXPECT_EQ(log[0], std::string(msg::PROXY) + IP + " url=/a.htm");
}

// $anti_proxy_request is absent, so no header is read and nothing is logged.
TEST(ProxyCheck, HeadersAreNotLookedAtWhenSwitchedOff) {
    FilterFolder folder(ini({{"$allow_request_method", "GET"}}));
    FakeRequest request(IP, "GET", "/a.htm");
    request.header("Via:", "1.1 cache").header("Proxy-Connection:", "close");
    EXPECT_EQ(request.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_TRUE(folder.log_messages().empty());
}

TEST(MethodCheck, ListEntriesKeepTheirBlanks) {
    struct Case {
        const char* list;  // null: the key is absent
        std::string method;
        DWORD expected;
    };
    // "GET, POST" holds " POST" with its blank, so POST is refused. An absent key refuses every
    // method, and "GET," adds an empty entry that does not allow the empty method.
    const Case cases[] = {
        {"GET,POST", "get", SF_STATUS_REQ_NEXT_NOTIFICATION},
        {"GET, POST", "POST", SF_STATUS_REQ_FINISHED},
        {"GET, POST", "GET", SF_STATUS_REQ_NEXT_NOTIFICATION},
        {"", "GET", SF_STATUS_REQ_NEXT_NOTIFICATION},  // names no method: the check is off
        {nullptr, "GET", SF_STATUS_REQ_FINISHED},
        {"GET,", "", SF_STATUS_REQ_FINISHED},
        {"GET", std::string(100, 'G'), SF_STATUS_REQ_FINISHED},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so each log holds only that case's line.
        FilterFolder folder(c.list ? ini({{"$allow_request_method", c.list}}) : "");
        FakeRequest request(IP, c.method, "/x.htm?a=1");
        EXPECT_EQ(request.preproc(), c.expected) << (c.list ? c.list : "(absent)") << " / " << c.method;
        // A method too long to read is logged empty.
        const std::string shown = c.method.size() < 64 ? c.method : "";
        if (c.expected == SF_STATUS_REQ_FINISHED) {
            std::vector<std::string> log = folder.log_messages();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0], msg::METHOD_BEFORE + shown + msg::METHOD_AFTER + IP + " url=/x.htm?a=1");
        }
    }
}

TEST(PostSizeCheck, EqualPassesOneMoreEndsWithoutErrorPage) {
    // The limit is 1000 bytes. Both error pages are set, yet an oversized POST still ends without
    // a rewrite, and a 71-digit length, too long to read, counts as over.
    FilterFolder folder(ini({{"$allow_request_method", "GET,POST"},
                             {"$post_data_limit", "1000"},
                             {"$post_data_error_page", "/post.htm"},
                             {"$allow_request_error_page", "/method.htm"}}));
    struct Case {
        const char* method;
        std::string length;  // empty: no header
        DWORD expected;
        const char* reason;
    };
    const Case cases[] = {
        {"POST", "1000", SF_STATUS_REQ_NEXT_NOTIFICATION, "equal"},
        {"POST", "1001", SF_STATUS_REQ_FINISHED, "one more"},
        {"POST", "", SF_STATUS_REQ_NEXT_NOTIFICATION, "no Content-Length"},
        {"GET", "5000", SF_STATUS_REQ_NEXT_NOTIFICATION, "not a POST"},
        {"POST", std::string(70, '0') + "1", SF_STATUS_REQ_FINISHED, "too long to read"},
    };
    for (const Case& c : cases) {
        FakeRequest request(IP, c.method, "/form.asp");
        if (!c.length.empty()) request.header("Content-Length:", c.length);
        EXPECT_EQ(request.preproc(), c.expected) << c.reason;
        EXPECT_TRUE(request.rewrites().empty()) << c.reason;
    }
    std::vector<std::string> log = folder.log_messages();
    // Two lines, one for each ended case: the one byte over and the length too long to read.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], std::string(msg::POST_SIZE) + IP + " url=/form.asp");
}

TEST(ScreeningPass, LaterRewritesReplaceEarlierOnesAndEveryRefusalIsLogged) {
    // A PUT that carries a Via header and an injected query is refused by the proxy, method and
    // injection checks in that order. Each has an error page, so each rewrites, each is logged,
    // and the request goes on.
    FilterFolder folder(ini({{"$allow_request_method", "GET"},
                             {"$anti_proxy_request", "1"},
                             {"$anti_proxy_error_page", "/proxy.htm"},
                             {"$allow_request_error_page", "/method.htm"},
                             {"$allow_anti_injection", "1"},
                             {"$anti_injection_error_page", "/sql.htm"},
                             {"anti_injection_file_path", "sql.txt"},
                             {"$post_data_limit", "10"}}),
                        {{"sql.txt", "union\nselect\n"}});
    const std::string url = "/list.asp?id=1+union+select";
    FakeRequest rewritten(IP, "PUT", url);
    rewritten.header("Via:", "1.0 proxy");
    EXPECT_EQ(rewritten.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(rewritten.rewrites(),
              (std::vector<std::string>{"/proxy.htm", "/method.htm", "/sql.htm"}));
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], std::string(msg::PROXY) + IP + " url=" + url);
    EXPECT_EQ(log[1], std::string(msg::METHOD_BEFORE) + "PUT" + msg::METHOD_AFTER + IP + " url=" + url);
    EXPECT_EQ(log[2], std::string(msg::INJECTION) + IP + " url=" + url);

    // A refusal without an error page ends the pass: no injection line.
    FakeRequest ended(IP, "POST", url);
    ended.header("Via:", "1.0 proxy").header("Content-Length:", "11");
    EXPECT_EQ(ended.preproc(), SF_STATUS_REQ_FINISHED);
    log = folder.log_messages();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_TRUE(starts_with(log[5], msg::POST_SIZE));
}

TEST(ScreeningPass, ClientDataIsNeverAFormat) {
    FilterFolder folder(ini({{"$allow_request_method", "GET"}}));
    // Address, method and URL are made of format sequences, and the log must show them exactly as
    // sent.
    FakeRequest request("%s%n", "%n%s%x", "/%s%n%99999999s?x=%n");
    EXPECT_EQ(request.preproc(), SF_STATUS_REQ_FINISHED);
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::string(msg::METHOD_BEFORE) + "%n%s%x" + msg::METHOD_AFTER +
                          "%s%n url=/%s%n%99999999s?x=%n");
}

TEST(InjectionCheck, LongUrlsAreScreenedWholeAndOverlongOnesRefused) {
    FilterFolder folder(ini({{"$allow_request_method", "GET"},
                             {"$allow_anti_injection", "1"},
                             {"anti_injection_file_path", "sql.txt"}}),
                        {{"sql.txt", "union\n"}});
    const std::string padding(1500, 'a');
    struct Case {
        std::string url;
        DWORD expected;
        const char* reason;
    };
    // The query is scanned past byte 1023. A URL of 16383 bytes is still screened and one of 16384
    // bytes is ended, so three lines are logged: two injections and the overlong URL.
    const Case cases[] = {
        {"/a.asp?x=" + padding + "+union", SF_STATUS_REQ_FINISHED, "word beyond byte 1023"},
        {"/a.asp?x=" + padding + "+unio", SF_STATUS_REQ_NEXT_NOTIFICATION, "no word"},
        {"/a.asp?x=1+union", SF_STATUS_REQ_FINISHED, "short"},
        {"/a.asp?union=1", SF_STATUS_REQ_NEXT_NOTIFICATION, "name only"},
        {"/" + std::string(16382, 'b'), SF_STATUS_REQ_NEXT_NOTIFICATION, "longest URL screened"},
        {"/" + std::string(16383, 'b'), SF_STATUS_REQ_FINISHED, "one byte too long"},
    };
    for (const Case& c : cases) {
        FakeRequest request(IP, "GET", c.url);
        EXPECT_EQ(request.preproc(), c.expected) << c.reason;
    }
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], std::string("url too long, request ended! ip=") + IP + " limit=16383");
}

TEST(InjectionCheck, OverlongUrlInDetectOnlyIsLoggedAndPassed) {
    // In detect-only mode the overlong URL is logged with a " (detect only)" mark and passed on.
    FilterFolder folder(ini({{"$allow_request_method", "GET"}, {"$detect_only", "1"}}));
    FakeRequest request(IP, "GET", "/" + std::string(16383, 'b'));
    EXPECT_EQ(request.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::string("url too long, request ended! ip=") + IP + " limit=16383 (detect only)");
}

TEST(InjectionCheck, SwitchedOffLooksAtNothing) {
    // The word list is loaded, but without $allow_anti_injection the query is not looked at.
    FilterFolder folder(ini({{"$allow_request_method", "GET"}, {"anti_injection_file_path", "sql.txt"}}),
                        {{"sql.txt", "union\n"}});
    FakeRequest request(IP, "GET", "/a.asp?x=union");
    EXPECT_EQ(request.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION);
}

// Shared settings. Entry 1 is $allow_anti_steal, which a later test switches off by index.
const std::vector<std::pair<std::string, std::string>> HOTLINK = {
    {"$allow_request_method", "GET"},
    {"$allow_anti_steal", "1"},
    {"$anti_steal_suffix_name", ".rar,.zip"},
    {"$anti_steal_referer_host", "www.site.com,files.site.com:81"},
};

TEST(HotlinkCheck, ForeignReferersAreRewrittenToTheDummyPath) {
    auto settings = HOTLINK;
    settings.push_back({"$anti_steal_dummy_path", "/dummy.htm"});
    FilterFolder folder(ini(settings));
    struct Case {
        const char* url;
        const char* referer;  // null: no Referer header
        int hotlink;
        const char* reason;
    };
    // Five cases are hotlinks: no Referer, the entry with a port, a subdomain, another scheme and
    // a foreign host. Only those are rewritten to the dummy path and logged. The suffix comes from
    // the base URL, so a suffix appearing only in the query is never checked.
    const Case cases[] = {
        {"/files/a.RAR", "http://www.site.com/down.htm", 0, "listed host, suffix in any case"},
        {"/files/a.rar", nullptr, 1, "no Referer"},
        {"/files/a.rar", "http://www.site.com:8080/down.htm", 0, "port ignored"},
        {"/files/a.zip", "http://files.site.com:81/", 1, "entry with a port never matches"},
        {"/files/a.zip", "http://dl.www.site.com/", 1, "subdomain"},
        {"/files/a.zip", "https://www.site.com/", 0, "https from the listed host"},
        {"/files/a.zip", "ftp://www.site.com/", 1, "another scheme"},
        {"/down.asp?f=a.rar", nullptr, 0, "the query does not make the suffix"},
        {"/files/a.rar?x=1", "http://evil.net/", 1, "suffix of the base URL"},
    };
    for (const Case& c : cases) {
        FakeRequest request(IP, "GET", c.url);
        if (c.referer) request.header("Referer:", c.referer);
        EXPECT_EQ(request.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION) << c.reason;
        EXPECT_EQ(request.rewrites().size(), static_cast<size_t>(c.hotlink)) << c.reason;
        if (c.hotlink) {
            EXPECT_EQ(request.rewrites()[0], "/dummy.htm");
        }
    }
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 5u);
    // With no Referer the logged Referer is empty, so the message runs straight into " baseurl:".
    EXPECT_EQ(log[0], std::string(msg::HOTLINK_REWRITTEN) + "" + " baseurl:/files/a.rar dummy:/dummy.htm");
    EXPECT_EQ(log[4], std::string(msg::HOTLINK_REWRITTEN) +
                          "http://evil.net/ baseurl:/files/a.rar dummy:/dummy.htm");
    // The ftp Referer also leaves a SplitPath error line in the raw log.
    EXPECT_NE(folder.log_bytes().find("SplitPath() is error:path=ftp://www.site.com/"),
              std::string::npos);
}

TEST(HotlinkCheck, WithoutDummyPathTheRequestEnds) {
    FilterFolder folder(ini(HOTLINK));
    FakeRequest request(IP, "GET", "/files/a.zip");
    request.header("Referer:", "http://evil.net/page.htm");
    EXPECT_EQ(request.preproc(), SF_STATUS_REQ_FINISHED);
    // Without a dummy path, a foreign Referer ends the request and is logged as a refusal with the
    // requested URL.
    EXPECT_EQ(folder.log_messages(),
              std::vector<std::string>{std::string(msg::HOTLINK_REFUSED) +
                                       "http://evil.net/page.htm url:/files/a.zip"});
    // A Referer too long to read counts as none.
    FakeRequest long_referer(IP, "GET", "/files/a.zip");
    long_referer.header("Referer:", "http://www.site.com/" + std::string(300, 'p'));
    EXPECT_EQ(long_referer.preproc(), SF_STATUS_REQ_FINISHED);
    // The Referer is longer than can be read, so the context holds an empty one and the download
    // ends as if no Referer had been sent.
    EXPECT_STREQ(long_referer.context()->referer, "");
}

TEST(HotlinkCheck, SwitchedOffLeavesTheSuffixUnwritten) {
    auto settings = HOTLINK;
    // With anti-steal switched off, the suffix is never computed, so file_suffix stays empty.
    settings[1].second = "0";
    FilterFolder folder(ini(settings));
    FakeRequest request(IP, "GET", "/files/a.zip");
    EXPECT_EQ(request.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_STREQ(request.context()->file_suffix, "");
}

// Shared settings. Entry 1 switches download control and entry 2 sets the per-client limit.
const std::vector<std::pair<std::string, std::string>> DOWNLOADS = {
    {"$allow_request_method", "GET"},
    {"$allow_download_control", "1"},
    {"$download_count_per_ip", "2"},
    {"$download_suffix_name", ".zip,.exe"},
    {"$refuse_request_suffix_name", ".mdb,.inc"},
};

// With a limit of 2, mapping the same request twice counts it once, and ending it twice gives back
// once. The log then holds one reject and three releases, with counts 1, 1 and 0: first ends,
// fourth is admitted, second ends, fourth ends.
TEST(DownloadLimit, ThirdDownloadIsRefusedUntilOneEnds) {
    FilterFolder folder(ini(DOWNLOADS));
    FakeRequest first(IP, "GET", "/a.zip");
    FakeRequest second(IP, "GET", "/b.ZIP");
    FakeRequest third(IP, "GET", "/c.zip");
    for (FakeRequest* r : {&first, &second, &third}) r->preproc();
    EXPECT_EQ(first.url_map("C:\\site\\a.zip"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(first.url_map("C:\\site\\a.zip"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "counted once";
    EXPECT_EQ(second.url_map("C:\\site\\b.ZIP"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(third.url_map("C:\\site\\c.zip"), SF_STATUS_REQ_FINISHED);
    int32_t slot = first.context()->client_slot;
    ASSERT_GE(slot, 0);
    EXPECT_EQ(client_slot_at(&client_table, slot)->conn_count, 2);

    // The refused third request never took a count, so ending it leaves the count at 2.
    third.end_of_request();  // refused: nothing to give back
    EXPECT_EQ(client_slot_at(&client_table, slot)->conn_count, 2);
    first.end_of_request();
    first.end_of_request();  // given back once
    EXPECT_EQ(client_slot_at(&client_table, slot)->conn_count, 1);
    FakeRequest fourth(IP, "GET", "/d.exe");
    fourth.preproc();
    EXPECT_EQ(fourth.url_map("C:\\site\\d.exe"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    second.end_of_request();
    fourth.end_of_request();
    EXPECT_EQ(client_slot_at(&client_table, slot)->conn_count, 0);

    // Other suffixes are not counted, and a file without a suffix matches nothing.
    FakeRequest page(IP, "GET", "/README");
    page.preproc();
    EXPECT_EQ(page.url_map("C:\\site\\README"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(page.context()->download_controlled, 0);

    std::vector<std::string> log = folder.log_messages();
    const std::string release = std::string("release! ip:") + IP + " port=4321 conncount=";
    EXPECT_EQ(log, (std::vector<std::string>{
                       std::string("reject conn! ip:") + IP + " port=4321 path=C:\\site\\c.zip",
                       release + "1", release + "1", release + "0"}));
    // Messages that end in their own line break leave an empty line after them.
    EXPECT_NE(folder.log_bytes().find("conncount=1\r\r\n\r\r\n"), std::string::npos);
}

TEST(DownloadLimit, LimitZeroRefusesEveryControlledDownload) {
    auto settings = DOWNLOADS;
    // A limit of 0 refuses the first controlled download. Ending the refused request logs nothing,
    // so only the reject line remains.
    settings[2].second = "0";
    FilterFolder folder(ini(settings));
    FakeRequest request(IP, "GET", "/a.zip");
    request.preproc();
    EXPECT_EQ(request.url_map("/srv/a.zip"), SF_STATUS_REQ_FINISHED);
    request.end_of_request();
    EXPECT_EQ(folder.log_messages().size(), 1u);
}

TEST(RefusedSuffix, RefusedInAnyCaseWhateverTheOtherSettings) {
    auto settings = DOWNLOADS;
    // Control is off, yet the .MDB is still refused and logged with its Referer and mapped path,
    // while the .zip passes uncounted and takes no client slot.
    settings[1].second = "0";  // download control off
    FilterFolder folder(ini(settings));
    FakeRequest request(IP, "GET", "/db/site.MDB");
    request.header("Referer:", "http://www.site.com/");
    request.preproc();
    EXPECT_EQ(request.url_map("C:\\site\\db\\site.MDB"), SF_STATUS_REQ_FINISHED);
    FakeRequest download(IP, "GET", "/a.zip");
    download.preproc();
    EXPECT_EQ(download.url_map("C:\\site\\a.zip"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(download.context()->download_controlled, 0);
    EXPECT_EQ(download.context()->client_slot, -1);
    download.end_of_request();
    EXPECT_EQ(folder.log_messages(),
              std::vector<std::string>{std::string(msg::SUFFIX_REFUSED) +
                                       "http://www.site.com/ url:C:\\site\\db\\site.MDB"});
}

}  // namespace

namespace {

// A client that pads X-Forwarded-For past what can be read must not be taken
// for the balancer, whose address every other client shares.
TEST(TrustedProxy, ChainTooLongToReadEndsTheRequest) {
    // Over 5000 bytes of padding put the chain beyond what can be read, while 3000 blanks before
    // the same address still can be read.
    const std::string padded = std::string(5000, '1') + ", 203.0.113.5";
    {
        // The client address falls inside the trusted list, so its X-Forwarded-For is read. A
        // chain too long to read ends the request with one log line, while the long but readable
        // chain passes.
        FilterFolder folder(ini({{"$allow_request_method", "GET"}, {"$trusted_proxy_list", "10.0.0.0/8"}}));
        FakeRequest request("10.0.0.2", "GET", "/a.htm");
        request.header("X-Forwarded-For:", padded);
        EXPECT_EQ(request.preproc(), SF_STATUS_REQ_FINISHED);
        FakeRequest readable("10.0.0.2", "GET", "/a.htm");
        readable.header("X-Forwarded-For:", std::string(3000, ' ') + "203.0.113.5");
        EXPECT_EQ(readable.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION) << "long but readable";
        std::vector<std::string> log = folder.log_messages();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], "forwarding chain too long, request ended! ip=10.0.0.2 url=/a.htm");
    }
    // In detect-only mode the same chain is logged with the " (detect only)" mark and the request
    // passes.
    FilterFolder folder(ini({{"$allow_request_method", "GET"},
                             {"$trusted_proxy_list", "10.0.0.0/8"},
                             {"$detect_only", "1"}}));
    FakeRequest request("10.0.0.2", "GET", "/a.htm");
    request.header("X-Forwarded-For:", padded);
    EXPECT_EQ(request.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "forwarding chain too long, request ended! ip=10.0.0.2 url=/a.htm (detect only)");
}

}  // namespace
