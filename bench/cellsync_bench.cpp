// A cellSync mutex lock and unlock, as a guest calls them, against the same
// pair on std::mutex: uncontended, and by 8 threads at once.
#include <thread>
#include <vector>

#include "kit/baselines.h"
#include "kit/ratio.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"

uint64_t cellSyncMutexInitialize(PS3_HLE_PARAMS);
uint64_t cellSyncMutexLock(PS3_HLE_PARAMS);
uint64_t cellSyncMutexUnlock(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t MUTEX = 0x01000000;

void BM_cellsync_mutex_lock_unlock(benchmark::State& state) {
    vm_reserve();
    ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
    cellSyncMutexInitialize(MUTEX, 0, 0, 0, 0, 0, 0, 0);
    for (auto _ : state) {
        cellSyncMutexLock(MUTEX, 0, 0, 0, 0, 0, 0, 0);
        benchmark::ClobberMemory();
        cellSyncMutexUnlock(MUTEX, 0, 0, 0, 0, 0, 0, 0);
    }
}

void BM_std_mutex_lock_unlock(benchmark::State& state) { bk::std_mutex_lock_unlock(state); }

constexpr int k_threads = 8, k_rounds = 2000;

// One iteration: 8 threads each take and give back the lock 2,000 times.
template <typename Lock, typename Unlock>
void contend(benchmark::State& state, Lock lock, Unlock unlock) {
    uint64_t shared = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < k_rounds; i++) {
                    lock();
                    shared++;
                    unlock();
                }
            });
        for (std::thread& t : threads) t.join();
    }
    benchmark::DoNotOptimize(shared);
}

void BM_cellsync_mutex_8_threads(benchmark::State& state) {
    vm_reserve();
    ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
    cellSyncMutexInitialize(MUTEX, 0, 0, 0, 0, 0, 0, 0);
    contend(
        state, [] { cellSyncMutexLock(MUTEX, 0, 0, 0, 0, 0, 0, 0); },
        [] { cellSyncMutexUnlock(MUTEX, 0, 0, 0, 0, 0, 0, 0); });
}

void BM_std_mutex_8_threads(benchmark::State& state) {
    std::mutex m;
    contend(
        state, [&] { m.lock(); }, [&] { m.unlock(); });
}

}  // namespace

BENCHMARK(BM_cellsync_mutex_lock_unlock);
BENCHMARK(BM_std_mutex_lock_unlock);
KESTRUNE_RATIO("cellSync mutex lock+unlock / std::mutex", "BM_cellsync_mutex_lock_unlock",
               "BM_std_mutex_lock_unlock");
// A thread that loses the processor while it is next in line holds up the
// whole queue, so on a busy machine single runs scatter widely: the medians
// of nine runs are compared.
BENCHMARK(BM_cellsync_mutex_8_threads)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_std_mutex_8_threads)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
KESTRUNE_RATIO("cellSync mutex, 8 threads / std::mutex, medians (goal <= 3)",
               "BM_cellsync_mutex_8_threads/repeats:9/real_time_median",
               "BM_std_mutex_8_threads/repeats:9/real_time_median");
KESTRUNE_BENCH_MAIN();
