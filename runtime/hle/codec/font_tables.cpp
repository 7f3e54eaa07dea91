// TrueType structure checks (font_tables.h). All offsets are 64-bit sums of
// 32-bit fields, so no value of the font can wrap them.
#include "runtime/hle/codec/font_tables.h"

#include <stb_truetype.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct table {
    uint64_t offset = 0, length = 0;
    bool seen = false;   // the first record of its tag, which stb_truetype takes
    bool found = false;  // present to stb_truetype
};

uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// A cmap subtable at `at` (inside cmap, which ends at `end`) holds all
// that stb_truetype reads of it for its format.
bool cmap_subtable_ok(const uint8_t* b, uint64_t at, uint64_t end) {
    if (at + 4 > end) return false;
    const uint32_t format = be16(b + at);
    uint64_t length = 0;
    if (format == 12 || format == 13) {
        if (at + 16 > end) return false;
        length = be32(b + at + 4);
        return at + length <= end && 16 + 12 * (uint64_t)be32(b + at + 12) <= length;
    }
    length = be16(b + at + 2);
    if (at + length > end) return false;
    if (format == 0) return length >= 262;
    if (format == 6) return length >= 10 && 10 + 2 * (uint64_t)be16(b + at + 8) <= length;
    if (format != 4) return false;  // stb_truetype reads no other format
    if (length < 14) return false;
    const uint64_t segs = be16(b + at + 6) / 2;
    if (segs == 0 || 16 + 8 * segs > length) return false;
    // stb_truetype's binary search over the segments steps by the header's
    // range shift and search range: the furthest segment it can reach must
    // be one of them.
    uint64_t reach = be16(b + at + 12) / 2, range = be16(b + at + 8) / 2;
    for (uint64_t k = be16(b + at + 10); k > 0 && range > 0; k--) {
        range >>= 1;
        reach += range;
    }
    if (reach >= segs) return false;
    const uint64_t ends = at + 14, starts = ends + 2 * segs + 2, ranges = starts + 4 * segs;
    for (uint64_t i = 0; i < segs; i++) {
        const uint64_t ro = be16(b + ranges + 2 * i);
        if (ro == 0) continue;
        const uint64_t first = be16(b + starts + 2 * i), last = be16(b + ends + 2 * i);
        // The glyph of code c is read at range entry + ro + 2 (c - first).
        if (last >= first && ranges + 2 * i + ro + 2 * (last - first) + 2 > at + length) return false;
    }
    return true;
}

// The byte range of a glyph's outline (from its loca entries, which
// font_tables_ok found rising and inside glyf); length 0 without outline.
void glyph_range(const font_layout* l, const uint8_t* b, uint32_t glyph, uint64_t* at, uint64_t* length) {
    *at = *length = 0;
    if (glyph >= l->glyphs) return;
    const uint8_t* e = b + l->loca + (uint64_t)glyph * (l->long_loca ? 4 : 2);
    const uint64_t g1 = l->long_loca ? be32(e) : 2 * (uint64_t)be16(e);
    const uint64_t g2 = l->long_loca ? be32(e + 4) : 2 * (uint64_t)be16(e + 2);
    *at = l->glyf + g1;
    *length = g2 - g1;
}

bool glyph_outline_ok(const font_layout* l, const uint8_t* b, uint32_t glyph, int depth) {
    uint64_t at = 0, length = 0;
    glyph_range(l, b, glyph, &at, &length);
    if (length == 0) return true;
    const uint8_t* g = b + at;
    const int16_t contours = (int16_t)be16(g);
    // The box sizes the bitmap: an inverted one gives negative sides.
    if ((int16_t)be16(g + 2) > (int16_t)be16(g + 6) || (int16_t)be16(g + 4) > (int16_t)be16(g + 8)) return false;
    if (contours == 0) return true;
    if (contours > 0) {
        uint64_t p = 10 + 2 * (uint64_t)contours;
        if (p + 2 > length) return false;
        const uint64_t points = be16(g + p - 2) + 1;
        // Each contour ends past the one before: stb_truetype sizes its
        // vertices by the last end and reads one start for each contour.
        for (uint64_t k = 1; k < (uint64_t)contours; k++)
            if (be16(g + 10 + 2 * k) <= be16(g + 8 + 2 * k)) return false;
        p += 2 + be16(g + p);
        uint64_t coords = 0;
        uint8_t last_flag = 0;
        for (uint64_t i = 0; i < points;) {
            if (p >= length) return false;
            const uint8_t flag = last_flag = g[p++];
            uint64_t times = 1;
            if (flag & 8) {
                if (p >= length) return false;
                times += g[p++];
            }
            // A repeat past the last point is not read.
            if (times > points - i) times = points - i;
            coords += times * ((flag & 2 ? 1 : flag & 16 ? 0 : 2) + (flag & 4 ? 1 : flag & 32 ? 0 : 2));
            i += times;
        }
        // A last contour of one point off the curve makes stb_truetype read
        // the point after it, past its vertices.
        const uint64_t last_start = contours > 1 ? be16(g + 8 + 2 * (uint64_t)contours) + 1u : 0;
        if (last_start == points - 1 && !(last_flag & 1)) return false;
        return p + coords <= length;
    }
    if (depth == 0) return false;
    for (uint64_t p = 10;;) {
        if (p + 4 > length) return false;
        const uint32_t flags = be16(g + p), component = be16(g + p + 2);
        if (!(flags & 2)) return false;
        p += 4 + (flags & 1 ? 4 : 2) + (flags & 8 ? 2 : flags & 0x40 ? 4 : flags & 0x80 ? 8 : 0);
        if (p > length || !glyph_outline_ok(l, b, component, depth - 1)) return false;
        if (!(flags & 0x20)) return true;
    }
}

}  // namespace

bool font_glyph_ok(const font_layout* l, const uint8_t* b, uint32_t glyph) {
    // A character map may name any glyph index; the metrics are read for
    // the font's own glyphs only.
    if (glyph >= l->glyphs) return false;
    return glyph_outline_ok(l, b, glyph, 8);
}

bool font_tables_ok(const uint8_t* b, uint64_t size, font_layout* layout) {
    if (!b || size < 12) return false;
    uint64_t dir = 0;
    if (memcmp(b, "ttcf", 4) == 0) {
        if (size < 16 || be32(b + 8) == 0) return false;
        dir = be32(b + 12);
    }
    if (dir + 12 > size) return false;
    const uint64_t count = be16(b + dir + 4);
    if (dir + 12 + 16 * count > size) return false;
    table head, hhea, maxp, hmtx, cmap, loca, glyf;
    struct wanted {
        const char* tag;
        table* t;
    } wanted_tables[] = {{"head", &head}, {"hhea", &hhea}, {"maxp", &maxp}, {"hmtx", &hmtx},
                         {"cmap", &cmap}, {"loca", &loca}, {"glyf", &glyf}};
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t* rec = b + dir + 12 + 16 * i;
        table t;
        t.offset = be32(rec + 8);
        t.length = be32(rec + 12);
        // stb_truetype takes a table at offset 0 as missing.
        t.seen = true;
        t.found = t.offset != 0;
        if (t.offset + t.length > size) return false;
        for (const wanted& w : wanted_tables)
            if (memcmp(rec, w.tag, 4) == 0 && !w.t->seen) *w.t = t;
    }
    if (!head.found || head.length < 54 || !hhea.found || hhea.length < 36 || !maxp.found || maxp.length < 6 ||
        !hmtx.found || !cmap.found || cmap.length < 4)
        return false;
    // The scale divides by ascent - descent.
    const int16_t ascent = (int16_t)be16(b + hhea.offset + 4), descent = (int16_t)be16(b + hhea.offset + 6);
    if (ascent - descent <= 0) return false;
    const uint64_t glyphs = be16(b + maxp.offset + 4), long_metrics = be16(b + hhea.offset + 34);
    if (long_metrics == 0) return false;
    const uint64_t short_metrics = glyphs > long_metrics ? glyphs - long_metrics : 0;
    if (4 * long_metrics + 2 * short_metrics > hmtx.length) return false;
    // The character map stb_truetype uses: the last Unicode one, or
    // Microsoft's Unicode BMP or full one.
    const uint64_t subtables = be16(b + cmap.offset + 2);
    if (4 + 8 * subtables > cmap.length) return false;
    uint64_t chosen = 0;
    for (uint64_t i = 0; i < subtables; i++) {
        const uint8_t* rec = b + cmap.offset + 4 + 8 * i;
        const uint32_t platform = be16(rec), encoding = be16(rec + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))
            chosen = cmap.offset + be32(rec + 4);
    }
    if (!chosen || !cmap_subtable_ok(b, chosen, cmap.offset + cmap.length)) return false;
    *layout = font_layout{};
    layout->glyphs = (uint32_t)glyphs;
    // Outlines in CFF are refused: stb_truetype reads them without knowing
    // the table's end.
    if (!loca.found || !glyf.found) return false;
    const bool long_loca = be16(b + head.offset + 50) != 0;
    layout->loca = loca.offset;
    layout->glyf = glyf.offset;
    layout->glyf_length = glyf.length;
    layout->long_loca = long_loca;
    const uint64_t entry = long_loca ? 4 : 2;
    if ((glyphs + 1) * entry > loca.length) return false;
    uint64_t prev = 0;
    for (uint64_t g = 0; g <= glyphs; g++) {
        const uint8_t* e = b + loca.offset + g * entry;
        const uint64_t at = long_loca ? be32(e) : 2 * (uint64_t)be16(e);
        // Offsets rise; a glyph with an outline has at least its header.
        if (at > glyf.length || at < prev || (at > prev && at - prev < 10)) return false;
        prev = at;
    }
    return true;
}

uint8_t* font_glyph_bitmap(const stbtt_fontinfo* info, int glyph, float s, int max_side, int* w, int* h, int* dx,
                           int* dy) {
    *w = *h = *dx = *dy = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!stbtt_GetGlyphBox(info, glyph, &x0, &y0, &x1, &y1)) return nullptr;
    stbtt_vertex* v = nullptr;
    const int n = stbtt_GetGlyphShape(info, glyph, &v);
    int bx0 = x0, by0 = y0, bx1 = x1, by1 = y1;
    auto extend = [&](int x, int y) {
        bx0 = x < bx0 ? x : bx0;
        bx1 = x > bx1 ? x : bx1;
        by0 = y < by0 ? y : by0;
        by1 = y > by1 ? y : by1;
    };
    for (int i = 0; i < n; i++) {
        extend(v[i].x, v[i].y);
        if (v[i].type == STBTT_vcurve) extend(v[i].cx, v[i].cy);
        if (v[i].type == STBTT_vcubic) {
            extend(v[i].cx, v[i].cy);
            extend(v[i].cx1, v[i].cy1);
        }
    }
    // The corners as stbtt_GetGlyphBitmapBoxSubpixel rounds them.
    const int ix0 = (int)floorf((float)bx0 * s), iy0 = (int)floorf((float)-by1 * s);
    const int ix1 = (int)ceilf((float)bx1 * s), iy1 = (int)ceilf((float)-by0 * s);
    const int gw = ix1 - ix0, gh = iy1 - iy0;
    uint8_t* pixels = nullptr;
    if (n > 0 && gw > 0 && gh > 0 && gw <= max_side && gh <= max_side)
        pixels = static_cast<uint8_t*>(calloc((size_t)gw * (size_t)gh, 1));
    if (pixels) {
        stbtt__bitmap bitmap = {gw, gh, gw, pixels};
        stbtt_Rasterize(&bitmap, 0.35f, v, n, s, s, 0, 0, ix0, iy0, 1, nullptr);
        *w = gw;
        *h = gh;
        *dx = ix0 - (int)floorf((float)x0 * s);
        *dy = iy0 - (int)floorf((float)-y1 * s);
    }
    stbtt_FreeShape(info, v);
    return pixels;
}
