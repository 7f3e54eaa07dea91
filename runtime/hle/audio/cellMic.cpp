// The cellMic firmware library: a console with no microphone attached. The
// library initialises and answers its queries, and every call that would
// need a device reports there is none.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

#define PS3_HLE_LIBRARY "cellMic"

namespace {

uint8_t s_initialized;

// An out-address the call may write: non-zero and inside guest memory.
bool out_ok(uint64_t ea, uint32_t len) { return (uint32_t)ea != 0 && vm_host_range((uint32_t)ea, len) != nullptr; }

}  // namespace

uint64_t cellMicInit(PS3_HLE_PARAMS) {
    printf("[cellMic] Init()\n");
    if (s_initialized) return CELL_MIC_ERROR_ALREADY_INIT;
    s_initialized = 1;
    return CELL_OK;
}

uint64_t cellMicEnd(PS3_HLE_PARAMS) {
    printf("[cellMic] End()\n");
    s_initialized = 0;
    return CELL_OK;
}

uint64_t cellMicOpen(uint64_t device, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellMic] Open(%d) - no device\n", (int)device);
    return CELL_MIC_ERROR_NO_DEVICE;
}

uint64_t cellMicClose(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t cellMicStop(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t cellMicSetSignalAttr(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t cellMicStart(PS3_HLE_PARAMS) { return CELL_MIC_ERROR_NO_DEVICE; }

uint64_t cellMicRead(uint64_t, uint64_t, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (out_ok(out, 4)) vm_hle_write32((uint32_t)out, 0);
    return CELL_MIC_ERROR_NO_DEVICE;
}

uint64_t cellMicGetDeviceAttr(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return (uint32_t)out == 0 ? CELL_MIC_ERROR_PARAM : CELL_MIC_ERROR_NO_DEVICE;
}

uint64_t cellMicIsAttached(PS3_HLE_PARAMS) { return 0; }
uint64_t cellMicIsOpen(PS3_HLE_PARAMS) { return 0; }

uint64_t cellMicGetType(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!out_ok(out, 4)) return CELL_MIC_ERROR_PARAM;
    vm_hle_write32((uint32_t)out, 0);
    return CELL_OK;
}

uint64_t cellMicGetSignalState(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!out_ok(out, 4)) return CELL_MIC_ERROR_PARAM;
    vm_hle_write32((uint32_t)out, 0);
    return CELL_OK;
}

uint64_t cellMicGetDeviceGUID(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!out_ok(out, 8)) return CELL_MIC_ERROR_PARAM;
    vm_hle_write64((uint32_t)out, 0);
    return CELL_OK;
}

// The callback is not kept: no device ever attaches.
uint64_t cellMicSetNotifyCallback(PS3_HLE_PARAMS) { return s_initialized ? CELL_OK : CELL_MIC_ERROR_NOT_INIT; }
