// The cellScreenshot firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellScreenshot"

PS3_HLE_DEFAULT(cellScreenShotEnable)
PS3_HLE_DEFAULT(cellScreenShotDisable)
PS3_HLE_DEFAULT(cellScreenShotSetParameter)
PS3_HLE_DEFAULT(cellScreenShotSetOverlayImage)
