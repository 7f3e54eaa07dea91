// The inline forms that generated code uses in place of helpers give the
// helpers' results bit for bit. The vector forms: random
// images drawn from the edge values (zeros, denormals, infinities, quiet and
// signalling NaNs with payloads and signs, the conversion bounds) and from
// random bits, with NJ clear and set.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "generated/ppu/ppu_recomp.h"
#include "kit.h"

namespace {

const uint32_t k_edges[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007FFFFFu, 0x807FFFFFu,
                            0x00800000u, 0x80800000u, 0x3F800000u, 0xBF800000u, 0x7F7FFFFFu, 0xFF7FFFFFu,
                            0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFA00077u,
                            0x7FC01234u, 0x4F000000u, 0xCF000000u, 0xCF000001u, 0x4EFFFFFFu, 0x3EAAAAABu,
                            0x4B7FFFFFu, 0x3F000000u, 0xC0490FDBu, 0x34000000u};

struct images {
    std::mt19937 rng{20260704};
    void fill(uint8_t* v) {
        for (int i = 0; i < 4; i++) {
            uint32_t w;
            switch (rng() % 3) {
            case 0: w = k_edges[rng() % (sizeof k_edges / sizeof k_edges[0])]; break;
            case 1: w = rng(); break;
            default: w = (rng() & 0x807FFFFFu) | ((120 + rng() % 16) << 23); break;  // near 1
            }
            for (int k = 0; k < 4; k++) v[4 * i + k] = (uint8_t)(w >> (24 - 8 * k));
        }
    }
};

constexpr int kRounds = 4000;

template <typename Ref, typename Inl>
void same(const char* name, Ref ref, Inl inl) {
    images g;
    for (int round = 0; round < kRounds; round++) {
        alignas(16) uint8_t a[16], b[16], c[16], r1[16], r2[16];
        g.fill(a);
        g.fill(b);
        g.fill(c);
        for (uint32_t vscr : {0u, (uint32_t)PPU_VSCR_NJ}) {
            uint32_t s1 = vscr, s2 = vscr;
            uint32_t n1 = ref(r1, a, b, c, &s1), n2 = inl(r2, a, b, c, &s2);
            ASSERT_EQ(memcmp(r1, r2, 16), 0) << name << " round " << round << " vscr " << vscr;
            ASSERT_EQ(n1, n2) << name << " record nibble, round " << round;
            ASSERT_EQ(s1, s2) << name << " VSCR, round " << round;
        }
    }
}

#define FLOAT2(op) \
    same(#op, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t* s) { vmx_##op(d, a, b, *s); return 0u; }, \
         [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t* s) { vmx_inl_##op(d, a, b, *s); return 0u; })
#define FLOAT3(op) \
    same(#op, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* s) { vmx_##op(d, a, b, c, *s); return 0u; }, \
         [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* s) { vmx_inl_##op(d, a, b, c, *s); return 0u; })
#define FLOAT1(op) \
    same(#op, [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t* s) { vmx_##op(d, a, *s); return 0u; }, \
         [](uint8_t* d, const uint8_t* a, const uint8_t*, const uint8_t*, uint32_t* s) { vmx_inl_##op(d, a, *s); return 0u; })
#define CMP(op) \
    same(#op, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) { return vmx_##op(d, a, b); }, \
         [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) { return vmx_inl_##op(d, a, b); })
#define INT2(op) \
    same(#op, [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) { vmx_##op(d, a, b); return 0u; }, \
         [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*, uint32_t*) { vmx_inl_##op(d, a, b); return 0u; })

TEST(VmxInline, FloatArithmetic) {
    FLOAT2(vaddfp);
    FLOAT2(vsubfp);
    FLOAT2(vmaxfp);
    FLOAT2(vminfp);
    FLOAT3(vmaddfp);
    FLOAT3(vnmsubfp);
    FLOAT1(vrefp);
    FLOAT1(vrsqrtefp);
}

TEST(VmxInline, CompareConvertAndWords) {
    CMP(vcmpeqfp);
    CMP(vcmpgtfp);
    CMP(vcmpgefp);
    CMP(vcmpequw);
    CMP(vcmpgtuw);
    CMP(vcmpgtsw);
    for (unsigned u : {0u, 1u, 7u, 31u}) {
        images g;
        for (int round = 0; round < kRounds; round++) {
            alignas(16) uint8_t a[16], r1[16], r2[16];
            g.fill(a);
            uint32_t s1 = 0, s2 = 0;
            vmx_vctsxs(r1, a, u, &s1);
            vmx_inl_vctsxs(r2, a, u, &s2);
            ASSERT_EQ(memcmp(r1, r2, 16), 0) << "vctsxs " << u << " round " << round;
            ASSERT_EQ(s1, s2) << "vctsxs SAT " << u;
            vmx_vcfsx(r1, a, u);
            vmx_inl_vcfsx(r2, a, u);
            ASSERT_EQ(memcmp(r1, r2, 16), 0) << "vcfsx " << u;
        }
    }
    INT2(vadduwm);
    INT2(vsubuwm);
    INT2(vslw);
    INT2(vsrw);
    INT2(vsraw);
}

TEST(VmxInline, PermutesMergesSplats) {
    same("vperm", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t*) { vmx_vperm(d, a, b, c); return 0u; },
         [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t*) { vmx_inl_vperm(d, a, b, c); return 0u; });
    INT2(vmrghb);
    INT2(vmrglb);
    INT2(vmrghh);
    INT2(vmrglh);
    INT2(vmrghw);
    INT2(vmrglw);
    images g;
    for (int round = 0; round < 200; round++) {
        alignas(16) uint8_t a[16], b[16], r1[16], r2[16];
        g.fill(a);
        g.fill(b);
        for (unsigned k = 0; k < 32; k++) {
            vmx_vsldoi(r1, a, b, k & 15);
            vmx_inl_vsldoi(r2, a, b, k & 15);
            ASSERT_EQ(memcmp(r1, r2, 16), 0) << "vsldoi " << k;
            vmx_vspltb(r1, a, k);
            vmx_inl_vspltb(r2, a, k);
            ASSERT_EQ(memcmp(r1, r2, 16), 0) << "vspltb " << k;
            vmx_vsplth(r1, a, k);
            vmx_inl_vsplth(r2, a, k);
            ASSERT_EQ(memcmp(r1, r2, 16), 0) << "vsplth " << k;
            vmx_vspltw(r1, a, k);
            vmx_inl_vspltw(r2, a, k);
            ASSERT_EQ(memcmp(r1, r2, 16), 0) << "vspltw " << k;
        }
    }
}

class VmxInlineMemory : public kt::GuestMemoryTest {};

// Element loads: the element as the helpers load it, at its place; zeros in
// the rest.
TEST_F(VmxInlineMemory, ElementLoadsLoadOnlyTheElement) {
    images g;
    const vm_window w = vm_window_now();
    alignas(16) uint8_t block[16];
    g.fill(block);
    kt::poke_bytes(0x00030000, block, 16);
    for (unsigned off = 0; off < 16; off++) {
        const uint64_t ea = 0x00030000 + off;
        alignas(16) uint8_t ref[16], r[16];
        struct {
            void (*inl)(uint8_t*, const vm_window&, uint64_t);
            void (*helper)(uint8_t*, uint64_t);
            unsigned n;
        } forms[] = {{vmx_inl_lvebx, ppu_lvebx, 1}, {vmx_inl_lvehx, ppu_lvehx, 2}, {vmx_inl_lvewx, ppu_lvewx, 4}};
        for (const auto& f : forms) {
            memset(r, 0xAA, 16);
            f.inl(r, w, ea);
            f.helper(ref, ea);
            const unsigned at = off & ~(f.n - 1);
            for (unsigned i = 0; i < 16; i++)
                EXPECT_EQ(r[i], i >= at && i < at + f.n ? ref[i] : 0) << f.n << " " << off << " " << i;
        }
    }
}

// Whole-image loads and stores: the same bytes as the helpers, and nothing
// at or above 0xE0000000.

TEST_F(VmxInlineMemory, LoadsAndStoresAsTheHelpers) {
    images g;
    const vm_window w = vm_window_now();
    for (uint64_t ea : {0x00020000ull, 0x0002000Bull, 0x0002001Full, 0x100020000ull, 0xDFFFFFF0ull, 0xE0000000ull,
                        0xFFFFFFF8ull}) {
        alignas(16) uint8_t img[16], r1[16], r2[16];
        g.fill(img);
        ppu_stvx(img, ea);
        memset(r1, 0xAA, 16);
        memset(r2, 0x55, 16);
        ppu_lvx(r1, ea);
        vmx_inl_lvx(r2, w, ea);
        EXPECT_EQ(memcmp(r1, r2, 16), 0) << std::hex << ea;
        g.fill(img);
        vmx_inl_stvx(img, w, ea);
        ppu_lvx(r1, ea);
        if ((uint32_t)ea < 0xE0000000u) EXPECT_EQ(memcmp(r1, img, 16), 0) << std::hex << ea;
        else EXPECT_EQ(r1[0] | r1[7] | r1[15], 0) << std::hex << ea;
    }
}

}  // namespace

namespace {

// The rotate forms written as shifts give the helpers' results for every
// shift and mask.
TEST(RotateInline, EveryShiftAndMaskAsTheHelpers) {
    std::mt19937_64 rng(99);
    uint64_t values[6] = {0, ~0ull, 0x8000000000000001ull, 0x123456789ABCDEF0ull, rng(), rng()};
    for (uint64_t s : values)
        for (unsigned sh = 0; sh < 64; sh++)
            for (unsigned m = 0; m < 64; m++) {
                ASSERT_EQ(ppu_inl_rldicl(s, sh, m), ppu_rldicl(s, sh, m)) << sh << " " << m;
                ASSERT_EQ(ppu_inl_rldicr(s, sh, m), ppu_rldicr(s, sh, m)) << sh << " " << m;
                ASSERT_EQ(ppu_inl_rldic(s, sh, m), ppu_rldic(s, sh, m)) << sh << " " << m;
                if (sh < 32 && m < 32) {
                    for (unsigned me = 0; me < 32; me++)
                        ASSERT_EQ(ppu_inl_rlwinm(s, sh, m, me), ppu_rlwinm(s, sh, m, me)) << sh << " " << m << " " << me;
                }
            }
}

}  // namespace

namespace {

// Single-precision arithmetic on singles in host single precision: the
// results of the double forms rounded to single, bit for bit, NaNs and the
// double-rounding cases of sums with far apart exponents included.
TEST(SingleInline, OnSinglesAsTheDoubleForms) {
    std::mt19937 rng(4242);
    auto single = [&]() -> double {
        uint32_t u;
        switch (rng() % 4) {
        case 0: u = k_edges[rng() % (sizeof k_edges / sizeof k_edges[0])]; break;
        case 1: u = rng(); break;
        case 2: u = (rng() & 0x807FFFFFu) | ((100 + rng() % 56) << 23); break;
        default: u = (rng() & 0x80000003u) | ((rng() % 255) << 23); break;  // few mantissa bits
        }
        float f;
        memcpy(&f, &u, 4);
        return (double)f;
    };
    // Both results: the register's double and its float copy.
    auto check = [](double ref, double d, float ds) {
        return std::bit_cast<uint64_t>(ref) == std::bit_cast<uint64_t>(d) &&
               std::bit_cast<uint32_t>((float)ref) == std::bit_cast<uint32_t>(ds);
    };
    for (int i = 0; i < 400000; i++) {
        const double a = single(), b = single();
        const float x = (float)a, y = (float)b;
        double d;
        float ds;
        ppu_inl_fadds(&d, &ds, x, y);
        ASSERT_TRUE(check(ppu_fadds(a, b), d, ds)) << std::hexfloat << a << " " << b;
        ppu_inl_fsubs(&d, &ds, x, y);
        ASSERT_TRUE(check(ppu_fsubs(a, b), d, ds)) << std::hexfloat << a << " " << b;
        ppu_inl_fmuls(&d, &ds, x, y);
        ASSERT_TRUE(check(ppu_fmuls(a, b), d, ds)) << std::hexfloat << a << " " << b;
        ppu_inl_fdivs(&d, &ds, x, y);
        ASSERT_TRUE(check(ppu_fdivs(a, b), d, ds)) << std::hexfloat << a << " " << b;
        ppu_inl_fsqrts(&d, &ds, y);
        ASSERT_TRUE(check(ppu_fsqrts(b), d, ds)) << std::hexfloat << b;
    }
}

}  // namespace
