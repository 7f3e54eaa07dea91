// What generated SPU code is written against: one header for every
// generated file and every hand-written region.
//
// A region function takes the context and returns nothing. It reaches the
// local store only through ls_ptr, leaves by chaining (pc and the slot),
// by an indirect branch, a stop or a halt, and calls through the drain.
// Nothing it holds across a runtime call needs undoing, since a halt, a
// restart or an interrupt return unwinds past its frame.
//
// Element numbering: SPU word w is lane w; SPU halfword h is host halfword
// h ^ 1; SPU byte b is host byte (b & 12) | (3 - (b & 3)); SPU doubleword d
// is lanes 2d (high) and 2d + 1 (low).
//
// Per file (this header's statics): the count of spu_unsupported reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/spu/spu_call.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_float.h"
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_ls.h"

// Host byte and halfword of SPU byte b, halfword h of a register.
static inline uint32_t spu_gen_byte_index(uint32_t b) { return (b & 12) | (3 - (b & 3)); }
static inline uint32_t spu_gen_half_index(uint32_t h) { return h ^ 1; }
static inline uint8_t* spu_gen_reg_byte(spu_context* ctx, uint32_t r, uint32_t b) {
    return reinterpret_cast<uint8_t*>(ctx->gpr[r]) + spu_gen_byte_index(b);
}
static inline uint16_t* spu_gen_reg_half(spu_context* ctx, uint32_t r, uint32_t h) {
    return reinterpret_cast<uint16_t*>(ctx->gpr[r]) + spu_gen_half_index(h);
}

// lqd/lqx/lqa/lqr with the address as computed (the probe sees it unmasked).
static inline void spu_gen_lq(spu_context* ctx, uint32_t rt, uint32_t addr) { spu_ls_load(ctx, addr, ctx->gpr[rt]); }
// stqd/stqx/stqa/stqr.
static inline void spu_gen_stq(spu_context* ctx, uint32_t rt, uint32_t addr) { spu_ls_store(ctx, addr, ctx->gpr[rt]); }

// Chaining: the next region and its LS address.
static inline void spu_gen_chain(spu_context* ctx, uint32_t target, spu_fn next) {
    ctx->pc = target;
    g_spu_trampoline_fn = next;
}

// Interrupt flags of an indirect branch (the instruction's E and D bits).
constexpr uint32_t SPU_GEN_IRQ_E = 0x00040000;
constexpr uint32_t SPU_GEN_IRQ_D = 0x00080000;

// bi and the taken side of biz/binz/bihz/bihnz: `target` is lane 0 of the
// register, `flags` the instruction's interrupt flags. Without a flag, a
// branch inside a call leaves the slot empty: it is the callee returning,
// and the caller's drain finds pc at its return address.
static inline void spu_gen_bi(spu_context* ctx, uint32_t target, uint32_t flags) {
    if (flags & SPU_GEN_IRQ_E) ctx->int_enabled = 1;
    else if (flags & SPU_GEN_IRQ_D) ctx->int_enabled = 0;
    ctx->pc = target;
    if ((flags & (SPU_GEN_IRQ_E | SPU_GEN_IRQ_D)) || ctx->call_depth == 0) g_spu_trampoline_fn = spu_indirect_branch;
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

// sync, dsync: a full barrier. The thread sanitizer does not model fences
// and warns about them; it still sees the atomics.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
static inline void spu_gen_sync(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Single precision. Exact mode follows the SPU's rules (the fast path and
// fix-ups of spu_float.h); host mode is the host's IEEE single arithmetic
// under the default environment, the fused forms a multiply and a
// separately rounded add.
static inline spu_q spu_gen_q(const spu_context* ctx, uint32_t r) {
    spu_q v;
    memcpy(v.w, ctx->gpr[r], 16);
    return v;
}
static inline void spu_gen_set(spu_context* ctx, uint32_t r, const spu_q& v) { memcpy(ctx->gpr[r], v.w, 16); }

static inline void spu_gen_fa(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_sf_add_regs(ctx->gpr[a], ctx->gpr[b], 0, ctx->gpr[t]);
}
static inline void spu_gen_fs(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_sf_add_regs(ctx->gpr[a], ctx->gpr[b], 0x80000000u, ctx->gpr[t]);
}
static inline void spu_gen_fm(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_sf_mul_regs(ctx->gpr[a], ctx->gpr[b], ctx->gpr[t]);
}
// t = a * b + c; fms: a * b - c; fnms: c - a * b, as (-a) * b + c.
static inline void spu_gen_fma(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b, uint32_t c) {
    spu_sf_madd_regs(ctx->gpr[a], ctx->gpr[b], ctx->gpr[c], 0, 0, ctx->gpr[t]);
}
static inline void spu_gen_fms(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b, uint32_t c) {
    spu_sf_madd_regs(ctx->gpr[a], ctx->gpr[b], ctx->gpr[c], 0, 0x80000000u, ctx->gpr[t]);
}
static inline void spu_gen_fnms(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b, uint32_t c) {
    spu_sf_madd_regs(ctx->gpr[a], ctx->gpr[b], ctx->gpr[c], 0x80000000u, 0, ctx->gpr[t]);
}

// Host mode on the host's single-precision vectors. The fused forms are a
// product and a separately rounded sum: two statements, which the compiler
// does not contract into one fused operation.
typedef float spu_gen_v4f __attribute__((vector_size(16)));
static inline spu_gen_v4f spu_gen_host_lanes(const spu_context* ctx, uint32_t r) {
    spu_gen_v4f v;
    memcpy(&v, ctx->gpr[r], 16);
    return v;
}
static inline void spu_gen_fa_host(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_gen_v4f r = spu_gen_host_lanes(ctx, a) + spu_gen_host_lanes(ctx, b);
    memcpy(ctx->gpr[t], &r, 16);
}
static inline void spu_gen_fs_host(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_gen_v4f r = spu_gen_host_lanes(ctx, a) - spu_gen_host_lanes(ctx, b);
    memcpy(ctx->gpr[t], &r, 16);
}
static inline void spu_gen_fm_host(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_gen_v4f r = spu_gen_host_lanes(ctx, a) * spu_gen_host_lanes(ctx, b);
    memcpy(ctx->gpr[t], &r, 16);
}
// neg_p negates the product, neg_c the addend.
static inline void spu_gen_fmadd_host(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b, uint32_t c, bool neg_p,
                                      bool neg_c) {
    spu_gen_v4f p = spu_gen_host_lanes(ctx, a) * spu_gen_host_lanes(ctx, b);
    spu_gen_v4f z = spu_gen_host_lanes(ctx, c);
    spu_gen_v4f r = (neg_p ? -p : p);
    r = r + (neg_c ? -z : z);
    memcpy(ctx->gpr[t], &r, 16);
}
static inline void spu_gen_fma_host(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b, uint32_t c) {
    spu_gen_fmadd_host(ctx, t, a, b, c, false, false);
}
static inline void spu_gen_fms_host(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b, uint32_t c) {
    spu_gen_fmadd_host(ctx, t, a, b, c, false, true);
}
static inline void spu_gen_fnms_host(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b, uint32_t c) {
    spu_gen_fmadd_host(ctx, t, a, b, c, true, false);
}

// Conversions with the raw immediate (173 / 155: no scale). Host mode
// converts an unscaled csflt with the host, which rounds to nearest even.
static inline void spu_gen_cflts(spu_context* ctx, uint32_t t, uint32_t a, uint32_t i8) {
    spu_gen_set(ctx, t, spu_cflts(spu_gen_q(ctx, a), i8));
}
static inline void spu_gen_cfltu(spu_context* ctx, uint32_t t, uint32_t a, uint32_t i8) {
    spu_gen_set(ctx, t, spu_cfltu(spu_gen_q(ctx, a), i8));
}
static inline void spu_gen_csflt(spu_context* ctx, uint32_t t, uint32_t a, uint32_t i8) {
    spu_gen_set(ctx, t, spu_csflt(spu_gen_q(ctx, a), i8));
}
static inline void spu_gen_csflt_host(spu_context* ctx, uint32_t t, uint32_t a, uint32_t i8) {
    if (i8 != 155) return spu_gen_csflt(ctx, t, a, i8);
    float f[4];
    for (int i = 0; i < 4; i++) f[i] = (float)(int32_t)ctx->gpr[a][i];
    memcpy(ctx->gpr[t], f, 16);
}
static inline void spu_gen_cuflt(spu_context* ctx, uint32_t t, uint32_t a, uint32_t i8) {
    spu_gen_set(ctx, t, spu_cuflt(spu_gen_q(ctx, a), i8));
}

// Estimates and compares (both modes: integer images of the lanes).
static inline void spu_gen_frest(spu_context* ctx, uint32_t t, uint32_t a) {
    spu_gen_set(ctx, t, spu_frest(spu_gen_q(ctx, a)));
}
static inline void spu_gen_frsqest(spu_context* ctx, uint32_t t, uint32_t a) {
    spu_gen_set(ctx, t, spu_frsqest(spu_gen_q(ctx, a)));
}
static inline void spu_gen_fi(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_gen_set(ctx, t, spu_fi(spu_gen_q(ctx, a), spu_gen_q(ctx, b)));
}
static inline void spu_gen_fcgt(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_gen_set(ctx, t, spu_fcgt(spu_gen_q(ctx, a), spu_gen_q(ctx, b)));
}
static inline void spu_gen_fceq(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_gen_set(ctx, t, spu_fceq(spu_gen_q(ctx, a), spu_gen_q(ctx, b)));
}
static inline void spu_gen_fcmgt(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_gen_set(ctx, t, spu_fcmgt(spu_gen_q(ctx, a), spu_gen_q(ctx, b)));
}
static inline void spu_gen_fcmeq(spu_context* ctx, uint32_t t, uint32_t a, uint32_t b) {
    spu_gen_set(ctx, t, spu_fcmeq(spu_gen_q(ctx, a), spu_gen_q(ctx, b)));
}

// An instruction word without a translation: reported (64 per file), then
// skipped.
[[maybe_unused]] static std::atomic<int> s_spu_unsupported_count{0};
[[maybe_unused]] static void spu_unsupported(uint32_t lsa) {
    if (s_spu_unsupported_count.load(std::memory_order_relaxed) >= 64) return;
    if (s_spu_unsupported_count.fetch_add(1, std::memory_order_relaxed) >= 64) return;
    fprintf(stderr, "[spu] UNSUPPORTED %s at LS 0x%05X -- executed, result is wrong from here\n", ".word", lsa);
    fflush(stderr);
}
