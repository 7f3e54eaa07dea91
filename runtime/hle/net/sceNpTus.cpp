// The sceNpTus firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "sceNpTus"

PS3_HLE_DEFAULT(sceNpTusInit)
PS3_HLE_DEFAULT(sceNpTusTerm)
PS3_HLE_DEFAULT(sceNpTusCreateCtx)
PS3_HLE_DEFAULT(sceNpTusDestroyCtx)
PS3_HLE_DEFAULT(sceNpTusSetVariable)
PS3_HLE_DEFAULT(sceNpTusGetVariable)
PS3_HLE_DEFAULT(sceNpTusTryAndSetVariable)
PS3_HLE_DEFAULT(sceNpTusAddAndGetVariable)
PS3_HLE_DEFAULT(sceNpTusDeleteMultiSlotVariable)
PS3_HLE_DEFAULT(sceNpTusSetData)
PS3_HLE_DEFAULT(sceNpTusGetData)
PS3_HLE_DEFAULT(sceNpTusDeleteMultiSlotData)
PS3_HLE_DEFAULT(sceNpTusPollAsync)
PS3_HLE_DEFAULT(sceNpTusWaitAsync)
PS3_HLE_DEFAULT(sceNpTusAbortRequest)
