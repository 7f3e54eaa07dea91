// The SPU's single-precision rules against MPFR (24 bits, round toward
// zero, then the SPU's range rule), the conversions against exact host
// doubles, the estimates refined by fi against host reciprocals, and the
// double-precision rules.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_float.h"
#include "runtime/spu/spu_ops.h"
#include "spu_kit.h"

namespace {

// Checks the runtime's SPU float operations against results worked out by other means. For the
// single-precision arithmetic, run maps an op_kind to the runtime call and oracle computes the
// same operation in MPFR; check_random and check_sweep feed both the same bit patterns and count
// the lanes that differ. Conversions, estimates and fused doubles are compared with host double
// arithmetic or fixed bit patterns instead. The remaining tests cover the statistics counters,
// which are process-wide, and the difference between the host and exact modes of generated code.
enum op_kind { FA, FS, FM, FMA, FMS, FNMS };
// Indexed by op_kind, so the order must stay that of the enum.
const char* const k_op_names[] = {"fa", "fs", "fm", "fma", "fms", "fnms"};

// The exact SPU result of one lane.
struct oracle {
    mpfr_t x, y, z, r, t;
    oracle() {
        // 24 bits are the 23 stored fraction bits and the hidden one, so a single MPFR operation
        // rounds exactly once to a single's precision. MPFR's exponent range is far wider, which
        // leaves overflow and underflow to be decided by hand afterwards. The argument list is
        // variadic and ends at the null pointer, which needs its cast.
        mpfr_inits2(24, x, y, z, r, (mpfr_ptr)0);
        mpfr_init2(t, 64);
    }
    ~oracle() { mpfr_clears(x, y, z, r, t, (mpfr_ptr)0); }
    static void set(mpfr_t v, uint32_t bits) {
        uint32_t e = spu_sf_exp(bits);
        if (e == 0) {
            // Denormal patterns and both zeros become +0 here, so the sign of a zero operand is
            // lost on purpose of the comparison: results that are zero are returned as +0 anyway.
            mpfr_set_zero(v, 1);
            return;
        }
        // The significand is taken as an integer, hence 150 = 127 + 23. For 0x3F800000 the
        // exponent is 127 and 0x800000 * 2^-23 is 1. It fits in 24 bits, so nothing is rounded.
        mpfr_set_ui_2exp(v, (bits & 0x7FFFFF) | 0x800000, (mpfr_exp_t)e - 150, MPFR_RNDN);
        if (bits & 0x80000000u) mpfr_neg(v, v, MPFR_RNDN);
    }
    uint32_t operator()(op_kind op, uint32_t a, uint32_t b, uint32_t c = 0) {
        set(x, a);
        set(y, b);
        set(z, c);
        switch (op) {
        case FA: mpfr_add(r, x, y, MPFR_RNDZ); break;
        case FS: mpfr_sub(r, x, y, MPFR_RNDZ); break;
        case FM: mpfr_mul(r, x, y, MPFR_RNDZ); break;
        case FMA: mpfr_fma(r, x, y, z, MPFR_RNDZ); break;
        case FMS: mpfr_fms(r, x, y, z, MPFR_RNDZ); break;
        case FNMS:
            // The result wanted is c - a * b. Rounding toward zero treats both signs alike, so
            // negating the rounded a * b - c gives the same bits.
            mpfr_fms(r, x, y, z, MPFR_RNDZ);
            mpfr_neg(r, r, MPFR_RNDZ);
            break;
        }
        if (mpfr_zero_p(r)) return 0;
        uint32_t sign = mpfr_signbit(r) ? 0x80000000u : 0;
        // MPFR keeps its significand in [0.5, 1), so 1.0 is 0.5 * 2^1 and its biased exponent is 1
        // + 126 = 127.
        long biased = (long)mpfr_get_exp(r) + 126;
        // Exponent 255 is still an ordinary value here; only 256 and above saturate, to the
        // largest magnitude with the sign kept.
        if (biased > 255) return sign | 0x7FFFFFFF;
        if (biased < 1) return 0;
        mpfr_abs(t, r, MPFR_RNDN);
        // Scales the magnitude to an integer in [2^23, 2^24), which is exact because r has 24
        // bits. For 1.0 the shift is 23 and m is 0x800000, whose hidden bit the mask below
        // removes.
        mpfr_mul_2si(t, t, 24 - mpfr_get_exp(r), MPFR_RNDN);
        uint32_t m = (uint32_t)mpfr_get_ui(t, MPFR_RNDN);
        return sign | (uint32_t)biased << 23 | (m & 0x7FFFFF);
    }
};

// The fast path and its fix-up, as the interpreter and exact-mode code run it.
spu_q run(op_kind op, spu_q a, spu_q b, spu_q c) {
    switch (op) {
    case FA: return spu_sf_add(a, b, 0);
    // The last argument is a mask applied to the sign of b, which turns the addition into a
    // subtraction.
    case FS: return spu_sf_add(a, b, 0x80000000u);
    case FM: return spu_sf_mul(a, b);
    case FMA: return spu_sf_madd(a, b, c, 0, 0);
    // The two masks flip the sign of the product and of the addend: flipping the addend gives a *
    // b - c, flipping the product gives c - a * b.
    case FMS: return spu_sf_madd(a, b, c, 0, 0x80000000u);
    case FNMS: return spu_sf_madd(a, b, c, 0x80000000u, 0);
    }
    return {};
}

uint32_t lane(op_kind op, uint32_t a, uint32_t b, uint32_t c = 0) {
    return run(op, spu_q{{a, 0, 0, 0}}, spu_q{{b, 0, 0, 0}}, spu_q{{c, 0, 0, 0}}).w[0];
}

// The sign is passed already in bit 31, not as 0 or 1. The fraction is masked but the exponent is
// not, so e must be at most 255.
uint32_t sf(uint32_t sign, uint32_t e, uint32_t f) { return sign | e << 23 | (f & 0x7FFFFF); }

// Exponent 255 stands for 2^128 in these patterns: 0x7F800000 added to itself is 2^129, past the
// range, and becomes 0x7FFFFFFF, while 2^127 * 2 lands exactly on 0x7F800000 and is kept.
TEST(SpuFloat, EdgeCasesGiveTheSpuResults) {
    struct {
        op_kind op;
        uint32_t a, b, c;
        uint32_t want;
        const char* what;
    } cases[] = {
        {FA, 0x7F800000, 0x7F800000, 0, 0x7FFFFFFF, "2^128 + 2^128 saturates, no infinity"},
        {FM, 0x7F000000, 0x40000000, 0, 0x7F800000, "2^127 * 2 is an ordinary extended value"},
        {FA, 0x3F800000, 0x33800000, 0, 0x3F800000, "1 + 2^-24 truncates to 1"},
        {FS, 0x3F800000, 0x33800000, 0, 0x3F7FFFFF, "1 - 2^-24 truncates down"},
        {FM, 0x00000001, 0x3F800000, 0, 0x00000000, "exponent 0 is zero"},
        {FA, 0x80000000, 0x80000000, 0, 0x00000000, "-0 + -0 is +0"},
        {FM, 0x0D800000, 0x0D800000, 0, 0x00000000, "2^-100 * 2^-100 underflows to +0"},
        {FA, 0x71800000, 0xC9800000, 0, 0x717FFFFF, "2^100 - 2^20: gap 80, one unit down"},
        {FA, 0x71800000, 0x49800000, 0, 0x71800000, "2^100 + 2^20 keeps 2^100"},
        {FM, 0xBF800000, 0x00000000, 0, 0x00000000, "an exact zero product is +0"},
        {FM, 0x3FC00000, 0x3FC00000, 0, 0x40100000, "1.5 * 1.5 on the fast path"},
        {FM, 0x71800000, 0x71800000, 0, 0x7FFFFFFF, "2^100 * 2^100 saturates"},
        {FM, 0xF1800000, 0x71800000, 0, 0xFFFFFFFF, "saturation keeps the sign"},
        {FA, 0x00800000, 0x80800001, 0, 0x00000000, "a difference below 2^-126 is +0"},
        {FA, 0x7FFFFFFF, 0x00000000, 0, 0x7FFFFFFF, "extended plus zero is unchanged"},
        {FA, 0x00000000, 0xFF800000, 0, 0xFF800000, "zero plus extended is unchanged"},
        {FA, 0x00400000, 0x00400000, 0, 0x00000000, "denormal patterns are zeros"},
        {FMA, 0x3F800000, 0x3F800000, 0xBF800000, 0x00000000, "1 * 1 - 1 cancels to +0"},
        {FMA, 0x00000000, 0x3F800000, 0xC0000000, 0xC0000000, "0 * b + c is c"},
        {FMA, 0x7F800000, 0x40000000, 0x00000000, 0x7FFFFFFF, "2^128 * 2 + 0 saturates"},
        {FNMS, 0x3F800000, 0x3F800000, 0x40000000, 0x3F800000, "2 - 1 * 1"},
        {FMS, 0x3F800000, 0x3F800000, 0x40000000, 0xBF800000, "1 * 1 - 2"},
        {FMA, 0x3F800001, 0x3F800001, 0xBF800000, 0x34800000, "2^-22 + 2^-46 truncates to 2^-22"},
    };
    for (auto& c : cases) EXPECT_EQ(lane(c.op, c.a, c.b, c.c), c.want) << k_op_names[c.op] << ": " << c.what;
}

// The immediates are the raw instruction fields. Conversions to integer scale by 2^(173 - i8) and
// those from integer by 2^(i8 - 155), so 173 and 155 mean no scaling.
TEST(SpuFloat, ConversionAndEstimateEdgeCases) {
    auto one = [](uint32_t x) { return spu_q{{x, 0, 0, 0}}; };
    EXPECT_EQ(spu_cflts(one(0x7F800000), 173).w[0], 0x7FFFFFFFu);
    EXPECT_EQ(spu_cflts(one(0xBF000000), 173).w[0], 0u);  // -0.5
    EXPECT_EQ(spu_cflts(one(0xFF800000), 173).w[0], 0x80000000u);
    EXPECT_EQ(spu_cfltu(one(0xBF800000), 173).w[0], 0u);  // -1.0
    EXPECT_EQ(spu_cfltu(one(0x4F800000), 173).w[0], 0xFFFFFFFFu);
    EXPECT_EQ(spu_cfltu(one(0x4F000000), 173).w[0], 0x80000000u);
    // 0x7FFFFFFF has 31 significant bits and a single keeps 24; truncation gives 0x4EFFFFFF where
    // rounding to nearest would reach 2^31, 0x4F000000.
    EXPECT_EQ(spu_csflt(one(0x7FFFFFFF), 155).w[0], 0x4EFFFFFFu);
    EXPECT_EQ(spu_csflt(one(0x80000000), 155).w[0], 0xCF000000u);
    EXPECT_EQ(spu_cuflt(one(0xFFFFFFFF), 155).w[0], 0x4F7FFFFFu);
    // The scale is 2^100 here, which takes the value to almost 2^132 and so past the largest
    // single.
    EXPECT_EQ(spu_cuflt(one(0xFFFFFFFF), 255).w[0], 0x7FFFFFFFu);
    EXPECT_EQ(spu_frest(one(0)).w[0] >> 23, 255u);
    EXPECT_EQ(spu_fi(one(0x3F800000), one(0x007FFFFF)).w[0], 0u);
    // Doubleword 0 is a signalling NaN with a payload, which must come out as the default quiet
    // NaN. Doubleword 1 is an independent 1 + 1, showing that the NaN stays in its own half.
    spu_q nan{{0x7FF00000, 1, 0x3FF00000, 0}};
    spu_q r = spu_dfop(nan, spu_q{{0x3FF00000, 0, 0x3FF00000, 0}}, 0);
    EXPECT_EQ(spu_q_dw(r, 0), 0x7FF8000000000000ull);
    EXPECT_EQ(spu_q_dw(r, 1), 0x4000000000000000ull);

    // Host float mode converts an unscaled csflt with the host's rounding.
    EXPECT_EQ(spu_op_csflt_host(spu_splat(0x7FFFFFFF), 155)[0], 0x4F000000u);
    EXPECT_EQ(spu_op_csflt(spu_splat(0x7FFFFFFF), 155)[0], 0x4EFFFFFFu);
}

// Operands drawn to hit the boundaries: zeros of both kinds, extended
// values, exponent gaps around 29, 30 and 80, results near 2^-126 and 2^128
// and cancellations.
struct lane_source {
    // The seed is fixed and check_random makes a new source for each operation, so every operation
    // starts from the same stream.
    std::mt19937_64 rng{0x5350554641ull};
    uint32_t u(uint32_t n) { return (uint32_t)(rng() % n); }
    uint32_t frac() {
        // Four of the six choices sit at or next to the ends of the fraction, where carries and
        // borrows into the exponent happen; the other two are uniform.
        switch (u(6)) {
        case 0: return 0;
        case 1: return 0x7FFFFF;
        case 2: return u(4);
        case 3: return 0x7FFFFF - u(4);
        default: return (uint32_t)rng() & 0x7FFFFF;
        }
    }
    uint32_t sign() { return u(2) ? 0x80000000u : 0; }
    uint32_t any() {
        switch (u(10)) {
        case 0: return sign() | (u(3) ? 0 : frac());            // zero or a denormal pattern
        case 1: return sf(sign(), 255, frac());                 // extended
        case 2: return sf(sign(), 1 + u(3), frac());            // near the bottom
        case 3: return sf(sign(), 252 + u(3), frac());          // near the top
        default: return sf(sign(), 1 + u(254), frac());
        }
    }
    // Spreads the exponent by up to two either way, then clamps it to the field. For e = 20 a gap
    // of 29 asks for -9, which becomes 0, so the partner is then a zero.
    uint32_t exp_near(int e) {
        e += (int)u(5) - 2;
        return (uint32_t)(e < 0 ? 0 : e > 255 ? 255 : e);
    }
    // A partner for a in an addition.
    uint32_t addend(uint32_t a) {
        int e = (int)spu_sf_exp(a);
        switch (u(8)) {
        case 0: return sf(sign(), exp_near(e - 29), frac());
        case 1: return sf(sign(), exp_near(e - 30), frac());
        case 2: return sf(sign(), exp_near(e - 80), frac());
        // Flips the sign and moves the pattern by -2 to +2 units in the last place, so the sum is
        // zero or only a few low bits. The arithmetic is unsigned and wraps, which makes the
        // negative steps work.
        case 3: return (a ^ 0x80000000u) + u(5) - 2;            // cancellation
        case 4: return sf(sign(), exp_near(e), frac());
        default: return any();
        }
    }
    // A partner whose product with a lands near the ends of the range.
    uint32_t factor(uint32_t a) {
        int e = (int)spu_sf_exp(a);
        switch (u(6)) {
        // Biased exponents add as e + f - 127, so a partner of 128 - e puts the product at 1, the
        // smallest normal exponent, and 382 - e puts it at 255.
        case 0: return sf(sign(), exp_near(128 - e), frac());   // near 2^-126
        case 1: return sf(sign(), exp_near(382 - e), frac());   // near 2^128
        case 2: return sf(sign(), exp_near(127), frac());
        default: return any();
        }
    }
};

// Each operation gets 300000 vectors of four independent lanes, so a vector usually mixes lanes
// that need the fix-up with lanes that do not.
void check_random(op_kind op) {
    lane_source src;
    oracle exact;
    uint64_t mismatches = 0;
    for (int n = 0; n < 300000; n++) {
        spu_q a, b, c;
        for (int i = 0; i < 4; i++) {
            a.w[i] = src.any();
            if (op == FA || op == FS) {
                b.w[i] = src.addend(a.w[i]);
                c.w[i] = 0;
            } else {
                b.w[i] = src.factor(a.w[i]);
                // The addend cancels or straddles the product.
                uint32_t p = lane(FM, a.w[i], b.w[i]);
                // p comes from the code under test but only steers the choice of operand; the
                // expected value is computed separately by the oracle.
                c.w[i] = src.u(2) ? src.addend(op == FMS ? p : p ^ 0x80000000u) : src.any();
            }
        }
        spu_q got = run(op, a, b, c);
        for (int i = 0; i < 4; i++) {
            uint32_t want = exact(op, a.w[i], b.w[i], c.w[i]);
            // The counter is raised only for a differing lane, since && stops early otherwise. The
            // first eight are printed and the rest are only counted for the final check.
            if (got.w[i] != want && mismatches++ < 8)
                ADD_FAILURE() << k_op_names[op] << std::hex << " a=0x" << a.w[i] << " b=0x" << b.w[i] << " c=0x"
                              << c.w[i] << " got 0x" << got.w[i] << " want 0x" << want;
        }
    }
    EXPECT_EQ(mismatches, 0u) << k_op_names[op];
}

TEST(SpuFloat, FaAgreesWithMpfrOnBoundaryLanes) { check_random(FA); }
TEST(SpuFloat, FsAgreesWithMpfrOnBoundaryLanes) { check_random(FS); }
TEST(SpuFloat, FmAgreesWithMpfrOnBoundaryLanes) { check_random(FM); }
TEST(SpuFloat, FmaAgreesWithMpfrOnBoundaryLanes) { check_random(FMA); }
TEST(SpuFloat, FmsAgreesWithMpfrOnBoundaryLanes) { check_random(FMS); }
TEST(SpuFloat, FnmsAgreesWithMpfrOnBoundaryLanes) { check_random(FNMS); }

// Every fraction of exponent 127 against fixed partners: a cancellation, a
// gap of 29, a gap of 30 and a partner at the top of the range.
void check_sweep(op_kind op, std::initializer_list<uint32_t> partners) {
    oracle exact;
    uint64_t mismatches = 0;
    for (uint32_t p : partners) {
        // Each vector takes four neighbouring fractions. The bound is a multiple of four, so f + 3
        // ends at 0x7FFFFF and all 2^23 fractions are covered once per partner.
        for (uint32_t f = 0; f < 0x800000; f += 4) {
            spu_q a{{sf(0, 127, f), sf(0, 127, f + 1), sf(0, 127, f + 2), sf(0, 127, f + 3)}};
            spu_q got = run(op, a, spu_q{{p, p, p, p}}, spu_q{});
            for (int i = 0; i < 4; i++) {
                uint32_t want = exact(op, a.w[i], p);
                if (got.w[i] != want && mismatches++ < 8)
                    ADD_FAILURE() << k_op_names[op] << std::hex << " a=0x" << a.w[i] << " b=0x" << p << " got 0x"
                                  << got.w[i] << " want 0x" << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(SpuFloat, FaAgreesWithMpfrOnEveryFractionOfOneExponent) {
    // The partners' exponents are 127, 98 and 97, against 127 for the swept operand: no gap, then
    // 29 and 30.
    check_sweep(FA, {0xBFC00001, 0x31000001, 0xB0800000});
}
TEST(SpuFloat, FmAgreesWithMpfrOnEveryFractionOfOneExponent) {
    // The first partner is about 4/3, so the product passes 2 near a = 1.5 and both normalisation
    // cases occur. The second has exponent 254 and carries products into 255; the third has
    // exponent 1 and keeps them just above the underflow limit.
    check_sweep(FM, {0x3FAAAAAB, 0x7F7FFFFF, 0x00FFFFFF});
}

// Exact host value of a single (exponent 255 included) or 0 for exponent 0.
double value_of(uint32_t x) {
    uint32_t e = spu_sf_exp(x);
    if (e == 0) return 0;
    // A double has 53 significant bits and a much wider exponent range, so no single is rounded
    // here, not even one of exponent 255.
    double v = std::ldexp((double)((x & 0x7FFFFF) | 0x800000), (int)e - 150);
    return (x & 0x80000000u) ? -v : v;
}

TEST(SpuFloat, ConversionsAgreeWithExactDoublesForEveryExponentAndImmediate) {
    const uint32_t fracs[] = {0, 1, 0x400000, 0x7FFFFF, 0x123457};
    int bad = 0;
    for (uint32_t i8 = 0; i8 < 256; i8++) {
        for (uint32_t e = 0; e < 256; e++) {
            for (uint32_t f : fracs) {
                for (uint32_t s : {0u, 0x80000000u}) {
                    uint32_t x = sf(s, e, f);
                    double v = std::trunc(std::ldexp(value_of(x), 173 - (int)i8));
                    // The limits are tested before the cast because converting an out-of-range
                    // double to an integer is undefined in C++. -2^31 itself fits, so the lower
                    // test is strict.
                    uint32_t ws = v >= 2147483648.0 ? 0x7FFFFFFF : v < -2147483648.0 ? 0x80000000 : (uint32_t)(int32_t)v;
                    uint32_t wu = v >= 4294967296.0 ? 0xFFFFFFFF : v <= 0 ? 0 : (uint32_t)v;
                    uint32_t gs = spu_cflts(spu_q{{x, 0, 0, 0}}, i8).w[0];
                    uint32_t gu = spu_cfltu(spu_q{{x, 0, 0, 0}}, i8).w[0];
                    if ((gs != ws || gu != wu) && bad++ < 8)
                        ADD_FAILURE() << std::hex << "x=0x" << x << " i8=" << std::dec << i8 << std::hex << " cflts 0x"
                                      << gs << " want 0x" << ws << " cfltu 0x" << gu << " want 0x" << wu;
                }
            }
        }
        // Integers with every highest bit, through the SPU result rule.
        for (int b = 0; b < 32; b++) {
            for (uint32_t low : {0u, 1u, 0x55555555u, 0xFFFFFFFFu}) {
                // Sets bit b and keeps only the pattern bits below it: for b = 5 and 0x55555555
                // that is 0x20 | 0x15 = 0x35. This walks through every normalisation shift.
                uint32_t m = (uint32_t)((uint64_t(1) << b) | (low & ((uint64_t(1) << b) - 1)));
                for (bool neg : {false, true}) {
                    uint32_t x = neg ? 0u - m : m;
                    double v = std::ldexp((double)m, (int)i8 - 155);
                    int ex;
                    double fr = std::frexp(v, &ex);  // v = fr * 2^ex, 0.5 <= fr < 1
                    // The cast drops the bits below the 24th, which is the truncation wanted. For
                    // m = 0x7FFFFFFF and i8 = 155, ex is 31, the biased exponent 157 and the
                    // result 0x4EFFFFFF.
                    uint32_t mant = (uint32_t)std::ldexp(fr, 24);
                    int biased = ex + 126;
                    uint32_t sign = neg ? 0x80000000u : 0;
                    uint32_t want = biased > 255 ? sign | 0x7FFFFFFF : biased < 1 ? 0 : sign | (uint32_t)biased << 23 | (mant & 0x7FFFFF);
                    uint32_t wantu = biased > 255 ? 0x7FFFFFFF : biased < 1 ? 0 : (uint32_t)biased << 23 | (mant & 0x7FFFFF);
                    uint32_t gs = spu_csflt(spu_q{{x, 0, 0, 0}}, i8).w[0];
                    // With bit 31 set, neither m nor -m fits a signed word, except -2^31. For m =
                    // 0xD5555555, -m wraps to the positive 0x2AAAAAAB, so the expected value would
                    // not apply.
                    bool signed_ok = b < 31 || (neg && m == 0x80000000u);  // x is -m or m
                    if (signed_ok && gs != want && bad++ < 8)
                        ADD_FAILURE() << std::hex << "csflt x=0x" << x << " i8=" << std::dec << i8 << std::hex << " got 0x"
                                      << gs << " want 0x" << want;
                    uint32_t gu = spu_cuflt(spu_q{{m, 0, 0, 0}}, i8).w[0];
                    // The unsigned input is m in both passes, so one pass is enough to count a
                    // mismatch.
                    if (!neg && gu != wantu && bad++ < 8)
                        ADD_FAILURE() << std::hex << "cuflt x=0x" << m << " i8=" << std::dec << i8 << std::hex
                                      << " got 0x" << gu << " want 0x" << wantu;
                }
            }
        }
    }
    EXPECT_EQ(bad, 0);
}

float as_float(uint32_t x) {
    float f;
    memcpy(&f, &x, 4);
    return f;
}

TEST(SpuFloat, EstimatesRefinedByFiStayWithinTwoToTheMinusElevenOfTheHost) {
    double worst_rcp = 0, worst_rsq = 0;
    // Two adjacent exponents cover [1, 4), so the square root estimate is tried with both an odd
    // and an even exponent.
    for (uint32_t e : {127u, 128u}) {
        for (uint32_t f = 0; f < 0x800000; f++) {
            uint32_t x = sf(0, e, f);
            spu_q xv{{x, x ^ 0x80000000u, 0, 0}};
            spu_q r = spu_fi(xv, spu_frest(xv));
            spu_q s = spu_fi(xv, spu_frsqest(xv));
            double want_r = 1.0 / as_float(x), want_s = 1.0 / std::sqrt((double)as_float(x));
            worst_rcp = std::max(worst_rcp, std::fabs(as_float(r.w[0]) - want_r) / want_r);
            // Lane 1 held -x, so its estimate should be -want_r and adding want_r leaves the
            // error.
            worst_rcp = std::max(worst_rcp, std::fabs(as_float(r.w[1]) + want_r) / want_r);
            worst_rsq = std::max(worst_rsq, std::fabs(as_float(s.w[0]) - want_s) / want_s);
        }
    }
    EXPECT_LT(worst_rcp, std::ldexp(1.0, -11));
    EXPECT_LT(worst_rsq, std::ldexp(1.0, -11));
}

TEST(SpuFloat, FusedDoublesFollowTheSpuNanAndDenormalRules) {
    auto d2 = [](double x, double y) {
        uint64_t a, b;
        memcpy(&a, &x, 8);
        memcpy(&b, &y, 8);
        spu_q q;
        spu_q_set_dw(&q, 0, a);
        spu_q_set_dw(&q, 1, b);
        return q;
    };
    spu_q a = d2(3.0, 2.0), b = d2(5.0, 0.5), t = d2(1.0, 4.0);
    struct {
        bool neg_r, neg_t;
        double w0, w1;
    } forms[] = {{false, false, 16.0, 5.0}, {false, true, 14.0, -3.0}, {true, false, -16.0, -5.0}, {true, true, -14.0, 3.0}};
    // With a * b = 15 and t = 1 in the first half, neg_t gives 15 - 1 = 14 and neg_r then negates
    // the whole result to -14. The second half does the same with 1 and 4, where the difference
    // itself is negative.
    for (auto& f : forms) {
        spu_q r = spu__dfmx(a, b, t, f.neg_r, f.neg_t);
        double g0, g1;
        uint64_t v0 = spu_q_dw(r, 0), v1 = spu_q_dw(r, 1);
        memcpy(&g0, &v0, 8);
        memcpy(&g1, &v1, 8);
        EXPECT_EQ(g0, f.w0);
        EXPECT_EQ(g1, f.w1);
    }
    // A NaN anywhere, or a NaN result (infinity times zero), is the default NaN;
    // a denormal operand is a zero of its sign.
    spu_q nan_t = spu__dfmx(a, b, d2(NAN, 1.0), false, false);
    EXPECT_EQ(spu_q_dw(nan_t, 0), 0x7FF8000000000000ull);
    // neg_r is set here, yet the expected NaN has its sign bit clear: the negation must not reach
    // a NaN result.
    spu_q inf0 = spu__dfmx(d2(INFINITY, 1.0), d2(0.0, 1.0), d2(0.0, 1.0), true, false);
    EXPECT_EQ(spu_q_dw(inf0, 0), 0x7FF8000000000000ull);
    // Kept as a denormal, the first operand would give -2^-440, an ordinary double, so the -0
    // shows that it was flushed before the multiplication.
    spu_q den = spu__dfmx(d2(-std::ldexp(1.0, -1040), 1.0), d2(std::ldexp(1.0, 600), 1.0), d2(-0.0, 0.0), false, false);
    EXPECT_EQ(spu_q_dw(den, 0), 0x8000000000000000ull) << "-denormal * 2^600 + -0 is -0 * 2^600 + -0";
}

TEST(SpuFloat, StatisticsCountOnlyWhenSwitchedOn) {
    KT_NEEDS_FRESH_PROCESS("SPU_FLOATFIX_STATS");
    // Lane 0 is extended in both operands, lane 1 is 1 and 1, lane 2 has a denormal pattern in the
    // first operand and lane 3 in the second.
    spu_q ext{{0x7F800000, 0x3F800000, 0x00000001, 0x3F800000}};
    spu_q one{{0x7F800000, 0x3F800000, 0x3F800000, 0x00000001}};
    kt::StdCapture err(2);
    (void)spu_sf_add(ext, one, 0);
    EXPECT_EQ(spu_floatfix_on, 0);
    EXPECT_EQ(spu_floatfix_vectors[0], 0u);
    EXPECT_EQ(spu_floatfix_lanes, 0u);
    // -1 makes the next operation read the switch again; the call above had settled it at 0, and
    // without this the new setting would go unnoticed.
    spu_floatfix_on = -1;
    kt::set_switch("SPU_FLOATFIX_STATS", "1");
    (void)spu_sf_add(ext, one, 0);
    (void)spu_sf_mul(ext, one);
    EXPECT_EQ(spu_floatfix_vectors[0], 1u);
    EXPECT_EQ(spu_floatfix_vectors[1], 1u);
    EXPECT_EQ(spu_floatfix_stats[0][2], 1u);  // ext
    EXPECT_EQ(spu_floatfix_stats[0][0], 1u);  // zero-a (lane 2)
    EXPECT_EQ(spu_floatfix_stats[0][1], 1u);  // zero-b (lane 3)
    // Lanes 0, 2 and 3 are counted in both the addition and the multiplication, 2 * 3 = 6; lane 1
    // is ordinary and is not.
    EXPECT_EQ(spu_floatfix_lanes, 6u);
    EXPECT_EQ(err.take(), "");
}

}  // namespace

namespace {

// The two modes of generated code on the same registers.
TEST(SpuFloat, HostModeRoundsToNearestAndDoesNotFuse) {
    using op3 = spu_v (*)(spu_v, spu_v, spu_v);
    struct {
        const char* what;
        // Both columns share one three-operand signature so that a single loop can run them; the
        // lambdas for two-operand instructions ignore the third.
        op3 host, exact;
        uint32_t a, b, c;
        // 3 * 2^-25 is three quarters of a unit in the last place of 1, so the host rounds up and
        // the SPU truncates. (1 + 2^-12)^2 is 1 + 2^-11 + 2^-24: the host rounds the last term
        // away before subtracting and gets 0, while the fused form keeps 2^-24, 0x33800000.
        uint32_t want_host, want_exact;
    } cases[] = {
        {"1 + 3 * 2^-25", [](spu_v a, spu_v b, spu_v) { return spu_op_fa_host(a, b); },
         [](spu_v a, spu_v b, spu_v) { return spu_op_fa(a, b); }, 0x3F800000, 0x33C00000, 0, 0x3F800001, 0x3F800000},
        {"(1 + 2^-12)^2 - (1 + 2^-11)", spu_op_fma_host, spu_op_fma, 0x3F800800, 0x3F800800, 0xBF801000, 0x00000000,
         0x33800000},
        {"c - a * b", spu_op_fnms_host, spu_op_fnms, 0x40000000, 0x40400000, 0x41000000, 0x40000000, 0x40000000},
        {"a * b - c", spu_op_fms_host, spu_op_fms, 0x40000000, 0x40400000, 0x41000000, 0xC0000000, 0xC0000000},
        {"2^128 + 1 is an infinity on the host", [](spu_v a, spu_v b, spu_v) { return spu_op_fa_host(a, b); },
         [](spu_v a, spu_v b, spu_v) { return spu_op_fa(a, b); }, 0x7F800000, 0x3F800000, 0, 0x7F800000, 0x7F800000},
        {"2^127 * 4 saturates only in exact mode", [](spu_v a, spu_v b, spu_v) { return spu_op_fm_host(a, b); },
         [](spu_v a, spu_v b, spu_v) { return spu_op_fm(a, b); }, 0x7F000000, 0x40800000, 0, 0x7F800000, 0x7FFFFFFF},
        {"1 - 2^-24", [](spu_v a, spu_v b, spu_v) { return spu_op_fs_host(a, b); },
         [](spu_v a, spu_v b, spu_v) { return spu_op_fs(a, b); }, 0x3F800000, 0x33800000, 0, 0x3F7FFFFF, 0x3F7FFFFF},
    };
    // 0x7F800000 is an infinity to the host and 2^128 to the SPU, so the 2^128 + 1 row expects
    // equal bits from both. Only 2^127 * 4 = 2^129 tells the two range rules apart.
    for (auto& c : cases) {
        const spu_v a = spu_splat(c.a), b = spu_splat(c.b), cc = spu_splat(c.c);
        EXPECT_EQ(c.host(a, b, cc)[1], c.want_host) << "host: " << c.what;
        EXPECT_EQ(c.exact(a, b, cc)[1], c.want_exact) << "exact: " << c.what;
    }
}

}  // namespace
