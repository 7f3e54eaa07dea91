// cellFsRead of 16 MiB into guest memory, page touches and stamps included,
// against fread of the same file into a host buffer. Both read at the start
// of the file each round, so both come from the page cache after the first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/hle_call.h"
#include "kit/ratio.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/stubs.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/fs/cellFs.h"

namespace {

// Times reading a whole 16 MiB file through the firmware's file calls and through the host's C
// library. setup() runs once: it writes the file to a fresh temporary directory, makes that
// directory the guest file system's root, registers the handlers and opens the file by its guest
// path. Both benchmarks take the path or descriptor from the shared setup_state, and each round
// rewinds before it reads.
constexpr uint64_t kSize = 16ull << 20;
// The read fills 0x40000000 up to 0x41000000, clear of the result words and the path near
// 0x3F000000.
constexpr uint32_t kDst = 0x40000000, kOut = 0x3F000000, kPath = 0x3F001000;

struct setup_state {
    // Set only after the last step, so every early return from setup() makes both benchmarks skip.
    bool ok = false;
    std::string dir, file;
    uint32_t fd = 0;
};

using bk::hle_call;

const setup_state& setup() {
    static const setup_state s = [] {
        setup_state r;
        if (!vm_reserve()) return r;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        char tmpl[] = "/tmp/kestrune-cellfs-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return r;
        r.dir = tmpl;
        r.file = r.dir + "/big.bin";
        std::vector<char> data(kSize);
        // The product is taken before the shift: i = 3 gives 93 >> 3 = 11.
        for (uint64_t i = 0; i < kSize; i++) data[i] = (char)(i * 31 >> 3);
        FILE* f = fopen(r.file.c_str(), "wb");
        if (!f || fwrite(data.data(), 1, kSize, f) != kSize) return r;
        fclose(f);
        // ppu_vfs_root holds a bare pointer into this string, so it has to be static and outlive
        // the lambda.
        static std::string root = r.dir;
        ppu_vfs_root = root.c_str();
        ppu_fs_register_upstream();
        const char path[] = "/dev_bdvd/big.bin";
        // sizeof counts the terminating zero, which the guest string needs.
        if (!vm_copy_to_guest(kPath, path, sizeof path)) return r;
        // The read log's first lines go to a closed standard error.
        if (!freopen("/dev/null", "w", stderr)) return r;
        if (hle_call("cellFsOpen", kPath, 0, kOut) != 0) return r;
        r.fd = vm_read32(kOut);
        r.ok = true;
        return r;
    }();
    return s;
}

void BM_cellfs_read(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        // Each read leaves the position at the end of the file, so without this seek the next one
        // would come up short. The seek's result goes to kOut and the read's 64-bit count to kOut
        // + 8, so they don't overlap.
        hle_call("cellFsLseek", s.fd, 0, 0, kOut);
        if (hle_call("cellFsRead", s.fd, kDst, kSize, kOut + 8) != 0 || vm_read64(kOut + 8) != kSize)
            return state.SkipWithError("short read");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

void BM_host_fread(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    FILE* f = fopen(s.file.c_str(), "rb");
    std::vector<char> buf(kSize);
    for (auto _ : state) {
        fseeko(f, 0, SEEK_SET);
        if (fread(buf.data(), 1, kSize, f) != kSize) return state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    fclose(f);
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(BM_host_fread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cellfs_read)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("cellFsRead 16 MiB into guest memory / fread into a host buffer", "BM_cellfs_read", "BM_host_fread");
KESTRUNE_BENCH_MAIN();
