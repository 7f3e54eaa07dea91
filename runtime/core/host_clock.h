// The host's monotonic clock and plain sleeps, shared by every part of the
// runtime that times or paces something.
#pragma once

#include <errno.h>
#include <time.h>

#include <cstdint>

// Nanoseconds of the host's monotonic clock.
static inline uint64_t ps3_mono_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Sleeps ms milliseconds (a signal may end it early).
static inline void ps3_sleep_ms(uint32_t ms) {
    timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Sleeps until the monotonic clock reads deadline_ns (ps3_mono_ns), so that
// a pacing loop's waiting errors do not add up.
static inline void ps3_sleep_until_ns(uint64_t deadline_ns) {
    timespec ts{(time_t)(deadline_ns / 1000000000ull), (long)(deadline_ns % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
