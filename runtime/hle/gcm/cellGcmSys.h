// cellGcmSys: what the guest execution core uses of the GCM layer.
#pragma once

#include <atomic>
#include <cstdint>

// Delivers pending vblank, flip and user-command events to the guest's
// handlers on the calling guest thread; one pump at a time. Hands its
// argument back; callers ignore both.
int ppu_gcm_pump(int arg = 0);

// Non-zero while events wait for the pump. With none waiting the pump has
// nothing to do, so hot callers test this first and skip the call.
extern std::atomic<uint32_t> g_gcm_pump_due;
static inline bool ppu_gcm_pump_due(void) { return g_gcm_pump_due.load(std::memory_order_relaxed) != 0; }

// Called before a guest load of the reference word of the GCM control
// register, so that the guest sees a fresh reference value.
void cellGcm_ref_on_poll(void);

// The frame clock's per-tick services.
void cellGcmTickVBlank(void);
void cellGcmTickFlip(void);
bool cellGcm_fifo_has_commands(void);
// Waits up to ms for a kick of the guest FIFO (0: one yield).
void cellGcm_fifo_kick_wait(uint32_t ms);
void cellGcm_rsx_process_fifo(void);
void cellGcm_rsx_process_fifo_sync(void);
uint32_t cellGcm_flip_request_count(void);
uint32_t cellGcm_take_flip_pending(void);
