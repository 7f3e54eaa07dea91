// The cellUserInfo firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellUserInfo"

PS3_HLE_DEFAULT(cellUserInfoGetStat)
PS3_HLE_DEFAULT(cellUserInfoGetList)
PS3_HLE_DEFAULT(cellUserInfoSelectUser_ListSet)
PS3_HLE_DEFAULT(cellUserInfoSelectUser_ListGet)
PS3_HLE_DEFAULT(cellUserInfoEnableOverlay)
PS3_HLE_DEFAULT(cellUserInfoGetHomeDir)
