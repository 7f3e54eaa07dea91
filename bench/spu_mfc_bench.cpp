// A 16 KiB GET then a 16 KiB PUT through the MFC channels, as SPU code
// issues them (no reserved line, pages already committed), against two
// 16 KiB memcpy between host buffers.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_mfc.h"

namespace {

// Sets up guest memory and one SPU context once, then times pairs of DMA commands that carry a
// block from kSrc into local store and on to kDst. Each command is a series of channel writes, of
// which the last starts the transfer. The two guest blocks are 0x10000 apart and 0x4000 long, so
// they do not overlap.
constexpr uint32_t kSize = 16384, kSrc = 0x40000000, kDst = 0x40010000;

struct setup_state {
    bool ok = false;
    spu_context* ctx = nullptr;
};

const setup_state& setup() {
    static const setup_state s = [] {
        setup_state r;
        if (!vm_reserve()) return r;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        r.ctx = static_cast<spu_context*>(calloc(1, sizeof(spu_context)));
        if (!r.ctx) return r;
        r.ctx->ls_ptr = r.ctx->ls;
        std::vector<uint8_t> data(kSize);
        for (uint32_t i = 0; i < kSize; i++) data[i] = (uint8_t)(i * 7);
        // Writing both blocks here keeps the cost of first touching their pages out of the timed
        // loop.
        if (!vm_copy_to_guest(kSrc, data.data(), kSize) || !vm_copy_to_guest(kDst, data.data(), kSize)) return r;
        r.ok = true;
        return r;
    }();
    return s;
}

// Channels 16 to 20 take the local address, the high and low halves of the effective address, the
// size and the tag. Channel 21 takes the command and queues it with those parameters, so it must
// be written last.
void command(spu_context* ctx, uint32_t cmd, uint32_t lsa, uint32_t ea) {
    spu_wrch(ctx, 16, lsa);
    spu_wrch(ctx, 17, 0);
    spu_wrch(ctx, 18, ea);
    spu_wrch(ctx, 19, kSize);
    spu_wrch(ctx, 20, 1);
    spu_wrch(ctx, 21, cmd);
}

void BM_mfc_get_put(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        command(s.ctx, MFC_GET, 0x10000, kSrc);
        command(s.ctx, MFC_PUT, 0x10000, kDst);
        benchmark::DoNotOptimize(s.ctx->ls);
    }
    // Both directions count: 2 * 16384 = 32768 bytes per iteration, as in the memcpy benchmark.
    state.SetBytesProcessed((int64_t)(state.iterations() * 2 * kSize));
}

void BM_host_memcpy(benchmark::State& state) {
    std::unique_ptr<uint8_t[]> a(new uint8_t[kSize]), ls(new uint8_t[kSize]), b(new uint8_t[kSize]);
    memset(a.get(), 1, kSize);
    memset(b.get(), 2, kSize);
    for (auto _ : state) {
        memcpy(ls.get(), a.get(), kSize);
        benchmark::DoNotOptimize(ls.get());
        memcpy(b.get(), ls.get(), kSize);
        benchmark::DoNotOptimize(b.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * 2 * kSize));
}

}  // namespace

BENCHMARK(BM_host_memcpy);
BENCHMARK(BM_mfc_get_put);
KESTRUNE_RATIO("16 KiB MFC GET and PUT / two 16 KiB memcpy", "BM_mfc_get_put", "BM_host_memcpy");
KESTRUNE_BENCH_MAIN();
