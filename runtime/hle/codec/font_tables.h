// Bounds checks of a TrueType font's structure, for stb_truetype, which
// follows the font's own offsets without checking them.
#pragma once

#include <cstdint>

struct stbtt_fontinfo;

// Where a checked font keeps its glyph outlines.
struct font_layout {
    uint64_t loca, glyf, glyf_length;
    uint32_t glyphs;
    bool long_loca;
};

// True when the font (or the first font of a collection) in `size` bytes
// has a table directory inside them, every table inside them, and the
// tables stb_truetype reads (head, hhea, maxp, hmtx, cmap, loca and glyf:
// outlines in CFF are refused) at least as long as what it reads of
// them: every loca entry inside glyf, the character map it uses inside
// cmap and of a format it reads. Fills the layout of its outlines.
bool font_tables_ok(const uint8_t* bytes, uint64_t size, font_layout* layout);

// True when the outline of a glyph of a checked font holds everything
// stb_truetype reads of it: a box that is not inverted; for a simple glyph
// its contour ends, instructions, flags and coordinates; for a composite
// one each component record, with X and Y offsets (stb_truetype takes no
// other kind), and each component glyph in turn, at most 8 levels deep so
// that a cycle of components cannot recurse without end. The glyph must be one of the
// font's (a character map may name any index); a component past them has
// no outline and is fine.
bool font_glyph_ok(const font_layout* layout, const uint8_t* bytes, uint32_t glyph);

// The 8-bit coverage of a glyph at scale s, as stb_truetype's
// stbtt_GetGlyphBitmapSubpixel gives it, in a bitmap that holds every
// point of the outline: stb_truetype sizes its bitmap by the glyph's box
// alone and its rasteriser does not clip points outside it, which some
// fonts' glyphs have. (*dx, *dy) is the bitmap's top-left corner relative to
// the box's; null, with nothing allocated, when the glyph has no outline or
// a side would exceed `max_side`. Freed with free().
uint8_t* font_glyph_bitmap(const stbtt_fontinfo* info, int glyph, float s, int max_side, int* w, int* h, int* dx,
                           int* dy);
