// One FIFO pass over a million command words of incrementing method runs
// that all go to the state record, against a loop that byte-swaps the same
// words into a 0x4000-word array by method index: the walker's cost per
// word beyond reading it.
#include <vector>

#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/lv2/sysPrxForUser.h"

namespace {

constexpr uint32_t kIoAddr = 0x30000000;
constexpr uint32_t kWords = 0x100000;  // one pass's budget

// Runs over the state record's plain registers: vertex attributes, array
// formats and offsets, blend and stencil, viewport, texture units.
constexpr uint32_t kRuns[][2] = {
    {0x1C00, 64}, {0x1740, 16}, {0x1680, 16}, {0x310, 14}, {0xA00, 2}, {0xA20, 8}, {0x1A00, 32}, {0x8C0, 2},
};

uint32_t* g_stream;  // host words of the stream, big-endian
uint32_t g_array[0x4000];

struct setup {
    setup() {
        vm_reserve();
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        cellGcmSetupContext(0x0A100000, 0x10000, 0x400000, kIoAddr, gcm_guest_alloc, gcm_guest_write32);
        g_stream = vm_host_ptr<uint32_t>(kIoAddr, kWords);
        uint32_t n = 0, k = 0, v = 0;
        while (n < kWords) {
            uint32_t m = kRuns[k % 8][0], count = kRuns[k % 8][1];
            k++;
            if (n + 1 + count > kWords) count = kWords - n - 1;
            g_stream[n++] = vm_bswap32(count << 18 | m);
            for (uint32_t i = 0; i < count; i++) g_stream[n++] = vm_bswap32(v++ & 0x7FFFF);
        }
        vm_write32(ppu_hle_inject_base + GCM_CTRL_OFFSET, kWords * 4);
    }
} s_setup;

void BM_fifo_pass(benchmark::State& state) {
    for (auto _ : state) {
        gcm_fifo_set_position(0);
        cellGcm_rsx_process_fifo();
    }
    if (gcm_fifo_get_offset() != kWords * 4) state.SkipWithError("the pass did not reach put");
}

void BM_swap_loop(benchmark::State& state) {
    for (auto _ : state) {
        for (uint32_t n = 0; n < kWords;) {
            const uint32_t h = vm_bswap32(__atomic_load_n(&g_stream[n], __ATOMIC_RELAXED));
            const uint32_t count = (h >> 18) & 0x7FF, index = (h & 0xFFFC) >> 2;
            for (uint32_t i = 0; i < count; i++)
                g_array[(index + i) & 0x3FFF] = vm_bswap32(__atomic_load_n(&g_stream[n + 1 + i], __ATOMIC_RELAXED));
            n += 1 + count;
        }
        benchmark::DoNotOptimize(g_array);
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_fifo_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_swap_loop)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("FIFO pass over 1M words to the state record / byte-swap loop (goal <= 2)", "BM_fifo_pass",
               "BM_swap_loop");
KESTRUNE_BENCH_MAIN();
