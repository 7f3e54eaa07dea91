// cellGcmSys: what the rest of the runtime uses of the GCM layer.
//
// The firmware entry points themselves are plain rows (eight 64-bit
// arguments, r3 to r10; the result goes to r3). Those that other modules
// call from host code are declared here with the arguments they look at;
// the rest take zeros.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/core/cell_result.h"
#include "runtime/core/gcm_hooks.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"
#include "runtime/hle/gcm/gcm_fifo.h"

// The fixed places of the library.
constexpr uint32_t GCM_LOCAL_ADDR = 0xC0000000u;
constexpr uint32_t GCM_LOCAL_SIZE = 0x10000000u;
constexpr uint32_t GCM_CTRL_OFFSET = 0x2000;     // inject base + this: put, get, ref
constexpr uint32_t GCM_CALLBACK_OFFSET = 0x2F00; // the command context's callback code
constexpr uint32_t GCM_IO_PAGES = 0x10000;       // 1 MiB pages of a 32-bit space
constexpr uint16_t GCM_PAGE_UNMAPPED = 0xFFFF;
constexpr uint32_t GCM_FLIP_MARKER = 0xFEAD0100u;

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

// Plain rows other modules call.
uint64_t cellGcmInit(PS3_HLE_PARAMS);  // r3 command size, r4 IO size, r5 IO address
uint64_t cellGcmTerminate(PS3_HLE_PARAMS);
uint64_t cellGcmSetDisplayBuffer(PS3_HLE_PARAMS);  // id, offset, pitch, width, height
uint64_t cellGcmSetFlipCommand(PS3_HLE_PARAMS);    // id
uint64_t cellGcmOffsetIsDisplay(PS3_HLE_PARAMS);   // offset: 1 when a display buffer starts there
// Hands every registered display buffer to the draw engine (the engine calls
// it when it comes up after the guest registered them).
uint64_t cellGcm_replay_display_buffers_to_engine(PS3_HLE_PARAMS);
uint64_t cellGcm_display_buffer_count(PS3_HLE_PARAMS);  // display buffers set

// The translations every RSX consumer uses (plain rows too, as
// hle_NAME): 32-bit guest addresses, 0 where an offset names no guest
// memory (consumers skip those).
uint32_t cellGcmResolveOffset(uint32_t offset);
uint32_t cellGcmResolveIO(uint32_t io_offset);
uint32_t cellGcmResolveLocated(uint32_t is_local, uint32_t offset);
// Guest address of an IO offset through the IO-page table; 0 when unmapped.
uint32_t gcm_io_offset_to_ea(uint32_t io_offset);
// IO offset of a guest address through the IO-page table; 0xFFFFFFFF when
// its page is unmapped.
uint32_t gcm_ea_to_io_offset(uint32_t ea);

// The syscall-mode primitives behind sys_rsx (plain rows too, as
// hle_NAME). bring-up: the library comes up when it is not, a non-zero local size (at most
// 256 MiB) becomes the local memory size, syscall mode is set; the local
// memory address. iomap fills both page tables and a mapping record
// without checks; iounmap clears the tables only; set_fifo stores put and
// get and moves the walker's read position to get.
uint32_t cellGcm_syscall_bringup(uint64_t local_size);
void cellGcm_syscall_iomap(uint32_t ea, uint32_t io, uint32_t size);
void cellGcm_syscall_iounmap(uint32_t io, uint32_t size);
void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get);
// Whether a command context exists or syscall mode is set: the walker has
// a FIFO to look at.
bool gcm_has_fifo(void);
// The current command context (0 when none) and the guest's pointer to it
// given to cellGcmSetupContext (0 when none).
uint32_t gcm_context_ea(void);
uint32_t gcm_context_out_ea(void);

// The walker's side of a flip marker it reached in the command buffer:
// current buffer, the draw engine's note, flip pending, flip counter + 1,
// and reached + 1 unless every marker written is reached already.
void gcm_fifo_flip_reached(uint32_t id);
// A marker the walker skipped over: reached + 1 unless every marker written
// is reached already.
void gcm_fifo_marker_rescued(void);
// Every marker written counts as reached.
void gcm_fifo_flips_all_reached(void);

// The report DMA handle the command stream selected (0xFEED0000 local
// memory; 0xFEED0001 and 0xBAD68000 main memory), and the guest address of
// local report record `index` (below 0x10000).
uint32_t gcm_report_dma(void);
void gcm_set_report_dma(uint32_t handle);
uint32_t gcm_report_record_ea(uint32_t index);

// The handler mask: 0x2 vblank, 0x4 flip, 0x80 user command.
uint32_t gcm_handler_mask(void);
// Recomputes the mask and stores it into the driver-information block when
// that exists.
void gcm_update_handler_mask(void);

// The draw engine as the library notifies it. The composition root
// installs the engine's record at start-up; with none installed the engine
// is off and nothing is notified.
struct gcm_draw_engine_hooks {
    void* user;
    int (*enabled)(void* user);
    void (*note_flip)(void* user, uint32_t id);
    void (*set_display_buffer)(void* user, uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                               uint32_t width, uint32_t height);
    // A method the walker routes to the engine's register file: key
    // subchannel << 13 | method.
    void (*method)(void* user, uint32_t key, uint32_t value);
    // A scaled-image blit offered to the GPU, its 18 words in order: source
    // in main memory, source offset, source pitch, u, v, ds, dt, destination
    // in main memory, destination offset, destination pitch, x0, y0, w, h,
    // clip x0, y0, x1, y1 (open ends all ones). Non-zero: the GPU did it.
    int (*blit)(void* user, const uint32_t* words);
    // Guest memory the CPU is about to read, and has written: a rectangle of
    // `width` 4-byte pixels by `height` rows at `offset`, `pitch` apart.
    void (*guest_read)(void* user, uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width,
                       uint32_t height);
    void (*guest_wrote)(void* user, uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width,
                        uint32_t height);
};
// Installs `hooks` (null: the engine off). Start-up only.
void cellGcm_draw_engine_install(const gcm_draw_engine_hooks* hooks);
// Whether the installed engine is on, and a method handed to it.
int gcm_engine_enabled(void);
void gcm_engine_method(uint32_t key, uint32_t value);
// The 2D engines' calls of the installed engine (see the record).
int gcm_engine_blit(const uint32_t* words);
void gcm_engine_guest_read(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
void gcm_engine_guest_wrote(uint32_t is_main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
// The display side's calls of the installed engine (see the record).
void gcm_engine_note_flip(uint32_t id);
void gcm_engine_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width,
                                   uint32_t height);

// The guest address of `offset` into the inject area, and the word at
// GCM_CTRL_OFFSET + `offset` of the control register as it lies in guest
// memory, big-endian (0 put, 4 get, 8 ref; 0 when outside guest memory);
// whether put differs from get.
uint32_t gcm_inject_ea(uint32_t offset);
uint32_t gcm_ctrl_word(uint32_t offset);
bool gcm_put_differs_from_get(void);

// The SPU put hook: remembers command-buffer bytes written by SPU DMA as
// spans of IO offsets. Installed as g_spu_put_hook by cellGcmInit.
void gcm_note_spu_put(uint32_t ea, uint32_t size);
void gcm_forget_spu_blocks(void);
struct gcm_spu_span {
    uint32_t first, end;  // IO offsets
};
// The span in slot i (0 to 15) and the next slot to fill.
gcm_spu_span gcm_spu_span_at(uint32_t i);
uint32_t gcm_spu_span_next(void);

// The clocks the runtime shares: monotonic milliseconds and microseconds.
uint64_t ps3_ms_now(void);
uint64_t ps3_qpc_us(void);

// The FIFO passes, the reference poll and the recycle are in gcm_fifo.h.

// The system library's GCM set-up: the context row of _cellGcmInitBody
// (r3 out, r4 command size, r5 IO size, r6 IO address; r3 gets 0, or
// 0x802107FF when no context was made), and the host function behind
// inject base + 0x2F00 that the command context's callback descriptor names
// (r3 command context). Registered by the system library's registration,
// in its order.
void hle_cellGcmInitBody(ppu_context* ctx);
void hle_gcm_callback(ppu_context* ctx);
void cellGcm_register_init_row(void);
void cellGcm_register_callback(void);

// Installs the pump and the reference poll as the core's GCM hooks.
void cellGcm_install_core_hooks(void);

// The display state (cellGcmSys_flip.cpp) as the context's set-up and
// teardown reset it: the display buffers and the flip, vblank and
// user-command state are forgotten and the last flip time becomes
// `last_flip_ns`. And whether a flip waits for the frame clock to present it.
void gcm_display_reset(uint64_t last_flip_ns);
bool gcm_flip_is_pending(void);

// The frame clock's per-tick services.
void cellGcmTickVBlank(void);
void cellGcmTickFlip(void);
bool cellGcm_fifo_has_commands(void);
// Waits up to ms for a kick of the guest FIFO (0: one yield).
void cellGcm_fifo_kick_wait(uint32_t ms);
// Signals the frame clock's kick event, creating it when missing.
void cellGcm_kick(void);
uint32_t cellGcm_flip_request_count(void);
uint32_t cellGcm_take_flip_pending(void);
