// cellFont on DejaVu Sans (fonts-dejavu-core), with fontTools reading the
// font's horizontal header and glyph boxes as the oracle and stb_truetype's
// own bitmaps as the expected coverage: layout and glyph metrics, fontsets
// and fonts without glyph data, pen positions that leave the surface,
// surfaces that leave guest memory, slots and renderers.
#include <stb_truetype.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"
#include "runtime/hle/fs/vfs_path.h"
#include "text.h"

// The handlers share one signature of eight integer arguments: guest pointers travel as plain
// integers and the result code is the return value. Float arguments are not in the list; the tests
// put them in the active context's fpr registers before the call.
uint64_t cellFontInit(PS3_HLE_PARAMS);
uint64_t cellFontEnd(PS3_HLE_PARAMS);
uint64_t cellFontOpenFontFile(PS3_HLE_PARAMS);
uint64_t cellFontOpenFontMemory(PS3_HLE_PARAMS);
uint64_t cellFontOpenFontset(PS3_HLE_PARAMS);
uint64_t cellFontCloseFont(PS3_HLE_PARAMS);
uint64_t cellFontCreateRenderer(PS3_HLE_PARAMS);
uint64_t cellFontDestroyRenderer(PS3_HLE_PARAMS);
uint64_t cellFontBindRenderer(PS3_HLE_PARAMS);
uint64_t cellFontUnbindRenderer(PS3_HLE_PARAMS);
uint64_t cellFontSetScalePixel(PS3_HLE_PARAMS);
uint64_t cellFontSetEffectWeight(PS3_HLE_PARAMS);
uint64_t cellFontGetHorizontalLayout(PS3_HLE_PARAMS);
uint64_t cellFontGetRenderCharGlyphMetrics(PS3_HLE_PARAMS);
uint64_t cellFontGetRenderCharGlyphMetricsVertical(PS3_HLE_PARAMS);
uint64_t cellFontRenderCharGlyphImage(PS3_HLE_PARAMS);

namespace {

using fn = uint64_t (*)(PS3_HLE_PARAMS);
// Fills the last three of the eight arguments with zero, so a test names just the ones it cares
// about. A handler that takes floats needs ctx.fpr set first, which is what scale and render do.
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return f(a, b, c, d, e, 0, 0, 0);
}

// Font records are 16 bytes apart when a test opens several. Eight of them from FONT reach
// 0x0AC0007F and so cover LAYOUT, which is the place of the fifth record (FONT + 64).
constexpr uint32_t FONT = 0x0AC00000, LAYOUT = 0x0AC00040, METRICS = 0x0AC00080, IMAGE = 0x0AC000C0;
constexpr uint32_t SURFACE = 0x0AC00100, TYPE = 0x0AC00140, RENDERER = 0x0AC00180, PATH = 0x0AC00200;
// BYTES takes the font image and SURF the pixels. They are 2 MiB apart, so a larger font image
// would run into the surface and its guard bytes.
constexpr uint32_t BYTES = 0x0AD00000, SURF = 0x0AF00000;

// The handlers, fontTools and stb_truetype all read this one file, so the numbers compared come
// from the same font.
const char* const k_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Reinterprets the bits of the guest word instead of converting its value: 0x3F800000 reads as
// 1.0.
float peekf(uint32_t ea) {
    const uint32_t v = kt::peek32(ea);
    float f;
    memcpy(&f, &v, 4);
    return f;
}

// The result is binary and holds zero bytes, so callers must go by size() and not treat it as a C
// string.
std::string font_bytes() { return kt::command_output(std::string("cat '") + k_font + "'"); }

// fontTools' view: "ascent descent gap" then per character "xMin yMin xMax
// yMax advance lsb" (a glyph without outline has a zero box).
struct ft_glyph {
    // Font units with Y pointing up, so y1 is the top edge. The tests negate Y to get surface
    // rows, which count downwards.
    int x0, y0, x1, y1, advance, lsb;
};
// glyphs follows the order of the requested string: entry i belongs to character i.
struct ft_font {
    int ascent, descent, gap;
    std::vector<ft_glyph> glyphs;
};
// The characters are pasted into a Python string in single quotes inside a shell argument in
// double quotes, so they must not contain quotes, backslashes, dollar signs or backticks. They
// must be ASCII, because Python walks characters while the loop below walks bytes, and the font
// must map each one or the script stops early.
ft_font font_tools(const std::string& chars) {
    const std::string out = kt::command_output(
        std::string("/usr/bin/python3 -c \"\nfrom fontTools.ttLib import TTFont\nf = TTFont('") + k_font +
        "')\nh = f['hhea']\nprint(h.ascent, h.descent, h.lineGap)\ncm = f.getBestCmap()\nfor c in '" + chars +
        "':\n    n = cm[ord(c)]\n    g = f['glyf'][n]\n    a, l = f['hmtx'][n]\n    b = (g.xMin, g.yMin, g.xMax, "
        "g.yMax) if g.numberOfContours else (0, 0, 0, 0)\n    print(*b, a, l)\n\"");
    std::istringstream in(out);
    ft_font f{};
    in >> f.ascent >> f.descent >> f.gap;
    for (size_t i = 0; i < chars.size(); i++) {
        ft_glyph g{};
        in >> g.x0 >> g.y0 >> g.x1 >> g.y1 >> g.advance >> g.lsb;
        f.glyphs.push_back(g);
    }
    // A failed extraction leaves the stream failed, so this one check covers every number read
    // above. The message shows the raw output when the script fell short.
    EXPECT_TRUE((bool)in) << out;
    return f;
}

// Gives each test an initialised library and an active context, and ends the library afterwards.
// The helpers all work on the fixed guest records above: open a font, set its scale, describe a
// surface, then measure or draw. The ASSERT lines in the void helpers leave just the helper, so a
// test continues after such a failure.
class FontTest : public kt::GuestMemoryTest {
protected:
    // Handlers read their float arguments from fpr[1] and fpr[2] here. scale and render both
    // overwrite the two registers, so values do not carry over from one call to the next.
    alignas(16) ppu_context ctx{};
    void SetUp() override {
        g_active_ctx = &ctx;
        // Also shows that the previous test left the library closed: a second init without an end
        // answers 0x80540004.
        ASSERT_EQ(call(cellFontInit), 0u);
    }
    // The context pointer is cleared because ctx dies with the fixture. The result of cellFontEnd
    // goes unchecked, since a test may have ended the library itself.
    void TearDown() override {
        g_active_ctx = nullptr;
        kt::StdCapture quiet(2);
        call(cellFontEnd);
    }
    // Every call writes to the same place in guest memory, so the loops close one font before they
    // load the next.
    void open_memory(const std::string& bytes, uint32_t record = FONT) {
        kt::poke_bytes(BYTES, bytes.data(), bytes.size());
        ASSERT_EQ(call(cellFontOpenFontMemory, record, BYTES, bytes.size()), 0u);
    }
    void scale(float x, float y, uint32_t record = FONT) {
        ctx.fpr[1] = x;
        ctx.fpr[2] = y;
        ASSERT_EQ(call(cellFontSetScalePixel, record), 0u);
    }
    // Returns the eight floats in record order: width, height, then the horizontal triple (bearing
    // X, bearing Y, advance) at 2 to 4 and the vertical triple at 5 to 7. It checks with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    std::vector<float> metrics(uint32_t code, fn f = cellFontGetRenderCharGlyphMetrics) {
        EXPECT_EQ(call(f, FONT, code, METRICS), 0u);
        std::vector<float> m;
        for (uint32_t k = 0; k < 8; k++) m.push_back(peekf(METRICS + 4 * k));
        return m;
    }
    // Five consecutive words: buffer address, bytes per line, bytes per pixel, width, height.
    // Negative values are stored as their bit pattern, so tests can pass hostile strides.
    void surface(uint32_t buffer, int32_t line, int32_t pixel, int32_t w, int32_t h) {
        kt::poke32(SURFACE, buffer);
        kt::poke32(SURFACE + 4, (uint32_t)line);
        kt::poke32(SURFACE + 8, (uint32_t)pixel);
        kt::poke32(SURFACE + 12, (uint32_t)w);
        kt::poke32(SURFACE + 16, (uint32_t)h);
    }
    // Leaves the result code to the caller. The call writes METRICS again, so bearings needed for
    // the pen position must be taken from an earlier metrics() copy.
    uint64_t render(uint32_t code, float x, float y) {
        ctx.fpr[1] = x;
        ctx.fpr[2] = y;
        return call(cellFontRenderCharGlyphImage, FONT, code, SURFACE, METRICS, IMAGE);
    }
};

TEST_F(FontTest, LayoutAndGlyphMetricsFollowTheFontsHeaderAndBoxes) {
    const std::string chars = "AgW. ";
    const ft_font ft = font_tools(chars);
    open_memory(font_bytes());
    for (float sy : {32.0f, 17.5f, 100.0f}) {
        SCOPED_TRACE(sy);
        scale(20.0f, sy);
        EXPECT_EQ(peekf(FONT + 12), sy);
        ASSERT_EQ(call(cellFontGetHorizontalLayout, FONT, LAYOUT), 0u);
        // The pixel height spans ascent to descent, and descent is negative. For this font that is
        // 1901 + 483 = 2384 units, so sy = 32 puts the baseline at 32 * 1901 / 2384, about 25.52.
        const float s = sy / (float)(ft.ascent - ft.descent);
        EXPECT_NEAR(peekf(LAYOUT + 8), sy, 1e-4);
        EXPECT_FLOAT_EQ(peekf(LAYOUT), s * (float)ft.ascent);
        EXPECT_FLOAT_EQ(peekf(LAYOUT + 4), s * (float)(ft.ascent - ft.descent + ft.gap));
        for (size_t i = 0; i < chars.size(); i++) {
            SCOPED_TRACE(chars[i]);
            const ft_glyph& g = ft.glyphs[i];
            const std::vector<float> m = metrics((uint8_t)chars[i]);
            const bool box = chars[i] != ' ';
            // Left and top round down while right and bottom round up, so the box covers every
            // pixel the outline touches: edges at 0.3 and 10.2 give columns 0 to 11, a width of
            // 11.
            const float left = floorf(s * (float)g.x0), top = floorf(s * (float)-g.y1);
            const float right = ceilf(s * (float)g.x1), bottom = ceilf(s * (float)-g.y0);
            // Bearing X and the advance stay fractional, while bearing Y is the rounded top row.
            // The vertical triple is 0, 0 and the box height. A space keeps its advance and has no
            // box.
            const float want[8] = {box ? right - left : 0, box ? bottom - top : 0, s * (float)g.lsb,
                                   box ? -top : 0, s * (float)g.advance, 0, 0, box ? bottom - top : 0};
            for (uint32_t k = 0; k < 8; k++) EXPECT_FLOAT_EQ(m[k], want[k]) << k;
            // The vertical form exchanges the triples.
            const std::vector<float> v = metrics((uint8_t)chars[i], cellFontGetRenderCharGlyphMetricsVertical);
            for (uint32_t k = 0; k < 3; k++) {
                EXPECT_EQ(v[2 + k], m[5 + k]);
                EXPECT_EQ(v[5 + k], m[2 + k]);
            }
        }
    }
    // A character the font lacks: only the advance, half of scale X, and
    // no image.
    scale(20.0f, 32.0f);
    surface(SURF, 64, 1, 64, 64);
    // A marker, so that the zero expected below must have been written by the call.
    kt::poke32(IMAGE + 4, 99);
    ASSERT_EQ(render(0x10FFFD, 4, 30), 0u);
    // Index 4 is the horizontal advance: half of scale X 20 is 10.
    for (uint32_t k = 0; k < 8; k++) EXPECT_EQ(peekf(METRICS + 4 * k), k == 4 ? 10.0f : 0.0f) << k;
    const uint32_t image[5] = {0, 0, 1, 0, 0};
    for (uint32_t k = 0; k < 5; k++) EXPECT_EQ(kt::peek32(IMAGE + 4 * k), image[k]) << k;
}

// Opening succeeds for a fontset and for every damaged image here; what changes is where the
// numbers come from. Without usable glyph data the metrics and the layout are fixed fractions of
// the scale.
TEST_F(FontTest, FontsWithoutGlyphDataAnswerWithTheFallbackProportions) {
    const std::string full = font_bytes();
    // The damaged images fail at different depths. The 40-byte cut, for example, keeps the 12-byte
    // header, one 16-byte table entry and part of the second.
    struct source {
        const char* name;
        std::string bytes;  // empty: a fontset
    } sources[] = {
        {"fontset", ""},
        {"truncated", full.substr(0, 50000)},
        {"table past the end", full.substr(0, full.size() - 1)},
        {"directory cut", full.substr(0, 40)},
        {"not a font", std::string(4096, 'x')},
    };
    for (const source& src : sources) {
        SCOPED_TRACE(src.name);
        if (src.bytes.empty()) {
            kt::poke32(TYPE, 0x15);
            ASSERT_EQ(call(cellFontOpenFontset, 0, TYPE, FONT), 0u);
            // The open copies the type word into the second word of the font record.
            EXPECT_EQ(kt::peek32(FONT + 4), 0x15u);
        } else {
            open_memory(src.bytes);
        }
        scale(32.0f, 32.0f);
        const std::vector<float> m = metrics('A');
        // At scale 32 these are 0.6 (19.2), 0.8 (25.6) and 0.7 (22.4) of the scale, with the full
        // scale as the last value. The layout below uses 0.8 for the baseline and 1.2 (38.4) for
        // the line height.
        const float want[8] = {19.2f, 25.6f, 0, 22.4f, 19.2f, 0, 0, 32};
        for (uint32_t k = 0; k < 8; k++) EXPECT_FLOAT_EQ(m[k], want[k]) << k;
        ASSERT_EQ(call(cellFontGetHorizontalLayout, FONT, LAYOUT), 0u);
        EXPECT_FLOAT_EQ(peekf(LAYOUT), 25.6f);
        EXPECT_FLOAT_EQ(peekf(LAYOUT + 4), 38.4f);
        EXPECT_FLOAT_EQ(peekf(LAYOUT + 8), 32.0f);
        // No drawing: the image information holds the metrics' size.
        surface(SURF, 64, 1, 64, 64);
        ASSERT_EQ(render('A', 4, 30), 0u);
        // The image size is a whole number, cut and not rounded: 19.2 becomes 19 and 25.6 becomes
        // 25.
        EXPECT_EQ(kt::peek32(IMAGE + 4), 19u);
        EXPECT_EQ(kt::peek32(IMAGE + 16), 25u);
        ASSERT_EQ(call(cellFontCloseFont, FONT), 0u);
    }
}

TEST_F(FontTest, GlyphsWhoseOutlinesDoNotHoldWhatTheyDeclareCountAsMissing) {
    // Where fontTools finds the outline of 'A' and its glyph index.
    std::istringstream in(kt::command_output(
        std::string("/usr/bin/python3 -c \"\nfrom fontTools.ttLib import TTFont\nf = TTFont('") + k_font +
        "')\ng = f.getGlyphID(f.getBestCmap()[65])\nprint(g, f.reader.tables['glyf'].offset + f['loca'][g])\n\""));
    // at is a file offset: the start of the glyf table plus the entry for this glyph in loca.
    uint32_t gid = 0, at = 0;
    in >> gid >> at;
    ASSERT_TRUE((bool)in);
    const std::string good = font_bytes();
    // TrueType words are big-endian, so the high byte goes first.
    auto put16 = [](std::string& b, uint32_t off, uint32_t v) {
        b[off] = (char)(v >> 8);
        b[off + 1] = (char)v;
    };
    // A glyph starts with its contour count and four box words, 10 bytes in all. Offset 10 is
    // therefore the first contour's last point in a simple glyph, or the component flags in a
    // composite, which is marked by a count of 0xFFFF. Flag 0x0002 says that the component's
    // arguments are X and Y offsets. The first case writes the same word twice, so it changes one
    // word.
    struct bad_case {
        const char* name;
        uint32_t offset, value;  // a 16-bit word of the outline rewritten
        uint32_t offset2, value2;
    } cases[] = {
        {"contours past the outline", 0, 0x7FFF, 0, 0x7FFF},
        {"points past the outline", 0, 1, 10, 0xFFFF},
        {"a composite made of itself", 0, 0xFFFF, 10, 0x0002},
        {"a composite without X and Y offsets", 0, 0xFFFF, 10, 0x0000},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        put16(bytes, at + c.offset, c.value);
        put16(bytes, at + c.offset2, c.value2);
        // Only for the composites: the word after the flags is the component's glyph index, set
        // here to the glyph itself.
        if (c.offset2 == 10 && c.value == 0xFFFF) put16(bytes, at + 12, gid);
        open_memory(bytes);
        scale(20.0f, 32.0f);
        surface(SURF, 64, 1, 64, 64);
        ASSERT_EQ(render('A', 4, 30), 0u);
        // The same answer as for a character the font does not map: an advance of half of scale X
        // and nothing else.
        for (uint32_t k = 0; k < 8; k++) EXPECT_EQ(peekf(METRICS + 4 * k), k == 4 ? 10.0f : 0.0f) << k;
        EXPECT_EQ(kt::peek32(IMAGE + 4), 0u);
        // The font's other glyphs are unharmed.
        EXPECT_GT(metrics('B')[0], 0.0f);
        ASSERT_EQ(call(cellFontCloseFont, FONT), 0u);
    }
}

// stb_truetype's coverage of a character at DejaVu's scale for pixel
// height `sy`.
std::vector<uint8_t> coverage(const std::string& bytes, uint32_t code, float sy, int* w, int* h) {
    stbtt_fontinfo info;
    EXPECT_NE(stbtt_InitFont(&info, (const uint8_t*)bytes.data(), 0), 0);
    // Divides the height by ascent minus descent, the same scale that the layout test computes by
    // hand.
    const float s = stbtt_ScaleForPixelHeight(&info, sy);
    // The two zero shifts keep the bitmap on whole pixels, so one expected bitmap serves every pen
    // position with the same scale.
    uint8_t* b = stbtt_GetGlyphBitmapSubpixel(&info, s, s, 0, 0, stbtt_FindGlyphIndex(&info, (int)code), w, h,
                                              nullptr, nullptr);
    // stb_truetype allocates the bitmap, so it is copied out and then handed back through the
    // library's own free function.
    std::vector<uint8_t> out(b, b + *w * *h);
    stbtt_FreeBitmap(b, nullptr);
    return out;
}

TEST_F(FontTest, CoverageIsClippedToTheSurfaceAndLandsInTheFirstByteOfAPixel) {
    const std::string bytes = font_bytes();
    open_memory(bytes);
    scale(24.0f, 24.0f);
    int w = 0, h = 0;
    const std::vector<uint8_t> cov = coverage(bytes, 'W', 24.0f, &w, &h);
    // Some cases start at column -3; more than three columns must remain or they would draw
    // nothing.
    ASSERT_GT(w, 6);
    const std::vector<float> m = metrics('W');
    // x0 and y0 are where the top left corner of the bitmap should land. Negative values clip at
    // the left or top edge; the 20 by 10 surface leaves 10 columns and 7 rows from (10, 3), which
    // exercises the right and bottom edges.
    struct draw_case {
        int32_t pixel, sw, sh;
        int64_t x0, y0;
    } cases[] = {{1, 40, 40, -3, 2}, {4, 40, 40, -3, 2}, {1, 40, 40, 5, -4}, {4, 20, 10, 10, 3}, {2, 40, 40, 0, 0}};
    for (const draw_case& c : cases) {
        SCOPED_TRACE(c.pixel * 1000 + c.x0);
        // Lines have no padding, so a column drawn past the right edge would show up at the start
        // of the next row.
        const int32_t line = c.sw * c.pixel;
        const uint32_t total = (uint32_t)(line * c.sh);
        // 256 marker bytes lie before the surface and 256 after it, so a write just outside it
        // shows as a difference.
        std::vector<uint8_t> guard(total + 512, 0xEE);
        kt::poke_bytes(SURF - 256, guard.data(), guard.size());
        surface(SURF, line, c.pixel, c.sw, c.sh);
        // Pen positions truncated towards zero give x0 and y0.
        const float x = (float)c.x0 + (c.x0 < 0 ? -0.5f : 0.5f) - m[2];
        // Undoes the bearing so that half a pixel is left over. For y0 = -4 the top comes to -4.5,
        // which truncates to -4 where rounding down would give -5; for y0 = 3 it is 3.5, which
        // gives 3.
        const float y = (float)c.y0 - (c.y0 < 0 ? 0.5f : -0.5f) + m[3];
        ASSERT_EQ(render('W', x, y), 0u);
        // The image information holds the full bitmap size even when part of it is clipped.
        EXPECT_EQ(kt::peek32(IMAGE + 4), (uint32_t)w);
        EXPECT_EQ(kt::peek32(IMAGE + 16), (uint32_t)h);
        std::vector<uint8_t> want(guard);
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++) {
                const int64_t tx = c.x0 + j, ty = c.y0 + i;
                // Pixels with zero coverage are left as they were, so the marker shows through the
                // glyph's empty parts.
                if (tx < 0 || tx >= c.sw || ty < 0 || ty >= c.sh || !cov[i * w + j]) continue;
                // Coverage replaces the pixel's first byte; the others keep the marker. With 4
                // bytes per pixel and a line of 160, column 2 of row 1 is at 256 + 160 + 8 = 424.
                want[256 + ty * line + tx * c.pixel] = cov[i * w + j];
            }
        const std::string got = kt::peek_bytes(SURF - 256, guard.size());
        ASSERT_EQ(got.size(), want.size());
        size_t diffs = 0;
        for (size_t k = 0; k < want.size(); k++) diffs += (uint8_t)got[k] != want[k];
        EXPECT_EQ(diffs, 0u);
    }
}

TEST_F(FontTest, SurfacesLeavingGuestMemoryLoseTheirRowsOutside) {
    open_memory(font_bytes());
    scale(24.0f, 24.0f);
    const std::vector<float> m = metrics('W');
    // First address past the guest memory that these calls accept; the lifetime test has a memory
    // font refused for crossing it.
    constexpr uint32_t END = 0xE0000000u;
    // The strides reach the ends of the 32-bit range, so row and column offsets exceed 32 bits or
    // run below the buffer. The checks on these cases ask that the call returns 0; what was drawn
    // is looked at afterwards, on a plain surface.
    struct surf_case {
        uint32_t buffer;
        int32_t line, pixel;
    } cases[] = {{END - 64 * 10, 64, 1},       {0x1000, -0x7FFFFFFF - 1, 1}, {END - 16, 0x7FFFFFFF, 0x7FFFFFFF},
                 {END - 64 * 10, 64, -0x40000000}, {0x00001000, 64, 0x7FFFFFFF}};
    for (const surf_case& c : cases) {
        SCOPED_TRACE(c.line);
        surface(c.buffer, c.line, c.pixel, 64, 64);
        EXPECT_EQ(render('W', 2 - m[2], 2 + m[3]), 0u);
    }
    // Rows inside keep their coverage: the first rows of a surface whose
    // later rows pass the end.
    std::vector<uint8_t> zero(640, 0);
    kt::poke_bytes(END - 640, zero.data(), zero.size());
    // Ten lines of 64 bytes fit before the end, although the surface claims 64 rows.
    surface(END - 640, 64, 1, 64, 64);
    ASSERT_EQ(render('W', 2 - m[2], 2 + m[3]), 0u);
    const std::string inside = kt::peek_bytes(END - 640, 640);
    EXPECT_NE(inside, std::string(640, '\0'));
}

// Setting such a scale and drawing with it both answer 0; the proof is that the cleared surface
// stays all zero.
TEST_F(FontTest, ScalesThatAreNotNumbersOrHugeDrawNothing) {
    open_memory(font_bytes());
    const float nan = std::nanf("");
    struct scale_case {
        float x, y;
    } cases[] = {{nan, nan}, {1e7f, 1e7f}, {-24.0f, -24.0f}, {24.0f, 1e30f}, {0.0f, 0.0f}};
    for (const scale_case& c : cases) {
        SCOPED_TRACE(c.y);
        scale(c.x, c.y);
        std::vector<uint8_t> zero(64 * 64, 0);
        kt::poke_bytes(SURF, zero.data(), zero.size());
        surface(SURF, 64, 1, 64, 64);
        EXPECT_EQ(render('W', 2, 30), 0u);
        EXPECT_EQ(kt::peek_bytes(SURF, zero.size()), std::string(zero.size(), '\0'));
    }
}

TEST_F(FontTest, FileFontsOpenThroughThePathMapping) {
    kt::TempDir dir;
    ASSERT_EQ(system(("cp " + std::string(k_font) + " '" + dir.path() + "/f.ttf'").c_str()), 0);
    ASSERT_EQ(system(("head -c 30000 " + std::string(k_font) + " > '" + dir.path() + "/cut.ttf'").c_str()), 0);
    cellfs_add_path_mapping("/fonts/", (dir.path() + "/").c_str());
    // valid tells a font with real tables from one that opens but falls back to fixed proportions.
    // A missing file and an unmapped path share one error code.
    struct file_case {
        const char* path;
        uint32_t rc;
        bool valid;
        const char* line;
    } cases[] = {
        {"/fonts/f.ttf", 0, true, "[cellFont] OpenFontFile(/fonts/f.ttf)\n"},
        {"/fonts/cut.ttf", 0, false, "[cellFont] stbtt_InitFont failed for: /fonts/cut.ttf\n"},
        {"/fonts/none.ttf", 0x80540007u, false, "[cellFont] Cannot open font file: /fonts/none.ttf\n"},
        {"/elsewhere/f.ttf", 0x80540007u, false, "[cellFont] Cannot open font file: /elsewhere/f.ttf\n"},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.path);
        kt::poke_bytes(PATH, c.path, strlen(c.path) + 1);
        // A marker: an open that fails must leave the caller's record alone.
        kt::poke32(FONT, 0xAAAAAAAAu);
        kt::StdCapture err(2);
        EXPECT_EQ(call(cellFontOpenFontFile, FONT, PATH), c.rc);
        EXPECT_NE(err.take().find(c.line), std::string::npos);
        if (c.rc != 0) {
            EXPECT_EQ(kt::peek32(FONT), 0xAAAAAAAAu);
            continue;
        }
        scale(10.0f, 40.0f);
        ASSERT_EQ(call(cellFontGetHorizontalLayout, FONT, LAYOUT), 0u);
        if (c.valid) EXPECT_NEAR(peekf(LAYOUT + 8), 40.0f, 1e-4);
        else EXPECT_FLOAT_EQ(peekf(LAYOUT + 8), 40.0f);
        // At height 40 the real baseline is about 31.90 and the fallback is 0.8 * 40 = 32, so the
        // two sources can be told apart.
        EXPECT_FLOAT_EQ(peekf(LAYOUT), c.valid ? 40.0f * 1901 / 2384 : 32.0f);
        ASSERT_EQ(call(cellFontCloseFont, FONT), 0u);
    }
    // The failed opens gave their slots back: eight fit.
    const char p[] = "/fonts/f.ttf";
    kt::poke_bytes(PATH, p, sizeof p);
    for (uint32_t i = 0; i < 8; i++) ASSERT_EQ(call(cellFontOpenFontFile, FONT + 16 * i, PATH), 0u) << i;
}

TEST_F(FontTest, SlotsRenderersAndLifetime) {
    // Eight opens fit; a ninth fails and writes no record.
    for (uint32_t i = 0; i < 8; i++) {
        ASSERT_EQ(call(cellFontOpenFontset, 0, 0, FONT + 16 * i), 0u);
        // The record's first word is the slot number, handed out in order from 0.
        EXPECT_EQ(kt::peek32(FONT + 16 * i), i);
        EXPECT_EQ(peekf(FONT + 16 * i + 8), 1.0f);
    }
    // LAYOUT is also the fifth font record, so this marker overwrites its slot number. The steps
    // below use the first two records instead.
    kt::poke32(LAYOUT, 0xAAAAAAAAu);
    EXPECT_EQ(call(cellFontOpenFontset, 0, 0, LAYOUT), 0x80540005u);
    EXPECT_EQ(kt::peek32(LAYOUT), 0xAAAAAAAAu);
    // Renderers and binding.
    ASSERT_EQ(call(cellFontCreateRenderer, 0, RENDERER), 0u);
    const uint32_t r = kt::peek32(RENDERER);
    EXPECT_EQ(call(cellFontBindRenderer, FONT, r), 0u);
    // A font that already has a renderer refuses another bind until it is unbound, even for the
    // same renderer.
    EXPECT_EQ(call(cellFontBindRenderer, FONT, r), 0x80540011u);
    EXPECT_EQ(call(cellFontUnbindRenderer, FONT), 0u);
    EXPECT_EQ(call(cellFontBindRenderer, FONT, r), 0u);
    EXPECT_EQ(call(cellFontBindRenderer, FONT + 16, 3), 0x80540002u);  // not created
    EXPECT_EQ(call(cellFontBindRenderer, FONT + 16, 4), 0x80540002u);
    // With the one created above this makes four, which is the limit the next line meets.
    for (uint32_t i = 1; i < 4; i++) ASSERT_EQ(call(cellFontCreateRenderer, 0, RENDERER), 0u);
    EXPECT_EQ(call(cellFontCreateRenderer, 0, RENDERER), 0x80540005u);
    EXPECT_EQ(call(cellFontDestroyRenderer, 4), 0x80540002u);
    EXPECT_EQ(call(cellFontDestroyRenderer, 2), 0u);
    // Lookups.
    kt::poke32(LAYOUT, 8);
    // Slot 8 is one past the last; a bad slot number and a null record get the same code.
    EXPECT_EQ(call(cellFontCloseFont, LAYOUT), 0x80540002u);
    EXPECT_EQ(call(cellFontCloseFont, 0), 0x80540002u);
    EXPECT_EQ(call(cellFontGetRenderCharGlyphMetrics, FONT, 'A', 0), 0x80540002u);
    ctx.fpr[1] = 0.5;
    EXPECT_EQ(call(cellFontSetEffectWeight, FONT), 0u);
    ASSERT_EQ(call(cellFontCloseFont, FONT), 0u);
    // The record still names its slot, but the slot is closed, so a second close is refused.
    EXPECT_EQ(call(cellFontCloseFont, FONT), 0x80540002u);
    EXPECT_EQ(call(cellFontSetEffectWeight, FONT), 0x80540002u);
    // Memory fonts must lie in guest memory.
    EXPECT_EQ(call(cellFontOpenFontMemory, FONT, 0xE0000000u - 100, 200), 0x80540002u);
    EXPECT_EQ(call(cellFontOpenFontMemory, FONT, BYTES, 0), 0x80540002u);
    // End closes everything; calls then find no library.
    EXPECT_EQ(call(cellFontInit), 0x80540004u);
    EXPECT_EQ(call(cellFontEnd), 0u);
    EXPECT_EQ(call(cellFontEnd), 0x80540003u);
    EXPECT_EQ(call(cellFontGetHorizontalLayout, FONT + 16, LAYOUT), 0x80540003u);
    EXPECT_EQ(call(cellFontOpenFontset, 0, 0, FONT), 0x80540003u);
    ASSERT_EQ(call(cellFontInit), 0u);
    // The old record outlives the restart in guest memory, but its slot was closed by the end
    // call.
    EXPECT_EQ(call(cellFontGetHorizontalLayout, FONT + 16, LAYOUT), 0x80540002u);
    EXPECT_EQ(call(cellFontCreateRenderer, 0, RENDERER), 0u);
    // Numbering starts at 0 again, so the end call released the renderers too.
    EXPECT_EQ(kt::peek32(RENDERER), 0u);
}

}  // namespace
