// The cellGem firmware library: motion controllers that are never
// connected, so a game's probes succeed and its reads find no controller.
#include <atomic>
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"

// Answers the cellGem calls from two atomics: a flag that cellGemInit sets and cellGemEnd clears,
// and the controller limit read from the init attributes. Apart from those two calls and
// cellGemGetMemorySize, the entry points fail until the flag is set. Past it, the per-controller
// queries report that nothing is connected, while the tracking and update calls succeed and do
// nothing.
#define PS3_HLE_LIBRARY "cellGem"

namespace {

std::atomic<uint8_t> s_initialized{0};
// cellGemEnd leaves this value in place; cellGemGetInfo tests the flag before reading it, and the
// next cellGemInit overwrites it.
std::atomic<uint32_t> s_max_connect{0};

uint64_t code(uint32_t c) { return cell_plain_code(c); }

bool initialized(void) { return s_initialized.load() != 0; }

// Initialised, else 0x80121801.
uint64_t ok_when_initialized(void) { return initialized() ? CELL_OK : code(CELL_GEM_ERROR_UNINITIALIZED); }

// The queries that need an out-address and never have controller data.
uint64_t no_data(uint32_t out) {
    // The uninitialised error wins over a null out-address, and with a usable address the result
    // is still an error and nothing is written there.
    if (!initialized()) return code(CELL_GEM_ERROR_UNINITIALIZED);
    return code(out == 0 ? CELL_GEM_ERROR_INVALID_PARAMETER : CELL_GEM_ERROR_NOT_CONNECTED);
}

}  // namespace

uint64_t cellGemInit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGem] Init()\n");
    if (initialized()) return code(CELL_GEM_ERROR_ALREADY_INITIALIZED);
    const uint32_t attr = (uint32_t)r3;
    if (attr == 0) return code(CELL_GEM_ERROR_INVALID_PARAMETER);
    const uint32_t wanted = vm_read32(attr + 4);
    // Stored before the flag, so a thread that sees the library initialised also reads this limit.
    // A request for 7 is kept as 4, a request for 2 stays 2.
    s_max_connect.store(wanted < 4 ? wanted : 4);
    s_initialized.store(1);
    return CELL_OK;
}

uint64_t cellGemEnd(PS3_HLE_PARAMS) {
    printf("[cellGem] End()\n");
    s_initialized.store(0);
    return CELL_OK;
}

uint64_t cellGemGetInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t info = (uint32_t)r3;
    if (!initialized()) return code(CELL_GEM_ERROR_UNINITIALIZED);
    if (info == 0) return code(CELL_GEM_ERROR_INVALID_PARAMETER);
    vm_hle_write32(info, s_max_connect.load());
    // Words 1 to 9 are zeroed, so the whole 40-byte record is defined and shows no controller.
    for (uint32_t i = 1; i < 10; i++) vm_hle_write32(info + i * 4, 0);
    return CELL_OK;
}

uint64_t cellGemGetState(uint64_t, uint64_t, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t, uint64_t) {
    return no_data((uint32_t)r6);
}

uint64_t cellGemGetHue(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return no_data((uint32_t)r4);
}

uint64_t cellGemIsTrackableHue(PS3_HLE_PARAMS) { return initialized() ? 1 : code(CELL_GEM_ERROR_UNINITIALIZED); }

uint64_t cellGemCalibrate(PS3_HLE_PARAMS) {
    return code(initialized() ? CELL_GEM_ERROR_NOT_CONNECTED : CELL_GEM_ERROR_UNINITIALIZED);
}

uint64_t cellGemGetStatusFlags(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!initialized()) return code(CELL_GEM_ERROR_UNINITIALIZED);
    if ((uint32_t)r4 == 0) return code(CELL_GEM_ERROR_INVALID_PARAMETER);
    vm_hle_write64((uint32_t)r4, 0);
    return CELL_OK;
}

uint64_t cellGemTrackHues(PS3_HLE_PARAMS) { return ok_when_initialized(); }
uint64_t cellGemUpdateStart(PS3_HLE_PARAMS) { return ok_when_initialized(); }
uint64_t cellGemUpdateFinish(PS3_HLE_PARAMS) { return ok_when_initialized(); }
uint64_t cellGemReset(PS3_HLE_PARAMS) { return ok_when_initialized(); }
uint64_t cellGemEnableMagnetometer(PS3_HLE_PARAMS) { return ok_when_initialized(); }
uint64_t cellGemEnableCameraPitchAngleCorrection(PS3_HLE_PARAMS) { return ok_when_initialized(); }

uint64_t cellGemGetMemorySize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t n = (uint32_t)r3;
    // Needs no cellGemInit. The size comes back as the return value itself and is the same for 1
    // and 2 controllers, and again for 3 and 4; 0 or 5 is a parameter error.
    if (n == 1 || n == 2) return 0x120000;
    if (n == 3 || n == 4) return 0x140000;
    return code(CELL_GEM_ERROR_INVALID_PARAMETER);
}
