// The SPU floating-point helpers: fix-ups, conversions, estimates, doubles
// and the fix-up statistics.
#include "runtime/spu/spu_float.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <utility>

#include "runtime/core/switches.h"

// Computes exactly, lane by lane, the single-precision results that the header's vector fast path
// could not vouch for, and implements conversions, estimates, interpolation and doubles. A fix-up
// call tallies its failing lanes, then sends each through a lane function, which settles zeros
// first and does the rest in wide integers, packing once at the end so that truncation happens
// only once. Conversions and estimates work on the bit fields directly, while doubles use host
// arithmetic with operands and NaN results adjusted around it. The mutable shared state is the
// statistics and their switch, accessed with relaxed atomics.
const uint32_t spu_frest_fraction_lut[32] = {
    0x7FFBE0, 0x7F87A6, 0x70EF72, 0x708B40, 0x638B12, 0x633AEA, 0x5792C4, 0x574AA0,
    0x4CCA7E, 0x4C9262, 0x430A44, 0x42D62A, 0x3A2E12, 0x39FDFA, 0x3215E4, 0x31F1D2,
    0x2AA9BE, 0x2A85AC, 0x23D59A, 0x23BD8E, 0x1D8576, 0x1D8576, 0x17AD5A, 0x17AD5A,
    0x124543, 0x124543, 0x0D392D, 0x0D392D, 0x08851A, 0x08851A, 0x041D07, 0x041D07,
};

// The first 32 entries serve even exponent fields and the last 32 odd ones, because the index
// takes the exponent's lowest bit above five fraction bits.
const uint32_t spu_frsqest_fraction_lut[64] = {
    0x350160, 0x34E954, 0x2F993D, 0x2F993D, 0x2AA523, 0x2AA523, 0x26190D, 0x26190D,
    0x21E4F9, 0x21E4F9, 0x1E00E9, 0x1E00E9, 0x1A5CD9, 0x1A5CD9, 0x16F8CB, 0x16F8CB,
    0x13CCC0, 0x13CCC0, 0x10CCB3, 0x10CCB3, 0x0E00AA, 0x0E00AA, 0x0B58A1, 0x0B58A1,
    0x08D498, 0x08D498, 0x067491, 0x067491, 0x043089, 0x043089, 0x020C83, 0x020C83,
    0x7FFDF4, 0x7FD1DE, 0x7859C8, 0x783DBA, 0x71559C, 0x71559C, 0x6AE57C, 0x6AE57C,
    0x64F561, 0x64F561, 0x5F7149, 0x5F7149, 0x5A4D33, 0x5A4D33, 0x55811F, 0x55811F,
    0x51050F, 0x51050F, 0x4CC8FE, 0x4CC8FE, 0x48D0F0, 0x48D0F0, 0x4510E4, 0x4510E4,
    0x4180D7, 0x4180D7, 0x3E24CC, 0x3E24CC, 0x3AF4C3, 0x3AF4C3, 0x37E8BA, 0x37E8BA,
};

int32_t spu_floatfix_on = -1;
uint64_t spu_floatfix_vectors[3];
uint64_t spu_floatfix_stats[3][6];
uint64_t spu_floatfix_lanes;

namespace {

constexpr uint32_t SIGN = 0x80000000u;

bool is_zero(uint32_t x) { return spu_sf_exp(x) == 0; }
uint64_t mant(uint32_t x) { return (x & 0x7FFFFF) | 0x800000; }

// mag * 2^base, truncated to 24 bits, with the result rule.
uint32_t pack(uint32_t sign, unsigned __int128 mag, int32_t base) {
    // A zero must leave here, since the leading-zero count below is undefined for it.
    if (mag == 0) return 0;
    uint64_t hi = (uint64_t)(mag >> 64);
    int top = hi ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll((uint64_t)mag);
    uint32_t m = top >= 23 ? (uint32_t)(mag >> (top - 23)) : (uint32_t)((uint64_t)mag << (23 - top));
    // The top bit's position supplies the exponent. For 1.0 * 1.0, mag is 2^46 and base is -46, so
    // e = 46 - 46 + 127 = 127 and the result is 0x3F800000.
    int64_t e = (int64_t)top + base + 127;
    // Field 255 still passes as an ordinary value; saturation starts at 256.
    if (e > 255) return sign | 0x7FFFFFFF;
    if (e < 1) return 0;
    return sign | (uint32_t)e << 23 | (m & 0x7FFFFF);
}

// The exact product of two non-zero singles: sign, 48-bit mantissa, exponent.
struct product {
    uint32_t sign;
    uint64_t m;
    int32_t e;
};
product exact_product(uint32_t a, uint32_t b) {
    // Each mantissa is an integer with 23 fraction bits, so its scale is the exponent field minus
    // 127 + 23 = 150; two of them give 300.
    return {(a ^ b) & SIGN, mant(a) * mant(b), (int32_t)spu_sf_exp(a) + (int32_t)spu_sf_exp(b) - 300};
}

// Reads the setting on first use and caches it. Threads that arrive together may each look it up
// and store their answer.
bool switch_on() {
    int32_t v = __atomic_load_n(&spu_floatfix_on, __ATOMIC_RELAXED);
    if (__builtin_expect(v < 0, 0)) {
        const char* t = ps3_env_text("SPU_FLOATFIX_STATS");
        v = t && t[0] == '1';
        __atomic_store_n(&spu_floatfix_on, v, __ATOMIC_RELAXED);
    }
    return v != 0;
}

uint32_t lane_fa(uint32_t a, uint32_t b) {
    // Zero is judged by the exponent field alone, so the other operand comes back bit for bit,
    // even with field 255, while two zeros give +0 whatever their signs.
    if (is_zero(a)) return is_zero(b) ? 0 : b;
    if (is_zero(b)) return a;
    return spu__sf_sum(a & SIGN, mant(a), (int32_t)spu_sf_exp(a) - 150, b & SIGN, mant(b),
                       (int32_t)spu_sf_exp(b) - 150);
}

uint32_t lane_fm(uint32_t a, uint32_t b) {
    if (is_zero(a) || is_zero(b)) return 0;
    product p = exact_product(a, b);
    return pack(p.sign, p.m, p.e);
}

// The 48-bit product goes into the sum untruncated; cutting it to 24 bits first could change the
// last place of the result.
uint32_t lane_fma(uint32_t a, uint32_t b, uint32_t c) {
    if (is_zero(a) || is_zero(b)) return is_zero(c) ? 0 : c;
    product p = exact_product(a, b);
    if (is_zero(c)) return pack(p.sign, p.m, p.e);
    return spu__sf_sum(p.sign, p.m, p.e, c & SIGN, mant(c), (int32_t)spu_sf_exp(c) - 150);
}

}  // namespace

uint32_t spu__sf_sum(uint32_t sx, uint64_t mx, int32_t ex, uint32_t sy, uint64_t my, int32_t ey) {
    if (mx == 0) return pack(sy, my, ey);
    if (my == 0) return pack(sx, mx, ex);
    // Afterwards x has the larger scale, so it alone needs shifting; the signs travel with their
    // operands.
    if (ex < ey) {
        std::swap(sx, sy);
        std::swap(mx, my);
        std::swap(ex, ey);
    }
    unsigned __int128 x, y;
    int32_t base;
    if (ex - ey >= 80) {
        // y only counts as an infinitesimal below x's last place.
        x = (unsigned __int128)mx << 64;
        // Adding this unit vanishes in truncation, but subtracting it must still borrow: 1.0 minus
        // a tiny value gives 0x3F7FFFFF, not 1.0. This relies on a non-zero mx having at least 24
        // bits, as mant() ensures.
        y = 1;
        base = ex - 64;
    } else {
        // The gap is at most 79 here, so a 48-bit mantissa stays below 2^127 and adding y cannot
        // overflow 128 bits.
        x = (unsigned __int128)mx << (ex - ey);
        y = my;
        base = ey;
    }
    if (sx == sy) return pack(sx, x + y, base);
    if (x == y) return 0;
    return x > y ? pack(sx, x - y, base) : pack(sy, y - x, base);
}

spu_q spu__fa_fix(uint32_t flip, spu_q host, spu_q mask, spu_q a, spu_q b) {
    spu__ff_tally(0, flip, mask, a, b, b);
    for (int i = 0; i < 4; i++)
        if (!mask.w[i]) host.w[i] = lane_fa(a.w[i], b.w[i] ^ flip);
    return host;
}

spu_q spu__fm_fix(spu_q host, spu_q mask, spu_q a, spu_q b) {
    spu__ff_tally(1, 0, mask, a, b, b);
    for (int i = 0; i < 4; i++)
        if (!mask.w[i]) host.w[i] = lane_fm(a.w[i], b.w[i]);
    return host;
}

// Flipping the sign of a negates the whole product, which is how fnms becomes an addition.
spu_q spu__fma_fix(uint32_t flip, spu_q host, spu_q mask, spu_q a, spu_q b, spu_q c, uint32_t cflip) {
    spu__ff_tally(2, flip, mask, a, b, c);
    for (int i = 0; i < 4; i++)
        if (!mask.w[i]) host.w[i] = lane_fma(a.w[i] ^ flip, b.w[i], c.w[i] ^ cflip);
    return host;
}

void spu__ff_tally(int group, uint32_t flip, spu_q mask, spu_q a, spu_q b, spu_q c) {
    if (__builtin_expect(!switch_on(), 1)) return;
    __atomic_fetch_add(&spu_floatfix_vectors[group], 1, __ATOMIC_RELAXED);
    for (int i = 0; i < 4; i++) {
        if (mask.w[i]) continue;
        uint32_t x = a.w[i], y = b.w[i], z = c.w[i];
        uint32_t ex = spu_sf_exp(x), ey = spu_sf_exp(y), ez = spu_sf_exp(z);
        int cls;
        if (group == 0) {
            uint32_t gap = ex > ey ? ex - ey : ey - ex;
            // The first match wins, so a zero operand hides an extended one. The limit of 30
            // mirrors the fast path's test: exponent fields 127 and 97 count as a gap, 127 and 98
            // do not.
            cls = ex == 0 ? 0 : ey == 0 ? 1 : (ex == 255 || ey == 255) ? 2 : gap >= 30 ? 3 : 4;
        } else if (group == 1) {
            cls = ex == 0 ? 0 : ey == 0 ? 1 : (ex == 255 || ey == 255) ? 2 : 4;
        } else {
            double s = (double)spu_sf_detail::widen(x ^ flip) * spu_sf_detail::widen(y) + spu_sf_detail::widen(z);
            uint32_t e = (uint32_t)(spu_sf_detail::bits(s) >> 52) & 0x7FF;
            // Class 0 here means that either factor is zero, and class 1 that the addend is.
            // Double exponent fields 897 to 1150 stand for 2^-126 to 2^127, the host single's
            // normal exponents.
            cls = (ex == 0 || ey == 0) ? 0 : ez == 0 ? 1 : (ex == 255 || ey == 255 || ez == 255) ? 2
                : (e >= 897 && e <= 1150) ? 5 : 4;
        }
        spu__ff_count(group, cls);
    }
}

void spu__ff_count(int group, int cls) {
    __atomic_fetch_add(&spu_floatfix_stats[group][cls], 1, __ATOMIC_RELAXED);
    uint64_t n = __atomic_add_fetch(&spu_floatfix_lanes, 1, __ATOMIC_RELAXED);
    // The atomic increment gives each lane its own n, so one thread prints per 2^24 lanes. The
    // total is summed again from the counters, which other threads may be advancing meanwhile.
    if (n % (uint64_t(1) << 24) != 0) return;
    static const char* const names[3] = {"fa/fs", "fm", "fma/fms/fnms"};
    uint64_t total = 0;
    for (auto& g : spu_floatfix_stats)
        for (uint64_t& v : g) total += __atomic_load_n(&v, __ATOMIC_RELAXED);
    char line[1024];
    // Even with 20-digit counters the line needs under 700 characters, so len stays below the
    // buffer size and the remaining-size subtraction cannot wrap.
    int len = snprintf(line, sizeof line, "[spu-floatfix] %llu lanes:", (unsigned long long)total);
    for (int g = 0; g < 3; g++) {
        uint64_t s[6];
        for (int k = 0; k < 6; k++) s[k] = __atomic_load_n(&spu_floatfix_stats[g][k], __ATOMIC_RELAXED);
        len += snprintf(line + len, sizeof line - (size_t)len,
                        "  %s vec=%llu zero-a=%llu zero-b=%llu ext=%llu gap=%llu range=%llu boundary=%llu;", names[g],
                        (unsigned long long)__atomic_load_n(&spu_floatfix_vectors[g], __ATOMIC_RELAXED),
                        (unsigned long long)s[0], (unsigned long long)s[1], (unsigned long long)s[2],
                        (unsigned long long)s[3], (unsigned long long)s[4], (unsigned long long)s[5]);
    }
    fprintf(stderr, "%s\n", line);
}

namespace {

// The 24-bit mantissa of x moved to integer position d + 23 (d = e - i8
// for cflts/cfltu): left for d >= -23, right otherwise, 0 beyond 24.
uint32_t shifted_mantissa(uint32_t x, int32_t d) {
    uint32_t m = (uint32_t)mant(x);
    int32_t s = d + 23;
    if (s >= 0) return m << s;
    // Shifting a 24-bit mantissa by 24 or more leaves nothing, and the test also avoids shifts of
    // 32 or more, which are undefined.
    return -s >= 24 ? 0 : m >> -s;
}

// The magnitude m as a single of the given sign, scaled by 2^(i8 - 155)
// and truncated; above the range it saturates.
uint32_t int_to_single(uint32_t sign, uint32_t m, uint32_t i8) {
    if (m == 0) return 0;
    int b = 31 - __builtin_clz(m);
    // This is the unbiased exponent: integer 1 with i8 = 155 gives b = 0 and e = 0, hence
    // 0x3F800000. The value 128 is allowed because field 255 is ordinary on the SPU.
    int32_t e = (int32_t)i8 - 155 + b;
    if (e > 128) return sign | 0x7FFFFFFF;
    if (e < -126) return 0;
    uint32_t f = b >= 23 ? m >> (b - 23) : m << (23 - b);
    return sign | (uint32_t)(e + 127) << 23 | (f & 0x7FFFFF);
}

}  // namespace

spu_q spu_cflts(spu_q a, uint32_t i8) {
    spu_q r;
    for (int i = 0; i < 4; i++) {
        uint32_t x = a.w[i];
        uint32_t e = spu_sf_exp(x);
        if (e == 0) {
            r.w[i] = 0;
            continue;
        }
        int32_t d = (int32_t)e - (int32_t)(i8 & 0xFF);
        bool neg = x & SIGN;
        // At d = -15 the mantissa would move left by 8 and reach 2^31; at -16 it still fits. With
        // i8 = 173, 1.0 has d = -46 and becomes 1.
        if (d >= -15) {
            r.w[i] = neg ? 0x80000000u : 0x7FFFFFFFu;
            continue;
        }
        uint32_t m = shifted_mantissa(x, d);
        r.w[i] = neg ? 0u - m : m;
    }
    return r;
}

spu_q spu_cfltu(spu_q a, uint32_t i8) {
    spu_q r;
    for (int i = 0; i < 4; i++) {
        uint32_t x = a.w[i];
        uint32_t e = spu_sf_exp(x);
        if (e == 0 || (x & SIGN)) {
            r.w[i] = 0;
            continue;
        }
        int32_t d = (int32_t)e - (int32_t)(i8 & 0xFF);
        // Unsigned results have one more bit, so saturation begins one step later than in
        // spu_cflts: a shift of 9 reaches 2^32.
        r.w[i] = d >= -14 ? 0xFFFFFFFFu : shifted_mantissa(x, d);
    }
    return r;
}

spu_q spu_csflt(spu_q a, uint32_t i8) {
    spu_q r;
    for (int i = 0; i < 4; i++) {
        uint32_t x = a.w[i];
        uint32_t sign = x & SIGN;
        // Unsigned negation also handles 0x80000000, whose magnitude 2^31 comes out as the same
        // bits.
        r.w[i] = int_to_single(sign, sign ? 0u - x : x, i8 & 0xFF);
    }
    return r;
}

spu_q spu_cuflt(spu_q a, uint32_t i8) {
    spu_q r;
    for (int i = 0; i < 4; i++) r.w[i] = int_to_single(0, a.w[i], i8 & 0xFF);
    return r;
}

spu_q spu_frest(spu_q a) {
    spu_q r;
    for (int i = 0; i < 4; i++) {
        uint32_t x = a.w[i];
        uint32_t e = spu_sf_exp(x);
        // Input 1.0 has e = 127 and table index 0, giving 126 << 23 | 0x7FFBE0 = 0x3F7FFBE0. The
        // clamp from 253 up keeps the subtraction from going negative.
        uint32_t re = e == 0 ? 255 : e >= 253 ? 0 : 253 - e;
        r.w[i] = (x & SIGN) | re << 23 | (spu_frest_fraction_lut[(x >> 18) & 31] & 0x7FFFFF);
    }
    return r;
}

spu_q spu_frsqest(spu_q a) {
    spu_q r;
    for (int i = 0; i < 4; i++) {
        uint32_t x = a.w[i];
        uint32_t e = spu_sf_exp(x);
        // Halves the exponent, rounding by parity to match the table half. For 4.0, e = 129 gives
        // 125 and index 32, so the estimate is 0x3EFFFDF4, just under 0.5. The input's sign is
        // ignored.
        uint32_t re = e == 0 ? 255 : 190 - (e + 1) / 2;
        r.w[i] = re << 23 | (spu_frsqest_fraction_lut[(x >> 18) & 63] & 0x7FFFFF);
    }
    return r;
}

spu_q spu_fi(spu_q a, spu_q b) {
    spu_q r;
    for (int i = 0; i < 4; i++) {
        uint32_t est = b.w[i];
        uint32_t e = spu_sf_exp(est);
        if (e == 0) {
            r.w[i] = 0;
            continue;
        }
        // Splits the estimate's fraction into a 13-bit base and a 10-bit slope; y is the part of a
        // below the bits that indexed the table.
        uint64_t y = a.w[i] & 0x7FFFF, s = est & 0x3FF, base = (est >> 10) & 0x1FFF;
        // Fixed point with 32 fraction bits. The product y * s is below 2^29, so l stays above
        // 2^31 and one normalising step, with the exponent lowered by one, is enough.
        uint64_t l = (uint64_t(1) << 32) + (base << 19) - y * s;
        if (l >= (uint64_t(1) << 32))
            r.w[i] = (est & SIGN) | e << 23 | (uint32_t)((l >> 9) & 0x7FFFFF);
        else
            r.w[i] = e == 1 ? 0 : (est & SIGN) | (e - 1) << 23 | (uint32_t)((l >> 8) & 0x7FFFFF);
    }
    return r;
}

namespace {

constexpr uint64_t DEFAULT_NAN = 0x7FF8000000000000ull;

bool is_nan(uint64_t v) { return (v & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }
// An operand with exponent field 0 counts as a zero of its sign.
double operand(uint64_t v) {
    if (((v >> 52) & 0x7FF) == 0) v &= 0x8000000000000000ull;
    double d;
    memcpy(&d, &v, 8);
    return d;
}
uint64_t result(double d) {
    uint64_t v;
    memcpy(&v, &d, 8);
    // Host operations such as infinity minus infinity can yield a NaN of either sign, so the bits
    // are replaced by one fixed pattern.
    return is_nan(v) ? DEFAULT_NAN : v;
}

}  // namespace

spu_q spu__dfmx(spu_q a, spu_q b, spu_q t, bool negate_result, bool negate_addend) {
    spu_q r;
    for (int d = 0; d < 2; d++) {
        uint64_t x = spu_q_dw(a, d), y = spu_q_dw(b, d), z = spu_q_dw(t, d);
        if (is_nan(x) || is_nan(y) || is_nan(z)) {
            spu_q_set_dw(&r, d, DEFAULT_NAN);
            continue;
        }
        double zt = operand(z);
        // std::fma rounds once, after the addition; a separate multiply and add would round twice.
        double v = std::fma(operand(x), operand(y), negate_addend ? -zt : zt);
        uint64_t out = result(v);
        // Negation comes after rounding, so an exact +0 becomes -0, while the default NaN keeps
        // its positive sign.
        if (negate_result && out != DEFAULT_NAN) out ^= 0x8000000000000000ull;
        spu_q_set_dw(&r, d, out);
    }
    return r;
}

spu_q spu_dfop(spu_q a, spu_q b, int op) {
    spu_q r;
    for (int d = 0; d < 2; d++) {
        uint64_t x = spu_q_dw(a, d), y = spu_q_dw(b, d);
        if (is_nan(x) || is_nan(y)) {
            spu_q_set_dw(&r, d, DEFAULT_NAN);
            continue;
        }
        double p = operand(x), q = operand(y);
        spu_q_set_dw(&r, d, result(op == 0 ? p + q : op == 1 ? p - q : p * q));
    }
    return r;
}
