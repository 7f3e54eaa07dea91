// The SPU's floating-point rules on an IEEE host: the single-precision
// arithmetic of exact mode (host double computation, one lane test, a
// fix-up for the lanes that fail it), the conversions between singles and
// integers, the reciprocal estimates and their interpolation, and the
// double-precision operations. One implementation, used by the interpreter
// and by the generated-code header alike.
//
// An SPU single is s | e (8 bits) | f (23 bits): e = 0 is zero whatever f
// holds, 1..254 ordinary, 255 an ordinary value with exponent 128 (no
// infinity, no NaN). Results keep the 24 most significant bits of the exact
// value (round toward zero); a biased exponent above 255 saturates to
// s | 0x7FFFFFFF, below 1 gives +0, and an exact zero is +0.
//
// Registers are spu_q values: four 32-bit lanes in host order. A lane mask
// has all ones in lanes that hold a correct result already.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/spu/spu_context.h"

// The estimate tables (the low 23 bits of each entry are a fraction).
extern const uint32_t spu_frest_fraction_lut[32];
extern const uint32_t spu_frsqest_fraction_lut[64];

// Fix-up statistics (SPU_FLOATFIX_STATS starting with '1'): -1 not read yet.
extern int32_t spu_floatfix_on;
extern uint64_t spu_floatfix_vectors[3];     // calls: 0 fa/fs, 1 fm, 2 fma/fms/fnms
extern uint64_t spu_floatfix_stats[3][6];    // lanes: zero-a, zero-b, ext, gap, range, boundary
extern uint64_t spu_floatfix_lanes;

// The exact SPU sum of mx * 2^ex and my * 2^ey (signs 0 or 0x80000000,
// mantissas of up to 48 bits), computed in 128-bit integers.
uint32_t spu__sf_sum(uint32_t sx, uint64_t mx, int32_t ex, uint32_t sy, uint64_t my, int32_t ey);

// The fix-ups: the lanes of `host` outside `mask` are recomputed exactly.
// fa/fs: A + (flip ^ B). fm: A * B. Fused: (flip ^ A) * B + (cflip ^ C).
spu_q spu__fa_fix(uint32_t flip, spu_q host, spu_q mask, spu_q a, spu_q b);
spu_q spu__fm_fix(spu_q host, spu_q mask, spu_q a, spu_q b);
spu_q spu__fma_fix(uint32_t flip, spu_q host, spu_q mask, spu_q a, spu_q b, spu_q c, uint32_t cflip = 0);

// Statistics of one fix-up call (group 0 fa/fs, 1 fm, 2 fused) and of one
// lane; no-ops unless the switch is on.
void spu__ff_tally(int group, uint32_t flip, spu_q mask, spu_q a, spu_q b, spu_q c);
void spu__ff_count(int group, int cls);

// Conversions with the 8-bit scale immediate, the estimates and fi.
spu_q spu_cflts(spu_q a, uint32_t i8);
spu_q spu_cfltu(spu_q a, uint32_t i8);
spu_q spu_csflt(spu_q a, uint32_t i8);
spu_q spu_cuflt(spu_q a, uint32_t i8);
spu_q spu_frest(spu_q a);
spu_q spu_frsqest(spu_q a);
spu_q spu_fi(spu_q a, spu_q b);

// Doubles: doubleword d of a register is lanes 2d (high) and 2d + 1 (low).
// +-(A * B +- T) with the SPU's NaN and denormal rules.
spu_q spu__dfmx(spu_q a, spu_q b, spu_q t, bool negate_result, bool negate_addend);
// Binary double operations: 0 add, 1 subtract, 2 multiply.
spu_q spu_dfop(spu_q a, spu_q b, int op);

// The exponent field of a single lane.
static inline uint32_t spu_sf_exp(uint32_t x) { return (x >> 23) & 0xFF; }
// Doubleword d of a register value.
static inline uint64_t spu_q_dw(const spu_q& v, int d) { return (uint64_t)v.w[2 * d] << 32 | v.w[2 * d + 1]; }
static inline void spu_q_set_dw(spu_q* v, int d, uint64_t x) {
    v->w[2 * d] = (uint32_t)(x >> 32);
    v->w[2 * d + 1] = (uint32_t)x;
}

// The double-precision fast path of exact mode, lane by lane and free of
// branches: the double result, the result truncated to single, and the
// lane test. Callers reduce the mask once and call the fix-up only when
// some lane failed.
namespace spu_sf_detail {

static inline double widen(uint32_t x) {
    float f;
    memcpy(&f, &x, 4);
    return (double)f;
}
static inline uint64_t bits(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}
// Zero (exactly +-0) or ordinary.
static inline uint32_t operand_ok(uint32_t x) {
    uint32_t e = spu_sf_exp(x);
    return (uint32_t)((x & 0x7FFFFFFF) == 0) | (uint32_t)(e - 1 < 254);
}
// The double is 0 or in the single normal range.
static inline uint32_t result_ok(uint64_t b) {
    uint32_t e = (uint32_t)(b >> 52) & 0x7FF;
    return (uint32_t)((b << 1) == 0) | (uint32_t)(e - 897 < 254);
}
// Truncated to single; an exact zero is +0.
static inline uint32_t truncate(uint64_t b) {
    b &= ~((uint64_t(1) << 29) - 1);
    double d;
    memcpy(&d, &b, 8);
    float f = (float)d;
    uint32_t r;
    memcpy(&r, &f, 4);
    return (b << 1) == 0 ? 0 : r;
}

}  // namespace spu_sf_detail

// fa (flip 0) and fs (flip 0x80000000).
static inline spu_q spu_sf_add(spu_q a, spu_q b, uint32_t flip) {
    using namespace spu_sf_detail;
    spu_q r, m;
    uint32_t all = ~0u;
    for (int i = 0; i < 4; i++) {
        uint32_t bb = b.w[i] ^ flip;
        uint64_t d = bits(widen(a.w[i]) + widen(bb));
        uint32_t ea = spu_sf_exp(a.w[i]), eb = spu_sf_exp(bb);
        uint32_t gap = ea > eb ? ea - eb : eb - ea;
        uint32_t zero = (uint32_t)((a.w[i] & 0x7FFFFFFF) == 0) | (uint32_t)((bb & 0x7FFFFFFF) == 0);
        uint32_t ok = operand_ok(a.w[i]) & operand_ok(bb) & (zero | (uint32_t)(gap < 30)) & result_ok(d);
        r.w[i] = truncate(d);
        m.w[i] = 0u - ok;
        all &= m.w[i];
    }
    if (__builtin_expect(all != ~0u, 0)) return spu__fa_fix(flip, r, m, a, b);
    return r;
}

static inline spu_q spu_sf_mul(spu_q a, spu_q b) {
    using namespace spu_sf_detail;
    spu_q r, m;
    uint32_t all = ~0u;
    for (int i = 0; i < 4; i++) {
        uint64_t d = bits(widen(a.w[i]) * widen(b.w[i]));
        uint32_t ok = operand_ok(a.w[i]) & operand_ok(b.w[i]) & result_ok(d);
        r.w[i] = truncate(d);
        m.w[i] = 0u - ok;
        all &= m.w[i];
    }
    if (__builtin_expect(all != ~0u, 0)) return spu__fm_fix(r, m, a, b);
    return r;
}

// (flip ^ A) * B + (cflip ^ C): fma (0, 0), fms (0, 0x80000000), fnms
// (0x80000000, 0).
static inline spu_q spu_sf_madd(spu_q a, spu_q b, spu_q c, uint32_t flip, uint32_t cflip) {
    using namespace spu_sf_detail;
    spu_q r, m;
    uint32_t all = ~0u;
    for (int i = 0; i < 4; i++) {
        double p = widen(a.w[i] ^ flip) * widen(b.w[i]);
        double q = widen(c.w[i] ^ cflip);
        double s = p + q;
        // Two-sum: the rounding error of s = p + q.
        double bv = s - p;
        double err = (p - (s - bv)) + (q - bv);
        uint64_t d = bits(s);
        uint32_t exact = (uint32_t)(err == 0.0) | (uint32_t)((d & ((uint64_t(1) << 29) - 1)) != 0);
        uint32_t ok = operand_ok(a.w[i]) & operand_ok(b.w[i]) & operand_ok(c.w[i]) & result_ok(d) &
                      ((uint32_t)((d << 1) == 0) | exact);
        r.w[i] = truncate(d);
        m.w[i] = 0u - ok;
        all &= m.w[i];
    }
    if (__builtin_expect(all != ~0u, 0)) return spu__fma_fix(flip, r, m, a, b, c, cflip);
    return r;
}
