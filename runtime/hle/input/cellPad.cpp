// The cellPad firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellPad"

PS3_HLE_DEFAULT(cellPadInit)
PS3_HLE_DEFAULT(cellPadEnd)
PS3_HLE_DEFAULT(cellPad_poll)
PS3_HLE_DEFAULT(cellPad_replay_cursor)
PS3_HLE_DEFAULT(cellPadGetData)
PS3_HLE_DEFAULT(cellPadGetInfo)
PS3_HLE_DEFAULT(cellPadGetInfo2)
PS3_HLE_DEFAULT(cellPadPeriphGetInfo)
PS3_HLE_DEFAULT(cellPadSetPortSetting)
PS3_HLE_DEFAULT(cellPadInfoPressMode)
PS3_HLE_DEFAULT(cellPadSetPressMode)
PS3_HLE_DEFAULT(cellPadGetCapabilityInfo)
PS3_HLE_DEFAULT(cellPadSetActDirect)
PS3_HLE_DEFAULT(cellPadClearBuf)
