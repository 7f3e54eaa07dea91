// An unscaled 1280x720 blit of 32-bit pixels between two guest buffers
// through the scaled image's registers, against memmove of the same rows
// between the same buffers: in main memory (mapped for the RSX), and in RSX
// local memory, whose writes are stamped per 128-byte line as well.
#include <cstring>

#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/gcm/gcm_2d.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720, kPitch = kW * 4;
constexpr uint32_t kSrcOff = 0x01000000, kDstOff = 0x02000000;
// Main memory at 0x30000000 is IO offset 0.
constexpr uint32_t kMain = 0x30000000, kMainSize = 0x04000000;

// The guest address of offset 0 of main (is_main) or local memory.
uint32_t setup(bool is_main) {
    static const uint32_t local = [] {
        if (!vm_reserve()) return 0u;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        const uint32_t base = cellGcm_syscall_bringup(256u << 20);
        cellGcm_syscall_iomap(kMain, 0, kMainSize);
        for (uint32_t b : {base, kMain}) {
            uint8_t* src = vm_host_range(b + kSrcOff, (uint64_t)kPitch * kH);
            if (!src || !vm_host_range(b + kDstOff, (uint64_t)kPitch * kH)) return 0u;
            for (uint32_t i = 0; i < kPitch * kH; i++) src[i] = (uint8_t)(i * 13 >> 2);
        }
        return base;
    }();
    return local && is_main ? kMain : local;
}

void BM_blit_unscaled(benchmark::State& state) {
    const bool is_main = state.range(0) != 0;
    if (!setup(is_main)) return state.SkipWithError("setup failed");
    const uint32_t dma = is_main ? 0xFEED0001 : 0xFEED0000;
    gcm_2d_method(3, 0x184, dma);
    gcm_2d_method(3, 0x300, 10);
    gcm_2d_method(3, 0x304, kPitch << 16 | kPitch);
    gcm_2d_method(3, 0x30C, kDstOff);
    gcm_2d_method(6, 0x184, dma);
    gcm_2d_method(6, 0x300, 3);
    gcm_2d_method(6, 0x308, 0);
    gcm_2d_method(6, 0x30C, 0);
    gcm_2d_method(6, 0x310, 0);
    gcm_2d_method(6, 0x314, kH << 16 | kW);
    gcm_2d_method(6, 0x318, 0x100000);
    gcm_2d_method(6, 0x31C, 0x100000);
    gcm_2d_method(6, 0x404, kPitch);
    gcm_2d_method(6, 0x408, kSrcOff);
    for (auto _ : state) gcm_2d_method(6, 0x40C, 0);
    state.SetBytesProcessed((int64_t)(state.iterations() * kPitch * kH));
}

void BM_memmove_rows(benchmark::State& state) {
    const uint32_t base = setup(state.range(0) != 0);
    if (!base) return state.SkipWithError("setup failed");
    const uint8_t* src = vm_host_range(base + kSrcOff, (uint64_t)kPitch * kH);
    uint8_t* dst = vm_host_range(base + kDstOff, (uint64_t)kPitch * kH);
    for (auto _ : state) {
        for (uint32_t y = 0; y < kH; y++) memmove(dst + (size_t)y * kPitch, src + (size_t)y * kPitch, kPitch);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kPitch * kH));
}

}  // namespace

BENCHMARK(BM_memmove_rows)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blit_unscaled)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
KESTRUNE_RATIO("unscaled 1280x720 blit / memmove of the same rows, main memory", "BM_blit_unscaled/1",
               "BM_memmove_rows/1");
KESTRUNE_RATIO("unscaled 1280x720 blit / memmove of the same rows, local memory", "BM_blit_unscaled/0",
               "BM_memmove_rows/0");
KESTRUNE_BENCH_MAIN();
