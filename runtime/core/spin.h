// Busy-wait spin locks on plain words: take by atomically exchanging 1 in
// (acquire), release by storing 0 (release). No owner, no recursion, no
// yield to the scheduler: the sections they guard are a few stores long.
#pragma once

#include <cstdint>

static inline void ps3_cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

template <typename T>
static inline void ps3_spin_take(T* word) {
    while (__atomic_exchange_n(word, (T)1, __ATOMIC_ACQUIRE) & 1) {
        // Wait on plain loads so that waiters do not keep stealing the line.
        while (__atomic_load_n(word, __ATOMIC_RELAXED) & 1) ps3_cpu_relax();
    }
}

template <typename T>
static inline void ps3_spin_release(T* word) {
    __atomic_store_n(word, (T)0, __ATOMIC_RELEASE);
}
