// The inline load test with the globals read once per function (the window
// of generated code) decides exactly as the per-load test does for every
// 32-bit address, width, bound and switch setting; an EA with upper bits set
// always takes the access function. Both load the same values, and lfs's
// load of a word as a single the same bits.
#include <gtest/gtest.h>

#include "generated/ppu/ppu_recomp.h"
#include "kit.h"

namespace {

template <typename T, T (*Slow)(uint64_t)>
void check(uint64_t ea, const char* why) {
    const vm_window w = vm_window_now();
    EXPECT_EQ(vm_window_inline<sizeof(T)>(w, ea), ea >> 32 == 0 && vm_load_inline<sizeof(T)>(ea))
        << why << ": EA 0x" << std::hex << ea << ", " << std::dec << sizeof(T) << " bytes, bound 0x" << std::hex
        << ppu_vm_size << ", inline " << vm_inline_ok;
    EXPECT_EQ((vm_load_w<T, Slow>(w, ea)), (vm_load_be<T, Slow>(ea))) << why;
    // lfs's load of the same word as a single, bit for bit.
    if constexpr (sizeof(T) == 4) {
        EXPECT_EQ(std::bit_cast<uint32_t>(vm_read_single_w(w, ea)), (vm_load_be<T, Slow>(ea))) << "single";
    }
}

class Window : public kt::GuestMemoryTest {};

TEST_F(Window, DecidesAndLoadsAsThePerLoadTest) {
    const uint32_t ref = ppu_hle_inject_base + 0x2008;
    const uint64_t eas[] = {0x0000FFF8, 0x0000FFFC, 0x0000FFFF, 0x00010000, 0x00010001, 0x0FFFFFFC, 0x1FFFFFF8,
                            0x1FFFFFFC, 0x1FFFFFFD, 0x1FFFFFFF, 0x20000000, 0xDFFFFFF0, 0xDFFFFFF8, 0xDFFFFFFC,
                            0xDFFFFFFF, 0xE0000000, 0xFFFFFFFC, ref - 4, ref, ref + 1, ref + 4,
                            0x100000000ull + 0x20000, 0x100000000ull + ref, 0xFFFFFFFF00010000ull};
    for (uint64_t ea : eas)
        if ((uint32_t)ea >= 0x10000 && (uint64_t)(uint32_t)ea + 8 <= 0xE0000000u)
            kt::poke64((uint32_t)ea, 0x0123456789ABCDEFull ^ ea);
    kt::StdCapture quiet(2);  // the slow paths report the null page and the bounds
    for (uint32_t bound : {0xE0000000u, 0x20000000u, 0u, 0x10004u, 0x8000u, 0xF0000000u})
        for (uint32_t on : {1u, 0u}) {
            ppu_vm_size = bound;
            vm_inline_ok = on;
            for (uint64_t ea : eas) {
                check<uint8_t, vm_read8>(ea, "byte");
                check<uint16_t, vm_read16>(ea, "halfword");
                check<uint32_t, vm_read32>(ea, "word");
                check<uint64_t, vm_read64>(ea, "doubleword");
            }
        }
    vm_inline_ok = 1;
    ppu_vm_size = 0xE0000000u;
    // A signalling NaN comes through lfs's load unchanged.
    kt::poke32(0x00020000, 0x7F800001u);
    EXPECT_EQ(std::bit_cast<uint32_t>(vm_read_single_w(vm_window_now(), 0x00020000)), 0x7F800001u);
}

// A loop's one test of its access's addresses e0 + k * step + u, k < n,
// u <= width: every one of them must pass the per-load test (for a vector
// form: lie below 0xE0000000), else the test fails; loops of no or more than
// 2^32 iterations are never bounded, nor a range that wraps past 2^64.
TEST_F(Window, ALoopsSpanIsInsideExactlyWhenEveryAddressIs) {
    const vm_window w = vm_window_now();
    const uint64_t ref = ppu_hle_inject_base + 0x2008;
    auto every = [&](uint64_t e0, int64_t step, uint64_t n, uint64_t width, bool vector) {
        for (uint64_t k = 0; k < n; k++)
            for (uint64_t u = 0; u <= width; u++) {
                const uint64_t ea = e0 + (uint64_t)((int64_t)k * step) + u;
                if (ea < e0 + (uint64_t)((int64_t)k * step)) return false;  // past 2^64
                if (vector ? ea >= 0xE0000000u : !vm_window_inline<4>(w, ea)) return false;
            }
        return true;
    };
    struct span {
        uint64_t e0;
        int64_t step;
        uint64_t n;
        uint64_t width = 0;  // a masked part of the address: 0 .. width
    };
    const span spans[] = {
        {0x00020000, 4, 100},        {0x00010000, 4, 1},         {0x0000FFFC, 4, 3},          {0x00010008, -4, 3},
        {0xDFFFFFF0, 4, 4},          {0xDFFFFFF0, 4, 5},         {0xDFFFFFFC, 0, 7},          {ref - 16, 8, 2},
        {ref - 16, 8, 3},            {ref + 4, -4, 2},           {ref + 4, -4, 1},            {ref + 1, -1, 2},
        {0x00030000, -16, 0x2000},   {0x00030000, -16, 0x3001},  {0x100020000ull, 4, 2},      {0x00020000, 0, 1u << 20},
        {0x00020000, 0, 3, 0x3FC},   {0xDFFFFC00, 0, 1, 0x3FC},  {0xDFFFFC01, 0, 2, 0x3FC},   {0xDFFFF000, 4, 4, 0xFF0},
        {ref - 0x100, 0, 1, 0x3FC},  {ref + 4, 0, 2, 0x3FC},     {ref - 0x3FC, 0, 1, 0x3FB},  {ref - 0x3FC, 0, 1, 0x3FC},
        {~0ull - 0x10, 0, 1, 0x20},
    };
    for (const span& x : spans)
        for (bool vector : {false, true}) {
            const bool inside = vector ? vm_span_inside<16, true>(w, x.e0, x.step, x.n, x.width)
                                       : vm_span_inside<4, false>(w, x.e0, x.step, x.n, x.width);
            EXPECT_EQ(inside, every(x.e0, x.step, x.n, x.width, vector))
                << std::hex << x.e0 << " step " << std::dec << x.step << " n " << x.n << " width " << x.width
                << (vector ? " vector" : "");
        }
    EXPECT_FALSE((vm_span_inside<4, false>(w, 0x00020000, 4, 0)));
    EXPECT_FALSE((vm_span_inside<4, false>(w, 0x00020000, 0, (1ull << 32) + 1)));
    EXPECT_FALSE((vm_span_inside<16, true>(w, 0x00020000, 0, 0)));
}

}  // namespace
