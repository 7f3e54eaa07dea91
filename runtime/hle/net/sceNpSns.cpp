// The sceNpSns firmware library: the social-network posting library of an
// offline console. Only its initialisation is kept; every posting or
// account query answers that the service is not available.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"

namespace {
bool s_initialized = false;
}  // namespace

uint64_t sceNpSnsInit(PS3_HLE_PARAMS) {
    printf("[sceNpSns] Init()\n");
    if (s_initialized) return cell_plain_code(SCE_NP_SNS_ERROR_ALREADY_INITIALIZED);
    s_initialized = true;
    return CELL_OK;
}

uint64_t sceNpSnsTerm(PS3_HLE_PARAMS) {
    printf("[sceNpSns] Term()\n");
    s_initialized = false;
    return CELL_OK;
}

uint64_t sceNpSnsFbCheckThisUserAccount(PS3_HLE_PARAMS) {
    printf("[sceNpSns] FbCheckThisUserAccount() - offline\n");
    return cell_plain_code(SCE_NP_SNS_ERROR_SERVICE_NOT_AVAILABLE);
}

uint64_t sceNpSnsFbGetLongAccessToken(PS3_HLE_PARAMS) { return cell_plain_code(SCE_NP_SNS_ERROR_SERVICE_NOT_AVAILABLE); }

uint64_t sceNpSnsFbPostFeedMessage(PS3_HLE_PARAMS) {
    printf("[sceNpSns] FbPostFeedMessage() - offline\n");
    return cell_plain_code(SCE_NP_SNS_ERROR_SERVICE_NOT_AVAILABLE);
}

uint64_t sceNpSnsCheckCallback(PS3_HLE_PARAMS) {
    return s_initialized ? CELL_OK : cell_plain_code(SCE_NP_SNS_ERROR_NOT_INITIALIZED);
}
