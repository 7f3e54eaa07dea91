// A job chain of 1,000 jobs of a small fake binary (a generated entry found
// by the binary's fingerprint, which returns at once), run and joined, per
// job, against one 256 KiB memcpy: each job gets a fresh zeroed local store,
// so a job cannot cost less than about one such copy. Goal: under 3x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kit/ratio.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/spu/spu_gen.h"

uint64_t cellSpursCreateJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursRunJobChain(PS3_HLE_PARAMS);
uint64_t cellSpursJoinJobChain(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t kJobs = 1000;
constexpr uint32_t kChain = 0x01000000;
constexpr uint32_t kCmds = 0x01010000;
constexpr uint32_t kDesc = 0x01020000;
constexpr uint32_t kBin = 0x01030000;
constexpr uint32_t kBinSize = 0x100;

void fake_job(spu_context* ctx) { spu_gen_bi(ctx, ctx->gpr[0][0], 0); }

bool setup() {
    static const bool ok = [] {
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        uint8_t* bin = vm_host_range(kBin, kBinSize);
        for (uint32_t i = 0; i < kBinSize; i++) bin[i] = (uint8_t)(i * 29 + 3);
        spu_workload_register_img(spu_workload_fingerprint(bin, kBinSize), fake_job, 60, "bench job");
        vm_write64(kDesc, kBin);
        vm_write16(kDesc + 8, kBinSize / 16);
        for (uint32_t i = 0; i < kJobs; i++) vm_write64(kCmds + 8 * i, kDesc);
        vm_write64(kCmds + 8 * kJobs, 0x7F);
        // The engine's diagnostics go to a closed standard error.
        if (!freopen("/dev/null", "w", stderr)) return false;
        cellSpursCreateJobChain(1, kChain, kCmds, 0, 1, 0, 1, 1);
        return true;
    }();
    return ok;
}

void BM_memcpy_256k(benchmark::State& state) {
    std::vector<uint8_t> a(0x40000, 1), b(0x40000);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}

void BM_jobchain_per_job(benchmark::State& state) {
    // The chain's lines go to /dev/null, the report to the standard output.
    fflush(stdout);
    const int saved = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    const bool ready = setup();
    fflush(stdout);
    dup2(saved, 1);
    if (!ready) {
        close(null_fd);
        close(saved);
        state.SkipWithError("no guest memory");
        return;
    }
    for (auto _ : state) {
        dup2(null_fd, 1);
        const auto t0 = std::chrono::steady_clock::now();
        cellSpursRunJobChain(kChain, 0, 0, 0, 0, 0, 0, 0);
        cellSpursJoinJobChain(kChain, 0, 0, 0, 0, 0, 0, 0);
        const auto t1 = std::chrono::steady_clock::now();
        fflush(stdout);
        dup2(saved, 1);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / kJobs);
    }
    close(null_fd);
    close(saved);
}

}  // namespace

BENCHMARK(BM_memcpy_256k);
BENCHMARK(BM_jobchain_per_job)->UseManualTime()->Iterations(20);
KESTRUNE_RATIO("job of a 1,000-job chain / 256 KiB memcpy", "BM_jobchain_per_job/iterations:20/manual_time",
               "BM_memcpy_256k");
KESTRUNE_BENCH_MAIN();
