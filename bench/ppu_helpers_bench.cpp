// Guest loads of generated code: the inline test against a plain big-endian
// host load (the floor) and against the access function (the slow path).
#include <cstring>
#include <vector>

#include "generated/ppu/ppu_recomp.h"
#include "kit/ratio.h"
#include "runtime/core/vm.h"

namespace {

// Times three ways of reading the same 4096 guest words, each summing what it reads so that the
// loads stay live. The address list is built on first use, and building it also reserves guest
// memory and sets the globals for its size and inline access, so each benchmark fetches the list
// before its loop.
constexpr uint32_t kBase = 0x01000000;
constexpr size_t kLoads = 4096;

const std::vector<uint32_t>& addresses() {
    static std::vector<uint32_t> eas = [] {
        vm_reserve();
        ppu_vm_size = 0xE0000000u;
        vm_inline_ok = 1;
        std::vector<uint32_t> v(kLoads);
        uint32_t x = 12345;
        for (size_t i = 0; i < kLoads; i++) {
            x = x * 1103515245u + 12345u;
            // Masking keeps addresses word-aligned within 64 KiB of kBase: x = 0x12345 shifts to
            // 0x123 and masks to 0x120.
            v[i] = kBase + ((x >> 8) & 0xFFFC);
        }
        return v;
    }();
    return eas;
}

void BM_raw_load(benchmark::State& st) {
    const auto& eas = addresses();
    for (auto _ : st) {
        uint32_t sum = 0;
        for (uint32_t ea : eas) {
            uint32_t v;
            // memcpy reads the word without alignment or aliasing trouble; the swap then turns
            // big-endian bytes into a little-endian host's value.
            memcpy(&v, vm_base + ea, 4);
            sum += __builtin_bswap32(v);
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_inline_load(benchmark::State& st) {
    const auto& eas = addresses();
    for (auto _ : st) {
        uint32_t sum = 0;
        for (uint32_t ea : eas) sum += vm_read32_inl(ea);
        benchmark::DoNotOptimize(sum);
    }
}

void BM_access_function(benchmark::State& st) {
    const auto& eas = addresses();
    for (auto _ : st) {
        uint32_t sum = 0;
        for (uint32_t ea : eas) sum += vm_read32(ea);
        benchmark::DoNotOptimize(sum);
    }
}

}  // namespace

BENCHMARK(BM_raw_load);
BENCHMARK(BM_inline_load);
BENCHMARK(BM_access_function);
KESTRUNE_RATIO("inline load / raw host load", "BM_inline_load", "BM_raw_load");
KESTRUNE_RATIO("inline load / access function", "BM_inline_load", "BM_access_function");
KESTRUNE_BENCH_MAIN();
