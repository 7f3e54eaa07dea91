// Leaves the system-utility queues as a test found them: the four callback
// slots empty and no event or guest call waiting, none of them delivered to
// the test's callbacks.
#pragma once

#include <cstdint>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/hle/sysutil/cellSysutil.h"

uint64_t cellSysutilUnregisterCallback(PS3_HLE_PARAMS);
uint64_t cellSysutilCheckCallback(PS3_HLE_PARAMS);

namespace sysutil_kit {

inline uint64_t drop_call(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

inline void forget() {
    kt::StdCapture quiet(1);
    for (uint32_t s = 0; s < SYSUTIL_SLOTS; s++) cellSysutilUnregisterCallback(s, 0, 0, 0, 0, 0, 0, 0);
    const ps3_guest_caller_fn saved = g_ps3_guest_caller;
    g_ps3_guest_caller = drop_call;
    cellSysutilCheckCallback(0, 0, 0, 0, 0, 0, 0, 0);
    g_ps3_guest_caller = saved;
}

}  // namespace sysutil_kit
