// Download throttling on a fake clock: the pauses are recorded, never taken.
#include "filter/throttle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace {

// Seconds the installed time hook reports; SetUp starts it at 1000000, which the int32 window
// fields of RequestContext hold without loss, and tests move it forward to let time pass.
int64_t fake_now = 0;
// Every pause throttle_chunk asked for, in order; tests compare the whole vector, so each clears
// it before the call under test.
std::vector<uint32_t> pauses;

int64_t fake_time_seconds() {
    return fake_now;
}
void record_pause(uint32_t milliseconds) {
    pauses.push_back(milliseconds);
}

class Throttle : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now = 1000000;
        pauses.clear();
        PlatformClockHooks hooks{};
        hooks.time_seconds = &fake_time_seconds;
        hooks.sleep_ms = &record_pause;
        platform_set_clock_hooks(&hooks);
    }
    void TearDown() override { platform_set_clock_hooks(nullptr); }

    // A throttle that has measured nothing yet: window started `elapsed`
    // seconds before the previous chunk, with `bytes` passed in it.
    static RequestContext measuring(int32_t elapsed, int32_t bytes, int32_t delay) {
        RequestContext ctx{};
        ctx.throttle_started = 1;
        // With fake_now 1000000 and elapsed 2, the window starts at 999998 and the previous chunk
        // sits at 1000000, so the measured span is 2 seconds.
        ctx.throttle_window_start = static_cast<int32_t>(fake_now) - elapsed;
        ctx.throttle_last_time = static_cast<int32_t>(fake_now);
        ctx.throttle_window_bytes = bytes;
        ctx.throttle_delay_ms = delay;
        return ctx;
    }
};

TEST_F(Throttle, FirstChunkPausesOneHundredWhateverTheTarget) {
    // Target 0 is included: the first chunk starts the window and pauses 100 ms before any rate is
    // known.
    for (int32_t target : {0, 1024, 102400}) {
        pauses.clear();
        RequestContext ctx{};
        throttle_chunk(&ctx, target, 4096);
        EXPECT_EQ(pauses, std::vector<uint32_t>{100});
        EXPECT_EQ(ctx.throttle_started, 1);
        EXPECT_EQ(ctx.throttle_delay_ms, 100);
        EXPECT_EQ(ctx.throttle_window_start, fake_now);
        EXPECT_EQ(ctx.throttle_last_time, fake_now);
        EXPECT_EQ(ctx.throttle_window_bytes, 4096);
    }
}

TEST_F(Throttle, NothingIsMeasuredInTheFirstTwoSeconds) {
    RequestContext ctx{};
    throttle_chunk(&ctx, 1, 1 << 20);  // far above a target of 1 byte per second
    for (int i = 0; i < 5; ++i) throttle_chunk(&ctx, 1, 1 << 20);
    // The span from window start to the previous chunk is 0 and then only 1 second, so no rate is
    // measured; 11 << 20 is 11534336 bytes, still inside int32.
    fake_now += 1;
    for (int i = 0; i < 5; ++i) throttle_chunk(&ctx, 1, 1 << 20);
    EXPECT_EQ(pauses, std::vector<uint32_t>(11, 100));
    EXPECT_EQ(ctx.throttle_window_bytes, 11 << 20);
}

TEST_F(Throttle, MovesThePauseByOneOutsideTheBand) {
    struct Case {
        int32_t target;
        int32_t elapsed;
        int32_t bytes;
        int32_t delay;
        int32_t expected;
        const char* why;
    };
    // The band is the target plus or minus 10%, 112640 and 92160 for 102400, and the rate is
    // window bytes divided by the span, truncated: 225282 / 2 = 112641 is above and adds 1 ms,
    // while 225281 / 2 would truncate to 112640 on the bound, hence the 2 extra bytes; 184319 / 2
    // = 92159 is below and takes 1 ms off.
    const Case cases[] = {
        {102400, 2, 2 * 112640, 100, 100, "rate on the upper bound"},
        {102400, 2, 2 * 112640 + 2, 100, 101, "rate above the band"},
        {102400, 2, 2 * 92160, 100, 100, "rate on the lower bound"},
        {102400, 2, 2 * 92160 - 1, 100, 99, "rate below the band (truncated)"},
        {102400, 10, 10 * 102400, 100, 100, "on target"},
        {102400, 3, 0, 1, 1, "the pause never goes below 1 ms"},
        {0, 2, 2, 100, 101, "target 0: any rate is above"},
        {0, 2, 0, 100, 100, "target 0 and nothing sent"},
    };
    for (const Case& c : cases) {
        pauses.clear();
        RequestContext ctx = measuring(c.elapsed, c.bytes, c.delay);
        // The chunk's own 1000 bytes are not in the rate; counted in, the upper-bound case would
        // read 113140 and move the pause.
        throttle_chunk(&ctx, c.target, 1000);
        EXPECT_EQ(ctx.throttle_delay_ms, c.expected) << c.why;
        EXPECT_EQ(pauses, std::vector<uint32_t>{static_cast<uint32_t>(c.expected)}) << c.why;
    }
}

TEST_F(Throttle, SlowClientFallsToOneMillisecondAndStays) {
    RequestContext ctx{};
    throttle_chunk(&ctx, 102400, 100);
    fake_now += 2;
    for (int i = 0; i < 120; ++i) throttle_chunk(&ctx, 102400, 100);
    // The first chunk after two seconds still sees the window of the first one.
    EXPECT_EQ(pauses[1], 100u);
    // From the second measured chunk on, each pause is one less, so pauses[k] is 101 - k and
    // reaches 1 at index 100; the 1 ms floor then holds through all 121 pauses.
    EXPECT_EQ(pauses[2], 99u);
    EXPECT_EQ(pauses[100], 1u);
    EXPECT_EQ(pauses.back(), 1u);
    EXPECT_EQ(ctx.throttle_delay_ms, 1);
}

// 200000 bytes per second is above 112640, so both windows add 1 ms; a span of 15 keeps the window
// and adds the chunk's 500 bytes, while 16 starts a new window at now holding only the chunk.
TEST_F(Throttle, WindowRestartsAfterFifteenSecondsUsingTheOldWindowFirst) {
    // 15 seconds: measured, not restarted.
    RequestContext kept = measuring(15, 15 * 200000, 100);
    const int32_t kept_start = kept.throttle_window_start;
    throttle_chunk(&kept, 102400, 500);
    EXPECT_EQ(kept.throttle_delay_ms, 101);
    EXPECT_EQ(kept.throttle_window_start, kept_start);
    EXPECT_EQ(kept.throttle_window_bytes, 15 * 200000 + 500);

    // 16 seconds: the old window's rate moves the pause, then a new window starts.
    RequestContext restarted = measuring(16, 16 * 200000, 100);
    throttle_chunk(&restarted, 102400, 500);
    EXPECT_EQ(restarted.throttle_delay_ms, 101);
    EXPECT_EQ(restarted.throttle_window_start, fake_now);
    EXPECT_EQ(restarted.throttle_window_bytes, 500);
}

TEST_F(Throttle, LastTimeIsReadAfterThePause) {
    PlatformClockHooks hooks{};
    hooks.time_seconds = &fake_time_seconds;
    // Captureless, so the lambda converts to the plain function pointer the hook field holds; it
    // touches only globals.
    hooks.sleep_ms = [](uint32_t milliseconds) {
        pauses.push_back(milliseconds);
        fake_now += 3;  // a pause that spans a second boundary
    };
    platform_set_clock_hooks(&hooks);
    const int64_t start = fake_now;
    RequestContext ctx{};
    throttle_chunk(&ctx, 102400, 1);
    EXPECT_EQ(ctx.throttle_window_start, start);
    EXPECT_EQ(ctx.throttle_last_time, start + 3);
}

TEST_F(Throttle, WindowBytesDoNotWrap) {
    RequestContext ctx = measuring(1, INT32_MAX - 10, 100);
    // 0xFFFFFFFF added to INT32_MAX - 10 clamps at INT32_MAX instead of wrapping negative.
    throttle_chunk(&ctx, 102400, 0xFFFFFFFFu);
    EXPECT_EQ(ctx.throttle_window_bytes, INT32_MAX);
}

}  // namespace
