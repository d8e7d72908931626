// Download speed throttling: holds a controlled download near a target rate
// by pausing the sending thread before each chunk it passes on. The pause
// starts at 100 ms and moves by 1 ms per chunk whenever the rate measured
// over the current window leaves a band of +-10 % around the target.
#pragma once
#include <cstdint>

#include "filter/request_context.h"
#include "platform/isapi.h"

constexpr int32_t THROTTLE_FIRST_DELAY_MS = 100;
constexpr int32_t THROTTLE_MEASURE_AFTER_SECONDS = 2;  // a window this old gives a rate
constexpr int32_t THROTTLE_WINDOW_SECONDS = 15;        // a window older than this restarts

// Pauses before a chunk of `chunk_bytes` (its size as it leaves the handler)
// and records it in the request's throttle fields. `target_rate` is in bytes
// per second. Times are whole seconds of the calendar clock; the pause holds
// no lock. The sums are computed in 64 bits, so no field wraps.
void throttle_chunk(RequestContext* ctx, int32_t target_rate, DWORD chunk_bytes);
