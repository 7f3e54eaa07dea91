// Time base and barriers.
#pragma once

// mftb: the full 64-bit time base; mftbu: its high word.
static inline uint64_t ppu_mftb(void) { return ppu_timebase_now(); }
static inline uint64_t ppu_mftbu(void) { return ppu_timebase_now() >> 32; }

// sync: one full host barrier.
static inline void ppu_sync(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// lwsync, eieio, isync: no host barrier (the guest's code needs none beyond
// its sync); the compiler still keeps guest accesses on their side.
static inline void ppu_lwsync(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
static inline void ppu_eieio(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
static inline void ppu_isync(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// Calls and their drains use ppu_call_and_drain (runtime/core/ppu_context.h);
// ps3_indirect_call has the same shape and drains the same way.
