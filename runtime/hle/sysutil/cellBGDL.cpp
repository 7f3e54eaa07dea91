// The cellBGDL firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellBGDL"

PS3_HLE_DEFAULT(cellBgdlInit)
PS3_HLE_DEFAULT(cellBgdlTerm)
PS3_HLE_DEFAULT(cellBgdlGetInfo)
PS3_HLE_DEFAULT(cellBgdlGetList)
PS3_HLE_DEFAULT(cellBgdlStartDownload)
PS3_HLE_DEFAULT(cellBgdlPauseDownload)
PS3_HLE_DEFAULT(cellBgdlResumeDownload)
PS3_HLE_DEFAULT(cellBgdlCancelDownload)
