// The sceNpTrophy firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "sceNpTrophy"

PS3_HLE_DEFAULT(sceNpTrophySetStoragePath)
PS3_HLE_DEFAULT(sceNpTrophyInit)
PS3_HLE_DEFAULT(sceNpTrophyTerm)
PS3_HLE_DEFAULT(sceNpTrophyCreateContext)
PS3_HLE_DEFAULT(sceNpTrophyDestroyContext)
PS3_HLE_DEFAULT(sceNpTrophyCreateHandle)
PS3_HLE_DEFAULT(sceNpTrophyDestroyHandle)
PS3_HLE_DEFAULT(sceNpTrophyRegisterContext)
PS3_HLE_DEFAULT(sceNpTrophyGetRequiredDiskSpace)
PS3_HLE_DEFAULT(sceNpTrophyGetGameInfo)
PS3_HLE_DEFAULT(sceNpTrophyGetTrophyInfo)
PS3_HLE_DEFAULT(sceNpTrophyUnlockTrophy)
PS3_HLE_DEFAULT(sceNpTrophyGetTrophyUnlockState)
PS3_HLE_DEFAULT(sceNpTrophyGetGameProgress)
