// The sceNpLookup firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "sceNpLookup"

PS3_HLE_DEFAULT(sceNpLookupInit)
PS3_HLE_DEFAULT(sceNpLookupTerm)
PS3_HLE_DEFAULT(sceNpLookupCreateTitleCtx)
PS3_HLE_DEFAULT(sceNpLookupDestroyTitleCtx)
PS3_HLE_DEFAULT(sceNpLookupCreateTransactionCtx)
PS3_HLE_DEFAULT(sceNpLookupDestroyTransactionCtx)
PS3_HLE_DEFAULT(sceNpLookupAbortTransaction)
PS3_HLE_DEFAULT(sceNpLookupPollAsync)
PS3_HLE_DEFAULT(sceNpLookupWaitAsync)
PS3_HLE_DEFAULT(sceNpLookupUserProfileAsync)
PS3_HLE_DEFAULT(sceNpLookupUserProfile)
PS3_HLE_DEFAULT(sceNpLookupAvatarImageAsync)
PS3_HLE_DEFAULT(sceNpLookupAvatarImage)
