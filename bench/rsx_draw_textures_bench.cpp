// The warm check of a cached 4 MiB texture (clean pages, the same sparse
// hash, within 256 frames of its full hash) against memcpy of 4 MiB.
#include <cstring>
#include <vector>

#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_textures.h"
#include "runtime/rsx/rsx_engine_backend.h"

namespace {

constexpr uint32_t kSide = 1024, kBytes = kSide * kSide * 4, kOffset = 0x01000000;

uint32_t s_next = 1;
uint32_t make(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return s_next++; }
void upload(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint32_t) {}
void release(void*, uint32_t) {}

// The texture's host bytes, once set up.
const uint8_t* s_texels = nullptr;

bool setup() {
    static const bool ok = [] {
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        const uint32_t base = cellGcm_syscall_bringup(256u << 20);
        uint8_t* p = vm_host_range(base + kOffset, kBytes);
        if (!p) return false;
        for (uint32_t i = 0; i < kBytes; i++) p[i] = (uint8_t)(i * 13 >> 2);
        s_texels = p;
        static rsx_engine_backend t{};
        t.texture_create = make;
        t.texture_upload = upload;
        t.texture_release = release;
        rsx_draw_engine_set_backend(&t);
        if (rsx_draw_engine_init(0, 0) != 0) return false;
        return eng_texture_slot(0, kOffset, 0xA5, kSide, kSide, 1, kSide * 4, 0, 0xAAE4, 1) != 0;
    }();
    return ok;
}

void BM_warm_check_4mib(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("setup failed");
    // Frames 32 and 64 in turn: every lookup comes more than 31 frames after
    // the last check and fewer than 256 after the full hash at frame 0.
    const eng_texture_entry* e = eng_texture_entry_at(0);
    uint32_t frame = 32;
    bool unchecked = false;
    for (auto _ : state) {
        eng_textures_set_frame(frame);
        benchmark::DoNotOptimize(eng_texture_slot(0, kOffset, 0xA5, kSide, kSide, 1, kSide * 4, 0, 0xAAE4, 1));
        unchecked |= e->check_frame != frame;
        frame = frame == 32 ? 64 : 32;
    }
    if (s_next != 2) state.SkipWithError("the texture was uploaded again");
    // Each lookup must have been a check, and each check the sparse hash
    // alone: a full hash would have moved the entry's full-hash frame.
    if (unchecked) state.SkipWithError("a lookup made no check");
    if (e->full_hash_frame != 0) state.SkipWithError("a check computed the full hash");
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

// The floor under the check: one load from each sampled line of the same
// texture and nothing else. The samples are 2 KiB apart, so every one falls
// in the same 1/32 of a set-indexed L2's sets and most come from L3.
void BM_sampled_lines_4mib(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("setup failed");
    const uint8_t* p = s_texels;
    for (auto _ : state) {
        uint64_t x = 0;
        for (uint32_t o = 0; o + 64 <= kBytes; o += 2048) {
            uint64_t v;
            memcpy(&v, p + o, 8);
            x ^= v;
        }
        benchmark::DoNotOptimize(x);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

void BM_memcpy_4mib(benchmark::State& state) {
    std::vector<uint8_t> src(kBytes, 7), dst(kBytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_memcpy_4mib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_warm_check_4mib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sampled_lines_4mib)->Unit(benchmark::kMicrosecond);
KESTRUNE_RATIO("warm check of a 4 MiB texture / memcpy of 4 MiB (goal: at most 0.1)", "BM_warm_check_4mib",
               "BM_memcpy_4mib");
KESTRUNE_RATIO("one load per sampled line alone / memcpy of 4 MiB", "BM_sampled_lines_4mib", "BM_memcpy_4mib");
KESTRUNE_BENCH_MAIN();
