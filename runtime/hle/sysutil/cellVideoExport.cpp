// The cellVideoExport firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellVideoExport"

PS3_HLE_DEFAULT(cellVideoExportInit)
PS3_HLE_DEFAULT(cellVideoExportEnd)
PS3_HLE_DEFAULT(cellVideoExportStart)
PS3_HLE_DEFAULT(cellVideoExportAbort)
PS3_HLE_DEFAULT(cellVideoExportGetProgress)
