/* The gcm road: what a game's start of rendering does with the graphics
 * library. It brings the library up with a command buffer, reads where
 * local memory lies, registers two display buffers and its flip and vblank
 * handlers, then flips between the buffers, each time waiting until the
 * status reads done. The frame clock completes each flip at its next tick;
 * the library calls the flip handler with 0 at the request and with 1 once
 * the flip completed, and the vblank handler at ticks, on this thread. */
#include <stdint.h>

#include "demo.h"
#include "gcm_fw.h"

#define GCM_FLIPS 30

static uint32_t s_context; /* the library stores the context's address here */
static uint32_t s_flip_calls[2];
static uint32_t s_vblank_calls;
static sys_ppu_entry_t s_flip_entry, s_vblank_entry;

void demo_gcm_on_flip(uint32_t arg) { s_flip_calls[arg ? 1 : 0]++; }
void demo_gcm_on_vblank(uint32_t count) {
    (void)count;
    s_vblank_calls++;
}

uint32_t demo_gcm_context(void) { return s_context; }

int demo_gcm(void) {
    CellGcmConfig config;
    int32_t rc = _cellGcmInitBody(&s_context, 0x10000, 0x100000, 0);
    if (rc != 0 || cellGcmGetConfiguration(&config) != 0) {
        out("[demo] gcm: no graphics library (0x%08X)", (uint32_t)rc);
        return 1; /* a system without one: nothing to check */
    }
    int ok = s_context != 0;
    ok &= cellGcmSetDisplayBuffer(0, 0, 1280 * 4, 1280, 720) == 0;
    ok &= cellGcmSetDisplayBuffer(1, 0x400000, 1280 * 4, 1280, 720) == 0;
    DEMO_ENTRY(&s_flip_entry, demo_gcm_on_flip);
    DEMO_ENTRY(&s_vblank_entry, demo_gcm_on_vblank);
    cellGcmSetFlipHandler(&s_flip_entry);
    cellGcmSetVBlankHandler(&s_vblank_entry);

    uint32_t flips = 0;
    for (uint32_t i = 0; i < GCM_FLIPS; i++) {
        if (cellGcmSetFlipCommand(i & 1) != 0) break;
        /* Each firmware call and sleep delivers what the clock completed:
         * the status reads done only once the handler has had its 1. */
        const uint64_t give_up = demo_hang_deadline();
        int done;
        while (!(done = cellGcmGetFlipStatus() == CELL_GCM_DISPLAY_FLIP_STATUS_DONE) && !demo_past(give_up))
            sys_timer_usleep(1000);
        if (!done) break;
        flips++;
    }
    out("[demo] gcm: local 0x%08X size 0x%08X; %u flips, flip handler %u x 0 and %u x 1; vblank handler ran: %s",
        config.local_address, config.local_size, flips, s_flip_calls[0], s_flip_calls[1], yes(s_vblank_calls > 0));
    return ok && flips == GCM_FLIPS && s_flip_calls[0] == GCM_FLIPS && s_flip_calls[1] == GCM_FLIPS &&
           s_vblank_calls > 0;
}
