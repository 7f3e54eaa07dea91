// The cellKb firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellKb"

PS3_HLE_DEFAULT(cellKb_keyEvent)
PS3_HLE_DEFAULT(cellKbInit)
PS3_HLE_DEFAULT(cellKbEnd)
PS3_HLE_DEFAULT(cellKbGetData)
PS3_HLE_DEFAULT(cellKbGetInfo)
PS3_HLE_DEFAULT(cellKbSetReadMode)
PS3_HLE_DEFAULT(cellKbSetCodeType)
PS3_HLE_DEFAULT(cellKbClearBuf)
