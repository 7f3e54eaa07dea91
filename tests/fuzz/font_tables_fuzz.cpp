// Fuzz target of the font checks: each input is a whole font file. What
// passes font_tables_ok goes on to stb_truetype as cellFont hands it over,
// and every glyph of a few characters that passes font_glyph_ok is
// measured and rasterised as cellFont does it (font_glyph_bitmap). The bytes are a heap block of exactly the
// input's size, so a sanitizer build sees any read past them.
#include <stb_truetype.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/hle/codec/font_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    font_layout layout;
    if (!font_tables_ok(bytes.data(), size, &layout)) return 0;
    stbtt_fontinfo info;
    const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), 0);
    if (offset < 0 || !stbtt_InitFont(&info, bytes.data(), offset)) return 0;
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    const float s = 24.0f / (float)(ascent - descent);
    for (int code : {0x41, 0x67, 0x20, 0xE9, 0x3042, 0x10FFFD}) {
        const int g = stbtt_FindGlyphIndex(&info, code);
        if (g == 0 || !font_glyph_ok(&layout, bytes.data(), (uint32_t)g)) continue;
        int advance = 0, lsb = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0, w = 0, h = 0, dx = 0, dy = 0;
        stbtt_GetGlyphHMetrics(&info, g, &advance, &lsb);
        stbtt_GetGlyphBox(&info, g, &x0, &y0, &x1, &y1);
        free(font_glyph_bitmap(&info, g, s, 256, &w, &h, &dx, &dy));
    }
    return 0;
}
