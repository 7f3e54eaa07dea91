// The cellMouse firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellMouse"

PS3_HLE_DEFAULT(cellMouse_moveEvent)
PS3_HLE_DEFAULT(cellMouse_buttonEvent)
PS3_HLE_DEFAULT(cellMouse_wheelEvent)
PS3_HLE_DEFAULT(cellMouseInit)
PS3_HLE_DEFAULT(cellMouseEnd)
PS3_HLE_DEFAULT(cellMouseGetData)
PS3_HLE_DEFAULT(cellMouseGetDataList)
PS3_HLE_DEFAULT(cellMouseGetInfo)
PS3_HLE_DEFAULT(cellMouseSetTabletMode)
PS3_HLE_DEFAULT(cellMouseClearBuf)
