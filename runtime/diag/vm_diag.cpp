// Memory diagnostics: null-page reports, null-store sweep containment, the
// read watch, hot maps and value watches of loads, and the write watches of
// generated stores.
#include "runtime/diag/vm_diag.h"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/core/compat/win32.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/ps3_line.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/ppu_call_diag.h"

// Takes the address, width and often the value of a guest load or store from its hook, tests them
// against settings from the environment, and prints capped lines to stderr. The watch settings are
// read once into function-local statics, so a later change to the environment has no effect. Guest
// threads may report at the same time, which is why the line counters are atomic. A store to the
// null page can arm a sweep in vm_null_store_report, which vm_null_sweep then follows and ends;
// other watched stores pass through barrier_watch_hit to the value, window and sync-line checks.
uint64_t g_null_sweep_tid = 0;
uint32_t g_null_sweep_last = 0;

void vm_barrier_sync_watch_publish(uint32_t ea) {
    // The step first, so that no store skips a line already published.
    if (ea) vm_store_steps_set(VM_STORE_STEP_BARRIER, true);
    __atomic_store_n(&g_barrier_sync_watch, ea, __ATOMIC_SEQ_CST);
    // Switching off runs the other way round: the address is cleared first and the step dropped
    // last, so the step is on for as long as a line is published.
    if (!ea) vm_store_steps_set(VM_STORE_STEP_BARRIER, false);
}

namespace {

// A guest value of 1 to 8 bytes for a report, read only inside guest memory.
bool peek_be(uint32_t ea, uint32_t width, uint64_t* out) {
    const uint8_t* p = vm_host_range(ea, width);
    if (!p) return false;
    uint64_t v = 0;
    // Guest memory is big-endian, so the first byte ends up highest: bytes 12 34 with width 2 give
    // 0x1234.
    for (uint32_t i = 0; i < width; i++) v = v << 8 | p[i];
    *out = v;
    return true;
}

// Appends " func_%08X+0x%llX" for each of frames [first, last) that lies
// less than `within` bytes above its generated row; how many were named.
template <size_t N>
int name_frames(ps3_line<N>& line, void* const* frames, int first, int last, uintptr_t within) {
    int named = 0;
    for (int i = first; i < last; i++) {
        uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]);
        // Host frames have no generated row and are left out of the line.
        const ppu_function_entry* row = ppu_prof_host_row(pc);
        if (!row) continue;
        uintptr_t off = pc - reinterpret_cast<uintptr_t>(row->fn);
        if (off >= within) continue;
        line.add(" func_%08X+0x%llX", row->addr, (unsigned long long)off);
        named++;
    }
    return named;
}

// ---- read watch ------------------------------------------------------------

struct read_watch {
    bool on;
    // Half-open range in 64 bits, so a watch at the top of guest memory does not wrap: lo
    // 0xFFFFFFF8 with 16 bytes gives hi 0x100000008.
    uint64_t lo, hi;
};

// PPU_RWATCH=<hex EA>[,<length>]; an absent or 0 length watches 16 bytes.
read_watch read_watch_settings() {
    read_watch w{};
    const char* v = ps3_env_text("PPU_RWATCH");
    if (!v) return w;
    char* end = nullptr;
    w.on = true;
    // The address is read as hex, the length in base 0, where plain digits are decimal:
    // "30010000,0x40" watches 0x30010000 up to but not including 0x30010040.
    w.lo = strtoull(v, &end, 16) & 0xFFFFFFFFull;
    uint64_t len = end && *end == ',' ? strtoull(end + 1, nullptr, 0) : 0;
    w.hi = w.lo + (len ? len : 16);
    return w;
}

// ---- hot maps ----------------------------------------------------------------

// Slots of {EA, count}: a read of the slot's EA counts, a read of another EA
// takes the slot over. Best-effort under concurrency.
template <uint32_t Slots>
struct hot_table {
    std::atomic<uint32_t> ea[Slots];
    std::atomic<uint32_t> count[Slots];
    std::atomic<uint64_t> calls;

    // Counts one read; true when this read is the one to report at.
    bool hit(uint32_t a, uint64_t period) {
        // The index is the word address masked, so Slots must be a power of two. With 4096 slots,
        // addresses 0x4000 apart share a slot: 0x10000 and 0x14000 both map to slot 0 and evict
        // each other.
        uint32_t i = (a >> 2) & (Slots - 1);
        if (ea[i].load(std::memory_order_relaxed) == a) {
            count[i].fetch_add(1, std::memory_order_relaxed);
        } else {
            ea[i].store(a, std::memory_order_relaxed);
            count[i].store(1, std::memory_order_relaxed);
        }
        // The counter is atomic, so exactly one caller sees each multiple of the period and
        // reports, even when threads race.
        return (calls.fetch_add(1, std::memory_order_relaxed) + 1) % period == 0;
    }

    // The hottest slot and the hottest of the others; then the counts restart.
    void take_top(uint32_t* ea1, uint32_t* n1, uint32_t* ea2, uint32_t* n2) {
        // second starts at Slots, meaning none chosen yet, so that the first slot other than best
        // is taken even when its count is 0.
        uint32_t best = 0, second = Slots;
        for (uint32_t i = 1; i < Slots; i++)
            if (count[i].load(std::memory_order_relaxed) > count[best].load(std::memory_order_relaxed)) best = i;
        for (uint32_t i = 0; i < Slots; i++) {
            if (i == best) continue;
            if (second == Slots ||
                count[i].load(std::memory_order_relaxed) > count[second].load(std::memory_order_relaxed))
                second = i;
        }
        *ea1 = ea[best].load(std::memory_order_relaxed);
        *n1 = count[best].load(std::memory_order_relaxed);
        *ea2 = ea[second].load(std::memory_order_relaxed);
        *n2 = count[second].load(std::memory_order_relaxed);
        // Only the counts restart; the addresses stay, so a slot that is still hot counts on from
        // 0 without a takeover.
        for (uint32_t i = 0; i < Slots; i++) count[i].store(0, std::memory_order_relaxed);
    }
};

// Periods are numbers of reads, not times: one report for every 8,000,000 reads here and every
// 20,000,000 in the 32-bit table.
constexpr uint64_t k_hotmap_period = 8000000;
constexpr uint64_t k_hotmap32_period = 20000000;
hot_table<4096> s_hot;
hot_table<2048> s_hot32;

bool hotmap_on() { return PS3_SWITCH("PPU_HOTMAP"); }

// ---- value watches of vm_read32 ------------------------------------------------

struct read32_watch {
    // Separate flags rather than a reserved value, so that PPU_RVAL=0 can watch for loads of zero.
    bool window_on, value_on;
    uint64_t window_lo;
    uint32_t value;
};

read32_watch read32_watch_settings() {
    read32_watch w{};
    w.window_on = ps3_env_text("COMPAT_RWATCH") != nullptr;
    w.window_lo = ps3_env_u64("COMPAT_RWATCH", 0) & 0xFFFFFFFFull;
    w.value_on = ps3_env_text("PPU_RVAL") != nullptr;
    w.value = (uint32_t)vm_env_hex("PPU_RVAL", 0);
    return w;
}

void window_read(uint32_t ea, uint32_t value) {
    static std::atomic<uint32_t> s_lines{0};
    // A cheap test that spares the stack walk once 40 lines are out; the fetch_add below is what
    // holds the limit when threads race.
    if (s_lines.load(std::memory_order_relaxed) >= 40) return;
    void* frames[25];
    int n = backtrace(frames, 25);
    ps3_line<1024> line;
    line.add("[RWATCH] read32 0x%08X = 0x%08X guest:", ea, value);
    // A read with no guest frame on its stack prints nothing and does not use up one of the 40
    // lines. Frame 0 is skipped because it is this host code.
    if (name_frames(line, frames, 1, n, 8192) == 0) return;
    if (s_lines.fetch_add(1, std::memory_order_relaxed) >= 40) return;
    fprintf(stderr, "%s\n", line.c_str());
}

void value_read(uint32_t ea, uint32_t value) {
    static ps3_cap s_cap;
    // The cap is taken before the backtrace, so reads past the first 8 cost no stack walk.
    if (!ps3_cap_first(&s_cap, 8)) return;
    void* frames[21];
    int n = backtrace(frames, 21);
    ps3_line<768> line;
    line.add("[RVAL] read 0x%08X = 0x%08X guest:", ea, value);
    name_frames(line, frames, 1, n < 11 ? n : 11, 5120);
    fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void ppu_rwatch_hit(uint32_t ea, uint32_t width, const void* caller) {
    static const read_watch w = read_watch_settings();
    if (!w.on || ea < w.lo || ea >= w.hi) return;
    static std::atomic<uint64_t> s_hits{0};
    uint64_t n = s_hits.fetch_add(1, std::memory_order_relaxed) + 1;
    // Hits 1 to 24 are printed, then one in 4096: hit 4096, hit 8192 and so on.
    if (n >= 25 && n % 4096 != 0) return;
    uint64_t value = 0;
    if (!peek_be(ea, width, &value)) vm_oob_report(ea, width);
    fprintf(stderr, "[rwatch] n=%lu read%d 0x%08X = 0x%X guest-fn=0x%08X\n", (unsigned long)n, (int)width, ea,
            (uint32_t)value, vm_caller_fn(caller));
    if (n == 1 && g_active_ctx) ppu_dump_guest_stack(g_active_ctx, "rw");
}

void vm_hotmap(uint32_t ea, uint32_t width) {
    // With the switch off the table is not touched. With it on, the one read that completes a
    // period prints the top two and restarts the counts.
    if (!hotmap_on() || !s_hot.hit(ea, k_hotmap_period)) return;
    uint32_t a1, n1, a2, n2;
    s_hot.take_top(&a1, &n1, &a2, &n2);
    fprintf(stderr, "[HOTMAP] hottest read: 0x%08X (%ux) | 2nd 0x%08X (%ux) [w=%d]\n", a1, n1, a2, n2, (int)width);
}

void vm_read32_watch(uint32_t ea, uint32_t value, const void* caller) {
    static const read32_watch w = read32_watch_settings();
    // The window is 128 bytes; the sum is taken in 64 bits so that a window near 0xFFFFFFFF does
    // not wrap to a low address.
    if (w.window_on && ea >= w.window_lo && (uint64_t)ea < w.window_lo + 128) window_read(ea, value);
    if (w.value_on && value == w.value) value_read(ea, value);
    if (hotmap_on() && s_hot32.hit(ea, k_hotmap32_period)) {
        uint32_t a1, n1, a2, n2;
        s_hot32.take_top(&a1, &n1, &a2, &n2);
        fprintf(stderr, "[HOTMAP] hottest read32: 0x%08X (%ux)  2nd: 0x%08X (%ux)\n", a1, n1, a2, n2);
    }
}

// ---- null page -----------------------------------------------------------

void ppu_null_read_report(uint32_t ea, uint32_t width, const void* caller) {
    if (!PS3_SWITCH_MODE("PS3_NULL_READ", PS3_SWITCH_DEFAULT_ON)) return;
    static std::atomic<uint32_t> s_count{0};
    // Keeps the counter from growing without end. Threads that pass here together are sorted out
    // by n below, so at most 16 reports appear and the sixteenth says that it is the last.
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
            std::lock_guard<std::mutex> g(s_lock);
            bool seen = false;
            for (uint32_t i = 0; i < s_fn_n; i++) seen |= s_fns[i] == fn;
            if (!seen && s_fn_n < 4) {
                s_fns[s_fn_n++] = fn;
                dump = true;
            }
        }
        // The dump runs after the lock is dropped, so other threads wait only for the short scan
        // of the list.
        if (dump) ppu_dump_guest_stack(ctx, "null-read");
    }
    fflush(stderr);
}

uint32_t vm_null_store_report(uint32_t ea, uint64_t value, uint32_t width, const void* caller) {
    // With the report switched off the store is performed, not dropped.
    if (!PS3_SWITCH_MODE("PS3_NULL_WRITE", PS3_SWITCH_DEFAULT_ON)) return 0;
    ppu_context* ctx = g_active_ctx;
    if (PS3_SWITCH("PS3_NULL_SWEEP")) {
        // Address and thread go in first and g_null_sweep_hi last, with release ordering, so that
        // the armed flag does not become visible ahead of what it refers to.
        __atomic_store_n(&g_null_sweep_last, ea, __ATOMIC_RELAXED);
        __atomic_store_n(&g_null_sweep_tid, ctx ? ctx->tid : 0, __ATOMIC_RELAXED);
        vm_store_steps_set(VM_STORE_STEP_SWEEP, true);
        __atomic_store_n(&g_null_sweep_hi, 1u, __ATOMIC_RELEASE);
    }
    static std::atomic<uint32_t> s_count{0};
    // The test is > 8 and not >= 8 so that the ninth store still gets through to print the closing
    // notice. Later ones are dropped silently.
    if (s_count.load(std::memory_order_relaxed) > 8) return 1;
    uint32_t n = s_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 8) {
        // Masks the value to the store's width: width 2 keeps 0xFFFF. Width 8 is taken apart
        // because shifting a 64-bit value by 64 is undefined.
        uint64_t shown = width >= 8 ? value : value & ((1ull << (width * 8)) - 1);
        uint32_t fn = vm_caller_fn(caller);
        fprintf(stderr, "[null-write] guest wrote%d 0x%X to 0x%08X (NULL+0x%X) by guest-fn=0x%08X -- DROPPED\n",
                (int)(width * 8), (uint32_t)shown, ea, ea, fn);
        // A new culprit gets its stack shown.
        static std::atomic<uint32_t> s_prev_fn{~0u};
        // Compared only with the previous reporter, so stores from functions A, B, A show three
        // stacks and A, A shows one.
        if (s_prev_fn.exchange(fn, std::memory_order_relaxed) != fn && ctx) ppu_dump_guest_stack(ctx, "nw");
        fflush(stderr);
    } else if (n == 9) {
        fprintf(stderr, "[null-write] further stores into the null page are dropped without a word\n");
        fflush(stderr);
    }
    return 1;
}

uint32_t vm_null_sweep(uint32_t ea) {
    ppu_context* ctx = g_active_ctx;
    // A sweep belongs to the thread that armed it; stores of other threads, or with no current
    // context, are performed.
    if (!ctx || ctx->tid != __atomic_load_n(&g_null_sweep_tid, __ATOMIC_RELAXED)) return 0;
    uint32_t last = __atomic_load_n(&g_null_sweep_last, __ATOMIC_RELAXED);
    uint32_t dist = ea >= last ? ea - last : last - ea;
    // A store within 4096 bytes of the highest dropped address, on either side, still belongs to
    // the sweep. With last at 0xFFC, a store to 0x1000 is 4 away: it is dropped and last becomes
    // 0x1000. A following store to 0x30000000 is far off, so it disarms the sweep and is
    // performed.
    if (dist <= 4096) {
        // last moves upwards only; a dropped store below it leaves it in place.
        if (ea > last) __atomic_store_n(&g_null_sweep_last, ea, __ATOMIC_RELAXED);
        return 1;
    }
    __atomic_store_n(&g_null_sweep_hi, 0u, __ATOMIC_RELAXED);
    vm_store_steps_set(VM_STORE_STEP_SWEEP, false);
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
        w.gate = ps3_env_text("PPU_WVAL_GATE");
        return w;
    }();
    return s;
}

void check_value(uint32_t ea, uint32_t v, uint32_t width, const void* caller) {
    const value_watch& w = value_watch_settings();
    // A watched value of 0 means the watch is off. The range is half-open, and without PPU_WVAL_LO
    // and PPU_WVAL_HI it spans guest memory but for the address 0xFFFFFFFF.
    if (w.value == 0 || v != w.value || ea < w.lo || ea >= w.hi) return;
    // The gate file is looked for at each matching store, so creating it during a run switches the
    // watch on. Matches before that do not use up the 24 lines.
    if (w.gate && GetFileAttributesA(w.gate) == INVALID_FILE_ATTRIBUTES) return;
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
        w.on = ps3_env_text("PPU_WWATCH") != nullptr;
        if (!w.on) return w;
        w.addr = (uint32_t)vm_env_hex("PPU_WWATCH", 0);
        uint64_t len = ps3_env_u64("PPU_WWATCH_LEN", 32);
        if (len < 32) len = 32;
        // The base is rounded down to 16 bytes and the length counts from there:
        // PPU_WWATCH=30010018 with the default length watches 0x30010010 up to 0x30010030.
        w.lo = w.addr & ~15u;
        uint64_t hi = (uint64_t)w.lo + len;
        // Clamped, since a sum past 32 bits would wrap to a small end address and leave the window
        // empty.
        w.hi = hi > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)hi;
        w.max = vm_env_dec("PPU_WWATCH_MAX", 64);
        w.guard = ps3_env_text("PPU_WW_GUARD") != nullptr;
        __atomic_store_n(&g_ww_lo, w.lo, __ATOMIC_RELAXED);
        __atomic_store_n(&g_ww_hi, w.hi, __ATOMIC_RELAXED);
        return w;
    }();
    return s;
}

void check_window(uint32_t ea, uint32_t v, uint32_t width, const void* caller) {
    const window_watch& w = window_settings();
    if (!w.on || ea < w.lo || ea >= w.hi) return;
    if (w.guard && ea == w.addr && v != 0) {
        static std::atomic<bool> s_armed{false};
        if (!s_armed.exchange(true, std::memory_order_relaxed))
            fprintf(stderr, "[GUARD] arming after first set of 0x%08X = 0x%X\n", ea, v);
    }
    static std::atomic<int64_t> s_count{0};
    int64_t n = s_count.fetch_add(1, std::memory_order_relaxed) + 1;
    // With the default cap of 64, stores 1 to 64 are printed, store 65 prints the notice and the
    // rest are silent. A cap of 0 skips the test.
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
    // Covers bytes 64 to 191 after the published address: for 0x1000 that is 0x1040 to 0x10BF. The
    // 64-bit sums keep an address near the top of memory from wrapping.
    if ((uint64_t)ea < (uint64_t)sync + 64 || (uint64_t)ea >= (uint64_t)sync + 192) return;
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 48))
        fprintf(stderr, "[sync-write] +0x%02X <- 0x%X (w%d) guest-fn=0x%08X\n", ea - sync, v, (int)width,
                vm_caller_fn(caller));
}

}  // namespace

void barrier_watch_hit(uint32_t ea, uint64_t value, uint32_t width, const void* caller) {
    uint32_t sync = __atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED);
    // Either source of interest is enough. When only a sync line is published, the value and
    // window checks are still called and turn the store away by their own settings.
    if (!s_vm_write_watch_enabled && !sync) return;
    uint32_t v = (uint32_t)value;
    check_value(ea, v, width, caller);
    check_window(ea, v, width, caller);
    if (sync) check_sync_line(sync, ea, v, width, caller);
}

void ppu_ww_note_atomic(uint32_t ea, uint64_t value, uint32_t width, const void* caller) {
    barrier_watch_hit(ea, value, width, caller);
}

uint32_t ppu_guard_page(uint32_t ea) { return ea; }
const char* ppu_log_host_chain(const char* label) { return label; }
