// The cellRemotePlay firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellRemotePlay"

PS3_HLE_DEFAULT(cellRemotePlayInit)
PS3_HLE_DEFAULT(cellRemotePlayEnd)
PS3_HLE_DEFAULT(cellRemotePlayIsAvailable)
PS3_HLE_DEFAULT(cellRemotePlayGetStatus)
