// The cellMsgDialog firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellMsgDialog"

PS3_HLE_DEFAULT(cellMsgDialogOpen2)
PS3_HLE_DEFAULT(cellMsgDialogOpen)
PS3_HLE_DEFAULT(cellMsgDialogClose)
PS3_HLE_DEFAULT(cellMsgDialogAbort)
PS3_HLE_DEFAULT(cellMsgDialogProgressBarSetMsg)
PS3_HLE_DEFAULT(cellMsgDialogProgressBarReset)
PS3_HLE_DEFAULT(cellMsgDialogProgressBarInc)
PS3_HLE_DEFAULT(cellMsgDialog_tick)
