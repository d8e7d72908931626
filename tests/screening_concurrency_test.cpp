// Many threads screening requests of many clients at once through
// filter_proc: the download counts must come back to zero, never exceed the
// limit, and every log line must land whole.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "filter/client_table.h"
#include "filter/filter_state.h"
#include "tests/support/screening_fixture.h"

namespace {

// 8 threads of 1500 requests give 12000 requests over 16 addresses. LIMIT must equal
// $download_count_per_ip in the test below, and each thread keeps up to OPEN_PER_THREAD requests
// open so that downloads of one address overlap.
constexpr int THREADS = 8;
constexpr int REQUESTS_PER_THREAD = 1500;
constexpr int ADDRESSES = 16;
constexpr int LIMIT = 3;
constexpr size_t OPEN_PER_THREAD = 8;

// The index doubles as the slot in Tally::in_progress, so each address has its own counter.
std::string address_of(int index) { return "172.16." + std::to_string(index) + ".9"; }

// Counters shared by all threads and checked afterwards against the log. in_progress is the test's
// own count of open downloads for each address, so over_limit records any moment the filter let
// more than LIMIT through.
struct Tally {
    std::atomic<int> admitted{0};
    std::atomic<int> rejected{0};
    std::atomic<int> refused_suffix{0};
    std::atomic<int> over_limit{0};
    std::array<std::atomic<int>, ADDRESSES> in_progress{};
};

// counted is true only for a download the filter admitted, so only those are given back in the
// tally.
struct OpenRequest {
    std::unique_ptr<FakeRequest> request;
    int address;
    bool counted;
};

void end_request(OpenRequest& open, Tally& tally) {
    // The tally is lowered before the filter gives the download back, so the test's count never
    // runs ahead of the filter's, and over_limit can only report real excess.
    if (open.counted) tally.in_progress[open.address]--;
    open.request->end_of_request();
}

void run_client_thread(int thread, Tally& tally) {
    static const char* const FILES[] = {"C:\\www\\a.zip", "C:\\www\\b.EXE", "C:\\www\\page.htm",
                                        "C:\\www\\db.mdb", "C:\\www\\c.zip"};
    std::deque<OpenRequest> open;
    for (int i = 0; i < REQUESTS_PER_THREAD; ++i) {
        // Runs of six requests per client, overlapping between threads.
        int address = (i / 6 + thread * 3) % ADDRESSES;
        // The five files give two .zip downloads, an .EXE that must match ".exe" regardless of
        // case, a page that is not controlled, and a refused .mdb.
        const char* file = FILES[(i + thread) % 5];
        auto request = std::make_unique<FakeRequest>(address_of(address), "GET", "/file");
        // Ports 1000 to 1007 are what the log pattern's port=1\d\d\d expects.
        request->port(1000 + thread);
        request->preproc();
        DWORD status = request->url_map(file);
        bool controlled = request->context()->download_controlled != 0;
        bool counted = controlled && status == SF_STATUS_REQ_NEXT_NOTIFICATION;
        if (counted) {
            tally.admitted++;
            if (++tally.in_progress[address] > LIMIT) tally.over_limit++;
        } else if (controlled) {
            tally.rejected++;
        } else if (status == SF_STATUS_REQ_FINISHED) {
            tally.refused_suffix++;
        }
        open.push_back({std::move(request), address, counted});
        // Ending the oldest request once more than eight are open keeps downloads overlapping
        // while slots are still given back during the run.
        if (open.size() > OPEN_PER_THREAD) {
            end_request(open.front(), tally);
            open.pop_front();
        }
    }
    // The remaining requests are ended so that every download count can return to zero.
    for (OpenRequest& request : open) end_request(request, tally);
}

TEST(ScreeningConcurrency, DownloadCountsReturnToZeroAndLogLinesStayWhole) {
    // The page count is set too high to be reached, and the 60-second interval covers the whole
    // run, so the page counts can be summed exactly.
    FilterFolder folder("$allow_request_method = \"GET\"\n"
                        "$allow_anti_ddos_cc = \"1\"\n"
                        "$ddos_site_pagecount = \"100000000\"\n"
                        "$ddos_site_interval = \"60\"\n"
                        "$allow_download_control = \"1\"\n"
                        "$download_count_per_ip = \"3\"\n"
                        "$download_suffix_name = \".zip,.exe\"\n"
                        "$refuse_request_suffix_name = \".mdb\"\n");
    Tally tally;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(run_client_thread, t, std::ref(tally));
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(tally.over_limit.load(), 0);
    EXPECT_GT(tally.admitted.load(), 0);
    EXPECT_GT(tally.rejected.load(), 0) << "the limit was never reached: no contention tested";
    // Each of the 16 addresses must hold exactly one table entry.
    EXPECT_EQ(client_table.state->used, ADDRESSES);
    int64_t pages = 0;
    for (int32_t slot = 0; slot < ADDRESSES; ++slot) {
        EXPECT_EQ(client_slot_at(&client_table, slot)->conn_count, 0) << "slot " << slot;
        pages += client_slot_at(&client_table, slot)->page_count;
    }
    // One page window (60 s) holds the whole run: every request counted once.
    EXPECT_EQ(pages, THREADS * REQUESTS_PER_THREAD);

    // Every line whole: a known message from start to end, nothing spliced.
    const std::regex line_form(
        "Bast:datetime=\"\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\"\t"
        "(release! ip:172\\.16\\.\\d+\\.9 port=1\\d\\d\\d conncount=[0-2]"
        "|reject conn! ip:172\\.16\\.\\d+\\.9 port=1\\d\\d\\d path=C:\\\\www\\\\[a-z]\\.(zip|EXE)"
        "|" + std::string(screening_messages::SUFFIX_REFUSED) +
        " url:C:\\\\www\\\\db\\.mdb)");
    const std::string text = folder.log_bytes();
    int releases = 0, rejects = 0, refusals = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\r\n", start);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        std::string line = text.substr(start, end - start);
        start = end + 3;
        if (line.empty()) continue;  // the line break the download messages carry
        ASSERT_TRUE(std::regex_match(line, line_form)) << line;
        if (line.find("release!") != std::string::npos) ++releases;
        else if (line.find("reject conn!") != std::string::npos) ++rejects;
        else ++refusals;
    }
    // Each admitted download logs one release line when it ends, and each refusal by the limit
    // logs one reject line, so the log counts must equal the tally.
    EXPECT_EQ(releases, tally.admitted.load());
    EXPECT_EQ(rejects, tally.rejected.load());
    EXPECT_EQ(refusals, tally.refused_suffix.load());
}

// A client table far smaller than the number of addresses, with entries
// free after 1 ms of idleness: threads keep finding, adding and recycling
// entries of each other's chains while downloads are counted and given back.
TEST(ScreeningConcurrency, SmallTableRecyclesEntriesUnderContention) {
    FilterFolder folder("$allow_request_method = \"GET\"\n"
                        "$allow_anti_ddos_cc = \"1\"\n"
                        "$ddos_site_pagecount = \"100000000\"\n"
                        "$allow_download_control = \"1\"\n"
                        "$download_count_per_ip = \"2\"\n"
                        "$download_suffix_name = \".zip\"\n");
    // The table built for the folder is replaced by one of 64 entries that keeps the same idle
    // time, so 1600 addresses must share them.
    const int64_t idle_ms = client_table.idle_ms;
    client_table_destroy(&client_table);
    // ASSERT stops the test here, because every request below uses this table.
    ASSERT_EQ(client_table_create(&client_table, 64, idle_ms), 1);

    std::atomic<int> slotted{0}, unslotted{0};
    auto run = [&](int thread) {
        std::deque<std::unique_ptr<FakeRequest>> open;
        for (int i = 0; i < 1200; ++i) {
            // Each thread's own addresses, each asked a few times in a row.
            std::string address = "10." + std::to_string(thread) + "." + std::to_string(i / 3 % 200) + ".1";
            auto request = std::make_unique<FakeRequest>(address, "GET", "/f");
            request->preproc();
            (request->context()->client_slot >= 0 ? slotted : unslotted)++;
            // Every fourth request maps to a controlled .zip, so download counts rise and fall on
            // entries that are being recycled.
            request->url_map(i % 4 == 0 ? "C:\\www\\a.zip" : "C:\\www\\a.htm");
            open.push_back(std::move(request));
            if (open.size() > 4) {
                open.front()->end_of_request();
                open.pop_front();
            }
        }
        for (auto& request : open) request->end_of_request();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(run, t);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(client_table.state->used, 64);
    // More slotted requests than entries means entries went to new addresses after being freed.
    EXPECT_GT(slotted.load(), 64) << "entries were given to new addresses";
    for (int32_t slot = 0; slot < 64; ++slot) {
        EXPECT_EQ(client_slot_at(&client_table, slot)->conn_count, 0) << "slot " << slot;
    }
}

}  // namespace
