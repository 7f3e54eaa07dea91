// What the cellSpurs files share for the guest records they keep: the low
// word of a register argument, big-endian reads and writes of host bytes
// (from vm_host_range), whole-byte atomic accesses of the bytes that guest
// and SPU code read while the host changes them, and the lock-line guard.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "runtime/core/vm_lockline.h"

static inline uint32_t spurs_lo32(uint64_t r) { return (uint32_t)r; }

static inline uint16_t spurs_rd16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline void spurs_wr16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline uint32_t spurs_rd32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline uint64_t spurs_rd64(const uint8_t* p) { return (uint64_t)spurs_rd32(p) << 32 | spurs_rd32(p + 4); }

// Bytes that guest and SPU code read while the host changes them (ready
// counts, contention, flag words): whole-byte atomic accesses.
static inline uint8_t spurs_live_rd8(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline void spurs_live_wr8(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// Holds the lock line for its scope.
struct spurs_line_guard {
    spurs_line_guard() { spu_lockline_lock(); }
    ~spurs_line_guard() { spu_lockline_unlock(); }
    spurs_line_guard(const spurs_line_guard&) = delete;
    spurs_line_guard& operator=(const spurs_line_guard&) = delete;
};

// The calling thread's host id, for the log lines.
static inline unsigned long spurs_host_tid(void) { return (unsigned long)syscall(SYS_gettid); }
