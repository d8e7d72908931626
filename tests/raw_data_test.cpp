// SEND_RAW_DATA end to end on a fake host: the advertisement, the word
// filter and the throttle in their order, and the degraded paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/word_lists.h"
#include "filter/activity_log.h"
#include "filter/filter_state.h"
#include "platform/platform.h"
#include "tests/support/response_fixture.h"
#include "tests/support/test_files.h"

namespace {

// The two halves are kept as separate strings so tests can put the whole word into headers, body
// and ad, or check that the four bytes become four stars.
const std::string X = "\xD6\xD0", Y = "\xB9\xFA";  // GBK 中 and 国, a dictionary word together
// Each pause the throttle asks for through the sleep hook is recorded here instead of waited out,
// so tests can compare the exact pauses; SetUp empties it before every test.
std::vector<uint32_t> pauses;

class RawData : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps test processes running at the same time from
        // sharing a log; the log must open (return 1) or the test stops here.
        folder_ = std::filesystem::temp_directory_path() / ("quill_raw_data_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        ASSERT_EQ(open_activity_log((folder_ / "Bastiel.log").string().c_str()), 1);

        // The dictionary is read from a buffer holding the one word and its NUL, and the size
        // passed counts that terminator.
        const std::string words = X + Y + '\0';
        dictionary_ = load_dictionary(reinterpret_cast<const unsigned char*>(words.data()),
                                      static_cast<int>(words.size()));
        config_ = std::make_unique<FilterConfig>();
        config_->allow_ad = 1;
        // Every test starts with a 50-byte ad, which is why an inserted ad turns a Content-Length
        // of 1000 into 1050.
        set_ad(std::string(50, 'A'));
        // The handler reads its configuration and dictionary through these globals; TearDown sets
        // them back to null before the dictionary is freed.
        filter_config = config_.get();
        filter_dictionary = dictionary_;

        pauses.clear();
        PlatformClockHooks hooks{};
        // A fixed clock keeps throttle windows deterministic across runs.
        hooks.time_seconds = [] { return int64_t{1000000}; };
        hooks.sleep_ms = [](uint32_t milliseconds) { pauses.push_back(milliseconds); };
        platform_set_clock_hooks(&hooks);
        // The shared host is marked as an HTML response, as SEND_RESPONSE would have done; hosts
        // made inside tests start unmarked.
        host_.context.is_html = 1;
    }
    void TearDown() override {
        platform_set_clock_hooks(nullptr);
        filter_config = nullptr;
        filter_dictionary = nullptr;
        free_dictionary(dictionary_);
        close_activity_log();
        std::filesystem::remove_all(folder_);
    }
    void set_ad(const std::string& text) {
        // Callers keep the text shorter than the field, leaving room for the NUL written next;
        // tests that need an unreadable ad change only the stored length.
        memcpy(config_->ad_text, text.data(), text.size());
        config_->ad_text[text.size()] = '\0';
        config_->ad_text_length = static_cast<int32_t>(text.size());
    }
    std::string log_text() const { return read_file((folder_ / "Bastiel.log").string()); }

    std::filesystem::path folder_;
    FilterDictionary* dictionary_ = nullptr;
    std::unique_ptr<FilterConfig> config_;
    FakeResponseHost host_;
};

// The length is passed as text so tests can give odd values such as "0" or a 12-character number;
// the block ends with the blank line that closes the headers.
std::string head(const std::string& length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + length +
           "\r\nContent-Type: text/html; charset=gb2312\r\nX-Powered-By: test\r\n\r\n";
}

// The ad lands right after the blank line, ahead of the body, and Content-Length rises by its 50
// bytes; once ad_done is set, a later chunk passes untouched even though it looks like headers.
TEST_F(RawData, InsertsTheAdIntoTheFirstChunkOnly) {
    const std::string ad(50, 'A');
    HTTP_FILTER_RAW_DATA seen{};
    EXPECT_EQ(host_.send_raw(head("1000") + "<html>", &seen), head("1050") + ad + "<html>");
    EXPECT_EQ(seen.cbInData, head("1000").size() + 6 + 50);
    EXPECT_EQ(host_.context.ad_done, 1);
    const std::string later = head("1000") + "<p>more</p>";
    EXPECT_EQ(host_.send_raw(later), later);
}

// In each case the first chunk is examined and ad_done is set, but nothing is allocated, so the
// chunk leaves as it came and no later chunk can get the ad either.
TEST_F(RawData, NoAdWhereTheFirstChunkDoesNotAllowIt) {
    struct Case {
        std::string chunk;
        int32_t ad_length;
        const char* why;
    };
    const Case cases[] = {
        {head("0") + "<html>", 50, "zero length"},
        {head("123456789012") + "<html>", 50, "value of 12 characters"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n<html>", 50, "lower-case name"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n", 50,
         "CR within the last 17 bytes"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/html\r\nX-Long: abcdef", 50,
         "headers go on in the next chunk"},
        {head("1000") + "<html>", -1, "the ad file was unreadable"},
    };
    // A fresh host per case, since ad_done left by one case would keep the next from being
    // examined at all.
    for (const Case& c : cases) {
        FakeResponseHost host;
        host.context.is_html = 1;
        config_->ad_text_length = c.ad_length;
        EXPECT_EQ(host.send_raw(c.chunk), c.chunk) << c.why;
        EXPECT_EQ(host.context.ad_done, 1) << c.why;
        EXPECT_EQ(host.alloc_calls(), 0) << c.why;
    }
}

// ad_done stays 0 on both paths, which shows the chunk was never examined, unlike the cases above
// where it is set.
TEST_F(RawData, NothingExaminedWhenAdsAreOffOrTheResponseIsNotHtml) {
    const std::string chunk = head("1000") + "<html>";
    config_->allow_ad = 0;
    EXPECT_EQ(host_.send_raw(chunk), chunk);
    EXPECT_EQ(host_.context.ad_done, 0);

    config_->allow_ad = 1;
    FakeResponseHost not_html;
    EXPECT_EQ(not_html.send_raw(chunk), chunk);
    EXPECT_EQ(not_html.context.ad_done, 0);
}

// An empty ad still takes the allocating path: one AllocMem call, and the reported buffer is one
// byte larger than the chunk.
TEST_F(RawData, EmptyAdCopiesTheChunkUnchanged) {
    set_ad("");
    HTTP_FILTER_RAW_DATA seen{};
    const std::string chunk = head("1000") + "<html>";
    EXPECT_EQ(host_.send_raw(chunk, &seen), chunk);
    EXPECT_EQ(host_.alloc_calls(), 1);
    EXPECT_EQ(seen.cbInBuffer, chunk.size() + 1);
}

// 20 plus the 15-byte ad (5 for "<div>", 4 for the word, 6 for "</div>") gives the 35 expected;
// the filter keeps working on later chunks after the ad is done.
TEST_F(RawData, FilterRunsOnTheBodyBeforeTheAdIsCopiedIn) {
    config_->allow_filt = 1;
    set_ad("<div>" + X + Y + "</div>");
    // The word in the headers and in the ad stays; the one in the body goes.
    const std::string chunk =
        "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nContent-Type: text/html; "
        "charset=gb2312\r\nX-Word: " +
        X + Y + "\r\n\r\n<p>" + X + Y + "</p>";
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Length: 35\r\nContent-Type: text/html; "
        "charset=gb2312\r\nX-Word: " +
        X + Y + "\r\n\r\n<div>" + X + Y + "</div><p>****</p>";
    EXPECT_EQ(host_.send_raw(chunk), out);
    EXPECT_EQ(host_.send_raw("<b>" + X + Y + "</b>"), "<b>****</b>");
}

// With AllocMem failing, the chunk leaves unchanged, one log line is written, the throttle never
// pauses, and the error code set before the call is still there afterwards.
TEST_F(RawData, AllocationFailureLeavesTheChunkAndSkipsTheLaterStages) {
    config_->allow_download_control = 1;
    host_.context.download_controlled = 1;
    host_.set_alloc_fails(true);
    platform_set_last_error(87);
    const std::string chunk = head("1000") + "<html>";
    EXPECT_EQ(host_.send_raw(chunk), chunk);
    EXPECT_NE(log_text().find("\tdo senddata allocmem failed!\r\r\n"), std::string::npos) << log_text();
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(platform_get_last_error(), 87u);

    // The next chunk is no longer examined and goes through every stage.
    EXPECT_EQ(host_.send_raw("<p>body</p>"), "<p>body</p>");
    // The later chunk reaches the throttle: one 100 ms pause is recorded, and the error code reads
    // 0 afterwards.
    EXPECT_EQ(pauses, std::vector<uint32_t>{100});
    EXPECT_EQ(platform_get_last_error(), 0u);
}

TEST_F(RawData, ThrottleCountsTheChunkAsItLeaves) {
    config_->allow_download_control = 1;
    host_.context.download_controlled = 1;
    const std::string chunk = head("1000") + "<html>";
    host_.send_raw(chunk);
    // The window counts the bytes that leave, the chunk plus the 50-byte ad, not the bytes that
    // came in.
    EXPECT_EQ(host_.context.throttle_window_bytes, static_cast<int32_t>(chunk.size() + 50));
    EXPECT_EQ(pauses, std::vector<uint32_t>{100});

    // A host without download_controlled, then the controlled host with allow_download_control
    // off, add no pause: the throttle needs both.
    FakeResponseHost uncontrolled;
    uncontrolled.send_raw(chunk);
    config_->allow_download_control = 0;
    host_.send_raw(chunk);
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(RawData, WithoutRequestContextTheChunkPasses) {
    // With a null filter context the handler passes the chunk unchanged without allocating.
    host_.pfc.pFilterContext = nullptr;
    const std::string chunk = head("1000") + "<html>";
    EXPECT_EQ(host_.send_raw(chunk), chunk);
    EXPECT_EQ(host_.alloc_calls(), 0);
}

}  // namespace
