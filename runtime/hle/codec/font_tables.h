// Bounds checks of a TrueType font's structure, for stb_truetype, which
// follows the font's own offsets without checking them.
#pragma once

#include <cstdint>

// True when the font (or the first font of a collection) in `size` bytes
// has a table directory inside them, every table inside them, and the
// tables stb_truetype reads (head, hhea, maxp, hmtx, cmap, and loca with
// glyf for outlines that are not CFF) at least as long as what it reads of
// them: every loca entry inside glyf, every cmap subtable inside cmap.
bool font_tables_ok(const uint8_t* bytes, uint64_t size);
