// Vector (VMX) operations on 16-byte register images in guest byte order:
// element i of a word vector is the big-endian word at bytes 4i..4i+3.
// Every helper reads all of its inputs before it writes the destination, so
// the destination may be one of the sources.
//
// Float helpers take the VSCR word: with NJ (0x10000) set, zero-exponent
// inputs and results become zeros of the same sign. NaN inputs come out
// quieted (first operand first), invalid results are the default NaN
// 0x7FC00000, and the multiply-adds give the default NaN for any NaN.
#pragma once

enum : uint32_t { PPU_VSCR_NJ = 0x00010000u, PPU_VSCR_SAT = 0x00000001u };

constexpr uint32_t PPU_F32_DEFAULT_NAN = 0x7FC00000u;

struct vmx_w4 {
    uint32_t w[4];
};

static inline vmx_w4 vmx_ld(const uint8_t* v) {
    vmx_w4 r;
    memcpy(r.w, v, 16);
    for (int i = 0; i < 4; i++) r.w[i] = __builtin_bswap32(r.w[i]);
    return r;
}

static inline void vmx_st(uint8_t* v, vmx_w4 r) {
    for (int i = 0; i < 4; i++) r.w[i] = __builtin_bswap32(r.w[i]);
    memcpy(v, r.w, 16);
}

static inline float vmx_f(uint32_t u) { return std::bit_cast<float>(u); }
static inline uint32_t vmx_u(float f) { return std::bit_cast<uint32_t>(f); }

static inline bool vmx_isnan(uint32_t x) { return (x & 0x7FFFFFFFu) > 0x7F800000u; }

// NJ flush of one element (input or result).
static inline uint32_t vmx_flush(uint32_t x, uint32_t vscr) {
    bool flush = (vscr & PPU_VSCR_NJ) && (x & 0x7F800000u) == 0;
    return flush ? x & 0x80000000u : x;
}

// A NaN operand decides (a first), quieted; a NaN result is the default NaN.
static inline uint32_t vmx_nan_or(uint32_t a, uint32_t b, uint32_t r) {
    if (PPU_UNLIKELY(vmx_isnan(a))) return a | PPU_F32_DEFAULT_NAN;
    if (PPU_UNLIKELY(vmx_isnan(b))) return b | PPU_F32_DEFAULT_NAN;
    return vmx_isnan(r) ? PPU_F32_DEFAULT_NAN : r;
}

// ---- float arithmetic ---------------------------------------------------

// Element-wise binary arithmetic with flush-in, NaN rule and flush-out.
template <typename Op>
static inline void vmx_arith2(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr, Op op) {
    vmx_w4 x = vmx_ld(a), y = vmx_ld(b), r;
    for (int i = 0; i < 4; i++) {
        uint32_t p = vmx_flush(x.w[i], vscr), q = vmx_flush(y.w[i], vscr);
        r.w[i] = vmx_flush(vmx_nan_or(p, q, vmx_u(op(vmx_f(p), vmx_f(q)))), vscr);
    }
    vmx_st(d, r);
}

static inline void vmx_vaddfp(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr) {
    vmx_arith2(d, a, b, vscr, [](float p, float q) { return p + q; });
}

static inline void vmx_vsubfp(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr) {
    vmx_arith2(d, a, b, vscr, [](float p, float q) { return p - q; });
}

// a * c + b, or with sub -(a * c - b), fused with one rounding; any NaN gives
// the default NaN, which is never negated.
static inline void vmx_fused(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t vscr, bool sub) {
    vmx_w4 x = vmx_ld(a), y = vmx_ld(b), z = vmx_ld(c), r;
    for (int i = 0; i < 4; i++) {
        float p = vmx_f(vmx_flush(x.w[i], vscr)), q = vmx_f(vmx_flush(y.w[i], vscr)),
              s = vmx_f(vmx_flush(z.w[i], vscr));
        uint32_t u = vmx_u(fmaf(p, s, sub ? -q : q));
        r.w[i] = vmx_flush(vmx_isnan(u) ? PPU_F32_DEFAULT_NAN : u ^ (sub ? 0x80000000u : 0u), vscr);
    }
    vmx_st(d, r);
}

// vmaddfp vD, vA, vC, vB = vA * vC + vB; called as (&vD, &vA, &vB, &vC).
static inline void vmx_vmaddfp(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t vscr) {
    vmx_fused(d, a, b, c, vscr, false);
}

// vnmsubfp = -(vA * vC - vB).
static inline void vmx_vnmsubfp(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t vscr) {
    vmx_fused(d, a, b, c, vscr, true);
}

// Maximum and minimum: no flush-in; zeros of opposite signs order -0 < +0.
static inline uint32_t vmx_max1(uint32_t a, uint32_t b) {
    if (vmx_isnan(a) || vmx_isnan(b)) return vmx_nan_or(a, b, 0);
    if (((a | b) & 0x7FFFFFFFu) == 0) return a == 0x80000000u ? b : a;
    return vmx_f(a) > vmx_f(b) ? a : b;
}
static inline uint32_t vmx_min1(uint32_t a, uint32_t b) {
    if (vmx_isnan(a) || vmx_isnan(b)) return vmx_nan_or(a, b, 0);
    if (((a | b) & 0x7FFFFFFFu) == 0) return a == 0x80000000u ? a : b;
    return vmx_f(a) < vmx_f(b) ? a : b;
}

static inline void vmx_vmaxfp(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr) {
    vmx_w4 x = vmx_ld(a), y = vmx_ld(b), r;
    for (int i = 0; i < 4; i++) r.w[i] = vmx_flush(vmx_max1(x.w[i], y.w[i]), vscr);
    vmx_st(d, r);
}

static inline void vmx_vminfp(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t vscr) {
    vmx_w4 x = vmx_ld(a), y = vmx_ld(b), r;
    for (int i = 0; i < 4; i++) r.w[i] = vmx_flush(vmx_min1(x.w[i], y.w[i]), vscr);
    vmx_st(d, r);
}

// Estimates: the correctly rounded value (1/x, and 1/sqrt(x) rounded twice).
static inline void vmx_vrefp(uint8_t* d, const uint8_t* b, uint32_t vscr) {
    vmx_w4 x = vmx_ld(b), r;
    for (int i = 0; i < 4; i++) {
        uint32_t p = vmx_flush(x.w[i], vscr);
        r.w[i] = vmx_flush(vmx_nan_or(p, 0, vmx_u(1.0f / vmx_f(p))), vscr);
    }
    vmx_st(d, r);
}

static inline void vmx_vrsqrtefp(uint8_t* d, const uint8_t* b, uint32_t vscr) {
    vmx_w4 x = vmx_ld(b), r;
    for (int i = 0; i < 4; i++) {
        uint32_t p = vmx_flush(x.w[i], vscr);
        r.w[i] = vmx_flush(vmx_nan_or(p, 0, vmx_u(1.0f / sqrtf(vmx_f(p)))), vscr);
    }
    vmx_st(d, r);
}

// ---- compares -----------------------------------------------------------

// The record-form nibble of a compare result: 8 all true, 2 none, 0 mixed.
static inline uint32_t vmx_rec(vmx_w4 r) {
    uint32_t all = r.w[0] & r.w[1] & r.w[2] & r.w[3];
    uint32_t any = r.w[0] | r.w[1] | r.w[2] | r.w[3];
    return (all ? 8u : 0u) | (any ? 0u : 2u);
}

#define PPU_VMX_CMP(name, T, conv, op)                                               \
    static inline uint32_t name(uint8_t* d, const uint8_t* a, const uint8_t* b) {    \
        vmx_w4 x = vmx_ld(a), y = vmx_ld(b), r;                                      \
        for (int i = 0; i < 4; i++) r.w[i] = (T)conv(x.w[i]) op (T)conv(y.w[i]) ? ~0u : 0u; \
        vmx_st(d, r);                                                                \
        return vmx_rec(r);                                                           \
    }
PPU_VMX_CMP(vmx_vcmpeqfp, float, vmx_f, ==)
PPU_VMX_CMP(vmx_vcmpgtfp, float, vmx_f, >)
PPU_VMX_CMP(vmx_vcmpgefp, float, vmx_f, >=)
PPU_VMX_CMP(vmx_vcmpequw, uint32_t, , ==)
PPU_VMX_CMP(vmx_vcmpgtuw, uint32_t, , >)
PPU_VMX_CMP(vmx_vcmpgtsw, int32_t, , >)
#undef PPU_VMX_CMP

// ---- conversions ----------------------------------------------------------

// b * 2^uimm truncated toward zero and saturated to a word; saturation sets
// SAT (never cleared), a NaN gives 0 and leaves SAT alone. No flush.
template <bool Signed>
static inline void vmx_cvt_sat(uint8_t* d, const uint8_t* b, unsigned uimm, uint32_t* vscr) {
    const float lo = Signed ? -2147483648.0f : 0.0f, hi = Signed ? 2147483648.0f : 4294967296.0f;
    vmx_w4 x = vmx_ld(b), r;
    float scale = ldexpf(1.0f, (int)uimm);
    uint32_t sat = 0;
    for (int i = 0; i < 4; i++) {
        float t = truncf(vmx_f(x.w[i]) * scale);
        if (t != t) r.w[i] = 0;
        else if (t < lo) r.w[i] = Signed ? 0x80000000u : 0, sat = 1;
        else if (t >= hi) r.w[i] = Signed ? 0x7FFFFFFFu : 0xFFFFFFFFu, sat = 1;
        else r.w[i] = Signed ? (uint32_t)(int32_t)t : (uint32_t)t;
    }
    *vscr |= sat;
    vmx_st(d, r);
}

static inline void vmx_vctsxs(uint8_t* d, const uint8_t* b, unsigned uimm, uint32_t* vscr) {
    vmx_cvt_sat<true>(d, b, uimm, vscr);
}
static inline void vmx_vctuxs(uint8_t* d, const uint8_t* b, unsigned uimm, uint32_t* vscr) {
    vmx_cvt_sat<false>(d, b, uimm, vscr);
}

// vcfsx, vcfux: words to single (nearest even), scaled by 2^-uimm.
static inline void vmx_vcfsx(uint8_t* d, const uint8_t* b, unsigned uimm) {
    vmx_w4 x = vmx_ld(b), r;
    for (int i = 0; i < 4; i++) r.w[i] = vmx_u(ldexpf((float)(int32_t)x.w[i], -(int)uimm));
    vmx_st(d, r);
}

static inline void vmx_vcfux(uint8_t* d, const uint8_t* b, unsigned uimm) {
    vmx_w4 x = vmx_ld(b), r;
    for (int i = 0; i < 4; i++) r.w[i] = vmx_u(ldexpf((float)x.w[i], -(int)uimm));
    vmx_st(d, r);
}

// ---- integer word operations --------------------------------------------

#define PPU_VMX_W2(name, expr)                                                     \
    static inline void name(uint8_t* d, const uint8_t* a, const uint8_t* b) {     \
        vmx_w4 x = vmx_ld(a), y = vmx_ld(b), r;                                    \
        for (int i = 0; i < 4; i++) {                                              \
            uint32_t p = x.w[i], q = y.w[i];                                       \
            r.w[i] = (expr);                                                       \
        }                                                                          \
        vmx_st(d, r);                                                              \
    }
PPU_VMX_W2(vmx_vslw, p << (q & 31))
PPU_VMX_W2(vmx_vsrw, p >> (q & 31))
PPU_VMX_W2(vmx_vsraw, (uint32_t)((int32_t)p >> (q & 31)))
PPU_VMX_W2(vmx_vrlw, ppu_rotl32(p, q & 31))
PPU_VMX_W2(vmx_vadduwm, p + q)
PPU_VMX_W2(vmx_vsubuwm, p - q)
PPU_VMX_W2(vmx_vmaxsw, (int32_t)p > (int32_t)q ? p : q)
PPU_VMX_W2(vmx_vminsw, (int32_t)p < (int32_t)q ? p : q)
PPU_VMX_W2(vmx_vmaxuw, p > q ? p : q)
PPU_VMX_W2(vmx_vminuw, p < q ? p : q)
#undef PPU_VMX_W2

// ---- logic, select, permute, merges, splats -------------------------------

#define PPU_VMX_LOGIC(name, expr)                                                  \
    static inline void name(uint8_t* d, const uint8_t* a, const uint8_t* b) {     \
        uint64_t x[2], y[2], r[2];                                                 \
        memcpy(x, a, 16);                                                          \
        memcpy(y, b, 16);                                                          \
        for (int i = 0; i < 2; i++) {                                              \
            uint64_t p = x[i], q = y[i];                                           \
            r[i] = (expr);                                                         \
        }                                                                          \
        memcpy(d, r, 16);                                                          \
    }
PPU_VMX_LOGIC(vmx_vand, p & q)
PPU_VMX_LOGIC(vmx_vandc, p & ~q)
PPU_VMX_LOGIC(vmx_vor, p | q)
PPU_VMX_LOGIC(vmx_vnor, ~(p | q))
PPU_VMX_LOGIC(vmx_vxor, p ^ q)
#undef PPU_VMX_LOGIC

// vsel: vB's bit where vC's is 1, vA's where it is 0.
static inline void vmx_vsel(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    uint64_t x[2], y[2], z[2], r[2];
    memcpy(x, a, 16);
    memcpy(y, b, 16);
    memcpy(z, c, 16);
    for (int i = 0; i < 2; i++) r[i] = (y[i] & z[i]) | (x[i] & ~z[i]);
    memcpy(d, r, 16);
}

// vperm: byte i is byte (vC[i] & 0x1F) of vA's image followed by vB's.
static inline void vmx_vperm(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    uint8_t src[32], ctl[16], r[16];
    memcpy(src, a, 16);
    memcpy(src + 16, b, 16);
    memcpy(ctl, c, 16);
    for (int i = 0; i < 16; i++) r[i] = src[ctl[i] & 0x1F];
    memcpy(d, r, 16);
}

// vsldoi: bytes sh..sh+15 of vA's image followed by vB's.
static inline void vmx_vsldoi(uint8_t* d, const uint8_t* a, const uint8_t* b, unsigned sh) {
    uint8_t src[32];
    memcpy(src, a, 16);
    memcpy(src + 16, b, 16);
    memcpy(d, src + (sh & 15), 16);
}

// Merges of elements of size n bytes: high takes elements 0..(8/n - 1) of vA
// and vB alternately, low the second halves.
static inline void vmx_merge(uint8_t* d, const uint8_t* a, const uint8_t* b, unsigned n, unsigned half) {
    uint8_t x[16], y[16], r[16];
    memcpy(x, a, 16);
    memcpy(y, b, 16);
    for (unsigned i = 0; i < 8 / n; i++) {
        memcpy(r + 2 * i * n, x + half + i * n, n);
        memcpy(r + (2 * i + 1) * n, y + half + i * n, n);
    }
    memcpy(d, r, 16);
}
static inline void vmx_vmrghb(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_merge(d, a, b, 1, 0); }
static inline void vmx_vmrghh(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_merge(d, a, b, 2, 0); }
static inline void vmx_vmrghw(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_merge(d, a, b, 4, 0); }
static inline void vmx_vmrglb(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_merge(d, a, b, 1, 8); }
static inline void vmx_vmrglh(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_merge(d, a, b, 2, 8); }
static inline void vmx_vmrglw(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_merge(d, a, b, 4, 8); }

// Splats of element uimm of vB (size n bytes) into every element.
static inline void vmx_splat(uint8_t* d, const uint8_t* b, unsigned n, unsigned uimm) {
    uint8_t e[4], r[16];
    memcpy(e, b + (uimm * n) % 16, n);
    for (unsigned i = 0; i < 16; i += n) memcpy(r + i, e, n);
    memcpy(d, r, 16);
}
static inline void vmx_vspltb(uint8_t* d, const uint8_t* b, unsigned uimm) { vmx_splat(d, b, 1, uimm); }
static inline void vmx_vsplth(uint8_t* d, const uint8_t* b, unsigned uimm) { vmx_splat(d, b, 2, uimm); }
static inline void vmx_vspltw(uint8_t* d, const uint8_t* b, unsigned uimm) { vmx_splat(d, b, 4, uimm); }

// Splat-immediates: the 5-bit signed immediate, sign-extended, in every element.
static inline void vmx_vspltisb(uint8_t* d, int simm) { memset(d, (uint8_t)simm, 16); }
static inline void vmx_vspltish(uint8_t* d, int simm) {
    for (int i = 0; i < 16; i += 2) d[i] = (uint8_t)(simm >> 8), d[i + 1] = (uint8_t)simm;
}
static inline void vmx_vspltisw(uint8_t* d, int simm) {
    vmx_w4 r;
    for (int i = 0; i < 4; i++) r.w[i] = (uint32_t)simm;
    vmx_st(d, r);
}
