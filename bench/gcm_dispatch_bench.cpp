// A firmware call with the graphics library up (context, display buffers and
// handlers set, nothing pending) against a direct call of the same handler:
// the dispatcher's pump test must cost next to nothing while no event waits.
#include <cstring>

#include "kit/ratio.h"
#include "root/composition_root.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/lv2/sysPrxForUser.h"

uint64_t cellGcmGetFlipStatus(PS3_HLE_PARAMS);
uint64_t cellGcmSetFlipHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetVBlankHandler(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t kHandlerOpd = 0x0A3F0000;
uint32_t g_nid;

struct setup {
    setup() {
        vm_reserve();
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        ppu_hle_init();
        g_nid = ps3_compute_nid("cellGcmGetFlipStatus");
        cellGcmSetupContext(0x0A100000, 0x10000, 0x100000, 0, gcm_guest_alloc, gcm_guest_write32);
        cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720, 0, 0, 0);
        cellGcmSetDisplayBuffer(1, 0x400000, 5120, 1280, 720, 0, 0, 0);
        cellGcmSetFlipHandler(kHandlerOpd, 0, 0, 0, 0, 0, 0, 0);
        cellGcmSetVBlankHandler(kHandlerOpd, 0, 0, 0, 0, 0, 0, 0);
    }
} s_setup;

ppu_context make_ctx() {
    ppu_context c;
    memset(&c, 0, sizeof c);
    c.gpr[1] = 0x0FEFF000;
    c.gpr[2] = 0x6BF858;
    c.tid = 1;
    return c;
}

void direct(ppu_context* c) {
    uint64_t* r = c->gpr;
    r[3] = cellGcmGetFlipStatus(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
}
void dispatched(ppu_context* c) { ps3_hle_call(g_nid, c); }

template <void (*Call)(ppu_context*)>
void BM_call(benchmark::State& state) {
    ppu_context c = make_ctx();
    for (auto _ : state) {
        Call(&c);
        benchmark::DoNotOptimize(c);
    }
}

}  // namespace

BENCHMARK(BM_call<direct>)->Name("BM_gcm_direct");
BENCHMARK(BM_call<dispatched>)->Name("BM_gcm_dispatch");
KESTRUNE_RATIO("firmware call with GCM up, nothing pending / direct call", "BM_gcm_dispatch", "BM_gcm_direct");
KESTRUNE_BENCH_MAIN();
