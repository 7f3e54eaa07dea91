// The cellPhotoExport firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellPhotoExport"

PS3_HLE_DEFAULT(cellPhotoExportInit)
PS3_HLE_DEFAULT(cellPhotoExportEnd)
PS3_HLE_DEFAULT(cellPhotoExportStart)
