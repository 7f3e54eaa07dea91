// The cellResc firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellResc"

PS3_HLE_DEFAULT(cellRescInit)
PS3_HLE_DEFAULT(cellRescExit)
PS3_HLE_DEFAULT(cellRescSetDisplayMode)
PS3_HLE_DEFAULT(cellRescGetNumColorBuffers)
PS3_HLE_DEFAULT(cellRescGetBufferSize)
PS3_HLE_DEFAULT(cellRescSetBufferAddress)
PS3_HLE_DEFAULT(cellRescSetSrc)
PS3_HLE_DEFAULT(cellRescSetDsts)
PS3_HLE_DEFAULT(cellRescSetConvertAndFlip)
PS3_HLE_DEFAULT(cellRescSetFlipHandler)
PS3_HLE_DEFAULT(cellRescSetVBlankHandler)
PS3_HLE_DEFAULT(cellRescGetDisplayMode)
PS3_HLE_DEFAULT(cellRescGetLastFlipTime)
PS3_HLE_DEFAULT(cellRescResetFlipStatus)
PS3_HLE_DEFAULT(cellRescGetFlipStatus)
PS3_HLE_DEFAULT(cellRescSetPalInterpolateDropFlexRatio)
PS3_HLE_DEFAULT(cellRescCreateInterlaceTable)
PS3_HLE_DEFAULT(cellRescAdjustAspectRatio)
