// The cellMic firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellMic"

PS3_HLE_DEFAULT(cellMicInit)
PS3_HLE_DEFAULT(cellMicEnd)
PS3_HLE_DEFAULT(cellMicOpen)
PS3_HLE_DEFAULT(cellMicClose)
PS3_HLE_DEFAULT(cellMicStart)
PS3_HLE_DEFAULT(cellMicStop)
PS3_HLE_DEFAULT(cellMicRead)
PS3_HLE_DEFAULT(cellMicGetDeviceAttr)
PS3_HLE_DEFAULT(cellMicIsAttached)
PS3_HLE_DEFAULT(cellMicIsOpen)
PS3_HLE_DEFAULT(cellMicGetType)
PS3_HLE_DEFAULT(cellMicSetNotifyCallback)
PS3_HLE_DEFAULT(cellMicGetSignalState)
PS3_HLE_DEFAULT(cellMicSetSignalAttr)
PS3_HLE_DEFAULT(cellMicGetDeviceGUID)
