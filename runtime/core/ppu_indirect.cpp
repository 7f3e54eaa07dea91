// Indirect-call dispatch. The resolved path is one of the hottest of the
// system (every virtual call of the game): after the cached switch tests it
// costs a hash probe, the thread-local counters and the call. Everything else
// here decides what happens to a target that is not a registered function.
#include "runtime/core/ppu_indirect.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

constinit thread_local int g_dispatch_depth = 0;
constinit thread_local int g_vcall_sp = 0;
constinit thread_local uint32_t g_icall_target = 0;
constinit thread_local uint8_t g_icall_target_set = 0;
constinit thread_local uint32_t g_ppu_call_seq = 0;

namespace {

enum : uint8_t { WRAP_NONE, WRAP_GATE, WRAP_CSCHECK };

struct icall_cfg {
    uint32_t diag;      // PPU_CALLDIAG_* hooks in force
    uint8_t wrap;
    bool tocfix;        // PPU_TOCFIX: r2 restored before each pending call
    bool null_call;     // PS3_NULL_CALL: null-call reports (on unless '0...')
    bool opd_recover;   // PPU_OPD_RECOVER
    bool noop_bad;      // PPU_NOOP_BAD_VCALL
};

icall_cfg read_cfg() {
    icall_cfg c{};
    c.diag = PS3_DIAG(call_switches);
    c.wrap = ps3_env_text("PS3_ICALL_GATE") ? WRAP_GATE : ps3_env_text("PPU_CSCHECK") ? WRAP_CSCHECK : WRAP_NONE;
    c.tocfix = ps3_env_text("PPU_TOCFIX") != nullptr;
    const char* nc = ps3_env_text("PS3_NULL_CALL");
    c.null_call = !nc || nc[0] != '0';
    c.opd_recover = ps3_env_text("PPU_OPD_RECOVER") != nullptr;
    c.noop_bad = ps3_env_text("PPU_NOOP_BAD_VCALL") != nullptr;
    return c;
}

inline const icall_cfg& cfg() {
    static const icall_cfg c = read_cfg();
    return c;
}

// A guest word for a report: read only when it lies inside guest memory, so
// that a report never faults and never raises reports of its own.
uint32_t peek32(uint32_t ea) {
    const uint8_t* p = vm_host_range(ea, 4);
    return p ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3] : 0;
}

std::atomic<uint32_t> s_null_calls[64];
ps3_cap s_cap_recover, s_cap_null_drop, s_cap_swap, s_cap_depth, s_cap_garbage, s_cap_dump, s_cap_unlifted;

// Target 0. Answers the target recovered through r12's descriptor, or 0 when
// the call is dropped.
[[gnu::noinline, gnu::cold]] uint32_t null_path(ppu_context* ctx, const icall_cfg& c) {
    uint32_t r12 = (uint32_t)ctx->gpr[12];
    if (c.null_call) {
        uint32_t tid = (uint32_t)ctx->tid;
        uint32_t n = s_null_calls[ctx->tid < 64 ? ctx->tid : 0].fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 4) {
            fprintf(stderr,
                    "[null-call] guest called a NULL function pointer (near lr=0x%08X, tid=%u) r3=%08X r9=%08X "
                    "r10=%08X r11=%08X r12=%08X\n",
                    (uint32_t)ctx->lr, tid, (uint32_t)ctx->gpr[3], (uint32_t)ctx->gpr[9], (uint32_t)ctx->gpr[10],
                    (uint32_t)ctx->gpr[11], r12);
            if (n == 1) PS3_DIAG(guest_stack, ctx, "nc");
            fflush(stderr);
        } else if (n == 5) {
            fprintf(stderr, "[null-call] tid=%u: further null calls not shown\n", tid);
            fflush(stderr);
        }
    }
    uint32_t opd0 = peek32(r12);
    if (c.opd_recover && r12 && opd0 && (opd0 & 3) == 0) {
        if (ps3_cap_first(&s_cap_recover, 8))
            fprintf(stderr, "[ppu] OPD-RECOVER: ctr=0 -> dispatching opd[0]=0x%08X\n", opd0);
        return opd0;
    }
    if (ps3_cap_first(&s_cap_null_drop, 400)) {
        char from[96];
        ppu_guest_caller(from, sizeof from);
        fprintf(stderr,
                "[ppu] bctr to NULL from %s r12(opd)=0x%08X opd[0]=0x%08X (r3=0x%08X r4=0x%08X tid=%llu) -- "
                "returning with r3 untouched\n",
                from, r12, opd0, (uint32_t)ctx->gpr[3], (uint32_t)ctx->gpr[4], (unsigned long long)ctx->tid);
    }
    return 0;
}

[[noreturn]] void stuck_exit(ppu_context* ctx, uint32_t target, uint32_t times) {
    fprintf(stderr, "[ppu] FATAL: stuck calling 0x%08X (%u times) -- aborting run\n", target, times);
    for (int r = 9; r <= 12; r++) {
        uint32_t v = (uint32_t)ctx->gpr[r];
        if (v && vm_range_ok(v, 16))
            fprintf(stderr, "[ppu]   r%d=0x%08X -> %08X %08X %08X %08X\n", r, v, vm_read32(v), vm_read32(v + 4),
                    vm_read32(v + 8), vm_read32(v + 12));
    }
    if (vm_range_ok(target, 16))
        fprintf(stderr, "[ppu]   [target]=0x%08X -> %08X %08X %08X %08X\n", target, vm_read32(target),
                vm_read32(target + 4), vm_read32(target + 8), vm_read32(target + 12));
    fprintf(stderr, "[ppu]   tid=%llu lr=0x%08X r2=0x%08X r3=0x%08X r31=0x%08X\n", (unsigned long long)ctx->tid,
            (uint32_t)ctx->lr, (uint32_t)ctx->gpr[2], (uint32_t)ctx->gpr[3], (uint32_t)ctx->gpr[31]);
    PS3_DIAG(guest_stack, ctx, "stuck-caller");
    fflush(stderr);
    exit(3);
}

// The last unresolved target of this thread, how often it came back to back
// since its report, and the call count at its last occurrence. A target that
// comes back after other calls of the thread (a game calling it once per
// frame) starts its count again; only a tight loop reaches the limit.
constinit thread_local uint32_t t_unres_last = 0xFFFFFFFF;
constinit thread_local uint32_t t_unres_streak = 0;
constinit thread_local uint32_t t_unres_seq = 0;
std::atomic<uint32_t> s_stuckmax{0};
std::atomic<bool> s_hint_said{false};

[[gnu::noinline, gnu::cold]] void unresolved_path(ppu_context* ctx, const icall_cfg& c) {
    // The checks look at ctr even when an override gave the target.
    uint32_t t = (uint32_t)ctx->ctr;
    bool garbage = t >= 0x10000000 && t < 0x30000000;
    if (c.noop_bad && ((t & 3) != 0 || t < 0x10000 || t >= 0x40000000)) garbage = true;
    if (garbage) {
        if (ps3_cap_first(&s_cap_garbage, 12))
            fprintf(stderr, "[ppu] garbage vcall -> 0x%08X this=0x%08X (uninit/stale object) -- no-op, r3=0\n", t,
                    (uint32_t)ctx->gpr[3]);
        ctx->gpr[3] = 0;
        return;
    }
    uint32_t stuckmax = s_stuckmax.load(std::memory_order_relaxed);
    if (stuckmax == 0) {
        stuckmax = (uint32_t)ps3_env_u64("PPU_STUCKMAX", 2000);
        s_stuckmax.store(stuckmax, std::memory_order_relaxed);
    }
    uint32_t seq = g_ppu_call_seq;
    if (t == t_unres_last) {
        bool back_to_back = seq - t_unres_seq == 1;
        t_unres_seq = seq;
        if (!back_to_back) {
            t_unres_streak = 0;
            return;
        }
        if (++t_unres_streak == stuckmax) stuck_exit(ctx, t, stuckmax);
        return;
    }
    t_unres_last = t;
    t_unres_streak = 0;
    t_unres_seq = seq;
    fprintf(stderr, "[ppu] unresolved indirect call -> 0x%08X (tid=%llu lr=0x%08X)\n", t,
            (unsigned long long)ctx->tid, (uint32_t)ctx->lr);
    if (!s_hint_said.load(std::memory_order_relaxed)) {
        if (ps3_hle_count() == 0) {
            if (!s_hint_said.exchange(true))
                fputs("       ^ no HLE handlers are registered, so this is almost certainly\n"
                      "         a firmware import rather than guest code. Run\n"
                      "         tools/gen_hle_nids and build its output into the port.\n",
                      stderr);
        } else if (t == 0x39800000) {
            if (!s_hint_said.exchange(true))
                fputs("       ^ 0x39800000 is the instruction word `li r12,0`, not an address: the\n"
                      "         call went through a firmware import stub translated literally.\n"
                      "         Regenerate the stubs so that they call the firmware dispatcher.\n",
                      stderr);
        }
    }
    if (ps3_cap_first(&s_cap_dump, 3)) PS3_DIAG(unresolved_dump, ctx, t);
}

// Lowers the depth counters however the call ends.
struct depth_scope {
    depth_scope() {
        g_dispatch_depth++;
        g_vcall_sp++;
    }
    ~depth_scope() {
        if (g_vcall_sp > 0) g_vcall_sp--;
        g_dispatch_depth--;
    }
};

[[gnu::noinline, gnu::cold]] void depth_capped(uint32_t target) {
    if (ps3_cap_first(&s_cap_depth, 8))
        fprintf(stderr, "[ppu] recursion cap @0x%08X depth=%d -- skipping\n", target, g_dispatch_depth);
}

inline void call_target(ppu_context* ctx, ppu_fn fn, uint32_t target, const icall_cfg& c) {
    if (__builtin_expect(g_dispatch_depth >= PPU_DISPATCH_DEPTH_CAP, 0)) return depth_capped(target);
    depth_scope depth;
    uint64_t toc = (uint32_t)ctx->gpr[2];
    fn(ctx);
    while (ppu_fn next = g_trampoline_fn) {
        g_trampoline_fn = nullptr;
        if (__builtin_expect(c.tocfix, 0)) ctx->gpr[2] = toc;
        next(ctx);
    }
    if (__builtin_expect(c.diag & PPU_CALLDIAG_RETWATCH, 0)) PS3_DIAG(call_retwatch, ctx, target);
}

void not_registered(ppu_context* ctx, uint32_t target, const icall_cfg& c);

inline void dispatch(ppu_context* ctx, const icall_cfg& c) {
    g_active_ctx = ctx;
    g_ppu_call_seq++;
    uint32_t target = (uint32_t)ctx->ctr;
    if (__builtin_expect(c.diag & PPU_CALLDIAG_RECORD, 0)) PS3_DIAG(call_record, ctx, target);
    if (__builtin_expect(g_icall_target_set, 0)) {
        target = g_icall_target;
        g_icall_target_set = 0;
    }
    if (__builtin_expect(c.diag & PPU_CALLDIAG_TRACE, 0)) PS3_DIAG(call_trace, ctx, target);
    if (__builtin_expect(target == 0, 0)) {
        target = null_path(ctx, c);
        if (!target) return;
    }
    if (__builtin_expect(c.diag & PPU_CALLDIAG_RANGES, 0)) PS3_DIAG(call_ranges, ctx, target);
    if (ppu_fn fn = ppu_lookup_function(target)) return call_target(ctx, fn, target, c);
    not_registered(ctx, target, c);
}

// A target without a function: a descriptor read with code address and TOC
// swapped (r2 holds the function), or an unresolved call.
[[gnu::noinline, gnu::cold]] void not_registered(ppu_context* ctx, uint32_t target, const icall_cfg& c) {
    uint32_t r2 = (uint32_t)ctx->gpr[2];
    ppu_fn fn = ppu_lookup_function(r2);
    if (!fn) return unresolved_path(ctx, c);
    if (ps3_cap_first(&s_cap_swap, 8))
        fprintf(stderr, "[ppu] OPD-swap fixup: ctr=0x%08X not a func, using r2=0x%08X\n", target, r2);
    ctx->gpr[2] = target;
    ctx->ctr = r2;
    call_target(ctx, fn, r2, c);
}

}  // namespace

void ps3_indirect_call_impl(ppu_context* ctx) { dispatch(ctx, cfg()); }

void ps3_indirect_call(ppu_context* ctx) {
    const icall_cfg& c = cfg();
    if (__builtin_expect(c.wrap == WRAP_NONE, 1)) return dispatch(ctx, c);
    if (c.wrap == WRAP_GATE) {
        uint32_t target = g_icall_target_set ? g_icall_target : (uint32_t)ctx->ctr;
        PS3_DIAG(call_hist, ctx, target, 0);
        dispatch(ctx, c);
        PS3_DIAG(call_hist, ctx, target, 1);
        return;
    }
    PS3_DIAG(cscheck_call, ctx, ps3_indirect_call_impl);
}

void ps3_indirect_call_to(ppu_context* ctx, uint32_t target) {
    g_icall_target = target;
    g_icall_target_set = 1;
    ps3_indirect_call(ctx);
}

void ppu_unlifted_stub(uint32_t addr) {
    if (ps3_cap_first(&s_cap_unlifted, 20)) fprintf(stderr, "[ppu] call to unlifted function 0x%08X\n", addr);
}

void ppu_trap(uint32_t addr, uint32_t func) {
    fprintf(stderr, "[ppu] trap at 0x%08X in func_%08X\n", addr, func);
    fflush(stderr);
    exit(PPU_TRAP_EXIT_STATUS);
}
