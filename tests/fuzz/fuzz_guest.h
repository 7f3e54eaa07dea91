// Guest memory for the fuzz targets: the reservation is made once per
// process and emptied before each input, so every input meets fresh zero
// memory and the pages earlier inputs touched neither carry over nor pile up.
// The bound in force is the caller's: the runner's (the whole reservation)
// unless a target needs a smaller one.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "runtime/core/vm.h"

// A page without access right after the reservation, where the host has
// left the place free, so that a read or store running off the end of guest
// memory stops the run instead of landing in a neighbouring mapping.
inline void fuzz_guard_reservation_end() {
    (void)mmap(vm_base + VM_RESERVATION_SIZE, 4096, PROT_NONE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
}

inline void fuzz_fresh_guest_memory(uint32_t bound = (uint32_t)VM_RESERVATION_SIZE) {
    static const bool reserved = [] {
        if (!vm_reserve()) return false;
        fuzz_guard_reservation_end();
        return true;
    }();
    if (!reserved) abort();
    ppu_vm_size = bound;
    madvise(vm_base, VM_RESERVATION_SIZE, MADV_DONTNEED);
}

// Stops the run when an input breaks one of the entry's promises; the fuzzer
// and the replay both report it as a crash of that input.
inline void fuzz_require(bool promise) {
    if (!promise) abort();
}
