// One SIXAXIS sample from the first controller's motion (the controller
// read, the source's lock, the calibrated arithmetic and the hand-off to
// the pad state) against the arithmetic alone.
#include <cstdint>
#include <memory>

#include "input/telvoro_controllers.h"
#include "input/telvoro_sixaxis.h"
#include "kit/ratio.h"
#include "platform/host_gc.h"
#include "platform/host_queue.h"

namespace {

// Attaches a local controller with fixed motion values once and keeps a motion source for the
// whole process, or null if the controller was not slotted. BM_sixaxis_sample drives that source
// through its full path, while BM_compute_core calls only the calculation with the same numbers,
// so the ratio shows what the path around it costs.
TelvoroSixaxisMotion* setup() {
    static TelvoroSixaxisMotion* const s_source = []() -> TelvoroSixaxisMotion* {
        host_main_queue_post_sync([](void*) { telvoro_controller_monitor_start(); }, nullptr);
        host_gc_controller* pad = host_gc_local_attach("bench motion pad");
        if (!pad) return nullptr;
        host_gc_motion m{};
        m.has_gravity_and_user_acceleration = true;
        m.has_rotation_rate = true;
        // Gravity (0.5, 0, -0.866) has a length of about 1. These values must match G, U and R in
        // BM_compute_core, or the two benchmarks would compute different samples.
        m.gravity[0] = 0.5f;
        m.gravity[2] = -0.866f;
        m.user_acceleration[2] = -0.2f;
        m.rotation_rate[2] = -0.5f;
        host_gc_local_set_motion(pad, &m);
        // The monitor slots the controller on the main queue.
        for (int i = 0; i < 1000 && telvoro_controller_monitor_count() != 1; i++)
            host_main_queue_post_sync([](void*) {}, nullptr);
        // The wait gives up after 1,000 passes through the main queue. The count must be exactly
        // 1, so that the pad attached here is the only one to be sampled.
        if (telvoro_controller_monitor_count() != 1) return nullptr;
        return new TelvoroSixaxisMotion();
    }();
    return s_source;
}

void BM_compute_core(benchmark::State& state) {
    telvoro_sixaxis_cal cal{};
    calibrate_core(&cal, 0, 0, -1);
    float G[3] = {0.5f, 0, -0.866f}, U[3] = {0, 0, -0.2f}, R[3] = {0, 0, -0.5f};
    for (auto _ : state) {
        // Hides the value of G from the compiler, which could otherwise work out the constant
        // result ahead of the loop.
        benchmark::DoNotOptimize(G);
        benchmark::DoNotOptimize(compute_core(&cal, G, U, R, 0, 1, 1.0f));
    }
}

void BM_sixaxis_sample(benchmark::State& state) {
    TelvoroSixaxisMotion* source = setup();
    if (!source) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        source->handleMotion(nullptr);
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_compute_core);
BENCHMARK(BM_sixaxis_sample);
KESTRUNE_RATIO("one SIXAXIS sample from the controller / the arithmetic alone", "BM_sixaxis_sample",
               "BM_compute_core");
KESTRUNE_BENCH_MAIN();
