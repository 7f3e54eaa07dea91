// The cellRemotePlay firmware library: remote play is never available.
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/answering.h"

// Four entry points share one answer_lib record and leave the work to the answer helpers: starting
// and ending go through answer_init and answer_end, the availability query hands answer_code the
// code CELL_OK, and the status query has answer_store put 0 at the guest's status address.
#define PS3_HLE_LIBRARY "cellRemotePlay"

namespace {

answer_lib s_remote_play = {"[cellRemotePlay] Init()", "[cellRemotePlay] End()", CELL_REMOTEPLAY_ERROR_NOT_INIT,
                            CELL_REMOTEPLAY_ERROR_ALREADY_INIT, CELL_REMOTEPLAY_ERROR_NULL, false};

}  // namespace

uint64_t cellRemotePlayInit(PS3_HLE_PARAMS) { return answer_init(&s_remote_play); }
uint64_t cellRemotePlayEnd(PS3_HLE_PARAMS) { return answer_end(&s_remote_play); }
uint64_t cellRemotePlayIsAvailable(PS3_HLE_PARAMS) { return answer_code(&s_remote_play, CELL_OK); }

uint64_t cellRemotePlayGetStatus(uint64_t status, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return answer_store(&s_remote_play, status, 0);
}
