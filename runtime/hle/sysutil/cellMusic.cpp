// The cellMusic firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellMusic"

PS3_HLE_DEFAULT(cellMusicDecodeInit)
PS3_HLE_DEFAULT(cellMusicDecodeFinish)
PS3_HLE_DEFAULT(cellMusicDecodeSetDecodeCommand)
PS3_HLE_DEFAULT(cellMusicDecodeGetDecodeStatus)
PS3_HLE_DEFAULT(cellMusicDecodeRead)
PS3_HLE_DEFAULT(cellMusicDecodeGetSelectionContext)
PS3_HLE_DEFAULT(cellMusicDecodeSetSelectionContext)
PS3_HLE_DEFAULT(cellMusicDecode2Init)
PS3_HLE_DEFAULT(cellMusicDecode2Finalize)
PS3_HLE_DEFAULT(cellMusicDecode2SetDecodeCommand)
PS3_HLE_DEFAULT(cellMusicDecode2GetDecodeStatus)
PS3_HLE_DEFAULT(cellMusicDecode2Read)
PS3_HLE_DEFAULT(cellMusicDecode2GetInfo)
PS3_HLE_DEFAULT(cellMusicDecode2GetSelectionContext)
PS3_HLE_DEFAULT(cellMusicDecode2SetSelectionContext)
PS3_HLE_DEFAULT(cellMusicExportInit)
PS3_HLE_DEFAULT(cellMusicExportEnd)
PS3_HLE_DEFAULT(cellMusicExportStart)
PS3_HLE_DEFAULT(cellMusicExportGetProgress)
