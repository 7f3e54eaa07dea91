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

inline void fuzz_fresh_guest_memory(uint32_t bound = (uint32_t)VM_RESERVATION_SIZE) {
    static const bool reserved = vm_reserve();
    if (!reserved) abort();
    ppu_vm_size = bound;
    madvise(vm_base, VM_RESERVATION_SIZE, MADV_DONTNEED);
}

// Stops the run when an input breaks one of the entry's promises; the fuzzer
// and the replay both report it as a crash of that input.
inline void fuzz_require(bool promise) {
    if (!promise) abort();
}
