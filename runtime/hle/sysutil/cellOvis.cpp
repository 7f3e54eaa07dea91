// The cellOvis firmware library: overlays of SPU programs. Nothing is
// loaded; overlays are only numbered.
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/answering.h"

// Hands out overlay numbers from one counter, s_next_handle, with the library's state kept in
// s_ovis. Create stores the current number for the game, and Destroy does not give numbers back.
#define PS3_HLE_LIBRARY "cellOvis"

namespace {

answer_lib s_ovis = {"[cellOvis] Init()", "[cellOvis] Term()", CELL_OVIS_ERROR_NOT_INIT, CELL_OVIS_ERROR_ALREADY_INIT,
                     CELL_OVIS_ERROR_NULL, false};
uint32_t s_next_handle = 1;

}  // namespace

uint64_t cellOvisInit(PS3_HLE_PARAMS) {
    const uint64_t r = answer_init(&s_ovis);
    // Only a successful Init restarts the numbering; a failed one must not, or numbers already
    // given out would be issued again.
    if (r == CELL_OK) s_next_handle = 1;
    return r;
}
uint64_t cellOvisTerm(PS3_HLE_PARAMS) { return answer_end(&s_ovis); }

uint64_t cellOvisGetOverlayTableSize(uint64_t, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return answer_store(&s_ovis, size, 0);
}

uint64_t cellOvisCreateOverlay(uint64_t, uint64_t, uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const uint64_t r = answer_store(&s_ovis, handle, s_next_handle);
    // Advances only after a successful store, so a failed create uses up no number: the first two
    // successes give 1 and 2.
    if (r == CELL_OK) s_next_handle++;
    return r;
}

uint64_t cellOvisDestroyOverlay(PS3_HLE_PARAMS) { return answer_code(&s_ovis, CELL_OK); }
uint64_t cellOvisInvalidateOverlay(PS3_HLE_PARAMS) { return answer_code(&s_ovis, CELL_OK); }
