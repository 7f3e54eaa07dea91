// The remaining vector (VMX) operations, element by element on the 16-byte
// images in guest byte order: modular and saturating arithmetic of bytes,
// halfwords and words, averages, rotates and shifts, multiplies and
// multiply-sums, sums across, packs and unpacks, the bounds compare, the
// rounding and estimate forms, and the VSCR moves. Elements are numbered
// from the left (element 0 holds image bytes 0..n-1) and read big-endian.
//
// Saturating forms set SAT (bit 0) in the VSCR word they are given whenever
// an element was clipped, and never clear it. The float forms take the VSCR
// value and flush zero-exponent inputs and results to zeros of the same
// sign when NJ is set, like the helpers of ppu_vmx.h.
#pragma once

template <typename T>
struct vmx_lanes {
    static constexpr int n = 16 / (int)sizeof(T);
    T e[n];
};

template <typename T>
static inline vmx_lanes<T> vmx_get(const uint8_t* v) {
    vmx_lanes<T> r;
    memcpy(r.e, v, 16);
    for (int i = 0; i < r.n; i++) r.e[i] = (T)vm_bswap_be(r.e[i]);
    return r;
}

template <typename T>
static inline void vmx_put(uint8_t* v, vmx_lanes<T> r) {
    for (int i = 0; i < r.n; i++) r.e[i] = (T)vm_bswap_be(r.e[i]);
    memcpy(v, r.e, 16);
}

// v clipped to T's range; a clip sets *sat.
template <typename T>
static inline T vmx_sat(int64_t v, uint32_t* sat) {
    constexpr int64_t lo = (int64_t)std::numeric_limits<T>::min(), hi = (int64_t)std::numeric_limits<T>::max();
    if (v < lo) return *sat = 1, (T)lo;
    if (v > hi) return *sat = 1, (T)hi;
    return (T)v;
}

template <typename T, typename F>
static inline void vmx_map2(uint8_t* d, const uint8_t* a, const uint8_t* b, F f) {
    vmx_lanes<T> x = vmx_get<T>(a), y = vmx_get<T>(b), r;
    for (int i = 0; i < r.n; i++) r.e[i] = f(x.e[i], y.e[i]);
    vmx_put(d, r);
}

// Element-wise with a saturating result computed in 64 bits.
template <typename T, typename F>
static inline void vmx_map2_sat(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr, F f) {
    vmx_lanes<T> x = vmx_get<T>(a), y = vmx_get<T>(b), r;
    uint32_t sat = 0;
    for (int i = 0; i < r.n; i++) r.e[i] = vmx_sat<T>(f((int64_t)x.e[i], (int64_t)y.e[i]), &sat);
    *vscr |= sat;
    vmx_put(d, r);
}

// ---- modular and saturating add and subtract, carries, max, min, average ----

#define PPU_VMX_EL2(name, T, expr) \
    static inline void name(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_map2<T>(d, a, b, [](T p, T q) { return (T)(expr); }); }
PPU_VMX_EL2(vmx_vaddubm, uint8_t, p + q)
PPU_VMX_EL2(vmx_vadduhm, uint16_t, p + q)
PPU_VMX_EL2(vmx_vsububm, uint8_t, p - q)
PPU_VMX_EL2(vmx_vsubuhm, uint16_t, p - q)
PPU_VMX_EL2(vmx_vaddcuw, uint32_t, (uint64_t)p + q > 0xFFFFFFFFull)
PPU_VMX_EL2(vmx_vsubcuw, uint32_t, p >= q)
PPU_VMX_EL2(vmx_vmaxub, uint8_t, p > q ? p : q)
PPU_VMX_EL2(vmx_vmaxuh, uint16_t, p > q ? p : q)
PPU_VMX_EL2(vmx_vmaxsb, int8_t, p > q ? p : q)
PPU_VMX_EL2(vmx_vmaxsh, int16_t, p > q ? p : q)
PPU_VMX_EL2(vmx_vminub, uint8_t, p < q ? p : q)
PPU_VMX_EL2(vmx_vminuh, uint16_t, p < q ? p : q)
PPU_VMX_EL2(vmx_vminsb, int8_t, p < q ? p : q)
PPU_VMX_EL2(vmx_vminsh, int16_t, p < q ? p : q)
PPU_VMX_EL2(vmx_vavgub, uint8_t, ((int64_t)p + q + 1) >> 1)
PPU_VMX_EL2(vmx_vavguh, uint16_t, ((int64_t)p + q + 1) >> 1)
PPU_VMX_EL2(vmx_vavguw, uint32_t, ((int64_t)p + q + 1) >> 1)
PPU_VMX_EL2(vmx_vavgsb, int8_t, ((int64_t)p + q + 1) >> 1)
PPU_VMX_EL2(vmx_vavgsh, int16_t, ((int64_t)p + q + 1) >> 1)
PPU_VMX_EL2(vmx_vavgsw, int32_t, ((int64_t)p + q + 1) >> 1)
// Rotates and shifts by the low bits of the matching element of vB.
PPU_VMX_EL2(vmx_vrlb, uint8_t, (p << (q & 7)) | (p >> ((8 - (q & 7)) & 7)))
PPU_VMX_EL2(vmx_vrlh, uint16_t, (p << (q & 15)) | (p >> ((16 - (q & 15)) & 15)))
PPU_VMX_EL2(vmx_vslb, uint8_t, p << (q & 7))
PPU_VMX_EL2(vmx_vslh, uint16_t, p << (q & 15))
PPU_VMX_EL2(vmx_vsrb, uint8_t, p >> (q & 7))
PPU_VMX_EL2(vmx_vsrh, uint16_t, p >> (q & 15))
PPU_VMX_EL2(vmx_vsrab, int8_t, p >> (q & 7))
PPU_VMX_EL2(vmx_vsrah, int16_t, p >> (q & 15))
#undef PPU_VMX_EL2

#define PPU_VMX_SAT2(name, T, op) \
    static inline void name(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) { \
        vmx_map2_sat<T>(d, a, b, vscr, [](int64_t p, int64_t q) { return p op q; });          \
    }
PPU_VMX_SAT2(vmx_vaddubs, uint8_t, +)
PPU_VMX_SAT2(vmx_vadduhs, uint16_t, +)
PPU_VMX_SAT2(vmx_vadduws, uint32_t, +)
PPU_VMX_SAT2(vmx_vaddsbs, int8_t, +)
PPU_VMX_SAT2(vmx_vaddshs, int16_t, +)
PPU_VMX_SAT2(vmx_vaddsws, int32_t, +)
PPU_VMX_SAT2(vmx_vsububs, uint8_t, -)
PPU_VMX_SAT2(vmx_vsubuhs, uint16_t, -)
PPU_VMX_SAT2(vmx_vsubuws, uint32_t, -)
PPU_VMX_SAT2(vmx_vsubsbs, int8_t, -)
PPU_VMX_SAT2(vmx_vsubshs, int16_t, -)
PPU_VMX_SAT2(vmx_vsubsws, int32_t, -)
#undef PPU_VMX_SAT2

// ---- integer compares (the record nibble as for the word compares) --------

template <typename T, typename F>
static inline uint32_t vmx_cmp(uint8_t* d, const uint8_t* a, const uint8_t* b, F f) {
    vmx_lanes<T> x = vmx_get<T>(a), y = vmx_get<T>(b);
    uint8_t r[16];
    for (int i = 0; i < x.n; i++) memset(r + i * (int)sizeof(T), f(x.e[i], y.e[i]) ? 0xFF : 0, sizeof(T));
    bool all = true, any = false;
    for (int i = 0; i < 16; i++) all &= r[i] != 0, any |= r[i] != 0;
    memcpy(d, r, 16);
    return (all ? 8u : 0u) | (any ? 0u : 2u);
}

#define PPU_VMX_CMPN(name, T, op) \
    static inline uint32_t name(uint8_t* d, const uint8_t* a, const uint8_t* b) { return vmx_cmp<T>(d, a, b, [](T p, T q) { return p op q; }); }
PPU_VMX_CMPN(vmx_vcmpequb, uint8_t, ==)
PPU_VMX_CMPN(vmx_vcmpequh, uint16_t, ==)
PPU_VMX_CMPN(vmx_vcmpgtub, uint8_t, >)
PPU_VMX_CMPN(vmx_vcmpgtuh, uint16_t, >)
PPU_VMX_CMPN(vmx_vcmpgtsb, int8_t, >)
PPU_VMX_CMPN(vmx_vcmpgtsh, int16_t, >)
#undef PPU_VMX_CMPN

// vcmpbfp: bit 0 of a word when a > b is not known to be false (a <= b
// fails), bit 1 when a >= -b fails; NaNs fail both. The record nibble is 2
// when every element lies within its bounds, else 0. No flush.
static inline uint32_t vmx_vcmpbfp(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    vmx_w4 x = vmx_ld(a), y = vmx_ld(b), r;
    uint32_t out = 0;
    for (int i = 0; i < 4; i++) {
        float p = vmx_f(x.w[i]), q = vmx_f(y.w[i]);
        r.w[i] = (p <= q ? 0u : 0x80000000u) | (p >= -q ? 0u : 0x40000000u);
        out |= r.w[i];
    }
    vmx_st(d, r);
    return out ? 0u : 2u;
}

// ---- whole-register shifts --------------------------------------------------

// vsl, vsr: the 128-bit image shifted by the low three bits of its byte 15.
static inline void vmx_vsl(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    unsigned s = b[15] & 7;
    uint8_t r[16];
    for (int i = 0; i < 16; i++) r[i] = (uint8_t)((a[i] << s) | (s && i < 15 ? a[i + 1] >> (8 - s) : 0));
    memcpy(d, r, 16);
}

static inline void vmx_vsr(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    unsigned s = b[15] & 7;
    uint8_t r[16];
    for (int i = 0; i < 16; i++) r[i] = (uint8_t)((a[i] >> s) | (s && i > 0 ? a[i - 1] << (8 - s) : 0));
    memcpy(d, r, 16);
}

// vslo, vsro: by whole bytes, bits 1..4 of byte 15 of vB.
static inline void vmx_vslo(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    unsigned n = (b[15] >> 3) & 15;
    uint8_t r[16] = {};
    memcpy(r, a + n, 16 - n);
    memcpy(d, r, 16);
}

static inline void vmx_vsro(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    unsigned n = (b[15] >> 3) & 15;
    uint8_t r[16] = {};
    memcpy(r + n, a, 16 - n);
    memcpy(d, r, 16);
}

// ---- multiplies ---------------------------------------------------------------

// The even (0, 2, ...) or odd elements of vA and vB, multiplied into elements
// of twice the width.
template <typename T, typename W, int Odd>
static inline void vmx_mul_eo(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    vmx_lanes<T> x = vmx_get<T>(a), y = vmx_get<T>(b);
    vmx_lanes<W> r;
    for (int i = 0; i < r.n; i++) r.e[i] = (W)((W)x.e[2 * i + Odd] * (W)y.e[2 * i + Odd]);
    vmx_put(d, r);
}
static inline void vmx_vmuleub(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_mul_eo<uint8_t, uint16_t, 0>(d, a, b); }
static inline void vmx_vmuloub(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_mul_eo<uint8_t, uint16_t, 1>(d, a, b); }
static inline void vmx_vmulesb(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_mul_eo<int8_t, int16_t, 0>(d, a, b); }
static inline void vmx_vmulosb(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_mul_eo<int8_t, int16_t, 1>(d, a, b); }
static inline void vmx_vmuleuh(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_mul_eo<uint16_t, uint32_t, 0>(d, a, b); }
static inline void vmx_vmulouh(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_mul_eo<uint16_t, uint32_t, 1>(d, a, b); }
static inline void vmx_vmulesh(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_mul_eo<int16_t, int32_t, 0>(d, a, b); }
static inline void vmx_vmulosh(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_mul_eo<int16_t, int32_t, 1>(d, a, b); }

// vmhaddshs, vmhraddshs: (a * b (+ 0x4000 rounded)) >> 15, plus c, saturated.
template <bool Round>
static inline void vmx_mhadd(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* vscr) {
    vmx_lanes<int16_t> x = vmx_get<int16_t>(a), y = vmx_get<int16_t>(b), z = vmx_get<int16_t>(c), r;
    uint32_t sat = 0;
    for (int i = 0; i < 8; i++) {
        int64_t p = (int64_t)x.e[i] * y.e[i] + (Round ? 0x4000 : 0);
        r.e[i] = vmx_sat<int16_t>((p >> 15) + z.e[i], &sat);
    }
    *vscr |= sat;
    vmx_put(d, r);
}
static inline void vmx_vmhaddshs(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* vscr) {
    vmx_mhadd<false>(d, a, b, c, vscr);
}
static inline void vmx_vmhraddshs(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* vscr) {
    vmx_mhadd<true>(d, a, b, c, vscr);
}

// vmladduhm: a * b + c modulo 2^16.
static inline void vmx_vmladduhm(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    vmx_lanes<uint16_t> x = vmx_get<uint16_t>(a), y = vmx_get<uint16_t>(b), z = vmx_get<uint16_t>(c), r;
    for (int i = 0; i < 8; i++) r.e[i] = (uint16_t)((uint32_t)x.e[i] * y.e[i] + z.e[i]);
    vmx_put(d, r);
}

// Multiply-sums: word i of vD is word i of vC plus the products of the
// elements of vA and vB that lie in word i; the m forms wrap, the s forms
// saturate.
template <typename TA, typename TB, typename TR, bool Sat>
static inline void vmx_msum(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* vscr) {
    vmx_lanes<TA> x = vmx_get<TA>(a);
    vmx_lanes<TB> y = vmx_get<TB>(b);
    vmx_lanes<TR> z = vmx_get<TR>(c), r;
    constexpr int per = 4 / (int)sizeof(TA);
    uint32_t sat = 0;
    for (int i = 0; i < 4; i++) {
        int64_t s = (int64_t)z.e[i];
        for (int j = 0; j < per; j++) s += (int64_t)x.e[per * i + j] * (int64_t)y.e[per * i + j];
        r.e[i] = Sat ? vmx_sat<TR>(s, &sat) : (TR)(uint32_t)s;
    }
    if (Sat) *vscr |= sat;
    vmx_put(d, r);
}
static inline void vmx_vmsumubm(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    vmx_msum<uint8_t, uint8_t, uint32_t, false>(d, a, b, c, nullptr);
}
static inline void vmx_vmsummbm(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    vmx_msum<int8_t, uint8_t, int32_t, false>(d, a, b, c, nullptr);
}
static inline void vmx_vmsumuhm(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    vmx_msum<uint16_t, uint16_t, uint32_t, false>(d, a, b, c, nullptr);
}
static inline void vmx_vmsumshm(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    vmx_msum<int16_t, int16_t, int32_t, false>(d, a, b, c, nullptr);
}
static inline void vmx_vmsumuhs(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* vscr) {
    vmx_msum<uint16_t, uint16_t, uint32_t, true>(d, a, b, c, vscr);
}
static inline void vmx_vmsumshs(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* vscr) {
    vmx_msum<int16_t, int16_t, int32_t, true>(d, a, b, c, vscr);
}

// ---- sums across ------------------------------------------------------------------

// vsum4ubs, vsum4sbs, vsum4shs: word i = the elements of vA in word i plus
// word i of vB, saturated: a saturating multiply-sum with elements of 1.
template <typename TA, typename TR>
static inline void vmx_sum4(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) {
    uint8_t ones[16];
    for (unsigned i = 0; i < 16; i++) ones[i] = i % sizeof(TA) == sizeof(TA) - 1;
    vmx_msum<TA, TA, TR, true>(d, a, ones, b, vscr);
}
static inline void vmx_vsum4ubs(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) {
    vmx_sum4<uint8_t, uint32_t>(d, a, b, vscr);
}
static inline void vmx_vsum4sbs(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) {
    vmx_sum4<int8_t, int32_t>(d, a, b, vscr);
}
static inline void vmx_vsum4shs(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) {
    vmx_sum4<int16_t, int32_t>(d, a, b, vscr);
}

// vsum2sws: words 1 and 3 get the sums of word pairs of vA plus that word of
// vB; words 0 and 2 are 0. vsumsws: word 3 gets all of vA plus word 3 of vB.
static inline void vmx_vsum2sws(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) {
    vmx_lanes<int32_t> x = vmx_get<int32_t>(a), y = vmx_get<int32_t>(b), r = {};
    uint32_t sat = 0;
    for (int i = 0; i < 2; i++)
        r.e[2 * i + 1] = vmx_sat<int32_t>((int64_t)x.e[2 * i] + x.e[2 * i + 1] + y.e[2 * i + 1], &sat);
    *vscr |= sat;
    vmx_put(d, r);
}

static inline void vmx_vsumsws(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) {
    vmx_lanes<int32_t> x = vmx_get<int32_t>(a), y = vmx_get<int32_t>(b), r = {};
    uint32_t sat = 0;
    r.e[3] = vmx_sat<int32_t>((int64_t)x.e[0] + x.e[1] + x.e[2] + x.e[3] + y.e[3], &sat);
    *vscr |= sat;
    vmx_put(d, r);
}

// ---- packs and unpacks ------------------------------------------------------------

// The elements of vA then those of vB, each narrowed to half its width: the
// um forms keep the low half, the others saturate (ss signed to signed, us
// signed to unsigned, uus unsigned to unsigned).
template <typename TS, typename TD, bool Sat>
static inline void vmx_pack(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) {
    vmx_lanes<TS> x = vmx_get<TS>(a), y = vmx_get<TS>(b);
    vmx_lanes<TD> r;
    uint32_t sat = 0;
    for (int i = 0; i < x.n; i++) {
        r.e[i] = Sat ? vmx_sat<TD>((int64_t)x.e[i], &sat) : (TD)x.e[i];
        r.e[x.n + i] = Sat ? vmx_sat<TD>((int64_t)y.e[i], &sat) : (TD)y.e[i];
    }
    if (Sat) *vscr |= sat;
    vmx_put(d, r);
}
static inline void vmx_vpkuhum(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_pack<uint16_t, uint8_t, false>(d, a, b, nullptr); }
static inline void vmx_vpkuwum(uint8_t* d, const uint8_t* a, const uint8_t* b) { vmx_pack<uint32_t, uint16_t, false>(d, a, b, nullptr); }
static inline void vmx_vpkuhus(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) { vmx_pack<uint16_t, uint8_t, true>(d, a, b, vscr); }
static inline void vmx_vpkuwus(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) { vmx_pack<uint32_t, uint16_t, true>(d, a, b, vscr); }
static inline void vmx_vpkshus(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) { vmx_pack<int16_t, uint8_t, true>(d, a, b, vscr); }
static inline void vmx_vpkswus(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) { vmx_pack<int32_t, uint16_t, true>(d, a, b, vscr); }
static inline void vmx_vpkshss(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) { vmx_pack<int16_t, int8_t, true>(d, a, b, vscr); }
static inline void vmx_vpkswss(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* vscr) { vmx_pack<int32_t, int16_t, true>(d, a, b, vscr); }

// vpkpx: each word of vA then vB becomes a 1/5/5/5 pixel: the low bit of its
// first byte and the top five bits of each other byte.
static inline void vmx_vpkpx(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    vmx_lanes<uint32_t> x = vmx_get<uint32_t>(a), y = vmx_get<uint32_t>(b);
    vmx_lanes<uint16_t> r;
    auto px = [](uint32_t v) {
        return (uint16_t)(((v >> 24) & 1) << 15 | ((v >> 19) & 0x1F) << 10 | ((v >> 11) & 0x1F) << 5 | ((v >> 3) & 0x1F));
    };
    for (int i = 0; i < 4; i++) r.e[i] = px(x.e[i]), r.e[4 + i] = px(y.e[i]);
    vmx_put(d, r);
}

// Unpacks: the high (elements 0..n/2-1) or low half of vB, sign-extended to
// twice the width.
template <typename TS, typename TD, int Low>
static inline void vmx_unpack(uint8_t* d, const uint8_t* b) {
    vmx_lanes<TS> x = vmx_get<TS>(b);
    vmx_lanes<TD> r;
    for (int i = 0; i < r.n; i++) r.e[i] = (TD)x.e[i + Low * r.n];
    vmx_put(d, r);
}
static inline void vmx_vupkhsb(uint8_t* d, const uint8_t* b) { vmx_unpack<int8_t, int16_t, 0>(d, b); }
static inline void vmx_vupklsb(uint8_t* d, const uint8_t* b) { vmx_unpack<int8_t, int16_t, 1>(d, b); }
static inline void vmx_vupkhsh(uint8_t* d, const uint8_t* b) { vmx_unpack<int16_t, int32_t, 0>(d, b); }
static inline void vmx_vupklsh(uint8_t* d, const uint8_t* b) { vmx_unpack<int16_t, int32_t, 1>(d, b); }

// vupkhpx, vupklpx: 1/5/5/5 pixels to words: the first byte all copies of
// the top bit, then the three fields zero-extended.
template <int Low>
static inline void vmx_unpack_px(uint8_t* d, const uint8_t* b) {
    vmx_lanes<uint16_t> x = vmx_get<uint16_t>(b);
    vmx_lanes<uint32_t> r;
    for (int i = 0; i < 4; i++) {
        uint32_t p = x.e[i + 4 * Low];
        r.e[i] = ((p & 0x8000) ? 0xFF000000u : 0) | ((p >> 10) & 0x1F) << 16 | ((p >> 5) & 0x1F) << 8 | (p & 0x1F);
    }
    vmx_put(d, r);
}
static inline void vmx_vupkhpx(uint8_t* d, const uint8_t* b) { vmx_unpack_px<0>(d, b); }
static inline void vmx_vupklpx(uint8_t* d, const uint8_t* b) { vmx_unpack_px<1>(d, b); }

// ---- float rounding and estimates ---------------------------------------------

// One float function element by element: flush-in, a NaN comes out quiet,
// flush-out.
template <typename F>
static inline void vmx_fmap1(uint8_t* d, const uint8_t* b, uint32_t vscr, F f) {
    vmx_w4 x = vmx_ld(b), r;
    for (int i = 0; i < 4; i++) {
        uint32_t p = vmx_flush(x.w[i], vscr);
        r.w[i] = vmx_flush(vmx_nan_or(p, 0, vmx_u(f(vmx_f(p)))), vscr);
    }
    vmx_st(d, r);
}
static inline void vmx_vrfin(uint8_t* d, const uint8_t* b, uint32_t vscr) { vmx_fmap1(d, b, vscr, [](float x) { return nearbyintf(x); }); }
static inline void vmx_vrfiz(uint8_t* d, const uint8_t* b, uint32_t vscr) { vmx_fmap1(d, b, vscr, [](float x) { return truncf(x); }); }
static inline void vmx_vrfip(uint8_t* d, const uint8_t* b, uint32_t vscr) { vmx_fmap1(d, b, vscr, [](float x) { return ceilf(x); }); }
static inline void vmx_vrfim(uint8_t* d, const uint8_t* b, uint32_t vscr) { vmx_fmap1(d, b, vscr, [](float x) { return floorf(x); }); }
// The estimates are the exact values.
static inline void vmx_vexptefp(uint8_t* d, const uint8_t* b, uint32_t vscr) { vmx_fmap1(d, b, vscr, [](float x) { return exp2f(x); }); }
static inline void vmx_vlogefp(uint8_t* d, const uint8_t* b, uint32_t vscr) { vmx_fmap1(d, b, vscr, [](float x) { return log2f(x); }); }

// ---- VSCR moves ------------------------------------------------------------------

// mfvscr: the word in element 3, zeros elsewhere; mtvscr: element 3 of vB.
static inline void vmx_mfvscr(uint8_t* d, uint32_t vscr) {
    vmx_w4 r = {{0, 0, 0, vscr}};
    vmx_st(d, r);
}
static inline uint32_t vmx_mtvscr(const uint8_t* b) { return vmx_ld(b).w[3]; }
