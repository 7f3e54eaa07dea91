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

#if defined(__aarch64__) && !defined(__SSE2__)
#include <arm_neon.h>
#endif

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

// The double-precision fast path of exact mode, on host vectors and free of
// branches: the double result, the result truncated to single, and the
// lane test. Callers reduce the mask once and call the fix-up only when
// some lane failed.
//
// The lane test works on the host's view of the values: an extended
// operand widens to an infinity or a NaN, which makes the double result
// fail the range test, so only exponent-0 patterns other than +-0 (zeros to
// the SPU, denormals to the host) need a test of their own.
namespace spu_sf_detail {

typedef uint32_t v4u __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef float v4f __attribute__((vector_size(16)));
typedef double v2d __attribute__((vector_size(16)));
typedef uint64_t v2q __attribute__((vector_size(16)));

static inline v4u load(const spu_q& q) {
    v4u v;
    memcpy(&v, q.w, 16);
    return v;
}
static inline spu_q store(v4u v) {
    spu_q q;
    memcpy(q.w, &v, 16);
    return q;
}
// Four doubles: two host registers without AVX. These helpers only ever
// inline, so passing them by value changes no calling convention.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v4d __attribute__((vector_size(32)));
typedef uint64_t v4q __attribute__((vector_size(32)));

// Four singles as doubles, and doubles with their low 29 bits cleared (the
// value truncated to 24 significant bits): macros, since a function that
// returns four doubles has no AVX-free calling convention.
#define SPU_SF_WIDEN(x) __builtin_convertvector((spu_sf_detail::v4f)(x), spu_sf_detail::v4d)
#define SPU_SF_CHOP(d) ((spu_sf_detail::v4d)((spu_sf_detail::v4q)(d) & ~uint64_t(0x1FFFFFFF)))
// On magnitudes (sign cleared), as signed compares after a bias:
// 1 <= ax <= 0x7FFFFF, and 0x00800000 <= ax < 0x7F800000.
static inline v4u denormal(v4u ax) { return (v4u)((v4i)(ax + 0x7FFFFFFFu) < (int32_t)0x807FFFFF); }
static inline v4u normal(v4u ax) { return (v4u)((v4i)(ax + 0x7F800000u) < (int32_t)0xFF000000); }
// A mask of four doubles as a mask of four words.
__attribute__((always_inline)) static inline v4u narrow(const v4q& m) {
    typedef uint32_t v8u __attribute__((vector_size(32)));
    return __builtin_shufflevector((v8u)m, (v8u)m, 0, 2, 4, 6);
}
// The four double results truncated to single (chopped, then converted,
// which needs no rounding in range) and the mask of lanes whose result is
// in the single range. A zero after conversion is the SPU's +0 whether the
// double was 0 or below the range; a host denormal is below the range too,
// but a value just below 2^-126 converts to 2^-126 (the host rounds), so a
// result of exactly 2^-126 is left to the fix-up.
__attribute__((always_inline)) static inline v4u truncate(const v4d& d, v4u* in_range) {
    v4u r = (v4u)__builtin_convertvector(SPU_SF_CHOP(d), v4f);
    v4u ar = r & 0x7FFFFFFFu;
    v4u zero = (v4u)(ar == 0);
    *in_range = (normal(ar) & ~(v4u)(ar == 0x00800000u)) | zero;
    return r & ~zero;
}
// Whether some lane of a lane mask is set.
static inline bool any(v4u m) {
#if defined(__SSE2__)
    return __builtin_ia32_movmskps((v4f)m) != 0;
#elif defined(__aarch64__)
    return vmaxvq_u32((uint32x4_t)m) != 0;
#else
    uint64_t h[2];
    memcpy(h, &m, 16);
    return (h[0] | h[1]) != 0;
#endif
}
// Scalar views for the statistics.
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

}  // namespace spu_sf_detail

// The operations on register values: the fast path inline, the fix-up
// out of line, called with the truncated results, the pass mask and the
// operands as they stand in the registers.
namespace spu_sf_detail {

static inline spu_q to_q(v4u v) { return store(v); }

}  // namespace spu_sf_detail

// fa (flip 0) and fs (flip 0x80000000).
__attribute__((always_inline)) static inline spu_sf_detail::v4u spu_sf_add_v(spu_sf_detail::v4u x,
                                                                            spu_sf_detail::v4u b, uint32_t flip) {
    using namespace spu_sf_detail;
    v4u y = b ^ flip;
    v4u in_range;
    v4u r = truncate(SPU_SF_WIDEN(x) + SPU_SF_WIDEN(y), &in_range);
    v4u ax = x & 0x7FFFFFFFu, ay = y & 0x7FFFFFFFu;
    // Exponents differing by less than 30: ex - ey + 29 in [0, 59).
    v4u near = (v4u)((v4i)((ax >> 23) - (ay >> 23) + 0x8000001Du) < (int32_t)0x8000003B);
    v4u one_zero = (v4u)(ax == 0) | (v4u)(ay == 0);
    v4u bad = denormal(ax) | denormal(ay) | ~(near | one_zero) | ~in_range;
    if (__builtin_expect(any(bad), 0)) return load(spu__fa_fix(flip, to_q(r), to_q(~bad), to_q(x), to_q(b)));
    return r;
}

__attribute__((always_inline)) static inline spu_sf_detail::v4u spu_sf_mul_v(spu_sf_detail::v4u x,
                                                                            spu_sf_detail::v4u y) {
    using namespace spu_sf_detail;
    v4u in_range;
    v4u r = truncate(SPU_SF_WIDEN(x) * SPU_SF_WIDEN(y), &in_range);
    v4u bad = denormal(x & 0x7FFFFFFFu) | denormal(y & 0x7FFFFFFFu) | ~in_range;
    if (__builtin_expect(any(bad), 0)) return load(spu__fm_fix(to_q(r), to_q(~bad), to_q(x), to_q(y)));
    return r;
}

namespace spu_sf_detail {

// Whether the double sum s = p + q may be truncated: its two-sum rounding
// error is 0, or its low 29 bits are not all zero.
__attribute__((always_inline)) static inline v4u truncatable(const v4d& p, const v4d& q, const v4d& s) {
    const v4d bv = s - p;
    const v4d err = (p - (s - bv)) + (q - bv);
    return narrow((v4q)(err == 0.0) | (v4q)(SPU_SF_CHOP(s) != s));
}

}  // namespace spu_sf_detail

// (flip ^ A) * B + (cflip ^ C): fma (0, 0), fms (0, 0x80000000), fnms
// (0x80000000, 0). The products are exact in double (24 x 24 bits).
__attribute__((always_inline)) static inline spu_sf_detail::v4u spu_sf_madd_v(spu_sf_detail::v4u x,
                                                                             spu_sf_detail::v4u y,
                                                                             spu_sf_detail::v4u z, uint32_t flip,
                                                                             uint32_t cflip) {
    using namespace spu_sf_detail;
    const v4d p = SPU_SF_WIDEN(x ^ flip) * SPU_SF_WIDEN(y), q = SPU_SF_WIDEN(z ^ cflip);
    const v4d sum = p + q;
    v4u in_range;
    v4u r = truncate(sum, &in_range);
    v4u bad = denormal(x & 0x7FFFFFFFu) | denormal(y & 0x7FFFFFFFu) | denormal(z & 0x7FFFFFFFu) | ~in_range |
              ~truncatable(p, q, sum);
    if (__builtin_expect(any(bad), 0)) return load(spu__fma_fix(flip, to_q(r), to_q(~bad), to_q(x), to_q(y), to_q(z), cflip));
    return r;
}
#pragma GCC diagnostic pop

static inline spu_q spu_sf_add(spu_q a, spu_q b, uint32_t flip) {
    using namespace spu_sf_detail;
    return store(spu_sf_add_v(load(a), load(b), flip));
}
static inline spu_q spu_sf_mul(spu_q a, spu_q b) {
    using namespace spu_sf_detail;
    return store(spu_sf_mul_v(load(a), load(b)));
}
static inline spu_q spu_sf_madd(spu_q a, spu_q b, spu_q c, uint32_t flip, uint32_t cflip) {
    using namespace spu_sf_detail;
    return store(spu_sf_madd_v(load(a), load(b), load(c), flip, cflip));
}
