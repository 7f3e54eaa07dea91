// The lock line and the reservation bitmap: what keeps host stores into
// guest memory coherent with SPU lock-line reservations.
//
// A guest store made by host code converts its value to big-endian, then
// asks spu_coh_is_reserved() about the line of its first byte. When that
// answers 0 it stores directly. Otherwise it takes the lock line, stores
// through the host pointer (never through a guest store function, which
// would take the lock line again), calls spu_coh_notify_write() and releases
// the lock line.
//
// An atomic read-modify-write of guest words that SPU code may reserve takes
// the lock line, reads and writes through the host pointer, calls
// spu_coh_notify_write() once per line it wrote, and releases the lock line.
//
// Lock order: the lock line first; the only lock taken under it is a
// channel waiter's mutex (spu_ch_wake). It is never held across a blocking
// wait and is not re-entrant.
#pragma once

#include <cstdint>

struct spu_context;

// 0 free, 1 held.
extern uint8_t g_lockline;

// One bit per 128-byte line of the 4 GiB guest space; set, never cleared.
constexpr uint32_t SPU_COH_BITMAP_BYTES = 1u << 22;
extern uint8_t s_coh_bitmap[SPU_COH_BITMAP_BYTES];
// 0 until the first reservation of any SPU, then 1 for good.
extern uint8_t s_coh_armed;

// Where the bit of the line of `ea` lives: byte ea >> 10, bit (ea >> 7) & 7
// (bit 0 the least significant). Every user of the bitmap goes through here.
struct spu_coh_slot {
    uint32_t byte;
    uint8_t mask;
};
static inline spu_coh_slot spu_coh_slot_of(uint32_t ea) {
    return spu_coh_slot{ea >> 10, (uint8_t)(1u << ((ea >> 7) & 7))};
}

// 1 when some SPU has reserved the 128-byte line of `ea`, else 0. Lock-free:
// one byte load while unarmed, two afterwards. A test racing with a new
// reservation may answer 0; the reservation's own content comparison then
// catches the store.
static inline uint32_t spu_coh_is_reserved(uint32_t ea) {
    if (__builtin_expect(__atomic_load_n(&s_coh_armed, __ATOMIC_RELAXED) == 0, 1)) return 0;
    spu_coh_slot s = spu_coh_slot_of(ea);
    return (__atomic_load_n(&s_coh_bitmap[s.byte], __ATOMIC_RELAXED) & s.mask) ? 1 : 0;
}

void spu_lockline_lock(void);
void spu_lockline_unlock(void);

// Under the lock line: marks the line of `ea`, arms the bitmap and adds
// `ctx` (when not null) to the reservation holders. The caller sets the
// context's reservation fields itself.
void spu_coh_reserve(spu_context* ctx, uint32_t ea);

// Under the lock line, after a store into the line of `ea`: breaks the PPU
// reservations on the line (all but the calling thread's), then every SPU
// holder of the line loses its reservation (event 0x400, woken).
void spu_coh_notify_write(uint32_t ea);
// The same, but `writer` keeps its own reservation (an SPU's own DMA put).
void spu_coh_notify_write_except(uint32_t ea, spu_context* writer);

// Drops `ctx` from the holders (takes the lock line). Owners call it after
// every run, before the context is freed or leaves scope.
void spu_coh_unregister(spu_context* ctx);
// Drops every holder whose record lies in [lo, hi) (memory about to go).
void spu_coh_forget_range(const void* lo, const void* hi);

// Test seam: when set, called at each step of the lock-line protocol with
// the lock line held (LOCK right after taking it, UNLOCK right before
// releasing it). Null in the runtime.
enum spu_coh_event : int {
    SPU_COH_LOCK = 0,    // ea 0, holder null
    SPU_COH_NOTIFY = 1,  // ea of the write, holder null
    SPU_COH_BREAK = 2,   // ea of the write, the holder that lost its reservation
    SPU_COH_UNLOCK = 3,  // ea 0, holder null
};
typedef void (*spu_coh_trace_fn)(int event, uint32_t ea, const spu_context* holder);
extern spu_coh_trace_fn g_spu_coh_trace;
