// The inline forms of the commonest vector operations: what the generator
// writes instead of calling a helper of ppu_vmx.h, four lanes at a time in
// the host's vector registers. Each gives exactly the helper's result, bit
// for bit (NJ flushes, NaN rules, saturation and SAT included), with the same
// arguments; vmx_inl_vaddfp is vmx_vaddfp. The NaN and flush rules are
// selects over lane masks, so that no lane needs a branch.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

typedef uint8_t vmx_b16 __attribute__((vector_size(16)));
typedef uint32_t vmx_u4 __attribute__((vector_size(16)));
typedef int32_t vmx_i4 __attribute__((vector_size(16)));
typedef float vmx_f4 __attribute__((vector_size(16)));

// Image (big-endian words) to host lanes and back.
static inline vmx_u4 vmx_lanes_in(const uint8_t* p) {
    vmx_b16 b;
    memcpy(&b, p, 16);
    b = __builtin_shuffle(b, (vmx_b16){3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12});
    vmx_u4 r;
    memcpy(&r, &b, 16);
    return r;
}

static inline void vmx_lanes_out(uint8_t* p, vmx_u4 v) {
    vmx_b16 b;
    memcpy(&b, &v, 16);
    b = __builtin_shuffle(b, (vmx_b16){3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12});
    memcpy(p, &b, 16);
}

static inline vmx_b16 vmx_bytes_in(const uint8_t* p) {
    vmx_b16 b;
    memcpy(&b, p, 16);
    return b;
}

static inline void vmx_bytes_out(uint8_t* p, vmx_b16 b) { memcpy(p, &b, 16); }

// Lane masks are whole lanes of ones or zeros, so their sign bits tell.
static inline bool vmx_any(vmx_i4 m) {
#if defined(__SSE__)
    return _mm_movemask_ps((__m128)m) != 0;
#elif defined(__aarch64__)
    return vmaxvq_u32((uint32x4_t)m) != 0;
#else
    uint64_t lo, hi;
    memcpy(&lo, &m, 8);
    memcpy(&hi, (const uint8_t*)&m + 8, 8);
    return (lo | hi) != 0;
#endif
}

static inline bool vmx_all(vmx_i4 m) { return !vmx_any(~m); }

static inline vmx_i4 vmx_nan4(vmx_u4 x) { return (vmx_i4)(x & 0x7FFFFFFFu) > 0x7F800000; }

// NJ's flush of every lane: zero exponents become zeros of the same sign.
static inline vmx_u4 vmx_flush4(vmx_u4 x, uint32_t vscr) {
    const uint32_t nj = (vscr & PPU_VSCR_NJ) ? 0x7FFFFFFFu : 0u;
    return x & ~((vmx_u4)((x & 0x7F800000u) == 0) & nj);
}

// The NaN rule of the two-operand forms: a NaN of a, quieted, else one of b,
// else the default NaN for a NaN result.
static inline vmx_u4 vmx_nan_rule2(vmx_u4 p, vmx_u4 q, vmx_u4 r) {
    r = vmx_nan4(r) ? (vmx_u4){} + PPU_F32_DEFAULT_NAN : r;
    r = vmx_nan4(q) ? q | PPU_F32_DEFAULT_NAN : r;
    return vmx_nan4(p) ? p | PPU_F32_DEFAULT_NAN : r;
}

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

// Whether a result needs none of the rules: no lane is a NaN (so no operand
// was one either) and, with NJ set, no operand or result lane has a zero
// exponent. Then the host's arithmetic is the answer as it stands.
static inline bool vmx_plain(uint32_t vscr, vmx_u4 r, vmx_u4 x, vmx_u4 y, vmx_u4 z) {
    vmx_i4 odd = (vmx_f4)r != (vmx_f4)r;
    if (vscr & PPU_VSCR_NJ) {
        const vmx_u4 e = (vmx_u4){} + 0x7F800000u;
        odd |= ((x & e) == 0) | ((y & e) == 0) | ((z & e) == 0) | ((r & e) == 0);
    }
    return !vmx_any(odd);
}

// ---- loads and stores of whole images ---------------------------------------------

// lvx and stvx as ppu_lvx and ppu_stvx, the image moved as one 16-byte
// copy at the window's base (no switch, bound or store protocol).
static inline void vmx_inl_lvx(uint8_t* vd, const vm_window& w, uint64_t ea) {
    const uint32_t a = (uint32_t)ea & 0xFFFFFFF0u;
    vmx_b16 v = {};
    if (vm_vec_ok(a)) memcpy(&v, w.base + a, 16);
    memcpy(vd, &v, 16);
}

static inline void vmx_inl_stvx(const uint8_t* vs, const vm_window& w, uint64_t ea) {
    const uint32_t a = (uint32_t)ea & 0xFFFFFFF0u;
    if (vm_vec_ok(a)) memcpy(w.base + a, vs, 16);
}

// lvebx, lvehx, lvewx: only the element, at its own place in the image; the
// other bytes, which the architecture leaves undefined, are zeros. One access
// of the element's width, so that a store of it just before is forwarded to
// the load, and no dependence on what the register held. The element is
// spread over every lane and the other lanes masked off, so that the image
// is built in a vector register: a narrow store into a local image followed
// by a whole-image read would defeat store forwarding.
template <typename E>
static inline void vmx_inl_lve(uint8_t* vd, const vm_window& w, uint64_t ea) {
    constexpr unsigned N = sizeof(E);
    typedef E lanes __attribute__((vector_size(16)));
    const uint32_t a = (uint32_t)ea & ~(N - 1);
    E e = 0;
    if (vm_vec_ok(a)) memcpy(&e, w.base + a, N);
    lanes index;
    for (unsigned i = 0; i < 16 / N; i++) index[i] = (E)i;
    const lanes v = ((lanes){} + e) & (lanes)(index == (E)((a & 0xF) / N));
    memcpy(vd, &v, 16);
}
static inline void vmx_inl_lvebx(uint8_t* vd, const vm_window& w, uint64_t ea) { vmx_inl_lve<uint8_t>(vd, w, ea); }
static inline void vmx_inl_lvehx(uint8_t* vd, const vm_window& w, uint64_t ea) { vmx_inl_lve<uint16_t>(vd, w, ea); }
static inline void vmx_inl_lvewx(uint8_t* vd, const vm_window& w, uint64_t ea) { vmx_inl_lve<uint32_t>(vd, w, ea); }

// ---- float arithmetic ---------------------------------------------------------

static inline void vmx_inl_arith2(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr, bool sub) {
    vmx_u4 x = vmx_lanes_in(a), y = vmx_lanes_in(b);
    vmx_u4 r = (vmx_u4)(sub ? (vmx_f4)x - (vmx_f4)y : (vmx_f4)x + (vmx_f4)y);
    if (PPU_LIKELY(vmx_plain(vscr, r, x, y, y))) return vmx_lanes_out(d, r);
    vmx_u4 p = vmx_flush4(x, vscr), q = vmx_flush4(y, vscr);
    r = (vmx_u4)(sub ? (vmx_f4)p - (vmx_f4)q : (vmx_f4)p + (vmx_f4)q);
    vmx_lanes_out(d, vmx_flush4(vmx_nan_rule2(p, q, r), vscr));
}

static inline void vmx_inl_vaddfp(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr) {
    vmx_inl_arith2(d, a, b, vscr, false);
}

static inline void vmx_inl_vsubfp(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr) {
    vmx_inl_arith2(d, a, b, vscr, true);
}

// a * c + b fused (any NaN gives the default NaN); the nmsub form negates a
// result that is not a NaN.
static inline void vmx_inl_fused(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t vscr,
                                 bool sub) {
    vmx_u4 x = vmx_lanes_in(a), y = vmx_lanes_in(b), z = vmx_lanes_in(c);
    vmx_u4 u = (vmx_u4)vmx_fma4((vmx_f4)x, (vmx_f4)z, sub ? -(vmx_f4)y : (vmx_f4)y);
    if (PPU_LIKELY(vmx_plain(vscr, u, x, y, z))) return vmx_lanes_out(d, u ^ (sub ? 0x80000000u : 0u));
    vmx_u4 p = vmx_flush4(x, vscr), q = vmx_flush4(y, vscr), s = vmx_flush4(z, vscr);
    u = (vmx_u4)vmx_fma4((vmx_f4)p, (vmx_f4)s, sub ? -(vmx_f4)q : (vmx_f4)q);
    vmx_u4 r = vmx_nan4(u) ? (vmx_u4){} + PPU_F32_DEFAULT_NAN : u ^ (sub ? 0x80000000u : 0u);
    vmx_lanes_out(d, vmx_flush4(r, vscr));
}

static inline void vmx_inl_vmaddfp(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t vscr) {
    vmx_inl_fused(d, a, b, c, vscr, false);
}

static inline void vmx_inl_vnmsubfp(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t vscr) {
    vmx_inl_fused(d, a, b, c, vscr, true);
}

// Maximum and minimum: no flush-in; two zeros order -0 below +0.
static inline void vmx_inl_maxmin(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr, bool max) {
    vmx_u4 p = vmx_lanes_in(a), q = vmx_lanes_in(b);
    vmx_i4 pick_p = max ? (vmx_f4)p > (vmx_f4)q : (vmx_f4)p < (vmx_f4)q;
    vmx_u4 r = pick_p ? p : q;
    vmx_i4 zeros = ((p | q) & 0x7FFFFFFFu) == 0, neg_p = p == 0x80000000u;
    r = zeros ? ((neg_p ^ (max ? 0 : -1)) ? q : p) : r;
    vmx_lanes_out(d, vmx_flush4(vmx_nan_rule2(p, q, r), vscr));
}

static inline void vmx_inl_vmaxfp(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr) {
    vmx_inl_maxmin(d, a, b, vscr, true);
}

static inline void vmx_inl_vminfp(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr) {
    vmx_inl_maxmin(d, a, b, vscr, false);
}

// Estimates: the correctly rounded values.
static inline void vmx_inl_vrefp(uint8_t* d, const uint8_t* b, uint32_t vscr) {
    vmx_u4 p = vmx_flush4(vmx_lanes_in(b), vscr);
    vmx_u4 r = (vmx_u4)((vmx_f4){1.0f, 1.0f, 1.0f, 1.0f} / (vmx_f4)p);
    vmx_lanes_out(d, vmx_flush4(vmx_nan_rule2(p, (vmx_u4){}, r), vscr));
}

static inline void vmx_inl_vrsqrtefp(uint8_t* d, const uint8_t* b, uint32_t vscr) {
    vmx_u4 p = vmx_flush4(vmx_lanes_in(b), vscr);
    vmx_f4 root;
#if defined(__SSE__)
    root = (vmx_f4)_mm_sqrt_ps((__m128)p);
#elif defined(__aarch64__)
    root = (vmx_f4)vsqrtq_f32((float32x4_t)p);
#else
    for (int i = 0; i < 4; i++) root[i] = sqrtf(((vmx_f4)p)[i]);
#endif
    vmx_u4 r = (vmx_u4)((vmx_f4){1.0f, 1.0f, 1.0f, 1.0f} / root);
    vmx_lanes_out(d, vmx_flush4(vmx_nan_rule2(p, (vmx_u4){}, r), vscr));
}

// ---- compares (no flush), with the record nibble ----------------------------------

static inline uint32_t vmx_inl_rec(vmx_u4 d, uint8_t* out) {
    vmx_lanes_out(out, d);
    vmx_i4 m = (vmx_i4)d;
    return (vmx_all(m) ? 8u : 0u) | (vmx_any(m) ? 0u : 2u);
}

static inline uint32_t vmx_inl_vcmpeqfp(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    return vmx_inl_rec((vmx_u4)((vmx_f4)vmx_lanes_in(a) == (vmx_f4)vmx_lanes_in(b)), d);
}
static inline uint32_t vmx_inl_vcmpgtfp(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    return vmx_inl_rec((vmx_u4)((vmx_f4)vmx_lanes_in(a) > (vmx_f4)vmx_lanes_in(b)), d);
}
static inline uint32_t vmx_inl_vcmpgefp(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    return vmx_inl_rec((vmx_u4)((vmx_f4)vmx_lanes_in(a) >= (vmx_f4)vmx_lanes_in(b)), d);
}
static inline uint32_t vmx_inl_vcmpequw(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    return vmx_inl_rec((vmx_u4)(vmx_lanes_in(a) == vmx_lanes_in(b)), d);
}
static inline uint32_t vmx_inl_vcmpgtuw(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    return vmx_inl_rec((vmx_u4)(vmx_lanes_in(a) > vmx_lanes_in(b)), d);
}
static inline uint32_t vmx_inl_vcmpgtsw(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    return vmx_inl_rec((vmx_u4)((vmx_i4)vmx_lanes_in(a) > (vmx_i4)vmx_lanes_in(b)), d);
}

// ---- conversions ---------------------------------------------------------------

// vctsxs: b * 2^uimm truncated and saturated (SAT set), a NaN gives 0.
static inline void vmx_inl_vctsxs(uint8_t* d, const uint8_t* b, unsigned uimm, uint32_t* vscr) {
    vmx_f4 v = (vmx_f4)vmx_lanes_in(b) * ldexpf(1.0f, (int)uimm);
    vmx_i4 nan = v != v, lo = v < -2147483648.0f, hi = v >= 2147483648.0f;
    vmx_i4 out = nan | lo | hi;
    vmx_i4 r = __builtin_convertvector(out ? (vmx_f4){} : v, vmx_i4);
    r = lo ? INT32_MIN : r;
    r = hi ? INT32_MAX : r;
    r = nan ? 0 : r;
    *vscr |= vmx_any(lo | hi) ? PPU_VSCR_SAT : 0u;
    vmx_lanes_out(d, (vmx_u4)r);
}

// vcfsx: words to single, nearest even, scaled by 2^-uimm (exact).
static inline void vmx_inl_vcfsx(uint8_t* d, const uint8_t* b, unsigned uimm) {
    vmx_f4 v = __builtin_convertvector((vmx_i4)vmx_lanes_in(b), vmx_f4) * ldexpf(1.0f, -(int)uimm);
    vmx_lanes_out(d, (vmx_u4)v);
}

// ---- word arithmetic -------------------------------------------------------------

#define PPU_VMX_INL_W2(name, expr)                                                     \
    static inline void name(uint8_t* d, const uint8_t* a, const uint8_t* b) {         \
        vmx_u4 p = vmx_lanes_in(a), q = vmx_lanes_in(b);                               \
        vmx_lanes_out(d, (expr));                                                      \
    }
PPU_VMX_INL_W2(vmx_inl_vadduwm, p + q)
PPU_VMX_INL_W2(vmx_inl_vsubuwm, p - q)
PPU_VMX_INL_W2(vmx_inl_vslw, p << (q & 31))
PPU_VMX_INL_W2(vmx_inl_vsrw, p >> (q & 31))
PPU_VMX_INL_W2(vmx_inl_vsraw, (vmx_u4)((vmx_i4)p >> (vmx_i4)(q & 31)))
#undef PPU_VMX_INL_W2

// ---- permutes, merges, splats ------------------------------------------------------

// vperm: byte i is byte (vC[i] & 0x1F) of vA's image followed by vB's.
static inline void vmx_inl_vperm(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    vmx_bytes_out(d, __builtin_shuffle(vmx_bytes_in(a), vmx_bytes_in(b), vmx_bytes_in(c) & 0x1F));
}

static inline void vmx_inl_vsldoi(uint8_t* d, const uint8_t* a, const uint8_t* b, unsigned sh) {
    vmx_b16 idx = (vmx_b16){0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15} + (uint8_t)(sh & 15);
    vmx_bytes_out(d, __builtin_shuffle(vmx_bytes_in(a), vmx_bytes_in(b), idx));
}

#define PPU_VMX_INL_SHUF(name, ...)                                                      \
    static inline void name(uint8_t* d, const uint8_t* a, const uint8_t* b) {           \
        vmx_bytes_out(d, __builtin_shuffle(vmx_bytes_in(a), vmx_bytes_in(b), (vmx_b16){__VA_ARGS__})); \
    }
PPU_VMX_INL_SHUF(vmx_inl_vmrghb, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23)
PPU_VMX_INL_SHUF(vmx_inl_vmrglb, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31)
PPU_VMX_INL_SHUF(vmx_inl_vmrghh, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23)
PPU_VMX_INL_SHUF(vmx_inl_vmrglh, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31)
PPU_VMX_INL_SHUF(vmx_inl_vmrghw, 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23)
PPU_VMX_INL_SHUF(vmx_inl_vmrglw, 8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31)
#undef PPU_VMX_INL_SHUF

// Splats of element uimm (taken modulo the element count, as the helpers do).
static inline void vmx_inl_splat(uint8_t* d, const uint8_t* b, unsigned n, unsigned uimm) {
    const uint8_t first = (uint8_t)((uimm * n) % 16);
    vmx_b16 idx;
    for (unsigned i = 0; i < 16; i++) idx[i] = (uint8_t)(first + i % n);
    vmx_bytes_out(d, __builtin_shuffle(vmx_bytes_in(b), idx));
}
static inline void vmx_inl_vspltb(uint8_t* d, const uint8_t* b, unsigned uimm) { vmx_inl_splat(d, b, 1, uimm); }
static inline void vmx_inl_vsplth(uint8_t* d, const uint8_t* b, unsigned uimm) { vmx_inl_splat(d, b, 2, uimm); }
static inline void vmx_inl_vspltw(uint8_t* d, const uint8_t* b, unsigned uimm) { vmx_inl_splat(d, b, 4, uimm); }
