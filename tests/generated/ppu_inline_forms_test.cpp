// The inline forms that generated code uses in place of helpers give the
// helpers' results bit for bit: the vector loads and stores (the operations
// on registers are ppu_fast_path_test's table), the rotates and the
// single-precision forms.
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

class VmxInlineMemory : public kt::GuestMemoryTest {};

// Element loads: the element as the helpers load it, at its place; zeros in
// the rest. Element stores: only the element, as the helpers store it.
TEST_F(VmxInlineMemory, ElementLoadsAndStoresTouchOnlyTheElement) {
    images g;
    const vm_window w = vm_window_now();
    alignas(16) uint8_t block[16], reg[16];
    g.fill(block);
    g.fill(reg);
    for (unsigned off = 0; off < 16; off++) {
        const uint64_t ea = 0x00030000 + off;
        alignas(16) uint8_t ref[16], r[16];
        struct {
            vmx_u4 (*inl)(const vm_window&, uint64_t);
            void (*helper)(uint8_t*, uint64_t);
            void (*store_inl)(vmx_u4, const vm_window&, uint64_t);
            void (*store_helper)(const uint8_t*, uint64_t);
            unsigned n;
        } forms[] = {{vmx_inl_lvebx, ppu_lvebx, vmx_inl_stvebx, ppu_stvebx, 1},
                     {vmx_inl_lvehx, ppu_lvehx, vmx_inl_stvehx, ppu_stvehx, 2},
                     {vmx_inl_lvewx, ppu_lvewx, vmx_inl_stvewx, ppu_stvewx, 4}};
        for (const auto& f : forms) {
            kt::poke_bytes(0x00030000, block, 16);
            vmx_reg_store(r, f.inl(w, ea));
            f.helper(ref, ea);
            const unsigned at = off & ~(f.n - 1);
            for (unsigned i = 0; i < 16; i++)
                EXPECT_EQ(r[i], i >= at && i < at + f.n ? ref[i] : 0) << f.n << " " << off << " " << i;
            f.store_helper(reg, ea);
            const std::string want = kt::peek_bytes(0x00030000, 16);
            kt::poke_bytes(0x00030000, block, 16);
            f.store_inl(vmx_reg_load(reg), w, ea);
            EXPECT_EQ(kt::peek_bytes(0x00030000, 16), want) << "store " << f.n << " " << off;
        }
    }
}

// Whole-image loads and stores: the same bytes as the helpers, and nothing
// at or above 0xE0000000. The permute controls and the left and right forms
// as theirs.
TEST_F(VmxInlineMemory, LoadsAndStoresAsTheHelpers) {
    images g;
    const vm_window w = vm_window_now();
    for (uint64_t ea : {0x00020000ull, 0x0002000Bull, 0x0002001Full, 0x100020000ull, 0xDFFFFFF0ull, 0xE0000000ull,
                        0xFFFFFFF8ull}) {
        alignas(16) uint8_t img[16], r1[16], r2[16];
        g.fill(img);
        ppu_stvx(img, ea);
        memset(r1, 0xAA, 16);
        ppu_lvx(r1, ea);
        vmx_reg_store(r2, vmx_inl_lvx(w, ea));
        EXPECT_EQ(memcmp(r1, r2, 16), 0) << std::hex << ea;
        g.fill(img);
        vmx_inl_stvx(vmx_reg_load(img), w, ea);
        ppu_lvx(r1, ea);
        if ((uint32_t)ea < 0xE0000000u) EXPECT_EQ(memcmp(r1, img, 16), 0) << std::hex << ea;
        else EXPECT_EQ(r1[0] | r1[7] | r1[15], 0) << std::hex << ea;
    }
    for (uint64_t ea = 0x00021000; ea < 0x00021020; ea++) {
        alignas(16) uint8_t blocks[32], img[16], r1[16], r2[16];
        g.fill(blocks);
        g.fill(blocks + 16);
        g.fill(img);
        kt::poke_bytes(0x00021000, blocks, 32);
        ppu_lvsl(r1, ea);
        vmx_reg_store(r2, vmx_inl_lvsl(ea));
        EXPECT_EQ(memcmp(r1, r2, 16), 0) << "lvsl " << std::hex << ea;
        ppu_lvsr(r1, ea);
        vmx_reg_store(r2, vmx_inl_lvsr(ea));
        EXPECT_EQ(memcmp(r1, r2, 16), 0) << "lvsr " << std::hex << ea;
        ppu_lvlx(r1, ea);
        vmx_reg_store(r2, vmx_inl_lvlx(ea));
        EXPECT_EQ(memcmp(r1, r2, 16), 0) << "lvlx " << std::hex << ea;
        ppu_lvrx(r1, ea);
        vmx_reg_store(r2, vmx_inl_lvrx(ea));
        EXPECT_EQ(memcmp(r1, r2, 16), 0) << "lvrx " << std::hex << ea;
        ppu_stvlx(img, ea);
        ppu_stvrx(img, ea);
        const std::string want = kt::peek_bytes(0x00021000, 32);
        kt::poke_bytes(0x00021000, blocks, 32);
        vmx_inl_stvlx(vmx_reg_load(img), ea);
        vmx_inl_stvrx(vmx_reg_load(img), ea);
        EXPECT_EQ(kt::peek_bytes(0x00021000, 32), want) << "stvlx, stvrx " << std::hex << ea;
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
