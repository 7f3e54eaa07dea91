// Baselines that more than one benchmark measures its goal against.
#pragma once

#include <benchmark/benchmark.h>

#include <mutex>

namespace bk {

// An uncontended lock and unlock of a host mutex.
inline void std_mutex_lock_unlock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}

}  // namespace bk
