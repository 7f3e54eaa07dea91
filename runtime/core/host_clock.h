// The host's monotonic clock and plain sleeps, shared by every part of the
// runtime that times or paces something.
#pragma once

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
