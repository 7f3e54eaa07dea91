// One frame of the virtual camera's test picture (640 x 480 RAW8, the
// frame's write stamps included) against memset of the same guest range.
#include <cstring>

#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/hle/input/cellCamera.h"

namespace {

// Times drawing one camera frame into guest memory and filling the same range with memset. Both
// benchmarks call setup() before their loops; it reserves guest memory once per process and caches
// the outcome, so a failure skips both. Each iteration writes with a new value, the frame number
// or the fill byte, and both count bytes with the same constant, which keeps the two throughput
// figures comparable.
bool setup() {
    static const bool ok = [] {
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        return vm_host_range(CELL_CAMERA_FRAME_EA, CELL_CAMERA_FRAME_BYTES) != nullptr;
    }();
    return ok;
}

void BM_memset_frame(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("no guest memory");
    uint8_t* buf = vm_host_range(CELL_CAMERA_FRAME_EA, CELL_CAMERA_FRAME_BYTES);
    uint8_t v = 0;
    for (auto _ : state) {
        // v is 8 bits wide and wraps from 255 to 0, so consecutive passes store different bytes.
        memset(buf, v++, CELL_CAMERA_FRAME_BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * CELL_CAMERA_FRAME_BYTES));
}

void BM_camera_frame(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("no guest memory");
    uint32_t f = 1;
    for (auto _ : state) {
        cellCamera_draw_frame(f++);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * CELL_CAMERA_FRAME_BYTES));
}

}  // namespace

BENCHMARK(BM_memset_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_camera_frame)->Unit(benchmark::kMicrosecond);
KESTRUNE_RATIO("camera frame draw (stamp included) / memset of the frame's guest range", "BM_camera_frame",
               "BM_memset_frame");
KESTRUNE_BENCH_MAIN();
