// Memory diagnostics: null-page reports, null-store sweep containment and
// the write watches of generated stores. The read watch, the hot maps and
// the value watches of 32-bit loads are placeholders for now: their hooks
// are in place and cost nothing while their switches are off.
#include "runtime/core/vm_diag.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/core/ppu_call_diag.h"
#include "runtime/core/ppu_context.h"

// Decides what to report about guest accesses that hit the null page or a watched address, and
// whether a null-page store is dropped. Settings come from environment variables; those of the
// write watches are read once, on first use, and kept for the process. A null store leaves its
// address and thread in shared words, from which vm_null_sweep recognises the rest of the same
// run. Watched stores enter through barrier_watch_hit, which passes them to the value, window and
// sync-line checks in turn. Reports are counted atomically, so hot guest code cannot flood stderr
// unless the window cap is set to 0.
uint32_t g_ww_lo = 0;
uint32_t g_ww_hi = 0;
// Nonzero while a sweep is being contained: a null store sets it to 1, and the sweeping thread's
// first distant store sets it back to 0. The tid and last address below mean something only while
// it is set.
uint32_t g_null_sweep_hi = 0;
uint64_t g_null_sweep_tid = 0;
uint32_t g_null_sweep_last = 0;
uint32_t g_barrier_sync_watch = 0;
ps3_switch g_vm_read_diag;

uint64_t vm_env_hex(const char* name, uint64_t fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    return strtoull(v, nullptr, 16);
}

// Decimal only: a leading 0 is not octal here.
static int64_t env_dec(const char* name, int64_t fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    return strtoll(v, nullptr, 10);
}

bool vm_read_diag_read(void) {
    static const char* const k_switches[] = {"PPU_RWATCH", "PPU_FORCE_READ_ADDR", "QOLM_RWATCH", "PPU_RVAL",
                                             "PPU_HOTMAP"};
    bool on = false;
    // Being set is enough: a switch with an empty value counts as on, whereas vm_env_hex treats an
    // empty value as unset.
    for (const char* s : k_switches) on |= getenv(s) != nullptr;
    g_vm_read_diag.state.store(on ? PS3_SWITCH_ON : PS3_SWITCH_OFF, std::memory_order_relaxed);
    return on;
}

void ppu_rwatch_hit(uint32_t ea, uint32_t width, const void* caller) {
    (void)ea;
    (void)width;
    (void)caller;
}

void vm_hotmap(uint32_t ea, uint32_t width) {
    (void)ea;
    (void)width;
}

void vm_read32_watch(uint32_t ea, uint32_t value, const void* caller) {
    (void)ea;
    (void)value;
    (void)caller;
}

// ---- null page -----------------------------------------------------------

void ppu_null_read_report(uint32_t ea, uint32_t width, const void* caller) {
    if (!PS3_SWITCH_MODE("PS3_NULL_READ", PS3_SWITCH_DEFAULT_ON)) return;
    static std::atomic<uint32_t> s_count{0};
    // The plain load stops the count from climbing once the limit is reached. Threads that pass it
    // together are sorted out by the test of n after the increment, so exactly one of them prints
    // the sixteenth line with its closing note.
    if (s_count.load(std::memory_order_relaxed) >= 16) return;
    uint32_t n = s_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > 16) return;
    uint32_t fn = vm_caller_fn(caller);
    fprintf(stderr, "[null-read] guest read%d from 0x%08X (NULL+0x%X) by guest-fn=0x%08X%s\n", (int)(width * 8), ea,
            ea, fn, n == 16 ? "  [further NULL reads not reported]" : "");
    ppu_context* ctx = g_active_ctx;
    if (ctx && PS3_SWITCH_MODE("PS3_NULL_READ_STACK", PS3_SWITCH_NONZERO)) {
        // One stack per guest function, for the first four functions.
        static std::mutex s_lock;
        static uint32_t s_fns[4];
        static uint32_t s_fn_n;
        bool dump = false;
        {
            // The lock covers the list only; the stack dump runs after it is released. A function
            // already listed, or a fifth one, gets no stack.
            std::lock_guard<std::mutex> g(s_lock);
            bool seen = false;
            for (uint32_t i = 0; i < s_fn_n; i++) seen |= s_fns[i] == fn;
            if (!seen && s_fn_n < 4) {
                s_fns[s_fn_n++] = fn;
                dump = true;
            }
        }
        if (dump) ppu_dump_guest_stack(ctx, "null-read");
    }
    fflush(stderr);
}

// Answers 1 when the store is to be dropped, whether or not a line was printed, and 0 when
// PS3_NULL_WRITE is off. The first eight stores are described and the ninth prints the closing
// notice; after that the counter is no longer touched.
uint32_t vm_null_store_report(uint32_t ea, uint64_t value, uint32_t width, const void* caller) {
    if (!PS3_SWITCH_MODE("PS3_NULL_WRITE", PS3_SWITCH_DEFAULT_ON)) return 0;
    ppu_context* ctx = g_active_ctx;
    if (PS3_SWITCH("PS3_NULL_SWEEP")) {
        __atomic_store_n(&g_null_sweep_last, ea, __ATOMIC_RELAXED);
        __atomic_store_n(&g_null_sweep_tid, ctx ? ctx->tid : 0, __ATOMIC_RELAXED);
        // Stored last, with release order: a thread that finds the flag set through an acquire
        // load also sees the address and tid written above.
        __atomic_store_n(&g_null_sweep_hi, 1u, __ATOMIC_RELEASE);
    }
    static std::atomic<uint32_t> s_count{0};
    if (s_count.load(std::memory_order_relaxed) > 8) return 1;
    uint32_t n = s_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 8) {
        // A shift by 64 would be undefined, so a doubleword skips the mask. For a halfword,
        // 0x12345678 is shown as 0x5678.
        uint64_t shown = width >= 8 ? value : value & ((1ull << (width * 8)) - 1);
        uint32_t fn = vm_caller_fn(caller);
        fprintf(stderr, "[null-write] guest wrote%d 0x%X to 0x%08X (NULL+0x%X) by guest-fn=0x%08X -- DROPPED\n",
                (int)(width * 8), (uint32_t)shown, ea, ea, fn);
        // A new culprit gets its stack shown.
        static std::atomic<uint32_t> s_prev_fn{~0u};
        if (s_prev_fn.exchange(fn, std::memory_order_relaxed) != fn && ctx) ppu_dump_guest_stack(ctx, "nw");
        fflush(stderr);
    } else if (n == 9) {
        fprintf(stderr, "[null-write] further stores into the null page are dropped without a word\n");
        fflush(stderr);
    }
    return 1;
}

// Answers 1 while the store continues the sweep, that is, comes from the same thread and lies
// within 4096 bytes of the highest address so far. With the last address at 0xFF0, a store at
// 0x1FF0 is exactly 4096 away: it is contained and becomes the new last address. A following store
// at 0x3000 is 4112 away, so it ends the sweep and gets 0. Other threads also get 0, but leave the
// sweep running.
uint32_t vm_null_sweep(uint32_t ea) {
    ppu_context* ctx = g_active_ctx;
    if (!ctx || ctx->tid != __atomic_load_n(&g_null_sweep_tid, __ATOMIC_RELAXED)) return 0;
    uint32_t last = __atomic_load_n(&g_null_sweep_last, __ATOMIC_RELAXED);
    uint32_t dist = ea >= last ? ea - last : last - ea;
    if (dist <= 4096) {
        if (ea > last) __atomic_store_n(&g_null_sweep_last, ea, __ATOMIC_RELAXED);
        return 1;
    }
    __atomic_store_n(&g_null_sweep_hi, 0u, __ATOMIC_RELAXED);
    static std::atomic<bool> s_said{false};
    if (!s_said.exchange(true, std::memory_order_relaxed)) {
        fprintf(stderr, "[null-write] sweep contained, ended at 0x%08X\n", last);
        fflush(stderr);
    }
    return 0;
}

// ---- write watches -------------------------------------------------------

namespace {

struct value_watch {
    uint32_t value, lo, hi;
    const char* gate;
};

const value_watch& value_watch_settings() {
    static const value_watch s = [] {
        value_watch w;
        w.value = (uint32_t)ps3_env_u64("PPU_WVAL", 0);
        w.lo = (uint32_t)ps3_env_u64("PPU_WVAL_LO", 0);
        w.hi = (uint32_t)ps3_env_u64("PPU_WVAL_HI", 0xFFFFFFFF);
        w.gate = getenv("PPU_WVAL_GATE");
        return w;
    }();
    return s;
}

void check_value(uint32_t ea, uint32_t v, uint32_t width, const void* caller) {
    const value_watch& w = value_watch_settings();
    // A watched value of 0 means the watch is off, so stores of zero cannot be watched for. The
    // address range includes lo and excludes hi.
    if (w.value == 0 || v != w.value || ea < w.lo || ea >= w.hi) return;
    struct stat st;
    // With a gate path set, matches are reported only while that path exists, so the watch can be
    // switched on and off in a running process. The stat call comes after the cheap comparisons,
    // so only matching stores pay for it.
    if (w.gate && stat(w.gate, &st) != 0) return;
    static std::atomic<uint32_t> s_count{0};
    uint32_t n = s_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > 24) return;
    fprintf(stderr, "[wv] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X\n", ea, v, (int)width, vm_caller_fn(caller));
    if (n <= 3 && g_active_ctx) ppu_dump_guest_stack(g_active_ctx, "wv");
    fflush(stderr);
}

struct window_watch {
    bool on, guard;
    uint32_t addr, lo, hi;
    int64_t max;
};

// Read at the first store that reaches it; also opens the window that the
// firmware stores test.
const window_watch& window_settings() {
    static const window_watch s = [] {
        window_watch w{};
        w.on = getenv("PPU_WWATCH") != nullptr;
        if (!w.on) return w;
        w.addr = (uint32_t)vm_env_hex("PPU_WWATCH", 0);
        uint64_t len = ps3_env_u64("PPU_WWATCH_LEN", 32);
        // The length counts from the address rounded down to 16, not from the address itself. For
        // 0x1008 and the default length the window is 0x1000 up to, but not including, 0x1020. The
        // end is computed in 64 bits and clamped, because a window near the top of the address
        // space would otherwise wrap to a small end and match nothing.
        if (len < 32) len = 32;
        w.lo = w.addr & ~15u;
        uint64_t hi = (uint64_t)w.lo + len;
        w.hi = hi > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)hi;
        w.max = env_dec("PPU_WWATCH_MAX", 64);
        w.guard = getenv("PPU_WW_GUARD") != nullptr;
        // Until these two stores run, both bounds are 0, which is an empty window.
        __atomic_store_n(&g_ww_lo, w.lo, __ATOMIC_RELAXED);
        __atomic_store_n(&g_ww_hi, w.hi, __ATOMIC_RELAXED);
        return w;
    }();
    return s;
}

void check_window(uint32_t ea, uint32_t v, uint32_t width, const void* caller) {
    const window_watch& w = window_settings();
    // Only the address of the store's first byte is compared with the window, not its width.
    if (!w.on || ea < w.lo || ea >= w.hi) return;
    if (w.guard && ea == w.addr && v != 0) {
        static std::atomic<bool> s_armed{false};
        if (!s_armed.exchange(true, std::memory_order_relaxed))
            fprintf(stderr, "[GUARD] arming after first set of 0x%08X = 0x%X\n", ea, v);
    }
    static std::atomic<int64_t> s_count{0};
    int64_t n = s_count.fetch_add(1, std::memory_order_relaxed) + 1;
    // With the default cap of 64, hits 1 to 64 are printed and hit 65 prints the notice. The
    // counter hands each number to one thread, so the notice appears once. A cap of 0 turns this
    // test off.
    if (w.max != 0 && n > w.max) {
        if (n == w.max + 1)
            fprintf(stderr,
                    "[ww] --- print cap %ld reached; further writes to this window are NOT shown (raise "
                    "PPU_WWATCH_MAX, 0 = unlimited) ---\n",
                    (long)w.max);
        return;
    }
    ppu_context* ctx = g_active_ctx;
    fprintf(stderr, "[ww] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X lr=0x%08X tid=%u\n", ea, v, (int)width,
            vm_caller_fn(caller), ctx ? (uint32_t)ctx->lr : 0u, ctx ? (uint32_t)ctx->tid : 0u);
    if (n == 1 && ctx) ppu_dump_guest_stack(ctx, "ww");
}

void check_sync_line(uint32_t sync, uint32_t ea, uint32_t v, uint32_t width, const void* caller) {
    // Accepts offsets 0x40 to 0xBF from the sync address. The sums are made in 64 bits so that a
    // sync address near 4 GiB does not wrap.
    if ((uint64_t)ea < (uint64_t)sync + 64 || (uint64_t)ea >= (uint64_t)sync + 192) return;
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 48))
        fprintf(stderr, "[sync-write] +0x%02X <- 0x%X (w%d) guest-fn=0x%08X\n", ea - sync, v, (int)width,
                vm_caller_fn(caller));
}

}  // namespace

void barrier_watch_hit(uint32_t ea, uint64_t value, uint32_t width, const void* caller) {
    uint32_t sync = __atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED);
    if (!s_vm_write_watch_enabled && !sync) return;
    // The checks see the low 32 bits only: a doubleword store of 0x100000005 matches a watched
    // value of 5.
    uint32_t v = (uint32_t)value;
    check_value(ea, v, width, caller);
    check_window(ea, v, width, caller);
    if (sync) check_sync_line(sync, ea, v, width, caller);
}
