// The direct path's recording of one draw: a triangle list of 10,000
// vertices whose 16 attributes are interleaved big-endian float4 arrays in
// RSX local memory, expanded into the 256-byte vertex layout (2.5 MiB
// written), against memcpy of those 2.5 MiB.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_metal_backend.h"
#include "runtime/rsx/metal/rsx_metal_direct.h"
#include "runtime/rsx/rsx_state.h"

namespace {

// Two benchmarks move the same kBytes, and the ratio sets the draw against the copy. The first
// call of setup brings up guest memory and the Metal backend, fills the vertex arrays and points
// 16 attributes at them; later calls return the stored result. BM_record_draw then draws through
// the backend's function table and presents after every 20 draws with the timer paused, checking
// the vertex count first.
constexpr uint32_t kVerts = 10000;
constexpr uint32_t kStride = 256;
constexpr uint32_t kArrays = 0x200000;  // local offset
constexpr size_t kBytes = (size_t)kVerts * kStride;

rsx_state s_st;

bool setup() {
    static const bool ok = [] {
        if (!freopen("/dev/null", "w", stderr)) return false;
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        const uint32_t local = cellGcm_syscall_bringup(256u << 20);
        if (!local) return false;
        setenv("KESTRUNE_MTL_EXECUTOR", "cpu", 1);
        telvoro_metal_probe_mode(1);
        if (rsx_metal_backend_init(1280, 720, nullptr) != 0 || !rsx_get_backend()) return false;
        uint8_t* p = vm_host_range(local + kArrays, kBytes);
        if (!p) return false;
        // Writes floats from 0 to 249.75 in steps of 0.25, byte-swapped for the guest: word 5 is
        // 1.25, 0x3FA00000, and lies in memory as 3F A0 00 00.
        for (size_t i = 0; i < kBytes / 4; i++) {
            const float f = (float)(i % 1000) * 0.25f;
            uint32_t u;
            memcpy(&u, &f, 4);
            u = __builtin_bswap32(u);
            memcpy(p + 4 * i, &u, 4);
        }
        rsx_state_init(&s_st);
        for (uint32_t a = 0; a < 16; a++) {
            // Type 2, 4 components from bit 4 and the stride from bit 8 give 0x10042. The arrays
            // start 16 bytes apart, so attribute 15 covers bytes 240 to 255 and a vertex fills its
            // stride exactly.
            rsx_process_method(&s_st, 0x1740 + 4 * a, 2 | 4 << 4 | kStride << 8);
            rsx_process_method(&s_st, 0x1680 + 4 * a, kArrays + 16 * a);
        }
        rsx_process_method(&s_st, 0x1808, 5);
        return true;
    }();
    return ok;
}

void BM_record_draw(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("setup failed");
    const rsx_backend* b = rsx_get_backend();
    uint32_t in_frame = 0;
    rsx_metal_direct_stats st{};
    // The library may run this function several times. An earlier run can stop in mid-frame, and
    // its leftover draws would upset the exact count below, so a new frame starts here.
    rsx_metal_backend_present();
    for (auto _ : state) {
        b->draw_arrays(b->user, 5, 0, kVerts);
        // The vertex area holds 26 such draws: present between rounds.
        if (++in_frame == 20) {
            state.PauseTiming();
            rsx_metal_direct_get_stats(&st);
            // Twenty draws must add up to exactly 200,000 vertices. The statistics are read before
            // the present, while they still cover these draws.
            if (st.vertices != 20 * kVerts) return state.SkipWithError("vertices were dropped");
            rsx_metal_backend_present();
            in_frame = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

void BM_memcpy_2_5MiB(benchmark::State& state) {
    // Both vectors are written as they are built, so their pages are already touched when timing
    // starts.
    std::vector<uint8_t> src(kBytes, 0x5A), dst(kBytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

}  // namespace

BENCHMARK(BM_memcpy_2_5MiB);
BENCHMARK(BM_record_draw);
KESTRUNE_RATIO("direct-path record_draw of 10,000 vertices x 16 attributes / memcpy of the 2.5 MiB it writes",
               "BM_record_draw", "BM_memcpy_2_5MiB");
KESTRUNE_BENCH_MAIN();
