// The cellSubdisplay firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellSubdisplay"

PS3_HLE_DEFAULT(cellSubdisplayInit)
PS3_HLE_DEFAULT(cellSubdisplayEnd)
PS3_HLE_DEFAULT(cellSubdisplayStart)
PS3_HLE_DEFAULT(cellSubdisplayStop)
PS3_HLE_DEFAULT(cellSubdisplayGetRequiredMemory)
PS3_HLE_DEFAULT(cellSubdisplayGetTouchData)
PS3_HLE_DEFAULT(cellSubdisplayIsConnected)
