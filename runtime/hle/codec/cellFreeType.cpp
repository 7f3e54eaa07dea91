// The cellFreeType firmware library: an initialised flag, a library handle
// and a version; no font library behind them.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"

namespace {

// Two file-wide variables hold all the state: Init sets them, End clears them, and GetLibrary
// hands out the handle in between, while GetVersion needs neither.
uint8_t s_initialized;
uint32_t s_lib;

}  // namespace

uint64_t cellFreeTypeInit(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    fprintf(stderr, "[cellFreeType] Init()\n");
    // A repeated Init leaves through here before any write, so `out` keeps its old content until
    // End has run.
    if (s_initialized) return CELL_FREETYPE_ERROR_ALREADY_INITIALIZED;
    s_initialized = 1;
    s_lib = 1;
    // A null `out` is accepted here, unlike in the two getters.
    if ((uint32_t)out) vm_hle_write32((uint32_t)out, 1);
    return CELL_OK;
}

uint64_t cellFreeTypeEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    fprintf(stderr, "[cellFreeType] End()\n");
    // End does not look at the flag, so calling it without Init also returns CELL_OK.
    s_initialized = 0;
    s_lib = 0;
    return CELL_OK;
}

uint64_t cellFreeTypeGetVersion(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if (!(uint32_t)out) return CELL_FREETYPE_ERROR_NULL;
    const uint32_t version[3] = {2, 4, 12};
    // Writes 2, 4 and 12 at out, out + 4 and out + 8.
    for (uint32_t k = 0; k < 3; k++) vm_hle_write32((uint32_t)out + 4 * k, version[k]);
    return CELL_OK;
}

uint64_t cellFreeTypeGetLibrary(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if (!(uint32_t)out) return CELL_FREETYPE_ERROR_NULL;
    if (!s_initialized) return CELL_FREETYPE_ERROR_UNINITIALIZED;
    vm_hle_write32((uint32_t)out, s_lib);
    return CELL_OK;
}
