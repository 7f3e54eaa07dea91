// Fuzz target of the executable loader: each input is the whole file, loaded
// through ppu_load_elf on fresh guest memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/ppu_loader.h"
#include "tests/fuzz/fuzz_guest.h"

namespace {

// A header may rightly ask for all guest memory in reach to be zeroed, and
// every header of a file may ask it again. Under a 256 MiB bound such inputs
// stay quick and small, and they meet the same checks, at the same edges,
// as under the runner's bound.
constexpr uint32_t k_guest_bound = 0x10000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The loader reads a path; an in-memory file keeps the disk out of it.
    static const int fd = memfd_create("elf_loader_fuzz", 0);
    fuzz_require(fd >= 0);
    static char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    fuzz_require(ftruncate(fd, 0) == 0);
    for (size_t at = 0; at < size;) {
        ssize_t n = pwrite(fd, data + at, size - at, (off_t)at);
        fuzz_require(n > 0);
        at += (size_t)n;
    }
    fuzz_fresh_guest_memory(k_guest_bound);

    (void)ppu_load_elf(path);

    // Every recorded image range lies inside guest memory, in order.
    fuzz_require(g_ppu_image_ranges.n <= g_ppu_image_ranges.cap);
    for (size_t i = 0; i < g_ppu_image_ranges.n; i++) {
        const ppu_image_range& r = g_ppu_image_ranges.v[i];
        fuzz_require(r.start <= r.end && r.end <= vm_limit());
    }
    return 0;
}
