// The sceNp firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "sceNp"

PS3_HLE_DEFAULT(sceNpSetFakeUsername)
PS3_HLE_DEFAULT(sceNpInit)
PS3_HLE_DEFAULT(sceNpTerm)
PS3_HLE_DEFAULT(sceNpGetNpId)
PS3_HLE_DEFAULT(sceNpGetOnlineId)
PS3_HLE_DEFAULT(sceNpGetOnlineName)
PS3_HLE_DEFAULT(sceNpGetUserProfile)
PS3_HLE_DEFAULT(sceNpGetAccountRegion)
PS3_HLE_DEFAULT(sceNpGetAccountAge)
PS3_HLE_DEFAULT(sceNpGetMyLanguages)
PS3_HLE_DEFAULT(sceNpManagerGetStatus)
PS3_HLE_DEFAULT(sceNpManagerRegisterCallback)
PS3_HLE_DEFAULT(sceNpManagerUnregisterCallback)
PS3_HLE_DEFAULT(sceNpManagerGetNpId)
PS3_HLE_DEFAULT(sceNpManagerGetOnlineId)
PS3_HLE_DEFAULT(sceNpManagerGetOnlineName)
PS3_HLE_DEFAULT(sceNpManagerGetAccountAge)
PS3_HLE_DEFAULT(sceNpManagerGetContentRatingFlag)
PS3_HLE_DEFAULT(sceNpManagerGetChatRestrictionFlag)
PS3_HLE_DEFAULT(sceNpScoreInit)
PS3_HLE_DEFAULT(sceNpScoreTerm)
