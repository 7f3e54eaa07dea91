// The inline forms of the rotate-and-mask instructions that the generator
// writes instead of the helpers of ppu_int.h: with the shift and the mask
// known at generation time, a rotate whose wrapped-around bits the mask
// clears is a plain shift (sldi, srdi, slwi, srwi, clrldi and the like), and
// the host compiler sees it as one. Each gives exactly the helper's result.
#pragma once

static inline uint64_t ppu_inl_rldicl(uint64_t s, unsigned sh, unsigned mb) {
    const uint64_t m = ppu_mask64(mb, 63);
    if (sh == 0) return s & m;
    if (mb >= 64 - sh) return (s >> (64 - sh)) & m;
    return ppu_rldicl(s, sh, mb);
}

static inline uint64_t ppu_inl_rldicr(uint64_t s, unsigned sh, unsigned me) {
    const uint64_t m = ppu_mask64(0, me);
    if (63 - me >= sh) return (s << sh) & m;
    return ppu_rldicr(s, sh, me);
}

// The mask ends sh bits above the bottom: unless it wraps, the wrapped bits
// are cleared.
static inline uint64_t ppu_inl_rldic(uint64_t s, unsigned sh, unsigned mb) {
    if (mb <= 63 - sh) return (s << sh) & ppu_mask64(mb, 63 - sh);
    return ppu_rldic(s, sh, mb);
}

// A mask that does not wrap lies in the low word: the rotated word under it.
// slwi and srwi are the host's word shifts, whose results need no mask.
static inline uint64_t ppu_inl_rlwinm(uint64_t s, unsigned sh, unsigned mb, unsigned me) {
    if (mb > me) return ppu_rlwinm(s, sh, mb, me);
    const uint64_t w = (uint32_t)s, m = ppu_mask64(mb + 32, me + 32);
    if (sh == 0) return w & m;
    if (mb == 0 && me == 31 - sh) return (uint32_t)((uint32_t)s << sh);
    if (me == 31 && mb == 32 - sh) return (uint32_t)s >> mb;
    if (31 - me >= sh) return (w << sh) & m;
    if (31 - mb < sh) return (w >> (32 - sh)) & m;
    return ppu_rlwinm(s, sh, mb, me);
}
