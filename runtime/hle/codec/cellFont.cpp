// The cellFont firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellFont"

PS3_HLE_DEFAULT(cellFontInit)
PS3_HLE_DEFAULT(cellFontInitializeWithRevision)
PS3_HLE_DEFAULT(cellFontEnd)
PS3_HLE_DEFAULT(cellFontOpenFontFile)
PS3_HLE_DEFAULT(cellFontOpenFontMemory)
PS3_HLE_DEFAULT(cellFontOpenFontset)
PS3_HLE_DEFAULT(cellFontCloseFont)
PS3_HLE_DEFAULT(cellFontSetFontOpenMode)
PS3_HLE_DEFAULT(cellFontCreateRenderer)
PS3_HLE_DEFAULT(cellFontDestroyRenderer)
PS3_HLE_DEFAULT(cellFontBindRenderer)
PS3_HLE_DEFAULT(cellFontUnbindRenderer)
PS3_HLE_DEFAULT(cellFontSetScalePixel)
PS3_HLE_DEFAULT(cellFontSetEffectWeight)
PS3_HLE_DEFAULT(cellFontSetEffectSlant)
PS3_HLE_DEFAULT(cellFontGetHorizontalLayout)
PS3_HLE_DEFAULT(cellFontGetRenderCharGlyphMetrics)
PS3_HLE_DEFAULT(cellFontGetRenderCharGlyphMetricsVertical)
PS3_HLE_DEFAULT(cellFontRenderCharGlyphImage)
PS3_HLE_DEFAULT(cellFontSetupRenderScalePixel)
