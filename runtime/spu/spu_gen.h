// What generated SPU code is written against: one header for every
// generated file and every hand-written region. Each file that includes it
// holds its own copies of these helpers (and of spu_unsupported's counter).
//
// A region function takes the context and returns nothing. It reaches the
// local store only through ls_ptr, leaves by chaining (pc and the slot),
// by an indirect branch, a stop or a halt, and calls through the drain.
// Nothing it holds across a runtime call needs undoing, since a halt, a
// restart or an interrupt return unwinds past its frame.
//
// Generated code keeps the registers a region uses in host locals
// (spu_gen_get), computes with the operations of runtime/spu/spu_ops.h, and
// stores the ones it wrote back (spu_gen_put) before every call into the
// runtime or another region and before it leaves; after a call it reads
// them again. The sequences below that take only the context work on `gpr`.
//
// Element numbering: SPU word w is lane w; SPU halfword h is host halfword
// h ^ 1; SPU byte b is host byte (b & 12) | (3 - (b & 3)); SPU doubleword d
// is lanes 2d (high) and 2d + 1 (low).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/core/spu_image_table.h"
#include "runtime/spu/spu_call.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_isa.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_ops.h"
#include "runtime/spu/spu_registry.h"

// Host byte and halfword of SPU byte b, halfword h of a register.
static inline uint32_t spu_gen_byte_index(uint32_t b) { return (b & 12) | (3 - (b & 3)); }
static inline uint32_t spu_gen_half_index(uint32_t h) { return h ^ 1; }
static inline uint8_t* spu_gen_reg_byte(spu_context* ctx, uint32_t r, uint32_t b) {
    return reinterpret_cast<uint8_t*>(ctx->gpr[r]) + spu_gen_byte_index(b);
}
static inline uint16_t* spu_gen_reg_half(spu_context* ctx, uint32_t r, uint32_t h) {
    return reinterpret_cast<uint16_t*>(ctx->gpr[r]) + spu_gen_half_index(h);
}

// A register's value, and its store back into the context.
static inline spu_v spu_gen_get(const spu_context* ctx, uint32_t r) {
    spu_v v;
    memcpy(&v, ctx->gpr[r], 16);
    return v;
}
static inline void spu_gen_put(spu_context* ctx, uint32_t r, spu_v v) { memcpy(ctx->gpr[r], &v, 16); }

// ---- The local store ------------------------------------------------------------------------

// Whether a load or a store must take the probing road (a probe, the watch
// or the job manager's policy module): one load and one untaken branch each
// when all are off. The probing road is a call into the runtime.
static inline bool spu_gen_load_probed(const spu_context* ctx) {
    return __builtin_expect((spu_diag_word(&g_spu_ls_probe) | spu_diag_word(&g_spu_ls_watch_n)) != 0, 0) ||
           __builtin_expect(spu_ls_jm_policy(ctx), 0);
}
static inline bool spu_gen_store_probed(const spu_context* ctx) {
    return __builtin_expect((spu_diag_word(&g_spu_ls_watch_n) | spu_diag_word(&g_spu_smc_watch)) != 0, 0) ||
           __builtin_expect(spu_ls_jm_policy(ctx), 0);
}
// The quadword at addr & 0x3FFF0, each lane's four bytes reversed.
static inline spu_v spu_gen_ls_get(const spu_context* ctx, uint32_t addr) {
    spu_vb b;
    memcpy(&b, ctx->ls_ptr + (addr & 0x3FFF0), 16);
    return (spu_v)__builtin_shufflevector(b, b, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}
static inline void spu_gen_ls_put(spu_context* ctx, uint32_t addr, spu_v v) {
    const spu_vb b = (spu_vb)v;
    const spu_vb s = __builtin_shufflevector(b, b, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    memcpy(ctx->ls_ptr + (addr & 0x3FFF0), &s, 16);
}
// The probing road (the registers stored back first).
static inline spu_v spu_gen_ls_get_probed(spu_context* ctx, uint32_t addr) {
    const spu_ls_lanes q = spu_ls_load_probed(ctx, addr);
    return spu_v{(uint32_t)q.lo, (uint32_t)(q.lo >> 32), (uint32_t)q.hi, (uint32_t)(q.hi >> 32)};
}
static inline void spu_gen_ls_put_probed(spu_context* ctx, uint32_t addr, spu_v v) {
    spu_ls_store_probed(ctx, addr, (uint64_t)v[1] << 32 | v[0], (uint64_t)v[3] << 32 | v[2]);
}

// lqd/lqx/lqa/lqr and stqd/stqx/stqa/stqr on the context's registers, with
// the address as computed (the probes see it unmasked).
static inline void spu_gen_lq(spu_context* ctx, uint32_t rt, uint32_t addr) { spu_ls_load(ctx, addr, ctx->gpr[rt]); }
static inline void spu_gen_stq(spu_context* ctx, uint32_t rt, uint32_t addr) { spu_ls_store(ctx, addr, ctx->gpr[rt]); }

// ---- Channels -------------------------------------------------------------------------------

static inline spu_v spu_gen_rdch(spu_context* ctx, int channel) { return spu_v_of(spu_rdch(ctx, channel)); }
static inline void spu_gen_wrch(spu_context* ctx, int channel, spu_v v) {
    spu_wrch(ctx, channel, (uint64_t)v[1] << 32 | v[0], (uint64_t)v[3] << 32 | v[2]);
}

// ---- Control ----------------------------------------------------------------------------------

// Chaining: the next region and its LS address.
static inline void spu_gen_chain(spu_context* ctx, uint32_t target, spu_fn next) {
    ctx->pc = target;
    g_spu_trampoline_fn = next;
}

// Interrupt flags of an indirect branch (the instruction's E and D bits).
constexpr uint32_t SPU_GEN_IRQ_E = SPU_ISA_FLAG_E;
constexpr uint32_t SPU_GEN_IRQ_D = SPU_ISA_FLAG_D;

// The interrupt flags of a taken indirect branch or call.
static inline void spu_gen_irq_flags(spu_context* ctx, uint32_t flags) {
    if (flags & SPU_GEN_IRQ_E) ctx->int_enabled = 1;
    else if (flags & SPU_GEN_IRQ_D) ctx->int_enabled = 0;
}

// bi and the taken side of biz/binz/bihz/bihnz: `target` is lane 0 of the
// register, `flags` the instruction's interrupt flags. Without a flag, a
// branch inside a call leaves the slot empty: it is the callee returning,
// and the caller's drain finds pc at its return address.
static inline void spu_gen_bi(spu_context* ctx, uint32_t target, uint32_t flags) {
    spu_gen_irq_flags(ctx, flags);
    ctx->pc = target;
    if ((flags & (SPU_GEN_IRQ_E | SPU_GEN_IRQ_D)) || ctx->call_depth == 0) g_spu_trampoline_fn = spu_indirect_branch;
}

// iret: back to srr0 through the resolver, which restores the registers
// of the interrupt it returns from.
static inline void spu_gen_iret(spu_context* ctx, uint32_t flags) {
    spu_gen_irq_flags(ctx, flags);
    ctx->pc = ctx->srr0;
    g_spu_trampoline_fn = spu_indirect_branch;
}

// Whether an enabled SPU event is pending (bisled branches then).
static inline bool spu_gen_event_pending(const spu_context* ctx) {
    return (__atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED) & ctx->event_mask) != 0;
}

// brsl/brasl: link register t, return address ret, the callee's region.
static inline void spu_gen_call(spu_context* ctx, uint32_t t, uint32_t ret, spu_fn callee) {
    ctx->gpr[t][0] = ret;
    ctx->gpr[t][1] = ctx->gpr[t][2] = ctx->gpr[t][3] = 0;
    int32_t saved = ctx->image_id;
    ctx->call_depth++;
    callee(ctx);
    spu_drain_call(ctx, ret);
    ctx->call_depth--;
    spu_img_restore(ctx, saved);
}

// bisl: `target` is lane 0 of the target register, read before the link.
static inline void spu_gen_call_indirect(spu_context* ctx, uint32_t t, uint32_t target, uint32_t ret) {
    ctx->gpr[t][0] = ret;
    ctx->gpr[t][1] = ctx->gpr[t][2] = ctx->gpr[t][3] = 0;
    int32_t saved = ctx->image_id;
    ctx->pc = target;
    ctx->call_depth++;
    spu_indirect_branch(ctx);
    spu_drain_call(ctx, ret);
    ctx->call_depth--;
    spu_img_restore(ctx, saved);
}

// brsl to the next instruction: only reads the PC.
static inline void spu_gen_link(spu_context* ctx, uint32_t t, uint32_t ret) {
    ctx->gpr[t][0] = ret;
    ctx->gpr[t][1] = ctx->gpr[t][2] = ctx->gpr[t][3] = 0;
}

// status and stop_code in one 8-byte store.
static inline void spu_gen_store_stop(spu_context* ctx, uint32_t code) {
    uint64_t v = (uint64_t)code << 32 | 2u;
    memcpy(reinterpret_cast<char*>(ctx) + offsetof(spu_context, status), &v, 8);
}

// The ending stop (every code but 0x110): the region returns right after.
static inline void spu_gen_stop(spu_context* ctx, uint32_t code) {
    spu_gen_store_stop(ctx, code);
    spu_stop(ctx);
}

// The resuming stop (0x110): true when the service lets the SPU go on with
// the next instruction; otherwise the region returns with the slot empty.
static inline bool spu_gen_stop_resume(spu_context* ctx, uint32_t code) {
    spu_gen_store_stop(ctx, code);
    spu_stop(ctx);
    return ctx->status == 1;
}

// A taken halt-if: the report (mnemonic and LS address fixed in the text),
// status 4, then the halt; the region returns if the halt does.
#define SPU_GEN_HALT(ctx, mnemonic, addr5)                                                   \
    do {                                                                                     \
        fprintf(stderr, "[spu] HALT-ASSERT " mnemonic " pc=0x" addr5 " img=%d\n", (ctx)->image_id); \
        (ctx)->status = 4;                                                                   \
        spu_halt(ctx);                                                                       \
        return;                                                                              \
    } while (0)

// An instruction word without a translation: reported (64 per file), then
// skipped.
[[maybe_unused]] static std::atomic<int> s_spu_unsupported_count{0};
[[maybe_unused]] static void spu_unsupported(uint32_t lsa) {
    if (s_spu_unsupported_count.load(std::memory_order_relaxed) >= 64) return;
    if (s_spu_unsupported_count.fetch_add(1, std::memory_order_relaxed) >= 64) return;
    fprintf(stderr, "[spu] UNSUPPORTED %s at LS 0x%05X -- executed, result is wrong from here\n", ".word", lsa);
    fflush(stderr);
}
