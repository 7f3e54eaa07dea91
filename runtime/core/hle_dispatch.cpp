// The firmware-call dispatcher. Every firmware call pays for the test for
// pending GCM events, the profiling stamp, the TOC spill and its rewrite,
// and one lookup whose cost does not depend on the number of rows; each
// diagnostic costs one test of a cached switch while off.
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/host_clock.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/gcm_hooks.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/kernel_hooks.h"
#include "runtime/core/ppu_indirect.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/prx_exports.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

int (*g_hle_pump_hook)(int) = nullptr;
uint64_t (*g_hle_clock_us)(void) = nullptr;

namespace {

struct hle_cfg {
    int64_t bt_every;    // HLE_BT_EVERY: dump every Nth call of a thread bucket
    bool traced;         // PS3_HLE_TRACE, PS3_HLE_ARGS: the pre-call traces
    uint32_t args_nid;   // PS3_HLE_ARGS
    int64_t top_secs;    // PS3_HLE_TOP
    bool nospill;        // FLOW_NOSPILL
    bool ptrcheck;       // PS3_HLE_PTRCHECK
    bool plain_diag;     // either of the two above
    bool spurs;          // SPURS_TRACE
};

std::atomic<int64_t> s_trace_left{0};   // PS3_HLE_TRACE counts down

int64_t env_decimal(const char* name) {
    const char* v = ps3_env_text(name);
    return v ? strtoll(v, nullptr, 10) : 0;
}

hle_cfg read_cfg() {
    hle_cfg c{};
    c.bt_every = env_decimal("HLE_BT_EVERY");
    s_trace_left.store(env_decimal("PS3_HLE_TRACE"), std::memory_order_relaxed);
    const char* args = ps3_env_text("PS3_HLE_ARGS");
    c.args_nid = args ? (uint32_t)strtoul(args, nullptr, 16) : 0;
    c.traced = s_trace_left.load(std::memory_order_relaxed) >= 1 || c.args_nid != 0;
    c.top_secs = env_decimal("PS3_HLE_TOP");
    if (c.top_secs < 0) c.top_secs = 0;
    c.nospill = ps3_env_text("FLOW_NOSPILL") != nullptr;
    c.ptrcheck = ps3_env_text("PS3_HLE_PTRCHECK") != nullptr;
    c.plain_diag = c.top_secs != 0 || c.ptrcheck;
    c.spurs = ps3_env_text("SPURS_TRACE") != nullptr;
    return c;
}

inline const hle_cfg& cfg() {
    static const hle_cfg c = read_cfg();
    return c;
}

// The TOC save slot of the caller's frame, r1 + 40 at entry: its host
// address is found once for the spill and the rewrite (null outside the
// bound, where vm_write64 reports and drops the store).
struct toc_slot {
    uint32_t ea;
    uint8_t* p;
};

inline void toc_store(const toc_slot& s, uint64_t r2) { vm_write64_guest_at(s.ea, s.p, r2); }

// Restores the caller's TOC and its save slot however the call ends,
// including an exception leaving a handler.
struct _TocGuard {
    ppu_context* ctx;
    uint64_t r2;
    toc_slot slot;
    ~_TocGuard() {
        ctx->gpr[2] = r2;
        toc_store(slot, r2);
    }
};

// r1 of a guest-module call, put back however the call ends.
struct r1_scope {
    ppu_context* ctx;
    uint64_t r1;
    ~r1_scope() { ctx->gpr[1] = r1; }
};

std::atomic<uint32_t> s_bt_calls[8];
ps3_cap s_cap_args, s_cap_unresolved, s_cap_ptrleak;

[[gnu::noinline, gnu::cold]] void bt_dump(uint32_t nid, ppu_context* ctx, int64_t every) {
    uint32_t n = s_bt_calls[ctx->tid % 8].fetch_add(1, std::memory_order_relaxed);
    if (n % (uint64_t)every != 0) return;
    char label[64];
    snprintf(label, sizeof label, "hle#%u tid=%llu nid=0x%08X", n, (unsigned long long)ctx->tid, nid);
    PS3_DIAG(guest_stack, ctx, label);
    PS3_DIAG(call_ring, ctx->tid, label);
}

[[gnu::noinline, gnu::cold]] void traces(uint32_t nid, ppu_context* ctx, const hle_cfg& c) {
    const uint64_t* r = ctx->gpr;
    int64_t left = s_trace_left.load(std::memory_order_relaxed);
    while (left >= 1 && !s_trace_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    if (left >= 1)
        fprintf(stderr, "[HLETRACE] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X lr=0x%08X\n", nid, (uint32_t)r[3],
                (uint32_t)r[4], (uint32_t)r[5], (uint32_t)ctx->lr);
    if (c.args_nid != 0 && c.args_nid == nid && ps3_cap_first(&s_cap_args, 6))
        fprintf(stderr,
                "[hle-args] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r7=0x%08X r8=0x%08X r9=0x%08X "
                "r10=0x%08X lr=0x%08X\n",
                nid, (uint32_t)r[3], (uint32_t)r[4], (uint32_t)r[5], (uint32_t)r[6], (uint32_t)r[7],
                (uint32_t)r[8], (uint32_t)r[9], (uint32_t)r[10], (uint32_t)ctx->lr);
}

bool looks_like_code(uint32_t w) { return (w >= 0x10000 && w < 0x900000 && w != 0x008969A8) || (w >> 20) == 0x300; }

// The words on the exiting thread's stack that look like return addresses.
[[gnu::noinline, gnu::cold]] void exit_chain(ppu_context* ctx, uint32_t code) {
    uint32_t sp = (uint32_t)ctx->gpr[1];
    fprintf(stderr, "[exit-chain] code=0x%X lr=0x%08X sp=0x%08X\n", code, (uint32_t)ctx->lr, sp);
    char line[1600];
    int len = snprintf(line, sizeof line, "[exit-chain] codeptrs:");
    uint32_t end = sp + 0x3000;
    if (end >= VM_MAIN_STACK_TOP) end = VM_MAIN_STACK_TOP;
    uint32_t last = 0;
    int words = 0;
    for (uint32_t a = sp; a < end && words < 60; a += 4) {
        uint32_t w = vm_read32(a);
        if (!looks_like_code(w) || (words > 0 && w == last)) continue;
        len += snprintf(line + len, sizeof line - (size_t)len, " %08X", w);
        last = w;
        words++;
    }
    fprintf(stderr, "%s\n", line);
}

const char* flow_spurs_kernel_spawn_postinit(const char* value) { return value; }

// PS3_HLE_TOP: calls per plain row, reported every period.
struct top_entry {
    uint32_t nid;
    const char* name;
    uint32_t calls;
    uint32_t tid;
    uint32_t lr;
};
std::mutex s_top_lock;
top_entry s_top[256];
uint32_t s_top_n;
uint64_t s_top_reported_us;

uint64_t now_us() {
    if (g_hle_clock_us) return g_hle_clock_us();
    return ps3_mono_ns() / 1000;
}

[[gnu::noinline, gnu::cold]] void top_count(const ps3_hle_entry* row, ppu_context* ctx, int64_t secs) {
    std::lock_guard<std::mutex> lock(s_top_lock);
    top_entry* e = nullptr;
    for (uint32_t i = 0; i < s_top_n && !e; i++)
        if (s_top[i].nid == row->nid) e = &s_top[i];
    if (!e && s_top_n < 256) {
        e = &s_top[s_top_n++];
        *e = {row->nid, row->name, 0, 0, 0};
    }
    if (e) {
        e->calls++;
        e->tid = (uint32_t)ctx->tid;
        e->lr = (uint32_t)ctx->lr;
    }
    uint64_t now = now_us();
    if (s_top_reported_us == 0) {
        s_top_reported_us = now;
        return;
    }
    if (now - s_top_reported_us < (uint64_t)secs * 1000000ull) return;
    s_top_reported_us = now;
    fprintf(stderr, "--- HLE calls (last %lds) ---\n", (long)secs);
    for (int line = 0; line < 10; line++) {
        top_entry* best = nullptr;
        for (uint32_t i = 0; i < s_top_n; i++)
            if (s_top[i].calls && (!best || s_top[i].calls > best->calls)) best = &s_top[i];
        if (!best) break;
        fprintf(stderr, "  %8u  %-36s tid=%-3u lr=0x%08X\n", best->calls, best->name ? best->name : "?", best->tid,
                best->lr);
        best->calls = 0;
    }
    for (uint32_t i = 0; i < s_top_n; i++) s_top[i].calls = 0;
}

// The profiling stamp names the guest function that called the import; the
// last answer of this thread is kept, since a thread calls from few places,
// and so is the place where the kernel keeps the stamp of the last context
// (the same place for the same context while one installation is in force).
constinit thread_local uintptr_t t_prof_host = 0;
constinit thread_local uint32_t t_prof_fn = 0;
constinit thread_local uint32_t t_prof_epoch = 0;
constinit thread_local const ppu_context* t_prof_ctx = nullptr;
constinit thread_local std::atomic<uint32_t>* t_prof_slot = nullptr;

[[gnu::noinline]] void prof_stamp_slow(ppu_context* ctx, const ppu_kernel_hooks* k) {
    std::atomic<uint32_t>* slot = k->prof_slot ? k->prof_slot(k->user, ctx) : nullptr;
    if (!slot) {
        k->prof_stamp(k->user, ctx, t_prof_fn);
        return;
    }
    t_prof_epoch = g_ppu_kernel_hooks_epoch;
    t_prof_ctx = ctx;
    t_prof_slot = slot;
    slot->store(t_prof_fn, std::memory_order_relaxed);
}

inline void prof_stamp(ppu_context* ctx, uintptr_t host) {
    if (__builtin_expect(host != t_prof_host, 0)) {
        t_prof_fn = ppu_prof_resolve_host(host);
        t_prof_host = host;
    }
    if (__builtin_expect(g_ppu_kernel_hooks_epoch == t_prof_epoch && ctx == t_prof_ctx, 1)) {
        t_prof_slot->store(t_prof_fn, std::memory_order_relaxed);
        return;
    }
    prof_stamp_slow(ctx, ppu_kernel());
}

[[gnu::noinline, gnu::cold]] void call_export(uint32_t nid, uint32_t opd, ppu_context* ctx, const hle_cfg& c) {
    uint32_t code = vm_read32(opd), toc = vm_read32(opd + 4);
    const uint64_t* r = ctx->gpr;
    if (c.spurs)
        fprintf(stderr, "[SPURSTRACE] nid=0x%08X -> libsre code=0x%08X  r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X lr=0x%08X\n",
                nid, code, (uint32_t)r[3], (uint32_t)r[4], (uint32_t)r[5], (uint32_t)r[6], (uint32_t)ctx->lr);
    ctx->gpr[2] = toc;
    ctx->ctr = code;
    {
        // The module's code runs below the caller's frame.
        r1_scope keep{ctx, ctx->gpr[1]};
        ctx->gpr[1] = (ctx->gpr[1] & ~15ull) - 4096;
        ps3_indirect_call(ctx);
    }
    if (ps3_ms_active()) ps3_diag_milestonef("prx:0x%08X", nid);
    if (c.spurs) fprintf(stderr, "[SPURSTRACE] nid=0x%08X RETURNED r3=0x%08X\n", nid, (uint32_t)ctx->gpr[3]);
    if (nid == PS3_NID_CELL_SPURS_INITIALIZE)
        if (const char* v = ps3_env_text("FLOW_SPURSKERNEL")) flow_spurs_kernel_spawn_postinit(v);
}

inline void call_plain(const ps3_hle_entry* row, ppu_context* ctx) {
    uint64_t* r = ctx->gpr;
    r[3] = row->fn(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
}

// A plain row with its diagnostics: the call statistics, the milestone and
// the check of results that look like host pointers.
[[gnu::noinline, gnu::cold]] void call_plain_diag(uint32_t nid, const ps3_hle_entry* row, ppu_context* ctx,
                                                   const hle_cfg& c) {
    if (c.top_secs != 0) top_count(row, ctx, c.top_secs);
    if (ps3_ms_active()) ps3_diag_milestonef("hle:%s", row->name);
    call_plain(row, ctx);
    uint32_t lo = (uint32_t)ctx->gpr[3];
    if (c.ptrcheck && lo >= 0x10000000 && (lo >> 16) != 0x8001 && (lo >> 16) != 0x8002 &&
        ps3_cap_first(&s_cap_ptrleak, 40))
        fprintf(stderr, "[PTRLEAK] NID 0x%08X %s returned 0x%08X (out-of-guest-RAM host ptr?)\n", nid,
                row->name ? row->name : "?", lo);
}

[[gnu::noinline, gnu::cold]] void unresolved(uint32_t nid, ppu_context* ctx) {
    if (ps3_ms_active()) ps3_diag_milestonef("hle:unresolved:0x%08X", nid);
    if (ps3_cap_first(&s_cap_unresolved, 40)) fprintf(stderr, "[hle] unresolved NID 0x%08X\n", nid);
    ctx->gpr[3] = 0;
}

}  // namespace

void ps3_hle_call(uint32_t nid, ppu_context* ctx) {
    const hle_cfg& c = cfg();
    g_ppu_call_seq++;
    if (__builtin_expect(c.bt_every >= 1, 0)) bt_dump(nid, ctx, c.bt_every);
    const uint32_t slot_ea = (uint32_t)(ctx->gpr[1] + 40);
    _TocGuard guard{ctx, ctx->gpr[2], {slot_ea, vm_generated_range(slot_ea, 8)}};
    if (__builtin_expect(g_hle_pump_hook != nullptr, 0)) g_hle_pump_hook(0);
    else if (ppu_gcm_pump_due()) ppu_gcm_run_pump();
    prof_stamp(ctx, (uintptr_t)__builtin_return_address(0));
    if (__builtin_expect(c.traced, 0)) traces(nid, ctx, c);
    if (__builtin_expect(nid == PS3_NID_SYS_PROCESS_EXIT, 0)) {
        uint32_t code = (uint32_t)ctx->gpr[3];
        if (code != 0 || ps3_env_text("PS3_EXIT_CHAIN")) exit_chain(ctx, code);
    }
    if (__builtin_expect(!c.nospill, 1)) toc_store(guard.slot, ctx->gpr[2]);

    if (uint32_t opd = prx_resolve_export(nid)) return call_export(nid, opd, ctx, c);
    ps3_hle_target t = ps3_hle_find(nid);
    if (t.ctx) {
        if (ps3_ms_active()) ps3_diag_milestonef("hle:%s", t.ctx->name);
        t.ctx->fn(ctx);
        return;
    }
    const ps3_hle_entry* row = t.plain;
    if (!row || !row->fn) return unresolved(nid, ctx);
    if (__builtin_expect(c.plain_diag, 0) || ps3_ms_active()) return call_plain_diag(nid, row, ctx, c);
    call_plain(row, ctx);
}
