// The helpers' own rules where no reference can run them: the inline/slow
// choice of guest loads, the vector loads and stores (some Cell-only), the
// status-register moves, the edge cases the runtime fixes on purpose, the
// compiler's contraction, and helpers whose destination is also a source.
#include "generated/ppu/ppu_recomp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/vm.h"

// Runs the recompiled code's PPU helpers one at a time on hand-picked inputs and compares the
// results bit by bit with worked answers. The memory tests lay out guest bytes through the kit's
// poke functions, call a helper, then read back the register image or the bytes around the target.
// The arithmetic tests need no guest memory: they hand status words such as XER, CR, FPSCR and
// VSCR to the helpers as locals and check which bits change. Load tests also see which path was
// taken, because their slow path bumps a shared counter that is reset before each load.
static_assert(PPU_INLINE_END == VM_RESERVATION_SIZE);
// Each of these pairs states one limit under two names, so changing one side alone stops the build
// here.
static_assert(PPU_INLINE_LOW == VM_LOW_REPORT_END);
static_assert(PPU_GCM_REF_WORD == VM_GCM_REF_WORD_OFFSET);

namespace {

// ---- the inline load test -------------------------------------------------

int g_slow_calls;
// Real is a template argument, so every instantiation is a plain function of type T(uint64_t) and
// can itself be handed to vm_load_be as its slow path. It forwards to the real access function, so
// counting does not alter the loaded value.
template <typename T, T (*Real)(uint64_t)>
T counting(uint64_t ea) {
    g_slow_calls++;
    return Real(ea);
}

// Loads through the helpers' own template, with a slow path that counts.
uint64_t load(uint64_t ea, unsigned n, bool* slow) {
    // Reset for each load, so that a non-zero count below speaks of this load only.
    g_slow_calls = 0;
    uint64_t v = 0;
    // Widths are 1, 2, 4 or 8; another width would load nothing and report 0 as an inline load.
    // Narrow results are zero-extended into v.
    switch (n) {
    case 1: v = vm_load_be<uint8_t, counting<uint8_t, vm_read8>>(ea); break;
    case 2: v = vm_load_be<uint16_t, counting<uint16_t, vm_read16>>(ea); break;
    case 4: v = vm_load_be<uint32_t, counting<uint32_t, vm_read32>>(ea); break;
    case 8: v = vm_load_be<uint64_t, counting<uint64_t, vm_read64>>(ea); break;
    }
    *slow = g_slow_calls != 0;
    return v;
}

// The same load through the ready-made wrappers, to compare with load(). Any width other than 1, 2
// or 4 is taken as a doubleword.
uint64_t load_inl(uint64_t ea, unsigned n) {
    switch (n) {
    case 1: return vm_read8_inl(ea);
    case 2: return vm_read16_inl(ea);
    case 4: return vm_read32_inl(ea);
    default: return vm_read64_inl(ea);
    }
}

class InlineLoad : public kt::GuestMemoryTest {
protected:
    // The tests change both globals, so each one starts with inline loads on and the bound at
    // 0xE0000000.
    void SetUp() override {
        vm_inline_ok = 1;
        ppu_vm_size = 0xE0000000u;
    }
};

// The end of the access counts, not just its start. With the bound at 0xE0000000, a word at
// 0xDFFFFFFC ends exactly on it and stays inline, while a doubleword there ends at 0xE0000004 and
// goes slow. With the bound at 0x20000000, a word at 0x1FFFFFFD ends one byte too far.
TEST_F(InlineLoad, InlineOrSlowByAddressWidthAndBound) {
    // The reference word is matched by the start address of the load, at every width. A doubleword
    // starting four bytes earlier covers the word and is still expected inline.
    const uint32_t ref = ppu_hle_inject_base + 0x2008;
    // A bound of 0 means none is set; the fixed top of the window at 0xE0000000 then still
    // applies.
    struct Case { uint64_t ea; unsigned n; uint32_t bound; bool slow; const char* why; };
    const Case cases[] = {
        {0x0000FFFC, 4, 0xE0000000u, true, "below 0x10000"},
        {0x00010000, 4, 0xE0000000u, false, "first inline address"},
        {0x0000FFFF, 1, 0xE0000000u, true, "last byte below the window"},
        {0xDFFFFFFC, 4, 0xE0000000u, false, "last word below the top"},
        {0xDFFFFFFC, 8, 0xE0000000u, true, "crosses the bound"},
        {0xE0000000, 4, 0xE0000000u, true, "raw SPU window"},
        {0xFFFFFFFC, 4, 0xE0000000u, true, "top of the 32-bit space"},
        {0x1FFFFFFC, 4, 0x20000000u, false, "ends at a smaller bound"},
        {0x1FFFFFFD, 4, 0x20000000u, true, "one past a smaller bound"},
        {0xDFFFFFF0, 8, 0, false, "no bound: the window still holds"},
        {0xDFFFFFFC, 8, 0, true, "no bound: would leave the reservation"},
        {ref, 4, 0xE0000000u, true, "GCM reference word"},
        {ref, 1, 0xE0000000u, true, "GCM reference word, byte"},
        {ref, 2, 0xE0000000u, true, "GCM reference word, halfword"},
        {ref, 8, 0xE0000000u, true, "GCM reference word, doubleword"},
        {ref - 4, 8, 0xE0000000u, false, "+0x2004, doubleword over the word"},
        {ref - 4, 4, 0xE0000000u, false, "+0x2004"},
        {ref + 4, 4, 0xE0000000u, false, "+0x200C"},
        {ref + 1, 1, 0xE0000000u, false, "+0x2009"},
        {0x100000000ull + 0x20000, 4, 0xE0000000u, false, "high EA bits are ignored"},
        {0x100000000ull + ref, 4, 0xE0000000u, true, "reference word with high EA bits"},
    };
    for (const Case& c : cases) {
        ppu_vm_size = c.bound;
        bool slow;
        // The value is dropped: some of these addresses lie outside guest memory and only the path
        // taken matters here.
        load(c.ea, c.n, &slow);
        EXPECT_EQ(slow, c.slow) << c.why << " (EA 0x" << std::hex << c.ea << ", " << std::dec << c.n << " bytes)";
    }
}

TEST_F(InlineLoad, SwitchOffSendsEveryLoadSlowWithTheSameValues) {
    // All are multiples of 8 from 0x10000 up, so every width passes the inline test when the
    // switch is on. The doubleword at +0x2000 ends just before the reference word at +0x2008, and
    // the one at 0xDFFFFFF8 ends exactly on the bound.
    const uint32_t eas[] = {0x10000, 0x12340, 0x0FEFFFF0, ppu_hle_inject_base + 0x2000, 0xDFFFFFF8};
    // The address changes only the low word, which is bytes 4 to 7 in guest order. Doubleword
    // loads therefore tell the addresses apart, while narrower loads read the shared leading bytes
    // 88 99 AA BB.
    for (uint32_t ea : eas) kt::poke64(ea, 0x8899AABBCCDDEEFFull ^ ea);
    for (unsigned n : {1u, 2u, 4u, 8u})
        for (uint32_t ea : eas) {
            // Set again on each pass, since the previous one ended with the switch off.
            vm_inline_ok = 1;
            bool slow_on, slow_off;
            uint64_t on = load(ea, n, &slow_on);
            EXPECT_FALSE(slow_on);
            vm_inline_ok = 0;
            uint64_t off = load(ea, n, &slow_off);
            EXPECT_TRUE(slow_off) << std::hex << ea;
            EXPECT_EQ(on, off) << std::hex << ea << " width " << n;
            // The switch is still off here, so this checks the wrappers against the slow path's
            // value.
            EXPECT_EQ(load_inl(ea, n), off);
        }
}

// The first byte is 0x80, so the top bit is set at every width and sign extension cannot be
// mistaken for zero extension: the halfword 0x8001 becomes 0xFFFFFFFFFFFF8001 through ppu_lha but
// stays 0x8001 through vm_read16_inl.
TEST_F(InlineLoad, BigEndianValuesAndExtensions) {
    kt::poke_bytes(0x30000, "\x80\x01\x02\x03\x84\x05\x06\x07", 8);
    EXPECT_EQ(vm_read8_inl(0x30000), 0x80u);
    EXPECT_EQ(vm_read16_inl(0x30000), 0x8001u);
    EXPECT_EQ(vm_read32_inl(0x30000), 0x80010203u);
    EXPECT_EQ(vm_read64_inl(0x30000), 0x8001020384050607ull);
    EXPECT_EQ(ppu_lha(0x30000), 0xFFFFFFFFFFFF8001ull);
    EXPECT_EQ((uint64_t)vm_read16_inl(0x30000), 0x8001ull);
    EXPECT_EQ(ppu_lwa(0x30000), 0xFFFFFFFF80010203ull);
    EXPECT_EQ((uint64_t)vm_read32_inl(0x30000), 0x80010203ull);
}

// With no bound set the last doubleword of the window is not read inline,
// so it cannot touch host memory past the reservation.
TEST_F(InlineLoad, NoBoundTopLoadDoesNotFault) {
    ppu_vm_size = 0;
    // This doubleword would run to 0xE0000003, four bytes past the window.
    EXPECT_EQ(vm_read64_inl(0xDFFFFFFC), 0u);
    kt::poke32(0xDFFFFFFC, 0x11223344);
    // The word at the same address ends exactly at 0xE0000000, so it is still readable.
    EXPECT_EQ(vm_read32_inl(0xDFFFFFFC), 0x11223344u);
}

// ---- vector loads and stores ---------------------------------------------

using VectorMemory = kt::GuestMemoryTest;

// The length is passed explicitly because an image may hold zero bytes, which would otherwise end
// the string early.
std::string img(const uint8_t* v) { return std::string((const char*)v, 16); }

// Byte i is 0xA0 + i, so a stored byte tells which position of the register it came from.
const uint8_t kImage[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                            0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Fills 48 bytes, from 16 before ea to 16 past its block, with 0x10 to 0x3F. For an aligned ea,
// byte i of the block holds 0x20 + i, the byte just before it 0x1F and the byte just after it
// 0x30. None of these occur in kImage, so untouched and overwritten bytes are easy to tell apart.
void fill_block(uint32_t ea) {
    for (int i = 0; i < 48; i++) kt::poke8(ea - 16 + i, (uint8_t)(0x10 + i));
}

TEST_F(VectorMemory, StoresWriteTheAlignedBlockOrElement) {
    const uint32_t base = 0x40000;
    fill_block(base);
    // The low four address bits are dropped, so base + 0xB stores the whole block at base; the two
    // neighbour bytes below show that nothing spilled over.
    ppu_stvx(kImage, base + 0xB);
    EXPECT_EQ(kt::peek_bytes(base, 16), img(kImage));
    EXPECT_EQ(kt::peek8(base - 1), 0x1F);
    EXPECT_EQ(kt::peek8(base + 16), 0x30);

    fill_block(base);
    ppu_stvewx(kImage, base + 0xB);  // the word at block offset 8, bytes 8-11 of the image
    EXPECT_EQ(kt::peek32(base + 8), 0xA8A9AAABu);
    EXPECT_EQ(kt::peek32(base + 4), 0x24252627u);
    EXPECT_EQ(kt::peek32(base + 12), 0x2C2D2E2Fu);

    fill_block(base);
    // The address is rounded down to a halfword: base + 7 becomes base + 6, and bytes 6 and 7 of
    // the image, A6 A7, land there. The other half of the word keeps 24 25.
    ppu_stvehx(kImage, base + 0x7);
    EXPECT_EQ(kt::peek32(base + 4), 0x2425A6A7u);
    // No refill is needed, since the halfword store left the word at base alone. Only byte 1
    // changes, from 0x21 to 0xA1.
    ppu_stvebx(kImage, base + 0x1);
    EXPECT_EQ(kt::peek32(base), 0x20A12223u);

    fill_block(base);
    vm_raw_st16(base, kImage);
    EXPECT_EQ(kt::peek_bytes(base, 16), img(kImage));
}

TEST_F(VectorMemory, LoadsAndPermuteControls) {
    const uint32_t base = 0x41000;
    fill_block(base);
    uint8_t v[16];
    ppu_lvx(v, base + 0x9);
    EXPECT_EQ(img(v), kt::peek_bytes(base, 16));
    ppu_lvewx(v, base + 0x9);
    EXPECT_EQ(v[8], 0x28);  // the element at its own place
    // The result is a vperm control that indexes two joined registers. For offset 3, lvsl counts
    // from 3 to 18, which selects 16 bytes starting at byte 3; lvsr counts from 16 - 3 = 13 to 28.
    ppu_lvsl(v, base + 0x3);
    for (int i = 0; i < 16; i++) EXPECT_EQ(v[i], 3 + i);
    ppu_lvsr(v, base + 0x3);
    for (int i = 0; i < 16; i++) EXPECT_EQ(v[i], 13 + i);
}

// lvlx, lvrx, stvlx, stvrx (Cell-only: no reference runs them).
TEST_F(VectorMemory, LeftAndRightForms) {
    const uint32_t base = 0x42000;
    // Offset 0 is the aligned case, where the right-hand forms move nothing; 15 leaves a single
    // byte to the left-hand forms.
    for (unsigned off : {0u, 1u, 7u, 15u}) {
        fill_block(base);
        uint8_t l[16], r[16];
        ppu_lvlx(l, base + off);
        ppu_lvrx(r, base + off);
        for (unsigned i = 0; i < 16; i++) {
            // lvlx takes the bytes from the address to the end of its block, puts them at the
            // front of the register and zeroes the rest. At offset 7, l[0] is 0x27, l[8] is 0x2F
            // and l[9] onward is 0.
            EXPECT_EQ(l[i], off + i < 16 ? 0x20 + off + i : 0) << "lvlx off " << off << " byte " << i;
            // lvrx takes the bytes of the block before the address and puts them at the end of the
            // register. At offset 7, r[9] is 0x20 and r[15] is 0x26; at offset 0 the whole
            // register is zero. An lvlx at an address ORed with an lvrx 16 bytes further on gives
            // the unaligned quadword.
            EXPECT_EQ(r[i], i >= 16 - off ? 0x20 + i - (16 - off) : 0) << "lvrx off " << off << " byte " << i;
        }
        // The loads did not change memory, so the fill from the top of the loop still holds. At
        // offset 7 the first nine image bytes go to base + 7 up to base + 15, and the next block
        // must stay as it was.
        ppu_stvlx(kImage, base + off);
        for (unsigned i = 0; i < 16; i++)
            EXPECT_EQ(kt::peek8(base + i), i >= off ? kImage[i - off] : 0x20 + i) << "stvlx off " << off;
        EXPECT_EQ(kt::peek8(base + 16), 0x30);
        fill_block(base);
        // The last off bytes of the register go to the start of the block. At offset 7, base gets
        // 0xA9 and base + 6 gets 0xAF.
        ppu_stvrx(kImage, base + off);
        for (unsigned i = 0; i < 16; i++)
            EXPECT_EQ(kt::peek8(base + i), i < off ? kImage[16 - off + i] : 0x20 + i) << "stvrx off " << off;
        EXPECT_EQ(kt::peek8(base - 1), 0x1F);
    }
}

// An aligned block at or above 0xE0000000 lies outside the reservation:
// loads give zeros and stores are dropped instead of touching host memory.
TEST_F(VectorMemory, OutsideTheReservationIsHarmless) {
    uint8_t v[16];
    // Non-zero filler, so that the zeros checked after ppu_lvx must have been written by it.
    memset(v, 0x55, 16);
    // The second address is unaligned and falls in the last block of the 32-bit space. The third
    // has a bit set above the low word, which leaves 0xE0000010 once that bit is ignored.
    for (uint64_t ea : {0xE0000000ull, 0xFFFFFFF5ull, 0x1E0000010ull}) {
        ppu_lvx(v, ea);
        EXPECT_EQ(img(v), std::string(16, '\0'));
        ppu_lvlx(v, ea);
        ppu_stvx(kImage, ea);
        ppu_stvewx(kImage, ea);
        ppu_stvlx(kImage, ea);
        ppu_stvrx(kImage, ea);
        // The address is aligned here by the caller, unlike for the helpers above, which are given
        // ea as it is.
        vm_raw_st16(ea & ~0xFull, kImage);
    }
    // The stores have no result to compare; getting here without a fault is the check.
    SUCCEED();
}

// ---- integer, CR and XER: the rules this runtime fixes ----------------------

TEST(PpuInteger, ShiftsAtTheirLimits) {
    EXPECT_EQ(ppu_slw(1, 32), 0u);
    // slw uses six bits of the count, so 32 shifts everything out, while 0x41 counts as 1. sld
    // uses seven bits, so 64 clears the register.
    EXPECT_EQ(ppu_slw(1, 0x41), 2u);
    EXPECT_EQ(ppu_sld(1, 64), 0u);
    struct Sraw { int32_t v; uint32_t n; uint64_t r; uint32_t ca; };
    // CA is set only if the value is negative and a 1 bit is shifted out. For -7 >> 1 the result
    // is -4 and a 1 is lost, so CA is 1; -8 >> 2 is exactly -2, so CA is 0. Counts from 32 to 63
    // leave only copies of the sign.
    for (Sraw c : {Sraw{-1, 0, ~0ull, 0}, {-8, 2, (uint64_t)-2, 0}, {-7, 1, (uint64_t)-4, 1}, {5, 40, 0, 0},
                   {-5, 40, ~0ull, 1}, {INT32_MIN, 40, ~0ull, 1}, {INT32_MIN, 0, 0xFFFFFFFF80000000ull, 0},
                   {INT32_MIN, 63, ~0ull, 1}, {-11, 2, (uint64_t)-3, 1}, {-12, 2, (uint64_t)-3, 0}}) {
        // CA starts as the opposite of the expected value, so a helper that forgot to write it
        // would fail either way. The top bit, SO, is set to show that it survives.
        uint32_t xer = 0x80000000u | (c.ca ? 0u : (uint32_t)PPU_XER_CA);
        EXPECT_EQ(ppc_sraw(&xer, c.v, c.n), c.r) << c.v << " >> " << c.n;
        EXPECT_EQ(xer, 0x80000000u | (c.ca << 29)) << c.v << " >> " << c.n;
    }
    // srawi then addze: a signed division by 4 rounded toward zero.
    uint32_t xer = 0;
    // The inner call finishes before ppu_addze runs, so ppu_addze sees the CA that ppu_srawi left.
    // For -11 the shift gives -3 with CA 1, and the sum is -2. For -12 it gives -3 with CA 0,
    // which stays -3.
    EXPECT_EQ(ppu_addze(&xer, ppu_srawi(&xer, 0xFFFFFFF5u, 2)), (uint64_t)-2);
    EXPECT_EQ(ppu_addze(&xer, ppu_srawi(&xer, 0xFFFFFFF4u, 2)), (uint64_t)-3);
}

TEST(PpuInteger, CompareAndRecordNibbles) {
    struct Case { const char* what; uint32_t got, want; };
    // The low word is zero and the high word is not, so a word compare sees equality where a
    // doubleword compare sees a positive number.
    const uint64_t hi = 0x0000000100000000ull;
    // Integer compares return a four-bit CR field and take XER last, to copy SO into the lowest
    // bit. The record form looks at all 64 bits, so 0x80000000 is positive there but negative to
    // cmpwi. fcmpu has no XER input; its unordered result uses the same bit position as SO, hence
    // PPU_CR_SO for a NaN.
    const Case cases[] = {
        {"cmpw hi,0", ppu_cmpw(hi, 0, 0), PPU_CR_EQ},
        {"cmpd hi,0", ppu_cmpd(hi, 0, 0), PPU_CR_GT},
        {"cmplwi 0xFFFFFFFF,1", ppu_cmplw(0xFFFFFFFFu, 1, 0), PPU_CR_GT},
        {"cmpwi 0xFFFFFFFF,1", ppu_cmpw(0xFFFFFFFFu, 1, 0), PPU_CR_LT},
        {"record 0x80000000", ppu_rec(0x80000000u, 0), PPU_CR_GT},
        {"cmpwi 0x80000000,0", ppu_cmpw(0x80000000u, 0, 0), PPU_CR_LT},
        {"record with SO", ppu_rec(0, PPU_XER_SO), PPU_CR_EQ | PPU_CR_SO},
        {"cmpw with SO", ppu_cmpw(0, 0, 0x80000000u), PPU_CR_EQ | PPU_CR_SO},
        {"fcmpu ignores SO", ppu_fcmpu(ppu_u2f(PPU_F64_DEFAULT_NAN), 1.0), PPU_CR_SO},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    uint32_t cr = 0x12345678, xer = PPU_XER_SO;
    // Field 1 is the second hex digit from the left; it goes from 2 to 3, EQ plus SO, and the
    // other digits stay.
    ppu_cr_set(&cr, 1, ppu_cmpw(0, 0, xer));
    EXPECT_EQ(cr, 0x13345678u);
    EXPECT_EQ(xer, PPU_XER_SO);
    // addic. r9, r9, -1 with r9 = 1 and with r9 = 0.
    cr = 0;
    // Adding -1 carries out for every operand except 0. So 1 + -1 gives 0 with CA set, and 0 + -1
    // gives all ones and clears the CA left by the first call. SO, set earlier in xer, stays
    // throughout.
    EXPECT_EQ(ppu_addic(&xer, 1, -1), 0u);
    EXPECT_EQ(ppu_cr0(&cr, 0, xer), PPU_CR_EQ | PPU_CR_SO);
    EXPECT_EQ(xer, PPU_XER_SO | PPU_XER_CA);
    EXPECT_EQ(ppu_addic(&xer, 0, -1), ~0ull);
    EXPECT_EQ(ppu_cr0(&cr, ~0ull, xer), PPU_CR_LT | PPU_CR_SO);
    EXPECT_EQ(xer, PPU_XER_SO);
}

// Division by zero and the overflowing quotient, the smallest negative number over -1, return 0
// here instead of reaching the host's divide, which can trap on them.
TEST(PpuInteger, DivideMultiplyAndCarryRules) {
    EXPECT_EQ(ppu_divw(0x80000000u, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(ppu_divwu(7, 0), 0u);
    EXPECT_EQ(ppu_divw(7, 0x100000000ull), 0u);  // only the low word divides
    EXPECT_EQ(ppu_divd(0x8000000000000000ull, ~0ull), 0u);
    EXPECT_EQ(ppu_divw((uint64_t)-7, 2), 0xFFFFFFFDu);  // quotient zero-extended
    // The low words are multiplied as signed numbers and the full 64-bit product is kept: -1 * 2 =
    // -2.
    EXPECT_EQ(ppu_mullw(0xFFFFFFFFu, 2), 0xFFFFFFFFFFFFFFFEull);
    // As unsigned, the product is 0x1FFFFFFFE, whose high word is 1. As signed it is -2, whose
    // high word is all ones and is expected sign-extended to 64 bits.
    EXPECT_EQ(ppu_mulhwu(0xFFFFFFFFu, 2), 1u);
    EXPECT_EQ(ppu_mulhw(0xFFFFFFFFu, 2), ~0ull);
    // subfic computes ~rA + 64 + 1, so CA means that there was no borrow: it is set for rA up to
    // 64, compared unsigned, and clear from 65 on.
    for (auto [a, ca] : {std::pair<uint64_t, uint32_t>{64, 1}, {65, 0}, {~0ull, 0}}) {
        uint32_t xer = 0;
        ppu_subfic(&xer, a, 64);
        EXPECT_EQ(ppu_ca(xer), ca) << "subfic 64 with rA " << a;
    }
    uint32_t xer = PPU_XER_CA;
    // All ones plus the incoming carry wraps to 0 and carries out again, so CA stays 1.
    EXPECT_EQ(ppu_addze(&xer, ~0ull), 0u);
    EXPECT_EQ(ppu_ca(xer), 1u);
}

TEST(PpuInteger, ConditionRegisterMoves) {
    uint32_t cr = 0x89ABCDEF;
    // The mask's highest bit selects field 0, the leftmost hex digit, and 0x08 selects field 4. So
    // first the 8 becomes 1, then the C becomes F; unselected fields keep their value.
    ppu_mtcrf(&cr, 0x80, 0x12345678);
    EXPECT_EQ(cr, 0x19ABCDEFu);
    ppu_mtcrf(&cr, 0x08, 0x0000F000);
    EXPECT_EQ(cr, 0x19ABFDEFu);
    uint32_t saved = cr, other = 0;
    ppu_mtcrf(&other, 0xFF, (uint64_t)saved);
    EXPECT_EQ(other, saved);
    // cror 4*cr7+eq, 4*cr7+lt, 4*cr7+eq after fcmpu: less or equal.
    for (auto [a, b, le] : {std::tuple{1.0, 2.0, 1u}, {2.0, 2.0, 1u}, {3.0, 2.0, 0u}}) {
        cr = 0;
        ppu_cr_set(&cr, 7, ppu_fcmpu(a, b));
        // CR bits are numbered from the most significant one, so field 7 starts at 28 with LT and
        // has EQ at 30. For 1.0 and 2.0 only bit 28 is set, and the OR carries it into bit 30; for
        // 3.0 and 2.0 both are clear.
        ppu_cror(&cr, 30, 28, 30);
        EXPECT_EQ(ppu_cr_bit(cr, 30), le);
    }
    // A bit XORed with itself is 0 and its equivalence with itself is 1, so these clear and set
    // the bit whatever it held.
    ppu_crxor(&cr, 5, 5, 5);
    EXPECT_EQ(ppu_cr_bit(cr, 5), 0u);
    ppu_creqv(&cr, 5, 5, 5);
    EXPECT_EQ(ppu_cr_bit(cr, 5), 1u);
}

// ---- floating point: the status register and the rules fixed here ---------

TEST(PpuFloat, StatusRegisterMoves) {
    struct Case { uint32_t in, want; };
    for (Case c : {Case{0x00000080u, 0x00000080u},                 // VE alone
                   {0x20000090u, 0x00000090u},                     // VX without detail is dropped
                   {0x01000080u, 0x61000080u},                     // VXSNAN + VE: VX and FEX
                   {0x50000040u, 0x50000040u},                     // OX + OE, FEX given: kept
                   {0x10000040u, 0x50000040u},                     // OX + OE: FEX
                   {0x10000000u, 0x10000000u},                     // OX alone
                   {0x00000400u, 0x20000400u}}) {                  // VXSOFT: VX
        // Starts with every bit set, so that a field the full mask failed to replace would show.
        uint32_t fpscr = 0xFFFFFFFFu;
        // Only the low word of the register is moved; the upper half holds 0xABCD0000 to prove
        // that it is ignored. The VX and FEX summary bits follow from the detail and enable bits:
        // 0x01000080 gains 0x20000000 for VX and 0x40000000 for FEX, giving 0x61000080.
        ppu_mtfsf(&fpscr, 0xFF, ppu_u2f(0xABCD000000000000ull | c.in));
        EXPECT_EQ(fpscr, c.want) << std::hex << c.in;
        EXPECT_EQ(ppu_f2u(ppu_mffs(fpscr)), (uint64_t)c.want);
    }
    uint32_t fpscr = 0x00000003u;
    // Mask 0x01 limits the move to the lowest hex digit, which goes from 3 to 1.
    ppu_mtfsf(&fpscr, 0x01, ppu_u2f(0x00000001));  // only field 7
    EXPECT_EQ(fpscr, 0x00000001u);
    EXPECT_EQ(ppu_fadd(1.0, 2.0), 3.0);  // arithmetic never reads the rounding field
}

TEST(PpuFloat, EdgeCases) {
    auto u = [](double d) { return ppu_f2u(d); };
    auto d = [](uint64_t x) { return ppu_u2f(x); };
    const uint64_t snan1 = 0x7FF0000000000001ull, qnan_neg = 0xFFF8000000000005ull;
    struct Case { const char* what; uint64_t got, want; };
    // The multiply-add helpers take a, b, c and compute from a * c and b. In the fmadds case 13325
    // * 80581 is 2^30 + 1. Added to 2^54, the final 1 is lost when rounding to double; the
    // remaining 2^54 + 2^30 is a tie between two singles and goes to the even one, 0x5A800000. A
    // single rounding would have given 0x5A800001.
    const Case cases[] = {
        {"fadd sNaN,1", u(ppu_fadd(d(snan1), 1.0)), 0x7FF8000000000001ull},
        {"fadd 1,-qNaN", u(ppu_fadd(1.0, d(qnan_neg))), qnan_neg},
        {"fadd NaN,NaN", u(ppu_fadd(d(0x7FF8000000000002ull), d(snan1))), 0x7FF8000000000002ull},
        {"fmadd NaN in b and c", u(ppu_fmadd(1.0, d(0x7FF8000000000007ull), d(snan1))), 0x7FF8000000000007ull},
        {"fsub inf,inf", u(ppu_fsub(INFINITY, INFINITY)), PPU_F64_DEFAULT_NAN},
        {"fnmsub invalid", u(ppu_fnmsub(0.0, INFINITY, INFINITY)), PPU_F64_DEFAULT_NAN},
        {"fnmadd NaN not negated", u(ppu_fnmadd(d(qnan_neg), 1.0, 1.0)), qnan_neg},
        {"fdivs 1/3", u(ppu_fdivs(1.0, 3.0)), 0x3FD5555560000000ull},
        {"fdiv 1/-0", u(ppu_fdiv(1.0, -0.0)), 0xFFF0000000000000ull},
        {"fsqrt -1", u(ppu_fsqrt(-1.0)), PPU_F64_DEFAULT_NAN},
        {"frsp sNaN low payload", u(ppu_frsp(d(0x7FF0000000001000ull))), PPU_F64_DEFAULT_NAN},
        {"frsp above single max", u(ppu_frsp(d(0x47EFFFFFF0000000ull))), 0x7FF0000000000000ull},
        {"frsp 1e-40", u(ppu_frsp(1e-40)), 0x37A16C2000000000ull},  // a denormal single
        {"fctiwz 2147483647.9", u(ppu_fctiwz(2147483647.9)), 0x7FFFFFFFull},
        {"fctiwz -2147483648.5", u(ppu_fctiwz(-2147483648.5)), 0xFFFFFFFF80000000ull},
        {"fctiwz -0.5", u(ppu_fctiwz(-0.5)), 0},
        {"fctiwz NaN", u(ppu_fctiwz(d(PPU_F64_DEFAULT_NAN))), 0xFFFFFFFF80000000ull},
        {"fctidz 2^63", u(ppu_fctidz(9223372036854775808.0)), 0x7FFFFFFFFFFFFFFFull},
        {"fctidz -2^63", u(ppu_fctidz(-9223372036854775808.0)), 0x8000000000000000ull},
        {"fmadds 13325*80581+2^54", ppu_stfs_bits(ppu_fmadds(13325.0, 18014398509481984.0, 80581.0)), 0x5A800000ull},
        {"stfs rounds", ppu_stfs_bits(0.1), 0x3DCCCCCDull},
        {"lfs quiets sNaN", u(ppu_lfs_bits(0x7F800001u)), 0x7FF8000020000000ull},
        {"fneg keeps sNaN", u(ppu_fneg(d(snan1))), 0xFFF0000000000001ull},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(ppu_fcmpu(0.0, -0.0), PPU_CR_EQ);
}

// The single forms round twice (double, then single) and an unfused multiply
// followed by an add rounds twice too: the compiler must not fuse them even
// where the host has fused multiply-add. Checked in a function compiled for
// such a host, on inputs where one rounding gives another value.
#if defined(__x86_64__)
__attribute__((target("fma"))) double mul_then_add(double a, double c, double b) {
    return ppu_fadd(ppu_fmul(a, c), b);
}
// Plain float arithmetic, checked for the same contraction.
__attribute__((target("fma"))) float vmx_mul_then_add(float a, float c, float b) { return a * c + b; }
// Must be asked before the two functions above are called: they may contain instructions that a
// host without FMA cannot execute.
bool host_has_fma() { return __builtin_cpu_supports("fma"); }
#else
double mul_then_add(double a, double c, double b) { return ppu_fadd(ppu_fmul(a, c), b); }
float vmx_mul_then_add(float a, float c, float b) { return a * c + b; }
// Outside x86-64 there is no run-time query here, so the test runs in every case.
bool host_has_fma() { return true; }
#endif

TEST(PpuFloat, NoContractionOfSeparateRoundings) {
    if (!host_has_fma()) GTEST_SKIP() << "the host has no fused multiply-add, nothing could be contracted";
    // volatile keeps the compiler from working out the results at build time, which would leave no
    // run-time operations to check.
    volatile double a = 1.0 + 0x1p-30, c = 1.0 - 0x1p-30, b = -1.0;
    // One rounding keeps a * c + b = (1 + 2^-30)(1 - 2^-30) - 1 = -2^-60 exact.
    const double one = -0x1p-60;
    // The exact product is 1 - 2^-60. Doubles just below 1 are 2^-53 apart, so the product rounds
    // to 1.0, and adding -1 leaves 0.
    double two = mul_then_add(a, c, b);
    ASSERT_NE(ppu_f2u(two), ppu_f2u(one)) << "inputs do not tell one rounding from two";
    EXPECT_EQ(two, 0.0) << "multiply and add were fused";
    // The same in float: the product 1 - 2^-26 rounds to 1.0f, because floats just below 1 are
    // 2^-24 apart. A fused operation would leave -2^-26.
    volatile float x = 1.0f + 0x1p-13f, y = 1.0f - 0x1p-13f, z = -1.0f;
    EXPECT_EQ(vmx_mul_then_add(x, y, z), 0.0f) << "float multiply and add were fused";
    // fmadds is one fused operation in double, then rounded to single.
    EXPECT_EQ(ppu_f2u(ppu_fmadd(a, b, c)), ppu_f2u(one));
}

// ---- vector helpers -----------------------------------------------------

struct W4 {
    // A register image in guest byte order: b[0] is the most significant byte of word 0.
    uint8_t b[16];
};

// Builds an image from four words as they would be written in a guest register. The swap turns the
// words of a little-endian host into big-endian bytes: 0x00010203 as the first word puts 00 01 02
// 03 in b[0] to b[3].
W4 w4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    W4 v;
    uint32_t w[4] = {__builtin_bswap32(a), __builtin_bswap32(b), __builtin_bswap32(c), __builtin_bswap32(d)};
    memcpy(v.b, w, 16);
    return v;
}
// The inverse of w4 for one word; i runs from 0 to 3.
uint32_t el(const W4& v, int i) {
    uint32_t w;
    memcpy(&w, v.b + 4 * i, 4);
    return __builtin_bswap32(w);
}
W4 splat(uint32_t x) { return w4(x, x, x, x); }

TEST(PpuVector, FloatEdgeCases) {
    const uint32_t NJ = PPU_VSCR_NJ;
    struct Case { const char* what; std::function<void(W4*)> run; uint32_t want; };
    // These three adapters turn a helper with one, two or three sources into a common callable.
    // The operand words are captured by value, since the callable runs later, from the loop over
    // the table.
    auto bin = [](auto fn, uint32_t a, uint32_t b, uint32_t vscr) {
        return [=](W4* d) { W4 x = splat(a), y = splat(b); fn(d->b, x.b, y.b, vscr); };
    };
    auto un = [](auto fn, uint32_t b, uint32_t vscr) {
        return [=](W4* d) { W4 y = splat(b); fn(d->b, y.b, vscr); };
    };
    // Sources go in the order a, b, c, with VSCR fixed at 0. For vnmsubfp with a = 2, b = 1 and c
    // = 3 the result is -(2 * 3 - 1) = -5, or 0xC0A00000.
    auto tri = [](auto fn, uint32_t a, uint32_t b, uint32_t c) {
        return [=](W4* d) { W4 x = splat(a), y = splat(b), z = splat(c); fn(d->b, x.b, y.b, z.b, 0); };
    };
    // With NJ set, denormal inputs and results become zeros of the same sign: 0x80000001 acts as
    // -0, and a denormal given to vrefp acts as 0 and yields infinity. The NaN rules differ by
    // helper: vaddfp passes on the operand's quieted NaN, while the multiply-add pair returns
    // 0x7FC00000 for a NaN in any operand.
    const Case cases[] = {
        {"vaddfp NJ denormal + 0", bin(vmx_vaddfp, 0x00000001, 0, NJ), 0},
        {"vaddfp NJ -denormal + -0", bin(vmx_vaddfp, 0x80000001, 0x80000000, NJ), 0x80000000},
        {"vaddfp denormal + 0", bin(vmx_vaddfp, 0x00000001, 0, 0), 0x00000001},
        {"vsubfp NJ denormal result", bin(vmx_vsubfp, 0x00800001, 0x00800000, NJ), 0},
        {"vsubfp denormal result", bin(vmx_vsubfp, 0x00800001, 0x00800000, 0), 0x00000001},
        {"vaddfp inf + -inf", bin(vmx_vaddfp, 0x7F800000, 0xFF800000, 0), 0x7FC00000},
        {"vaddfp sNaN + 1", bin(vmx_vaddfp, 0x7F800005, 0x3F800000, 0), 0x7FC00005},
        {"vaddfp 1 + -NaN", bin(vmx_vaddfp, 0x3F800000, 0xFF800123, 0), 0xFFC00123},
        {"vmaddfp NaN a", tri(vmx_vmaddfp, 0x7FC12345, 0x3F800000, 0x3F800000), 0x7FC00000},
        {"vmaddfp NaN b", tri(vmx_vmaddfp, 0x3F800000, 0xFF800001, 0x3F800000), 0x7FC00000},
        {"vnmsubfp NaN c", tri(vmx_vnmsubfp, 0x3F800000, 0x3F800000, 0xFFC00001), 0x7FC00000},
        {"vnmsubfp 2*3-1 negated", tri(vmx_vnmsubfp, 0x40000000, 0x3F800000, 0x40400000), 0xC0A00000},
        {"vmaxfp +0,-0", bin(vmx_vmaxfp, 0, 0x80000000, 0), 0},
        {"vmaxfp -0,+0", bin(vmx_vmaxfp, 0x80000000, 0, 0), 0},
        {"vminfp +0,-0", bin(vmx_vminfp, 0, 0x80000000, 0), 0x80000000},
        {"vminfp -0,-0", bin(vmx_vminfp, 0x80000000, 0x80000000, 0), 0x80000000},
        {"vmaxfp NJ denormal result", bin(vmx_vmaxfp, 0x00000002, 0x00000001, NJ), 0},
        {"vrsqrtefp 4", un(vmx_vrsqrtefp, 0x40800000, 0), 0x3F000000},
        {"vrsqrtefp -1", un(vmx_vrsqrtefp, 0xBF800000, 0), 0x7FC00000},
        {"vrsqrtefp -0", un(vmx_vrsqrtefp, 0x80000000, 0), 0xFF800000},
        {"vrsqrtefp +inf", un(vmx_vrsqrtefp, 0x7F800000, 0), 0},
        {"vrefp 3", un(vmx_vrefp, 0x40400000, 0), 0x3EAAAAAB},
        {"vrefp -0", un(vmx_vrefp, 0x80000000, 0), 0xFF800000},
        {"vrefp NJ denormal", un(vmx_vrefp, 0x00000001, NJ), 0x7F800000},
    };
    for (const Case& c : cases) {
        W4 d;
        c.run(&d);
        for (int i = 0; i < 4; i++) EXPECT_EQ(el(d, i), c.want) << c.what << std::hex << " got " << el(d, i);
    }
}

TEST(PpuVector, ConversionsSaturateAndSetSat) {
    struct Case { uint32_t in; unsigned uimm; uint32_t want; uint32_t sat; };
    // The input is multiplied by 2^uimm, truncated toward zero and clamped to the signed word
    // range. SAT is set when clamping changes the value; -2^31 fits exactly and leaves it clear,
    // and a NaN gives 0 without setting it.
    for (Case c : {Case{0x4F000000, 0, 0x7FFFFFFF, 1},   // 2^31
                   {0xCF000000, 0, 0x80000000, 0},       // -2^31 fits
                   {0xCF000001, 0, 0x80000000, 1},
                   {0x7FC00000, 0, 0, 0},                // NaN
                   {0xBFC00000, 0, 0xFFFFFFFF, 0},       // -1.5 truncates to -1
                   {0x3FC00000, 1, 3, 0},                // 1.5 * 2
                   {0x3F800000, 31, 0x7FFFFFFF, 1},      // 1.0 * 2^31
                   {0x00000001, 0, 0, 0}}) {             // denormal, no flush needed
        W4 b = splat(c.in), d;
        // A fresh VSCR for each case, since SAT would otherwise carry over; NJ is set to show that
        // it is kept.
        uint32_t vscr = PPU_VSCR_NJ;
        vmx_vctsxs(d.b, b.b, c.uimm, &vscr);
        EXPECT_EQ(el(d, 0), c.want) << std::hex << c.in;
        EXPECT_EQ(vscr, PPU_VSCR_NJ | c.sat) << std::hex << c.in;
    }
    uint32_t vscr = PPU_VSCR_SAT;  // never cleared
    W4 b = splat(0x3F800000), d;
    vmx_vctsxs(d.b, b.b, 0, &vscr);
    EXPECT_EQ(vscr, PPU_VSCR_SAT);
    W4 i = w4(1, (uint32_t)-1, 3, 0x80000000u);
    // The other direction divides by 2^uimm, here by 2: 3 becomes 1.5, and -2^31 becomes -2^30, or
    // 0xCE800000.
    vmx_vcfsx(d.b, i.b, 1);
    EXPECT_EQ(el(d, 0), 0x3F000000u);
    EXPECT_EQ(el(d, 1), 0xBF000000u);
    EXPECT_EQ(el(d, 2), 0x3FC00000u);
    EXPECT_EQ(el(d, 3), 0xCE800000u);
}

TEST(PpuVector, CompareRecordNibbleShiftsAndPermutes) {
    W4 d, two = splat(0x40000000), one = splat(0x3F800000), nan = splat(0x7FC00000);
    // The returned nibble is 8 when all four words compare true, 2 when all are false and 0 for a
    // mixture. A NaN compares false in every word, so it also gives 2.
    EXPECT_EQ(vmx_vcmpgtfp(d.b, two.b, one.b), 8u);
    EXPECT_EQ(vmx_vcmpgtfp(d.b, one.b, two.b), 2u);
    EXPECT_EQ(vmx_vcmpgtfp(d.b, nan.b, nan.b), 2u);
    W4 mix = w4(0x40000000, 0, 0x40000000, 0);
    EXPECT_EQ(vmx_vcmpgtfp(d.b, mix.b, one.b), 0u);
    // Into CR6 only.
    uint32_t cr = 0x12345678;
    // Field 6 is the seventh hex digit, so only the 7 becomes 8.
    ppu_cr_set(&cr, 6, vmx_vcmpgtfp(d.b, two.b, one.b));
    EXPECT_EQ(cr, 0x12345688u);
    W4 pz = splat(0), nz = splat(0x80000000u);
    vmx_vcmpeqfp(d.b, pz.b, nz.b);
    EXPECT_EQ(el(d, 0), 0xFFFFFFFFu);

    // Only the low five bits of each count matter: 33 and 0xFFFFFFE1 both shift by 1.
    W4 v = splat(1), cnt = w4(33, 31, 0, 0xFFFFFFE1);
    vmx_vslw(d.b, v.b, cnt.b);
    EXPECT_EQ(el(d, 0), 2u);
    EXPECT_EQ(el(d, 1), 0x80000000u);
    EXPECT_EQ(el(d, 2), 1u);
    EXPECT_EQ(el(d, 3), 2u);

    // The bytes of a and b run from 0x00 to 0x1F in order, so each permuted byte equals the low
    // five bits of its selector.
    W4 a = w4(0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F);
    W4 b = w4(0x10111213, 0x14151617, 0x18191A1B, 0x1C1D1E1F);
    W4 ctl = w4(0x3F20FF00, 0x01020304, 0x05060708, 0x090A0B0C);
    vmx_vperm(d.b, a.b, b.b, ctl.b);
    EXPECT_EQ(d.b[0], 0x1F);  // 0x3F: byte 15 of vB
    EXPECT_EQ(d.b[1], 0x00);  // 0x20: byte 0 of vA, only the low five bits count
    EXPECT_EQ(d.b[2], 0x1F);
    EXPECT_EQ(d.b[3], 0x00);
    W4 zero = splat(0);
    // Interleaves the first two words of each source. With zeros as the first source, this
    // zero-extends the two high words of b to doublewords.
    vmx_vmrghw(d.b, zero.b, b.b);
    EXPECT_EQ(el(d, 0), 0u);
    EXPECT_EQ(el(d, 1), 0x10111213u);
    EXPECT_EQ(el(d, 2), 0u);
    EXPECT_EQ(el(d, 3), 0x14151617u);
}

// A destination that is also a source gives the result of separate storage.
TEST(PpuVector, DestinationMayBeASource) {
    using F3 = std::function<void(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*)>;
    // Every helper is wrapped to the same four-pointer form; those with fewer sources ignore the
    // rest.
    struct Op { const char* name; F3 fn; };
    const uint32_t vscr = PPU_VSCR_NJ;
    const Op ops[] = {
        {"vaddfp", [&](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vaddfp(d, a, b, vscr); }},
        {"vsubfp", [&](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vsubfp(d, a, b, vscr); }},
        {"vmaxfp", [&](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vmaxfp(d, a, b, vscr); }},
        {"vminfp", [&](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vminfp(d, a, b, vscr); }},
        {"vmaddfp", [&](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) { vmx_vmaddfp(d, a, b, c, vscr); }},
        {"vnmsubfp", [&](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) { vmx_vnmsubfp(d, a, b, c, vscr); }},
        {"vrefp", [&](uint8_t* d, const uint8_t*, const uint8_t* b, const uint8_t*) { vmx_vrefp(d, b, vscr); }},
        {"vrsqrtefp", [&](uint8_t* d, const uint8_t*, const uint8_t* b, const uint8_t*) { vmx_vrsqrtefp(d, b, vscr); }},
        {"vcmpeqfp", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vcmpeqfp(d, a, b); }},
        {"vcmpgtfp", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vcmpgtfp(d, a, b); }},
        {"vcmpequw", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vcmpequw(d, a, b); }},
        {"vslw", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vslw(d, a, b); }},
        {"vctsxs", [](uint8_t* d, const uint8_t*, const uint8_t* b, const uint8_t*) { uint32_t v = 0; vmx_vctsxs(d, b, 0, &v); }},
        {"vcfsx", [](uint8_t* d, const uint8_t*, const uint8_t* b, const uint8_t*) { vmx_vcfsx(d, b, 0); }},
        {"vperm", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) { vmx_vperm(d, a, b, c); }},
        {"vsel", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c) { vmx_vsel(d, a, b, c); }},
        {"vmrghw", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vmrghw(d, a, b); }},
        {"vmrglh", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vmrglh(d, a, b); }},
        {"vsldoi", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vsldoi(d, a, b, 5); }},
        {"vspltw", [](uint8_t* d, const uint8_t*, const uint8_t* b, const uint8_t*) { vmx_vspltw(d, b, 2); }},
        {"vxor", [](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t*) { vmx_vxor(d, a, b); }},
    };
    // The words mix normal floats, denormals and an infinity, and those of C also serve as vperm
    // selectors and vsel masks.
    const W4 A = w4(0x3F800000, 0x00000001, 0x1F1E0102, 0xC0400000);
    const W4 B = w4(0x40000000, 0x80000003, 0x0304051D, 0x7F800000);
    const W4 C = w4(0x00010203, 0x1C1D1E1F, 0xFFFF0000, 0x12345678);
    for (const Op& op : ops) {
        W4 want;
        op.fn(want.b, A.b, B.b, C.b);
        for (int which = 0; which < 3; which++) {
            // Fresh copies each time, because the call overwrites one of them. A helper that wrote
            // its output word by word would fail here: vmrghw into its own first source would
            // replace word 1 before reading it for word 2.
            W4 a = A, b = B, c = C;
            uint8_t* d = which == 0 ? a.b : which == 1 ? b.b : c.b;
            op.fn(d, a.b, b.b, c.b);
            EXPECT_EQ(img(d), img(want.b)) << op.name << " with the destination as source " << which;
        }
    }
}

}  // namespace
