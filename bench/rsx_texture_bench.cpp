// Decoding a 1024x1024 swizzled level of format 0x85 (ARGB8 to RGBA8)
// against a straight copy of the same 4 MiB that reorders each texel's
// bytes the same way.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/ratio.h"
#include "runtime/rsx/rsx_texture.h"

namespace {

// Both benchmarks read the same generated 4 MiB and write 4 MiB with each texel's bytes reordered,
// so what sets them apart is the work of finding texels in swizzled order. The decoder gets its
// layout once, before timing, and the run stops with an error if that layout is not swizzled.
constexpr uint32_t kSide = 1024;
constexpr size_t kBytes = (size_t)kSide * kSide * 4;

std::vector<uint8_t> guest_level() {
    std::vector<uint8_t> g(kBytes);
    // A row is 4,096 bytes, and i * 131 repeats every 256, so that term alone would make all rows
    // equal. Adding i >> 12 shifts each row by its number.
    for (size_t i = 0; i < kBytes; i++) g[i] = (uint8_t)(i * 131 + (i >> 12));
    return g;
}

void BM_reorder_copy(benchmark::State& state) {
    const std::vector<uint8_t> src = guest_level();
    std::vector<uint8_t> dst(kBytes);
    for (auto _ : state) {
        const uint8_t* s = src.data();
        uint8_t* d = dst.data();
        for (size_t i = 0; i < kBytes; i += 4) {
            uint32_t w;
            memcpy(&w, s + i, 4);
            // On a little-endian host the bytes A, R, G, B load as 0xBBGGRRAA; rotating right by 8
            // gives 0xAABBGGRR, stored as R, G, B, A.
            w = w >> 8 | w << 24;
            memcpy(d + i, &w, 4);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

void BM_decode_swizzled_0x85(benchmark::State& state) {
    const std::vector<uint8_t> src = guest_level();
    std::vector<uint8_t> dst(kBytes);
    rsx_tex_layout l;
    rsx_texture_layout(0x85, kSide, kSide, &l);
    if (!l.swizzled) return state.SkipWithError("level not swizzled");
    for (auto _ : state) {
        rsx_texture_decode(dst.data(), kSide * 4, src.data(), kSide, kSide, &l, 0);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_reorder_copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_swizzled_0x85)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("swizzled 0x85 decode of 1024x1024 / byte-reordering copy of 4 MiB", "BM_decode_swizzled_0x85",
               "BM_reorder_copy");
KESTRUNE_BENCH_MAIN();
