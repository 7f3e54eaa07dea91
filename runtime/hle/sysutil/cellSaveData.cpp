// The cellSaveData firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/cellSaveData.h"

#define PS3_HLE_LIBRARY "cellSaveData"

PS3_HLE_DEFAULT(cellSaveData_set_scratch_region)
PS3_HLE_DEFAULT(cellSaveDataListSave2)
PS3_HLE_DEFAULT(cellSaveDataListLoad2)
PS3_HLE_DEFAULT(cellSaveDataFixedSave2)
PS3_HLE_DEFAULT(cellSaveDataFixedLoad2)
PS3_HLE_DEFAULT(cellSaveDataListAutoLoad)
PS3_HLE_DEFAULT(cellSaveDataListAutoSave)
PS3_HLE_DEFAULT(cellSaveDataAutoSave2)
PS3_HLE_DEFAULT(cellSaveDataAutoLoad2)
PS3_HLE_DEFAULT(cellSaveDataDelete2)
PS3_HLE_DEFAULT(cellSaveDataFixedDelete)
PS3_HLE_DEFAULT(cellSaveDataListDelete)
PS3_HLE_DEFAULT(cellSaveDataListSave)
PS3_HLE_DEFAULT(cellSaveDataListLoad)
PS3_HLE_DEFAULT(cellSaveDataFixedSave)
PS3_HLE_DEFAULT(cellSaveDataFixedLoad)
PS3_HLE_DEFAULT(cellSaveDataAutoSave)
PS3_HLE_DEFAULT(cellSaveDataAutoLoad)
PS3_HLE_DEFAULT(cellSaveDataDelete)
PS3_HLE_DEFAULT(cellSaveDataUserAutoSave)
PS3_HLE_DEFAULT_AS(hle_cellSaveData_register_ctx_handlers, cellSaveData_register_ctx_handlers)
PS3_HLE_DEFAULT(cellSaveDataUserAutoLoad)

// The context row of cellSaveDataListAutoLoad.
PS3_HLE_CTX_DEFAULT(ps3_savedata_list_auto_load)

// Provisional: the automatic save and load calls come with the save-data
// library.
void cellSaveData_register_ctx_handlers(void) {}
