// Vector registers as generated code holds them between calls: host vectors
// of four 32-bit lanes, lane i holding word element i of the register in
// host byte order. A halfword element n then sits in host halfword n ^ 1 and
// a byte element n in host byte n ^ 3, each as a value in host order, so an
// operation element by element works on the lanes as they stand; only the
// moves between lanes (permutes, merges, splats, packs) and the loads and
// stores of images (the context's and guest memory's) need the order. A
// register's image in guest byte order is its host value with the bytes of
// each word swapped.
//
// Each vmx_inl_ form is what generated code writes for one instruction: it
// takes and returns host values and gives exactly the result of its image
// helper (ppu_vmx.h, ppu_vmx_elem.h), bit for bit, with the same VSCR effect.
// A float form computes its common case with the host's vector arithmetic and
// tests once, for the whole operation, whether a case the rules treat apart
// arose: a NaN operand or result, NJ set (denormals to flush), an
// out-of-range conversion. Only then does it call, out of line, its full
// path, which runs the image helper with every rule. A run of float
// operations in generated code may share one test (vmx_special_run), and
// then the operations' vmx_fast_ arithmetic. Forms without a fast case of
// their own run the image helper directly.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

typedef uint8_t vmx_b16 __attribute__((vector_size(16)));
typedef int8_t vmx_sb16 __attribute__((vector_size(16)));
typedef uint16_t vmx_h8 __attribute__((vector_size(16)));
typedef int16_t vmx_sh8 __attribute__((vector_size(16)));
typedef uint32_t vmx_u4 __attribute__((vector_size(16)));
typedef int32_t vmx_i4 __attribute__((vector_size(16)));
typedef float vmx_f4 __attribute__((vector_size(16)));

// The full paths run rarely and out of line: one copy per file.
#define PPU_VMX_FULL static inline __attribute__((noinline, cold))

// ---- images and host values --------------------------------------------------

static inline vmx_b16 vmx_swap_words(vmx_b16 b) {
    return __builtin_shuffle(b, (vmx_b16){3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12});
}

// A register's image (16 bytes in guest order) to its host value and back.
static inline vmx_u4 vmx_reg_load(const uint8_t* img) {
    vmx_b16 b;
    memcpy(&b, img, 16);
    return (vmx_u4)vmx_swap_words(b);
}

static inline void vmx_reg_store(uint8_t* img, vmx_u4 v) {
    const vmx_b16 b = vmx_swap_words((vmx_b16)v);
    memcpy(img, &b, 16);
}

// An image helper run on host values: the operands' images, the helper, the
// result's host value. Trailing arguments (VSCR, an immediate) pass through.
template <auto Helper, typename... X>
static inline vmx_u4 vmx_img1(vmx_u4 b, X... x) {
    alignas(16) uint8_t d[16], p[16];
    vmx_reg_store(p, b);
    Helper(d, p, x...);
    return vmx_reg_load(d);
}

template <auto Helper, typename... X>
static inline vmx_u4 vmx_img2(vmx_u4 a, vmx_u4 b, X... x) {
    alignas(16) uint8_t d[16], p[16], q[16];
    vmx_reg_store(p, a);
    vmx_reg_store(q, b);
    Helper(d, p, q, x...);
    return vmx_reg_load(d);
}

template <auto Helper, typename... X>
static inline vmx_u4 vmx_img3(vmx_u4 a, vmx_u4 b, vmx_u4 c, X... x) {
    alignas(16) uint8_t d[16], p[16], q[16], s[16];
    vmx_reg_store(p, a);
    vmx_reg_store(q, b);
    vmx_reg_store(s, c);
    Helper(d, p, q, s, x...);
    return vmx_reg_load(d);
}

// A byte permutation given in image order (byte j of the result is byte
// i[j] of the first operand's image followed by the second's), and the same
// permutation on host values: host byte j is image byte j ^ 3, in both the
// result and the sources.
struct vmx_perm {
    uint8_t i[16];
};

constexpr vmx_perm vmx_host_perm(vmx_perm g) {
    vmx_perm h{};
    for (unsigned j = 0; j < 16; j++) h.i[j] = (uint8_t)(g.i[j ^ 3] ^ 3);
    return h;
}

template <vmx_perm G>
static inline vmx_u4 vmx_permute(vmx_u4 a, vmx_u4 b) {
    constexpr vmx_perm H = vmx_host_perm(G);
    return (vmx_u4)__builtin_shuffle((vmx_b16)a, (vmx_b16)b,
                                     (vmx_b16){H.i[0], H.i[1], H.i[2], H.i[3], H.i[4], H.i[5], H.i[6], H.i[7], H.i[8],
                                               H.i[9], H.i[10], H.i[11], H.i[12], H.i[13], H.i[14], H.i[15]});
}

// ---- tests over whole registers -------------------------------------------------

// Whether any bit of m is set; a mask of whole elements of ones and zeros
// then has an element that is true.
static inline bool vmx_any(vmx_u4 m) {
#if defined(__SSE4_1__)
    return !_mm_testz_si128((__m128i)m, (__m128i)m);
#elif defined(__SSE2__)
    return _mm_movemask_epi8(_mm_cmpeq_epi8((__m128i)m, _mm_setzero_si128())) != 0xFFFF;
#elif defined(__aarch64__)
    return vmaxvq_u32((uint32x4_t)m) != 0;
#else
    uint64_t lo, hi;
    memcpy(&lo, &m, 8);
    memcpy(&hi, (const uint8_t*)&m + 8, 8);
    return (lo | hi) != 0;
#endif
}

static inline bool vmx_all(vmx_u4 m) { return !vmx_any(~m); }

static inline bool vmx_nan_any(vmx_u4 x) { return vmx_any((vmx_u4)((vmx_f4)x != (vmx_f4)x)); }

#if defined(__SSE__)
// Every lane all ones (a NaN, as a float) when NJ is set, else zeros.
static inline __m128 vmx_nj_lanes(uint32_t vscr) { return (__m128)((vmx_u4){} - ((vscr >> 16) & 1u)); }

static inline bool vmx_sign_any(__m128 m) {
#if defined(__AVX__)
    return !_mm_testz_ps(m, m);
#else
    return _mm_movemask_ps(m) != 0;
#endif
}
#endif

// The one test of a float form: whether a lane of r is a NaN or NJ is set.
// On x86 it is one unordered compare against a probe that is a NaN in every
// lane exactly when NJ is set; the probe depends on VSCR alone, so the host
// compiler makes it once for every operation that reads the same VSCR.
static inline bool vmx_special(vmx_u4 r, uint32_t vscr) {
#if defined(__SSE__)
    return vmx_sign_any(_mm_cmpunord_ps((__m128)r, vmx_nj_lanes(vscr)));
#else
    return (vscr & PPU_VSCR_NJ) || vmx_nan_any(r);
#endif
}

// The same for forms whose NaN cases show in their operands: a NaN lane in a
// or b, or NJ set.
static inline bool vmx_special_in(vmx_u4 a, vmx_u4 b, uint32_t vscr) {
#if defined(__SSE__)
    return vmx_sign_any(_mm_or_ps(_mm_cmpunord_ps((__m128)a, (__m128)b), vmx_nj_lanes(vscr)));
#else
    return (vscr & PPU_VSCR_NJ) || vmx_nan_any(a) || vmx_nan_any(b);
#endif
}

// The one test of a run of float operations whose special cases all show as
// NaNs in their results: the results summed, so that a NaN in any lane of
// any of them is one in the sum (a sum of opposite infinities sends the run
// to its operations' own tests too, which is only slower).
template <typename... R>
static inline bool vmx_special_run(uint32_t vscr, vmx_u4 r, R... rest) {
    vmx_f4 sum = (vmx_f4)r;
    ((sum += (vmx_f4)rest), ...);
    return vmx_special((vmx_u4)sum, vscr);
}

// The same sum kept across a loop whose runs test once, at its exit
// (vmx_special_run then tests it): a NaN lane stays a NaN lane.
template <typename... R>
static inline vmx_u4 vmx_run_sum(vmx_u4 sum, R... r) {
    vmx_f4 s = (vmx_f4)sum;
    ((s += (vmx_f4)r), ...);
    return (vmx_u4)s;
}

// A lane that NJ would flush and that is not already a zero.
static inline bool vmx_denormal_any(vmx_u4 x) {
    return vmx_any((vmx_u4)(((x & 0x7F800000u) == 0) & ((x & 0x7FFFFFFFu) != 0)));
}

// On a full path: whether the host's result r already obeys every rule,
// because no lane of it is a NaN and, when NJ is set, no lane of it or of the
// operands the rule flushes on the way in is a denormal (zeros flush to
// themselves). Operands not flushed are left at zero.
static inline bool vmx_host_exact(vmx_u4 r, uint32_t vscr, vmx_u4 x = vmx_u4{}, vmx_u4 y = vmx_u4{},
                                  vmx_u4 z = vmx_u4{}) {
    if (vmx_nan_any(r)) return false;
    if (!(vscr & PPU_VSCR_NJ)) return true;
    return !vmx_denormal_any(r) && !vmx_denormal_any(x) && !vmx_denormal_any(y) && !vmx_denormal_any(z);
}

// The record-form nibble of a compare: 8 when every element is true, 2 when
// none is, 0 for a mix.
static inline uint32_t vmx_inl_rec(vmx_u4 d) { return (vmx_all(d) ? 8u : 0u) | (vmx_any(d) ? 0u : 2u); }
// vcmpbfp.: 2 when every element lies within its bounds, else 0.
static inline uint32_t vmx_inl_rec_bounds(vmx_u4 d) { return vmx_any(d) ? 0u : 2u; }

// ---- float arithmetic --------------------------------------------------------------

static inline vmx_f4 vmx_fma4(vmx_f4 a, vmx_f4 c, vmx_f4 b) {
#if defined(__FMA__)
    return (vmx_f4)_mm_fmadd_ps((__m128)a, (__m128)c, (__m128)b);
#elif defined(__aarch64__)
    return (vmx_f4)vfmaq_f32((float32x4_t)b, (float32x4_t)a, (float32x4_t)c);
#else
    vmx_f4 r;
    for (int i = 0; i < 4; i++) r[i] = fmaf(a[i], c[i], b[i]);
    return r;
#endif
}

static inline vmx_f4 vmx_sqrt4(vmx_f4 x) {
#if defined(__SSE__)
    return (vmx_f4)_mm_sqrt_ps((__m128)x);
#elif defined(__aarch64__)
    return (vmx_f4)vsqrtq_f32((float32x4_t)x);
#else
    for (int i = 0; i < 4; i++) x[i] = sqrtf(x[i]);
    return x;
#endif
}

// Each float form: the host's result, the one test, and the full path, which
// returns the host's result where it already obeys the rules (NJ set with
// nothing to flush) and runs the image helper otherwise.
// vmx_fast_ is the host arithmetic alone, which a run of operations that
// shares one test uses (vmx_special_run).
#define PPU_VMX_FLOAT2(op, expr)                                                            \
    static inline vmx_u4 vmx_fast_##op(vmx_u4 a, vmx_u4 b) { return (vmx_u4)(expr); }        \
    PPU_VMX_FULL vmx_u4 vmx_full_##op(vmx_u4 a, vmx_u4 b, uint32_t vscr) {                  \
        const vmx_u4 r = vmx_fast_##op(a, b);                                               \
        if (vmx_host_exact(r, vscr, a, b)) return r;                                        \
        return vmx_img2<vmx_##op>(a, b, vscr);                                              \
    }                                                                                       \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a, vmx_u4 b, uint32_t vscr) {                  \
        const vmx_u4 r = vmx_fast_##op(a, b);                                               \
        if (PPU_LIKELY(!vmx_special(r, vscr))) return r;                                    \
        return vmx_full_##op(a, b, vscr);                                                   \
    }
PPU_VMX_FLOAT2(vaddfp, (vmx_f4)a + (vmx_f4)b)
PPU_VMX_FLOAT2(vsubfp, (vmx_f4)a - (vmx_f4)b)
#undef PPU_VMX_FLOAT2

// vmaddfp vD, vA, vC, vB = vA * vC + vB, fused; vnmsubfp = -(vA * vC - vB),
// negated after the fused operation (its zero sign is the negated one). Any
// NaN operand makes the host's result a NaN, so the result alone is tested.
#define PPU_VMX_FUSED(op, expr)                                                                  \
    static inline vmx_u4 vmx_fast_##op(vmx_u4 a, vmx_u4 b, vmx_u4 c) { return (vmx_u4)(expr); }   \
    PPU_VMX_FULL vmx_u4 vmx_full_##op(vmx_u4 a, vmx_u4 b, vmx_u4 c, uint32_t vscr) {             \
        const vmx_u4 r = vmx_fast_##op(a, b, c);                                                 \
        if (vmx_host_exact(r, vscr, a, b, c)) return r;                                          \
        return vmx_img3<vmx_##op>(a, b, c, vscr);                                                \
    }                                                                                            \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a, vmx_u4 b, vmx_u4 c, uint32_t vscr) {             \
        const vmx_u4 r = vmx_fast_##op(a, b, c);                                                 \
        if (PPU_LIKELY(!vmx_special(r, vscr))) return r;                                         \
        return vmx_full_##op(a, b, c, vscr);                                                     \
    }
PPU_VMX_FUSED(vmaddfp, vmx_fma4((vmx_f4)a, (vmx_f4)c, (vmx_f4)b))
PPU_VMX_FUSED(vnmsubfp, (vmx_u4)vmx_fma4((vmx_f4)a, (vmx_f4)c, -(vmx_f4)b) ^ 0x80000000u)
#undef PPU_VMX_FUSED

// Maximum and minimum without NaNs: two equal operands give their AND (max)
// or OR (min), which orders -0 below +0 and is the value itself otherwise.
// The host's forms return their second operand for equal ones, so both
// orders combined give exactly that. No flush-in: only NaN operands and
// NJ's flush-out are special.
static inline vmx_u4 vmx_max_plain(vmx_u4 a, vmx_u4 b) {
#if defined(__SSE__)
    return (vmx_u4)_mm_and_ps(_mm_max_ps((__m128)a, (__m128)b), _mm_max_ps((__m128)b, (__m128)a));
#else
    return (vmx_f4)a == (vmx_f4)b ? a & b : (vmx_f4)a > (vmx_f4)b ? a : b;
#endif
}

static inline vmx_u4 vmx_min_plain(vmx_u4 a, vmx_u4 b) {
#if defined(__SSE__)
    return (vmx_u4)_mm_or_ps(_mm_min_ps((__m128)a, (__m128)b), _mm_min_ps((__m128)b, (__m128)a));
#else
    return (vmx_f4)a == (vmx_f4)b ? a | b : (vmx_f4)a < (vmx_f4)b ? a : b;
#endif
}

#define PPU_VMX_MAXMIN(op, plain)                                                          \
    PPU_VMX_FULL vmx_u4 vmx_full_##op(vmx_u4 a, vmx_u4 b, uint32_t vscr) {                 \
        const vmx_u4 r = plain(a, b);                                                      \
        if (!vmx_nan_any(a) && !vmx_nan_any(b) && vmx_host_exact(r, vscr)) return r;       \
        return vmx_img2<vmx_##op>(a, b, vscr);                                             \
    }                                                                                      \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a, vmx_u4 b, uint32_t vscr) {                 \
        if (PPU_LIKELY(!vmx_special_in(a, b, vscr))) return plain(a, b);                   \
        return vmx_full_##op(a, b, vscr);                                                  \
    }
PPU_VMX_MAXMIN(vmaxfp, vmx_max_plain)
PPU_VMX_MAXMIN(vminfp, vmx_min_plain)
#undef PPU_VMX_MAXMIN

// One-operand forms: the correctly rounded estimates and the roundings to
// an integral value. A NaN result comes only from a NaN operand or, for the
// square root, a negative one.
#define PPU_VMX_FLOAT1(op, expr)                                                     \
    static inline vmx_u4 vmx_fast_##op(vmx_u4 b) { return (vmx_u4)(expr); }         \
    PPU_VMX_FULL vmx_u4 vmx_full_##op(vmx_u4 b, uint32_t vscr) {                    \
        const vmx_u4 r = vmx_fast_##op(b);                                           \
        if (vmx_host_exact(r, vscr, b)) return r;                                    \
        return vmx_img1<vmx_##op>(b, vscr);                                          \
    }                                                                                \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 b, uint32_t vscr) {                    \
        const vmx_u4 r = vmx_fast_##op(b);                                           \
        if (PPU_LIKELY(!vmx_special(r, vscr))) return r;                             \
        return vmx_full_##op(b, vscr);                                               \
    }
PPU_VMX_FLOAT1(vrefp, 1.0f / (vmx_f4)b)
PPU_VMX_FLOAT1(vrsqrtefp, 1.0f / vmx_sqrt4((vmx_f4)b))
#if defined(__SSE4_1__)
PPU_VMX_FLOAT1(vrfin, _mm_round_ps((__m128)b, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC))
PPU_VMX_FLOAT1(vrfiz, _mm_round_ps((__m128)b, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC))
PPU_VMX_FLOAT1(vrfip, _mm_round_ps((__m128)b, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC))
PPU_VMX_FLOAT1(vrfim, _mm_round_ps((__m128)b, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC))
#else
static inline vmx_u4 vmx_inl_vrfin(vmx_u4 b, uint32_t vscr) { return vmx_img1<vmx_vrfin>(b, vscr); }
static inline vmx_u4 vmx_inl_vrfiz(vmx_u4 b, uint32_t vscr) { return vmx_img1<vmx_vrfiz>(b, vscr); }
static inline vmx_u4 vmx_inl_vrfip(vmx_u4 b, uint32_t vscr) { return vmx_img1<vmx_vrfip>(b, vscr); }
static inline vmx_u4 vmx_inl_vrfim(vmx_u4 b, uint32_t vscr) { return vmx_img1<vmx_vrfim>(b, vscr); }
#endif
#undef PPU_VMX_FLOAT1
static inline vmx_u4 vmx_inl_vexptefp(vmx_u4 b, uint32_t vscr) { return vmx_img1<vmx_vexptefp>(b, vscr); }
static inline vmx_u4 vmx_inl_vlogefp(vmx_u4 b, uint32_t vscr) { return vmx_img1<vmx_vlogefp>(b, vscr); }

// ---- float compares (no flush, no VSCR) --------------------------------------------

static inline vmx_u4 vmx_inl_vcmpeqfp(vmx_u4 a, vmx_u4 b) { return (vmx_u4)((vmx_f4)a == (vmx_f4)b); }
static inline vmx_u4 vmx_inl_vcmpgtfp(vmx_u4 a, vmx_u4 b) { return (vmx_u4)((vmx_f4)a > (vmx_f4)b); }
static inline vmx_u4 vmx_inl_vcmpgefp(vmx_u4 a, vmx_u4 b) { return (vmx_u4)((vmx_f4)a >= (vmx_f4)b); }
// Bit 31: a <= b fails; bit 30: a >= -b fails (NaNs fail both).
static inline vmx_u4 vmx_inl_vcmpbfp(vmx_u4 a, vmx_u4 b) {
    const vmx_u4 le = (vmx_u4)((vmx_f4)a <= (vmx_f4)b), ge = (vmx_u4)((vmx_f4)a >= -(vmx_f4)b);
    return (~le & 0x80000000u) | (~ge & 0x40000000u);
}

// ---- conversions ---------------------------------------------------------------------

// vctsxs: b * 2^U truncated toward zero; the host's conversion gives
// 0x80000000 for a NaN and for every value out of range, so a lane of that
// value (also the in-range -2^31) sends the operation to its full path.
template <unsigned U>
PPU_VMX_FULL vmx_u4 vmx_full_vctsxs(vmx_u4 b, uint32_t* vscr) {
    return vmx_img1<vmx_vctsxs>(b, U, vscr);
}
template <unsigned U>
static inline vmx_u4 vmx_inl_vctsxs(vmx_u4 b, uint32_t* vscr) {
    const vmx_f4 v = U ? (vmx_f4)b * (float)(1u << U) : (vmx_f4)b;
#if defined(__SSE2__)
    const vmx_u4 r = (vmx_u4)_mm_cvttps_epi32((__m128)v);
    if (PPU_LIKELY(!vmx_any((vmx_u4)(r == 0x80000000u)))) return r;
#else
    if (PPU_LIKELY(!vmx_any((vmx_u4)((v != v) | (v < -2147483648.0f) | (v >= 2147483648.0f)))))
        return (vmx_u4)__builtin_convertvector(v, vmx_i4);
#endif
    return vmx_full_vctsxs<U>(b, vscr);
}

template <unsigned U>
static inline vmx_u4 vmx_inl_vctuxs(vmx_u4 b, uint32_t* vscr) {
    return vmx_img1<vmx_vctuxs>(b, U, vscr);
}

// vcfsx, vcfux: words to single, nearest even, then scaled by 2^-U, which is
// exact (every non-zero result is at least 2^-31).
template <unsigned U>
static inline vmx_u4 vmx_inl_vcfsx(vmx_u4 b) {
    const vmx_f4 v = __builtin_convertvector((vmx_i4)b, vmx_f4);
    return (vmx_u4)(U ? v * (1.0f / (float)(1u << U)) : v);
}
template <unsigned U>
static inline vmx_u4 vmx_inl_vcfux(vmx_u4 b) {
    const vmx_f4 v = __builtin_convertvector(b, vmx_f4);
    return (vmx_u4)(U ? v * (1.0f / (float)(1u << U)) : v);
}

// ---- integer arithmetic element by element ------------------------------------------

#define PPU_VMX_ELEM(op, T, expr)                                    \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a_, vmx_u4 b_) {        \
        const T a = (T)a_, b = (T)b_;                                \
        return (vmx_u4)(expr);                                       \
    }
PPU_VMX_ELEM(vaddubm, vmx_b16, a + b)
PPU_VMX_ELEM(vadduhm, vmx_h8, a + b)
PPU_VMX_ELEM(vadduwm, vmx_u4, a + b)
PPU_VMX_ELEM(vsububm, vmx_b16, a - b)
PPU_VMX_ELEM(vsubuhm, vmx_h8, a - b)
PPU_VMX_ELEM(vsubuwm, vmx_u4, a - b)
PPU_VMX_ELEM(vaddcuw, vmx_u4, (vmx_u4)(a + b < a) & 1u)
PPU_VMX_ELEM(vsubcuw, vmx_u4, (vmx_u4)(a >= b) & 1u)
PPU_VMX_ELEM(vmaxub, vmx_b16, a > b ? a : b)
PPU_VMX_ELEM(vmaxuh, vmx_h8, a > b ? a : b)
PPU_VMX_ELEM(vmaxuw, vmx_u4, a > b ? a : b)
PPU_VMX_ELEM(vmaxsb, vmx_sb16, a > b ? a : b)
PPU_VMX_ELEM(vmaxsh, vmx_sh8, a > b ? a : b)
PPU_VMX_ELEM(vmaxsw, vmx_i4, a > b ? a : b)
PPU_VMX_ELEM(vminub, vmx_b16, a < b ? a : b)
PPU_VMX_ELEM(vminuh, vmx_h8, a < b ? a : b)
PPU_VMX_ELEM(vminuw, vmx_u4, a < b ? a : b)
PPU_VMX_ELEM(vminsb, vmx_sb16, a < b ? a : b)
PPU_VMX_ELEM(vminsh, vmx_sh8, a < b ? a : b)
PPU_VMX_ELEM(vminsw, vmx_i4, a < b ? a : b)
// (a + b + 1) >> 1 without a wider sum: (a | b) - ((a ^ b) >> 1), the shift
// arithmetic for the signed forms.
PPU_VMX_ELEM(vavgub, vmx_b16, (a | b) - ((a ^ b) >> 1))
PPU_VMX_ELEM(vavguh, vmx_h8, (a | b) - ((a ^ b) >> 1))
PPU_VMX_ELEM(vavguw, vmx_u4, (a | b) - ((a ^ b) >> 1))
PPU_VMX_ELEM(vavgsb, vmx_sb16, (a | b) - ((a ^ b) >> 1))
PPU_VMX_ELEM(vavgsh, vmx_sh8, (a | b) - ((a ^ b) >> 1))
PPU_VMX_ELEM(vavgsw, vmx_i4, (a | b) - ((a ^ b) >> 1))
// Word shifts and the rotate by the low five bits of each element of vB.
PPU_VMX_ELEM(vslw, vmx_u4, a << (b & 31u))
PPU_VMX_ELEM(vsrw, vmx_u4, a >> (b & 31u))
PPU_VMX_ELEM(vsraw, vmx_i4, a >> (b & 31))
PPU_VMX_ELEM(vrlw, vmx_u4, (a << (b & 31u)) | (a >> ((32u - (b & 31u)) & 31u)))
PPU_VMX_ELEM(vcmpequb, vmx_b16, a == b)
PPU_VMX_ELEM(vcmpequh, vmx_h8, a == b)
PPU_VMX_ELEM(vcmpequw, vmx_u4, a == b)
PPU_VMX_ELEM(vcmpgtub, vmx_b16, a > b)
PPU_VMX_ELEM(vcmpgtuh, vmx_h8, a > b)
PPU_VMX_ELEM(vcmpgtuw, vmx_u4, a > b)
PPU_VMX_ELEM(vcmpgtsb, vmx_sb16, a > b)
PPU_VMX_ELEM(vcmpgtsh, vmx_sh8, a > b)
PPU_VMX_ELEM(vcmpgtsw, vmx_i4, a > b)
PPU_VMX_ELEM(vand, vmx_u4, a & b)
PPU_VMX_ELEM(vandc, vmx_u4, a & ~b)
PPU_VMX_ELEM(vor, vmx_u4, a | b)
PPU_VMX_ELEM(vnor, vmx_u4, ~(a | b))
PPU_VMX_ELEM(vxor, vmx_u4, a ^ b)
#undef PPU_VMX_ELEM

// vsel: vB's bit where vC's is 1, vA's where it is 0.
static inline vmx_u4 vmx_inl_vsel(vmx_u4 a, vmx_u4 b, vmx_u4 c) { return (b & c) | (a & ~c); }
// vmladduhm: a * b + c modulo 2^16.
static inline vmx_u4 vmx_inl_vmladduhm(vmx_u4 a, vmx_u4 b, vmx_u4 c) {
    return (vmx_u4)((vmx_h8)a * (vmx_h8)b + (vmx_h8)c);
}

// Saturating sums and differences: the saturated result, and SAT when any
// element differs from the wrapped one, that is, was clipped.
static inline vmx_u4 vmx_sat_note(vmx_u4 r, vmx_u4 wrapped, uint32_t* vscr) {
    if (PPU_UNLIKELY(vmx_any(r ^ wrapped))) *vscr |= PPU_VSCR_SAT;
    return r;
}

#if defined(__SSE2__)
#define PPU_VMX_SAT_SSE(op, sat, wrap)                                                             \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a, vmx_u4 b, uint32_t* vscr) {                        \
        return vmx_sat_note((vmx_u4)sat((__m128i)a, (__m128i)b), (vmx_u4)wrap((__m128i)a, (__m128i)b), vscr); \
    }
PPU_VMX_SAT_SSE(vaddubs, _mm_adds_epu8, _mm_add_epi8)
PPU_VMX_SAT_SSE(vadduhs, _mm_adds_epu16, _mm_add_epi16)
PPU_VMX_SAT_SSE(vaddsbs, _mm_adds_epi8, _mm_add_epi8)
PPU_VMX_SAT_SSE(vaddshs, _mm_adds_epi16, _mm_add_epi16)
PPU_VMX_SAT_SSE(vsububs, _mm_subs_epu8, _mm_sub_epi8)
PPU_VMX_SAT_SSE(vsubuhs, _mm_subs_epu16, _mm_sub_epi16)
PPU_VMX_SAT_SSE(vsubsbs, _mm_subs_epi8, _mm_sub_epi8)
PPU_VMX_SAT_SSE(vsubshs, _mm_subs_epi16, _mm_sub_epi16)
#undef PPU_VMX_SAT_SSE
#else
#define PPU_VMX_SAT_IMG(op) \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a, vmx_u4 b, uint32_t* vscr) { return vmx_img2<vmx_##op>(a, b, vscr); }
PPU_VMX_SAT_IMG(vaddubs)
PPU_VMX_SAT_IMG(vadduhs)
PPU_VMX_SAT_IMG(vaddsbs)
PPU_VMX_SAT_IMG(vaddshs)
PPU_VMX_SAT_IMG(vsububs)
PPU_VMX_SAT_IMG(vsubuhs)
PPU_VMX_SAT_IMG(vsubsbs)
PPU_VMX_SAT_IMG(vsubshs)
#undef PPU_VMX_SAT_IMG
#endif

// The word forms: an unsigned sum below an operand wrapped (clip to all
// ones), an unsigned difference with b above a underflows (clip to 0), a
// signed result whose sign differs from both operands' (sums) or from a's
// with b's different (differences) overflowed (clip by a's sign).
static inline vmx_u4 vmx_inl_vadduws(vmx_u4 a, vmx_u4 b, uint32_t* vscr) {
    const vmx_u4 s = a + b;
    return vmx_sat_note(s | (vmx_u4)(s < a), s, vscr);
}
static inline vmx_u4 vmx_inl_vsubuws(vmx_u4 a, vmx_u4 b, uint32_t* vscr) {
    const vmx_u4 d = a - b;
    return vmx_sat_note(d & ~(vmx_u4)(a < b), d, vscr);
}
static inline vmx_u4 vmx_clip_signed(vmx_u4 r, vmx_u4 a, vmx_u4 over, uint32_t* vscr) {
    const vmx_u4 clip = (vmx_u4)((vmx_i4)a >> 31) ^ 0x7FFFFFFFu;
    return vmx_sat_note((vmx_u4)((vmx_i4)over < 0 ? clip : r), r, vscr);
}
static inline vmx_u4 vmx_inl_vaddsws(vmx_u4 a, vmx_u4 b, uint32_t* vscr) {
    const vmx_u4 s = a + b;
    return vmx_clip_signed(s, a, (a ^ s) & (b ^ s), vscr);
}
static inline vmx_u4 vmx_inl_vsubsws(vmx_u4 a, vmx_u4 b, uint32_t* vscr) {
    const vmx_u4 d = a - b;
    return vmx_clip_signed(d, a, (a ^ b) & (a ^ d), vscr);
}

// The forms whose work is done element by element in their image helpers:
// narrow shifts and rotates, multiplies and multiply-sums, sums across,
// saturating packs, unpacks and pixels, whole-register shifts.
#define PPU_VMX_VIA2(op) \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a, vmx_u4 b) { return vmx_img2<vmx_##op>(a, b); }
#define PPU_VMX_VIA2S(op) \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a, vmx_u4 b, uint32_t* vscr) { return vmx_img2<vmx_##op>(a, b, vscr); }
#define PPU_VMX_VIA3(op) \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a, vmx_u4 b, vmx_u4 c) { return vmx_img3<vmx_##op>(a, b, c); }
#define PPU_VMX_VIA3S(op)                                                                  \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 a, vmx_u4 b, vmx_u4 c, uint32_t* vscr) {      \
        return vmx_img3<vmx_##op>(a, b, c, vscr);                                          \
    }
#define PPU_VMX_VIA1(op) \
    static inline vmx_u4 vmx_inl_##op(vmx_u4 b) { return vmx_img1<vmx_##op>(b); }
PPU_VMX_VIA2(vrlb)
PPU_VMX_VIA2(vrlh)
PPU_VMX_VIA2(vslb)
PPU_VMX_VIA2(vslh)
PPU_VMX_VIA2(vsrb)
PPU_VMX_VIA2(vsrh)
PPU_VMX_VIA2(vsrab)
PPU_VMX_VIA2(vsrah)
PPU_VMX_VIA2(vsl)
PPU_VMX_VIA2(vsr)
PPU_VMX_VIA2(vslo)
PPU_VMX_VIA2(vsro)
PPU_VMX_VIA2(vmuleub)
PPU_VMX_VIA2(vmuloub)
PPU_VMX_VIA2(vmulesb)
PPU_VMX_VIA2(vmulosb)
PPU_VMX_VIA2(vmuleuh)
PPU_VMX_VIA2(vmulouh)
PPU_VMX_VIA2(vmulesh)
PPU_VMX_VIA2(vmulosh)
PPU_VMX_VIA2(vpkpx)
PPU_VMX_VIA2S(vsum4ubs)
PPU_VMX_VIA2S(vsum4sbs)
PPU_VMX_VIA2S(vsum4shs)
PPU_VMX_VIA2S(vsum2sws)
PPU_VMX_VIA2S(vsumsws)
PPU_VMX_VIA2S(vpkuhus)
PPU_VMX_VIA2S(vpkuwus)
PPU_VMX_VIA2S(vpkshus)
PPU_VMX_VIA2S(vpkswus)
PPU_VMX_VIA2S(vpkshss)
PPU_VMX_VIA2S(vpkswss)
PPU_VMX_VIA3(vmsumubm)
PPU_VMX_VIA3(vmsummbm)
PPU_VMX_VIA3(vmsumuhm)
PPU_VMX_VIA3(vmsumshm)
PPU_VMX_VIA3S(vmsumuhs)
PPU_VMX_VIA3S(vmsumshs)
PPU_VMX_VIA3S(vmhaddshs)
PPU_VMX_VIA3S(vmhraddshs)
PPU_VMX_VIA1(vupkhsb)
PPU_VMX_VIA1(vupklsb)
PPU_VMX_VIA1(vupkhsh)
PPU_VMX_VIA1(vupklsh)
PPU_VMX_VIA1(vupkhpx)
PPU_VMX_VIA1(vupklpx)
#undef PPU_VMX_VIA1
#undef PPU_VMX_VIA2
#undef PPU_VMX_VIA2S
#undef PPU_VMX_VIA3
#undef PPU_VMX_VIA3S

// ---- moves between elements ----------------------------------------------------------

// vperm: byte i is byte (vC[i] & 0x1F) of vA's image followed by vB's; on
// host values the index and the byte found are both the image's with their
// low two bits flipped.
static inline vmx_u4 vmx_inl_vperm(vmx_u4 a, vmx_u4 b, vmx_u4 c) {
    return (vmx_u4)__builtin_shuffle((vmx_b16)a, (vmx_b16)b, ((vmx_b16)c & 0x1F) ^ 3);
}

// Permutations known when generated, in image order.
constexpr vmx_perm vmx_perm_sldoi(unsigned sh) {
    vmx_perm p{};
    for (unsigned i = 0; i < 16; i++) p.i[i] = (uint8_t)(i + (sh & 15));
    return p;
}
// Merges of elements of n bytes: high takes the first halves of vA and vB
// alternately, low the second halves.
constexpr vmx_perm vmx_perm_merge(unsigned n, unsigned half) {
    vmx_perm p{};
    for (unsigned i = 0; i < 16; i++) {
        const unsigned e = i / n, k = i % n;
        p.i[i] = (uint8_t)((e & 1) * 16 + half + (e / 2) * n + k);
    }
    return p;
}
constexpr vmx_perm vmx_perm_splat(unsigned n, unsigned uimm) {
    vmx_perm p{};
    for (unsigned i = 0; i < 16; i++) p.i[i] = (uint8_t)((uimm * n) % 16 + i % n);
    return p;
}
// The modular packs: the low half of each element of vA, then of vB.
constexpr vmx_perm vmx_perm_pack(unsigned n) {
    vmx_perm p{};
    for (unsigned i = 0; i < 16; i++) {
        const unsigned e = i / (n / 2), k = i % (n / 2);
        p.i[i] = (uint8_t)(e * n + n / 2 + k);
    }
    return p;
}

template <unsigned SH>
static inline vmx_u4 vmx_inl_vsldoi(vmx_u4 a, vmx_u4 b) {
    return vmx_permute<vmx_perm_sldoi(SH)>(a, b);
}
static inline vmx_u4 vmx_inl_vmrghb(vmx_u4 a, vmx_u4 b) { return vmx_permute<vmx_perm_merge(1, 0)>(a, b); }
static inline vmx_u4 vmx_inl_vmrghh(vmx_u4 a, vmx_u4 b) { return vmx_permute<vmx_perm_merge(2, 0)>(a, b); }
static inline vmx_u4 vmx_inl_vmrghw(vmx_u4 a, vmx_u4 b) { return vmx_permute<vmx_perm_merge(4, 0)>(a, b); }
static inline vmx_u4 vmx_inl_vmrglb(vmx_u4 a, vmx_u4 b) { return vmx_permute<vmx_perm_merge(1, 8)>(a, b); }
static inline vmx_u4 vmx_inl_vmrglh(vmx_u4 a, vmx_u4 b) { return vmx_permute<vmx_perm_merge(2, 8)>(a, b); }
static inline vmx_u4 vmx_inl_vmrglw(vmx_u4 a, vmx_u4 b) { return vmx_permute<vmx_perm_merge(4, 8)>(a, b); }
static inline vmx_u4 vmx_inl_vpkuhum(vmx_u4 a, vmx_u4 b) { return vmx_permute<vmx_perm_pack(2)>(a, b); }
static inline vmx_u4 vmx_inl_vpkuwum(vmx_u4 a, vmx_u4 b) { return vmx_permute<vmx_perm_pack(4)>(a, b); }
// Splats of element U (modulo the element count, as the helpers take it).
template <unsigned U>
static inline vmx_u4 vmx_inl_vspltb(vmx_u4 b) {
    return vmx_permute<vmx_perm_splat(1, U)>(b, b);
}
template <unsigned U>
static inline vmx_u4 vmx_inl_vsplth(vmx_u4 b) {
    return vmx_permute<vmx_perm_splat(2, U)>(b, b);
}
template <unsigned U>
static inline vmx_u4 vmx_inl_vspltw(vmx_u4 b) {
    return vmx_permute<vmx_perm_splat(4, U)>(b, b);
}
// Splat-immediates: the same value in every element, in either order.
template <int S>
static inline vmx_u4 vmx_inl_vspltisb() {
    return (vmx_u4){} + (uint8_t)S * 0x01010101u;
}
template <int S>
static inline vmx_u4 vmx_inl_vspltish() {
    return (vmx_u4){} + (uint16_t)S * 0x00010001u;
}
template <int S>
static inline vmx_u4 vmx_inl_vspltisw() {
    return (vmx_u4){} + (uint32_t)S;
}

// mfvscr: the word in element 3, zeros elsewhere; mtvscr: element 3 of vB.
static inline vmx_u4 vmx_inl_mfvscr(uint32_t vscr) { return (vmx_u4){0, 0, 0, vscr}; }
static inline uint32_t vmx_inl_mtvscr(vmx_u4 b) { return b[3]; }

// ---- loads and stores --------------------------------------------------------------

// lvx and stvx: the aligned image at the window's base (no switch, bound or
// store protocol); nothing at or above 0xE0000000. Each memory form also
// comes without that test (Inside), for the loops whose window a test before
// them has shown to hold every address (vm_span_inside): vmx_raw_lvx.
// A load outside reads a block of zeros instead: a select of the address,
// not a branch around the load.
static const vmx_b16 vmx_zeros = {};
template <bool Inside>
static inline vmx_u4 vmx_lvx(const vm_window& w, uint64_t ea) {
    const uint32_t a = (uint32_t)ea & 0xFFFFFFF0u;
    const uint8_t* const p = Inside || vm_vec_ok(a) ? w.base + a : (const uint8_t*)&vmx_zeros;
    vmx_b16 v;
    memcpy(&v, p, 16);
    return (vmx_u4)vmx_swap_words(v);
}

template <bool Inside>
static inline void vmx_stvx(vmx_u4 s, const vm_window& w, uint64_t ea) {
    const uint32_t a = (uint32_t)ea & 0xFFFFFFF0u;
    const vmx_b16 v = vmx_swap_words((vmx_b16)s);
    if (Inside || vm_vec_ok(a)) memcpy(w.base + a, &v, 16);
}

// lvebx, lvehx, lvewx: only the element, at its own place; the other
// elements, which the architecture leaves undefined, are zeros. One access
// of the element's width (a store of it just before is forwarded to it),
// spread over every lane and masked, so that the value is built in a vector
// register.
template <typename E, bool Inside>
static inline vmx_u4 vmx_lve(const vm_window& w, uint64_t ea) {
    constexpr unsigned N = sizeof(E);
    typedef E lanes __attribute__((vector_size(16)));
    const uint32_t a = (uint32_t)ea & ~(N - 1);
    E e = 0;
    if (Inside || vm_vec_ok(a)) memcpy(&e, w.base + a, N);
    lanes index;
    for (unsigned i = 0; i < 16 / N; i++) index[i] = (E)i;
    const E at = (E)(((a & 0xF) / N) ^ (4 / N - 1));
    return (vmx_u4)(((lanes){} + vm_bswap_be(e)) & (lanes)(index == at));
}

// lvewx followed by a splat of element U of its result: the word in every
// element when the load put it in element U, else zeros, as the two make it.
template <bool Inside, unsigned U>
static inline vmx_u4 vmx_lvewx_splat(const vm_window& w, uint64_t ea) {
    const uint32_t a = (uint32_t)ea & ~3u;
    uint32_t e = 0;
    if (Inside || vm_vec_ok(a)) memcpy(&e, w.base + a, 4);
    return ((vmx_u4){} + vm_bswap_be(e)) & ((vmx_u4){} - (uint32_t)((a & 0xF) / 4 == (U & 3)));
}

// stvebx, stvehx, stvewx: only the aligned element at EA, taken from the
// same element of the register.
template <typename E, bool Inside>
static inline void vmx_stve(vmx_u4 s, const vm_window& w, uint64_t ea) {
    constexpr unsigned N = sizeof(E);
    typedef E lanes __attribute__((vector_size(16)));
    const uint32_t a = (uint32_t)ea & ~(N - 1);
    if (!Inside && !vm_vec_ok(a)) return;
    const E e = vm_bswap_be(((lanes)s)[((a & 0xF) / N) ^ (4 / N - 1)]);
    memcpy(w.base + a, &e, N);
}

#define PPU_VMX_MEM_FORMS(prefix, inside)                                                                      \
    static inline vmx_u4 prefix##lvx(const vm_window& w, uint64_t ea) { return vmx_lvx<inside>(w, ea); }        \
    static inline void prefix##stvx(vmx_u4 s, const vm_window& w, uint64_t ea) { vmx_stvx<inside>(s, w, ea); } \
    static inline vmx_u4 prefix##lvebx(const vm_window& w, uint64_t ea) { return vmx_lve<uint8_t, inside>(w, ea); }   \
    static inline vmx_u4 prefix##lvehx(const vm_window& w, uint64_t ea) { return vmx_lve<uint16_t, inside>(w, ea); }  \
    static inline vmx_u4 prefix##lvewx(const vm_window& w, uint64_t ea) { return vmx_lve<uint32_t, inside>(w, ea); }  \
    template <unsigned U>                                                                                       \
    static inline vmx_u4 prefix##lvewx_splat(const vm_window& w, uint64_t ea) { return vmx_lvewx_splat<inside, U>(w, ea); } \
    static inline void prefix##stvebx(vmx_u4 s, const vm_window& w, uint64_t ea) { vmx_stve<uint8_t, inside>(s, w, ea); }  \
    static inline void prefix##stvehx(vmx_u4 s, const vm_window& w, uint64_t ea) { vmx_stve<uint16_t, inside>(s, w, ea); } \
    static inline void prefix##stvewx(vmx_u4 s, const vm_window& w, uint64_t ea) { vmx_stve<uint32_t, inside>(s, w, ea); }
PPU_VMX_MEM_FORMS(vmx_inl_, false)
PPU_VMX_MEM_FORMS(vmx_raw_, true)
#undef PPU_VMX_MEM_FORMS

// lvsl, lvsr: the permute controls (EA & 0xF) + i and 16 - (EA & 0xF) + i.
static inline vmx_u4 vmx_inl_lvsl(uint64_t ea) {
    return (vmx_u4)((vmx_b16){3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12} + (uint8_t)(ea & 0xF));
}
static inline vmx_u4 vmx_inl_lvsr(uint64_t ea) {
    return (vmx_u4)((vmx_b16){19, 18, 17, 16, 23, 22, 21, 20, 27, 26, 25, 24, 31, 30, 29, 28} - (uint8_t)(ea & 0xF));
}

// The left and right forms through their image helpers.
static inline vmx_u4 vmx_inl_lvlx(uint64_t ea) {
    alignas(16) uint8_t img[16];
    ppu_lvlx(img, ea);
    return vmx_reg_load(img);
}
static inline vmx_u4 vmx_inl_lvrx(uint64_t ea) {
    alignas(16) uint8_t img[16];
    ppu_lvrx(img, ea);
    return vmx_reg_load(img);
}
static inline void vmx_inl_stvlx(vmx_u4 s, uint64_t ea) {
    alignas(16) uint8_t img[16];
    vmx_reg_store(img, s);
    ppu_stvlx(img, ea);
}
static inline void vmx_inl_stvrx(vmx_u4 s, uint64_t ea) {
    alignas(16) uint8_t img[16];
    vmx_reg_store(img, s);
    ppu_stvrx(img, ea);
}
