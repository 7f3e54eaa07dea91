// The cellCamera firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellCamera"

PS3_HLE_DEFAULT(cellCameraInit)
PS3_HLE_DEFAULT(cellCameraEnd)
PS3_HLE_DEFAULT(cellCameraOpenEx)
PS3_HLE_DEFAULT(cellCameraOpen)
PS3_HLE_DEFAULT(cellCameraGetBufferSize)
PS3_HLE_DEFAULT(cellCameraClose)
PS3_HLE_DEFAULT(cellCameraReset)
PS3_HLE_DEFAULT(cellCameraStart)
PS3_HLE_DEFAULT(cellCameraStop)
PS3_HLE_DEFAULT(cellCameraRead)
PS3_HLE_DEFAULT(cellCameraReadEx)
PS3_HLE_DEFAULT(cellCameraIsAvailable)
PS3_HLE_DEFAULT(cellCameraIsAttached)
PS3_HLE_DEFAULT(cellCameraIsOpen)
PS3_HLE_DEFAULT(cellCameraIsStarted)
PS3_HLE_DEFAULT(cellCameraGetType)
PS3_HLE_DEFAULT(cellCameraSetAttribute)
PS3_HLE_DEFAULT(cellCameraGetAttribute)
PS3_HLE_DEFAULT(cellCameraSetNotifyCallback)
PS3_HLE_DEFAULT(cellCameraRemoveNotifyCallback)
PS3_HLE_DEFAULT(cellCameraSetNotifyEventQueue2)
PS3_HLE_DEFAULT(cellCameraRemoveNotifyEventQueue2)
