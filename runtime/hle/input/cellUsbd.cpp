// The cellUsbd firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellUsbd"

PS3_HLE_DEFAULT(cellUsbdInit)
PS3_HLE_DEFAULT(cellUsbdEnd)
PS3_HLE_DEFAULT(cellUsbdRegisterLdd)
PS3_HLE_DEFAULT(cellUsbdUnregisterLdd)
PS3_HLE_DEFAULT(cellUsbdGetDeviceList)
PS3_HLE_DEFAULT(cellUsbdOpenPipe)
PS3_HLE_DEFAULT(cellUsbdClosePipe)
PS3_HLE_DEFAULT(cellUsbdBulkTransfer)
PS3_HLE_DEFAULT(cellUsbdControlTransfer)
