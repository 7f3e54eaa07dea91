// One normal mixer block over eight started 8-channel ports (the ring reads,
// the downmix, the zeroing of the consumed blocks, the read-index stores and
// the limiter), against a byte-swapping copy of the same 64 KiB. The budget
// is one block every 16/3 ms; the block's share of it is printed too.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kit/ratio.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/audio/cellAudio.h"

uint64_t cellAudioInit(PS3_HLE_PARAMS);
uint64_t cellAudioPortOpen(PS3_HLE_PARAMS);
uint64_t cellAudioPortStart(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t kParam = 0x3F000000, kOut = 0x3F000100;
constexpr uint32_t kBytes = 8 * 8 * 256 * 4;  // one block of each port
constexpr double kPeriodNs = 16e6 / 3;

// The mixing thread is parked for good: the benchmark runs the blocks.
uint64_t bench_now(void*) { return 0; }
void park_forever(void*, uint64_t) {
    for (;;) pause();
}
int no_device(void*) { return 0; }
const audio_output k_parked = {nullptr, bench_now, park_forever, no_device, nullptr, nullptr, nullptr};

uint32_t be_float(float v) {
    uint32_t w;
    memcpy(&w, &v, 4);
    return vm_bswap32(w);
}

// The game's side: refills the block the mixer consumes next in each port.
void refill(uint32_t block) {
    for (uint32_t p = 0; p < 8; p++) {
        uint32_t* dst = reinterpret_cast<uint32_t*>(vm_host_range(AUDIO_PORT_RING_BASE + p * AUDIO_PORT_WINDOW +
                                                                      block * 8 * 1024, 8 * 1024));
        for (uint32_t i = 0; i < 2048; i++) dst[i] = be_float(0.05f * (float)((i * 7 + p) % 13) - 0.3f);
    }
}

bool setup() {
    static const bool ok = [] {
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        audio_output_install(&k_parked);
        if (cellAudioInit(0, 0, 0, 0, 0, 0, 0, 0) != 0) return false;
        for (uint32_t p = 0; p < 8; p++) {
            vm_hle_write64(kParam, 8);
            vm_hle_write64(kParam + 8, 8);
            if (cellAudioPortOpen(kParam, kOut, 0, 0, 0, 0, 0, 0) != 0) return false;
            if (cellAudioPortStart(p, 0, 0, 0, 0, 0, 0, 0) != 0) return false;
        }
        return true;
    }();
    return ok;
}

float s_out[512];

void BM_byteswap_copy(benchmark::State& state) {
    static uint32_t src[kBytes / 4], dst[kBytes / 4];
    for (uint32_t i = 0; i < kBytes / 4; i++) src[i] = i * 2654435761u;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBytes / 4; i++) dst[i] = __builtin_bswap32(src[i]);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}

void BM_mix_block(benchmark::State& state) {
    if (!setup()) {
        state.SkipWithError("guest memory or cellAudio could not be set up");
        return;
    }
    // After the eight filled blocks the mixer reads the blocks it zeroed:
    // the same reads, sums, stores and limiter, on silence.
    for (uint32_t b = 0; b < 8; b++) refill(b);
    for (auto _ : state) {
        audio_mix_normal_block(s_out);
        benchmark::DoNotOptimize(s_out);
    }
    // Time per block over the period, goal under 0.01.
    state.counters["of_period"] = benchmark::Counter(
        kPeriodNs * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_byteswap_copy);
BENCHMARK(BM_mix_block)->UseRealTime();
KESTRUNE_RATIO("one mixer block of 8 eight-channel ports / byte-swapping copy of 64 KiB", "BM_mix_block/real_time",
               "BM_byteswap_copy");
KESTRUNE_BENCH_MAIN();
