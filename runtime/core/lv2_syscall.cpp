// The lv2 system-call entry: what every `sc` shares (the GCM pump before the
// timer sleeps, the in-flight record, the caller stamp, the wait-span and
// milestone records), four calls served here, and the table for the rest.
#include "runtime/core/lv2_syscall.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/gcm_hooks.h"
#include "runtime/core/kernel_hooks.h"

std::atomic<uint32_t> g_sc_inflight[LV2_SC_INFLIGHT_SLOTS];

static ps3_cap s_stub_cap, s_tty_clamp_cap, s_tty_bt_cap, s_pool_cap, s_workersc_cap, s_port_caller_cap,
    s_flag_caller_cap, s_block_cap;
static std::atomic<uint64_t> s_scenter_count{0};

// Spans are timed on the tracer's own clock.
static uint64_t mono_ns() { return PS3_DIAG(span_now_ns); }

// ---- Naming generated callers -------------------------------------------

// The generated row with the greatest host address not above `host`.
static bool caller_of(uintptr_t host, uint32_t* fn, uint64_t* off) {
    // Scans the whole table, so the rows need not be sorted by host address. With functions at
    // 0x1000 and 0x2000, host 0x2345 gives the second one and offset 0x345. An address beyond the
    // last function is still credited to it, with a large offset.
    const ppu_function_entry* best = nullptr;
    for (uint64_t i = 0; i < g_ppu_row_count; i++) {
        uintptr_t a = (uintptr_t)g_ppu_rows[i].fn;
        if (a <= host && (!best || a > (uintptr_t)best->fn)) best = &g_ppu_rows[i];
    }
    // No row starts at or below the address: callers that ignore the result then print function 0
    // with the raw host address as its offset.
    if (!best) {
        *fn = 0;
        *off = host;
        return false;
    }
    *fn = best->addr;
    *off = host - (uintptr_t)best->fn;
    return true;
}

// ---- sc_trace -----------------------------------------------------------

static void sc_trace(uint64_t num, const ppu_context* ctx, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6) {
    // Set: every call; "fail": failures only. Both read once, safe to race.
    static ps3_switch s_on, s_fail_only;
    if (!ps3_switch_on(&s_on, "PS3_SCTRACE")) return;
    uint64_t r3 = ctx->gpr[3];
    // In "fail" mode a result below 0x80000000 counts as success: 0 is skipped, 0x80010002 is
    // printed, and so is a negative code sign-extended to 64 bits.
    if (r3 < 0x80000000ull &&
        ps3_switch_on_by(&s_fail_only, "PS3_SCTRACE", [](const char* v) { return v && strcmp(v, "fail") == 0; }))
        return;
    char chain[256];
    ppu_guest_caller(chain, sizeof chain);
    fprintf(stderr, "[sc] %llu(0x%llX, 0x%llX, 0x%llX, 0x%llX) -> 0x%llX tid=%u glr=0x%08X from %s\n",
            (unsigned long long)num, (unsigned long long)a3, (unsigned long long)a4, (unsigned long long)a5,
            (unsigned long long)a6, (unsigned long long)r3, (unsigned)ctx->tid, (uint32_t)ctx->lr, chain);
    fflush(stderr);
}

// ---- TTY write ----------------------------------------------------------

static std::mutex s_tty_lock;  // the folding state is shared by every thread
static char s_tty_last[128];
static uint32_t s_tty_last_len = 0;  // whole lengths: the text may hold NULs
// Length of the current run of equal short lines, its first copy included; 0 only until the first
// such line.
static uint64_t s_tty_runs = 0;

// The prefix is a printf format that takes the count as its one argument. It goes to standard
// error while the text goes to descriptor 1.
static void tty_write_out(const char* prefix, uint64_t count, uint32_t buf, uint32_t len) {
    // Bytes are read one by one and stop at the bound.
    char* out = (char*)malloc(len ? len : 1);
    uint32_t n = 0;
    uint64_t bound = vm_limit();
    for (; n < len; n++) {
        uint64_t ea = (uint64_t)buf + n;
        if (ppu_vm_size && ea >= bound) break;
        out[n] = (char)vm_read8(ea);
    }
    // The text bypasses stdio, so whatever stdio still buffers has to go out first to keep the
    // order.
    fflush(stdout);
    if (prefix) fprintf(stderr, prefix, (unsigned long long)count);
    if (n) {
        ssize_t w = write(1, out, n);
        (void)w;
    }
    free(out);
}

// Searches by length rather than as a C string, because guest text may hold NULs before the match.
static bool contains(const char* text, uint32_t len, const char* needle) {
    size_t nl = strlen(needle);
    if (nl > len) return false;
    return memmem(text, len, needle, nl) != nullptr;
}

// Runs under s_tty_lock, which lv2_tty_write holds, so the plain statics below need no guard of
// their own. Folded repeats return before this call and are not examined.
static void tty_diagnostics(uint32_t buf, uint32_t len) {
    char line[512];
    uint32_t n = len < 511 ? len : 511;
    // If the copy fails the line becomes empty, so none of the fixed words below can match.
    if (!vm_copy_from_guest(line, buf, n)) n = 0;
    line[n] = '\0';
    static const char* s_bt = nullptr;
    static bool s_bt_read = false;
    if (!s_bt_read) {
        s_bt = ps3_env_text("TTY_BT");
        s_bt_read = true;
    }
    // The cap is tested last, so only matching lines use it up. Lines of up to 4095 bytes qualify,
    // but just their first 511 bytes are searched.
    if (s_bt && *s_bt && len <= 4095 && contains(line, n, s_bt) && ps3_cap_first(&s_tty_bt_cap, 3))
        fprintf(stderr, "%c[TTY_BT] \"%.90s\"%c", '\n', line, '\n');
    if (len <= 255) {
        static const char* const pool_words[] = {"belong to pool", "Bad signature", "sentinel", "double-deallocate",
                                                 "out of memory on request"};
        for (const char* w : pool_words) {
            if (contains(line, n, w)) {
                if (ps3_cap_first(&s_pool_cap, 3)) fprintf(stderr, "\n[POOLTRACE] \"%.90s\"\n", line);
                // One report per line, even when several of the words occur in it.
                break;
            }
        }
        if (ps3_env_text("FLOW_PSSGTRACE")) {
            // The clipped words match either capitalisation: "rror" finds both "Error" and
            // "error".
            static const char* const words[] = {"PSSG", "Init", "App", "rror", "ail"};
            for (const char* w : words) {
                if (!contains(line, n, w)) continue;
                void* frames[20];
                int nf = backtrace(frames, 20);
                fprintf(stderr, "[pssg-bt] \"%.30s\" rva:", line);
                for (int i = 0; i < nf; i++) fprintf(stderr, " %llX", (unsigned long long)(uintptr_t)frames[i]);
                fprintf(stderr, "%s\n", "");
                fflush(stderr);
                break;
            }
        }
    }
}

void lv2_tty_write(ppu_context* ctx) {
    uint32_t buf = (uint32_t)ctx->gpr[4];
    uint32_t req = (uint32_t)ctx->gpr[5];
    uint32_t out_ea = (uint32_t)ctx->gpr[6];
    uint32_t len = req;
    // Only the output is clamped. The guest is still told that all the requested bytes were
    // written, since req and not len is stored at out_ea.
    if (len > 16384) {
        if (ps3_cap_first(&s_tty_clamp_cap, 20))
            fprintf(stderr, "[tty] suspicious len=%u (buf=0x%08X) clamped\n", req, buf);
        len = 16384;
    }
    static ps3_switch s_no_dedupe;
    const char* prefix = nullptr;
    uint64_t count = 0;
    // Held until the text is out, so that lines of different threads and the folding counts stay
    // in step.
    std::lock_guard<std::mutex> lock(s_tty_lock);
    // Empty lines and lines over 127 bytes skip the folding and leave its state alone, so a long
    // line between two equal short ones does not end their run. The limit also keeps the copy
    // within text and s_tty_last.
    if (!ps3_switch_on(&s_no_dedupe, "TTY_NO_DEDUPE") && len >= 1 && len <= 127 && vm_base) {
        char text[128];
        for (uint32_t i = 0; i < len; i++) text[i] = (char)vm_read8((uint64_t)buf + i);
        if (s_tty_runs && len == s_tty_last_len && memcmp(text, s_tty_last, len) == 0) {
            count = ++s_tty_runs;
            // The first copy prints plainly and copies 2 to 4 with their count; from the fifth on
            // only counts divisible by 1000 print. A dropped line gives the guest the same answer
            // as a printed one.
            if (count >= 5 && count % 1000 != 0) {
                if (out_ea) vm_write32(out_ea, req);
                ctx->gpr[3] = 0;
                return;
            }
            prefix = "[tty] (x%llu) ";
        } else {
            // Below five nothing was held back, so no summary is due. The number printed is the
            // whole run, including the copies that were shown.
            if (s_tty_runs >= 5) {
                fflush(stdout);
                fprintf(stderr, "[tty] previous line repeated %llu times%c", (unsigned long long)s_tty_runs, '\n');
            }
            memcpy(s_tty_last, text, len);
            s_tty_last_len = len;
            s_tty_runs = 1;
        }
    }
    tty_diagnostics(buf, len);
    tty_write_out(prefix, count, buf, len);
    fflush(stdout);
    if (out_ea) vm_write32(out_ea, req);
    ctx->gpr[3] = 0;
}

// ---- The entry ----------------------------------------------------------

namespace {

// Runs on every way out of the entry, exceptions included.
struct _ScGuard {
    ppu_context* ctx;
    uint64_t num;
    uint64_t start_ns;
    uint32_t lr;
    ~_ScGuard() {
        // Thread ids of 64 and above have no slot, here as at entry.
        if (ctx->tid < LV2_SC_INFLIGHT_SLOTS) g_sc_inflight[ctx->tid].store(0, std::memory_order_relaxed);
        // start_ns is 0 when spans were off at entry, so switching them on during a call does not
        // yield a span that starts at zero.
        if (start_ns && PS3_DIAG(spans_on)) {
            uint64_t end = mono_ns();
            if (num == 141) PS3_DIAG(sleep_span, (uint32_t)ctx->tid, start_ns, end, lr);
            else PS3_DIAG(call_span, (uint32_t)ctx->tid, start_ns, end, num, lr);
        }
    }
};

// Totals over all threads, indexed by call number. Two threads that each block for 2000 ms in the
// same call add 4000 ms to one window.
struct block_prof {
    uint64_t sum_ms[1024];
    uint32_t calls[1024];
    uint64_t window_start_ms;
    std::mutex lock;
};

void block_profile(ppu_context* ctx, uint64_t num, uint64_t t0_ms, uint64_t t1_ms, uint64_t a3, uint64_t a4,
                   uint64_t a5, uintptr_t ret) {
    static block_prof s;
    uint64_t ms = t1_ms - t0_ms;
    std::lock_guard<std::mutex> lock(s.lock);
    // Zero means that no call has been profiled yet; the first one opens the window at its own
    // start time.
    if (!s.window_start_ms) s.window_start_ms = t0_ms;
    // Larger numbers are left out of the totals but can still give a single [BLOCK] line below.
    if (num < 1024) {
        s.sum_ms[num] += ms;
        s.calls[num]++;
    }
    // Any call reports from 150 ms on, call 130 already from 8 ms. All share one cap of 40 lines.
    if ((ms >= 150 || (num == 130 && ms >= 8)) && ps3_cap_first(&s_block_cap, 40)) {
        uint32_t fn;
        uint64_t off;
        caller_of(ret, &fn, &off);
        fprintf(stderr,
                "[BLOCK] syscall %llu blocked %llums  caller=func_%08X+0x%llX  queue=%08X evbuf=%08X timeout=%08X -> "
                "ret=%08X tid=%u\n",
                (unsigned long long)num, (unsigned long long)ms, fn, (unsigned long long)off, (uint32_t)a3,
                (uint32_t)a4, (uint32_t)a5, (uint32_t)ctx->gpr[3], (unsigned)ctx->tid);
    }
    // No timer closes the window: the first profiled call to finish at least 2000 ms after its
    // start does, so a quiet spell makes it longer than the "last 2s" of the message. Only totals
    // of 300 ms or more are listed, then everything restarts from zero.
    if (t1_ms - s.window_start_ms >= 2000) {
        for (int i = 0; i < 1024; i++)
            if (s.sum_ms[i] >= 300)
                fprintf(stderr, "[BLOCKSUM] syscall %d: %llums total over %u calls (last 2s)\n", i,
                        (unsigned long long)s.sum_ms[i], s.calls[i]);
        memset(s.sum_ms, 0, sizeof s.sum_ms);
        memset(s.calls, 0, sizeof s.calls);
        s.window_start_ms = t1_ms;
    }
}

}  // namespace

// Must not be inlined: the return address taken below has to lie in the function that made the
// call, as the stamp and caller_of name the guest function from it.
__attribute__((noinline)) void lv2_syscall(ppu_context* ctx) {
    const uint64_t num = ctx->gpr[11];
    const uintptr_t ret = (uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0));
    if (num == 141 || num == 142) ppu_gcm_run_pump();
    if (ps3_ms_active()) ps3_diag_milestonef("sys:%u", (unsigned)num);

    // Built before the in-flight number is stored, so each return below, or an exception, clears
    // the slot and closes the span. The link register is copied now because the handler gets the
    // context and may change it.
    _ScGuard guard{ctx, num, PS3_DIAG(spans_on) ? mono_ns() : 0, (uint32_t)ctx->lr};
    if (ctx->tid < LV2_SC_INFLIGHT_SLOTS) g_sc_inflight[ctx->tid].store((uint32_t)num, std::memory_order_relaxed);
    const ppu_kernel_hooks* kern = ppu_kernel();
    kern->prof_stamp(kern->user, ctx, ppu_prof_resolve_host(ret));

    static ps3_switch s_sctrace_tid;
    if (ctx->tid == 1 && ps3_switch_on(&s_sctrace_tid, "PS3_SCTRACE_TID")) {
        // Read apart from the cap's own counting, so it serves only to number the log line.
        uint64_t k = s_workersc_cap.count.load(std::memory_order_relaxed);
        if (ps3_cap_first(&s_workersc_cap, 60))
            fprintf(stderr, "[WORKERSC tid1 #%d] syscall %llu r3=%08X r4=%08X r5=%08X r6=%08X\n", (int)k + 1,
                    (unsigned long long)num, (uint32_t)ctx->gpr[3], (uint32_t)ctx->gpr[4], (uint32_t)ctx->gpr[5],
                    (uint32_t)ctx->gpr[6]);
    }
    if (num == 138 && ctx->gpr[3] == 1 && ps3_cap_first(&s_port_caller_cap, 4)) {
        uint32_t fn;
        uint64_t off;
        caller_of(ret, &fn, &off);
        fprintf(stderr, "[sc-caller] port_send(port=1) from func_%08X+0x%llX data=0x%08X/0x%08X/0x%08X\n", fn,
                (unsigned long long)off, (uint32_t)ctx->gpr[4], (uint32_t)ctx->gpr[5], (uint32_t)ctx->gpr[6]);
    }
    if (num == 141 && ctx->gpr[3] == 100 && ps3_cap_first(&s_flag_caller_cap, 3)) {
        uint32_t fn;
        uint64_t off;
        caller_of(ret, &fn, &off);
        fprintf(stderr,
                "[sc-caller] flag=100 syscall from func_%08X+0x%llX (r5/mode=0x%08X r7/timeout=0x%08X lr=0x%08X)\n", fn,
                (unsigned long long)off, (uint32_t)ctx->gpr[5], (uint32_t)ctx->gpr[7], (uint32_t)ctx->lr);
    }

    // The calls served here return from inside the switch, so the enter trace, the blocking
    // profile and sc_trace below do not see them.
    switch (num) {
    case 330:
        ctx->gpr[3] = (uint64_t)kern->mmapper_allocate_address(kern->user, ctx);
        return;
    case 337: {
        uint32_t id = (uint32_t)ctx->gpr[4];
        uint32_t out_ea = (uint32_t)ctx->gpr[6];
        uint32_t size = kern->mmapper_block_size(kern->user, id);
        // An unknown block does not fail the call: the search goes ahead with a size of 1 MiB.
        if (!size) size = 0x100000;
        uint32_t addr = 0;
        int64_t r = kern->mmapper_search_map_address(kern->user, (uint32_t)ctx->gpr[3], size, &addr);
        // The guest's word is written only on success; on failure it keeps its old value and r3
        // carries the code.
        if (r == 0 && out_ea) vm_write32(out_ea, addr);
        ctx->gpr[3] = (uint64_t)r;
        return;
    }
    case 352: {
        uint32_t ea = (uint32_t)ctx->gpr[3];
        // A null address skips the two words, yet the call still answers 0.
        if (ea) {
            vm_write32(ea, 0x10000000);
            vm_write32((uint64_t)ea + 4, 0x0C000000);
        }
        ctx->gpr[3] = 0;
        return;
    }
    case 403:
    case 988:
        lv2_tty_write(ctx);
        return;
    default:
        break;
    }

    static ps3_switch s_scenter, s_block;
    if (ps3_switch_on(&s_scenter, "PS3_SCENTER")) {
        fprintf(stderr, "[sc-enter] #%lu num=%llu tid=%u a3=0x%llX a4=0x%llX lr=0x%08X\n",
                (unsigned long)s_scenter_count.fetch_add(1, std::memory_order_relaxed) + 1, (unsigned long long)num,
                (unsigned)ctx->tid, (unsigned long long)ctx->gpr[3], (unsigned long long)ctx->gpr[4],
                (uint32_t)ctx->lr);
        fflush(stderr);
    }
    // Saved before the handler runs, because it puts its result in r3 and would overwrite the
    // first argument that the trace prints.
    const uint64_t a3 = ctx->gpr[3], a4 = ctx->gpr[4], a5 = ctx->gpr[5], a6 = ctx->gpr[6];
    int handled;
    if (ps3_switch_on(&s_block, "PS3_SCBLOCK_PROF")) {
        // Both times are cut to whole milliseconds before they are subtracted: a call from 10.9 ms
        // to 11.1 ms counts as 1 ms, one from 10.1 ms to 10.9 ms as 0.
        uint64_t t0 = mono_ns() / 1000000;
        handled = kern->try_syscall(kern->user, ctx);
        block_profile(ctx, num, t0, mono_ns() / 1000000, a3, a4, a5, ret);
    } else {
        handled = kern->try_syscall(kern->user, ctx);
    }
    if (handled) {
        sc_trace(num, ctx, a3, a4, a5, a6);
        return;
    }
    // A call without a handler answers 0, which the guest reads as success. The 30 lines are
    // shared by all numbers, so later unknown calls may pass unlogged here.
    if (ps3_cap_first(&s_stub_cap, 30)) fprintf(stderr, "[ppu] lv2_syscall %llu (stub)\n", (unsigned long long)num);
    ctx->gpr[3] = 0;
    sc_trace(num, ctx, a3, a4, a5, a6);
}
