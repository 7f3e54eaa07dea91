// What each computing SPU instruction does to register values: one
// function per operation of the instruction table (runtime/spu/spu_isa.h),
// spu_op_<fn>, on host vectors. The interpreter and the generated code call
// the same functions; in generated code they inline, and an immediate
// operand folds into a constant.
//
// A register value is four 32-bit lanes in host order, lane 0 the preferred
// word. SPU element numbering maps onto it as the generated-code contract
// says: SPU word w is lane w, SPU halfword h is host halfword h ^ 1, SPU
// byte b is host byte b ^ 3 (in memory order), SPU doubleword d is lanes
// 2d (high) and 2d + 1 (low). Element-wise operations do not care; the
// ones that move elements across a register use this map.
//
// Single precision has two sets: spu_op_<fn> follows the SPU's rules
// (runtime/spu/spu_float.h), spu_op_<fn>_host the host's IEEE single
// arithmetic under the default environment.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_float.h"

// Register values as lanes of words, halfwords, bytes, floats and doubles
// (the float helpers' vector types).
typedef spu_sf_detail::v4u spu_v;
typedef spu_sf_detail::v4i spu_vi;
typedef uint16_t spu_vh __attribute__((vector_size(16)));
typedef int16_t spu_vhs __attribute__((vector_size(16)));
typedef uint8_t spu_vb __attribute__((vector_size(16)));
typedef int8_t spu_vbs __attribute__((vector_size(16)));
typedef spu_sf_detail::v4f spu_vf;
typedef spu_sf_detail::v2d spu_vdf;

static inline spu_v spu_v_of(const spu_q& q) { return spu_sf_detail::load(q); }
static inline spu_q spu_q_of(spu_v v) { return spu_sf_detail::store(v); }
static inline spu_v spu_splat(uint32_t x) { return spu_v{x, x, x, x}; }
static inline spu_v spu_splat16(uint32_t x) { return spu_splat((x & 0xFFFF) * 0x10001u); }
static inline spu_v spu_splat8(uint32_t x) { return spu_splat((x & 0xFF) * 0x01010101u); }
static inline spu_v spu_preferred(uint32_t x) { return spu_v{x, 0, 0, 0}; }

namespace spu_ops_detail {

// The 128-bit number a register holds (SPU byte 0 most significant).
using u128 = unsigned __int128;
static inline u128 to128(spu_v v) { return (u128)v[0] << 96 | (u128)v[1] << 64 | (u128)v[2] << 32 | v[3]; }
static inline spu_v from128(u128 x) {
    return spu_v{(uint32_t)(x >> 96), (uint32_t)(x >> 64), (uint32_t)(x >> 32), (uint32_t)x};
}

// Host byte positions in SPU byte order: host byte j holds SPU byte j ^ 3.
static inline spu_vb spu_bytes_iota() { return spu_vb{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12}; }

// The register's bytes moved by n SPU bytes towards byte 0 (left, n may
// be 0..31; bytes shifted in are 0) or rotated by n (mod 16).
static inline spu_v shift_bytes_left(spu_v a, uint32_t n) {
    const spu_vb src = spu_bytes_iota() + (uint8_t)n;  // the SPU source byte of each host byte
    const spu_vb idx = (src & 15) ^ 3;
    const spu_vb keep = (spu_vb)(src < 16);
    return (spu_v)(__builtin_shuffle((spu_vb)a, idx) & keep);
}
static inline spu_v rotate_bytes_left(spu_v a, uint32_t n) {
    const spu_vb idx = ((spu_bytes_iota() + (uint8_t)n) & 15) ^ 3;
    return (spu_v)__builtin_shuffle((spu_vb)a, idx);
}
static inline spu_v shift_bytes_right(spu_v a, uint32_t n) {
    const spu_vb src = spu_bytes_iota() - (uint8_t)n;
    const spu_vb idx = (src & 15) ^ 3;
    const spu_vb keep = (spu_vb)(src < 16);  // wrapped below 0: out of range
    return (spu_v)(__builtin_shuffle((spu_vb)a, idx) & keep);
}

// The identity insertion control with `n` SPU bytes at (addr & 15 & -n)
// replaced by the insertion pattern starting at `first`.
static inline spu_v insertion(uint32_t addr, uint32_t n, uint32_t first) {
    spu_v r = {0x10111213, 0x14151617, 0x18191A1B, 0x1C1D1E1F};
    const uint32_t at = addr & 0xF & ~(n - 1);
    for (uint32_t k = 0; k < n; k++) {
        const uint32_t b = at + k, shift = 24 - 8 * (b & 3);
        r[b >> 2] = (r[b >> 2] & ~(0xFFu << shift)) | (first + k) << shift;
    }
    return r;
}

// Both doublewords as host doubles (each pair of lanes swapped into the
// host's order) and back.
static inline spu_vdf as_doubles(spu_v v) { return (spu_vdf)__builtin_shufflevector(v, v, 1, 0, 3, 2); }

// The SPU's single-precision compare keys: a value whose exponent field is
// 0 is zero; the others compare as sign-magnitude numbers.
static inline spu_vi sf_magnitude(spu_v x) {
    const spu_vi m = (spu_vi)(x & 0x7FFFFFFFu);
    return m & ~(spu_vi)((x & 0x7F800000u) == 0);
}
static inline spu_vi sf_key(spu_v x) {
    const spu_vi m = sf_magnitude(x);
    const spu_vi neg = (spu_vi)x >> 31;
    return (m ^ neg) - neg;
}

static inline uint32_t lane_clz(uint32_t x) { return x ? (uint32_t)__builtin_clz(x) : 32; }

}  // namespace spu_ops_detail

// ---- Immediate loads ------------------------------------------------------------------

static inline spu_v spu_op_il(uint32_t i16) { return spu_splat((uint32_t)(int32_t)(int16_t)i16); }
static inline spu_v spu_op_ilh(uint32_t i16) { return spu_splat16(i16); }
static inline spu_v spu_op_ilhu(uint32_t i16) { return spu_splat(i16 << 16); }
static inline spu_v spu_op_ila(uint32_t i18) { return spu_splat(i18); }
static inline spu_v spu_op_iohl(spu_v t, uint32_t i16) { return t | (i16 & 0xFFFF); }
// SPU byte i is 0xFF when bit 15 - i of the immediate is set.
static inline spu_v spu_op_fsmbi(uint32_t i16) {
    spu_v r;
    for (int w = 0; w < 4; w++) {
        uint32_t x = 0;
        for (int k = 0; k < 4; k++) x |= ((i16 >> (15 - 4 * w - k)) & 1 ? 0xFFu : 0u) << (24 - 8 * k);
        r[w] = x;
    }
    return r;
}
static inline spu_v spu_op_zero() { return spu_v{0, 0, 0, 0}; }

// ---- Integer arithmetic -----------------------------------------------------------------

static inline spu_v spu_op_a(spu_v a, spu_v b) { return a + b; }
static inline spu_v spu_op_ah(spu_v a, spu_v b) { return (spu_v)((spu_vh)a + (spu_vh)b); }
static inline spu_v spu_op_sf(spu_v a, spu_v b) { return b - a; }
static inline spu_v spu_op_sfh(spu_v a, spu_v b) { return (spu_v)((spu_vh)b - (spu_vh)a); }
static inline spu_v spu_op_addx(spu_v a, spu_v b, spu_v t) { return a + b + (t & 1); }
static inline spu_v spu_op_sfx(spu_v a, spu_v b, spu_v t) { return b + ~a + (t & 1); }
static inline spu_v spu_op_cg(spu_v a, spu_v b) { return (spu_v)(a + b < a) & 1; }
static inline spu_v spu_op_cgx(spu_v a, spu_v b, spu_v t) {
    const spu_v s = a + b, s2 = s + (t & 1);
    return ((spu_v)(s < a) | (spu_v)(s2 < s)) & 1;
}
static inline spu_v spu_op_bg(spu_v a, spu_v b) { return (spu_v)(b >= a) & 1; }
static inline spu_v spu_op_bgx(spu_v a, spu_v b, spu_v t) {
    const spu_v borrow_in = (spu_v)((t & 1) != 0);
    return (((spu_v)(b >= a) & borrow_in) | ((spu_v)(b > a) & ~borrow_in)) & 1;
}

// Products of the low (or high) halfwords, signed unless named unsigned.
static inline spu_vi spu_lo16s(spu_v x) { return (spu_vi)(x << 16) >> 16; }
static inline spu_vi spu_hi16s(spu_v x) { return (spu_vi)x >> 16; }
static inline spu_v spu_op_mpy(spu_v a, spu_v b) { return (spu_v)(spu_lo16s(a) * spu_lo16s(b)); }
static inline spu_v spu_op_mpyu(spu_v a, spu_v b) { return (a & 0xFFFF) * (b & 0xFFFF); }
static inline spu_v spu_op_mpyh(spu_v a, spu_v b) { return ((a >> 16) * (b & 0xFFFF)) << 16; }
static inline spu_v spu_op_mpys(spu_v a, spu_v b) { return (spu_v)((spu_lo16s(a) * spu_lo16s(b)) >> 16); }
static inline spu_v spu_op_mpyhh(spu_v a, spu_v b) { return (spu_v)(spu_hi16s(a) * spu_hi16s(b)); }
static inline spu_v spu_op_mpyhha(spu_v a, spu_v b, spu_v t) { return t + spu_op_mpyhh(a, b); }
static inline spu_v spu_op_mpyhhu(spu_v a, spu_v b) { return (a >> 16) * (b >> 16); }
static inline spu_v spu_op_mpyhhau(spu_v a, spu_v b, spu_v t) { return t + spu_op_mpyhhu(a, b); }
static inline spu_v spu_op_mpya(spu_v a, spu_v b, spu_v c) { return spu_op_mpy(a, b) + c; }

// ---- Logic ---------------------------------------------------------------------------------

static inline spu_v spu_op_and(spu_v a, spu_v b) { return a & b; }
static inline spu_v spu_op_andc(spu_v a, spu_v b) { return a & ~b; }
static inline spu_v spu_op_or(spu_v a, spu_v b) { return a | b; }
static inline spu_v spu_op_orc(spu_v a, spu_v b) { return a | ~b; }
static inline spu_v spu_op_xor(spu_v a, spu_v b) { return a ^ b; }
static inline spu_v spu_op_nand(spu_v a, spu_v b) { return ~(a & b); }
static inline spu_v spu_op_nor(spu_v a, spu_v b) { return ~(a | b); }
static inline spu_v spu_op_eqv(spu_v a, spu_v b) { return ~(a ^ b); }
static inline spu_v spu_op_orx(spu_v a) { return spu_preferred(a[0] | a[1] | a[2] | a[3]); }
static inline spu_v spu_op_selb(spu_v a, spu_v b, spu_v c) { return (c & b) | (~c & a); }

// shufb: 32 source bytes, ra then rb; each control byte c picks byte
// c & 0x1F, or gives 0x00 (10xxxxxx), 0xFF (110xxxxx) or 0x80 (111xxxxx).
static inline spu_v spu_op_shufb(spu_v a, spu_v b, spu_v c) {
    const spu_vb sel = (spu_vb)c;
    const spu_vb picked = __builtin_shuffle((spu_vb)a, (spu_vb)b, (spu_vb)((sel & 0x1F) ^ 3));
    const spu_vb fixed = (spu_vb)((sel & 0x80) != 0);
    const spu_vb ones = (spu_vb)((sel & 0x40) != 0) & (0xFF ^ ((spu_vb)((sel & 0x20) != 0) & 0x7F));
    return (spu_v)((picked & ~fixed) | (ones & fixed));
}

// ---- Bit counts, masks, gathers and extensions ---------------------------------------------

static inline spu_v spu_op_clz(spu_v a) {
    using namespace spu_ops_detail;
    return spu_v{lane_clz(a[0]), lane_clz(a[1]), lane_clz(a[2]), lane_clz(a[3])};
}
static inline spu_v spu_op_cntb(spu_v a) {
    spu_vb x = (spu_vb)a;
    x = x - ((x >> 1) & 0x55);
    x = (x & 0x33) + ((x >> 2) & 0x33);
    return (spu_v)((x + (x >> 4)) & 0x0F);
}
static inline spu_v spu_op_fsm(spu_v a) {
    spu_v r;
    for (int i = 0; i < 4; i++) r[i] = (a[0] >> (3 - i)) & 1 ? 0xFFFFFFFFu : 0;
    return r;
}
static inline spu_v spu_op_fsmh(spu_v a) {
    spu_v r;
    for (int i = 0; i < 4; i++)
        r[i] = ((a[0] >> (7 - 2 * i)) & 1 ? 0xFFFF0000u : 0) | ((a[0] >> (6 - 2 * i)) & 1 ? 0xFFFFu : 0);
    return r;
}
static inline spu_v spu_op_fsmb(spu_v a) { return spu_op_fsmbi(a[0] & 0xFFFF); }
static inline spu_v spu_op_gb(spu_v a) {
    return spu_preferred((a[0] & 1) << 3 | (a[1] & 1) << 2 | (a[2] & 1) << 1 | (a[3] & 1));
}
static inline spu_v spu_op_gbh(spu_v a) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 2 | ((a[i] >> 16) & 1) << 1 | (a[i] & 1);
    return spu_preferred(v);
}
static inline spu_v spu_op_gbb(spu_v a) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 4 | ((a[i] >> 24) & 1) << 3 | ((a[i] >> 16) & 1) << 2 | ((a[i] >> 8) & 1) << 1 | (a[i] & 1);
    return spu_preferred(v);
}
static inline spu_v spu_op_avgb(spu_v a, spu_v b) {
    const spu_vb x = (spu_vb)a, y = (spu_vb)b;
    return (spu_v)((x | y) - ((x ^ y) >> 1));
}
static inline spu_v spu_op_absdb(spu_v a, spu_v b) {
    const spu_vb x = (spu_vb)a, y = (spu_vb)b;
    const spu_vb gt = (spu_vb)(x > y);
    return (spu_v)(((x - y) & gt) | ((y - x) & ~gt));
}
// Word i: the sum of rb's four bytes in the high halfword, ra's in the low.
static inline spu_v spu_op_sumb(spu_v a, spu_v b) {
    auto sum = [](spu_v x) { return (x & 0xFF) + ((x >> 8) & 0xFF) + ((x >> 16) & 0xFF) + (x >> 24); };
    return sum(b) << 16 | sum(a);
}
static inline spu_v spu_op_xsbh(spu_v a) { return (spu_v)((spu_vhs)((spu_vh)a << 8) >> 8); }
static inline spu_v spu_op_xshw(spu_v a) { return (spu_v)spu_lo16s(a); }
static inline spu_v spu_op_xswd(spu_v a) {
    return spu_v{(uint32_t)((int32_t)a[1] >> 31), a[1], (uint32_t)((int32_t)a[3] >> 31), a[3]};
}

// ---- Element shifts and rotates (counts from the second operand's elements) ----------------

static inline spu_v spu_op_shl(spu_v a, spu_v b) {
    const spu_v y = b & 0x3F;
    return (a << (y & 31)) & (spu_v)(y < 32);
}
static inline spu_v spu_op_shlh(spu_v a, spu_v b) {
    const spu_vh y = (spu_vh)b & 0x1F;
    return (spu_v)(((spu_vh)a << (y & 15)) & (spu_vh)(y < 16));
}
static inline spu_v spu_op_rot(spu_v a, spu_v b) {
    const spu_v y = b & 31;
    return (a << y) | (a >> ((32 - y) & 31));
}
static inline spu_v spu_op_roth(spu_v a, spu_v b) {
    const spu_vh x = (spu_vh)a, y = (spu_vh)b & 15;
    return (spu_v)((x << y) | (x >> ((16 - y) & 15)));
}
static inline spu_v spu_op_rotm(spu_v a, spu_v b) {
    const spu_v y = (0 - b) & 0x3F;
    return (a >> (y & 31)) & (spu_v)(y < 32);
}
static inline spu_v spu_op_rothm(spu_v a, spu_v b) {
    const spu_vh y = (0 - (spu_vh)b) & 0x1F;
    return (spu_v)(((spu_vh)a >> (y & 15)) & (spu_vh)(y < 16));
}
static inline spu_v spu_op_rotma(spu_v a, spu_v b) {
    const spu_v y = (0 - b) & 0x3F;
    const spu_v big = (spu_v)(y > 31);
    return (spu_v)((spu_vi)a >> ((y & ~big) | (31 & big)));
}
static inline spu_v spu_op_rotmah(spu_v a, spu_v b) {
    const spu_vh y = (0 - (spu_vh)b) & 0x1F;
    const spu_vh big = (spu_vh)(y > 15);
    return (spu_v)((spu_vhs)a >> (spu_vhs)((y & ~big) | (15 & big)));
}

// ---- Quadword shifts and rotates (counts from lane 0 of the second operand) ----------------

static inline spu_v spu_op_shlqbi(spu_v a, spu_v b) {
    using namespace spu_ops_detail;
    return from128(to128(a) << (b[0] & 7));
}
static inline spu_v spu_op_rotqbi(spu_v a, spu_v b) {
    using namespace spu_ops_detail;
    const unsigned s = b[0] & 7;
    const u128 x = to128(a);
    return from128(s ? (x << s) | (x >> (128 - s)) : x);
}
static inline spu_v spu_op_rotqmbi(spu_v a, spu_v b) {
    using namespace spu_ops_detail;
    return from128(to128(a) >> ((0u - b[0]) & 7));
}
static inline spu_v spu_op_shlqby(spu_v a, spu_v b) { return spu_ops_detail::shift_bytes_left(a, b[0] & 0x1F); }
static inline spu_v spu_op_shlqbybi(spu_v a, spu_v b) {
    return spu_ops_detail::shift_bytes_left(a, (b[0] >> 3) & 0x1F);
}
static inline spu_v spu_op_rotqby(spu_v a, spu_v b) { return spu_ops_detail::rotate_bytes_left(a, b[0] & 0xF); }
static inline spu_v spu_op_rotqbybi(spu_v a, spu_v b) {
    return spu_ops_detail::rotate_bytes_left(a, (b[0] >> 3) & 0xF);
}
static inline spu_v spu_op_rotqmby(spu_v a, spu_v b) {
    return spu_ops_detail::shift_bytes_right(a, (0u - b[0]) & 0x1F);
}
static inline spu_v spu_op_rotqmbybi(spu_v a, spu_v b) {
    return spu_ops_detail::shift_bytes_right(a, (0u - (b[0] >> 3)) & 0x1F);
}

// ---- Insertion controls (the address is lane 0 of ra plus lane 0 of rb) --------------------

static inline spu_v spu_op_cbx(spu_v a, spu_v b) { return spu_ops_detail::insertion(a[0] + b[0], 1, 0x03); }
static inline spu_v spu_op_chx(spu_v a, spu_v b) { return spu_ops_detail::insertion(a[0] + b[0], 2, 0x02); }
static inline spu_v spu_op_cwx(spu_v a, spu_v b) { return spu_ops_detail::insertion(a[0] + b[0], 4, 0x00); }
static inline spu_v spu_op_cdx(spu_v a, spu_v b) { return spu_ops_detail::insertion(a[0] + b[0], 8, 0x00); }

// ---- Compares -------------------------------------------------------------------------------

static inline spu_v spu_op_ceq(spu_v a, spu_v b) { return (spu_v)(a == b); }
static inline spu_v spu_op_ceqh(spu_v a, spu_v b) { return (spu_v)((spu_vh)a == (spu_vh)b); }
static inline spu_v spu_op_ceqb(spu_v a, spu_v b) { return (spu_v)((spu_vb)a == (spu_vb)b); }
static inline spu_v spu_op_cgt(spu_v a, spu_v b) { return (spu_v)((spu_vi)a > (spu_vi)b); }
static inline spu_v spu_op_cgth(spu_v a, spu_v b) { return (spu_v)((spu_vhs)a > (spu_vhs)b); }
static inline spu_v spu_op_cgtb(spu_v a, spu_v b) { return (spu_v)((spu_vbs)a > (spu_vbs)b); }
static inline spu_v spu_op_clgt(spu_v a, spu_v b) { return (spu_v)(a > b); }
static inline spu_v spu_op_clgth(spu_v a, spu_v b) { return (spu_v)((spu_vh)a > (spu_vh)b); }
static inline spu_v spu_op_clgtb(spu_v a, spu_v b) { return (spu_v)((spu_vb)a > (spu_vb)b); }

// Halt-if conditions on lane 0, and the branch conditions on lane 0 of rt
// (the preferred word, or its low halfword).
static inline bool spu_op_heq(spu_v a, spu_v b) { return a[0] == b[0]; }
static inline bool spu_op_hgt(spu_v a, spu_v b) { return (int32_t)a[0] > (int32_t)b[0]; }
static inline bool spu_op_hlgt(spu_v a, spu_v b) { return a[0] > b[0]; }
static inline bool spu_op_z(spu_v t) { return t[0] == 0; }
static inline bool spu_op_nz(spu_v t) { return t[0] != 0; }
static inline bool spu_op_hz(spu_v t) { return (t[0] & 0xFFFF) == 0; }
static inline bool spu_op_hnz(spu_v t) { return (t[0] & 0xFFFF) != 0; }

// ---- Single precision ----------------------------------------------------------------------

static inline spu_v spu_op_fa(spu_v a, spu_v b) { return spu_sf_add_v(a, b, 0); }
static inline spu_v spu_op_fs(spu_v a, spu_v b) { return spu_sf_add_v(a, b, 0x80000000u); }
static inline spu_v spu_op_fm(spu_v a, spu_v b) { return spu_sf_mul_v(a, b); }
// fma: a * b + c; fms: a * b - c; fnms: c - a * b, as (-a) * b + c.
static inline spu_v spu_op_fma(spu_v a, spu_v b, spu_v c) { return spu_sf_madd_v(a, b, c, 0, 0); }
static inline spu_v spu_op_fms(spu_v a, spu_v b, spu_v c) { return spu_sf_madd_v(a, b, c, 0, 0x80000000u); }
static inline spu_v spu_op_fnms(spu_v a, spu_v b, spu_v c) { return spu_sf_madd_v(a, b, c, 0x80000000u, 0); }
// The fused forms of host mode are a product and a separately rounded sum
// (the build does not contract floating-point expressions).
static inline spu_v spu_op_fa_host(spu_v a, spu_v b) { return (spu_v)((spu_vf)a + (spu_vf)b); }
static inline spu_v spu_op_fs_host(spu_v a, spu_v b) { return (spu_v)((spu_vf)a - (spu_vf)b); }
static inline spu_v spu_op_fm_host(spu_v a, spu_v b) { return (spu_v)((spu_vf)a * (spu_vf)b); }
static inline spu_v spu_op_fma_host(spu_v a, spu_v b, spu_v c) {
    const spu_vf p = (spu_vf)a * (spu_vf)b;
    return (spu_v)(p + (spu_vf)c);
}
static inline spu_v spu_op_fms_host(spu_v a, spu_v b, spu_v c) {
    const spu_vf p = (spu_vf)a * (spu_vf)b;
    return (spu_v)(p - (spu_vf)c);
}
static inline spu_v spu_op_fnms_host(spu_v a, spu_v b, spu_v c) {
    const spu_vf p = (spu_vf)a * (spu_vf)b;
    return (spu_v)(-p + (spu_vf)c);
}
static inline spu_v spu_op_fceq(spu_v a, spu_v b) {
    return (spu_v)(spu_ops_detail::sf_key(a) == spu_ops_detail::sf_key(b));
}
static inline spu_v spu_op_fcgt(spu_v a, spu_v b) {
    return (spu_v)(spu_ops_detail::sf_key(a) > spu_ops_detail::sf_key(b));
}
static inline spu_v spu_op_fcmeq(spu_v a, spu_v b) {
    return (spu_v)(spu_ops_detail::sf_magnitude(a) == spu_ops_detail::sf_magnitude(b));
}
static inline spu_v spu_op_fcmgt(spu_v a, spu_v b) {
    return (spu_v)(spu_ops_detail::sf_magnitude(a) > spu_ops_detail::sf_magnitude(b));
}
static inline spu_v spu_op_frest(spu_v a) { return spu_v_of(spu_frest(spu_q_of(a))); }
static inline spu_v spu_op_frsqest(spu_v a) { return spu_v_of(spu_frsqest(spu_q_of(a))); }
static inline spu_v spu_op_fi(spu_v a, spu_v b) { return spu_v_of(spu_fi(spu_q_of(a), spu_q_of(b))); }
// Conversions with the raw scale immediate (173 and 155: no scale).
static inline spu_v spu_op_cflts(spu_v a, uint32_t i8) { return spu_v_of(spu_cflts(spu_q_of(a), i8)); }
static inline spu_v spu_op_cfltu(spu_v a, uint32_t i8) { return spu_v_of(spu_cfltu(spu_q_of(a), i8)); }
static inline spu_v spu_op_cuflt(spu_v a, uint32_t i8) { return spu_v_of(spu_cuflt(spu_q_of(a), i8)); }
static inline spu_v spu_op_csflt(spu_v a, uint32_t i8) { return spu_v_of(spu_csflt(spu_q_of(a), i8)); }
// Host mode converts an unscaled csflt with the host, which rounds to
// nearest even.
static inline spu_v spu_op_csflt_host(spu_v a, uint32_t i8) {
    if (i8 != 155) return spu_op_csflt(a, i8);
    return (spu_v)__builtin_convertvector((spu_vi)a, spu_vf);
}

// ---- Double precision ------------------------------------------------------------------------

static inline spu_v spu_op_dfa(spu_v a, spu_v b) { return spu_v_of(spu_dfop(spu_q_of(a), spu_q_of(b), 0)); }
static inline spu_v spu_op_dfs(spu_v a, spu_v b) { return spu_v_of(spu_dfop(spu_q_of(a), spu_q_of(b), 1)); }
static inline spu_v spu_op_dfm(spu_v a, spu_v b) { return spu_v_of(spu_dfop(spu_q_of(a), spu_q_of(b), 2)); }
// t = +-(a * b +- t).
static inline spu_v spu_op_dfma(spu_v a, spu_v b, spu_v t) {
    return spu_v_of(spu__dfmx(spu_q_of(a), spu_q_of(b), spu_q_of(t), false, false));
}
static inline spu_v spu_op_dfms(spu_v a, spu_v b, spu_v t) {
    return spu_v_of(spu__dfmx(spu_q_of(a), spu_q_of(b), spu_q_of(t), false, true));
}
static inline spu_v spu_op_dfnma(spu_v a, spu_v b, spu_v t) {
    return spu_v_of(spu__dfmx(spu_q_of(a), spu_q_of(b), spu_q_of(t), true, false));
}
static inline spu_v spu_op_dfnms(spu_v a, spu_v b, spu_v t) {
    return spu_v_of(spu__dfmx(spu_q_of(a), spu_q_of(b), spu_q_of(t), true, true));
}
// Host double compares (a NaN compares false) and magnitude compares: the
// all-ones doubleword needs no swap back.
static inline spu_v spu_op_dfceq(spu_v a, spu_v b) {
    return (spu_v)(spu_ops_detail::as_doubles(a) == spu_ops_detail::as_doubles(b));
}
static inline spu_v spu_op_dfcgt(spu_v a, spu_v b) {
    return (spu_v)(spu_ops_detail::as_doubles(a) > spu_ops_detail::as_doubles(b));
}
static inline spu_v spu_op_dfcmeq(spu_v a, spu_v b) {
    const spu_v abs = {0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF};
    using spu_ops_detail::as_doubles;
    return (spu_v)((spu_vdf)((spu_v)as_doubles(a) & abs) == (spu_vdf)((spu_v)as_doubles(b) & abs));
}
static inline spu_v spu_op_dfcmgt(spu_v a, spu_v b) {
    const spu_v abs = {0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF};
    using spu_ops_detail::as_doubles;
    return (spu_v)((spu_vdf)((spu_v)as_doubles(a) & abs) > (spu_vdf)((spu_v)as_doubles(b) & abs));
}
// The classes NaN (0x40), +inf (0x20), -inf (0x10), +0 (0x08), -0 (0x04),
// +denormal (0x02) and -denormal (0x01) selected by the immediate.
static inline spu_v spu_op_dftsv(spu_v a, uint32_t classes) {
    spu_v r;
    for (int d = 0; d < 2; d++) {
        const uint64_t x = (uint64_t)a[2 * d] << 32 | a[2 * d + 1];
        const bool neg = x >> 63;
        const uint64_t mag = x & 0x7FFFFFFFFFFFFFFFull;
        uint32_t cls;
        if (mag > 0x7FF0000000000000ull) cls = 0x40;
        else if (mag == 0x7FF0000000000000ull) cls = neg ? 0x10 : 0x20;
        else if (mag == 0) cls = neg ? 0x04 : 0x08;
        else if ((mag >> 52) == 0) cls = neg ? 0x01 : 0x02;
        else cls = 0;
        r[2 * d] = r[2 * d + 1] = (cls & classes) ? 0xFFFFFFFFu : 0;
    }
    return r;
}
// fesd: word slots 0 and 2 to doubles. Exponent 255 is a NaN (fraction
// non-zero) or an infinity; exponent 0 is a signed zero (fraction 0) or +0.
static inline spu_v spu_op_fesd(spu_v a) {
    spu_v r;
    for (int d = 0; d < 2; d++) {
        const uint32_t x = a[2 * d];
        const uint64_t sign = (uint64_t)(x & 0x80000000u) << 32;
        const uint32_t e = spu_sf_exp(x), f = x & 0x7FFFFF;
        uint64_t v;
        if (e == 255) v = f ? 0x7FF8000000000000ull : sign | 0x7FF0000000000000ull;
        else if (e == 0) v = f ? 0 : sign;
        else v = sign | (uint64_t)(e + 896) << 52 | (uint64_t)f << 29;
        r[2 * d] = (uint32_t)(v >> 32);
        r[2 * d + 1] = (uint32_t)v;
    }
    return r;
}
// frds: doubles to word slots 0 and 2 (slots 1 and 3 zero): a NaN gives
// 0x7FC00000, an exponent-0 input a signed zero, else the host conversion.
static inline spu_v spu_op_frds(spu_v a) {
    spu_v r = {0, 0, 0, 0};
    for (int d = 0; d < 2; d++) {
        const uint64_t x = (uint64_t)a[2 * d] << 32 | a[2 * d + 1];
        uint32_t v;
        if ((x & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull) {
            v = 0x7FC00000;
        } else if (((x >> 52) & 0x7FF) == 0) {
            v = (uint32_t)(x >> 32) & 0x80000000u;
        } else {
            double dv;
            memcpy(&dv, &x, 8);
            const float f = (float)dv;
            memcpy(&v, &f, 4);
        }
        r[2 * d] = v;
    }
    return r;
}

// ---- Barriers ------------------------------------------------------------------------------

// sync, dsync: a full barrier. The thread sanitizer does not model fences
// and warns about them; it still sees the atomics.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
static inline void spu_op_sync(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
