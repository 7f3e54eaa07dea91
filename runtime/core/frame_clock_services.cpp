// The frame clock's real services. Provisional: a monotonic clock and no
// neighbours yet.
#include <sched.h>
#include <time.h>

#include "runtime/core/frame_clock.h"

static double mono_ms(void*) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}
static void sleep_ms(void*, uint32_t ms) {
    // Split because nanosleep rejects a tv_nsec of a full second or more: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}
// Yields the processor between checks instead of sleeping; a time already past returns at once.
static void spin_until(void* u, double t) {
    while (mono_ms(u) < t) sched_yield();
}
static int one(void*) { return 1; }
static int zero(void*) { return 0; }
static int init_ok(void*, uint32_t, uint32_t, const char*) { return 0; }
static void nothing(void*) {}
static void kick_wait(void* u, uint32_t ms) { if (ms) sleep_ms(u, ms); else sched_yield(); }
static uint32_t zero_u(void*) { return 0; }

// Filled by position, so the order must follow the struct; many entries share a signature and a
// swap would still compile.
static const frame_clock_services s_services = {
    nullptr, mono_ms, sleep_ms, spin_until, one, init_ok, zero, nothing, nothing, nothing, nothing,
    zero, kick_wait, nothing, nothing, zero_u, zero_u, zero, nothing, nothing, nothing,
};

const frame_clock_services* frame_clock_default_services(void) { return &s_services; }
