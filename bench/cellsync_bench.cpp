// An uncontended cellSync mutex lock and unlock, as a guest calls them,
// against the same pair on std::mutex.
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

}  // namespace

BENCHMARK(BM_cellsync_mutex_lock_unlock);
BENCHMARK(BM_std_mutex_lock_unlock);
KESTRUNE_RATIO("cellSync mutex lock+unlock / std::mutex", "BM_cellsync_mutex_lock_unlock",
               "BM_std_mutex_lock_unlock");
KESTRUNE_BENCH_MAIN();
