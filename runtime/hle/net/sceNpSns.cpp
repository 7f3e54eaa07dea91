// The sceNpSns firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "sceNpSns"

PS3_HLE_DEFAULT(sceNpSnsInit)
PS3_HLE_DEFAULT(sceNpSnsTerm)
PS3_HLE_DEFAULT(sceNpSnsFbCheckThisUserAccount)
PS3_HLE_DEFAULT(sceNpSnsFbGetLongAccessToken)
PS3_HLE_DEFAULT(sceNpSnsFbPostFeedMessage)
PS3_HLE_DEFAULT(sceNpSnsCheckCallback)
