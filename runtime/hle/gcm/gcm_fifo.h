// The FIFO walker: the emulated RSX front end that consumes the guest's
// command stream on the frame clock thread, and what the guest side needs of
// its progress: the reference fences, published into the control
// register's ref word no faster than one per 200 microseconds of polling,
// and the recycle of the guest's command-buffer ring.
//
// Lock order: the FIFO lock (one pass) before the publication lock; guest
// pollers only try the publication lock.
#pragma once

#include <atomic>
#include <cstdint>

// ---- the frame clock's passes ----

// One full pass (mode 0) and one sync pass (mode 1, only leading fence
// methods, no-ops and branches) under the FIFO lock.
void cellGcm_rsx_process_fifo(void);
void cellGcm_rsx_process_fifo_sync(void);
// One pass; the caller holds the FIFO lock.
void gcm_rsx_process_fifo_unlocked(uint32_t mode);

// ---- the guest side ----

// Called before every guest load of the ref word: publishes the oldest
// queued fence when 200 microseconds passed since the last one published
// this way, and wakes the frame clock once none remain while work waits.
// Never blocks.
void cellGcm_ref_on_poll(void);
// Called through the command context's callback when the guest's buffer is
// full: sends the walker back to the buffer's begin, waits for its back
// jump (at most 60 s, or until it has not moved for 2 s) and rewinds the
// context's current. The context address (0 for 0).
uint32_t cellGcm_fifo_recycle(uint32_t context_ea);

// ---- the fence ring ----

// Queues one reference fence (4,096 at most; a full ring drops its oldest
// under the publication lock). `io` is only printed.
void gcm_ref_push_at(uint32_t value, uint32_t io);
// Publishes the oldest queued fence into the ref word; the caller holds the
// publication lock.
void gcm_ref_publish_one(void);
// Fences queued and not yet published.
uint32_t gcm_ref_queued(void);
// Test seam: called under the publication lock with each value published.
// Null in the runtime.
extern void (*g_gcm_ref_publish_trace)(uint32_t value);

// ---- the walker's state ----

// The read position (an IO offset) and the call-return offset.
uint32_t gcm_fifo_get_offset(void);
uint32_t gcm_fifo_call_return(void);
// The walker as at process start, at IO offset 0 with no fence queued:
// cellGcmInit starts its command buffer there.
void gcm_fifo_restart(void);
// Moves the read position (sys_rsx's FIFO packet); the return offset goes.
void gcm_fifo_set_position(uint32_t io);
// Jumps to a lower IO offset taken so far.
uint32_t gcm_fifo_back_jumps(void);
// 1 while a recycle has sent the walker back and waits for its back jump.
uint32_t gcm_fifo_recycle_waiting(void);
// Guest address of the read position after the last pass, 0 when unmapped.
extern std::atomic<uint32_t> g_gcm_fifo_drained_ea;
// Moves the read position to `target`, landing on an SPU-written span just
// below it and queueing the fences and counting the flip markers in between.
void gcm_fifo_resync_why(const char* reason, uint32_t target);
// Words the resyncs' fence rescues have looked up so far: every word of a
// mapped page, one of each unmapped page.
uint64_t gcm_fifo_rescue_words(void);
// Diagnostic dump of the last words read and the words around `io` (3 per
// run).
void gcm_fifo_dump_around(uint32_t io);
// GCM_GET_EQ_PUT, read once (0 by default): full passes publish put as get.
uint32_t gcm_get_eq_put(void);
// Strictly increasing monotonic nanoseconds for reports.
uint64_t gcm_report_timestamp(void);

// ---- what the walker calls out to ----

// The walker's state record, which the RSX layer keeps; the composition root
// installs its record at start-up. With none installed the walker decodes
// into nothing.
struct gcm_state_hooks {
    void* user;
    // Builds the record; called on the first pass that finds a FIFO.
    void (*init)(void* user);
    // One method of subchannel 0 (or 1); 0 when known, -1 otherwise.
    int (*method)(void* user, uint32_t method, uint32_t value);
    // A run of them, big-endian words from `method` (each to the next
    // method when incrementing), as `method` would take them one by one.
    void (*methods_be)(void* user, uint32_t method, const uint32_t* words_be, uint32_t count, int incrementing);
    // A run of transform constants (big-endian words from `method`, 0x1EFC
    // to 0x1F7C): 1 when it took them all, 0 when they must go one by one.
    int (*constants_be)(void* user, uint32_t method, const uint32_t* words_be, uint32_t count);
};
// Installs `hooks` (null: the idle record). Start-up only.
void gcm_state_install(const gcm_state_hooks* hooks);

// The clock of the walker, the fence poll and the recycle: monotonic
// nanoseconds and the recycle's millisecond sleeps. Tests bind a virtual
// one; null is the host's.
struct gcm_fifo_clock {
    void* user;
    uint64_t (*now_ns)(void* user);
    void (*sleep_ms)(void* user, uint32_t ms);
};
void gcm_fifo_clock_install(const gcm_fifo_clock* clock);
