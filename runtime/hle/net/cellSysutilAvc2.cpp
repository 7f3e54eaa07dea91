// The cellSysutilAvc2 firmware library: voice chat that is present and
// silent. Its events reach the guest's callback through the system-utility
// queue, at the guest's next callback check.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/sysutil/cellSysutil.h"

namespace {

// Remembers one guest callback and its argument, and answers each load, unload, join or leave
// request by queueing the matching event for it at once. No audio is handled: the streaming and
// detection calls just succeed, and the microphone is reported as absent.
uint32_t s_cb = 0;
uint32_t s_userdata = 0;

// Event numbers of the callback's first argument.
enum : uint64_t { AVC2_LOADED = 1, AVC2_UNLOADED = 3, AVC2_JOINED = 5, AVC2_LEFT = 7 };

void avc2_event(uint64_t event) {
    // Without a callback no event is queued, though the request that raised it still succeeds.
    if (!s_cb) return;
    // The remaining five entries are zero-filled; a join with userdata 0x1000 queues {5, 0,
    // 0x1000, 0, 0, 0, 0, 0}.
    const uint64_t args[8] = {event, 0, s_userdata};
    cellSysutilQueueGuestCallbackArgs(s_cb, args);
}

}  // namespace

uint64_t cellSysutilAvc2LoadAsync(uint64_t, uint64_t, uint64_t cb, uint64_t userdata, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    // Stored before the event is raised, so the loaded event already goes to the new callback.
    s_cb = (uint32_t)cb;
    s_userdata = (uint32_t)userdata;
    printf("[cellSysutilAvc2] LoadAsync: voice chat up, silent\n");
    avc2_event(AVC2_LOADED);
    return CELL_OK;
}

uint64_t cellSysutilAvc2UnloadAsync(PS3_HLE_PARAMS) {
    avc2_event(AVC2_UNLOADED);
    return CELL_OK;
}

uint64_t cellSysutilAvc2JoinChatRequest(PS3_HLE_PARAMS) {
    avc2_event(AVC2_JOINED);
    return CELL_OK;
}

uint64_t cellSysutilAvc2LeaveChatRequest(PS3_HLE_PARAMS) {
    avc2_event(AVC2_LEFT);
    return CELL_OK;
}

uint64_t cellSysutilAvc2IsMicAttached(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    if ((uint32_t)out && vm_host_range((uint32_t)out, 1)) vm_hle_write8((uint32_t)out, 0);
    return CELL_OK;
}

uint64_t cellSysutilAvc2InitParam(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t cellSysutilAvc2StartStreaming(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t cellSysutilAvc2StopStreaming(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t cellSysutilAvc2EnableVoiceDetection(PS3_HLE_PARAMS) { return CELL_OK; }
