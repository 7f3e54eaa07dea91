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

// Loads the quadword at `addr` (unmasked, as computed) into `out` lanes.
static inline void spu_ls_load(spu_context* ctx, uint32_t addr, uint32_t out[4]) {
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

// Stores register lanes `in` at `addr`.
static inline void spu_ls_store(spu_context* ctx, uint32_t addr, const uint32_t in[4]) {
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
