// The cellSysmodule firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellSysmodule"

PS3_HLE_DEFAULT(cellSysmoduleInitialize)
PS3_HLE_DEFAULT(cellSysmoduleFinalize)
PS3_HLE_DEFAULT(cellSysmoduleLoadModule)
PS3_HLE_DEFAULT(cellSysmoduleUnloadModule)
PS3_HLE_DEFAULT(cellSysmoduleIsLoaded)
PS3_HLE_DEFAULT(cellSysmoduleIsLoadedEx)
PS3_HLE_DEFAULT(cellSysmoduleLoadModuleEx)
PS3_HLE_DEFAULT(cellSysmoduleUnloadModuleEx)
