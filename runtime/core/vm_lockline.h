// The lock line and the reservation bitmap: what keeps host stores into
// guest memory coherent with SPU lock-line reservations. Every scalar store
// of generated code and of the firmware libraries goes through here, so the
// lock and the bitmap belong to the core; the SPU runtime keeps the list of
// reservation holders and installs the hooks below at start-up.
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

// Under the lock line, after a store into the line of `ea`: breaks the PPU
// reservations on the line (all but the calling thread's), then every SPU
// holder of the line loses its reservation (event 0x400, woken).
void spu_coh_notify_write(uint32_t ea);
// The same, but `writer` keeps its own reservation (an SPU's own DMA put).
void spu_coh_notify_write_except(uint32_t ea, spu_context* writer);

// Raw SPUs: the problem-state register windows at 0xE0000000 + n * 0x100000.
constexpr uint32_t SPU_RAW_WINDOWS_BASE = 0xE0000000;
constexpr uint32_t SPU_RAW_WINDOWS_END = 0xE0600000;

// True for an address whose 32-bit loads and stores the raw-SPU registers
// serve: inside the six windows, at window offset 0x40000 or above.
static inline bool spu_raw_is_reg(uint32_t ea) {
    return ea >= SPU_RAW_WINDOWS_BASE && ea < SPU_RAW_WINDOWS_END && (ea & 0xC0000) != 0;
}

// What the guest store protocol asks of the SPU runtime. With none
// installed no SPU holds a reservation and no raw-SPU register answers.
struct vm_spu_hooks {
    void* user;
    // Under the lock line: every SPU holder of the line of `ea` but `except`
    // loses its reservation; `count_losses` says whether the loss counts
    // towards the lost-reservation diagnostics.
    void (*notify_holders)(void* user, uint32_t ea, const spu_context* except, int count_losses);
    // 1 with *out set when a raw-SPU register load is answered, else 0.
    int (*raw_reg_load)(void* user, uint32_t ea, uint32_t* out);
    // Side effects of a 32-bit store into a raw-SPU register window.
    void (*raw_reg_store)(void* user, uint32_t ea, uint32_t value, uint32_t width);
};

// Installs `hooks` (null: the idle record). Start-up only.
void vm_spu_hooks_install(const vm_spu_hooks* hooks);
int vm_raw_spu_reg_load(uint32_t ea, uint32_t* out);
void vm_raw_spu_reg_store(uint32_t ea, uint32_t value, uint32_t width);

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
static inline void spu_coh_trace(int event, uint32_t ea, const spu_context* holder) {
    if (spu_coh_trace_fn fn = __atomic_load_n(&g_spu_coh_trace, __ATOMIC_RELAXED)) fn(event, ea, holder);
}
