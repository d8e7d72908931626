// The client table and the two flood rules, driven through filter_proc on a
// filter started with its own system.ini, on a clock the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <string>
#include <vector>

#include "filter/client_table.h"
#include "filter/filter_counts.h"
#include "filter/filter_state.h"
#include "filter/flood_rules.h"
#include "tests/support/screening_fixture.h"

namespace {

std::string ini(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::string text = "$allow_request_method = \"GET,POST\"\n";
    for (const auto& [key, value] : settings) text += key + " = \"" + value + "\"\n";
    return text;
}

const std::vector<std::pair<std::string, std::string>> PAGE_FLOOD = {
    {"$allow_anti_ddos_cc", "1"},
    {"$ddos_site_pagecount", "10"},
    {"$ddos_site_interval", "5"},
    {"$ddos_block_time", "2"},
};

DWORD request(const char* address, const char* url = "/index.htm") {
    FakeRequest r(address, "GET", url);
    return r.preproc();
}

long count_of(const std::vector<std::string>& messages, const std::string& text) {
    return std::count(messages.begin(), messages.end(), text);
}

TEST(PageFlood, EleventhRequestInTheWindowIsBlocked) {
    FilterFolder folder(ini(PAGE_FLOOD));
    FakeTicks ticks(1000);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(request("10.0.0.1"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "request " << i + 1;
        ticks.advance(100);
    }
    // Exactly the window's length after its start still belongs to the window.
    ticks.set(1000 + 5000);
    FakeRequest eleventh("10.0.0.1", "GET", "/a.htm?x=1");
    eleventh.header("Referer:", "http://www.site.com/");
    EXPECT_EQ(eleventh.preproc(), SF_STATUS_REQ_FINISHED);
    // Ended before the Referer is read: the record keeps its zero start values.
    EXPECT_STREQ(eleventh.context()->referer, "");
    EXPECT_EQ(eleventh.context()->client_slot, 0);
    EXPECT_EQ(folder.log_messages(),
              std::vector<std::string>{"access deny! ip=10.0.0.1 url=/a.htm?x=1"});

    // Another client whose eleventh request comes after its window.
    ticks.set(20000);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(request("10.0.0.2"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    ticks.set(20000 + 5001);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(request("10.0.0.2"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "new window " << i;
    }
    EXPECT_EQ(request("10.0.0.2"), SF_STATUS_REQ_FINISHED);
}

TEST(PageFlood, BlockLiftsOnlyAfterAPauseLongerThanTheBlockTime) {
    FilterFolder folder(ini(PAGE_FLOOD));
    FakeTicks ticks(500);
    for (int i = 0; i < 11; ++i) request("10.0.0.3");  // blocked at 500
    // Requests closer than the block time keep the client blocked, however many.
    for (int i = 0; i < 4; ++i) {
        ticks.advance(1500);
        EXPECT_EQ(request("10.0.0.3"), SF_STATUS_REQ_FINISHED);
    }
    ticks.advance(2000);  // exactly the block time
    EXPECT_EQ(request("10.0.0.3"), SF_STATUS_REQ_FINISHED);
    ticks.advance(2001);
    EXPECT_EQ(request("10.0.0.3", "/back.htm"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    // The request that lifts the block opens a window holding one request.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(request("10.0.0.3"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(request("10.0.0.3"), SF_STATUS_REQ_FINISHED);

    std::vector<std::string> log = folder.log_messages();
    EXPECT_EQ(count_of(log, "access deny! ip=10.0.0.3 url=/index.htm"), 2);
    EXPECT_EQ(count_of(log, "access deny again! ip=10.0.0.3 url=/index.htm"), 5);
    EXPECT_EQ(count_of(log, "access ok again! ip=10.0.0.3 url=/back.htm"), 1);
}

TEST(PageFlood, RealPauseLongerThanTheBlockTimeReleases) {
    FilterFolder folder(ini({{"$allow_anti_ddos_cc", "1"},
                             {"$ddos_site_pagecount", "2"},
                             {"$ddos_site_interval", "5"},
                             {"$ddos_block_time", "2"}}));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(request("10.0.0.9"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(request("10.0.0.9"), SF_STATUS_REQ_FINISHED);
    // Pauses far from the 2 s block time, so that a loaded machine cannot
    // carry the short one past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(request("10.0.0.9"), SF_STATUS_REQ_FINISHED) << "pause shorter than the block time";
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(request("10.0.0.9"), SF_STATUS_REQ_NEXT_NOTIFICATION);
}

TEST(PageFlood, TimesAreTakenAcrossTheClockWrap) {
    FilterFolder folder(ini(PAGE_FLOOD));
    FakeTicks ticks(INT32_MAX - 2000);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(request("10.0.0.4"), SF_STATUS_REQ_NEXT_NOTIFICATION);
        ticks.advance(400);  // passes the wrap half-way
    }
    EXPECT_EQ(request("10.0.0.4"), SF_STATUS_REQ_FINISHED) << "4 s after the start, across the wrap";
    ticks.advance(1900);
    EXPECT_EQ(request("10.0.0.4"), SF_STATUS_REQ_FINISHED);
    ticks.advance(2100);
    EXPECT_EQ(request("10.0.0.4"), SF_STATUS_REQ_NEXT_NOTIFICATION);
}

TEST(PageFlood, BlockedRequestsAreRewrittenWhenAnErrorPageIsSet) {
    auto settings = PAGE_FLOOD;
    settings.push_back({"$anti_ddos_cc_error_page", "/busy.htm"});
    settings.push_back({"$allow_request_error_page", "/method.htm"});
    FilterFolder folder(ini(settings));
    FakeTicks ticks(100);
    for (int i = 0; i < 10; ++i) request("10.0.0.5");
    FakeRequest blocked("10.0.0.5", "PUT", "/a.htm");
    EXPECT_EQ(blocked.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    // The later checks still run on the request as sent; the last rewrite wins.
    EXPECT_EQ(blocked.rewrites(), (std::vector<std::string>{"/busy.htm", "/method.htm"}));
    EXPECT_EQ(blocked.context()->client_slot, 0);
    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "access deny! ip=10.0.0.5 url=/a.htm");
}

const std::string CC_LIST =
    "http://www.site.com/list.asp,1000\n"
    "http://www.site.com/Search.ASP,500\n"
    "http://www.site.com/search.asp,1500\n"  // the later line's interval applies
    "http://www.site.com/q.asp?id=1,1000\n"   // lookups never carry a query
    "no comma on this line\n"
    "https://www.site.com/secure.asp,1000\n"  // listed like an http line
    "ftp://www.site.com/files.asp,1000\n"
    "http://www.site.com/last.asp,100";  // no line end: its last digit is lost

std::vector<std::pair<std::string, std::string>> cc_settings(const char* max_count) {
    return {{"$allow_anti_ddos_cc", "1"},        {"$ddos_site_pagecount", "1000"},
            {"$ddos_site_interval", "5"},        {"$ddos_block_time", "2"},
            {"$anti_cc_max_count", max_count},   {"$anti_cc_file_path", "cc.txt"}};
}

TEST(RepeatRule, FourthTooSoonRepeatBlocksWithCountZero) {
    FilterFolder folder(ini(cc_settings("3")), {{"cc.txt", CC_LIST}});
    FakeTicks ticks(10000);
    const char* ip = "10.0.1.1";
    EXPECT_EQ(request(ip, "/list.asp"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "first never counts";
    ticks.advance(999);
    EXPECT_EQ(request(ip, "/list.asp"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "repeat 1";
    ticks.advance(1000);  // not below the interval: slow, and cc_count stays
    EXPECT_EQ(request(ip, "/list.asp?page=2"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    ticks.advance(1400);  // another listed URL: its own interval (1500), the shared last time
    EXPECT_EQ(request(ip, "/search.asp"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "repeat 2";
    ticks.advance(5000);
    EXPECT_EQ(request(ip, "/index.htm"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "not listed";
    EXPECT_EQ(request(ip, "/list.asp"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "slow";
    ticks.advance(10);
    EXPECT_EQ(request(ip, "/list.asp"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "repeat 3";
    ticks.advance(10);
    EXPECT_EQ(request(ip, "/list.asp?a=b"), SF_STATUS_REQ_FINISHED) << "repeat 4";
    EXPECT_EQ(folder.log_messages(),
              std::vector<std::string>{"access deny cc! count_cc=0 ip=10.0.1.1 url=/list.asp?a=b"});
    // The block is the page-flood rule's to lift.
    ticks.advance(100);
    EXPECT_EQ(request(ip, "/index.htm"), SF_STATUS_REQ_FINISHED);
    ticks.advance(2001);
    EXPECT_EQ(request(ip, "/index.htm"), SF_STATUS_REQ_NEXT_NOTIFICATION);
}

TEST(RepeatRule, BlockLastsTheBlockTimeFromWhenTheRepeatRuleSetIt) {
    FilterFolder folder(ini(cc_settings("0")), {{"cc.txt", CC_LIST}});
    FakeTicks ticks(10000);
    const char* ip = "10.0.1.3";
    EXPECT_EQ(request(ip, "/index.htm"), SF_STATUS_REQ_NEXT_NOTIFICATION);  // opens the window
    ticks.advance(4000);  // still in the window, longer ago than the block time
    EXPECT_EQ(request(ip, "/list.asp"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    ticks.advance(10);
    EXPECT_EQ(request(ip, "/list.asp"), SF_STATUS_REQ_FINISHED);
    ticks.advance(100);
    EXPECT_EQ(request(ip, "/index.htm"), SF_STATUS_REQ_FINISHED) << "lifted at the next request";
    ticks.advance(2001);
    EXPECT_EQ(request(ip, "/index.htm"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(folder.log_messages(),
              (std::vector<std::string>{"access deny cc! count_cc=0 ip=10.0.1.3 url=/list.asp",
                                        "access deny again! ip=10.0.1.3 url=/index.htm",
                                        "access ok again! ip=10.0.1.3 url=/index.htm"}));
}

TEST(RepeatRule, RequestAtClockZeroStillCountsAsTheLastOne) {
    FilterFolder folder(ini(cc_settings("0")), {{"cc.txt", CC_LIST}});
    FakeTicks ticks(0);  // the first millisecond after loading
    EXPECT_EQ(request("10.0.1.2", "/list.asp"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    ticks.set(10);
    EXPECT_EQ(request("10.0.1.2", "/list.asp"), SF_STATUS_REQ_FINISHED);
}

TEST(RepeatRule, ListedPathsAreLowerCasedAndKeyedWithoutQuery) {
    FilterFolder folder(ini(cc_settings("0")), {{"cc.txt", CC_LIST}});
    FakeTicks ticks(10000);
    struct Case {
        const char* first;
        const char* second;
        int32_t gap;
        DWORD expected;
        const char* reason;
    };
    const Case cases[] = {
        {"/list.asp", "/list.asp", 999, SF_STATUS_REQ_FINISHED, "below the interval"},
        {"/list.asp", "/list.asp", 1000, SF_STATUS_REQ_NEXT_NOTIFICATION, "equal is not below"},
        {"/search.asp", "/search.asp", 1499, SF_STATUS_REQ_FINISHED, "second line wins"},
        {"/Search.ASP", "/Search.ASP", 10, SF_STATUS_REQ_NEXT_NOTIFICATION,
         "request paths are not lower-cased"},
        {"/q.asp", "/q.asp?id=1", 10, SF_STATUS_REQ_NEXT_NOTIFICATION, "a listed query never matches"},
        {"/secure.asp", "/secure.asp", 10, SF_STATUS_REQ_FINISHED, "an https line"},
        {"/files.asp", "/files.asp", 10, SF_STATUS_REQ_NEXT_NOTIFICATION, "not an http or https line"},
        {"/last.asp", "/last.asp", 9, SF_STATUS_REQ_FINISHED, "'100' lost its last digit"},
        {"/last.asp", "/last.asp", 10, SF_STATUS_REQ_NEXT_NOTIFICATION, "interval is 10, not 100"},
    };
    int client = 0;
    for (const Case& c : cases) {
        std::string ip = "10.0.2." + std::to_string(++client);
        request(ip.c_str(), c.first);
        ticks.advance(c.gap);
        EXPECT_EQ(request(ip.c_str(), c.second), c.expected) << c.second << ": " << c.reason;
    }
    EXPECT_NE(folder.log_bytes().find("SplitPath() is error:path=ftp://www.site.com/files.asp"),
              std::string::npos);
    EXPECT_EQ(folder.log_bytes().find("SplitPath() is error:path=https:"), std::string::npos);
}

TEST(RepeatRule, ListKeepsItsFirst1024Paths) {
    std::string list;
    for (int i = 0; i < 1030; ++i) list += "http://s/p" + std::to_string(i) + ".asp,1000\n";
    list += "http://s/p0.asp,2000\n";  // a known path still takes a later interval
    FilterFolder folder(ini(cc_settings("0")), {{"cc.txt", list}});
    EXPECT_EQ(cc_url_keys->next_slot, CC_URL_LIMIT);
    std::vector<std::string> log = folder.log_messages();
    long ignored = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("ignored") != std::string::npos;
    });
    EXPECT_EQ(ignored, 6);

    FakeTicks ticks(10000);
    request("10.0.3.1", "/p1023.asp");
    ticks.advance(10);
    EXPECT_EQ(request("10.0.3.1", "/p1023.asp"), SF_STATUS_REQ_FINISHED) << "last kept path";
    request("10.0.3.2", "/p1024.asp");
    ticks.advance(10);
    EXPECT_EQ(request("10.0.3.2", "/p1024.asp"), SF_STATUS_REQ_NEXT_NOTIFICATION) << "ignored";
    request("10.0.3.3", "/p0.asp");
    ticks.advance(1500);
    EXPECT_EQ(request("10.0.3.3", "/p0.asp"), SF_STATUS_REQ_FINISHED) << "interval now 2000";
}

TEST(ClientTable, SlotOnlyWhenAClientRuleIsOn) {
    struct Case {
        const char* key;
        int32_t expected_slot;
    };
    const Case cases[] = {
        {"$allow_ddos_nothing", -1},  // no client rule on
        {"$anti_fraud_request", 0},
        {"$allow_download_control", 0},
        {"$allow_anti_ddos_cc", 0},
    };
    for (const Case& c : cases) {
        FilterFolder folder(ini({{c.key, "1"}, {"$ddos_site_pagecount", "5"}}));
        FakeRequest first("10.0.4.1", "GET", "/");
        first.preproc();
        FakeRequest second("10.0.4.2", "GET", "/");
        second.preproc();
        FakeRequest again("10.0.4.1", "GET", "/");
        again.preproc();
        EXPECT_EQ(first.context()->client_slot, c.expected_slot) << c.key;
        EXPECT_EQ(second.context()->client_slot, c.expected_slot < 0 ? -1 : 1) << c.key;
        EXPECT_EQ(again.context()->client_slot, c.expected_slot) << c.key;
    }
}

// Fills the filter's client table with addresses seen now, none blocked.
void fill_client_table(int32_t count) {
    const int32_t tick = client_table_tick(&client_table);
    for (int32_t i = 0; i < count; ++i) {
        std::string address = "client-" + std::to_string(i);
        ClientKey key{};
        client_key_of(&client_table, address.c_str(), &key);
        client_lock_enter(&client_table, &key);
        int32_t slot = find_client_slot_locked(&client_table, &key, tick);
        client_lock_leave(&client_table, &key);
        ASSERT_EQ(slot, i);
    }
}

std::vector<std::pair<std::string, std::string>> flood_and_downloads() {
    auto settings = PAGE_FLOOD;  // window 5 s, block 2 s: idle after 5 s
    settings.push_back({"$allow_download_control", "1"});
    settings.push_back({"$download_count_per_ip", "1"});
    settings.push_back({"$download_suffix_name", ".zip"});
    return settings;
}

TEST(ClientTable, FullTableStillScreensEveryNewAddress) {
    FilterFolder folder(ini(flood_and_downloads()));
    // The clock stands still while the table fills, however long that takes
    // (much longer under the sanitizers), so no entry turns idle.
    FakeTicks ticks(100);
    fill_client_table(CLIENT_SLOT_COUNT);
    EXPECT_TRUE(folder.log_messages().empty());

    // A known address keeps its slot; a new one takes the entry of a client
    // seen least recently, and the rules hold it like any other.
    FakeRequest known("client-1048575", "GET", "/");
    known.preproc();
    EXPECT_EQ(known.context()->client_slot, CLIENT_SLOT_COUNT - 1);
    ticks.advance(100);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(request("10.9.9.1"), SF_STATUS_REQ_NEXT_NOTIFICATION) << i;
    EXPECT_EQ(request("10.9.9.1"), SF_STATUS_REQ_FINISHED) << "the eleventh in its window";
    FakeRequest first("10.9.9.3", "GET", "/a.zip");
    first.preproc();
    EXPECT_GE(first.context()->client_slot, 0);
    EXPECT_EQ(first.url_map("C:\\site\\a.zip"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    FakeRequest second("10.9.9.3", "GET", "/b.zip");
    second.preproc();
    EXPECT_EQ(second.url_map("C:\\site\\b.zip"), SF_STATUS_REQ_FINISHED) << "the cap holds";
    first.end_of_request();

    const std::vector<std::string> log = folder.log_messages();
    EXPECT_EQ(count_of(log, "access deny! ip=10.9.9.1 url=/index.htm"), 1);
    for (const std::string& line : log) EXPECT_EQ(line.find("client table full"), std::string::npos) << line;
    EXPECT_EQ(client_table.state->used, CLIENT_SLOT_COUNT);
}

// The filter's client table replaced by one of `capacity` entries, recycled
// after the same idle time.
void use_small_client_table(int32_t capacity) {
    const int64_t idle_ms = client_table.idle_ms;
    client_table_destroy(&client_table);
    ASSERT_EQ(client_table_create(&client_table, capacity, idle_ms), 1);
}

int32_t slot_of(const char* address) {
    FakeRequest r(address, "GET", "/");
    r.preproc();
    return r.context()->client_slot;
}

// The count of entries given to a new address, as the metrics read it.
int64_t recycled_count() {
    FilterCounts counts{};
    counts.size = sizeof counts;
    EXPECT_EQ(read_filter_counts(&counts), 1);
    return counts.table_entries_recycled;
}

TEST(ClientTable, FullTableRecyclesAnIdleEntryFirstThenTheLeastRecentlySeenButNeverABlockedOne) {
    FilterFolder folder(ini(flood_and_downloads()));
    use_small_client_table(4);
    FakeTicks ticks(1000);
    for (int i = 0; i < 11; ++i) request("10.0.0.1");  // slot 0, blocked at 1000
    ticks.set(1100);
    request("10.0.0.2");  // slot 1
    ticks.set(1200);
    request("10.0.0.3");  // slot 2
    FakeRequest download("10.0.0.4", "GET", "/a.zip");  // slot 3, holds a download
    download.preproc();
    ASSERT_EQ(download.url_map("C:\\site\\a.zip"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    ticks.set(1300);
    request("10.0.0.2");  // seen again

    // Nobody idle yet: the least recently seen of those neither blocked nor
    // downloading goes, a fresh slot for the new address.
    ticks.set(2000);
    EXPECT_EQ(recycled_count(), 0) << "a table not yet full gives no entry away";
    EXPECT_EQ(slot_of("10.0.1.1"), 2) << "10.0.0.3, seen at 1200";
    EXPECT_EQ(slot_of("10.0.1.2"), 1) << "10.0.0.2, seen at 1300";
    EXPECT_EQ(slot_of("10.0.1.2"), 1) << "known now: nothing more given away";
    EXPECT_EQ(recycled_count(), 2);
    ticks.set(2100);
    EXPECT_EQ(request("10.0.0.1"), SF_STATUS_REQ_FINISHED) << "the blocked client kept its entry and block";
    ticks.set(2200);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(request("10.0.1.1"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(request("10.0.1.1"), SF_STATUS_REQ_FINISHED) << "the eleventh in its window";

    // Idle longer than the window: that entry goes first, even a blocked one
    // whose block any later request would lift.
    ticks.set(2100 + 5001);
    request("10.0.1.2");
    EXPECT_EQ(slot_of("10.0.2.1"), 0) << "10.0.0.1, idle longest";
    download.end_of_request();
    EXPECT_EQ(recycled_count(), 3);

    std::vector<std::string> log = folder.log_messages();
    for (const std::string& line : log) EXPECT_EQ(line.find("client table full"), std::string::npos) << line;
}

TEST(ClientTable, WhenEveryEntryIsBlockedOrDownloadingNewAddressesShareOneEntry) {
    FilterFolder folder(ini(flood_and_downloads()));
    use_small_client_table(2);
    FakeTicks ticks(1000);
    for (int i = 0; i < 11; ++i) request("10.0.0.1");  // slot 0, blocked
    FakeRequest download("10.0.0.2", "GET", "/a.zip");  // slot 1, downloading
    download.preproc();
    ASSERT_EQ(download.url_map("C:\\site\\a.zip"), SF_STATUS_REQ_NEXT_NOTIFICATION);

    // Two new addresses count together: 10 pages between them, then blocked.
    const int32_t overflow = client_overflow_slot(&client_table);
    for (int i = 0; i < 10; ++i) {
        FakeRequest r(i % 2 ? "10.0.1.1" : "10.0.1.2", "GET", "/");
        EXPECT_EQ(r.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION) << i;
        EXPECT_EQ(r.context()->client_slot, overflow);
    }
    EXPECT_EQ(request("10.0.1.3"), SF_STATUS_REQ_FINISHED) << "the shared entry is over its count";
    // A download of theirs is counted on the shared entry too.
    ticks.advance(3000);  // the block lifts
    FakeRequest shared_download("10.0.1.4", "GET", "/a.zip");
    EXPECT_EQ(shared_download.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(shared_download.url_map("C:\\site\\a.zip"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    FakeRequest second("10.0.1.5", "GET", "/b.zip");
    second.preproc();
    EXPECT_EQ(second.url_map("C:\\site\\b.zip"), SF_STATUS_REQ_FINISHED);
    shared_download.end_of_request();
    EXPECT_EQ(client_downloads(client_slot_at(&client_table, overflow)), 0);

    EXPECT_EQ(recycled_count(), 0) << "the shared entry is no entry given away";
    // A download given back frees its entry for the next new address.
    download.end_of_request();
    EXPECT_EQ(slot_of("10.0.2.1"), 1);
    EXPECT_EQ(recycled_count(), 1);

    // One line, however many addresses overflowed within the minute.
    const std::vector<std::string> log = folder.log_messages();
    EXPECT_EQ(count_of(log, "client table full (2 addresses), every entry blocked or downloading: "
                            "new addresses are counted together in one entry"),
              1);
    EXPECT_EQ(count_of(log, "access deny! ip=10.0.1.3 url=/index.htm"), 1);
}

TEST(ClientTable, AnEntryWhoseListedUrlRepeatsStillCountIsNotIdle) {
    // The listed URL's interval (60 s) is longer than the window and the
    // block time (5 s): a client that asked for it 18 s ago still has a
    // repeat that counts, so its entry is not given away as idle.
    auto settings = cc_settings("0");
    FilterFolder folder(ini(settings), {{"cc.txt", "http://www.site.com/slow.asp,60000\n"}});
    use_small_client_table(2);
    FakeTicks ticks(1000);
    EXPECT_EQ(request("10.0.0.1"), SF_STATUS_REQ_NEXT_NOTIFICATION);  // slot 0
    ticks.set(1500);
    EXPECT_EQ(request("10.0.0.2"), SF_STATUS_REQ_NEXT_NOTIFICATION);  // slot 1
    ticks.set(2000);
    EXPECT_EQ(request("10.0.0.1", "/slow.asp"), SF_STATUS_REQ_NEXT_NOTIFICATION);
    ticks.set(20000);
    EXPECT_EQ(slot_of("10.0.0.3"), 1) << "not the entry whose repeat still counts";
    ticks.set(21000);
    EXPECT_EQ(request("10.0.0.1", "/slow.asp"), SF_STATUS_REQ_FINISHED) << "19 s after the last: too soon";
    EXPECT_EQ(folder.log_messages(),
              std::vector<std::string>{"access deny cc! count_cc=0 ip=10.0.0.1 url=/slow.asp"});
}

}  // namespace
