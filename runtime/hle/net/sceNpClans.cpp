// The sceNpClans firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "sceNpClans"

PS3_HLE_DEFAULT(sceNpClansInit)
PS3_HLE_DEFAULT(sceNpClansTerm)
PS3_HLE_DEFAULT(sceNpClansCreateClan)
PS3_HLE_DEFAULT(sceNpClansLeaveClan)
PS3_HLE_DEFAULT(sceNpClansJoinClan)
PS3_HLE_DEFAULT(sceNpClansGetClanInfo)
PS3_HLE_DEFAULT(sceNpClansSearchByName)
PS3_HLE_DEFAULT(sceNpClansGetMemberList)
PS3_HLE_DEFAULT(sceNpClansAbortRequest)
PS3_HLE_DEFAULT(sceNpClansCheckCallback)
