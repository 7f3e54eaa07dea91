// The cellDmux firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellDmux"

PS3_HLE_DEFAULT(cellDmuxOpen)
PS3_HLE_DEFAULT(cellDmuxClose)
PS3_HLE_DEFAULT(cellDmuxEnableEs)
PS3_HLE_DEFAULT(cellDmuxDisableEs)
PS3_HLE_DEFAULT(cellDmuxSetStream)
PS3_HLE_DEFAULT(cellDmuxResetStream)
PS3_HLE_DEFAULT(cellDmuxResetStreamAndWaitDone)
PS3_HLE_DEFAULT(cellDmuxGetAu)
PS3_HLE_DEFAULT(cellDmuxPeekAu)
PS3_HLE_DEFAULT(cellDmuxReleaseAu)
PS3_HLE_DEFAULT(cellDmuxFlushEs)
