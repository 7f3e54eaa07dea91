// Call diagnostics: the dispatcher's traces, rings and checks, the call
// histogram of the gate file, the guest-stack dump and the unresolved-call
// dump. Every guest word read here is read only after its host page has
// been probed, so a dump never faults, not even on a guard page.
#include "runtime/diag/ppu_call_diag.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/core/compat/win32.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_indirect.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/ps3_line.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/diag/vm_diag.h"

// Records and reports what the guest does at indirect calls, and prints guest state when something
// goes wrong. The ppu_calldiag functions, the histogram and the callee-saved check run at calls;
// each reads its environment switches once, into a function-local static, and works on file-wide
// tables kept consistent by atomics or locks. The dumps run on demand: they read guest words
// through a guest_reader, which probes host pages, and turn code addresses into function names
// through a sorted copy of the function rows. Reports go to stderr, except that the ring dump can
// go to a file.
uint32_t g_bctrl_ring[PPU_BCTRL_RINGS][PPU_BCTRL_DEPTH];
uint32_t g_bctrl_pos[PPU_BCTRL_RINGS];

namespace {

// ---- reading guest memory for reports ---------------------------------------

int s_probe_pipe[2] = {-1, -1};

// Both ends are made non-blocking: probe_pipe_drain ends only when a read of the empty pipe fails,
// and a probe of a full pipe must fail instead of hanging the dump. The descriptors are stored
// only after pipe succeeded, so a negative s_probe_pipe[1] means there is no pipe.
void probe_pipe_open() {
    int fds[2];
    if (pipe(fds) != 0) return;
    for (int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    s_probe_pipe[0] = fds[0];
    s_probe_pipe[1] = fds[1];
}

void probe_pipe_drain() {
    char buf[64];
    while (read(s_probe_pipe[0], buf, sizeof buf) > 0) {
    }
}

// The kernel reads the byte for us: a page that cannot be read fails the
// write with EFAULT instead of raising a signal.
bool host_byte_readable(const uint8_t* p) {
    for (int attempt = 0; attempt < 2; attempt++) {
        ssize_t n = write(s_probe_pipe[1], p, 1);
        if (n == 1) {
            char b;
            // Threads share the pipe, so another one may already have taken this byte. The drain
            // then clears whatever is left; the answer stays true, because the write alone proved
            // the page readable.
            if (read(s_probe_pipe[0], &b, 1) != 1) probe_pipe_drain();
            return true;
        }
        if (n < 0 && errno == EFAULT) return false;
        // A full pipe (probes of other threads left bytes behind): empty it
        // and try once more.
        probe_pipe_drain();
    }
    return true;
}

uintptr_t host_page_size() {
    static const uintptr_t s = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? (uintptr_t)v : (uintptr_t)4096;
    }();
    return s;
}

// Reads guest words for one report, probing each host page once.
struct guest_reader {
    // All ones is never a page-aligned address, so the first query cannot match it and does probe.
    uintptr_t page = ~(uintptr_t)0;  // the last page probed
    bool page_ok = false;

    bool readable(uint32_t ea, uint32_t len) {
        // Outside guest memory the probe itself answers (and reports).
        if (!vm_range_ok(ea, len)) return ppu_dump_readable(ea, len);
        uintptr_t size = host_page_size();
        uintptr_t from = (uintptr_t)(vm_base + ea) & ~(size - 1);
        // Walks the host pages the range touches. With 4 KiB pages, 8 bytes starting at page
        // offset 0xFFC touch two pages, and both must be readable. Only the last page is
        // remembered, which is enough for the upward scans of the dumps: 1024 consecutive words in
        // one page cost one probe.
        for (uintptr_t a = from; a < (uintptr_t)(vm_base + ea) + len; a += size) {
            if (a != page) {
                page = a;
                page_ok = ppu_dump_readable((uint32_t)(a - (uintptr_t)vm_base), 1);
            }
            if (!page_ok) return false;
        }
        return true;
    }

    // The big-endian word at ea, 0 when it cannot be read.
    uint32_t word(uint32_t ea) {
        if (!readable(ea, 4)) return 0;
        const uint8_t* p = vm_base + ea;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
};

// ---- the function rows by guest address ---------------------------------------

struct guest_rows {
    std::vector<const ppu_function_entry*> sorted;
    uint32_t code_hi;
};

// Built on the first call and constant afterwards, so it can be read without a lock. The stable
// sort keeps rows with equal addresses in table order. The upper bound for code addresses is
// 0x10000 above the highest function start, as no function lengths are used here: a highest start
// of 0x5F0000 gives 0x600000, which is also the bound when there are no rows.
const guest_rows& rows_by_guest() {
    static const guest_rows r = [] {
        guest_rows g;
        uint32_t hi = 0;
        for (uint64_t i = 0; i < g_ppu_row_count; i++) {
            g.sorted.push_back(&g_ppu_rows[i]);
            hi = std::max(hi, g_ppu_rows[i].addr);
        }
        std::stable_sort(g.sorted.begin(), g.sorted.end(),
                         [](const ppu_function_entry* a, const ppu_function_entry* b) { return a->addr < b->addr; });
        g.code_hi = g.sorted.empty() ? 0x600000u : hi + 0x10000u;
        return g;
    }();
    return r;
}

// The row with the greatest guest address not above `ea`, null when none.
const ppu_function_entry* nearest_fn(uint32_t ea) {
    const auto& v = rows_by_guest().sorted;
    // Finds the first row above ea and steps back one. With rows at 0x10200 and 0x10400, ea
    // 0x10300 lands on the second and yields the first. If several rows share the address, the
    // last of them is returned.
    auto it = std::upper_bound(v.begin(), v.end(), ea,
                               [](uint32_t a, const ppu_function_entry* e) { return a < e->addr; });
    return it == v.begin() ? nullptr : it[-1];
}

// A word that may be a guest code address.
bool is_code(uint32_t w) { return w > 0xFFFF && w < rows_by_guest().code_hi; }

// The nearest function of a code word when it lies less than `within` bytes
// above it.
const ppu_function_entry* code_fn(uint32_t w, uint32_t within) {
    if (!is_code(w)) return nullptr;
    const ppu_function_entry* f = nearest_fn(w);
    // nearest_fn never returns a row above w, so the subtraction cannot wrap.
    return f && w - f->addr < within ? f : nullptr;
}

uint32_t lo32(uint64_t v) { return (uint32_t)v; }

// The diagnostics' monotonic clock (the tracer's), in milliseconds.
uint64_t now_ms() { return ps3_ftrace_now_ns() / 1000000u; }

bool file_exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// ---- dispatcher hooks -----------------------------------------------------------

struct record_cfg {
    bool ring, crumbs;
};

const record_cfg& record_settings() {
    static const record_cfg c{ps3_env_text("BCTRL_RING") != nullptr, ps3_env_text("PS3_BREADCRUMB") != nullptr};
    return c;
}

constexpr uint32_t k_crumb_slots = 64;
// Slots are picked by thread id modulo 64, so threads 1 and 65 share one. Target and count are
// separate atomics, and a dump may pair a new target with the count from just before it.
uint32_t g_bc_last[k_crumb_slots];
uint32_t g_bc_cnt[k_crumb_slots];

struct trace_cfg {
    bool to_on, from_on, r5_on, lr_on;
    uint32_t to, lr;
    int32_t r5;
    char from[16];  // "func_%08X"
};

std::atomic<int64_t> s_trace_left{0};

// The first call also loads the line budget into s_trace_left. That counter is 0 until then, so
// ppu_calldiag_trace must call this before it looks at the counter, or it would return early each
// time.
const trace_cfg& trace_settings() {
    static const trace_cfg c = [] {
        trace_cfg t{};
        s_trace_left.store(vm_env_dec("PS3_CALLTRACE", 0), std::memory_order_relaxed);
        t.to_on = ps3_env_text("PS3_CALLTRACE_TO") != nullptr;
        t.to = (uint32_t)vm_env_hex("PS3_CALLTRACE_TO", 0);
        t.from_on = ps3_env_text("PS3_CALLTRACE_FROM") != nullptr;
        snprintf(t.from, sizeof t.from, "func_%08X", (uint32_t)vm_env_hex("PS3_CALLTRACE_FROM", 0));
        t.r5_on = ps3_env_text("PS3_CALLTRACE_R5") != nullptr;
        t.r5 = (int32_t)ps3_env_i64("PS3_CALLTRACE_R5", 0);
        t.lr_on = ps3_env_text("PS3_CALLTRACE_LR") != nullptr;
        t.lr = (uint32_t)vm_env_hex("PS3_CALLTRACE_LR", 0);
        return t;
    }();
    return c;
}

// Takes one of the remaining trace lines; false when none is left.
bool take_trace_line() {
    int64_t left = s_trace_left.load(std::memory_order_relaxed);
    // A failed exchange reloads left, so the limit is tested again on the current value. With one
    // line remaining and two threads, one swaps 1 for 0 and keeps left at 1, which returns true;
    // the other reloads 0 and returns false.
    while (left >= 1 && !s_trace_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left >= 1;
}

struct ranges_cfg {
    bool rtcfg, rtcfg_fallback_given, spurs, libtrace;
    uint32_t rtcfg_fallback;
};

const ranges_cfg& ranges_settings() {
    static const ranges_cfg c = [] {
        ranges_cfg r{};
        const char* f = ps3_env_text("FLOW_FORCE_RTCFG");
        r.rtcfg = f != nullptr;
        // Only text starting with 0x supplies a fallback value. "0x1234" enables the feature with
        // fallback 0x1234, while "1" enables it without one.
        r.rtcfg_fallback_given = f && f[0] == '0' && (f[1] == 'x' || f[1] == 'X');
        r.rtcfg_fallback = r.rtcfg_fallback_given ? (uint32_t)strtoul(f, nullptr, 16) : 0;
        r.spurs = ps3_env_text("SPURS_TRACE") != nullptr;
        r.libtrace = ps3_env_text("PS3_PRX_CALLTRACE") != nullptr;
        return r;
    }();
    return c;
}

// Called only when r4 is 0. It takes the object from r29, prints eight words around the field at
// 0x18F4 (the sixth of them, 0x18E0 + 4 * 5) and puts the field's value, or the fallback when the
// field reads 0, into r4. This changes guest state: whatever runs on the context next sees the new
// r4. With neither value available r4 stays 0.
void force_rtcfg(ppu_context* ctx, const ranges_cfg& c) {
    guest_reader rd;
    uint32_t obj = lo32(ctx->gpr[29]);
    uint32_t cfg = obj ? rd.word(obj + 0x18F4) : 0;
    fprintf(stderr, "[FLOW-RTCFG] obj=0x%08X read cfg=0x%08X\n", obj, cfg);
    ps3_line<256> line;
    line.add("[FLOW-RTCFG] obj+0x18E0..0x1900:");
    for (uint32_t i = 0; i < 8; i++) line.add(" %08X", obj ? rd.word(obj + 0x18E0 + 4 * i) : 0u);
    fprintf(stderr, "%s\n", line.c_str());
    if (cfg == 0 && c.rtcfg_fallback_given) {
        cfg = c.rtcfg_fallback;
        fprintf(stderr, "[FLOW-RTCFG] field was 0; using supplied 0x%08X\n", cfg);
    }
    if (cfg != 0) {
        ctx->gpr[4] = cfg;
        fprintf(stderr, "[FLOW-RTCFG] supplying config 0x%08X (from 0x%08X+0x18F4)\n", cfg, obj);
    }
}

std::mutex s_libtrace_lock;
uint32_t s_libtrace_seen[1024];
uint32_t s_libtrace_n = 0;

// Reports each target once, numbered from 1 in order of first sight. Once 1024 targets are held it
// returns before searching, so later new targets go unreported. The lock covers only the table;
// the line is printed after its release.
void libtrace(ppu_context* ctx, uint32_t target) {
    int number;
    {
        std::lock_guard<std::mutex> g(s_libtrace_lock);
        if (s_libtrace_n >= 1024) return;
        for (uint32_t i = 0; i < s_libtrace_n; i++)
            if (s_libtrace_seen[i] == target) return;
        s_libtrace_seen[s_libtrace_n++] = target;
        number = (int)s_libtrace_n;
    }
    const char* what = target == 0x30014DC4 ? " <CreateTaskset>" : target == 0x30012520 ? " <CreateTask>" : "";
    fprintf(stderr, "[LIBTRACE] #%d libsre 0x%08X r3=0x%08X r4=0x%08X r5=0x%08X%s\n", number, target,
            lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), lo32(ctx->gpr[5]), what);
}

// ---- call histogram -------------------------------------------------------------

constexpr uint32_t k_hist_slots = 4096;

// One (target, thread) pair. The key fields are written before used is stored with release order,
// so a search that sees used set also sees the key.
struct hist_slot {
    std::atomic<uint32_t> used, target, tid, calls, ret0;
};

hist_slot s_hist[k_hist_slots];
pthread_rwlock_t s_hist_lock = PTHREAD_RWLOCK_INITIALIZER;
std::atomic<bool> s_gate_present{false};
std::atomic<uint64_t> s_gate_checked_ms{~0ull};
std::mutex s_gate_check_lock;

struct gate_cfg {
    const char* path;
    bool trace_on;
    uint32_t trace_tid;
};

const gate_cfg& gate_settings() {
    static const gate_cfg c{ps3_env_text("PS3_ICALL_GATE"), ps3_env_text("PS3_ICALL_TRACE") != nullptr,
                            (uint32_t)vm_env_dec("PS3_ICALL_TRACE", 0)};
    return c;
}

// Finds the pair's slot; with `insert`, a new pair takes the first empty
// slot. Null when absent (or the table is full).
hist_slot* hist_find(uint32_t target, uint32_t tid, bool insert) {
    uint32_t first = (tid + target * 2481u) % k_hist_slots;
    for (uint32_t i = 0; i < k_hist_slots; i++) {
        hist_slot& s = s_hist[(first + i) % k_hist_slots];
        if (!s.used.load(std::memory_order_acquire)) {
            if (!insert) return nullptr;
            s.target.store(target, std::memory_order_relaxed);
            s.tid.store(tid, std::memory_order_relaxed);
            s.used.store(1, std::memory_order_release);
            return &s;
        }
        if (s.target.load(std::memory_order_relaxed) == target && s.tid.load(std::memory_order_relaxed) == tid)
            return &s;
    }
    return nullptr;
}

// Known pairs are counted under the read lock, so many threads can count at once; that is why the
// counters are atomic.
void hist_count(uint32_t target, uint32_t tid, bool ret0) {
    pthread_rwlock_rdlock(&s_hist_lock);
    hist_slot* s = hist_find(target, tid, false);
    if (!s) {
        // A new pair: insertion excludes every other user of the table.
        pthread_rwlock_unlock(&s_hist_lock);
        pthread_rwlock_wrlock(&s_hist_lock);
        // The lock was free for a moment, so another thread may have added the pair meanwhile.
        // Searching again finds that slot instead of making a second one. When the table is full
        // the result is null and the call is not counted.
        s = hist_find(target, tid, true);
    }
    if (s) {
        s->calls.fetch_add(1, std::memory_order_relaxed);
        if (ret0) s->ret0.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_rwlock_unlock(&s_hist_lock);
}

// Prints the histogram, largest count first, and empties it.
void hist_print_and_clear() {
    pthread_rwlock_wrlock(&s_hist_lock);
    // Indices are sorted instead of slots, because atomics cannot be moved or copied. The array is
    // static to keep 16 KiB off the stack, and the write lock held here protects it.
    static uint32_t order[k_hist_slots];
    for (uint32_t i = 0; i < k_hist_slots; i++) order[i] = i;
    std::stable_sort(order, order + k_hist_slots, [](uint32_t a, uint32_t b) {
        return s_hist[a].calls.load(std::memory_order_relaxed) > s_hist[b].calls.load(std::memory_order_relaxed);
    });
    for (uint32_t k = 0; k < 1500; k++) {
        hist_slot& s = s_hist[order[k]];
        // A new slot gets its first count under the same write lock that inserts it, so used slots
        // sort ahead of empty ones and the first empty one ends the list.
        if (!s.used.load(std::memory_order_relaxed)) break;
        fprintf(stderr, "[icall] tid=%u target=0x%08X calls=%u ret0=%u\n", s.tid.load(std::memory_order_relaxed),
                s.target.load(std::memory_order_relaxed), s.calls.load(std::memory_order_relaxed),
                s.ret0.load(std::memory_order_relaxed));
    }
    for (hist_slot& s : s_hist) {
        s.used.store(0, std::memory_order_relaxed);
        s.target.store(0, std::memory_order_relaxed);
        s.tid.store(0, std::memory_order_relaxed);
        s.calls.store(0, std::memory_order_relaxed);
        s.ret0.store(0, std::memory_order_relaxed);
    }
    pthread_rwlock_unlock(&s_hist_lock);
    fflush(stderr);
}

// At most once per 100 ms: is the gate file there? Its disappearance prints
// the histogram.
void gate_check(const gate_cfg& c) {
    uint64_t now = now_ms();
    uint64_t last = s_gate_checked_ms.load(std::memory_order_relaxed);
    if (last != ~0ull && now - last < 100) return;
    // A thread that finds a check under way returns at once, so a guest call never waits for
    // another thread's file lookup. The time is read again under the lock because a check may have
    // finished since the first look. All ones stands for no check so far.
    std::unique_lock<std::mutex> g(s_gate_check_lock, std::try_to_lock);
    if (!g.owns_lock()) return;
    last = s_gate_checked_ms.load(std::memory_order_relaxed);
    if (last != ~0ull && now - last < 100) return;
    s_gate_checked_ms.store(now, std::memory_order_relaxed);
    bool present = c.path && file_exists(c.path);
    // The exchange returns the previous state, so only the change from present to absent prints; a
    // file that stays absent prints nothing. Without a configured path the state is always absent
    // and nothing is counted.
    bool was = s_gate_present.exchange(present, std::memory_order_relaxed);
    if (was && !present) hist_print_and_clear();
}

// ---- callee-saved check ------------------------------------------------------------

std::mutex s_cscheck_lock;
uint32_t s_cscheck_seen[256];
uint32_t s_cscheck_n = 0;

// True when the target's change is to be reported: the first time for each
// of the first 256 targets, every time for later ones.
bool cscheck_report(uint32_t target) {
    std::lock_guard<std::mutex> g(s_cscheck_lock);
    for (uint32_t i = 0; i < s_cscheck_n; i++)
        if (s_cscheck_seen[i] == target) return false;
    if (s_cscheck_n < 256) s_cscheck_seen[s_cscheck_n++] = target;
    return true;
}

// ---- allocation probes ---------------------------------------------------------------

struct alloc_tag {
    // One recorded allocation; id is its running number, and id % 8192 its place in the ring. An
    // entry stays until 8192 later allocations have come round to it.
    uint32_t addr, size, lr, id;
};
constexpr uint32_t k_alloc_tags = 8192;
std::mutex s_alloc_lock;
alloc_tag s_alloc_ring[k_alloc_tags];
uint32_t s_alloc_next = 0;

}  // namespace

// ---- dispatcher hooks ---------------------------------------------------------------

uint32_t ppu_calldiag_switches(void) {
    uint32_t m = 0;
    if (ps3_env_text("BCTRL_RING") || ps3_env_text("PS3_BREADCRUMB")) m |= PPU_CALLDIAG_RECORD;
    if (ps3_env_text("PS3_CALLTRACE")) m |= PPU_CALLDIAG_TRACE;
    if (ps3_env_text("FLOW_FORCE_RTCFG") || ps3_env_text("SPURS_TRACE") || ps3_env_text("PS3_PRX_CALLTRACE"))
        m |= PPU_CALLDIAG_RANGES;
    if (ps3_env_text("PPU_RETWATCH")) m |= PPU_CALLDIAG_RETWATCH;
    return m;
}

void ppu_calldiag_record(ppu_context* ctx, uint32_t target) {
    const record_cfg& c = record_settings();
    if (c.ring) {
        uint32_t r = (uint32_t)ctx->tid & (PPU_BCTRL_RINGS - 1);
        // The add hands every writer its own position, even when threads share a ring. The counter
        // runs on without being reduced, and the mask picks the slot, which needs a power-of-two
        // depth. The target is stored after the position is taken, so a dump in between can still
        // see the slot's older target.
        uint32_t pos = __atomic_fetch_add(&g_bctrl_pos[r], 1u, __ATOMIC_RELAXED);
        __atomic_store_n(&g_bctrl_ring[r][pos & (PPU_BCTRL_DEPTH - 1)], target, __ATOMIC_RELAXED);
    }
    if (c.crumbs) {
        uint32_t s = (uint32_t)(ctx->tid % k_crumb_slots);
        __atomic_store_n(&g_bc_last[s], target, __ATOMIC_RELAXED);
        __atomic_fetch_add(&g_bc_cnt[s], 1u, __ATOMIC_RELAXED);
    }
}

// Filters run from cheap to costly: the guest caller is looked up only when the register tests
// have passed. A line is taken from the budget last, so calls that a filter rejects use none of
// it. The budget test at the top is only a quick exit; take_trace_line decides.
void ppu_calldiag_trace(ppu_context* ctx, uint32_t target) {
    const trace_cfg& c = trace_settings();
    if (s_trace_left.load(std::memory_order_relaxed) < 1) return;
    if (c.to_on && target != c.to) return;
    if (c.r5_on && (int32_t)lo32(ctx->gpr[5]) != c.r5) return;
    if (c.lr_on && lo32(ctx->lr) != c.lr) return;
    char from[96];
    ppu_guest_caller(from, sizeof from);
    // Compares only the length of the wanted name, so text that follows the function name in from
    // does not prevent a match.
    if (c.from_on && strncmp(from, c.from, strlen(c.from)) != 0) return;
    if (!take_trace_line()) return;
    const uint64_t* r = ctx->gpr;
    fprintf(stderr, "[CALL] -> 0x%08X r3=0x%08X r4=0x%08X r5=%lld lr=0x%08X from=%s tid=%llu\n", target, lo32(r[3]),
            lo32(r[4]), (long long)(int32_t)lo32(r[5]), lo32(ctx->lr), from, (unsigned long long)ctx->tid);
    fprintf(stderr, "[CALL]    r28=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n", lo32(r[28]), lo32(r[29]), lo32(r[30]),
            lo32(r[31]));
}

void ppu_calldiag_ranges(ppu_context* ctx, uint32_t target) {
    const ranges_cfg& c = ranges_settings();
    if (c.rtcfg && target == 0x000DBD84 && ctx->gpr[4] == 0) force_rtcfg(ctx, c);
    // The unsigned subtraction tests both bounds at once: it accepts 0x30031200 to 0x300318FF, and
    // a lower target wraps to a huge value and fails. The test for libtrace below works the same
    // way.
    if (c.spurs && target - 0x30031200u < 0x700u)
        fprintf(stderr, "[SPURSTRACE] call libsre 0x%08X  r3=0x%08X r4=0x%08X r5=0x%08X\n", target, lo32(ctx->gpr[3]),
                lo32(ctx->gpr[4]), lo32(ctx->gpr[5]));
    if (c.libtrace && target - 0x30000000u < 0x1D718u) libtrace(ctx, target);
}

void ppu_calldiag_retwatch(ppu_context* ctx, uint32_t target) {
    static const uint32_t s_value = (uint32_t)vm_env_hex("PPU_RETWATCH", 0);
    if (lo32(ctx->gpr[3]) != s_value) return;
    static ps3_cap s_cap;
    // The cap is consulted only after r3 has matched, so calls returning other values do not use
    // it up.
    if (ps3_cap_first(&s_cap, 8))
        fprintf(stderr, "[RETWATCH] vcall -> func_%08X returned r3=0x%08X\n", target, lo32(ctx->gpr[3]));
}

// Runs twice per call. Before the call it only checks the gate; afterwards it counts the call and
// whether the low word of r3 is 0. The gate state is the one last seen, so counting can start or
// stop up to about 100 ms after the file changes, or later when no calls come in.
void icall_hist(ppu_context* ctx, uint32_t target, int after) {
    const gate_cfg& c = gate_settings();
    if (!after) return gate_check(c);
    if (!s_gate_present.load(std::memory_order_relaxed)) return;
    uint32_t tid = (uint32_t)ctx->tid;
    hist_count(target, tid, lo32(ctx->gpr[3]) == 0);
    if (c.trace_on && tid == c.trace_tid) fprintf(stderr, "[ict] %08X %u\n", target, lo32(ctx->gpr[3]));
}

// Runs the call between two looks at r1 and r14 to r31, the registers a callee has to preserve
// under the PowerPC ABI. The target is read first because the callee may change ctr. The
// comparison covers 64 bits but the line prints the low halves, so a change in the upper half
// alone shows two equal values.
void ppu_cscheck_call(ppu_context* ctx, void (*dispatch)(ppu_context*)) {
    uint32_t target = lo32(ctx->ctr);
    uint64_t saved[32];
    saved[1] = ctx->gpr[1];
    for (int r = 14; r < 32; r++) saved[r] = ctx->gpr[r];
    dispatch(ctx);
    bool changed = ctx->gpr[1] != saved[1];
    for (int r = 14; r < 32; r++) changed |= ctx->gpr[r] != saved[r];
    if (!changed || !cscheck_report(target)) return;
    ps3_line<512> line;
    line.add("[cscheck] target 0x%08X changed:", target);
    if (ctx->gpr[1] != saved[1]) line.add(" r1 %08X->%08X", lo32(saved[1]), lo32(ctx->gpr[1]));
    // Stops early to stay within the line's 512 characters. An entry takes 23 characters, so when
    // r1 has changed too, at most 14 of the 18 registers are listed.
    for (int r = 14; r < 32 && line.len < 360; r++)
        if (ctx->gpr[r] != saved[r]) line.add(" r%d %08X->%08X", r, lo32(saved[r]), lo32(ctx->gpr[r]));
    fprintf(stderr, "%s\n", line.c_str());
}

// ---- rings and breadcrumbs ------------------------------------------------------------

void ppu_dump_bctrl_ring(uint64_t tid, const char* label) {
    uint32_t r = (uint32_t)tid & (PPU_BCTRL_RINGS - 1);
    uint32_t count = __atomic_load_n(&g_bctrl_pos[r], __ATOMIC_RELAXED);
    if (count == 0) return;
    static FILE* const s_out = [] {
        const char* path = ps3_env_text("BCTRL_RING");
        // A value of at least two characters is taken as a file path; a single character such as
        // "1" only switches the ring on. If the file cannot be opened the dump goes to stderr. The
        // choice is made once, by the first dump that has something to print.
        FILE* f = path && strlen(path) >= 2 ? fopen(path, "w") : nullptr;
        return f ? f : stderr;
    }();
    uint32_t n = count < PPU_BCTRL_DEPTH ? count : PPU_BCTRL_DEPTH;
    static std::mutex s_lock;
    std::lock_guard<std::mutex> g(s_lock);
    fprintf(s_out, "[BCTRL:%s] tid=%u last %u indirect targets:", label ? label : "", r, n);
    // Prints from oldest to newest. A count of 5, below the depth, gives positions 0 to 4; a
    // larger count starts one depth back. The loop tests for inequality so that it also ends
    // correctly where the counter wraps. Threads may go on recording meanwhile, so the oldest
    // entries can already be newer ones.
    for (uint32_t k = count - n; k != count; k++)
        fprintf(s_out, " %08X", __atomic_load_n(&g_bctrl_ring[r][k & (PPU_BCTRL_DEPTH - 1)], __ATOMIC_RELAXED));
    fputc('\n', s_out);
    fflush(s_out);
}

void ppu_report_guest_lrs(void) {
    uint32_t n = __atomic_load_n(&g_resv_ctx_n, __ATOMIC_ACQUIRE);
    // The count is limited to the number of slots before it bounds the loop over g_resv_ctxs.
    if (n > PPU_RESV_SLOTS) n = PPU_RESV_SLOTS;
    bool rings = ps3_env_text("BCTRL_RING") != nullptr;
    for (uint32_t i = 0; i < n; i++) {
        ppu_context* c = __atomic_load_n(&g_resv_ctxs[i], __ATOMIC_ACQUIRE);
        if (!c) continue;
        fprintf(stderr, "[WATCHDOG]   guest-tid %-3u lr=0x%08X  r3=0x%08X sp=0x%08X\n", (uint32_t)c->tid, lo32(c->lr),
                lo32(c->gpr[3]), lo32(c->gpr[1]));
        if (rings) ppu_dump_bctrl_ring(c->tid, "watchdog");
    }
    fflush(stderr);
}

void compat_breadcrumb_dump(const char* tag) {
    ps3_line<4096> line;
    line.add("[BC:%s]:", tag ? tag : "");
    for (uint32_t s = 0; s < k_crumb_slots; s++) {
        uint32_t n = __atomic_load_n(&g_bc_cnt[s], __ATOMIC_RELAXED);
        if (n) line.add(" t%u=%08X(%u)", s, __atomic_load_n(&g_bc_last[s], __ATOMIC_RELAXED), n);
    }
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
}

// ---- readability and the guest-stack dump -----------------------------------------------

bool ppu_dump_readable(uint32_t ea, uint32_t len) {
    if (!vm_base) return false;
    if (!vm_range_ok(ea, len)) {
        if (ppu_vm_size) vm_oob_report(ea, len);
        return false;
    }
    static std::once_flag s_once;
    std::call_once(s_once, probe_pipe_open);
    if (s_probe_pipe[1] < 0 || len == 0) return true;
    uintptr_t page = host_page_size();
    const uint8_t* p = vm_base + ea;
    const uint8_t* end = p + len;
    // One byte per page is enough, since protection applies to whole pages. The first probe is at
    // the start address itself and the next ones at page starts: with 4 KiB pages, 0x20 bytes from
    // offset 0xFF0 are probed at 0xFF0 and 0x1000.
    for (const uint8_t* q = p; q < end; q = (const uint8_t*)(((uintptr_t)q & ~(page - 1)) + page))
        if (!host_byte_readable(q)) return false;
    return true;
}

void ppu_dump_guest_stack(ppu_context* ctx, const char* tag) {
    if (!ctx || !vm_base) return;
    if (!tag) tag = "?";
    const uint64_t* r = ctx->gpr;
    uint32_t sp = lo32(r[1]);
    guest_reader rd;
    fprintf(stderr,
            "[GSTACK:%s] sp=0x%08X cia=0x%08X lr=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r28=0x%08X r29=0x%08X "
            "r31=0x%08X r30=0x%08X r13=0x%08X tid=%u\n",
            tag, sp, lo32(ctx->cia), lo32(ctx->lr), lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(r[28]), lo32(r[29]),
            lo32(r[31]), lo32(r[30]), lo32(r[13]), (uint32_t)ctx->tid);
    for (int base = 0; base < 32; base += 8) {
        ps3_line<128> line;
        line.add("      r%-2d:", base);
        for (int i = 0; i < 8; i++) line.add(" %08X", lo32(r[base + i]));
        fprintf(stderr, "%s\n", line.c_str());
    }
    if (rd.readable(sp, 4)) {
        ps3_line<320> line;
        line.add("      rawstk:");
        for (uint32_t i = 0; i < 24 && rd.readable(sp + 4 * i, 4); i++) line.add(" %08X", rd.word(sp + 4 * i));
        fprintf(stderr, "%s\n", line.c_str());
    }
    static const uint32_t k_probes[2][2] = {{0x40003450, 0x4000345C}, {0x40003E80, 0x40003E8C}};
    for (const auto& pr : k_probes) {
        if (!rd.readable(pr[1], 8)) continue;
        uint32_t table = rd.word(pr[1]);
        if (!rd.readable(table, 8)) continue;
        fprintf(stderr, "      ARG[0x%08X] vtbl=0x%08X -> method code=0x%08X toc=0x%08X (worker body?)\n", pr[0],
                table, rd.word(table), rd.word(table + 4));
    }
    {
        ps3_line<1024> line;
        line.add("[GSTACK:%s] chain:", tag);
        uint32_t frame = sp;
        for (int frames = 0; frames < 24 && line.len < 820 && rd.readable(frame, 8); frames++) {
            uint32_t next = rd.word(frame + 4);
            // Follows the 64-bit PowerPC frame layout: a frame starts with the big-endian address
            // of its caller's frame, whose low word is at +4, and the return address is saved at
            // +16 of the caller's frame, low word at +20. The stack grows down, so each link must
            // lead upwards; stopping otherwise also prevents endless loops in a damaged chain.
            if (next <= frame || !rd.readable(next + 20, 4)) break;
            uint32_t lr = rd.word(next + 20);
            const ppu_function_entry* f = is_code(lr) ? nearest_fn(lr) : nullptr;
            if (f) line.add(" func_%08X+0x%X", f->addr, lr - f->addr);
            else line.add(" 0x%08X", lr);
            frame = next;
        }
        fprintf(stderr, "%s\n", line.c_str());
    }
    {
        ps3_line<1280> line;
        line.add("[GSTACK:%s] sp=0x%08X:", tag, sp);
        uint32_t prev = 0;
        for (uint32_t i = 0; i < 700 && line.len < 1100 && rd.readable(sp + 4 * i, 4); i++) {
            uint32_t w = rd.word(sp + 4 * i);
            const ppu_function_entry* f = code_fn(w, 16384);
            // Unlike the chain above, this looks at every word, so it still finds callers when the
            // links are broken, along with stale leftovers. A word equal to a function's start is
            // skipped, as a return address lies behind a call instruction; so is a repeat of the
            // last word printed.
            if (!f || w == f->addr || w == prev) continue;
            line.add(" func_%08X+0x%X", f->addr, w - f->addr);
            prev = w;
        }
        fprintf(stderr, "%s\n", line.c_str());
    }
    fflush(stderr);
}

namespace {

// Once per process: where else guest memory holds the bad target. Pages
// are probed before they are read; the word search itself runs without
// sanitizer instrumentation, being a plain scan of a quarter of the guest
// space.
__attribute__((no_sanitize("address", "thread"))) int scan_page(const uint8_t* p, uint32_t be, uint32_t ea,
                                                                   uint32_t* hits, int room) {
    int n = 0;
    for (uint32_t off = 0; off < 0x1000 && n < room; off += 4) {
        uint32_t w;
        memcpy(&w, p + off, 4);
        if (w == be) hits[n++] = ea + off;
    }
    return n;
}

void ram_scan(guest_reader& rd, uint32_t target) {
    static const uint32_t k_ranges[4][2] = {
        {0x10000, 0x0FF00000}, {0x30000000, 0x30200000}, {0x40000000, 0x40400000}, {0x0F800000, 0x10000000}};
    ps3_line<1400> line;
    line.add("      RAMSCAN 0x%08X at:", target);
    int total = 0;
    // The target is swapped once so that scan_page can compare raw words: 0x00542E60 is searched
    // as 0x602E5400.
    uint32_t be = vm_bswap32(target);
    for (const auto& rg : k_ranges) {
        for (uint32_t page = rg[0]; page < rg[1] && total < 60 && line.len < 1300; page += 0x1000) {
            if (!rd.readable(page, 0x1000)) continue;
            uint32_t hits[60];
            // The room passed shrinks with the hits already listed, so a page can never fill more
            // than the 60 entries of hits.
            int n = scan_page(vm_base + page, be, page, hits, 60 - total);
            for (int i = 0; i < n && line.len < 1300; i++, total++) line.add(" 0x%08X", hits[i]);
        }
    }
    line.add("  (total=%d)", total);
    fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// ---- unresolved indirect calls ------------------------------------------------------------

void ppu_unresolved_dump(ppu_context* ctx, uint32_t target) {
    ppu_unresolved_dump_from(ctx, target, __builtin_return_address(0));
}

void ppu_unresolved_dump_from(ppu_context* ctx, uint32_t target, const void* from) {
    // Host addresses are printed relative to the image base, which makes them comparable between
    // runs that load the program at different addresses.
    uintptr_t base = (uintptr_t)ps3__image_base_of((const void*)&ppu_unresolved_dump);
    uintptr_t ret = (uintptr_t)from;
    fprintf(stderr, "      UNRES-from host=0x%llX rva=0x%llX\n", (unsigned long long)ret,
            (unsigned long long)(ret - base));
    void* frames[33];
    int n = backtrace(frames, 33);
    {
        ps3_line<1024> line;
        line.add("      UNRES-bt rva:");
        for (int i = 1; i < n; i++) line.add(" %llX", (unsigned long long)((uintptr_t)frames[i] - base));
        fprintf(stderr, "%s\n", line.c_str());
    }
    {
        ps3_line<512> line;
        line.add("      UNRES-guest:");
        // Frame 0 is this function and is left out.
        for (int i = 1; i < n && i <= 8; i++) {
            uintptr_t pc = (uintptr_t)frames[i];
            const ppu_function_entry* row = ppu_prof_host_row(pc);
            // The offset is unsigned, so a pc below the function's start becomes huge and prints
            // "?" like one 0x10000 or more past it.
            uintptr_t off = row ? pc - (uintptr_t)row->fn : 0;
            if (row && off < 0x10000) line.add(" func_%08X+0x%llX", row->addr, (unsigned long long)off);
            else line.add(" ?");
        }
        fprintf(stderr, "%s\n", line.c_str());
    }
    const uint64_t* r = ctx->gpr;
    fprintf(stderr, "      cia=0x%08X lr=0x%08X r2=0x%08X r3=0x%08X r11=0x%08X r12=0x%08X\n", lo32(ctx->cia),
            lo32(ctx->lr), lo32(r[2]), lo32(r[3]), lo32(r[11]), lo32(r[12]));
    for (int b = 0; b < 32; b += 8)
        fprintf(stderr, "      r%-2d: %08X %08X %08X %08X %08X %08X %08X %08X\n", b, lo32(r[b]), lo32(r[b + 1]),
                lo32(r[b + 2]), lo32(r[b + 3]), lo32(r[b + 4]), lo32(r[b + 5]), lo32(r[b + 6]), lo32(r[b + 7]));

    guest_reader rd;
    uint32_t obj = lo32(r[3]);
    // Each step reads the address found by the one before. An unreadable link yields 0 and the
    // walk goes on from there, so a broken chain still prints a full line.
    uint32_t vtable = rd.word(obj), opd = rd.word(vtable);
    fprintf(stderr,
            "      CHAIN obj=%08X  *(obj)=vtable=%08X  *(vtable)[0]=opd=%08X  *(opd)=code=%08X  *(opd+4)=toc=%08X\n",
            obj, vtable, opd, rd.word(opd), rd.word(opd + 4));
    const struct {
        const char* name;
        uint32_t at;
    } blocks[] = {{"obj", obj}, {"vtable", vtable}};
    for (const auto& b : blocks) {
        ps3_line<160> line;
        line.add("      %s[0..7]:", b.name);
        for (uint32_t i = 0; i < 8; i++) line.add(" %08X", rd.word(b.at + 4 * i));
        fprintf(stderr, "%s\n", line.c_str());
    }
    fprintf(stderr, "      PROBE singleton[0x542E60]=%08X  pool[0x587AC8]=%08X  poolstruct[0x587A00..]=%08X %08X %08X\n",
            rd.word(0x542E60), rd.word(0x587AC8), rd.word(0x587A00), rd.word(0x587A04), rd.word(0x587A08));

    uint32_t sp = lo32(r[1]);
    {
        ps3_line<256> line;
        line.add("      STACK@%08X:", sp);
        for (uint32_t i = 0; i < 16 && (uint64_t)sp + 4 * i < 0x10000000u; i++) line.add(" %08X", rd.word(sp + 4 * i));
        fprintf(stderr, "%s\n", line.c_str());
    }
    {
        ps3_line<1400> line;
        line.add("      GUEST-STACK(scan):");
        uint32_t prev = 0;
        for (uint32_t i = 0; i < 700 && line.len < 1300 && rd.readable(sp + 4 * i, 4); i++) {
            uint32_t w = rd.word(sp + 4 * i);
            const ppu_function_entry* f = code_fn(w, 16384);
            // Function starts are kept here, unlike in ppu_dump_guest_stack, so function pointers
            // on the stack are listed as well as return addresses.
            if (!f || w == prev) continue;
            line.add(" %08X:func_%08X+0x%X", sp + 4 * i, f->addr, w - f->addr);
            prev = w;
        }
        fprintf(stderr, "%s\n", line.c_str());
    }
    // Words near the registers' targets that hold the bad code address: the
    // object the call went through.
    for (int reg = 0; reg < 32; reg++) {
        uint32_t v = lo32(r[reg]);
        if (v < 0x8000 || v >= 0x10000000) continue;
        // Covers 144 words, from 16 below the register's value to 127 above it. The limits on v
        // keep both ends from wrapping. Registers that point close together can report the same
        // word, each with its own offset.
        for (uint32_t a = v - 0x40; a <= v + 0x1FC; a += 4) {
            if (a < 0x8000 || a >= 0x10000000 || !rd.readable(a, 4) || rd.word(a) != target) continue;
            fprintf(stderr, "      BADWORD @0x%08X = 0x%08X  (r%d=0x%08X %+d)\n", a, target, reg, v,
                    (int)(a - v));
            ps3_line<320> line;
            line.add("      CTX@%08X-0x20:", a);
            // Shows eight words before the hit and sixteen from the hit on.
            for (uint32_t i = 0; i < 24; i++) line.add(" %08X", rd.word(a - 0x20 + 4 * i));
            fprintf(stderr, "%s\n", line.c_str());
        }
    }
    static std::atomic<bool> s_scanned{false};
    // The exchange lets one thread through, so the long scan happens only with the first dump of
    // the process.
    if (!s_scanned.exchange(true)) ram_scan(rd, target);
    fflush(stderr);
}

// ---- small accessors and probes ------------------------------------------------------------

uint32_t ppu_active_lr(void) {
    ppu_context* c = g_active_ctx;
    return c ? lo32(c->lr) : 0;
}

int* ps3_ppu_dispatch_depth_slot(void) { return &g_dispatch_depth; }
int* ps3_ppu_vcall_sp_slot(void) { return &g_vcall_sp; }

void flow_record_alloc(uint32_t addr, uint32_t size, uint32_t lr) {
    if (!PS3_SWITCH("PS3_ALLOCTAG") || addr == 0) return;
    std::lock_guard<std::mutex> g(s_alloc_lock);
    uint32_t id = s_alloc_next++;
    s_alloc_ring[id % k_alloc_tags] = {addr, size, lr, id};
}

void flow_lookup_alloc(uint32_t addr) {
    if (!PS3_SWITCH("PS3_ALLOCTAG")) return;
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, 4)) return;
    alloc_tag hit{};
    bool found = false;
    {
        std::lock_guard<std::mutex> g(s_alloc_lock);
        uint32_t n = s_alloc_next < k_alloc_tags ? s_alloc_next : k_alloc_tags;
        for (uint32_t k = 0; k < n && !found; k++) {
            // Walks from the newest entry backwards, so an address that was handed out more than
            // once is matched to its latest recorded allocation.
            const alloc_tag& t = s_alloc_ring[(s_alloc_next - 1 - k) % k_alloc_tags];
            // An address below the block wraps and fails. For a block at 0x1000 of size 0x40,
            // 0x1030 gives 0x30 and matches, while 0xFF0 gives 0xFFFFFFF0 and does not.
            if (addr - t.addr < t.size) {
                hit = t;
                found = true;
            }
        }
    }
    if (found)
        fprintf(stderr, "[alloc-tag] garbage obj 0x%08X is in alloc 0x%08X size=%u off=0x%X allocLR=0x%08X id=%u\n",
                addr, hit.addr, hit.size, addr - hit.addr, hit.lr, hit.id);
    else
        fprintf(stderr, "[alloc-tag] garbage obj 0x%08X is in NO live alloc -> use-after-free or pool/untracked\n",
                addr);
}

// Reports only requests of 1 GiB or more. The size is also printed byte-swapped, which exposes a
// value read in the wrong byte order: 0x40000000 then shows as 0x00000040. The context may be
// null, and lr is then printed as 0.
void ppu_alloc_probe(ppu_context* ctx, uint32_t size, uint32_t obj, uint32_t sp) {
    if (!PS3_SWITCH("ALLOCPROBE") || size < 0x40000000u) return;
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, 6)) return;
    fprintf(stderr, "\n[ALLOCPROBE] size=0x%08X (%d) obj=0x%08X sp=0x%08X lr=0x%08X bswap(size)=0x%08X\n", size,
            (int)size, obj, sp, ctx ? lo32(ctx->lr) : 0u, vm_bswap32(size));
    guest_reader rd;
    ps3_line<8192> line;
    line.add("      GSTACK-codeptrs:");
    for (uint32_t i = 0; i < 900 && rd.readable(sp + 4 * i, 4); i++) {
        uint32_t w = rd.word(sp + 4 * i);
        if (w < 0x10000 || w > 0x8FFFFF) continue;
        const ppu_function_entry* f = nearest_fn(w);
        if (f && w - f->addr < 8192) line.add(" %08X(func_%08X+0x%X)", w, f->addr, w - f->addr);
    }
    fprintf(stderr, "%s\n", line.c_str());
}

void ppu_dbg4(const char* tag, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    if (!PS3_SWITCH("ALLOCPROBE")) return;
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 16))
        fprintf(stderr, "[DBG:%s] a=0x%08X b=0x%08X c=0x%08X d=0x%08X\n", tag ? tag : "", a, b, c, d);
}

const char* compat_host_bt(const char* tag) { return tag; }
const char* ppu_guest_callstack(const char* label) { return label; }
