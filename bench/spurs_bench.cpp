// A ready count stored by the guest until a lane of the SPURS kernel enters
// the workload's policy module (a fake generated entry found by the image's
// fingerprint, which tells the storing thread through a condition variable),
// against a condition-variable ping-pong between two threads: both are two
// hand-offs between host threads. Goal: under 3x.
//
// An event-flag set until the return of a PPU thread blocked in its wait on
// the flag (which then tells the setting thread), against the same
// ping-pong. Goal: under 2x.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kit/ratio.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/spu/spu_gen.h"

uint64_t cellSpursInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursFinalize(PS3_HLE_PARAMS);
uint64_t cellSpursAddWorkload(PS3_HLE_PARAMS);
uint64_t cellSpursReadyCountStore(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagSet(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagWait(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t SPURS = 0x01000000;
constexpr uint32_t OUT = 0x01001000;
constexpr uint32_t PM = 0x01010000;
constexpr uint32_t PM_SIZE = 0x400;
constexpr uint32_t FLAG = 0x01002000;
constexpr uint32_t MASK = 0x01002100;

std::mutex s_mutex;
std::condition_variable s_cv;
uint64_t s_entries = 0;

void fake_pm(spu_context* ctx) {
    {
        std::lock_guard<std::mutex> l(s_mutex);
        s_entries++;
    }
    s_cv.notify_all();
    spu_gen_bi(ctx, ctx->gpr[0][0], 0);
}

uint64_t entries(void) {
    std::lock_guard<std::mutex> l(s_mutex);
    return s_entries;
}

void BM_spurs_ready_to_lane(benchmark::State& state) {
    vm_reserve();
    ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
    uint8_t* pm = vm_host_range(PM, PM_SIZE);
    for (uint32_t i = 0; i < PM_SIZE; i++) pm[i] = (uint8_t)(i * 13 + 5);
    spu_workload_register_img(spu_workload_fingerprint(pm, PM_SIZE), fake_pm, 0, "bench pm");
    cellSpursInitialize(SPURS, 1, 0, 0, 0, 0, 0, 0);
    cellSpursAddWorkload(SPURS, OUT, PM, PM_SIZE, 0, 0, 1, 1);
    const uint8_t* contention = vm_host_range(SPURS + 0x20, 1);
    for (auto _ : state) {
        // Untimed: the lane is back from the previous run, and from the run
        // the kernel may give an idle workload on the pass after it.
        do {
            while (__atomic_load_n(contention, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        } while (__atomic_load_n(contention, __ATOMIC_ACQUIRE) != 0);
        const uint64_t before = entries();
        const auto t0 = std::chrono::steady_clock::now();
        cellSpursReadyCountStore(SPURS, 0, 1, 0, 0, 0, 0, 0);
        {
            std::unique_lock<std::mutex> l(s_mutex);
            s_cv.wait(l, [&] { return s_entries != before; });
        }
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    while (cellSpursFinalize(SPURS, 0, 0, 0, 0, 0, 0, 0) != 0) std::this_thread::yield();
}

void BM_spurs_event_flag_set_to_wait(benchmark::State& state) {
    vm_reserve();
    ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
    cellSpursEventFlagInitialize(0, FLAG, 0, 2, 0, 0, 0, 0);
    uint8_t* mask = vm_host_range(MASK, 2);
    std::atomic<bool> stop{false};
    std::atomic<bool> waiting{false};
    uint64_t returns = 0;
    std::thread waiter([&] {
        for (;;) {
            mask[0] = 0;
            mask[1] = 1;
            waiting.store(true, std::memory_order_release);
            cellSpursEventFlagWait(FLAG, MASK, 0, 0, 0, 0, 0, 0);
            {
                std::lock_guard<std::mutex> l(s_mutex);
                returns++;
            }
            s_cv.notify_all();
            if (stop.load(std::memory_order_acquire)) return;
        }
    });
    for (auto _ : state) {
        // Untimed: the waiter is back inside its wait and asleep.
        while (!waiting.load(std::memory_order_acquire)) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        waiting.store(false, std::memory_order_relaxed);
        uint64_t before;
        {
            std::lock_guard<std::mutex> l(s_mutex);
            before = returns;
        }
        const auto t0 = std::chrono::steady_clock::now();
        cellSpursEventFlagSet(FLAG, 1, 0, 0, 0, 0, 0, 0);
        {
            std::unique_lock<std::mutex> l(s_mutex);
            s_cv.wait(l, [&] { return returns != before; });
        }
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    // The waiter sees the stop after its current wait, or before its next.
    stop.store(true, std::memory_order_release);
    cellSpursEventFlagSet(FLAG, 1, 0, 0, 0, 0, 0, 0);
    waiter.join();
}

// One round trip: the main thread wakes its peer, which wakes it back.
void BM_condvar_ping_pong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    uint64_t ping = 0, pong = 0;
    bool done = false;
    std::thread peer([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return done || ping != pong; });
            if (done) return;
            pong = ping;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            std::unique_lock<std::mutex> l(m);
            ping++;
            cv.notify_all();
            cv.wait(l, [&] { return pong == ping; });
        }
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    peer.join();
}

}  // namespace

BENCHMARK(BM_spurs_ready_to_lane)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_spurs_event_flag_set_to_wait)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_condvar_ping_pong)->UseManualTime()->Unit(benchmark::kMicrosecond);
KESTRUNE_RATIO("ready count store to the lane entering its module / condition-variable ping-pong",
               "BM_spurs_ready_to_lane/manual_time", "BM_condvar_ping_pong/manual_time");
KESTRUNE_RATIO("event-flag set to the blocked waiter's return / condition-variable ping-pong",
               "BM_spurs_event_flag_set_to_wait/manual_time", "BM_condvar_ping_pong/manual_time");
KESTRUNE_BENCH_MAIN();
