// Local-store access as generated code makes it, shared by the runtime's
// accessors and the generated-code header: quadwords at the address masked
// with 0x3FFF0, the four bytes of each lane reversed, with the probe and
// watch tests around them. Also big-endian words and bytes for the
// runtime's own reads.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_diag.h"
#include "runtime/spu/spu_profile.h"

static inline uint32_t spu_ls_be32(const spu_context* ctx, uint32_t lsa) {
    uint32_t v;
    memcpy(&v, ctx->ls_ptr + (lsa & 0x3FFFC), 4);
    return __builtin_bswap32(v);
}

static inline uint8_t spu_ls_byte(const spu_context* ctx, uint32_t lsa) { return ctx->ls_ptr[lsa & 0x3FFFF]; }

// The load with its probes and watch tests.
static inline void spu_ls_load_probing(spu_context* ctx, uint32_t addr, uint32_t out[4]) {
    if (spu_diag_word(&g_spu_ls_probe) || (ctx->image_id == g_spu_profile.jm_image && ctx->pm_mode))
        spu_ls_read_probe(ctx, addr);
    uint32_t masked = addr & 0x3FFF0;
    const uint8_t* p = ctx->ls_ptr + masked;
    if (spu_diag_word(&g_spu_ls_watch_n))
        spu_ls_watch_slow(masked, 0, p, ctx->pc & 0x3FFFF, ctx->gpr[0][0] & 0x3FFFF);
    uint32_t w[4];
    memcpy(w, p, 16);
    for (int i = 0; i < 4; i++) out[i] = __builtin_bswap32(w[i]);
}

// The store with its probes and watch tests.
static inline void spu_ls_store_probing(spu_context* ctx, uint32_t addr, const uint32_t in[4]) {
    uint32_t masked = addr & 0x3FFF0;
    if (masked == g_spu_profile.jm_code_base_ls && ctx->image_id == g_spu_profile.jm_image && ctx->pm_mode)
        spu_ls_write_probe_pre(ctx, (uint64_t)in[1] << 32 | in[0], (uint64_t)in[3] << 32 | in[2]);
    uint8_t* p = ctx->ls_ptr + masked;
    uint32_t w[4];
    for (int i = 0; i < 4; i++) w[i] = __builtin_bswap32(in[i]);
    memcpy(p, w, 16);
    if (spu_diag_word(&g_spu_ls_watch_n))
        spu_ls_watch_slow(masked, 1, p, ctx->pc & 0x3FFFF, ctx->gpr[0][0] & 0x3FFFF);
    if (spu_diag_word(&g_spu_smc_watch)) spu_ls_write_probe_smc(ctx, masked, p);
}

// Lanes 0-1 and 2-3 of a quadword, returned in registers.
struct spu_ls_lanes {
    uint64_t lo, hi;
};
// The probing forms, out of line, so that an access with every probe off
// makes no call and keeps its lanes in registers. The accessors are always
// inlined whole: a split-off probing part would take the lanes by address.
__attribute__((cold)) spu_ls_lanes spu_ls_load_probed(spu_context* ctx, uint32_t addr);
__attribute__((cold)) void spu_ls_store_probed(spu_context* ctx, uint32_t addr, uint64_t lanes01, uint64_t lanes23);

// Whether the job manager's policy module runs in the context: its loads
// and code-base stores are probed.
static inline bool spu_ls_jm_policy(const spu_context* ctx) {
    return ctx->pm_mode && ctx->image_id == g_spu_profile.jm_image;
}

// Loads the quadword at `addr` (unmasked, as computed) into `out` lanes.
__attribute__((always_inline)) static inline void spu_ls_load(spu_context* ctx, uint32_t addr,
                                                              uint32_t out[4]) {
    if (__builtin_expect((spu_diag_word(&g_spu_ls_probe) | spu_diag_word(&g_spu_ls_watch_n)) != 0, 0) ||
        __builtin_expect(spu_ls_jm_policy(ctx), 0)) {
        const spu_ls_lanes q = spu_ls_load_probed(ctx, addr);
        out[0] = (uint32_t)q.lo, out[1] = (uint32_t)(q.lo >> 32);
        out[2] = (uint32_t)q.hi, out[3] = (uint32_t)(q.hi >> 32);
        return;
    }
    uint32_t w[4];
    memcpy(w, ctx->ls_ptr + (addr & 0x3FFF0), 16);
    for (int i = 0; i < 4; i++) out[i] = __builtin_bswap32(w[i]);
}

// Stores register lanes `in` at `addr`.
__attribute__((always_inline)) static inline void spu_ls_store(spu_context* ctx, uint32_t addr,
                                                               const uint32_t in[4]) {
    if (__builtin_expect((spu_diag_word(&g_spu_ls_watch_n) | spu_diag_word(&g_spu_smc_watch)) != 0, 0) ||
        __builtin_expect(spu_ls_jm_policy(ctx), 0))
        return spu_ls_store_probed(ctx, addr, (uint64_t)in[1] << 32 | in[0], (uint64_t)in[3] << 32 | in[2]);
    uint32_t w[4];
    for (int i = 0; i < 4; i++) w[i] = __builtin_bswap32(in[i]);
    memcpy(ctx->ls_ptr + (addr & 0x3FFF0), w, 16);
}
