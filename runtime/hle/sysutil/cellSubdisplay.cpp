// The cellSubdisplay firmware library: no second display is ever
// connected.
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/sysutil/answering.h"

#define PS3_HLE_LIBRARY "cellSubdisplay"

namespace {

answer_lib s_subdisplay = {"[cellSubdisplay] Init()", "[cellSubdisplay] End()", CELL_SUBDISPLAY_ERROR_NOT_INIT,
                           CELL_SUBDISPLAY_ERROR_ALREADY_INIT, CELL_SUBDISPLAY_ERROR_NULL, false};

constexpr uint32_t REQUIRED_MEMORY = 0x100000;
constexpr uint32_t TOUCH_DATA_SIZE = 36;

}  // namespace

uint64_t cellSubdisplayInit(PS3_HLE_PARAMS) { return answer_init(&s_subdisplay); }
uint64_t cellSubdisplayEnd(PS3_HLE_PARAMS) { return answer_end(&s_subdisplay); }

uint64_t cellSubdisplayStart(PS3_HLE_PARAMS) {
    return answer_logged(&s_subdisplay, "[cellSubdisplay] Start()", CELL_OK);
}
uint64_t cellSubdisplayStop(PS3_HLE_PARAMS) {
    return answer_logged(&s_subdisplay, "[cellSubdisplay] Stop()", CELL_OK);
}

uint64_t cellSubdisplayIsConnected(PS3_HLE_PARAMS) { return answer_code(&s_subdisplay, CELL_OK); }

uint64_t cellSubdisplayGetRequiredMemory(uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    if (!(uint32_t)size) return cell_plain_code(CELL_SUBDISPLAY_ERROR_NULL);
    return answer_store(&s_subdisplay, size, REQUIRED_MEMORY);
}

// No touch: the game's record reads all zeros.
uint64_t cellSubdisplayGetTouchData(uint64_t data, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    if (!s_subdisplay.initialized) return cell_plain_code(s_subdisplay.not_init);
    if ((uint32_t)data)
        for (uint32_t i = 0; i < TOUCH_DATA_SIZE; i += 4) vm_write32((uint64_t)(uint32_t)data + i, 0);
    return CELL_OK;
}
