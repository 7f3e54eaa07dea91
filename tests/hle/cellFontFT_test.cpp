// cellFontFT and cellFreeType: metrics as proportions of the size, the
// glyph bitmap's derived size and its clearing (sizes that are not numbers
// or are huge clear nothing outside guest memory), slots and the font
// records they remember, and the FreeType handle and version.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"

// Checks the font calls and the small FreeType set by what they write into guest memory. Opening a
// font takes a slot and fills a record with the slot number, the kind of source and a scale; later
// calls find the font through that record. Metrics and bitmap sizes are fixed proportions of the
// current size, 16 until it is set. The font calls need the initialisation first and are refused
// after the end.
uint64_t cellFontFTInit(PS3_HLE_PARAMS);
uint64_t cellFontFTEnd(PS3_HLE_PARAMS);
uint64_t cellFontFTOpenFontFile(PS3_HLE_PARAMS);
uint64_t cellFontFTOpenFontMemory(PS3_HLE_PARAMS);
uint64_t cellFontFTCloseFont(PS3_HLE_PARAMS);
uint64_t cellFontFTSetFontSize(PS3_HLE_PARAMS);
uint64_t cellFontFTGetFontMetrics(PS3_HLE_PARAMS);
uint64_t cellFontFTGetGlyphMetrics(PS3_HLE_PARAMS);
uint64_t cellFontFTRenderGlyph(PS3_HLE_PARAMS);
uint64_t cellFontFTGetCharGlyphCode(PS3_HLE_PARAMS);
uint64_t cellFontFTGetKerning(PS3_HLE_PARAMS);
uint64_t cellFreeTypeInit(PS3_HLE_PARAMS);
uint64_t cellFreeTypeEnd(PS3_HLE_PARAMS);
uint64_t cellFreeTypeGetVersion(PS3_HLE_PARAMS);
uint64_t cellFreeTypeGetLibrary(PS3_HLE_PARAMS);

namespace {

using fn = uint64_t (*)(PS3_HLE_PARAMS);
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return f(a, b, c, d, e, 0, 0, 0);
}

constexpr uint32_t FONT = 0x0AE00000, FONT2 = 0x0AE00040, OUT = 0x0AE00080, BITMAP = 0x0AE000C0;
constexpr uint32_t PATH = 0x0AE00100, PIXELS = 0x0AE10000;
constexpr uint32_t INVALID = 0x80540003u;

float peekf(uint32_t ea) {
    // Reads the word as an integer and copies its bits, as guest memory holds the float's bit
    // pattern.
    const uint32_t v = kt::peek32(ea);
    float f;
    memcpy(&f, &v, 4);
    return f;
}

class FontFTTest : public kt::GuestMemoryTest {
protected:
    alignas(16) ppu_context ctx{};
    void SetUp() override {
        // SetFontSize takes the size from fpr[1] of the active context and not from its integer
        // arguments, so a context must be in place. TearDown clears the pointer because ctx dies
        // with the fixture.
        g_active_ctx = &ctx;
        ASSERT_EQ(call(cellFontFTInit, 0, OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), 1u);
    }
    void TearDown() override {
        g_active_ctx = nullptr;
        kt::StdCapture quiet(2);
        // Not checked, because one test has already ended the library itself.
        call(cellFontFTEnd);
    }
    // No font is placed at PIXELS, yet the open succeeds, so these tests need no real font data. A
    // failed ASSERT leaves only this helper, not the test.
    void open_memory(uint32_t record) { ASSERT_EQ(call(cellFontFTOpenFontMemory, 0, PIXELS, 100, 0, record), 0u); }
    void set_size(double size) {
        ctx.fpr[1] = size;
        ASSERT_EQ(call(cellFontFTSetFontSize, FONT), 0u);
    }
    void render(uint32_t buffer) {
        // The buffer address is the one word the caller supplies; the render writes the four after
        // it.
        kt::poke32(BITMAP, buffer);
        EXPECT_EQ(call(cellFontFTRenderGlyph, FONT, 0, BITMAP), 0u);
    }
};

TEST_F(FontFTTest, MetricsAndBitmapFollowTheSize) {
    open_memory(FONT);
    // The kind of source: 2 for a font opened from memory, where the file test below finds 1.
    EXPECT_EQ(kt::peek32(FONT + 4), 2u);
    EXPECT_EQ(peekf(FONT + 8), 1.0f);
    struct size_case {
        // The width is half the size and the height 0.8 of it, cut to whole numbers but at least
        // 1. Size 16 gives 8 x 12 from 12.8, and size 1 gives 1 x 1 from 0.5 and 0.8. The record
        // holds size / 16, so 40 is stored as 2.5.
        double size;  // 0: as opened
        uint32_t w, h;
        float record;
    } cases[] = {{0, 8, 12, 1.0f}, {2.5, 1, 2, 0.15625f}, {1.0, 1, 1, 0.0625f}, {40, 20, 32, 2.5f}};
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.size);
        if (c.size != 0) set_size(c.size);
        const float s = c.size != 0 ? (float)c.size : 16.0f;
        EXPECT_EQ(peekf(FONT + 8), c.record);
        ASSERT_EQ(call(cellFontFTGetFontMetrics, FONT, OUT), 0u);
        const float font[4] = {0.8f, -0.2f, 1.2f, 0.6f};
        for (uint32_t k = 0; k < 4; k++) EXPECT_FLOAT_EQ(peekf(OUT + 4 * k), font[k] * s) << k;
        ASSERT_EQ(call(cellFontFTGetGlyphMetrics, FONT, 'A', OUT), 0u);
        // Proportions again, here for 'A': at size 40 the first value is 20 and the last 48.
        const float glyph[8] = {0.5f, 0.8f, 0, 0.8f, 0.6f, -0.25f, 0.1f, 1.2f};
        for (uint32_t k = 0; k < 8; k++) EXPECT_FLOAT_EQ(peekf(OUT + 4 * k), glyph[k] * s) << k;
        // Sixteen bytes more than the bitmap takes, filled with 0xEE, so a clear that runs on past
        // w * h is caught.
        std::vector<uint8_t> fill(c.w * c.h + 16, 0xEE);
        kt::poke_bytes(PIXELS, fill.data(), fill.size());
        render(PIXELS);
        // Width, height, the width again and 0. The clear covers w * h bytes, one for each pixel.
        const uint32_t rec[4] = {c.w, c.h, c.w, 0};
        for (uint32_t k = 0; k < 4; k++) EXPECT_EQ(kt::peek32(BITMAP + 4 + 4 * k), rec[k]) << k;
        EXPECT_EQ(kt::peek_bytes(PIXELS, c.w * c.h), std::string(c.w * c.h, '\0'));
        EXPECT_EQ(kt::peek8(PIXELS + c.w * c.h), 0xEE);
    }
    // 16 as in the 12.8 / -3.2 / 19.2 / 9.6 of an unresized font.
    set_size(16);
    ASSERT_EQ(call(cellFontFTGetFontMetrics, FONT, OUT), 0u);
    EXPECT_FLOAT_EQ(peekf(OUT), 12.8f);
    EXPECT_FLOAT_EQ(peekf(OUT + 4), -3.2f);
    EXPECT_FLOAT_EQ(peekf(OUT + 8), 19.2f);
    EXPECT_FLOAT_EQ(peekf(OUT + 12), 9.6f);
}

TEST_F(FontFTTest, SizesThatAreNotNumbersOrHugeClearNothingOutsideGuestMemory) {
    open_memory(FONT);
    struct odd_size {
        // NaN and negative sizes fall to the minimum of 1 x 1. A size too large for 32 bits stops
        // at 0xFFFFFFFF instead of wrapping. For 200000 both sides fit, but 100000 x 160000 bytes
        // do not, so the product needs more than 32 bits.
        double size;
        uint32_t w, h;
        uint64_t rc;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 1, 1, 0},
        {-40, 1, 1, 0},
        {1e12, 0xFFFFFFFFu, 0xFFFFFFFFu, INVALID},
        {std::numeric_limits<double>::infinity(), 0xFFFFFFFFu, 0xFFFFFFFFu, INVALID},
        {200000, 100000, 160000, INVALID},  // 16 GB
    };
    // A buffer near the end of guest memory whose bitmap would pass it.
    constexpr uint32_t NEAR_END = 0xE0000000u - 8;
    for (const odd_size& c : cases) {
        SCOPED_TRACE(c.size);
        set_size(c.size);
        kt::poke8(NEAR_END, 0xEE);
        kt::poke32(BITMAP, NEAR_END);
        EXPECT_EQ(call(cellFontFTRenderGlyph, FONT, 0, BITMAP), c.rc);
        // The sizes are written even when the clear is refused.
        EXPECT_EQ(kt::peek32(BITMAP + 4), c.w);
        EXPECT_EQ(kt::peek32(BITMAP + 8), c.h);
        // Eight bytes remain below the end: a 1 x 1 bitmap clears the marker, while a refused one
        // must leave it, so nothing is cleared before the check.
        EXPECT_EQ(kt::peek8(NEAR_END), c.rc ? 0xEE : 0);
    }
    // A bitmap that fits clears right up to the end.
    set_size(2.5);
    // Size 2.5 gives 1 x 2, exactly the last two bytes of guest memory, so the limit itself must
    // be allowed.
    kt::poke16(0xE0000000u - 2, 0xEEEE);
    kt::poke32(BITMAP, 0xE0000000u - 2);
    EXPECT_EQ(call(cellFontFTRenderGlyph, FONT, 0, BITMAP), 0u);
    EXPECT_EQ(kt::peek16(0xE0000000u - 2), 0u);
}

TEST_F(FontFTTest, ASecondCloseOfTheSameRecordLeavesSlotZerosFontOpen) {
    open_memory(FONT2);  // slot 0
    open_memory(FONT);   // slot 1
    EXPECT_EQ(kt::peek32(FONT2), 0u);
    EXPECT_EQ(kt::peek32(FONT), 1u);
    ASSERT_EQ(call(cellFontFTCloseFont, FONT), 0u);
    // Zeros over the whole record also set its slot word to 0.
    EXPECT_EQ(kt::peek_bytes(FONT, 28), std::string(28, '\0'));
    // The cleared record names slot 0, which belongs to another record.
    EXPECT_EQ(call(cellFontFTCloseFont, FONT), INVALID);
    // FONT2 still works, so the refused close did not touch its slot. A slot belongs to the record
    // it was opened for, and the number alone is not enough.
    EXPECT_EQ(call(cellFontFTGetFontMetrics, FONT2, OUT), 0u);
    ASSERT_EQ(call(cellFontFTCloseFont, FONT2), 0u);
    EXPECT_EQ(call(cellFontFTCloseFont, FONT2), INVALID);
    // The slots are free again.
    open_memory(FONT);
    // The lowest free slot is given out first, so slot 0 comes back.
    EXPECT_EQ(kt::peek32(FONT), 0u);
}

TEST_F(FontFTTest, SlotsArgumentsAndLifetime) {
    const char path[] = "/dev_flash/data/font/x.ttf";
    kt::poke_bytes(PATH, path, sizeof path);
    ASSERT_EQ(call(cellFontFTOpenFontFile, 0, PATH, 0, FONT), 0u);
    EXPECT_EQ(kt::peek32(FONT + 4), 1u);
    // Fifteen more opens into one record. Each takes a new slot although the record is
    // overwritten, so with the file font all 16 are in use and the next open is refused.
    for (uint32_t i = 1; i < 16; i++) open_memory(FONT2);
    EXPECT_EQ(call(cellFontFTOpenFontMemory, 0, PIXELS, 100, 0, FONT2), 0x80540006u);
    EXPECT_EQ(call(cellFontFTOpenFontFile, 0, 0, 0, FONT), INVALID);
    EXPECT_EQ(call(cellFontFTOpenFontMemory, 0, PIXELS, 100, 0, 0), INVALID);
    EXPECT_EQ(call(cellFontFTGetFontMetrics, FONT, 0), INVALID);
    EXPECT_EQ(call(cellFontFTRenderGlyph, FONT, 0, 0), INVALID);
    // A made-up record whose slot word is 16, the first number past the last slot.
    kt::poke32(OUT + 8, 16);
    EXPECT_EQ(call(cellFontFTGetFontMetrics, OUT + 8, OUT), INVALID);
    EXPECT_EQ(call(cellFontFTGetCharGlyphCode, 0, 0x3042, OUT), 0u);
    // The character code comes back unchanged as the glyph code.
    EXPECT_EQ(kt::peek32(OUT), 0x3042u);
    EXPECT_EQ(call(cellFontFTGetCharGlyphCode, 0, 0x3042, 0), INVALID);
    // Nonzero values, so the zeros written for both kerning words are visible; the 64-bit read
    // covers the two at once.
    kt::poke32(OUT, 7);
    kt::poke32(OUT + 4, 7);
    EXPECT_EQ(call(cellFontFTGetKerning, 0, 0, 0, OUT, OUT + 4), 0u);
    EXPECT_EQ(kt::peek64(OUT), 0u);
    // The library is already initialised by SetUp, so a second time is refused.
    EXPECT_EQ(call(cellFontFTInit, 0, 0), 0x80540002u);
    EXPECT_EQ(call(cellFontFTEnd), 0u);
    EXPECT_EQ(call(cellFontFTGetFontMetrics, FONT, OUT), 0x80540001u);
    EXPECT_EQ(call(cellFontFTCloseFont, 0), INVALID);  // before the initialisation test
    EXPECT_EQ(call(cellFontFTOpenFontMemory, 0, PIXELS, 100, 0, FONT), 0x80540001u);
}

TEST(FreeTypeTest, HandleAndVersion) {
    // There is no fixture here to prepare guest memory, so the test does it before its first
    // access.
    kt::guest_memory_init();
    constexpr uint32_t V = 0x0AE20000;
    // Works before the initialisation, and again after the end below: the version does not depend
    // on the library's state.
    ASSERT_EQ(cellFreeTypeGetVersion(V, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(V), 2u);
    EXPECT_EQ(kt::peek32(V + 4), 4u);
    EXPECT_EQ(kt::peek32(V + 8), 12u);
    EXPECT_EQ(cellFreeTypeGetVersion(0, 0, 0, 0, 0, 0, 0, 0), 0x80540103u);
    EXPECT_EQ(cellFreeTypeGetLibrary(V, 0, 0, 0, 0, 0, 0, 0), 0x80540101u);
    // The library is not initialised yet, but a null address gets its own code, so the pointer is
    // checked first.
    EXPECT_EQ(cellFreeTypeGetLibrary(0, 0, 0, 0, 0, 0, 0, 0), 0x80540103u);
    ASSERT_EQ(cellFreeTypeInit(0, V + 16, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(V + 16), 1u);
    // Here the state is checked first: a second initialisation is reported as such although its
    // address is null.
    EXPECT_EQ(cellFreeTypeInit(0, 0, 0, 0, 0, 0, 0, 0), 0x80540102u);
    ASSERT_EQ(cellFreeTypeGetLibrary(V + 20, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(V + 20), 1u);
    EXPECT_EQ(cellFreeTypeEnd(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    // After the end the handle is refused again, with the same code as before the initialisation.
    EXPECT_EQ(cellFreeTypeGetLibrary(V + 20, 0, 0, 0, 0, 0, 0, 0), 0x80540101u);
    ASSERT_EQ(cellFreeTypeGetVersion(V, 0, 0, 0, 0, 0, 0, 0), 0u);
}

}  // namespace
