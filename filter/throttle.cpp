/*
 * Paces a download by sleeping before each chunk and steering the length of that sleep from the
 * bytes counted in a time window. All state lives in the RequestContext: the started flag, window
 * start, window bytes, the time the last chunk was recorded, and the pause. The first call opens
 * the window and sleeps the fixed first pause. Each later call measures, may adjust the pause and
 * restart the window, and then sleeps.
 */
#include "filter/throttle.h"

#include "platform/platform.h"

namespace {

int32_t now_seconds() {
    return static_cast<int32_t>(platform_time_seconds());
}

// Clamps a 64-bit sum into int32 range, so a stored field sticks at its limit instead of wrapping.
int32_t saturated(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Moves the pause by 1 ms when the window's rate is outside the band; a rate
// on either bound changes nothing. Once lowered, the pause stays at least 1.
void adjust_delay(RequestContext* ctx, int32_t target_rate, int64_t window_seconds) {
    // Whole bytes per second; window_seconds is at least THROTTLE_MEASURE_AFTER_SECONDS here, so
    // it is never zero. Example: target 10000 gives tolerance 1000; 30000 bytes over 2 s is 15000,
    // above 11000, so the pause grows by 1 ms.
    const int64_t rate = ctx->throttle_window_bytes / window_seconds;
    const int64_t tolerance = target_rate / 10;
    if (rate > static_cast<int64_t>(target_rate) + tolerance) {
        ctx->throttle_delay_ms = saturated(static_cast<int64_t>(ctx->throttle_delay_ms) + 1);
        return;
    }
    if (rate < static_cast<int64_t>(target_rate) - tolerance) {
        ctx->throttle_delay_ms -= 1;
        if (ctx->throttle_delay_ms <= 0) ctx->throttle_delay_ms = 1;
    }
}

}  // namespace

void throttle_chunk(RequestContext* ctx, int32_t target_rate, DWORD chunk_bytes) {
    if (!ctx->throttle_started) {
        ctx->throttle_window_start = now_seconds();
        ctx->throttle_started = 1;
        ctx->throttle_delay_ms = THROTTLE_FIRST_DELAY_MS;
        platform_sleep_ms(THROTTLE_FIRST_DELAY_MS);
    } else {
        // Measured up to the previous chunk.
        const int64_t elapsed = static_cast<int64_t>(ctx->throttle_last_time) - ctx->throttle_window_start;
        if (elapsed >= THROTTLE_MEASURE_AFTER_SECONDS) {
            adjust_delay(ctx, target_rate, elapsed);
            // Only a window older than 15 s is emptied; the chunk added below then opens the new
            // window's count.
            if (elapsed > THROTTLE_WINDOW_SECONDS) {
                ctx->throttle_window_bytes = 0;
                ctx->throttle_window_start = now_seconds();
            }
        }
        if (ctx->throttle_delay_ms > 0) platform_sleep_ms(static_cast<uint32_t>(ctx->throttle_delay_ms));
    }
    ctx->throttle_last_time = now_seconds();  // after the pause
    ctx->throttle_window_bytes = saturated(static_cast<int64_t>(ctx->throttle_window_bytes) + chunk_bytes);
}
