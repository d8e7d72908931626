// The clocks and the pause that the modules use: the system's own, unless a
// test has put hooks in their place.
#include "platform/platform_clock.h"

namespace {

// Set only by tests, before the threads that read them start.
PlatformClockHooks clock_hooks = {nullptr, nullptr, nullptr, nullptr};

}  // namespace

void platform_set_clock_hooks(const PlatformClockHooks* hooks) {
    if (!hooks) {
        clock_hooks = PlatformClockHooks{nullptr, nullptr, nullptr, nullptr};
        return;
    }
    clock_hooks = *hooks;
}

int32_t platform_tick_ms() { return clock_hooks.tick_ms ? clock_hooks.tick_ms() : platform_real_tick_ms(); }

int64_t platform_time_seconds() {
    return clock_hooks.time_seconds ? clock_hooks.time_seconds() : platform_real_time_seconds();
}

void platform_sleep_ms(uint32_t milliseconds) {
    if (clock_hooks.sleep_ms) {
        clock_hooks.sleep_ms(milliseconds);
        return;
    }
    platform_real_sleep_ms(milliseconds);
}

void platform_local_time(LocalDateTime* out) {
    if (clock_hooks.local_time) {
        clock_hooks.local_time(out);
        return;
    }
    platform_real_local_time(out);
}
