// Scalar floating point in host double precision, with the guest's NaN
// rules where the host's differ: the first NaN operand (frA, frB, frC order)
// comes out quieted, an invalid operation gives the positive default NaN,
// and single-precision forms round once more at the end. The host's default
// environment is used throughout (nearest even, denormals, no traps); fpscr
// is state only and arithmetic neither reads nor writes it.
//
// Operands are passed by their field names: ppu_fmadd(a, b, c) is
// fmadd frD, frA, frC, frB = a * c + b.
#pragma once

constexpr uint64_t PPU_F64_QUIET = 0x0008000000000000ull;
constexpr uint64_t PPU_F64_DEFAULT_NAN = 0x7FF8000000000000ull;

static inline uint64_t ppu_f2u(double d) { return std::bit_cast<uint64_t>(d); }
static inline double ppu_u2f(uint64_t u) { return std::bit_cast<double>(u); }

static inline bool ppu_isnan(double d) { return d != d; }
static inline double ppu_quiet(double d) { return ppu_u2f(ppu_f2u(d) | PPU_F64_QUIET); }

// Result r of an operation on a, b, c: a NaN result is replaced by the first
// NaN operand, quieted, or by the default NaN when no operand was one. Only
// the result is tested on the hot path; a NaN operand always makes one.
static inline double ppu_fnan_slow(double a, double b, double c) {
    if (ppu_isnan(a)) return ppu_quiet(a);
    if (ppu_isnan(b)) return ppu_quiet(b);
    if (ppu_isnan(c)) return ppu_quiet(c);
    return ppu_u2f(PPU_F64_DEFAULT_NAN);
}
static inline double ppu_fnan3(double r, double a, double b, double c) {
    return PPU_LIKELY(r == r) ? r : ppu_fnan_slow(a, b, c);
}
static inline double ppu_fnan2(double r, double a, double b) { return ppu_fnan3(r, a, b, 0.0); }

// frsp: a NaN keeps its sign and top 23 fraction bits and is quieted; any
// other value is rounded to the nearest single and widened back.
static inline double ppu_frsp(double x) {
    if (PPU_UNLIKELY(x != x)) return ppu_u2f((ppu_f2u(x) & ~0x1FFFFFFFull) | PPU_F64_QUIET);
    return (double)(float)x;
}

static inline double ppu_fadd(double a, double b) { return ppu_fnan2(a + b, a, b); }
static inline double ppu_fsub(double a, double b) { return ppu_fnan2(a - b, a, b); }
static inline double ppu_fmul(double a, double c) { return ppu_fnan2(a * c, a, c); }
static inline double ppu_fdiv(double a, double b) { return ppu_fnan2(a / b, a, b); }
// One fused operation with a single rounding in double.
static inline double ppu_fmadd(double a, double b, double c) { return ppu_fnan3(fma(a, c, b), a, b, c); }
static inline double ppu_fmsub(double a, double b, double c) { return ppu_fnan3(fma(a, c, -b), a, b, c); }
// The negated forms never negate a NaN.
static inline double ppu_fnmadd(double a, double b, double c) {
    double r = fma(a, c, b);
    return PPU_LIKELY(r == r) ? -r : ppu_fnan_slow(a, b, c);
}
static inline double ppu_fnmsub(double a, double b, double c) {
    double r = fma(a, c, -b);
    return PPU_LIKELY(r == r) ? -r : ppu_fnan_slow(a, b, c);
}

// Single-precision forms: the double result rounded to single.
static inline double ppu_fadds(double a, double b) { return ppu_frsp(ppu_fadd(a, b)); }
static inline double ppu_fsubs(double a, double b) { return ppu_frsp(ppu_fsub(a, b)); }
static inline double ppu_fmuls(double a, double c) { return ppu_frsp(ppu_fmul(a, c)); }
static inline double ppu_fdivs(double a, double b) { return ppu_frsp(ppu_fdiv(a, b)); }
static inline double ppu_fmadds(double a, double b, double c) { return ppu_frsp(ppu_fmadd(a, b, c)); }
static inline double ppu_fmsubs(double a, double b, double c) { return ppu_frsp(ppu_fmsub(a, b, c)); }
static inline double ppu_fnmadds(double a, double b, double c) { return ppu_frsp(ppu_fnmadd(a, b, c)); }
static inline double ppu_fnmsubs(double a, double b, double c) { return ppu_frsp(ppu_fnmsub(a, b, c)); }

// fsqrt: a negative non-zero operand gives the default NaN, a NaN comes out quiet.
static inline double ppu_fsqrt(double b) { return ppu_fnan2(sqrt(b), b, 0.0); }
static inline double ppu_fsqrts(double b) { return ppu_frsp(ppu_fsqrt(b)); }
// Reciprocal estimates: the exact value serves as the estimate.
static inline double ppu_fres(double b) { return ppu_frsp(ppu_fdiv(1.0, b)); }
static inline double ppu_frsqrte(double b) { return ppu_fdiv(1.0, ppu_fsqrt(b)); }

// Sign operations change only the sign bit (a NaN is not quieted).
static inline double ppu_fneg(double b) { return ppu_u2f(ppu_f2u(b) ^ 0x8000000000000000ull); }
static inline double ppu_fabs(double b) { return ppu_u2f(ppu_f2u(b) & 0x7FFFFFFFFFFFFFFFull); }
static inline double ppu_fnabs(double b) { return ppu_u2f(ppu_f2u(b) | 0x8000000000000000ull); }

// fsel frD, frA, frC, frB: frC when frA >= 0 (either zero counts), else frB
// (a NaN frA included).
static inline double ppu_fsel(double a, double b, double c) { return a >= 0.0 ? c : b; }

// fcmpu, fcmpo: the nibble for the field (unordered 1; SO is not copied).
static inline uint32_t ppu_fcmpu(double a, double b) {
    return ((uint32_t)(a < b) << 3) | ((uint32_t)(a > b) << 2) | ((uint32_t)(a == b) << 1) |
           (uint32_t)(a != a || b != b);
}
static inline uint32_t ppu_fcmpo(double a, double b) { return ppu_fcmpu(a, b); }

// ---- conversions --------------------------------------------------------

// fctiwz: truncate and saturate to 32 bits (a NaN gives 0x80000000); the
// register receives the word sign-extended to a 64-bit image.
static inline int32_t ppu_cvt_w(double t) {
    if (t != t) return INT32_MIN;
    if (t >= 2147483647.0) return INT32_MAX;
    if (t <= -2147483648.0) return INT32_MIN;
    return (int32_t)t;
}
static inline int64_t ppu_cvt_d(double t) {
    if (t != t) return INT64_MIN;
    if (t >= 9223372036854775808.0) return INT64_MAX;
    if (t <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)t;
}

static inline double ppu_fctiwz(double b) { return ppu_u2f((uint64_t)(int64_t)ppu_cvt_w(trunc(b))); }
static inline double ppu_fctidz(double b) { return ppu_u2f((uint64_t)ppu_cvt_d(trunc(b))); }

// fctiw, fctid round by fpscr's RN field (0 nearest even, 1 toward zero,
// 2 up, 3 down); the host's own rounding mode is never changed.
static inline double ppu_round_rn(double b, uint32_t fpscr) {
    switch (fpscr & 3) {
    case 0: return nearbyint(b);
    case 1: return trunc(b);
    case 2: return ceil(b);
    default: return floor(b);
    }
}
static inline double ppu_fctiw(double b, uint32_t fpscr) {
    return ppu_u2f((uint64_t)(int64_t)ppu_cvt_w(ppu_round_rn(b, fpscr)));
}
static inline double ppu_fctid(double b, uint32_t fpscr) { return ppu_u2f((uint64_t)ppu_cvt_d(ppu_round_rn(b, fpscr))); }

// fcfid: the 64-bit image as a signed integer, rounded to nearest even.
static inline double ppu_fcfid(double b) { return (double)(int64_t)ppu_f2u(b); }

// ---- the status and control register --------------------------------

enum : uint32_t {
    PPU_FPSCR_FX = 0x80000000u,
    PPU_FPSCR_FEX = 0x40000000u,
    PPU_FPSCR_VX = 0x20000000u,
    PPU_FPSCR_VX_DETAIL = 0x01F80700u,  // VXSNAN .. VXVC, VXSOFT, VXSQRT, VXCVI
};

// FEX and VX are summaries: VX when any invalid-operation detail bit is set,
// FEX when an exception bit (VX, OX, UX, ZX, XX) has its enable bit set.
static inline uint32_t ppu_fpscr_settle(uint32_t v) {
    v &= ~(PPU_FPSCR_FEX | PPU_FPSCR_VX);
    if (v & PPU_FPSCR_VX_DETAIL) v |= PPU_FPSCR_VX;
    if (v & (v >> 22) & 0xF8) v |= PPU_FPSCR_FEX;
    return v;
}

// mffs: fpscr zero-extended into the register's image.
static inline double ppu_mffs(uint32_t fpscr) { return ppu_u2f(fpscr); }

// mtfsf: the fields selected by FM (0x80 is field 0) from the low word of
// frB's image; nothing else follows from it (no rounding or trap effect).
static inline void ppu_mtfsf(uint32_t* fpscr, unsigned fm, double b) {
    uint32_t m = 0;
    for (unsigned i = 0; i < 8; i++)
        if (fm & (0x80u >> i)) m |= 0xF0000000u >> (4 * i);
    *fpscr = ppu_fpscr_settle((*fpscr & ~m) | ((uint32_t)ppu_f2u(b) & m));
}

// mtfsfi: field bf = the 4-bit immediate.
static inline void ppu_mtfsfi(uint32_t* fpscr, unsigned bf, unsigned imm) {
    unsigned s = 28 - 4 * bf;
    *fpscr = ppu_fpscr_settle((*fpscr & ~(0xFu << s)) | ((imm & 0xF) << s));
}

// mtfsb0, mtfsb1: bit bt (0 is FX).
static inline void ppu_mtfsb0(uint32_t* fpscr, unsigned bt) { *fpscr = ppu_fpscr_settle(*fpscr & ~(0x80000000u >> bt)); }
static inline void ppu_mtfsb1(uint32_t* fpscr, unsigned bt) { *fpscr = ppu_fpscr_settle(*fpscr | (0x80000000u >> bt)); }

// CR1 of the floating-point record forms: FX, FEX, VX, OX.
static inline uint32_t ppu_fp_cr1(uint32_t fpscr) { return fpscr >> 28; }
