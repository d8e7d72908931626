// The system's own clocks and pause, as each system file provides them.
// platform_clock.cpp puts the test hooks in front of them.
#pragma once
#include <cstdint>

#include "platform/platform.h"

int32_t platform_real_tick_ms();
int64_t platform_real_time_seconds();
void platform_real_sleep_ms(uint32_t milliseconds);
void platform_real_local_time(LocalDateTime* out);
