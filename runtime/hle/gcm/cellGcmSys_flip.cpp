// The cellGcmSys display buffers, flips, vblank and the delivery of the
// guest's flip, vblank and user-command handlers.
#include "runtime/hle/gcm/cellGcmSys.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/core/host_clock.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/spin.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/ppu_call_diag.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/hle/gcm/sys_rsx.h"

// Keeps the display state behind the guest's GCM calls: which buffers exist, which one is shown,
// how far a flip has come and which handlers the guest gave. A flip goes either straight into the
// pending state or as a marker word in the guest's command buffer, which takes effect when the
// FIFO walker reaches it. The frame clock's ticks turn finished flips and vblanks into bits of a
// pending word and raise the pump-due flag. The pump later runs on a guest thread, takes those
// bits, settles the flip status and calls the guest's handlers. Ticks thus do not call guest code
// themselves. State shared between threads is atomic or guarded by the flip lock, and a change has
// to be stored before the flag that announces it.
#define PS3_HLE_LIBRARY "cellGcmSys"

namespace {

constexpr uint32_t DISPLAY_SLOTS = 8;
constexpr uint32_t LABEL_SLOTS = 256;
// Offset into the inject area. Slot i lies at 0x8800 + 16 * i, so the eight records end at 0x8880.
constexpr uint32_t DISPLAY_INFO_OFFSET = 0x8800;  // 8 x 16 bytes
constexpr uint32_t FLIP_ROOM = 0x1008;             // marker and the guest's own flush
constexpr uint32_t FLIP_ROOM_WAIT_LABEL = 0x1018;  // the same after four label words

// One registered buffer in host byte order; publish_display writes the same four words, in this
// order, for the guest.
struct display_rec {
    uint32_t offset, pitch, width, height;
};

// ---- flip state ----

std::atomic<uint32_t> s_flip_status{0};  // 0 done, 1 waiting
uint32_t s_flip_lock;                    // guards the sequence numbers and FIFO completion
// Each request raises the first; a completing tick copies it to the second. The pump reports done
// only while both are equal, so a request made between tick and pump keeps the status at waiting.
uint32_t s_flip_req_seq, s_flip_tick_seq;
// Set when a flip is ready to be presented and cleared by whoever takes it. It is a flag, not a
// count: two flips before one take are seen as one.
std::atomic<uint32_t> s_flip_pending{0};
std::atomic<uint32_t> s_flip_request_count{0};
// A flip that went around the command buffer and still waits for a tick to complete it.
std::atomic<uint32_t> s_flip_direct_pending{0};
// Markers written, markers the walker passed, and the reached value the last completing tick saw.
// They are compared only for equality, so wrapping does no harm.
std::atomic<uint32_t> s_fifo_flips_queued{0}, s_fifo_flips_reached{0}, s_fifo_flips_completed{0};
std::atomic<uint32_t> s_gcm_pending{0};  // 1 vblank, 2 flip completed
// Bit 32 tells a queued command with argument 0 (0x100000000) from no command at all (0).
std::atomic<uint64_t> s_user_pending{0}; // argument | 1 << 32
// Non-zero while a pump runs. It also keeps a handler that re-enters the pump from starting a
// second delivery.
std::atomic<uint32_t> s_gcm_pumping{0};
std::atomic<uint32_t> s_vblank_count{0};
std::atomic<uint64_t> s_last_flip_time{0};
std::atomic<uint32_t> s_current_display_buffer_id{0};
// Guest addresses of the handlers' descriptors, 0 when none is set.
std::atomic<uint32_t> s_flip_handler_opd{0}, s_vblank_handler_opd{0}, s_user_handler_opd{0};
// The first word of each descriptor in host order, remembered so that repair_handler can put it
// back.
uint32_t s_flip_handler_code, s_vblank_handler_code;
uint32_t s_second_v_handler, s_graphics_handler, s_queue_handler;
std::atomic<uint32_t> g_gcm_handler_mask{0};
display_rec s_display_buffers[DISPLAY_SLOTS];
// Set with release after the record is filled, and read with acquire in buffer_valid, so a reader
// that sees 1 also sees the record of that registration.
std::atomic<uint8_t> s_display_valid[DISPLAY_SLOTS];

// Tells the dispatcher that the pump has something to deliver. Raised after
// the pending word changed, so a pump that clears it finds the change.
void raise_pump_due() { g_gcm_pump_due.store(1, std::memory_order_seq_cst); }

}  // namespace

// Handlers, sequence numbers and the marker counters are left as they are; only the state stored
// below changes.
void gcm_display_reset(uint64_t last_flip_ns) {
    memset(s_display_buffers, 0, sizeof s_display_buffers);
    for (auto& v : s_display_valid) v.store(0, std::memory_order_relaxed);
    s_current_display_buffer_id.store(0, std::memory_order_relaxed);
    s_flip_status.store(0, std::memory_order_relaxed);
    s_vblank_count.store(0, std::memory_order_relaxed);
    s_user_pending.store(0, std::memory_order_relaxed);
    s_last_flip_time.store(last_flip_ns, std::memory_order_relaxed);
}

bool gcm_flip_is_pending(void) { return s_flip_pending.load(std::memory_order_acquire) != 0; }

// ---- display buffers ------------------------------------------------------------------

namespace {

// The range test comes first, so any guest-supplied id may be passed without indexing past the
// table.
bool buffer_valid(uint32_t id) { return id < DISPLAY_SLOTS && s_display_valid[id].load(std::memory_order_acquire); }

}  // namespace

uint64_t cellGcmSetDisplayBuffer(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                                 uint64_t) {
    uint32_t id = (uint32_t)r3, offset = (uint32_t)r4, pitch = (uint32_t)r5, width = (uint32_t)r6,
             height = (uint32_t)r7;
    printf("[cellGcmSys] SetDisplayBuffer(id=%u, offset=0x%X, pitch=%u, %ux%u)\n", id, offset, pitch, width, height);
    if (id >= DISPLAY_SLOTS) return CELL_GCM_ERROR_INVALID_VALUE;
    // The record must be complete before the valid flag is released; the other way round, another
    // thread could read a half-filled slot.
    s_display_buffers[id] = {offset, pitch, width, height};
    s_display_valid[id].store(1, std::memory_order_release);
    // An engine that is off misses this call and gets the buffer later through
    // cellGcm_replay_display_buffers_to_engine.
    if (gcm_engine_enabled()) gcm_engine_set_display_buffer(id, 0, offset, pitch, width, height);
    return 0;
}

// Compares the low 32 bits of r3 with the start of each valid buffer. An offset inside a buffer
// but past its start gives 0.
uint64_t cellGcmOffsetIsDisplay(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    for (uint32_t i = 0; i < DISPLAY_SLOTS; i++)
        if (buffer_valid(i) && s_display_buffers[i].offset == (uint32_t)r3) return 1;
    return 0;
}

uint64_t cellGcm_display_buffer_count(PS3_HLE_PARAMS) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < DISPLAY_SLOTS; i++) n += buffer_valid(i);
    return n;
}

uint64_t cellGcm_replay_display_buffers_to_engine(PS3_HLE_PARAMS) {
    for (uint32_t i = 0; i < DISPLAY_SLOTS; i++)
        if (buffer_valid(i)) {
            const display_rec& d = s_display_buffers[i];
            gcm_engine_set_display_buffer(i, 0, d.offset, d.pitch, d.width, d.height);
        }
    return 0;
}

namespace {

// Copies a slot into its place in the inject area and returns that guest address; slot 3 goes to
// 0x8800 + 48 = 0x8830. The index must be below 8, since nothing here checks it. The copy is made
// anew at each call, so the guest sees a later registration only after asking again.
uint32_t publish_display(uint32_t index) {
    const display_rec& d = s_display_buffers[index];
    uint32_t ea = gcm_inject_ea(DISPLAY_INFO_OFFSET + 16 * index);
    vm_write32(ea + 0, d.offset);
    vm_write32(ea + 4, d.pitch);
    vm_write32(ea + 8, d.width);
    vm_write32(ea + 12, d.height);
    return ea;
}

}  // namespace

uint64_t cellGcmGetDisplayBufferByFlipIndex(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t) {
    // The mask keeps the index within the eight slots: 9 gives slot 1.
    return publish_display((uint32_t)r3 & 7);
}

uint64_t cellGcmGetDisplayInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t index = (uint32_t)r3;
    if (index >= DISPLAY_SLOTS) {
        printf("[cellGcmSys] WARNING: GetDisplayInfo index %u out of range\n", index);
        // A guest address of 0 stands for no record; the guest gets no error code here.
        return 0;
    }
    return publish_display(index);
}

uint64_t cellGcmGetCurrentDisplayBufferId(PS3_HLE_PARAMS) {
    return s_current_display_buffer_id.load(std::memory_order_relaxed);
}

// ---- flips ------------------------------------------------------------------------------

namespace {

// With this switch on, the flip handler is no longer called from the request itself and runs only
// when the pump delivers a completed flip.
bool flipcb_on_tick_only() { return PS3_SWITCH("GCM_FLIPCB_ONTICK"); }

// Calls a guest handler through the installed guest caller, with `arg` as its first argument and
// zeros for the rest. Without a handler or a caller it does nothing, so callers need not test for
// either.
void call_handler(uint32_t opd, uint64_t arg) {
    if (opd && g_ps3_guest_caller) g_ps3_guest_caller(opd, arg, 0, 0, 0, 0, 0, 0, 0);
}

// Runs the flip handler inside the guest's own request, with argument 0. The pump calls the same
// handler with 1 once a tick has completed the flip.
void flip_handler_at_request() {
    if (!flipcb_on_tick_only()) call_handler(s_flip_handler_opd.load(std::memory_order_acquire), 0);
}

void note_flip_to_engine(uint32_t id) {
    if (gcm_engine_enabled()) gcm_engine_note_flip(id);
}

// Number of the flip request around which guest stacks are dumped, read once; 0 turns the dump
// off.
uint64_t flip_bt_request(void) {
    static const uint64_t s_n = ps3_env_u64("GCM_FLIP_BT", 0);
    return s_n;
}

// The request diagnostics: FLIP_PC, GCM_FLIPCOUNT, GCM_FLIP_BT and FLIP_DBG.
[[gnu::cold, gnu::noinline]] void flip_request_diagnostics(uint32_t id, uint32_t fifo) {
    static ps3_cap s_pc, s_count, s_dbg;
    static std::atomic<uint64_t> s_requests{0};
    const uint64_t n = s_requests.fetch_add(1, std::memory_order_relaxed) + 1;
    // Dumps five requests either side of the chosen one: 100 covers 95 to 105. Adding 5 to n
    // instead of subtracting it from bt avoids unsigned wrap for small values, so 3 covers 1 to 8.
    if (const uint64_t bt = flip_bt_request(); bt && n + 5 >= bt && n <= bt + 5) {
        char label[32];
        snprintf(label, sizeof label, "flip#%llu", (unsigned long long)n);
        ppu_context* ctx = g_active_ctx;
        ppu_dump_guest_stack(ctx, label);
        if (ctx) ppu_dump_bctrl_ring(ctx->tid, label);
    }
    if (PS3_SWITCH("FLIP_PC") && ps3_cap_first(&s_pc, 8)) {
        const ppu_context* ctx = g_active_ctx;
        fprintf(stderr, "[FLIPPC] #%d cia=0x%08X lr=0x%08X buf=%u fifo=%d\n", (int)s_pc.count.load(),
                ctx ? (uint32_t)ctx->cia : 0, ctx ? (uint32_t)ctx->lr : 0, id, (int)fifo);
    }
    if (PS3_SWITCH("GCM_FLIPCOUNT")) {
        static std::atomic<uint64_t> s_first_ns{0};
        uint64_t now = ps3_mono_ns(), zero = 0;
        // Only the first request finds zero here and sets the origin, so the times printed below
        // count from that request.
        s_first_ns.compare_exchange_strong(zero, now);
        uint64_t n = s_count.count.fetch_add(1, std::memory_order_relaxed) + 1;
        // The first 400 requests are printed, then each tenth, which keeps a long run's log short.
        if (n <= 400 || n % 10 == 0)
            fprintf(stderr, "[flip] %llu at %llu ms\n", (unsigned long long)n,
                    (unsigned long long)((now - s_first_ns.load()) / 1000000));
    }
    if (PS3_SWITCH("FLIP_DBG") && ps3_cap_first(&s_dbg, 20))
        fprintf(stderr, "[FLIP] SetFlipCommand(buf=%u) set=%d\n", id,
                id < DISPLAY_SLOTS ? (int)s_display_valid[id].load() : -1);
}

// Evaluates the switches once, on the first request, so that later requests pay for a single test.
// A switch turned on after that does not start the diagnostics.
bool flip_diagnostics_on() {
    static const bool s_on =
        PS3_SWITCH("FLIP_PC") || PS3_SWITCH("GCM_FLIPCOUNT") || PS3_SWITCH("FLIP_DBG") || flip_bt_request() != 0;
    return s_on;
}

// The common end of the flip calls. `fifo` is non-zero when a marker for this flip lies in the
// command buffer; the walker then does the buffer change and the pending flag in
// gcm_fifo_flip_reached. With 0 they are done here at once. Both ways mark the status as waiting,
// raise the request number and kick the frame clock. An unset or out-of-range id changes nothing
// and gives an error.
uint64_t gcm_flip_request(uint32_t id, uint32_t fifo) {
    if (__builtin_expect(flip_diagnostics_on(), 0)) flip_request_diagnostics(id, fifo);
    if (!buffer_valid(id)) return CELL_GCM_ERROR_INVALID_VALUE;
    if (!fifo) {
        s_current_display_buffer_id.store(id, std::memory_order_relaxed);
        note_flip_to_engine(id);
        s_flip_pending.store(1, std::memory_order_release);
        s_flip_request_count.fetch_add(1, std::memory_order_acq_rel);
        // Lets the next cellGcmTickFlip complete this flip although no marker will be reached for
        // it.
        s_flip_direct_pending.store(1, std::memory_order_release);
    }
    ps3_spin_take(&s_flip_lock);
    // Status and request number change together under the lock, so neither a tick nor the pump can
    // pair the new status with the old number.
    s_flip_status.store(1, std::memory_order_relaxed);
    s_flip_req_seq++;
    ps3_spin_release(&s_flip_lock);
    cellGcm_kick();
    uint64_t now = ps3_mono_ns();
    s_last_flip_time.store(now, std::memory_order_relaxed);
    // Start and end are the same time: the trace shows the request as a point.
    if (ps3_ftrace_recording()) ps3_ft_span(PS3_FT_FLIP, id, fifo, now, now);
    flip_handler_at_request();
    return 0;
}

// The room the guest must leave after a marker for its own flush.
bool context_has_room(uint32_t context, uint32_t room, uint32_t* current) {
    // The context holds begin, end, current and callback in four words, hence end at 4 and current
    // at 8.
    uint32_t cur = vm_read32(context + 8), end = vm_read32(context + 4);
    *current = cur;
    // Added in 64 bits so that a current address near the top of the 32-bit space cannot wrap and
    // pass. With room 0x1008 and current 0x10000, an end of 0x11008 is enough and 0x11004 is not.
    if ((uint64_t)end < (uint64_t)cur + room) return false;
    // The walker addresses the buffer by IO offsets, so a marker at an unmapped address would not
    // be found. Such a context counts as having no room.
    return gcm_ea_to_io_offset(cur) != 0xFFFFFFFFu;
}

// Appends a flip marker at the context's current position and returns 1, or returns 0 with the
// buffer untouched. The result serves as the `fifo` argument of gcm_flip_request, so a refusal
// turns into a direct flip.
uint32_t gcm_flip_into_fifo(uint32_t context, uint32_t id) {
    if (!context || !buffer_valid(id)) return 0;
    uint32_t cur;
    if (!context_has_room(context, FLIP_ROOM, &cur)) return 0;
    // A valid id is below 8 and fits in the marker's low bits: buffer 3 gives 0xFEAD0103.
    vm_write32(cur, GCM_FLIP_MARKER | id);
    // Counted before the context moves past the marker. If the walker met the marker first,
    // gcm_fifo_marker_rescued could find reached equal to queued and would not count it.
    s_fifo_flips_queued.fetch_add(1, std::memory_order_relaxed);
    vm_write32(context + 8, cur + 4);
    return 1;
}

}  // namespace

// The buffer id comes in r4; r3 is not looked at, and the flip goes the direct way.
uint64_t cellGcmSetFlip(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return gcm_flip_request((uint32_t)r4, 0);
}

uint64_t cellGcmSetFlipCommand(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return gcm_flip_request((uint32_t)r3, 0);
}

uint64_t cellGcmSetFlipImmediate(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetFlipImmediate(bufferId=%u)\n", (uint32_t)r3);
    return gcm_flip_request((uint32_t)r3, 0);
}

uint64_t cellGcmSetFlipCommandWithWaitLabel(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    uint32_t label = (uint32_t)r4;
    if (label >= LABEL_SLOTS) return CELL_GCM_ERROR_INVALID_VALUE;
    // Stores the value into the label's 16-byte slot of the inject area from the CPU, before the
    // flip is requested: label 5 lies at offset 0x50.
    vm_write32(gcm_inject_ea(16 * label), (uint32_t)r5);
    return gcm_flip_request((uint32_t)r3, 0);
}

uint64_t _cellGcmSetFlipCommand(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    uint32_t id = (uint32_t)r4;
    // The inner call runs first and decides the path: 1 when the marker was written, 0 for a
    // direct flip.
    return gcm_flip_request(id, gcm_flip_into_fifo((uint32_t)r3, id));
}

// Queues a wait on a label followed by the flip marker, so the walker meets the wait before the
// flip. When the context, label, buffer or room does not allow it, the direct variant takes over
// and returns the error for a bad label or id.
uint64_t _cellGcmSetFlipCommandWithWaitLabel(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    uint32_t context = (uint32_t)r3, id = (uint32_t)r4, label = (uint32_t)r5, value = (uint32_t)r6;
    uint32_t cur;
    // The larger room covers the four words written here: 0x1018 is 0x1008 plus 16 bytes, so the
    // marker's own room test still passes after them.
    if (context && label < LABEL_SLOTS && buffer_valid(id) && context_has_room(context, FLIP_ROOM_WAIT_LABEL, &cur)) {
        // Semaphore offset, then semaphore acquire of the value.
        vm_write32(cur + 0, 0x00040064u);
        // Labels are 16 bytes apart, so label 5 gives offset 80, the same place the direct variant
        // writes to.
        vm_write32(cur + 4, label * 16);
        vm_write32(cur + 8, 0x00040068u);
        vm_write32(cur + 12, value);
        // Moves current past the four words, because gcm_flip_into_fifo writes its marker wherever
        // the context points.
        vm_write32(context + 8, cur + 16);
        if (gcm_flip_into_fifo(context, id)) return gcm_flip_request(id, 1);
        // The marker can still be refused, for instance when the 16 bytes led into an unmapped IO
        // page. Putting current back drops the wait words, so the guest's next commands overwrite
        // them.
        vm_write32(context + 8, cur);
    }
    return cellGcmSetFlipCommandWithWaitLabel(id, label, value, 0, 0, 0, 0, 0);
}

// Makes the buffer current and reports the flip as done straight away. No pending flag is set, no
// request number is taken and no kick is sent, so no tick has to complete it.
uint64_t cellGcmSetPrepareFlip(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t id = (uint32_t)r4;
    if (!buffer_valid(id)) return CELL_GCM_ERROR_INVALID_VALUE;
    printf("[cellGcmSys] SetPrepareFlip(bufferId=%u)\n", id);
    s_current_display_buffer_id.store(id, std::memory_order_relaxed);
    note_flip_to_engine(id);
    s_flip_status.store(0, std::memory_order_relaxed);
    s_flip_request_count.fetch_add(1, std::memory_order_acq_rel);
    s_last_flip_time.store(ps3_mono_ns(), std::memory_order_relaxed);
    flip_handler_at_request();
    return 0;
}

// The delayed half of a flip requested with a marker: what gcm_flip_request does at once for a
// direct flip happens here, when the walker gets to the marker. Counting it as reached comes last
// and lets the next tick complete it.
void gcm_fifo_flip_reached(uint32_t id) {
    s_current_display_buffer_id.store(id, std::memory_order_relaxed);
    note_flip_to_engine(id);
    s_flip_pending.store(1, std::memory_order_release);
    s_flip_request_count.fetch_add(1, std::memory_order_acq_rel);
    gcm_fifo_marker_rescued();
}

void gcm_fifo_marker_rescued(void) {
    // Only the walker raises reached; markers it meets beyond those the
    // library wrote (a guest's own) complete nothing more.
    uint32_t reached = s_fifo_flips_reached.load(std::memory_order_relaxed);
    // With 3 written and 2 reached, this marker makes 3; a further one finds both equal and is
    // ignored.
    if (reached != s_fifo_flips_queued.load(std::memory_order_relaxed))
        s_fifo_flips_reached.store(reached + 1, std::memory_order_release);
}

// Closes the gap at once, so a tick does not keep waiting for markers that will not be walked.
void gcm_fifo_flips_all_reached(void) {
    s_fifo_flips_reached.store(s_fifo_flips_queued.load(std::memory_order_relaxed), std::memory_order_release);
}

// ---- status and counters ----------------------------------------------------------------

uint64_t cellGcmResetFlipStatus(PS3_HLE_PARAMS) {
    static ps3_cap s_dbg;
    if (PS3_SWITCH("FLIP_DBG") && ps3_cap_first(&s_dbg, 12)) fprintf(stderr, "[FLIP] ResetFlipStatus\n");
    ps3_spin_take(&s_flip_lock);
    s_flip_status.store(1, std::memory_order_relaxed);
    s_flip_req_seq++;
    ps3_spin_release(&s_flip_lock);
    return 0;
}

uint64_t cellGcmGetFlipStatus(PS3_HLE_PARAMS) {
    static ps3_cap s_dbg;
    uint32_t status = s_flip_status.load(std::memory_order_relaxed);
    if (PS3_SWITCH("FLIP_DBG") && ps3_cap_first(&s_dbg, 24))
        fprintf(stderr, "[FLIP] GetFlipStatus -> %u (0=DONE 1=WAITING)\n", status);
    return status;
}

uint64_t cellGcmSetFlipStatus(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    s_flip_status.store((uint32_t)r3, std::memory_order_relaxed);
    return 0;
}

// The status only turns to done in the pump, so the wait pumps what the
// ticks raised before each sleep; without it the wait always ran its full
// 64 ms and the handlers waited for the next firmware call.
uint64_t cellGcmSetWaitFlip(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // At most 64 rounds of about 1 ms each, so a flip that does not complete cannot hang the
    // guest.
    for (int i = 0; i < 64; i++) {
        if (ppu_gcm_pump_due()) ppu_gcm_pump();
        // Tested after the pump, so a flip completed by this round's delivery ends the wait
        // without another sleep. Any status other than 1 ends it.
        if (s_flip_status.load(std::memory_order_relaxed) != 1) break;
        ps3_sleep_ms(1);
    }
    return r3;
}

uint64_t cellGcmSetWaitFlipUnsafe(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return cellGcmSetWaitFlip(r3, 0, 0, 0, 0, 0, 0, 0);
}

uint64_t cellGcmSetFlipMode(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetFlipMode(mode=%u)\n", (uint32_t)r3);
    return r3;
}

uint64_t cellGcmGetLastFlipTime(PS3_HLE_PARAMS) { return s_last_flip_time.load(std::memory_order_relaxed); }

uint64_t cellGcmGetVBlankCount(PS3_HLE_PARAMS) {
    // The same counter the ticks increase: one atomic step, so no tick is lost.
    return s_vblank_count.fetch_add(1, std::memory_order_relaxed);
}

uint32_t cellGcm_flip_request_count(void) { return s_flip_request_count.load(std::memory_order_acquire); }
// Reads and clears in one step, so of two callers only one gets a given flip.
uint32_t cellGcm_take_flip_pending(void) { return s_flip_pending.exchange(0, std::memory_order_acq_rel); }

uint64_t hle_cellGcm_flip_request_count(PS3_HLE_PARAMS) { return cellGcm_flip_request_count(); }
uint64_t hle_cellGcm_take_flip_pending(PS3_HLE_PARAMS) { return cellGcm_take_flip_pending(); }

// Takes the pending flip only once the FIFO is drained, that is when put equals get. Otherwise it
// returns 0 and leaves the flag for a later call.
uint64_t cellGcm_take_flip_pending_synced(PS3_HLE_PARAMS) {
    if (!s_flip_pending.load(std::memory_order_acquire) || gcm_put_differs_from_get()) return 0;
    s_flip_pending.store(0, std::memory_order_release);
    return 1;
}

// ---- handlers ------------------------------------------------------------------------

uint32_t gcm_handler_mask(void) { return g_gcm_handler_mask.load(std::memory_order_relaxed); }

// Has to run after each change of the three handlers it looks at. With vblank and flip handlers
// set and no user handler the mask is 0x2 | 0x4 = 0x6.
void gcm_update_handler_mask(void) {
    uint32_t mask = (s_vblank_handler_opd.load(std::memory_order_relaxed) ? 0x2u : 0) |
                    (s_flip_handler_opd.load(std::memory_order_relaxed) ? 0x4u : 0) |
                    (s_user_handler_opd.load(std::memory_order_relaxed) ? 0x80u : 0);
    g_gcm_handler_mask.store(mask, std::memory_order_relaxed);
    // The driver-information block may not exist yet; the mask is then kept on the host side only.
    if (uint32_t di = rsx_driver_info_ea()) vm_write32(di + RSX_DI_HANDLER_MASK, mask);
}

namespace {

// Reads the descriptor's first word, big-endian in guest memory, into host order. A zero or
// unreachable address gives 0.
uint32_t first_word(uint32_t opd) {
    const uint32_t* p = opd ? vm_host_ptr<uint32_t>(opd) : nullptr;
    return p ? __builtin_bswap32(*p) : 0;
}

}  // namespace

uint64_t cellGcmSetFlipHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t opd = (uint32_t)r3;
    printf("[cellGcmSys] SetFlipHandler(opd=0x%08X)\n", opd);
    // The code word is stored before the descriptor is released, so a pump that sees the new
    // descriptor also has its code for repair_handler.
    if (uint32_t code = first_word(opd)) s_flip_handler_code = code;
    s_flip_handler_opd.store(opd, std::memory_order_release);
    gcm_update_handler_mask();
    return 0;
}

uint64_t cellGcmSetVBlankHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t opd = (uint32_t)r3;
    printf("[cellGcmSys] SetVBlankHandler(opd=0x%08X)\n", opd);
    if (uint32_t code = first_word(opd)) s_vblank_handler_code = code;
    s_vblank_handler_opd.store(opd, std::memory_order_release);
    gcm_update_handler_mask();
    return 0;
}

uint64_t cellGcmSetUserHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetUserHandler(opd=0x%08X)\n", (uint32_t)r3);
    s_user_handler_opd.store((uint32_t)r3, std::memory_order_release);
    gcm_update_handler_mask();
    return 0;
}

uint64_t cellGcmSetSecondVHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetSecondVHandler(opd=0x%08X)\n", (uint32_t)r3);
    s_second_v_handler = (uint32_t)r3;
    return 0;
}

uint64_t cellGcmSetGraphicsHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    printf("[cellGcmSys] SetGraphicsHandler(%p)\n", (void*)(uintptr_t)(uint32_t)r3);
    s_graphics_handler = (uint32_t)r3;
    return 0;
}

uint64_t cellGcmSetQueueHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGcmSys] SetQueueHandler(%p)\n", (void*)(uintptr_t)(uint32_t)r3);
    s_queue_handler = (uint32_t)r3;
    return 0;
}

uint64_t cellGcmSetSecondVFrequency(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    printf("[cellGcmSys] SetSecondVFrequency(%u)\n", (uint32_t)r3);
    return r3;
}

uint64_t cellGcmSetVBlankFrequency(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    printf("[cellGcmSys] SetVBlankFrequency(%u)\n", (uint32_t)r3);
    return r3;
}

uint64_t cellGcmQueueUserCommand(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // There is one slot: a command queued before the pump took the previous one replaces it. The
    // slot is filled before the pump is marked due.
    s_user_pending.store((uint32_t)r3 | 1ull << 32, std::memory_order_release);
    raise_pump_due();
    return 0;
}

// ---- ticks and delivery ---------------------------------------------------------------

void cellGcmTickVBlank(void) {
    s_vblank_count.fetch_add(1, std::memory_order_relaxed);
    s_gcm_pending.fetch_or(1, std::memory_order_acq_rel);
    raise_pump_due();
}

// Completes an outstanding flip if its marker was reached or it was a direct one. It leaves the
// status alone: it records the request number and raises bit 2, and the pump turns the status to
// done.
void cellGcmTickFlip(void) {
    ps3_spin_take(&s_flip_lock);
    // With no flip waiting there is nothing to complete, and the direct flag and the marker
    // counters stay untouched.
    if (s_flip_status.load(std::memory_order_relaxed) != 1) {
        ps3_spin_release(&s_flip_lock);
        return;
    }
    uint32_t reached = s_fifo_flips_reached.load(std::memory_order_acquire);
    if (reached != s_fifo_flips_completed.load(std::memory_order_relaxed)) {
        // Takes over all markers reached since the last completion at once: from completed 3 and
        // reached 5 the guest gets one flip event, not two. A direct flip pending beside them
        // stays for a later tick.
        s_fifo_flips_completed.store(reached, std::memory_order_relaxed);
    } else if (!s_flip_direct_pending.exchange(0, std::memory_order_acq_rel)) {
        ps3_spin_release(&s_flip_lock);
        return;
    }
    // Notes which request this completion belongs to. If request 8 arrives after a tick noted 7,
    // the pump finds 7 and 8 and leaves the status at waiting.
    s_flip_tick_seq = s_flip_req_seq;
    ps3_spin_release(&s_flip_lock);
    // The bit goes in before the pump is marked due, otherwise a pump could clear the flag and
    // find nothing.
    s_gcm_pending.fetch_or(2, std::memory_order_acq_rel);
    raise_pump_due();
}

uint64_t hle_cellGcmTickVBlank(PS3_HLE_PARAMS) {
    cellGcmTickVBlank();
    return 0;
}
uint64_t hle_cellGcmTickFlip(PS3_HLE_PARAMS) {
    cellGcmTickFlip();
    return 0;
}

// One tick that covers vblank and, when possible, flip. The vblank bit is raised in either case; a
// completed flip adds bit 2, making 3. Unlike cellGcmTickFlip it does not look at the flip status
// first.
uint64_t cellGcm_request_tick(PS3_HLE_PARAMS) {
    s_vblank_count.fetch_add(1, std::memory_order_relaxed);
    static const int64_t s_needs_fifo = ps3_env_i64("GCM_FLIP_NEEDS_FIFO", 0);
    bool complete;
    if (s_needs_fifo) {
        // In this mode a flip counts as complete when the walker has caught up with put.
        // gcm_ctrl_word gives put as it lies in guest memory, so the walker's offset is swapped to
        // big-endian for the comparison.
        complete = gcm_ctrl_word(0) == __builtin_bswap32(gcm_fifo_get_offset());
    } else {
        uint32_t reached = s_fifo_flips_reached.load(std::memory_order_acquire);
        if (reached != s_fifo_flips_completed.load(std::memory_order_relaxed)) {
            s_fifo_flips_completed.store(reached, std::memory_order_relaxed);
            complete = true;
        } else {
            complete = s_flip_direct_pending.exchange(0, std::memory_order_acq_rel) != 0;
        }
    }
    if (!complete) {
        s_gcm_pending.fetch_or(1, std::memory_order_acq_rel);
    } else {
        ps3_spin_take(&s_flip_lock);
        s_flip_tick_seq = s_flip_req_seq;
        ps3_spin_release(&s_flip_lock);
        s_gcm_pending.fetch_or(3, std::memory_order_acq_rel);
    }
    raise_pump_due();
    return 0;
}

namespace {

// With COMPAT_HANDLERFIX: puts back a handler descriptor's code word that
// the guest cleared since the handler was set.
void repair_handler(uint32_t opd, uint32_t code) {
    static ps3_cap s_cap;
    if (!code || !PS3_SWITCH("COMPAT_HANDLERFIX")) return;
    uint32_t* p = vm_host_ptr<uint32_t>(opd);
    // Only a zero word is replaced; a descriptor the guest filled with other code is kept.
    if (!p || *p != 0) return;
    *p = __builtin_bswap32(code);
    if (ps3_cap_first(&s_cap, 6))
        fprintf(stderr, "[HANDLERFIX] restored clobbered OPD 0x%08X code=0x%08X\n", opd, code);
}

}  // namespace

int ppu_gcm_pump(int arg) {
    // Another pump is running, on another thread or further up this one's stack. Returning at once
    // is enough: events raised meanwhile keep the due flag set for a later pump.
    if (s_gcm_pumping.exchange(1, std::memory_order_acquire)) return arg;
    // Cleared before the pending words are taken. An event raised in between is either picked up
    // now, costing at most one empty pump later, or leaves the flag set again. Clearing it
    // afterwards could wipe the notice of an event not yet taken.
    g_gcm_pump_due.store(0, std::memory_order_seq_cst);
    uint32_t pending = s_gcm_pending.exchange(0, std::memory_order_acq_rel);
    uint64_t user = s_user_pending.exchange(0, std::memory_order_acq_rel);
    if (pending & 1) {
        uint32_t opd = s_vblank_handler_opd.load(std::memory_order_acquire);
        if (opd && g_ps3_guest_caller) {
            repair_handler(opd, s_vblank_handler_code);
            // The handler gets the current vblank count. Several ticks before one pump share a
            // single bit, so they lead to one call.
            call_handler(opd, s_vblank_count.load(std::memory_order_relaxed));
        }
    }
    if (pending & 2) {
        ps3_spin_take(&s_flip_lock);
        // Settled before the handler is called, so a handler that asks for the status already sees
        // done, unless a newer request is waiting.
        if (s_flip_tick_seq == s_flip_req_seq) s_flip_status.store(0, std::memory_order_relaxed);
        ps3_spin_release(&s_flip_lock);
        uint32_t opd = s_flip_handler_opd.load(std::memory_order_acquire);
        if (opd && g_ps3_guest_caller) {
            repair_handler(opd, s_flip_handler_code);
            // No lock is held here, so the handler may request the next flip, which takes the flip
            // lock itself.
            call_handler(opd, 1);
        }
    }
    // The cast drops bit 32 and leaves the guest's argument. With no user handler set the command
    // is discarded, as it was already taken above.
    if (user) call_handler(s_user_handler_opd.load(std::memory_order_acquire), (uint32_t)user);
    if (PS3_SWITCH("GCM_PUMP_DBG")) {
        static uint32_t s_calls, s_vblanks, s_flips;  // under the pumping flag
        s_calls++;
        s_vblanks += pending & 1;
        s_flips += (pending >> 1) & 1;
        if (s_calls % 20000 == 0)
            fprintf(stderr, "[gcm-pump] calls=%u vblank=%u flip=%u vcount=%u\n", s_calls, s_vblanks, s_flips,
                    s_vblank_count.load(std::memory_order_relaxed));
    }
    // Released only after the handlers have returned, so deliveries do not overlap.
    s_gcm_pumping.store(0, std::memory_order_release);
    return arg;
}
