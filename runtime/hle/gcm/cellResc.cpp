// The cellResc firmware library, reduced to bookkeeping: it accepts its
// configuration, answers size queries with fixed values, and turns each
// convert-and-flip into a GCM flip of the next display buffer followed by a
// direct call of the game's flip handler. Nothing here draws.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/gcm/cellGcmSys.h"

namespace {

// State shared by all the calls below, with no lock around it. The object is static, so fields
// without an initialiser start at zero. Init gates several of the calls through `initialised`,
// while the handler, flip status and display mode getters work without it. Flips reach the game by
// two paths: cellRescSetConvertAndFlip calls the flip handler itself, and cellRescGetFlipStatus
// calls both handlers on the first poll after a status reset.
struct resc_state {
    bool initialised;
    // Not touched by cellRescInit, so a mode set earlier survives an Exit and a new Init.
    uint32_t display_mode = 4;
    uint32_t flip_handler, vblank_handler;  // guest descriptors, 0 for none
    // Index of the display buffer the next convert-and-flip will show.
    uint32_t flip_target;
    // 1 from cellRescResetFlipStatus until a convert-and-flip or a status poll puts it back to 0.
    uint8_t flip_status;
    // Rises once per convert-and-flip and once per poll that finds the status at 1.
    uint64_t flip_count;
};
resc_state s_resc;

// Does nothing for a descriptor of 0 or while no guest caller is installed. The handler gets 1 as
// its first argument and zeros for the rest.
void call_handler(uint32_t opd) {
    if (opd && g_ps3_guest_caller) g_ps3_guest_caller(opd, 1, 0, 0, 0, 0, 0, 0, 0);
}

}  // namespace

uint64_t cellRescInit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellResc] Init()\n");
    // Tested before the argument, so a second Init reports this error even with a null
    // configuration. The configuration is only checked for null and its contents are not read.
    if (s_resc.initialised) return CELL_RESC_ERROR_REINITIALIZED;
    if (!(uint32_t)r3) return CELL_RESC_ERROR_BAD_ARGUMENT;
    // Handlers registered before Init are dropped here, so a game has to register them afterwards.
    s_resc.flip_handler = s_resc.vblank_handler = 0;
    s_resc.flip_target = 0;
    s_resc.flip_status = 0;
    s_resc.flip_count = 0;
    s_resc.initialised = true;
    return CELL_OK;
}

uint64_t cellRescExit(PS3_HLE_PARAMS) {
    printf("[cellResc] Exit()\n");
    // Only the flag changes; the handlers and counters keep their values until the next Init
    // clears them.
    s_resc.initialised = false;
    return CELL_OK;
}

uint64_t cellRescSetDisplayMode(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellResc] SetDisplayMode(0x%x)\n", (uint32_t)r3);
    if (!s_resc.initialised) return CELL_RESC_ERROR_NOT_INITIALIZED;
    s_resc.display_mode = (uint32_t)r3;
    return CELL_OK;
}

uint64_t cellRescGetDisplayMode(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)r3) return CELL_RESC_ERROR_BAD_ARGUMENT;
    vm_hle_write32((uint32_t)r3, s_resc.display_mode);
    return CELL_OK;
}

uint64_t cellRescGetNumColorBuffers(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    if (!(uint32_t)r5) return CELL_RESC_ERROR_BAD_ARGUMENT;
    const uint32_t pal = (uint32_t)r4;
    // An r4 of 3 stores 6, and an r4 of 1 stores 2.
    vm_hle_write32((uint32_t)r5, pal == 2 || pal == 3 || pal == 4 ? 6 : 2);
    return CELL_OK;
}

uint64_t cellRescGetBufferSize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    if (!s_resc.initialised) return CELL_RESC_ERROR_NOT_INITIALIZED;
    // Each output pointer is optional, and a null one is skipped without an error.
    if ((uint32_t)r3) vm_hle_write32((uint32_t)r3, 8294400);
    if ((uint32_t)r4) vm_hle_write32((uint32_t)r4, 65536);
    if ((uint32_t)r5) vm_hle_write32((uint32_t)r5, 262144);
    return CELL_OK;
}

uint64_t cellRescSetBufferAddress(PS3_HLE_PARAMS) {
    printf("[cellResc] SetBufferAddress()\n");
    return s_resc.initialised ? CELL_OK : CELL_RESC_ERROR_NOT_INITIALIZED;
}

uint64_t cellRescSetSrc(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const int32_t index = (int32_t)r3;
    const uint32_t src = (uint32_t)r4;
    printf("[cellResc] SetSrc(index=%d)\n", index);
    if (!s_resc.initialised) return CELL_RESC_ERROR_NOT_INITIALIZED;
    // The unsigned cast lets one comparison reject both ends: -1 becomes 0xFFFFFFFF, which is
    // above 7. Valid indices are 0 to 7.
    if ((uint32_t)index > 7 || !src) return CELL_RESC_ERROR_BAD_ARGUMENT;
    // The source record is read for this log line only, and nothing of it is kept for the later
    // flip.
    printf("[cellResc] SetSrc(%d): offset=0x%X pitch=%u %ux%u fmt=%u\n", index, vm_read32(src + 12),
           vm_read32(src + 4), vm_read16(src + 8), vm_read16(src + 10), vm_read32(src));
    return CELL_OK;
}

uint64_t cellRescSetDsts(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellResc] SetDsts(mode=0x%x)\n", (uint32_t)r3);
    if (!s_resc.initialised) return CELL_RESC_ERROR_NOT_INITIALIZED;
    if (!(uint32_t)r4) return CELL_RESC_ERROR_BAD_ARGUMENT;
    return CELL_OK;
}

uint64_t cellRescSetConvertAndFlip(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    if (!s_resc.initialised) return CELL_RESC_ERROR_NOT_INITIALIZED;
    const uint32_t n = (uint32_t)cellGcm_display_buffer_count(0, 0, 0, 0, 0, 0, 0, 0);
    // With no display buffers the flip is skipped, which also avoids a modulo by zero. The status,
    // the count and the handler call below still happen.
    if (n) {
        // With three buffers the targets run 0, 1, 2, 0. The modulo is repeated here because the
        // buffer count may have shrunk since the last call: a stored target of 2 with two buffers
        // now flips to 0, and the next target becomes 1.
        cellGcmSetFlipCommand(s_resc.flip_target % n, 0, 0, 0, 0, 0, 0, 0);
        s_resc.flip_target = (s_resc.flip_target + 1) % n;
    }
    // Cleared before the handler runs, so a handler that polls cellRescGetFlipStatus sees 0 and is
    // not called again from inside itself.
    s_resc.flip_status = 0;
    s_resc.flip_count++;
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4))
        printf("[cellResc] SetConvertAndFlip(src=%d) -> flip, %u display buffer(s)\n", (int32_t)r3, n);
    call_handler(s_resc.flip_handler);
    return CELL_OK;
}

uint64_t cellRescSetFlipHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // A descriptor of 0 removes the handler, since call_handler skips it.
    s_resc.flip_handler = (uint32_t)r3;
    printf("[cellResc] SetFlipHandler(opd=0x%08X)\n", (uint32_t)r3);
    return CELL_OK;
}

uint64_t cellRescSetVBlankHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    s_resc.vblank_handler = (uint32_t)r3;
    printf("[cellResc] SetVBlankHandler(opd=0x%08X)\n", (uint32_t)r3);
    return CELL_OK;
}

uint64_t cellRescGetLastFlipTime(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)r3) return CELL_RESC_ERROR_BAD_ARGUMENT;
    // Stores the running flip count as a 64-bit value.
    vm_hle_write64((uint32_t)r3, s_resc.flip_count);
    return CELL_OK;
}

uint64_t cellRescResetFlipStatus(PS3_HLE_PARAMS) {
    // Arms the next cellRescGetFlipStatus call, which then runs the handlers.
    s_resc.flip_status = 1;
    return CELL_OK;
}

uint64_t cellRescGetFlipStatus(PS3_HLE_PARAMS) {
    // The poll itself completes the flip, so a game that resets the status and then spins on it
    // gets out of its loop. The status drops to 0 before the handlers run, which keeps a handler
    // that polls from recursing.
    if (s_resc.flip_status == 1) {
        s_resc.flip_status = 0;
        s_resc.flip_count++;
        call_handler(s_resc.flip_handler);
        // The only place the vblank handler is called, always after the flip handler.
        call_handler(s_resc.vblank_handler);
    }
    // Read again after the handlers, so the result is 1 if one of them reset the status, and 0
    // otherwise.
    return s_resc.flip_status;
}

uint64_t cellRescSetPalInterpolateDropFlexRatio(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                uint64_t, uint64_t) {
    // The ratio arrives in f1, which plain rows do not see.
    printf("[cellResc] SetPalInterpolateDropFlexRatio(%.2f)\n", 0.0);
    return CELL_OK;
}

// Fills the guest table with `count` floats rising evenly from 0 to 1: a count of 5 gives 0, 0.25,
// 0.5, 0.75 and 1. The depth is only logged. A count of 0 writes nothing and succeeds. The range
// check multiplies in 64 bits, because 4 times 0x40000000 would wrap to 0 in 32 bits and pass.
uint64_t cellRescCreateInterlaceTable(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
    const uint32_t ea = (uint32_t)r3, count = (uint32_t)r4;
    printf("[cellResc] CreateInterlaceTable(len=%u, depth=%d)\n", count, (int32_t)r5);
    if (!ea) return CELL_RESC_ERROR_BAD_ARGUMENT;
    // The count is the guest's: a table that would leave guest memory is
    // refused whole.
    if (count && !vm_range_ok(ea, 4ull * count)) return CELL_RESC_ERROR_BAD_ARGUMENT;
    // A count of 1 would otherwise divide by zero; its single entry becomes 0.
    const float d = count > 2 ? (float)(count - 1) : 1.0f;
    for (uint32_t i = 0; i < count; i++) {
        const float v = (float)i / d;
        uint32_t bits;
        // Copies the float's bit pattern, so that it can go out through the same 32-bit guest
        // store as an integer.
        __builtin_memcpy(&bits, &v, 4);
        vm_hle_write32(ea + 4 * i, bits);
    }
    return CELL_OK;
}

uint64_t cellRescAdjustAspectRatio(PS3_HLE_PARAMS) {
    // The ratios arrive in f1 and f2, which plain rows do not see.
    printf("[cellResc] AdjustAspectRatio(h=%.2f, v=%.2f)\n", 0.0, 0.0);
    return s_resc.initialised ? CELL_OK : CELL_RESC_ERROR_NOT_INITIALIZED;
}
