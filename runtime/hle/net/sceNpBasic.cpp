// The sceNpBasic firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "sceNpBasic"

PS3_HLE_DEFAULT(sceNpBasicInit)
PS3_HLE_DEFAULT(sceNpBasicTerm)
PS3_HLE_DEFAULT(sceNpBasicGetEvent)
PS3_HLE_DEFAULT(sceNpBasicRegisterHandler)
PS3_HLE_DEFAULT(sceNpBasicUnregisterHandler)
PS3_HLE_DEFAULT(sceNpBasicGetFriendListEntryCount)
PS3_HLE_DEFAULT(sceNpBasicGetFriendListEntry)
PS3_HLE_DEFAULT(sceNpBasicGetFriendPresence)
PS3_HLE_DEFAULT(sceNpBasicSetPresence)
PS3_HLE_DEFAULT(sceNpBasicSendMessage)
PS3_HLE_DEFAULT(sceNpBasicSendMessageAttachment)
PS3_HLE_DEFAULT(sceNpBasicSendInGameInvitation)
PS3_HLE_DEFAULT(sceNpBasicRecvInGameInvitation)
PS3_HLE_DEFAULT(sceNpBasicGetBlockListEntryCount)
PS3_HLE_DEFAULT(sceNpBasicAddBlockListEntry)
PS3_HLE_DEFAULT(sceNpBasicGetPlayersHistoryEntryCount)
PS3_HLE_DEFAULT(sceNpBasicAddPlayersHistoryAsync)
PS3_HLE_DEFAULT(sceNpBasicRegisterContextSensitiveHandler)
