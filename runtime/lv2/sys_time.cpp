// The time base, the lv2 time calls and the timer sleeps with their
// diagnostics.
#include "runtime/lv2/sys_time.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#if defined(__APPLE__)
#include <mach/mach_time.h>
#endif

#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/lv2_objects.h"

// ---- Host clocks -----------------------------------------------------------

static timespec clock_now(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return ts;
}

uint64_t ppu_timebase_now(void) {
    timespec ts = clock_now(CLOCK_MONOTONIC);
    // Seconds and nanoseconds are scaled apart so the products fit: the second one stays below
    // 8e16. An uptime of 1.5 s gives 79800000 + 39900000 = 119700000 ticks.
    return (uint64_t)ts.tv_sec * PPU_TIMEBASE_HZ + (uint64_t)ts.tv_nsec * PPU_TIMEBASE_HZ / 1000000000ull;
}

uint64_t sys_time_monotonic_us(void) { return ps3_mono_ns() / 1000; }

// The host's absolute clock in its own ticks, and waits until a tick count.
#if defined(__APPLE__)
static const mach_timebase_info_data_t& abs_timebase() {
    static const mach_timebase_info_data_t info = [] {
        mach_timebase_info_data_t i{};
        mach_timebase_info(&i);
        // Both values are used as divisors, so a failed query falls back to 1/1, which treats
        // ticks as nanoseconds.
        if (i.numer == 0 || i.denom == 0) i.numer = i.denom = 1;
        return i;
    }();
    return info;
}
static uint64_t abs_now() { return mach_absolute_time(); }
static void abs_wait_until(uint64_t t) { mach_wait_until(t); }
static uint64_t abs_numer() { return abs_timebase().numer; }
static uint64_t abs_denom() { return abs_timebase().denom; }
#else
// Ticks are nanoseconds here, hence the 1/1 ratio below. This must read the same clock that
// abs_wait_until sleeps on, or deadlines would not match.
static uint64_t abs_now() { return ps3_mono_ns(); }
static void abs_wait_until(uint64_t t) {
    timespec ts{(time_t)(t / 1000000000ull), (long)(t % 1000000000ull)};
    // The deadline is absolute, so starting again after a signal does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
static uint64_t abs_numer() { return 1; }
static uint64_t abs_denom() { return 1; }
#endif

// Multiplies in 128 bits before dividing, which keeps precision and cannot wrap; a result too
// large for 64 bits becomes UINT64_MAX. With a ratio of 125/3, 100 us is 100000 * 3 / 125 = 2400
// ticks.
static uint64_t abs_ticks_from_us(uint64_t us) {
    unsigned __int128 t = (unsigned __int128)us * 1000u * abs_denom() / abs_numer();
    return t > UINT64_MAX ? UINT64_MAX : (uint64_t)t;
}

static double abs_ticks_to_us(int64_t ticks) {
    return (double)ticks * (double)abs_numer() / (double)abs_denom() / 1000.0;
}

// Tells the processor that this is a spin loop; on other architectures it does nothing.
static inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// ---- Sleep diagnostics -----------------------------------------------------

namespace {

constexpr int k_poll_sites = 128;

struct poll_site {
    uint32_t lr;
    uint32_t tid;
    uint32_t calls;
    uint64_t us;
};

}  // namespace

static std::mutex s_poll_lock;
static poll_site s_poll_sites[k_poll_sites];
static int s_poll_count;
static uint64_t s_poll_window_start;

static int64_t polltop_seconds() {
    static const int64_t n = ps3_env_i64("PS3_POLLTOP", 0);
    return n;
}

// Counts a sleep per call site and prints the busiest sites once a window of
// PS3_POLLTOP seconds has passed.
static void polltop_count(uint32_t lr, uint32_t tid, uint64_t us) {
    int64_t window = polltop_seconds();
    if (window <= 0) return;
    std::lock_guard<std::mutex> lock(s_poll_lock);
    uint64_t now = sys_time_monotonic_us();
    // 0 means no window has begun, so the first counted sleep starts it.
    if (s_poll_window_start == 0) s_poll_window_start = now;
    poll_site* site = nullptr;
    for (int i = 0; i < s_poll_count; i++)
        if (s_poll_sites[i].lr == lr) site = &s_poll_sites[i];
    // Once the table is full, sleeps from new sites go uncounted until the next window.
    if (!site && s_poll_count < k_poll_sites) {
        site = &s_poll_sites[s_poll_count++];
        *site = {lr, tid, 0, 0};
    }
    if (site) {
        site->calls++;
        site->us += us;
    }
    // Tested only when some thread sleeps, so a report may come later than the window's nominal
    // end.
    if (now - s_poll_window_start < (uint64_t)window * 1000000ull) return;
    poll_site top[k_poll_sites];
    std::copy(s_poll_sites, s_poll_sites + s_poll_count, top);
    int shown = std::min(s_poll_count, 8);
    // Orders just the eight entries to be printed, by number of calls rather than by time slept.
    std::partial_sort(top, top + shown, top + s_poll_count,
                      [](const poll_site& a, const poll_site& b) { return a.calls > b.calls; });
    fprintf(stderr, "--- usleep poll sites (last %lds) ---\n", (long)window);
    for (int i = 0; i < shown; i++)
        fprintf(stderr, "  %8u calls  %6llums slept  tid=%-3u lr=0x%08X\n", top[i].calls,
                (unsigned long long)(top[i].us / 1000), top[i].tid, top[i].lr);
    // Dropping the count is enough, since an entry is overwritten in full when it is claimed
    // again.
    s_poll_count = 0;
    s_poll_window_start = now;
}

// The call site of PS3_WAIT_OBJ (a hexadecimal LR), or -1 when unset.
static int64_t wait_obj_lr() {
    static const int64_t lr = [] {
        const char* v = ps3_env_text("PS3_WAIT_OBJ");
        // An LR is widened from 32 bits without sign, so no call site can equal -1.
        return v ? (int64_t)(uint32_t)strtoull(v, nullptr, 16) : (int64_t)-1;
    }();
    return lr;
}

static ps3_cap s_wait_obj_cap;
static ps3_cap s_wait_line_cap;

static void wait_obj_report(const ppu_context* ctx, uint32_t lr, uint64_t us) {
    if (wait_obj_lr() != (int64_t)lr || !ps3_cap_first(&s_wait_obj_cap, 8)) return;
    char line[512];
    // The appends below rely on the line fitting. With a 20-digit sleep and all five registers
    // dumped it has 322 characters, so adding registers means checking the buffer size again.
    int n = snprintf(line, sizeof line, "[wait-obj] lr=0x%08X sleep=%lluus", lr, (unsigned long long)us);
    for (int r : {28, 29, 30, 31, 3}) {
        uint32_t v = (uint32_t)ctx->gpr[r];
        n += snprintf(line + n, sizeof line - (size_t)n, "  r%d=0x%08X", r, v);
        // Larger values may be guest addresses, so the four words there are shown too. Widening
        // before the additions keeps them from wrapping at 32 bits.
        if (v > 0xFFFF)
            n += snprintf(line + n, sizeof line - (size_t)n, " [%08X %08X %08X %08X]", lv2_in_u32(v),
                          lv2_in_u32((uint64_t)v + 4), lv2_in_u32((uint64_t)v + 8), lv2_in_u32((uint64_t)v + 12));
    }
    fprintf(stderr, "%s\n", line);
}

// Lateness of this thread's precise sleeps of 10 ms and more.
static thread_local double t_late_sum_us;
static thread_local uint32_t t_late_count;

static void lateness_count(uint64_t us, uint32_t lr, double late_us) {
    t_late_sum_us += late_us;
    // The mean covers 120 sleeps, but the printed duration and LR belong to the last of them only.
    // The counters are per thread and need no lock.
    if (++t_late_count < 120) return;
    fprintf(stderr, "[AV] sleep_us=%llu mean_late_us=%.1f lr=%08llx\n", (unsigned long long)us,
            t_late_sum_us / 120.0, (unsigned long long)lr);
    t_late_sum_us = 0;
    t_late_count = 0;
}

// ---- Sleeps ----------------------------------------------------------------

// Below 1 ms and above 40 ms one wait is precise enough. In between, waits
// end a little before the deadline (100 us, or a sixth of what is left) and
// the rest is spun, so the guest wakes within microseconds of it.
static constexpr uint64_t k_precise_min_us = 1000;
static constexpr uint64_t k_precise_max_us = 40000;

// The system-call entry has run the GCM pump before either sleep, so pending
// vblank, flip and user events reach a guest that polls by sleeping.
int64_t sys_timer_usleep(ppu_context* ctx) {
    uint64_t us = ctx->gpr[3];
    uint32_t lr = (uint32_t)ctx->lr;
    if (ps3_cap_first(&s_wait_line_cap, 60))
        fprintf(stderr, "[WAIT] t=%lluus timer_usleep(%llu us) lr=0x%08llX cia=0x%08llX\n",
                (unsigned long long)sys_time_monotonic_us(), (unsigned long long)us,
                (unsigned long long)ctx->lr, (unsigned long long)ctx->cia);
    polltop_count(lr, (uint32_t)ctx->tid, us);
    wait_obj_report(ctx, lr, us);
    // Returns only after the diagnostics, so a guest that polls with zero-length sleeps still
    // shows up in them.
    if (us == 0) return LV2_OK;

    uint64_t start = abs_now();
    uint64_t span = abs_ticks_from_us(us);
    // Saturates, so a huge request waits for the end of the clock instead of wrapping to a
    // deadline already past.
    uint64_t deadline = span > UINT64_MAX - start ? UINT64_MAX : start + span;
    if (us < k_precise_min_us || us > k_precise_max_us) {
        abs_wait_until(deadline);
        return LV2_OK;
    }
    const uint64_t q = abs_ticks_from_us(100);
    uint64_t now = abs_now();
    // A wait may overshoot, so the order is tested before the unsigned subtraction, which would
    // otherwise wrap to a huge remainder.
    while (now < deadline && deadline - now > 2 * q) {
        uint64_t left = deadline - now;
        // Ignoring oversleep, 16 ms goes down like this: the first wait leaves 2667 us, the second
        // 444 us, the third 100 us, and that last part is spun. The margin is always smaller than
        // what is left, so each target lies ahead.
        abs_wait_until(deadline - std::max(q, left / 6));
        now = abs_now();
    }
    while ((now = abs_now()) < deadline) cpu_relax();
    // The spin ended on this reading of the clock, so the difference is never negative.
    if (us >= 10000) lateness_count(us, lr, abs_ticks_to_us((int64_t)(now - deadline)));
    return LV2_OK;
}

int64_t sys_timer_sleep(ppu_context* ctx) {
    timespec ts{(time_t)lv2_arg32(ctx, 0), 0};
    // nanosleep stores the unslept time back into ts, so a signal does not restart the full sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return LV2_OK;
}

// ---- Time and time zone ----------------------------------------------------

int64_t sys_time_get_current_time(ppu_context* ctx) {
    // Wall-clock time, which can jump when the host's clock is set, unlike the monotonic time
    // base.
    timespec ts = clock_now(CLOCK_REALTIME);
    lv2_out_u64(lv2_arg(ctx, 0), (uint64_t)ts.tv_sec);
    lv2_out_u64(lv2_arg(ctx, 1), (uint64_t)ts.tv_nsec);
    return LV2_OK;
}

int64_t sys_time_get_timebase_frequency(ppu_context*) { return (int64_t)PPU_TIMEBASE_HZ; }

bool sys_time_zone_at(int64_t now, int32_t* zone_min, int32_t* summer_min) {
    time_t t = (time_t)now;
    struct tm local;
    if (!localtime_r(&t, &local)) return false;
    int32_t summer = 0;
    if (local.tm_isdst > 0) {
        // The same wall-clock time read as standard time lies the summer
        // shift later.
        struct tm standard = local;
        // Works on a copy because mktime rewrites its argument, and the original offset is still
        // needed below.
        standard.tm_isdst = 0;
        time_t back = mktime(&standard);
        if (back == (time_t)-1) return false;
        // For a zone one hour ahead of UTC in summer time, back lies 3600 s after t, giving a
        // shift of 60; the offset of 7200 s then yields 120 - 60 = 60 as the standard part.
        summer = (int32_t)((back - t) / 60);
    }
    *zone_min = (int32_t)(local.tm_gmtoff / 60) - summer;
    *summer_min = summer;
    return true;
}

// The upper limit is the last address at which four bytes still fit into 32-bit space.
static bool zone_out_ok(uint64_t ea) { return ea != 0 && ea <= 0xFFFFFFFCull && vm_range_ok(ea, 4); }

int64_t sys_time_get_timezone(ppu_context* ctx) {
    uint64_t tz_ea = lv2_arg(ctx, 0), dst_ea = lv2_arg(ctx, 1);
    // Both addresses are checked before anything is written, so an error leaves both outputs
    // untouched.
    if (!zone_out_ok(tz_ea) || !zone_out_ok(dst_ea)) return LV2_EFAULT;
    int32_t zone, summer;
    if (!sys_time_zone_at((int64_t)time(nullptr), &zone, &summer)) return LV2_EAGAIN;
    lv2_out_u32(tz_ea, (uint32_t)zone);
    lv2_out_u32(dst_ea, (uint32_t)summer);
    return LV2_OK;
}
