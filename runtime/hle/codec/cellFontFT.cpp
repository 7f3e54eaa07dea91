// The cellFontFT firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellFontFT"

PS3_HLE_DEFAULT(cellFontFTInit)
PS3_HLE_DEFAULT(cellFontFTEnd)
PS3_HLE_DEFAULT(cellFontFTOpenFontFile)
PS3_HLE_DEFAULT(cellFontFTOpenFontMemory)
PS3_HLE_DEFAULT(cellFontFTCloseFont)
PS3_HLE_DEFAULT(cellFontFTSetFontSize)
PS3_HLE_DEFAULT(cellFontFTGetFontMetrics)
PS3_HLE_DEFAULT(cellFontFTGetGlyphMetrics)
PS3_HLE_DEFAULT(cellFontFTRenderGlyph)
PS3_HLE_DEFAULT(cellFontFTGetCharGlyphCode)
PS3_HLE_DEFAULT(cellFontFTGetKerning)
