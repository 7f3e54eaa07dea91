// The sceNpSignaling firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "sceNpSignaling"

PS3_HLE_DEFAULT(sceNpSignalingInit)
PS3_HLE_DEFAULT(sceNpSignalingTerm)
PS3_HLE_DEFAULT(sceNpSignalingCreateCtx)
PS3_HLE_DEFAULT(sceNpSignalingDestroyCtx)
PS3_HLE_DEFAULT(sceNpSignalingActivateConnection)
PS3_HLE_DEFAULT(sceNpSignalingDeactivateConnection)
PS3_HLE_DEFAULT(sceNpSignalingGetConnectionStatus)
PS3_HLE_DEFAULT(sceNpSignalingGetConnectionInfo)
PS3_HLE_DEFAULT(sceNpSignalingGetLocalNetInfo)
PS3_HLE_DEFAULT(sceNpSignalingGetPeerNetInfo)
