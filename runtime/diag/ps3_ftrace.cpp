// The wait-span tracer. Producers claim span indices by atomic fetch-and-add
// and write the kind last (release); the dump skips records whose kind is
// still 0. The dump first stops recording, then waits for producers that
// are between their state test and their last store, so the snapshot it
// writes is consistent even while guest threads still run. The span array
// is never freed: a producer that looked before the stop may still touch it.
#include "runtime/diag/ps3_ftrace.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/host_clock.h"
#include "runtime/core/spin.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"

uint32_t g_ps3_ft_state = PS3_FT_UNREAD;
uint64_t (*g_ps3_ftrace_clock)(void) = nullptr;

namespace {

struct ft_span {
    uint64_t start, end;
    uint32_t val_a, val_b, tid;
    uint32_t kind;  // 0: never written; stored last
};
static_assert(sizeof(ft_span) == 32);

struct ft_open {
    uint32_t lock;  // spin word: the owning thread and the dump
    uint64_t start, end;
    uint32_t lr, count;
};

constexpr uint32_t k_threads = 256;
constexpr size_t k_name_len = 28;

struct ft_state {
    std::atomic<uint32_t> dumped{0};
    std::atomic<uint32_t> count{0};
    uint32_t cap = 0;
    std::atomic<uint32_t> dropped{0};
    std::atomic<uint32_t> writers{0};  // producers inside a record
    uint64_t t0 = 0, win_start = 0, win_end = 0;
    uint64_t min_ns = 20000, merge_ns = 300000;
    ft_span* spans = nullptr;
    char path[1024] = {};
    FILE* out = nullptr;  // opened when recording starts, written by the dump
    ft_open open[k_threads] = {};
    char names[k_threads][k_name_len] = {};
};

ft_state g_ps3_ft;
std::mutex s_dump_lock;  // the dump, and the names it prints

uint32_t state() { return __atomic_load_n(&g_ps3_ft_state, __ATOMIC_ACQUIRE); }
void set_state(uint32_t s) { __atomic_store_n(&g_ps3_ft_state, s, __ATOMIC_SEQ_CST); }

// Seconds to nanoseconds, for a window that cannot wrap: negative values
// count as 0 and huge ones stop far in the future.
uint64_t secs_to_ns(double s) {
    if (!(s > 0)) return 0;
    if (s >= 1e9) return 1000000000ull * 1000000000ull;
    return (uint64_t)(s * 1e9);
}

// Writes one record at a claimed index; false when the array is full.
bool put(const ft_span& sp) {
    ft_state& t = g_ps3_ft;
    uint32_t i = t.count.fetch_add(1, std::memory_order_relaxed);
    if (i >= t.cap) {
        t.dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ft_span& r = t.spans[i];
    r.start = sp.start;
    r.end = sp.end;
    r.val_a = sp.val_a;
    r.val_b = sp.val_b;
    r.tid = sp.tid;
    __atomic_store_n(&r.kind, sp.kind, __ATOMIC_RELEASE);
    return true;
}

// The recording steps shared by every producer.
void record(const ft_span& sp) {
    ft_state& t = g_ps3_ft;
    if (state() != PS3_FT_RECORDING || sp.end < t.win_start) return;
    if (sp.start > t.win_end) return ps3_ft_dump();
    // Announce the write before the second state test: the dump stops the
    // state first and then waits for the announced writers.
    t.writers.fetch_add(1, std::memory_order_seq_cst);
    if (__atomic_load_n(&g_ps3_ft_state, __ATOMIC_SEQ_CST) == PS3_FT_RECORDING) put(sp);
    t.writers.fetch_sub(1, std::memory_order_release);
}

void usage(const char* v) {
    fprintf(stderr, "[ftrace] PS3_FTRACE=<start s>:<seconds>:<path>, got '%s'\n", v);
    set_state(PS3_FT_OFF);
}

// A setting in microseconds (decimal), as nanoseconds; a negative or huge
// value counts as the default.
uint64_t env_us_as_ns(const char* name, int64_t fallback) {
    int64_t us = vm_env_dec(name, fallback);
    if (us < 0 || us > (int64_t)(UINT64_MAX / 2000u)) us = fallback;
    return (uint64_t)us * 1000u;
}

double fmt_us(uint64_t t, uint64_t t0) { return (double)(int64_t)(t - t0) / 1000.0; }

}  // namespace

uint64_t ps3_ftrace_now_ns(void) {
    if (g_ps3_ftrace_clock) return g_ps3_ftrace_clock();
    return ps3_mono_ns();
}

bool ps3_ft_init(void) {
    uint32_t expected = PS3_FT_UNREAD;
    if (!__atomic_compare_exchange_n(&g_ps3_ft_state, &expected, PS3_FT_INITIALISING, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return expected == PS3_FT_RECORDING;
    ft_state& t = g_ps3_ft;
    const char* v = ps3_env_text("PS3_FTRACE");
    if (!v || !*v) {
        set_state(PS3_FT_OFF);
        return false;
    }
    double start = 0, dur = 0;
    int pos = -1;
    if (sscanf(v, "%lf:%lf:%n", &start, &dur, &pos) < 2 || pos < 0 || !(dur > 0)) {
        usage(v);
        return false;
    }
    snprintf(t.path, sizeof t.path, "%s", v + pos);
    // Opened now, so that a path that cannot be written is said before any
    // recording rather than after it.
    t.out = fopen(t.path, "w");
    if (!t.out) {
        fprintf(stderr, "[ftrace] cannot write %s; the tracer stays off\n", t.path);
        set_state(PS3_FT_OFF);
        return false;
    }
    t.min_ns = env_us_as_ns("PS3_FTRACE_MIN_US", 20);
    t.merge_ns = env_us_as_ns("PS3_FTRACE_MERGE_US", 300);
    int64_t cap = vm_env_dec("PS3_FTRACE_CAP", 4194304);
    t.cap = cap < 0 ? 0u : cap > 0x7FFFFFFF ? 0x7FFFFFFFu : (uint32_t)cap;
    t.spans = static_cast<ft_span*>(calloc(t.cap ? t.cap : 1, sizeof(ft_span)));
    if (!t.spans) {
        fprintf(stderr, "[ftrace] no memory for %u spans\n", t.cap);
        fclose(t.out);
        t.out = nullptr;
        set_state(PS3_FT_OFF);
        return false;
    }
    t.t0 = ps3_ftrace_now_ns();
    t.win_start = t.t0 + secs_to_ns(start);
    t.win_end = t.win_start + secs_to_ns(dur);
    atexit(ps3_ft_dump_atexit);
    fprintf(stderr, "[ftrace] recording %.1f s from t=%.1f s into %s\n", dur, start, t.path);
    set_state(PS3_FT_RECORDING);
    return true;
}

bool ps3_ftrace_armed(void) {
    uint32_t s = state();
    if (__builtin_expect(s == PS3_FT_RECORDING, 0)) return true;
    return s == PS3_FT_UNREAD && ps3_ft_init();
}

bool ps3_ftrace_recording(void) { return ps3_ftrace_armed(); }

void ps3_ftrace_span(uint32_t kind, uint32_t val_a, uint32_t val_b, uint32_t tid, uint64_t start_ns,
                     uint64_t end_ns) {
    record({start_ns, end_ns, val_a, val_b, tid, kind});
}

void ps3_ft_span(uint32_t kind, uint32_t val_a, uint32_t val_b, uint64_t start_ns, uint64_t end_ns) {
    record({start_ns, end_ns, val_a, val_b, 0, kind});
}

void ps3_ftrace_call_span(uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint64_t num, uint32_t lr) {
    if (state() != PS3_FT_RECORDING || end_ns - start_ns < g_ps3_ft.min_ns || end_ns < start_ns) return;
    record({start_ns, end_ns, (uint32_t)num, lr, tid, PS3_FT_SYSCALL});
}

void ps3_ftrace_sleep_span(uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint32_t lr) {
    if (tid >= k_threads || state() != PS3_FT_RECORDING) return;
    ft_open& o = g_ps3_ft.open[tid];
    ft_span closed{};
    ps3_spin_take(&o.lock);
    uint64_t gap = start_ns > o.end ? start_ns - o.end : 0;
    if (o.count != 0 && o.lr == lr && gap <= g_ps3_ft.merge_ns) {
        o.end = end_ns;
        o.count++;
        ps3_spin_release(&o.lock);
        return;
    }
    if (o.count != 0) closed = {o.start, o.end, o.count, o.lr, tid, PS3_FT_SLEEP};
    o.start = start_ns;
    o.end = end_ns;
    o.lr = lr;
    o.count = 1;
    ps3_spin_release(&o.lock);
    // Recorded outside the slot's lock: a span past the window dumps, and
    // the dump takes every slot's lock.
    if (closed.kind) record(closed);
}

uint64_t ps3_ftrace_min_ns(void) { return g_ps3_ft.min_ns; }

void ps3_ftrace_thread_name(uint32_t tid, const char* name) {
    // Threads name themselves at start, often before the first span: the
    // name arms the tracer.
    if (tid >= k_threads || !name || !ps3_ftrace_armed()) return;
    std::lock_guard<std::mutex> g(s_dump_lock);
    snprintf(g_ps3_ft.names[tid], k_name_len, "%s", name);
}

void ps3_ft_dump(void) {
    ft_state& t = g_ps3_ft;
    std::lock_guard<std::mutex> g(s_dump_lock);
    if (state() != PS3_FT_RECORDING || t.dumped.exchange(1) == 1) return;
    set_state(PS3_FT_OFF);
    // Producers that passed their state test finish their one record.
    while (t.writers.load(std::memory_order_seq_cst) != 0) sched_yield();

    for (uint32_t i = 0; i < k_threads; i++) {
        ft_open& o = t.open[i];
        ps3_spin_take(&o.lock);
        ft_span sp{o.start, o.end, o.count, o.lr, i, PS3_FT_SLEEP};
        bool full = o.count != 0 && !put(sp);
        o.count = 0;
        ps3_spin_release(&o.lock);
        if (full) break;
    }

    uint32_t claimed = t.count.load(std::memory_order_relaxed);
    uint32_t n = claimed < t.cap ? claimed : t.cap;
    uint32_t dropped = t.dropped.load(std::memory_order_relaxed);
    FILE* f = t.out;
    t.out = nullptr;
    fprintf(f, "# ps3_ftrace start_us=%.3f end_us=%.3f spans=%u dropped=%u\n", fmt_us(t.win_start, t.t0),
            fmt_us(t.win_end, t.t0), n, dropped);
    for (uint32_t i = 0; i < k_threads; i++)
        if (t.names[i][0]) fprintf(f, "T %u %s\n", i, t.names[i]);
    for (uint32_t i = 0; i < n; i++) {
        const ft_span& r = t.spans[i];
        uint32_t kind = __atomic_load_n(&r.kind, __ATOMIC_ACQUIRE);
        if (kind == 0) continue;
        fprintf(f, "%u %u %x %x %.3f %.3f\n", kind, r.tid, r.val_a, r.val_b, fmt_us(r.start, t.t0),
                fmt_us(r.end, t.t0));
    }
    fclose(f);
    fprintf(stderr, "[ftrace] wrote %u spans (%u dropped) to %s\n", n, dropped, t.path);
}

void ps3_ft_dump_atexit(void) { ps3_ft_dump(); }
