// The cellAtrac firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellAtrac"

PS3_HLE_DEFAULT(cellAtracSetDataAndGetMemSize)
PS3_HLE_DEFAULT(cellAtracCreateDecoder)
PS3_HLE_DEFAULT(cellAtracCreateDecoderExt)
PS3_HLE_DEFAULT(cellAtracDeleteDecoder)
PS3_HLE_DEFAULT(cellAtracDecode)
PS3_HLE_DEFAULT(cellAtracGetRemainFrame)
PS3_HLE_DEFAULT(cellAtracGetChannel)
PS3_HLE_DEFAULT(cellAtracGetMaxSample)
PS3_HLE_DEFAULT(cellAtracGetNextSample)
PS3_HLE_DEFAULT(cellAtracGetSoundInfo)
PS3_HLE_DEFAULT(cellAtracGetNextDecodePosition)
PS3_HLE_DEFAULT(cellAtracGetBitrate)
PS3_HLE_DEFAULT(cellAtracGetLoopInfo)
PS3_HLE_DEFAULT(cellAtracSetLoopNum)
PS3_HLE_DEFAULT(cellAtracResetPlayPosition)
