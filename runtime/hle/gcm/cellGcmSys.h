// cellGcmSys: what the rest of the runtime uses of the GCM layer.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/core/gcm_hooks.h"
#include "runtime/core/ppu_context.h"

// Delivers pending vblank, flip and user-command events to the guest's
// handlers on the calling guest thread; one pump at a time. Hands its
// argument back; callers ignore both.
int ppu_gcm_pump(int arg = 0);

// Allocator and store of a guest-side set-up: allocate(size, align) gives a
// guest address (0 when refused); store32 writes one big-endian word.
typedef uint32_t (*gcm_alloc_fn)(uint32_t size, uint32_t align);
typedef void (*gcm_write32_fn)(uint32_t ea, uint32_t value);

// Brings GCM up for a guest command buffer: a command size of 0x10000 or
// less counts as 0x10000; an IO address of 0 is allocated through `alloc`
// (IO size, 1 MiB when 0, aligned to 1 MiB). Then builds the 16-byte command
// context {begin, end, current, callback descriptor} through `alloc` and
// `store32`, the callback descriptor pointing at inject base + 0x2F00, and
// stores the context's address at out_ea when that is not 0. The context
// address, or 0 when there is no allocator or no context.
uint32_t cellGcmSetupContext(uint32_t out_ea, uint32_t cmd_size, uint32_t io_size, uint32_t io_addr,
                             gcm_alloc_fn alloc, gcm_write32_fn store32);

// Called through the command context's callback when the guest's command
// buffer is full: sends the walker back to the buffer's start and waits for
// it. The context address (0 for 0).
uint32_t cellGcm_fifo_recycle(uint32_t context_ea);

// Called before a guest load of the reference word of the GCM control
// register, so that the guest sees a fresh reference value.
void cellGcm_ref_on_poll(void);

// The system library's GCM set-up: the context row of _cellGcmInitBody
// (r3 out, r4 command size, r5 IO size, r6 IO address), and the host
// function behind inject base + 0x2F00 that the command context's callback
// descriptor names (r3 command context). Registered by the system library's
// registration, in its order.
void hle_cellGcmInitBody(ppu_context* ctx);
void hle_gcm_callback(ppu_context* ctx);
void cellGcm_register_init_row(void);
void cellGcm_register_callback(void);

// Installs the pump and the reference poll as the core's GCM hooks.
void cellGcm_install_core_hooks(void);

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
