// SPU channels: what rdch, wrch and rchcnt of SPU code do, the blocking
// channel wait and its wake, the four atomic lock-line commands and the
// slim reader-writer lock calls the waits (and SPURS) use.
//
// Every entry point runs on the host thread of the SPU that issues it;
// other threads only fill the inbound rings, raise event bits and call
// spu_ch_wake().
#pragma once

#include <cstdint>

#include "runtime/spu/spu_context.h"

// Event bits besides SPU_EVENT_LOST_RESERVATION.
constexpr uint32_t SPU_EVENT_TAG_UPDATE = 0x1;  // Tg
constexpr uint32_t SPU_EVENT_LIST_STALL = 0x2;  // Sn

// Atomic status values (channel 27).
enum : uint32_t {
    SPU_ATOMIC_PUTLLC_OK = 0,
    SPU_ATOMIC_FAILED = 1,
    SPU_ATOMIC_PUTLLUC = 2,
    SPU_ATOMIC_GETLLAR = 4,
};

// The channel value in lane 0, the other lanes 0.
spu_q spu_rdch(spu_context* ctx, int channel);
// Only the low 32 bits of `lanes01` (the preferred word) are used.
void spu_wrch(spu_context* ctx, int channel, uint64_t lanes01, uint64_t lanes23 = 0);
uint32_t spu_rchcnt(spu_context* ctx, int channel);

// Blocks a read of channel 0, 3, 4 or 29 until it has data or the context is
// asked to stop (only while blocking applies: a grouped context, the
// SPU_CH_BLOCK switch, or g_spu_force_ch_block).
void spu_ch_wait(spu_context* ctx, int channel);
// Wakes a channel wait of `ctx` (null: nothing). Called with the lock line
// possibly held; takes only the context's waiter mutex.
void spu_ch_wake(spu_context* ctx);
// Frees the context's channel wake record and lock (made by its first
// blocking wait), once nothing waits on the context or wakes it any more:
// its thread ended, before the context is started again or freed.
void spu_ch_release(spu_context* ctx);
// How many wake records and slim locks exist now (diagnostics and tests).
uint32_t spu_ch_wait_objects(void);
// Raises `bits` in event_status (an atomic or) and wakes the context.
void spu_event_raise(spu_context* ctx, uint32_t bits);

// Pops a ring (an empty ring yields its stale head).
uint32_t spu_channel_read(spu_channel_ring* ring);

// Catches writes to the reserved line that bypassed the store protocol:
// with 0x400 enabled and a valid reservation, a line that differs from
// resv_line loses the reservation (event 0x400).
void spu_resv_lost_poll(spu_context* ctx);

// Once non-zero, channel reads of every context block. Never cleared.
extern uint32_t g_spu_force_ch_block;

// The outbound interrupt mailbox's listeners (g_spu_user_event_hook,
// g_spu_out_mbox_hook) are declared in sys_spu.h.
typedef void (*spu_line_commit_hook_fn)(uint32_t line);
// Told the line address after every atomic command that wrote a line.
extern spu_line_commit_hook_fn g_spu_line_commit_hook;

// PUTLLC commands issued, and those on the line of g_barrier_sync_watch
// (runtime/core/diag_hooks.h).
extern uint32_t g_spu_putllc_count;
extern uint32_t g_spu_putllc_sync_hit;

// Slim reader-writer lock calls. `lock` and `cond` are zeroed pointer-sized
// slots; the objects behind them are made on first use. The sleep waits on
// the monotonic clock (0xFFFFFFFF: untimed) and returns 0 with the last
// error 1460 when it timed out, else 1.
void AcquireSRWLockExclusive(void** lock);
void ReleaseSRWLockExclusive(void** lock);
int SleepConditionVariableSRW(void** cond, void** lock, uint32_t milliseconds);
// Wakes every sleeper of `cond`.
void WakeAllConditionVariable(void** cond);
