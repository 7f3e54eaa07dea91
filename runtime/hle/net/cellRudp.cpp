// The cellRudp firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellRudp"

PS3_HLE_DEFAULT(cellRudpInit)
PS3_HLE_DEFAULT(cellRudpEnd)
PS3_HLE_DEFAULT(cellRudpCreateContext)
PS3_HLE_DEFAULT(cellRudpDestroyContext)
PS3_HLE_DEFAULT(cellRudpBind)
PS3_HLE_DEFAULT(cellRudpConnect)
PS3_HLE_DEFAULT(cellRudpClose)
PS3_HLE_DEFAULT(cellRudpSend)
PS3_HLE_DEFAULT(cellRudpRecv)
PS3_HLE_DEFAULT(cellRudpGetState)
PS3_HLE_DEFAULT(cellRudpFlush)
PS3_HLE_DEFAULT(cellRudpPoll)
