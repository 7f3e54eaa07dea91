// Time as the guest sees it: the PowerPC time base, the lv2 time calls and
// the timer sleeps.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

// Ticks per second of the guest's time base.
constexpr uint64_t PPU_TIMEBASE_HZ = 79800000;

// The time base: the host's monotonic clock at PPU_TIMEBASE_HZ. Generated
// code calls it for every time-base read.
uint64_t ppu_timebase_now(void);

// Microseconds of the host's monotonic clock.
uint64_t sys_time_monotonic_us(void);

// The guest's time zone at host time `now` under the host's current zone
// rules: the standard offset from UTC and the summer-time shift, in minutes.
// False when local time cannot be computed.
bool sys_time_zone_at(int64_t now, int32_t* zone_min, int32_t* summer_min);

// System calls 141, 142, 144, 145 and 147.
int64_t sys_timer_usleep(ppu_context* ctx);
int64_t sys_timer_sleep(ppu_context* ctx);
int64_t sys_time_get_timezone(ppu_context* ctx);
int64_t sys_time_get_current_time(ppu_context* ctx);
int64_t sys_time_get_timebase_frequency(ppu_context* ctx);
