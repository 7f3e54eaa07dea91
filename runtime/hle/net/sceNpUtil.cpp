// The sceNpUtil firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "sceNpUtil"

PS3_HLE_DEFAULT(sceNpUtilBandwidthTestInitStart)
PS3_HLE_DEFAULT(sceNpUtilBandwidthTestGetStatus)
PS3_HLE_DEFAULT(sceNpUtilBandwidthTestShutdown)
PS3_HLE_DEFAULT(sceNpUtilBandwidthTestAbort)
PS3_HLE_DEFAULT(sceNpUtilGetNpEnv)
PS3_HLE_DEFAULT(sceNpUtilSetNpEnv)
PS3_HLE_DEFAULT(sceNpUtilCheckOnlineId)
PS3_HLE_DEFAULT(sceNpUtilGetParentalControlInfo)
PS3_HLE_DEFAULT(sceNpUtilCmpNpId)
PS3_HLE_DEFAULT(sceNpUtilCmpNpIdInOrder)
