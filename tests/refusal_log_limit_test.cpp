// $refusal_log_limit: a flooding client writes a bounded number of refusal
// lines, then one summary with the count of the rest once its minute is over;
// the refusals themselves are made all the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/screening_fixture.h"

namespace {

const std::string FLOOD_INI =
    "$allow_request_method = \"GET\"\n"
    "$allow_anti_ddos_cc = \"1\"\n"
    "$ddos_site_pagecount = \"2\"\n"
    "$ddos_site_interval = \"60\"\n"
    "$ddos_block_time = \"600\"\n";

int count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    int count = 0;
    for (const std::string& line : lines) count += line.compare(0, prefix.size(), prefix) == 0;
    return count;
}

TEST(RefusalLogLimit, AFloodWritesABoundedNumberOfLinesAndACountOfTheRest) {
    FakeTicks ticks(1000);
    FilterFolder folder(FLOOD_INI + "$refusal_log_limit = \"5\"\n");
    constexpr int REQUESTS = 500;
    int ended = 0;
    for (int i = 0; i < REQUESTS; ++i) {
        FakeRequest request("10.9.9.9", "GET", "/p" + std::to_string(i) + ".htm");
        ended += request.preproc() == SF_STATUS_REQ_FINISHED;
        ticks.advance(10);  // 5 s in all: one minute
    }
    EXPECT_EQ(ended, REQUESTS - 2) << "every refusal is made, logged or not";
    // Another client has lines of its own.
    for (int i = 0; i < 3; ++i) {
        FakeRequest request("10.8.8.8", "PUT", "/x.htm");
        EXPECT_EQ(request.preproc(), SF_STATUS_REQ_FINISHED);
    }
    std::vector<std::string> log = folder.log_messages();
    EXPECT_EQ(log.size(), 5u + 3u);
    EXPECT_EQ(count_starting(log, "access deny! ip=10.9.9.9"), 1);
    EXPECT_EQ(count_starting(log, "access deny again! ip=10.9.9.9"), 4);

    // The minute is over: the next refusal line of anyone brings the count.
    ticks.advance(60000);
    FakeRequest later("10.8.8.8", "PUT", "/y.htm");
    EXPECT_EQ(later.preproc(), SF_STATUS_REQ_FINISHED);
    log = folder.log_messages();
    EXPECT_EQ(count_starting(log, "refusal lines held back! ip=10.9.9.9 count=493 limit=5"), 1)
        << testing::PrintToString(log);
    EXPECT_EQ(count_starting(log, "refusal lines held back!"), 1) << "10.8.8.8 stayed under the limit";
    EXPECT_EQ(log.size(), 5u + 3u + 2u);

    // A new minute of the flooding client starts with lines again.
    FakeRequest again("10.9.9.9", "GET", "/q.htm");
    EXPECT_EQ(again.preproc(), SF_STATUS_REQ_FINISHED);
    EXPECT_EQ(folder.log_messages().back(), "access deny again! ip=10.9.9.9 url=/q.htm");
}

TEST(RefusalLogLimit, WithoutTheKeyEveryLineIsWritten) {
    FakeTicks ticks(1000);
    FilterFolder folder(FLOOD_INI);
    for (int i = 0; i < 50; ++i) {
        FakeRequest request("10.9.9.9", "GET", "/p.htm");
        request.preproc();
    }
    EXPECT_EQ(folder.log_messages().size(), 48u);
}

}  // namespace
