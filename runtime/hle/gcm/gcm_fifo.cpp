// The FIFO walker and the frame clock's passes, the reference fences and the
// recycle of the guest's command-buffer ring.
#include "runtime/hle/gcm/gcm_fifo.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/gcm_hooks.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/gcm/gcm_2d.h"
#include "runtime/hle/gcm/sys_rsx.h"

// Walks the guest's command stream from the saved position towards put and hands the methods it
// finds to the state record, the GPU engine, the 2D engines or the flip and user-command calls. A
// pass reads put once and walks until something stops it; pass_end then resyncs a stalled walk,
// stores the position and get, and publishes one queued fence. Passes run under the FIFO lock,
// with the publication lock taken inside it. Guest threads meet the walker through atomics:
// cellGcm_fifo_recycle queues a jump to the ring's begin and waits for the walker to count a
// backward jump.
uint64_t cellGcmQueueUserCommand(PS3_HLE_PARAMS);

// The guest address of the walker's position after the last pass, or 0 when that offset is
// unmapped. It is stored relaxed and used here for log lines.
std::atomic<uint32_t> g_gcm_fifo_drained_ea{0};
// When set, it is called with a fence value right after that value has been stored in the
// reference word.
void (*g_gcm_ref_publish_trace)(uint32_t value);

namespace {

// Counts words read and arguments alike, so a pass ends in bounded time even when the stream jumps
// in circles.
constexpr uint32_t BUDGET = 0x100000;  // command words per pass
// Must stay a power of two: ring slots are picked with RING - 1 as a mask.
constexpr uint32_t RING = 4096;        // fences
constexpr uint32_t CTRL_PUT = GCM_CTRL_OFFSET, CTRL_GET = GCM_CTRL_OFFSET + 4, CTRL_REF = GCM_CTRL_OFFSET + 8;
// The least time between two fences published by guest polls, 200 microseconds.
constexpr uint32_t POLL_GAP_NS = 200000;
// A word whose top three bits are 001 is a jump; OR-ing an IO offset into this gives the command.
constexpr uint32_t JUMP = 0x20000000u;

// ---- the clock ----

uint64_t host_now(void*) { return ps3_mono_ns(); }
void host_sleep(void*, uint32_t ms) { ps3_sleep_ms(ms); }
const gcm_fifo_clock k_host_clock = {nullptr, host_now, host_sleep};
// Time is read through this pointer, so an installed clock governs the park, acquire and poll
// limits as well as the recycle's sleeps.
const gcm_fifo_clock* s_clock = &k_host_clock;

uint64_t now_ns() { return s_clock->now_ns(s_clock->user); }
uint64_t now_ms() { return now_ns() / 1000000; }

// ---- the state record ----

void no_init(void*) {}
int no_method(void*, uint32_t, uint32_t) { return -1; }
void no_methods(void*, uint32_t, const uint32_t*, uint32_t, int) {}
// Returning 0 tells bulk() that nothing was taken, so the constants go on to the other method
// hooks.
int no_constants(void*, uint32_t, const uint32_t*, uint32_t) { return 0; }
// Stands in when no hooks are installed, so the walker can call through s_state without testing
// for null.
const gcm_state_hooks k_no_state = {nullptr, no_init, no_method, no_methods, no_constants};
const gcm_state_hooks* s_state = &k_no_state;
bool s_state_built;

// ---- locks, made on first use ----

std::atomic<pthread_rwlock_t*> s_gcm_fifo_lock{nullptr};
std::atomic<pthread_rwlock_t*> s_ref_pub_lock{nullptr};

pthread_rwlock_t* lock_of(std::atomic<pthread_rwlock_t*>& slot) {
    pthread_rwlock_t* l = slot.load(std::memory_order_acquire);
    if (l) return l;
    pthread_rwlock_t* mine = new pthread_rwlock_t;
    pthread_rwlock_init(mine, nullptr);
    // Two threads may both create a lock. The exchange lets one win; the loser deletes its own and
    // returns the winner's, which the failed exchange has loaded into l.
    if (slot.compare_exchange_strong(l, mine, std::memory_order_acq_rel)) return mine;
    pthread_rwlock_destroy(mine);
    delete mine;
    return l;
}

// ---- the fence ring: pushed by the walker, popped under the publication lock ----

uint32_t s_ref_q[RING];
// Free-running counters; slots use their low bits. The unsigned difference is the number queued
// even across the wrap: tail 2 and head 0xFFFFFFFF mean 3 fences.
std::atomic<uint32_t> s_ref_qhead{0}, s_ref_qtail{0};
uint64_t s_last_poll_publish_ns;  // under the publication lock

// ---- the walker (frame clock thread, FIFO lock) ----

std::atomic<uint32_t> s_fifo_getoff{0};  // the recycle reads it from a guest thread
// A single slot: a call overwrites it and a return clears it.
uint32_t s_fifo_calloff;
// cellGcm_fifo_recycle compares this with an earlier reading to learn that the walker has followed
// its jump.
std::atomic<uint32_t> s_fifo_back_jumps{0};
// Set while a guest thread is in cellGcm_fifo_recycle; title_ring_recycle then leaves the ring
// alone.
std::atomic<uint32_t> s_fifo_recycle_waiting{0};
// The offset just past the last word walked while put lay ahead. A resync whose target lies behind
// the position starts its search for fences here.
uint32_t s_last_ring_off;
// Set by method 0x64 and kept across runs and passes, so a release or acquire in a later run still
// uses it.
uint32_t s_sema_offset;
// Both tell pass_end that standing still was intended, so the pass does not count as stuck.
bool s_park_pass, s_sema_blocked_pass;
uint32_t s_park_pos = 0xFFFFFFFFu, s_park_put;
uint64_t s_park_since_ms;
uint32_t s_circle_count, s_stuck_count;
uint32_t s_last_end_pos = 0xFFFFFFFFu;  // none before the first pass
// Stays set once the title's current pointer has reached its ring's end; only gcm_fifo_restart
// clears it.
bool s_title_overran;
uint64_t s_report_last_ts;
// The acquire that holds the stream: offset, value, since (ms), and whether
// its wait span is open.
struct {
    bool active;
    uint32_t offset, value;
    uint64_t since_ms, since_ns;
    bool span_open;
} s_acquire;

// The last 64 words read and the last 8 branch words, for the dumps.
struct step {
    uint32_t off, word;
};
step s_tr[64];
// Counts without limit and is masked on use. Once the ring is full, the entry at s_tr_i is the
// oldest, which is where the dumps start.
uint32_t s_tr_i;
step s_cf[8];
uint32_t s_cf_i;

uint32_t inject(uint32_t off) { return ppu_hle_inject_base + off; }

constexpr uint64_t GCM_IO_PAGE_BYTES = 0x100000;
// Words the resyncs' fence rescues looked up.
uint64_t s_rescue_words;

// The full barrier between guest stores, or between the put read and the
// command reads. The thread sanitizer does not model fences and warns about
// them; it still sees the atomics around them.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
inline void full_barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

uint32_t load_word(uint32_t ea) {
    const uint32_t* p = vm_host_ptr<uint32_t>(ea);
    return p ? vm_bswap32(__atomic_load_n(p, __ATOMIC_RELAXED)) : 0;
}

// The guest address of an IO offset, 0 when its page is unmapped.
uint32_t io_ea(uint32_t io) { return gcm_io_offset_to_ea(io); }

// The word at an IO offset; false when it names no guest memory.
bool io_word(uint32_t io, uint32_t* w) {
    uint32_t ea = io_ea(io);
    const uint32_t* p = ea ? vm_host_ptr<uint32_t>(ea) : nullptr;
    // On failure *w is left as it was, so callers can preset a filler value.
    if (!p) return false;
    *w = vm_bswap32(__atomic_load_n(p, __ATOMIC_RELAXED));
    return true;
}

void store_get(uint32_t io) { vm_write32(inject(CTRL_GET), io); }

// ---- switches ----

bool full_frames() { return PS3_SWITCH_MODE("GCM_FULL_FRAMES", PS3_SWITCH_NONZERO); }
bool subch1_2d() {
    static const bool s_on = ps3_env_i64("GCM_SUBCH1_2D", 0) != 0;
    return s_on;
}
// 0, the default, lets an acquire pass even when the label does not match; other values make the
// walker wait for it.
int64_t sema_acquire_mode() {
    static const int64_t s_v = ps3_env_i64("GCM_SEMA_ACQUIRE", 0);
    return s_v;
}
// 0 means an acquire waits without a time limit.
uint64_t sema_acquire_limit_ms() {
    static const uint64_t s_v = ps3_env_u64("GCM_SEMA_ACQUIRE_MS", 0);
    return s_v;
}
// Full passes in a row that may use up the budget before pass_end resyncs; 0 turns that check off.
uint32_t circle_passes() {
    static const uint32_t s_v = (uint32_t)ps3_env_u64("GCM_FIFO_CIRCLE_PASSES", 4);
    return s_v;
}
bool recdbg() { return PS3_SWITCH("GCM_RECDBG"); }

// The bulk paths stand aside while anything wants to see methods one by one.
bool bulk_allowed() {
    static const bool s_on =
        !ps3_env_text("GCM_VAL_WATCH") && !ps3_env_text("GCM_SUBCH_GATE") && !ps3_env_text("GCM_METHOD_HIST") &&
        !ps3_env_text("GCM2D_TRACE") && !ps3_env_text("RSX_TRACE") && !ps3_env_text("RSX_LIVE_FEED_DBG") &&
        !ps3_env_text("PPU_RWATCH") && !ps3_env_text("PPU_WWATCH") && !ps3_env_text("PPU_FORCE_READ_ADDR") &&
        !ps3_env_text("PPU_RVAL") && !ps3_env_text("PPU_WVAL") && !ps3_env_text("COMPAT_RWATCH") &&
        !ps3_env_text("PPU_HOTMAP") && !ps3_env_text("PPU_HOTREAD") && !ps3_env_text("PPU_SPINBT") &&
        !ps3_env_text("PT");
    return s_on;
}

// The per-method diagnostics, decided once.
bool method_diagnostics() {
    static const bool s_on = ps3_env_text("GCM_VAL_WATCH") || ps3_env_text("GCM_SUBCH_GATE") ||
                             ps3_env_text("GCM_METHOD_HIST") || PS3_SWITCH("RSX_LIVE_FEED_DBG") ||
                             PS3_SWITCH("GCM_SUBCH7") || PS3_SWITCH("GCM_OBJDBG");
    return s_on;
}

void note_step(uint32_t off, uint32_t w) {
    s_tr[s_tr_i++ & 63] = {off, w};
}
void note_branch(uint32_t off, uint32_t w) { s_cf[s_cf_i++ & 7] = {off, w}; }

// ---- per-method diagnostics ----

[[gnu::cold, gnu::noinline]] void method_diagnostic(uint32_t s, uint32_t m, uint32_t v, uint32_t pos) {
    if (const char* watch = ps3_env_text("GCM_VAL_WATCH")) {
        static const uint32_t s_value = (uint32_t)ps3_env_u64_base("GCM_VAL_WATCH", 0, 16);
        static ps3_cap s_cap;
        if (*watch && v == s_value && ps3_cap_first(&s_cap, 64))
            printf("[valwatch] subch=%u method=0x%04X = 0x%08X get=0x%X\n", s, m, v, pos);
    }
    if (s == 7 && PS3_SWITCH("GCM_SUBCH7")) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 16)) fprintf(stderr, "[subch7] method=0x%04X data=0x%08X\n", m, v);
    }
    if (m == 0 && PS3_SWITCH("GCM_OBJDBG")) {
        static uint32_t s_obj[8];
        static bool s_seen[8];
        if (!s_seen[s] || s_obj[s] != v) {
            s_seen[s] = true;
            s_obj[s] = v;
            printf("[GCM-OBJ] subch=%u SET_OBJECT handle=0x%08X\n", s, v);
        }
    }
    if (const char* gate = ps3_env_text("GCM_SUBCH_GATE")) {
        static uint32_t s_n;
        static bool s_open;
        // The gate file is looked for at the first method and at every 256th after it, since a
        // stat for each method would be far too slow.
        if (s_n++ % 256 == 0) {
            struct stat st;
            s_open = stat(gate, &st) == 0;
        }
        if (s_open) {
            if (s != 0) printf("[subch] %u 0x%04X = 0x%08X\n", s, m, v);
            else if ((m >= 0x210 && m <= 0x21C) || (m >= 0x288 && m <= 0x28C) || m == 0x1A20)
                printf("[surfreg] 0x%04X = 0x%08X\n", m, v);
        }
    }
    if (const char* hist = ps3_env_text("GCM_METHOD_HIST")) {
        static const uint64_t s_every_ms = 1000 * ps3_env_u64("GCM_METHOD_HIST", 0);
        static uint32_t s_counts[8][0x800];
        static uint64_t s_since;
        (void)hist;
        s_counts[s & 7][(m >> 2) & 0x7FF]++;
        const uint64_t t = now_ms();
        if (!s_since) s_since = t;
        if (s_every_ms && t - s_since >= s_every_ms) {
            fprintf(stderr, "[mhist]");
            for (int k = 0; k < 16; k++) {
                uint32_t best = 0, bs = 0, bm = 0;
                for (uint32_t a = 0; a < 8; a++)
                    for (uint32_t b = 0; b < 0x800; b++)
                        if (s_counts[a][b] > best) best = s_counts[a][b], bs = a, bm = b;
                if (!best) break;
                fprintf(stderr, " %u:%04X=%u", bs, bm << 2, best);
                // Clearing the entry just printed lets the next round find the next largest, up to
                // 16 of them.
                s_counts[bs][bm] = 0;
            }
            fprintf(stderr, "\n");
            memset(s_counts, 0, sizeof s_counts);
            s_since = t;
        }
    }
    if (PS3_SWITCH("RSX_LIVE_FEED_DBG")) {
        static long long s_be, s_da, s_di, s_n;
        if (s == 0) {
            s_be += m == 0x1808;
            s_da += m == 0x1814;
            s_di += m == 0x1824;
        }
        if (++s_n % 200000 == 0)
            printf("[feed] begin_end=%lld draw_arrays=%lld draw_index=%lld\n", s_be, s_da, s_di);
    }
}

[[gnu::cold, gnu::noinline]] void tconst_histogram(uint32_t m, uint32_t n) {
    static uint32_t s_blocks[0x800], s_words[0x800], s_runs;
    static bool s_done;
    if (s_done) return;
    s_blocks[(m >> 2) & 0x7FF]++;
    s_words[(m >> 2) & 0x7FF] += n;
    // Counts runs, not words. At the 200,000th the table is printed once and counting ends.
    if (++s_runs < 200000) return;
    s_done = true;
    fprintf(stderr, "[TCFIFO] method histogram (blocks, dwords):\n");
    for (uint32_t i = 0; i < 0x800; i++)
        if (s_blocks[i]) fprintf(stderr, "[TCFIFO]   0x%04X  %8u blocks %10u dwords\n", i << 2, s_blocks[i], s_words[i]);
}

// ---- reports ----

void get_report(uint32_t v) {
    static ps3_cap s_first, s_unmapped;
    // The top byte of the argument is the report type and the low 24 bits are the offset. The
    // record is 16 bytes: a 64-bit timestamp, the value and a zero word. Type 1 reports the fixed
    // value 0xFFFF, other types 0.
    const uint32_t type = v >> 24, offset = v & 0xFFFFFF;
    const uint32_t value = type == 1 ? 0xFFFF : 0;
    const uint64_t ts = gcm_report_timestamp();
    const uint32_t dma = gcm_report_dma();
    if (ps3_cap_first(&s_first, 6)) printf("[GET_REPORT] type=%u off=0x%X dma=0x%08X\n", type, offset, dma);
    if (dma == 0xFEED0001u || dma == 0xBAD68000u) {
        const uint32_t ea = gcm_io_offset_to_ea((offset >> 20) << 20 | (v & 0xFFFFF));
        if (!ea) {
            if (ps3_cap_first(&s_unmapped, 4)) printf("[GET_REPORT] main-memory offset 0x%X is not IO-mapped\n", offset);
            return;
        }
        vm_write32(ea, (uint32_t)(ts >> 32));
        vm_write32((uint64_t)ea + 4, (uint32_t)ts);
        vm_write32((uint64_t)ea + 8, value);
        vm_write32((uint64_t)ea + 12, 0);
        return;
    }
    // Outside main memory the offset names a 16-byte record, so offset 0x20 is record 2; offsets
    // from 1 MiB up are ignored.
    if (offset >= 0x100000) return;
    const uint32_t ea = gcm_report_record_ea(offset / 16);
    vm_write64(ea, ts);
    vm_write32((uint64_t)ea + 8, value);
    vm_write32((uint64_t)ea + 12, 0);
}

// ---- one pass ----

enum class stop { none, caught_up, flip, present_slot, parked, no_io, resynced, budget };

const char* stop_name(stop r) {
    switch (r) {
        case stop::flip: return "flip";
        case stop::present_slot: return "present-slot";
        case stop::parked: return "parked";
        case stop::no_io: return "no-io-mapping";
        case stop::resynced: return "resynced";
        default: return "caught-up";
    }
}

// The state of one pass. pos moves as words are consumed and reaches s_fifo_getoff in pass_end or
// around a resync. Mode 0 is a full pass; mode 1 stops at the first command that is not a fence
// method, leaving it for a full pass.
struct pass {
    uint32_t mode;
    uint32_t put;
    uint32_t pos;
    bool engine;  // asked at the first method
    bool engine_asked;
    // Switches, looked at once per pass.
    bool diag, bulk, subch1_2d, tconst;
    uint32_t page, page_ea;  // the IO page of the position and its guest address
};

// Asked once and remembered, so the routing cannot change in the middle of a pass.
bool engine_on(pass& p) {
    if (!p.engine_asked) {
        p.engine_asked = true;
        p.engine = gcm_engine_enabled() != 0;
    }
    return p.engine;
}

[[gnu::cold, gnu::noinline]] void bad_branch(const char* kind, uint32_t target, uint32_t w) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8))
        fprintf(stderr, "[cellGcmSys] FIFO %s to unmapped IO 0x%08X (word 0x%08X) -- not taken, drain stops here\n",
                kind, target, w);
}

// The bytes still to walk after a flip word: to put, or around the ring of
// the current context when put lies behind.
uint32_t pending_bytes(uint32_t pos, uint32_t put) {
    // For a ring from 0x1000 to 0x9000, a position of 0x8000 and put at 0x2000, 0x1000 bytes
    // remain to the end and 0x1000 after the begin, 0x2000 in total. When the ring cannot be made
    // out the answer is 0, and flip_word then ends the pass.
    if (put >= pos) return put - pos;
    const uint32_t ctx = gcm_context_ea();
    if (!ctx) return 0;
    const uint32_t b = gcm_ea_to_io_offset(vm_read32(ctx)), e = gcm_ea_to_io_offset(vm_read32((uint64_t)ctx + 4));
    if (b == 0xFFFFFFFFu || e == 0xFFFFFFFFu || e <= b || put < b || pos < b || pos > e) return 0;
    return (e - pos) + (put - b);
}

// The routing of one method of a run.
inline void route(pass& p, uint32_t s, uint32_t m, uint32_t v) {
    // Packs subchannel and method into one key. Subchannel 7 contributes 0xE000, so 0xE920 is
    // method 0x920 of subchannel 7.
    const uint32_t k = s << 13 | m;
    if (__builtin_expect(p.diag, 0)) method_diagnostic(s, m, v, p.pos);
    if (s == 7 && m == 0xB00) {
        rsx_raise_user_cmd(v);
        if (gcm_handler_mask() & 0x80) cellGcmQueueUserCommand(v, 0, 0, 0, 0, 0, 0, 0);
        return;
    }
    // Subchannel 1 counts as a second 3D subchannel unless GCM_SUBCH1_2D sends it to the 2D
    // engines.
    const bool to_state = s == 0 || (s == 1 && !p.subch1_2d);
    if (engine_on(p) && (to_state || k == 0xE920 || k == 0xE924 || k == 0xE944)) gcm_engine_method(k, v);
    if ((k & 0x7FFFFFF8u) == 0xE920) {
        // The mask drops the low three bits, so 0x920 and 0x924 of subchannel 7 both queue a flip.
        cellGcmSetFlipCommand(v & 7, 0, 0, 0, 0, 0, 0, 0);
    } else if ((k & 0x7FFFFFF8u) == 0xEB00) {
        // Method 0xB00 has already returned above, so what arrives here is 0xB04 of subchannel 7.
        cellGcmQueueUserCommand(v, 0, 0, 0, 0, 0, 0, 0);
    } else if (!to_state) {
        gcm_2d_method(s, m, v);
    } else {
        // The state record sees the method before its side effects run. A report, for instance, is
        // written once the record has been updated.
        s_state->method(s_state->user, m, v);
        if (m == 0x1800) get_report(v);
        else if (m == 0x1A8) gcm_set_report_dma(v);
        else if (m == 0x50) gcm_ref_push_at(v, p.pos);
    }
}

// Mode 1 takes only the leading fence methods.
bool sync_allowed(uint32_t w, uint32_t m, uint32_t s, uint32_t n, bool ni) {
    if (w == 0) return true;
    if (s != 0 || n < 1) return false;
    // The whole run has to stay inside one group. Three arguments from 0x64 end at 0x6C and pass;
    // a fourth would reach 0x70 and stop the sync pass.
    const uint32_t last = ni ? m : m + 4 * (n - 1);
    auto inside = [&](uint32_t lo, uint32_t hi) { return m >= lo && last <= hi; };
    return inside(0x50, 0x50) || inside(0x64, 0x6C) || inside(0x1D6C, 0x1D74) || inside(0x1A4, 0x1A4);
}

// The arguments of a run: their host words when they lie in one page, else
// translated one by one.
struct args {
    uint32_t first_io;
    uint32_t n;
    const uint32_t* host;  // null: one by one
    uint32_t ea;           // guest address of the first, with host
    // The argument i; false when it names no guest memory (the run ends).
    bool get(uint32_t i, uint32_t* v) const {
        if (host) {
            *v = vm_bswap32(__atomic_load_n(&host[i], __ATOMIC_RELAXED));
            return true;
        }
        return io_word(first_io + 4 * i, v);
    }
};

args run_args(const pass& p, uint32_t n) {
    const uint32_t pos = p.pos;
    args a{pos + 4, n, nullptr, 0};
    // Guest addresses are contiguous within a 1 MiB IO page, so host words can be used directly
    // when the first and last argument share one. A header in a page's last word has its arguments
    // in the next page, which is then looked up separately.
    if (n && ((pos + 4) >> 20) == ((pos + 4 * n) >> 20)) {
        const uint32_t ea = ((pos + 4) >> 20) == p.page ? p.page_ea | ((pos + 4) & 0xFFFFF) : io_ea(pos + 4);
        if (ea) {
            a.host = vm_host_ptr<uint32_t>(ea, n);
            a.ea = a.host ? ea : 0;
        }
    }
    return a;
}

void close_acquire_span(uint32_t offset, uint32_t value) {
    if (!s_acquire.span_open) return;
    s_acquire.span_open = false;
    // When recording has stopped in the meantime, the span is dropped without being written.
    if (ps3_ftrace_recording()) ps3_ft_span(PS3_FT_RSX_SEM, offset, value, s_acquire.since_ns, ps3_ftrace_now_ns());
}

// A semaphore run; false when an acquire holds the pass (nothing consumed).
bool semaphore_run(pass& p, uint32_t m, uint32_t n, bool ni, const args& a) {
    for (uint32_t i = 0; i < n; i++) {
        uint32_t v;
        if (!a.get(i, &v)) break;
        const uint32_t mi = ni ? m : m + 4 * i;
        // Worked out again for each argument, because a 0x64 earlier in the same run changes the
        // offset. The mask keeps labels within 64 KiB of the inject base.
        const uint32_t label = inject(s_sema_offset & 0xFFFF);
        if (recdbg()) {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 12)) fprintf(stderr, "[SEMA] m=0x%02X v=0x%08X off=0x%X\n", mi, v, s_sema_offset);
        }
        if (mi == 0x64) {
            s_sema_offset = v;
        } else if (mi == 0x6C) {
            if (recdbg() && (s_sema_offset & 0xFFFF) != 0x400) {
                static ps3_cap s_cap;
                if (ps3_cap_first(&s_cap, 40))
                    fprintf(stderr, "[SEMA-REL] get=0x%08X off=0x%X val=0x%08X\n", p.pos, s_sema_offset, v);
            }
            // get moves past this run before the label is written, and the barrier keeps that
            // order, so a guest thread that sees the label also finds get beyond the release. With
            // GET_EQ_PUT in a full pass, get is left to pass_end.
            if (!(p.mode == 0 && gcm_get_eq_put())) store_get(p.pos + 4 + 4 * n);
            full_barrier();
            vm_write32(label, v);
        } else if (mi == 0x68) {
            const uint32_t offset = s_sema_offset & 0xFFFF;
            if (vm_read32(label) == v) {
                if (s_acquire.active) close_acquire_span(offset, v);
                s_acquire.active = false;
                continue;
            }
            if (sema_acquire_mode() == 0) continue;
            // A held acquire is met again on each pass. Its waiting time starts anew only when the
            // offset or value differs from the one already held.
            if (!s_acquire.active || s_acquire.offset != offset || s_acquire.value != v) {
                s_acquire = {true, offset, v, now_ms(), ps3_ftrace_now_ns(), false};
            }
            const uint64_t limit = sema_acquire_limit_ms();
            const uint64_t waited = now_ms() - s_acquire.since_ms;
            if (limit == 0 || waited < limit) {
                // The caller leaves the position at the header, so the next pass reads the whole
                // run again; the flag keeps pass_end from counting this as stuck.
                s_sema_blocked_pass = true;
                if (!s_acquire.span_open && ps3_ftrace_recording()) s_acquire.span_open = true;
                return false;
            }
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 12))
                fprintf(stderr, "[SEMA] acquire off=0x%X == 0x%08X gave up after %u ms (label 0x%08X)\n", offset, v,
                        (uint32_t)waited, vm_read32(label));
            // Past the limit the acquire is treated as satisfied and the run goes on with its next
            // argument.
            s_acquire.active = false;
            s_acquire.span_open = false;
        }
    }
    return true;
}

// The bulk paths; the number of leading arguments they took (n: the whole
// run).
uint32_t bulk(uint32_t s, uint32_t m, uint32_t n, const args& a) {
    const bool constants = s == 0 && m >= 0x1EFC && m <= 0x1F7F;
    const bool inline_image = (s == 4 || s == 5) && m >= 0x400 && m + 4 * (n - 1) <= 0x7FC;
    if ((!constants && !inline_image) || !gcm_bulk_ram(a.ea, 4 * n)) return 0;
    if (constants) {
        // Caps the run at the end of the constant window. From 0x1EFC there is room for (0x1F80 -
        // 0x1EFC) / 4 = 33 words; arguments beyond that are left to method_run's later steps.
        const uint32_t room = (0x1F80 - m) / 4;
        const uint32_t k = n < room ? n : room;
        if (s_state->constants_be(s_state->user, m, a.host, k)) return k;
        return 0;
    }
    {
        const uint64_t bytes = 4ull * n;
        const uint32_t dst = gcm_2d_inline_dest(m, (uint32_t)bytes);
        if (!dst) return 0;
        // On overlap, word-by-word writes could change arguments not yet read, while a block copy
        // would use the old ones. Such a run goes the slow way to keep that result.
        if (dst < a.ea + bytes && a.ea < dst + bytes) return 0;
        gcm_row_copy(dst, a.ea, (uint32_t)bytes);
        return n;
    }
    return 0;
}

// A method header at p.pos. The stop, or stop::none to go on.
stop method_run(pass& p, uint32_t w, uint32_t* budget) {
    // For 0x000C0064 the method is 0x64, the subchannel 0 and the count 3, so the arguments go to
    // 0x64, 0x68 and 0x6C. With the top bits at 2 they would all go to 0x64.
    const uint32_t m = w & 0x1FFC, s = (w >> 13) & 7, n = (w >> 18) & 0x7FF;
    const bool ni = (w >> 29) == 2;
    // The position stays on the header, so the next full pass begins with this command.
    if (p.mode == 1 && !sync_allowed(w, m, s, n, ni)) return stop::present_slot;
    // A header with no arguments, such as a zero word, is one word of padding.
    if (n == 0) {
        p.pos += 4;
        return stop::none;
    }
    const uint32_t end = p.pos + 4 + 4 * n;
    // The guest has not written the words past put yet: the run waits whole
    // for a later pass.
    if (p.pos < p.put && end > p.put) return stop::caught_up;
    if (__builtin_expect(p.tconst, 0) && s == 0) tconst_histogram(m, n);
    const args a = run_args(p, n);
    *budget -= n < *budget ? n : *budget;
    // Semaphore runs are handled apart because an acquire may have to hold the stream, which the
    // other routes cannot do.
    if (s == 0 && (m == 0x64 || m == 0x68 || m == 0x6C)) {
        if (!semaphore_run(p, m, n, ni, a)) return stop::caught_up;
        p.pos = end;
        return stop::none;
    }
    // Index of the first argument not yet taken. bulk() may advance it part of the way, and the
    // loops below continue from there.
    uint32_t i = 0;
    // The bulk paths need incrementing methods, contiguous host words that do not wrap past 4 GiB,
    // put ahead of the position, the engine off and no per-method watcher.
    if (!ni && n >= 2 && a.host && p.pos < p.put && (uint64_t)a.ea + 4ull * n <= 0x100000000ull &&
        !engine_on(p) && p.bulk)
        i = bulk(s, m, n, a);
    if (a.host && !__builtin_expect(p.diag, 0) && (s == 0 || (s == 1 && !p.subch1_2d)) && !engine_on(p)) {
        // The common case: every word goes to the state record, in one call
        // unless the walker must see a report, report context or reference.
        const uint32_t lo = ni ? m : m + 4 * i, hi = ni ? m : m + 4 * (n - 1);
        auto covers = [&](uint32_t x) { return x >= lo && x <= hi; };
        if (i < n && !covers(0x50) && !covers(0x1A8) && !covers(0x1800)) {
            // The last argument tells the hook whether the method advances with each word: 1 for
            // an incrementing run, 0 for one that repeats the same method.
            s_state->methods_be(s_state->user, lo, a.host + i, n - i, ni ? 0 : 1);
            i = n;
        }
        for (; i < n; i++) {
            const uint32_t mi = ni ? m : m + 4 * i;
            const uint32_t v = vm_bswap32(__atomic_load_n(&a.host[i], __ATOMIC_RELAXED));
            s_state->method(s_state->user, mi, v);
            if (__builtin_expect(mi == 0x1800 || mi == 0x1A8 || mi == 0x50, 0)) {
                if (mi == 0x1800) get_report(v);
                else if (mi == 0x1A8) gcm_set_report_dma(v);
                else gcm_ref_push_at(v, p.pos);
            }
        }
    } else {
        for (; i < n; i++) {
            uint32_t v;
            if (!a.get(i, &v)) break;  // an unmapped argument ends the run
            route(p, s, ni ? m : m + 4 * i, v);
        }
    }
    // The position moves past the whole run even when an unmapped argument cut it short, so the
    // walk resumes at the next header.
    p.pos = end;
    return stop::none;
}

[[gnu::cold, gnu::noinline]] void flip_word_count() {
    static ps3_cap s_cap;
    const uint64_t n = s_cap.count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 8 || n % 200 == 0) fprintf(stderr, "[flipword] %llu FIFO flip words decoded\n", (unsigned long long)n);
}

stop flip_word(pass& p, uint32_t w) {
    // A sync pass does not go past a flip; it leaves the word for a full pass.
    if (p.mode == 1) return stop::present_slot;
    p.pos += 4;
    if (ps3_ftrace_recording()) {
        const uint64_t t = ps3_ftrace_now_ns();
        ps3_ft_span(PS3_FT_FLIP_WORD, w & 7, 0, t, t);
    }
    if (PS3_SWITCH("GCM_FLIPCOUNT")) flip_word_count();
    // Two kinds of flip word share the 0xFEAD prefix. The marker form reports a flip as reached;
    // the other queues one with its low byte as the buffer id.
    if ((w & 0xFEADFF00u) == GCM_FLIP_MARKER) gcm_fifo_flip_reached(w & 7);
    else cellGcmSetFlipCommand(w & 0xFF, 0, 0, 0, 0, 0, 0, 0);
    // With 64 KiB or more still queued the pass continues past the flip to catch up, unless
    // GCM_FULL_FRAMES asks for a stop at each one.
    if (!full_frames() && pending_bytes(p.pos, p.put) >= 0x10000) return stop::none;
    return stop::flip;
}

// gcm_fifo_resync_why reads and replaces the shared position, so the pass's own is stored first
// and loaded again afterwards.
void resync(pass& p, const char* reason) {
    s_fifo_getoff.store(p.pos, std::memory_order_relaxed);
    gcm_fifo_resync_why(reason, p.put);
    p.pos = s_fifo_getoff.load(std::memory_order_relaxed);
}

stop branch_unmapped(pass& p, const char* kind, const char* reason, uint32_t target, uint32_t w) {
    // A sync pass changes nothing here; the next full pass meets the same branch and does the
    // resync.
    if (p.mode == 1) return stop::no_io;
    bad_branch(kind, target, w);
    gcm_fifo_dump_around(p.pos);
    resync(p, reason);
    return stop::resynced;
}

stop jump(pass& p, uint32_t w) {
    const uint32_t target = w & 0x1FFFFFFC;
    note_branch(p.pos, w);
    if (!io_ea(target)) return branch_unmapped(p, "JUMP", "unmapped-JUMP", target, w);
    if (recdbg()) fprintf(stderr, "[JMP] %08X -> %08X (put=%08X)\n", p.pos, target, p.put);
    if (target != p.pos) {
        // Counted before the position moves on. This is the signal cellGcm_fifo_recycle waits for,
        // so a backward jump must not leave by another path uncounted.
        if (target < p.pos) s_fifo_back_jumps.fetch_add(1, std::memory_order_release);
        p.pos = target;
        // get is stored at once, so the guest sees the jump taken without waiting for the pass to
        // end.
        if (!(p.mode == 0 && gcm_get_eq_put())) store_get(target);
        return stop::none;
    }
    // A jump to itself parks the stream until put moves.
    const uint64_t t = now_ms();
    // The timer restarts whenever the parked position or put differs from the last time. Only a
    // park with an unmoving put for 50 ms leads to a resync.
    if (s_park_pos != p.pos || s_park_put != p.put) {
        s_park_pos = p.pos;
        s_park_put = p.put;
        s_park_since_ms = t;
    } else if (p.mode == 0 && t - s_park_since_ms >= 50) {
        s_park_pos = 0xFFFFFFFFu;
        gcm_fifo_dump_around(p.pos);
        resync(p, "jump-park");
    }
    s_park_pass = true;
    return stop::parked;
}

stop call(pass& p, uint32_t w) {
    const uint32_t target = w & 0x1FFFFFFC;
    note_branch(p.pos, w);
    if (!io_ea(target)) return branch_unmapped(p, "CALL", "unmapped-CALL", target, w);
    // The return goes to the word after the call.
    s_fifo_calloff = p.pos + 4;
    p.pos = target;
    return stop::none;
}

stop unknown_word(pass& p, uint32_t w) {
    if (p.mode == 1) return stop::present_slot;
    static ps3_cap s_cap;
    if (PS3_SWITCH("RTT_DUMP") && ps3_cap_first(&s_cap, 16))
        fprintf(stderr, "[FIFOUW] unknown word 0x%08X at getoff 0x%X\n", w, p.pos);
    gcm_fifo_dump_around(p.pos);
    resync(p, "unknown-word");
    return stop::resynced;
}

stop no_mapping(pass& p) {
    if (p.mode == 1) return stop::no_io;
    static uint32_t s_printed, s_last = 0xFFFFFFFFu;
    // At most 16 lines in total, and a position that repeats is no longer printed once four lines
    // have been.
    if ((p.pos != s_last || s_printed < 4) && s_printed < 16) {
        s_printed++;
        s_last = p.pos;
        fprintf(stderr, "[cellGcmSys] FIFO get=0x%08X has no IO mapping -- resyncing to put=0x%08X\n", p.pos, p.put);
    }
    // Flip words between here and put will not be decoded, so the flips waiting on them are
    // reported as reached.
    p.pos = p.put;
    gcm_fifo_flips_all_reached();
    return stop::no_io;
}

// The loop of a pass: walks from p.pos towards put.
stop walk(pass& p, bool* budget_used) {
    uint32_t budget = BUDGET;
    // No 32-bit offset has this page number, so the first word forces a lookup. After that, the
    // translation is reused until the position leaves its 1 MiB page.
    p.page = 0xFFFFFFFFu;
    while (p.pos != p.put) {
        if (budget == 0) {
            *budget_used = true;
            return stop::budget;
        }
        budget--;
        if ((p.pos >> 20) != p.page) {
            p.page = p.pos >> 20;
            p.page_ea = io_ea(p.page << 20);
        }
        // An unmapped page is remembered as 0, which leads to no_mapping for the word.
        const uint32_t ea = p.page_ea ? p.page_ea | (p.pos & 0xFFFFF) : 0;
        const uint32_t* host = ea ? vm_host_ptr<uint32_t>(ea) : nullptr;
        if (!host) return no_mapping(p);
        const uint32_t w = vm_bswap32(__atomic_load_n(host, __ATOMIC_RELAXED));
        if (p.pos < p.put) s_last_ring_off = p.pos + 4;
        note_step(p.pos, w);
        stop r;
        // The order of these tests matters. A flip word has the top bits 111 and would otherwise
        // be unknown, and the return word 0x00020000 would pass as a method header with no
        // arguments, so both are tested before headers.
        if ((w >> 16) == 0xFEAD) {
            r = flip_word(p, w);
        } else if ((w >> 29) == 1) {
            r = jump(p, w);
        } else if ((w & 3) == 2) {
            r = call(p, w);
        } else if (w == 0x00020000) {
            note_branch(p.pos, w);
            p.pos = s_fifo_calloff;
            s_fifo_calloff = 0;
            r = stop::none;
        } else if ((w >> 29) == 0 || (w >> 29) == 2) {
            r = method_run(p, w, &budget);
        } else {
            r = unknown_word(p, w);
        }
        if (r != stop::none) return r;
    }
    return stop::caught_up;
}

// The title's own ring: when its callback is not the library's it never
// recycles, so the walker sends it back to its begin once it overran.
void title_ring_recycle(pass& p, stop r) {
    const uint32_t out = gcm_context_out_ea();
    // A guest thread inside cellGcm_fifo_recycle has already placed its own jump and moved put, so
    // a second rewrite of the ring must not happen now.
    if (!out || s_fifo_recycle_waiting.load(std::memory_order_acquire)) return;
    const uint32_t ctx = vm_read32(out);
    if (!ctx) return;
    // The context's four words are the ring's begin, its end, the current write address and the
    // callback.
    const uint32_t begin = vm_read32(ctx), end = vm_read32((uint64_t)ctx + 4), cur = vm_read32((uint64_t)ctx + 8),
                   cb = vm_read32((uint64_t)ctx + 12);
    if (!begin) return;
    const uint32_t b = gcm_ea_to_io_offset(begin);
    // Ready when the walker has caught up with put or is 0x20000 bytes or more past the begin,
    // unless it stopped at a flip with commands still to walk.
    bool ready = b != 0xFFFFFFFFu && (p.pos == p.put || p.pos >= b + 0x20000) && !(r == stop::flip && p.pos != p.put);
    if (end > begin && cur >= end) {
        s_title_overran = true;
        ready = true;
    }
    const uint32_t ours = inject(GCM_CALLBACK_OFFSET);
    // The callback may be the library's address itself or point to a word that holds it.
    const bool library_callback = cb == ours || (cb && vm_read32(cb) == ours);
    if (!(end > begin && begin <= cur && (uint64_t)cur + 4096 >= end && ready && s_title_overran && !library_callback &&
          b != 0xFFFFFFFFu))
        return;
    // The jump goes where the title would write next, or into the ring's last word when there is
    // no room there for a whole word.
    vm_write32((uint64_t)cur + 4 > end ? end - 4 : cur, JUMP | b);
    vm_write32((uint64_t)ctx + 8, begin);
    vm_write32(inject(CTRL_PUT), b);
    // The walker is placed at the begin directly and does not have to read the jump it has just
    // written.
    p.pos = b;
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8))
        fprintf(stderr,
                "[cellGcmSys] recycled the title's own ring (ctx=0x%08X begin=0x%08X end=0x%08X) -- its callback does "
                "not\n",
                ctx, begin, end);
}

// ---- pass diagnostics ----

[[gnu::cold, gnu::noinline]] void pass_start_diagnostics(const pass& p) {
    if (PS3_SWITCH("GCM_RATE")) {
        static uint64_t s_since, s_passes;
        const uint64_t t = now_ms();
        if (!s_since) s_since = t;
        s_passes++;
        if (t - s_since >= 2000) {
            fprintf(stderr, "[RATE] drains/sec=%.0f\n", (double)s_passes * 1000.0 / (double)(t - s_since));
            s_since = t;
            s_passes = 0;
        }
    }
    if (PS3_SWITCH("GCM_CTXDBG")) {
        static uint32_t s_ctx = 0xFFFFFFFFu, s_cur = 0xFFFFFFFFu;
        const uint32_t out = gcm_context_out_ea();
        const uint32_t ctx = out ? vm_read32(out) : 0;
        const uint32_t cur = ctx ? vm_read32((uint64_t)ctx + 8) : 0;
        if (ctx != s_ctx || cur != s_cur) {
            s_ctx = ctx;
            s_cur = cur;
            fprintf(stderr,
                    "[CTX] gCellGcmCurrentContext@0x%08X -> 0x%08X  begin=%08X end=%08X current=%08X callback=%08X  "
                    "(ours=0x%08X)\n",
                    out, ctx, ctx ? vm_read32(ctx) : 0, ctx ? vm_read32((uint64_t)ctx + 4) : 0, cur,
                    ctx ? vm_read32((uint64_t)ctx + 12) : 0, gcm_context_ea());
        }
    }
    if (PS3_SWITCH("GCM_SCANREF")) {
        static bool s_done;
        // Scans once, as soon as put is large enough, for incrementing headers of method 0x50; the
        // mask leaves out the subchannel and count bits, so they do not matter.
        if (!s_done && p.put > 0x19EF) {
            s_done = true;
            uint32_t found = 0;
            for (uint32_t o = 0; o + 4 <= p.put; o += 4) {
                uint32_t w, arg = 0;
                if (!io_word(o, &w) || (w & 0xE0001FFC) != 0x50) continue;
                io_word(o + 4, &arg);
                fprintf(stderr, "[SCANREF] io=%08X w=%08X count=%u arg=%08X\n", o, w, (w >> 18) & 0x7FF, arg);
                found++;
            }
            fprintf(stderr, "[SCANREF] %u SET_REFERENCE in 0..%08X\n", found, p.put);
        }
    }
    if (ps3_env_text("GCM_FIFO_SNAP")) {
        static int64_t s_left = ps3_env_i64("GCM_FIFO_SNAP", 0);
        if (s_left > 0 && p.put) {
            s_left--;
            fprintf(stderr, "[SNAP] get=%08X put=%08X\n", p.pos, p.put);
            for (int i = 0; i < 16; i++) {
                // io_word leaves these untouched on failure, so unmapped words show up as
                // DEADDEAD.
                uint32_t a = 0xDEADDEAD, b = 0xDEADDEAD;
                io_word(p.pos + 4 * i, &a);
                io_word(p.put + 4 * i, &b);
                fprintf(stderr, "[SNAP]  get+%-3d io=%08X w=%08X   put+%-3d io=%08X w=%08X\n", 4 * i, p.pos + 4 * i,
                        a, 4 * i, p.put + 4 * i, b);
            }
        }
    }
    if (ps3_env_text("GCM_WORD_STATS")) {
        static const uint64_t s_every_ms = 1000 * ps3_env_u64("GCM_WORD_STATS", 0);
        static unsigned long long s_nop, s_hdr, s_jump, s_call, s_ret;
        static uint64_t s_since;
        static ps3_cap s_mismatch;
        // Classifies the 64 remembered words on each pass. A pass that walks fewer than 64 counts
        // older ones again, so the totals are a sample and not a word count.
        for (uint32_t i = 0; i < 64; i++) {
            const step& st = s_tr[(s_tr_i + i) & 63];
            const uint32_t w = st.word;
            if (w == 0) {
                s_nop++;
                uint32_t alias;
                if (io_word(st.off + 0x11000000u, &alias) && alias && ps3_cap_first(&s_mismatch, 6))
                    fprintf(stderr, "[io2ea-mismatch] io=%08X walker_ea=%08X (w=0) alias=%08X w=%08X\n", st.off,
                            io_ea(st.off), io_ea(st.off + 0x11000000u), alias);
            } else if ((w >> 29) == 1) {
                s_jump++;
            } else if ((w & 3) == 2) {
                s_call++;
            } else if (w == 0x00020000) {
                s_ret++;
            } else {
                s_hdr++;
            }
        }
        const uint64_t t = now_ms();
        if (!s_since) s_since = t;
        if (s_every_ms && t - s_since >= s_every_ms) {
            s_since = t;
            fprintf(stderr, "[words] nop=%llu hdr=%llu jump=%llu call=%llu ret=%llu get=0x%08X put=0x%08X jumps:", s_nop,
                    s_hdr, s_jump, s_call, s_ret, p.pos, p.put);
            for (uint32_t i = 4; i > 0; i--) {
                const step& b = s_cf[(s_cf_i - i) & 7];
                fprintf(stderr, " %08X@%08X", b.word, b.off);
            }
            fprintf(stderr, "\n");
        }
    }
}

bool drain_due() {
    static const bool s_on = PS3_SWITCH("GCM_DRAINDBG");
    if (!s_on) return false;
    static const int64_t s_every = [] {
        const int64_t n = ps3_env_i64("GCM_DRAINDBG_EVERY", 60);
        // An interval below 1 falls back to 60, which also keeps the modulo below from dividing by
        // zero.
        return n < 1 ? 60 : n;
    }();
    static uint64_t s_n;
    return s_n++ % (uint64_t)s_every == 0;
}

[[gnu::cold, gnu::noinline]] void circle_dump(uint32_t pos) {
    static ps3_cap s_cap;
    if (!PS3_SWITCH("GCM_CIRCLE_DUMP") || !ps3_cap_first(&s_cap, 3)) return;
    for (uint32_t i = 0; i < 8; i++) {
        const step& b = s_cf[(s_cf_i + i) & 7];
        if (b.word) fprintf(stderr, "[circle-jump] at io=%08X w=%08X\n", b.off, b.word);
    }
    for (int d = -16; d <= 16; d++) {
        const uint32_t io = pos + 4 * d;
        uint32_t w;
        if (io_word(io, &w)) fprintf(stderr, "[circle] %+3d io=%08X ea=%08X w=%08X\n", d, io, io_ea(io), w);
    }
}

void pass_end(pass& p, stop r, bool budget_used) {
    if (p.mode == 0) {
        const uint32_t limit = circle_passes();
        // Counts full passes in a row that used up the budget without reaching put, the sign of a
        // stream jumping in circles. One full pass that ends otherwise clears the count.
        if (limit && budget_used && p.pos != p.put) {
            if (++s_circle_count >= limit) {
                static ps3_cap s_cap;
                if (ps3_cap_first(&s_cap, 8)) {
                    fprintf(stderr,
                            "[cellGcmSys] FIFO walker circling (get=0x%08X, put=0x%08X, full budget burned x%d) -- "
                            "following the write head\n",
                            p.pos, p.put, (int)s_circle_count);
                    circle_dump(p.pos);
                }
                resync(p, "circling");
                s_circle_count = 0;
            }
        } else {
            s_circle_count = 0;
        }
    }
    // Stuck means a full pass ended where the pass before it did, short of put. The eighth such
    // pass in a row resyncs; a sync pass, a held acquire or a park clears the count.
    if (p.mode == 0 && !s_sema_blocked_pass && !s_park_pass) {
        if (p.pos == s_last_end_pos && p.pos != p.put) {
            if (++s_stuck_count >= 8) {
                gcm_fifo_dump_around(p.pos);
                resync(p, "stuck-get");
                s_stuck_count = 0;
            }
        } else {
            s_stuck_count = 0;
        }
    } else {
        s_stuck_count = 0;
    }
    s_sema_blocked_pass = s_park_pass = false;
    s_last_end_pos = p.pos;
    // Comes before the position is stored below, because it may move it back to the ring's begin.
    if (p.mode == 0) title_ring_recycle(p, r);
    s_fifo_getoff.store(p.pos, std::memory_order_release);
    g_gcm_fifo_drained_ea.store(io_ea(p.pos), std::memory_order_relaxed);
    // With GET_EQ_PUT, the guest is shown get equal to put after a full pass, whatever the walker
    // has left.
    store_get(p.mode == 0 && gcm_get_eq_put() ? p.put : p.pos);
    pthread_rwlock_t* l = lock_of(s_ref_pub_lock);
    pthread_rwlock_wrlock(l);
    // One fence per pass, after get has been stored. The publication lock is needed because guest
    // polls pop from the same queue.
    gcm_ref_publish_one();
    pthread_rwlock_unlock(l);
}

void process(uint32_t mode) {
    const bool tracing = ps3_ftrace_recording();
    const uint64_t t0 = tracing ? ps3_ftrace_now_ns() : 0;
    pthread_rwlock_t* l = lock_of(s_gcm_fifo_lock);
    pthread_rwlock_wrlock(l);
    gcm_rsx_process_fifo_unlocked(mode);
    pthread_rwlock_unlock(l);
    if (tracing) {
        const uint64_t t1 = ps3_ftrace_now_ns();
        // Passes shorter than the tracer's minimum are not recorded; the first value tells whether
        // an acquire is holding the stream.
        if (t1 - t0 >= ps3_ftrace_min_ns()) ps3_ft_span(PS3_FT_FIFO, s_acquire.span_open ? 1 : 0, 0, t0, t1);
    }
}

}  // namespace

// ---- passes -------------------------------------------------------------------

void cellGcm_rsx_process_fifo(void) { process(0); }
void cellGcm_rsx_process_fifo_sync(void) { process(1); }

// The caller must hold the FIFO lock, as process() does; the walker's statics have no other
// protection.
void gcm_rsx_process_fifo_unlocked(uint32_t mode) {
    if (!gcm_has_fifo()) return;
    // The hooks are initialised by the first pass after they were installed, on the thread that
    // runs it.
    if (!s_state_built) {
        s_state->init(s_state->user);
        s_state_built = true;
    }
    pass p{mode, 0, s_fifo_getoff.load(std::memory_order_relaxed), false, false, method_diagnostics(), bulk_allowed(),
           subch1_2d(), PS3_SWITCH("TCONST_FIFO"), 0xFFFFFFFFu, 0};
    const uint32_t* put_word = vm_host_ptr<uint32_t>(inject(CTRL_PUT));
    p.put = put_word ? vm_bswap32(__atomic_load_n(put_word, __ATOMIC_RELAXED)) : 0;
    // put is read before the command words. Without the barrier the walk could see a new put
    // together with older contents of the words it covers.
    full_barrier();
    const bool drain_dbg = drain_due();
    if (drain_dbg) {
        const uint32_t ctx = gcm_context_ea();
        printf("[DRAIN] getoff=%08X put=%08X ref=%08X ctx.current=%08X\n", p.pos, p.put, vm_read32(inject(CTRL_REF)),
               ctx ? vm_read32((uint64_t)ctx + 8) : 0);
    }
    static const bool s_pass_dbg = PS3_SWITCH("GCM_RATE") || PS3_SWITCH("GCM_CTXDBG") || PS3_SWITCH("GCM_SCANREF") ||
                                   ps3_env_text("GCM_FIFO_SNAP") || ps3_env_text("GCM_WORD_STATS");
    if (__builtin_expect(s_pass_dbg, 0)) pass_start_diagnostics(p);
    const uint32_t from = p.pos;
    bool budget_used = false;
    // pass_end runs even when there is nothing to walk, so idle passes keep publishing queued
    // fences one at a time.
    const stop r = p.pos == p.put ? stop::caught_up : walk(p, &budget_used);
    if (drain_dbg)
        printf("[DRAINEND] %s: %08X -> %08X (%u bytes), put=%08X\n", stop_name(r), from, p.pos, p.pos - from, p.put);
    pass_end(p, r, budget_used);
}

void gcm_fifo_resync_why(const char* reason, uint32_t target) {
    static ps3_cap s_cap;
    uint32_t pos = s_fifo_getoff.load(std::memory_order_relaxed);
    if (ps3_cap_first(&s_cap, 8)) fprintf(stderr, "[cellGcmSys] FIFO resync (%s) 0x%08X -> put 0x%08X\n", reason, pos, target);
    // Commands an SPU wrote just before put are executed, not skipped.
    int best = -1;
    uint32_t best_end = 0;
    for (uint32_t i = 0; i < 16; i++) {
        const gcm_spu_span sp = gcm_spu_span_at(i);
        // A span qualifies when it begins before the target and ends at most 64 bytes short of it.
        // Of several, the one with the latest end wins.
        if (!sp.end || sp.end > target || sp.first >= target || target - sp.end > 64) continue;
        if (best < 0 || sp.end >= best_end) {
            best = (int)i;
            best_end = sp.end;
        }
    }
    if (best >= 0) {
        // The walk resumes at the span's first word and then reaches put in the normal way.
        const uint32_t landing = gcm_spu_span_at((uint32_t)best).first;
        static ps3_cap s_land;
        if (ps3_cap_first(&s_land, 8))
            fprintf(stderr, "[cellGcmSys] resync landing on SPU pushbuffer 0x%08X (put 0x%08X) instead of skipping to put\n",
                    landing, target);
        target = landing;
    }
    // A target behind the position means the ring has wrapped, so the search starts from the last
    // ring offset walked. Otherwise it covers what is being skipped.
    const uint32_t start = target < pos ? s_last_ring_off : pos;
    // A fence takes two words, header and argument, so ranges shorter than 8 bytes are not
    // searched.
    if (start < target && target >= start + 8) {
        uint32_t fences = 0;
        // Only mapped pages hold words: an unmapped page is passed over
        // whole, so a wild put costs one lookup per page, not per word.
        for (uint64_t o = start; o <= target - 8; o += 4) {
            uint32_t w;
            s_rescue_words++;
            if (!io_word((uint32_t)o, &w)) {
                // Sets o to the page's last word so that the loop's step lands on the next page:
                // 0x100004 becomes 0x1FFFFC, then 0x200000.
                o = (o | (GCM_IO_PAGE_BYTES - 1)) - 3;
                continue;
            }
            if ((w >> 8) == 0xFEAD01) {
                gcm_fifo_marker_rescued();
            } else if ((w & 0xE0001FFCu) == 0x50) {
                uint32_t v;
                if (io_word((uint32_t)o + 4, &v)) {
                    // Skipped fences are still queued, since a guest thread waiting for the
                    // reference value would otherwise not see it arrive.
                    gcm_ref_push_at(v, (uint32_t)o);
                    fences++;
                }
            }
        }
        static ps3_cap s_rescued;
        if (fences && ps3_cap_first(&s_rescued, 8))
            fprintf(stderr, "[cellGcmSys] resync rescued %u fence(s) from 0x%08X..0x%08X\n", fences, start, target);
    }
    s_fifo_getoff.store(target, std::memory_order_release);
}

void gcm_fifo_dump_around(uint32_t io) {
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, 3)) return;
    for (uint32_t i = 0; i < 64; i++) {
        const step& st = s_tr[(s_tr_i + i) & 63];
        // Zero words are left out; they are either padding or ring entries not filled yet.
        if (!st.word) continue;
        const uint32_t w = st.word;
        fprintf(stderr, "[FIFOSTEP] io=%08X w=%08X  type=%u method=0x%04X count=%u\n", st.off, w, w >> 29, w & 0x1FFC,
                (w >> 18) & 0x7FF);
    }
    for (int d = -20; d <= 2; d++) {
        const uint32_t o = io + 4 * d;
        uint32_t w;
        if (io_word(o, &w)) fprintf(stderr, "[FIFODUMP] %+3d io=%08X w=%08X%s\n", d, o, w, d == 0 ? "   <-- bad word" : "");
    }
}

uint64_t gcm_fifo_rescue_words(void) { return s_rescue_words; }

uint32_t gcm_get_eq_put(void) {
    static const uint32_t s_v = (uint32_t)ps3_env_i64("GCM_GET_EQ_PUT", 0);
    return s_v;
}

uint64_t gcm_report_timestamp(void) {
    uint64_t t = now_ns();
    // Keeps report timestamps strictly increasing even when the clock returns the same time twice
    // or steps back.
    if (t <= s_report_last_ts) t = s_report_last_ts + 1;
    s_report_last_ts = t;
    return t;
}

uint32_t gcm_fifo_get_offset(void) { return s_fifo_getoff.load(std::memory_order_acquire); }
uint32_t gcm_fifo_call_return(void) { return s_fifo_calloff; }
void gcm_fifo_restart(void) {
    // Both locks are taken, so neither a pass nor a poll can run while the state is reset. The
    // backward-jump count is left alone because a recycling thread may be comparing against it.
    pthread_rwlock_t* l = lock_of(s_gcm_fifo_lock);
    pthread_rwlock_wrlock(l);
    s_fifo_getoff.store(0, std::memory_order_release);
    g_gcm_fifo_drained_ea.store(0, std::memory_order_relaxed);
    s_fifo_calloff = 0;
    s_last_ring_off = 0;
    s_sema_offset = 0;
    s_park_pass = s_sema_blocked_pass = false;
    s_park_pos = 0xFFFFFFFFu;
    s_park_put = 0;
    s_park_since_ms = 0;
    s_circle_count = s_stuck_count = 0;
    s_last_end_pos = 0xFFFFFFFFu;
    s_title_overran = false;
    s_acquire = {};
    pthread_rwlock_t* pub = lock_of(s_ref_pub_lock);  // inside the FIFO lock, as the walker takes it
    pthread_rwlock_wrlock(pub);
    // Moving head up to tail discards the queued fences without publishing them.
    s_ref_qhead.store(s_ref_qtail.load(std::memory_order_relaxed), std::memory_order_release);
    pthread_rwlock_unlock(pub);
    pthread_rwlock_unlock(l);
}

void gcm_fifo_set_position(uint32_t io) {
    s_fifo_getoff.store(io, std::memory_order_release);
    // A pending return belongs to the old position, so it is dropped with it.
    s_fifo_calloff = 0;
}
uint32_t gcm_fifo_back_jumps(void) { return s_fifo_back_jumps.load(std::memory_order_acquire); }
uint32_t gcm_fifo_recycle_waiting(void) { return s_fifo_recycle_waiting.load(std::memory_order_acquire); }

void gcm_state_install(const gcm_state_hooks* hooks) {
    s_state = hooks ? hooks : &k_no_state;
    // Makes the next pass run the new hooks' init before it walks.
    s_state_built = false;
}

void gcm_fifo_clock_install(const gcm_fifo_clock* clock) { s_clock = clock ? clock : &k_host_clock; }

// ---- fences -------------------------------------------------------------------

void gcm_ref_push_at(uint32_t value, uint32_t io) {
    if (PS3_SWITCH("GCM_REFLOG")) fprintf(stderr, "[refq] drained fence 0x%X at getoff=%08X\n", value, io);
    const uint32_t t = s_ref_qtail.load(std::memory_order_relaxed);
    // Must not be called with the publication lock held: a full ring takes that lock here, and the
    // lock cannot be taken twice by one thread.
    if (t - s_ref_qhead.load(std::memory_order_acquire) >= RING) {
        // Head belongs to whoever holds the publication lock.
        pthread_rwlock_t* l = lock_of(s_ref_pub_lock);
        pthread_rwlock_wrlock(l);
        const uint32_t h = s_ref_qhead.load(std::memory_order_relaxed);
        // Tested again under the lock, as a poll may have popped a fence in between and made room.
        if (t - h >= RING) {
            s_ref_qhead.store(h + 1, std::memory_order_release);
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 4)) fprintf(stderr, "[cellGcmSys] fence queue overflow -- oldest dropped\n");
        }
        pthread_rwlock_unlock(l);
    }
    s_ref_q[t & (RING - 1)] = value;
    // The release store comes after the slot is filled, so a reader that sees the new tail also
    // sees the value.
    s_ref_qtail.store(t + 1, std::memory_order_release);
}

// The caller holds the publication lock. Only one value is taken per call, so a run of fences
// reaches the guest one after another and not just as the last value.
void gcm_ref_publish_one(void) {
    const uint32_t h = s_ref_qhead.load(std::memory_order_relaxed);
    if (h == s_ref_qtail.load(std::memory_order_acquire)) return;
    const uint32_t v = s_ref_q[h & (RING - 1)];
    vm_write32(inject(CTRL_REF), v);
    // The head moves after the value has been read and stored; from then on the walker may reuse
    // the slot.
    s_ref_qhead.store(h + 1, std::memory_order_release);
    const uint64_t n = g_gcm_ref_pub_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (g_gcm_ref_publish_trace) g_gcm_ref_publish_trace(v);
    if (PS3_SWITCH("GCM_REFPUB")) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 24))
            fprintf(stderr, "[refpub] t=%lluus #%lu wrote 0x%08X -> readback 0x%08X\n",
                    (unsigned long long)(now_ns() / 1000), (unsigned long)n, v, load_word(inject(CTRL_REF)));
    }
}

uint32_t gcm_ref_queued(void) {
    return s_ref_qtail.load(std::memory_order_acquire) - s_ref_qhead.load(std::memory_order_acquire);
}

void cellGcm_ref_on_poll(void) {
    pthread_rwlock_t* l = lock_of(s_ref_pub_lock);
    // A poll does not wait: when someone else is publishing or restarting, it returns at once.
    if (pthread_rwlock_trywrlock(l) != 0) return;
    const uint64_t t = now_ns();
    // Limits polls to one fence per 200 microseconds, so a tight polling loop does not drain the
    // queue at once.
    if (t - s_last_poll_publish_ns < POLL_GAP_NS) {
        pthread_rwlock_unlock(l);
        return;
    }
    gcm_ref_publish_one();
    s_last_poll_publish_ns = t;
    const bool remain = s_ref_qhead.load(std::memory_order_relaxed) != s_ref_qtail.load(std::memory_order_acquire);
    pthread_rwlock_unlock(l);
    // The kick comes after the lock is released and only when the queue is empty, since queued
    // fences can be handed out by later polls without the walker.
    if (!remain && cellGcm_fifo_has_commands()) cellGcm_kick();
}

// ---- recycle ------------------------------------------------------------------

namespace {

uint32_t ctrl(uint32_t off) { return load_word(inject(off)); }

}  // namespace

uint32_t cellGcm_fifo_recycle(uint32_t context) {
    if (!context) return 0;
    const uint32_t begin = vm_read32(context), cur = vm_read32((uint64_t)context + 8);
    // An empty ring needs no recycling and is returned unchanged.
    if (begin >= cur) return context;
    // Read before the jump becomes visible. Read any later, the count could already include this
    // jump, and the wait below would run to its limit.
    const uint32_t jumps = s_fifo_back_jumps.load(std::memory_order_acquire);
    const uint32_t b = gcm_ea_to_io_offset(begin);
    const bool mapped = b != 0xFFFFFFFFu;
    const bool dbg = recdbg();
    if (dbg)
        fprintf(stderr, "[REC>] tid=%lu begin=%08X cur=%08X put=%08X get=%08X drained=%08X\n",
                (unsigned long)pthread_self(), begin, cur, ctrl(CTRL_PUT), ctrl(CTRL_GET),
                g_gcm_fifo_drained_ea.load(std::memory_order_relaxed));
    if (mapped) {
        // The jump must be in memory before put names its target, hence the barrier. The walker
        // then follows the words up to cur, takes the jump and finds itself at put.
        vm_write32(cur, JUMP | b);
        full_barrier();
        vm_write32(inject(CTRL_PUT), b);
    }
    uint32_t last = s_fifo_getoff.load(std::memory_order_acquire);
    s_fifo_recycle_waiting.store(1, std::memory_order_release);
    cellGcm_kick();
    int spins = 0;
    if (mapped && s_fifo_back_jumps.load(std::memory_order_acquire) == jumps) {
        int still = 0;
        // Waits 1 ms at a time, for 60,000 rounds at most. It gives up earlier when the walker's
        // position has not changed for 2000 rounds in a row.
        while (spins < 60000 && s_fifo_back_jumps.load(std::memory_order_acquire) == jumps) {
            s_clock->sleep_ms(s_clock->user, 1);
            spins++;
            const uint32_t pos = s_fifo_getoff.load(std::memory_order_acquire);
            if (pos != last) {
                last = pos;
                still = 0;
            } else if (++still >= 2000) {
                break;
            }
            if (dbg && spins % 1000 == 0)
                fprintf(stderr, "[REC~] %d ms: walker get=%08X put=%08X back_jumps=%u\n", spins, pos, b,
                        s_fifo_back_jumps.load(std::memory_order_relaxed));
        }
        if (s_fifo_back_jumps.load(std::memory_order_acquire) == jumps) {
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 4))
                printf("[cellGcmSys] fifo recycle: drain stalled (drained=0x%08X begin=0x%08X, %d ms)\n",
                       g_gcm_fifo_drained_ea.load(std::memory_order_relaxed), begin, spins);
        }
    }
    // The write pointer returns to the begin after the wait, because the guest would otherwise
    // overwrite commands the walker has yet to read. When the wait timed out, the ring is reset
    // all the same.
    vm_write32((uint64_t)context + 8, begin);
    s_fifo_recycle_waiting.store(0, std::memory_order_release);
    if (dbg)
        fprintf(stderr, "[REC<] tid=%lu cur-now=%08X put=%08X get=%08X drained=%08X spins=%d\n",
                (unsigned long)pthread_self(), vm_read32((uint64_t)context + 8), ctrl(CTRL_PUT), ctrl(CTRL_GET),
                g_gcm_fifo_drained_ea.load(std::memory_order_relaxed), spins);
    return context;
}
