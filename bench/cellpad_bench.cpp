// cellPadGetData on port 0 in press and sensor mode, with a virtual pad
// (SDL's) in the slot, against the record's 65 stores alone through the
// firmware store functions.
#include <cstdint>

#include "input/telvoro_controllers.h"
#include "kit/ratio.h"
#include "platform/host_queue.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "virtual_pad.h"

// Times a full cellPadGetData call and, as the floor, bare stores of a record of the same size at
// the same guest address. Both share a setup() that runs once and in a fixed order: guest memory,
// the virtual pad, the controller monitor started through the host's main queue, then cellPad
// itself and port 0's setting.
uint64_t cellPadInit(PS3_HLE_PARAMS);
uint64_t cellPadGetData(PS3_HLE_PARAMS);
uint64_t cellPadSetPortSetting(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t kData = 0x01000000;

bool setup() {
    static const bool ok = [] {
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        // Static, so that the pad stays attached after the lambda returns and while the loops run.
        static kt::VirtualPad s_pad(kt::k_sony, kt::k_dualshock4, "bench pad");
        if (!s_pad.attached()) return false;
        host_main_queue_post_sync([](void*) { telvoro_controller_monitor_start(); }, nullptr);
        kt::controllers_settle();
        telvoro_controllers_install();
        // A second controller on the machine fails the setup too, so the timing can't come from
        // another pad.
        if (telvoro_controller_monitor_count() != 1) return false;
        if (cellPadInit(1, 0, 0, 0, 0, 0, 0, 0) != 0) return false;
        return cellPadSetPortSetting(0, 0x06, 0, 0, 0, 0, 0, 0) == 0;
    }();
    return ok;
}

void BM_cellpad_getdata(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        if (cellPadGetData(0, kData, 0, 0, 0, 0, 0, 0) != 0) return state.SkipWithError("GetData failed");
        benchmark::ClobberMemory();
    }
}

void BM_record_stores(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("setup failed");
    uint16_t v = 0;
    for (auto _ : state) {
        vm_hle_write32(kData, 28);
        // With the word before it this covers 4 + 64 * 2 = 132 bytes, the last store at kData +
        // 130.
        for (uint32_t i = 0; i < 64; i++) vm_hle_write16(kData + 4 + i * 2, (uint16_t)(v + i));
        v++;
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_record_stores);
BENCHMARK(BM_cellpad_getdata);
KESTRUNE_RATIO("cellPadGetData port 0, press and sensor mode / its 65 stores alone", "BM_cellpad_getdata",
               "BM_record_stores");
KESTRUNE_BENCH_MAIN();
