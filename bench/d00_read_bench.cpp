// d00_cellFsRead of 1 MiB of D00.ARC over ready portrait entries (each read
// and patched once, before the timing) against the standard cellFsRead of
// the same range on a second descriptor of the same file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kit/ratio.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/stubs.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/fs/cellFs.h"
#include "runtime/hle/fs/vfs_path.h"
#include "tests/title/d00_fixture.h"
#include "title/d00_fs_bridge.h"

namespace {

namespace tf = title_fixture;

// Times the same 1 MiB archive read through two sets of handlers, the registered ones with the
// portrait bridge installed and the standard ones. setup() runs once: it builds a small index and
// archive in a temporary directory, installs the bridge, registers the file calls, opens the
// archive twice and warms the range. The benchmarks then differ only in the handlers and
// descriptor they pass to read_loop().
constexpr uint64_t kRange = 1ull << 20;
constexpr uint32_t kDst = 0x40000000, kOut = 0x3F000000, kPath = 0x3F001000;
constexpr int kFillers = 10;

struct setup_state {
    bool ok = false;
    // Each descriptor has its own file position, so one benchmark's seeks don't move the other's.
    uint32_t fd_d00 = 0, fd_std = 0;
    uint64_t start = 0;
    ps3_hle_ctx_fn d00_read = nullptr, d00_seek = nullptr, std_read = nullptr, std_seek = nullptr;
};

// Calls a handler as the guest would: arguments go in r3 to r6 of a zeroed context, and the result
// comes back in r3, cut to its low 32 bits so that it compares directly with 0.
uint32_t run(ps3_hle_ctx_fn fn, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
    alignas(16) ppu_context ctx{};
    ctx.gpr[3] = r3, ctx.gpr[4] = r4, ctx.gpr[5] = r5, ctx.gpr[6] = r6;
    fn(&ctx);
    return (uint32_t)ctx.gpr[3];
}

const setup_state& setup() {
    // Built before the entries below and never freed, so it outlasts every read.
    static d00fx::placeholder_table* fillers = new d00fx::placeholder_table();
    (void)fillers;
    static const setup_state s = [] {
        setup_state r;
        if (!vm_reserve()) return r;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        char tmpl[] = "/tmp/kestrune-d00-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return r;
        // Static because ppu_vfs_root keeps only a pointer to its characters.
        static std::string root = tmpl;
        std::vector<std::pair<std::string, tf::bytes>> entries = {
            {"texture/telvoro/12_WA.bin", d00fx::pack3("telv1_12_WA.gtf", 300)}};
        for (int i = 0; i < kFillers; i++)
            entries.push_back({"texture/telvoro/12_EA.bin", d00fx::filler_pack("telv1_12_EA.gtf")});
        const tf::d00_pair pair = tf::d00(entries);
        std::string dir = root + "/PS3_GAME/USRDIR";
        if (system(("mkdir -p " + dir).c_str()) != 0) return r;
        tf::write_file(dir + "/D00.BIN", pair.index);
        tf::write_file(dir + "/D00.ARC", pair.archive);
        // Index 1 is the first filler, so the timed range starts behind the 12_WA pack.
        r.start = pair.offsets[1];
        // The archive must hold the full 1 MiB from start, or every timed read would be short.
        if (pair.archive.size() < r.start + kRange) return r;
        ppu_vfs_root = root.c_str();
        ps3_vfs_path_reset();
        if (!freopen("/dev/null", "w", stderr)) return r;
        if (!telvoro_install_portrait_d00_bridge(root.c_str())) return r;
        ppu_fs_register();
        // Looked up only after the bridge is installed and the calls are registered; the standard
        // handlers below are fetched by name, past the registry.
        const ps3_hle_ctx_fn open = ps3_hle_find(ps3_compute_nid("cellFsOpen")).ctx->fn;
        r.d00_read = ps3_hle_find(ps3_compute_nid("cellFsRead")).ctx->fn;
        r.d00_seek = ps3_hle_find(ps3_compute_nid("cellFsLseek")).ctx->fn;
        r.std_read = cellFs_standard_handler("cellFsRead");
        r.std_seek = cellFs_standard_handler("cellFsLseek");
        const char path[] = "/dev_bdvd/PS3_GAME/USRDIR/D00.ARC";
        if (!vm_copy_to_guest(kPath, path, sizeof path)) return r;
        if (run(open, kPath, 0, kOut) != 0) return r;
        // Both opens write their descriptor to kOut, so this one must be read before the second
        // open overwrites it.
        r.fd_d00 = vm_read32(kOut);
        if (run(open, kPath, 0, kOut) != 0) return r;
        r.fd_std = vm_read32(kOut);
        // The first read loads and patches every entry of the range.
        run(r.d00_seek, r.fd_d00, r.start, 0, kOut);
        // Must cover the same start and length as read_loop(), or entries left out would be loaded
        // and patched inside the timing.
        if (run(r.d00_read, r.fd_d00, kDst, kRange, kOut + 8) != 0) return r;
        r.ok = true;
        return r;
    }();
    return s;
}

void read_loop(benchmark::State& state, ps3_hle_ctx_fn seek, ps3_hle_ctx_fn read, uint32_t fd, uint64_t start) {
    for (auto _ : state) {
        // The read advances the position; without this seek the next round would read the
        // following 1 MiB instead.
        run(seek, fd, start, 0, kOut);
        if (run(read, fd, kDst, kRange, kOut + 8) != 0 || vm_read64(kOut + 8) != kRange)
            return state.SkipWithError("short read");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kRange));
}

void BM_d00_cellFsRead(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    read_loop(state, s.d00_seek, s.d00_read, s.fd_d00, s.start);
}

void BM_standard_cellFsRead(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    read_loop(state, s.std_seek, s.std_read, s.fd_std, s.start);
}

}  // namespace

BENCHMARK(BM_standard_cellFsRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_d00_cellFsRead)->Unit(benchmark::kMicrosecond);
KESTRUNE_RATIO("d00_cellFsRead 1 MiB over ready portrait entries / standard cellFsRead (goal <= 1.1)",
               "BM_d00_cellFsRead", "BM_standard_cellFsRead");
KESTRUNE_BENCH_MAIN();
