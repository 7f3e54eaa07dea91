// The cellVideoOut firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellVideoOut"

PS3_HLE_DEFAULT(cellVideoOut_set_resolution)
PS3_HLE_DEFAULT(cellVideoOutGetState)
PS3_HLE_DEFAULT(cellVideoOutGetResolution)
PS3_HLE_DEFAULT(cellVideoOutConfigure)
PS3_HLE_DEFAULT(cellVideoOutGetConfiguration)
PS3_HLE_DEFAULT(cellVideoOutGetDeviceInfo)
PS3_HLE_DEFAULT(cellVideoOutGetNumberOfDevice)
PS3_HLE_DEFAULT(cellVideoOutGetResolutionAvailability)
