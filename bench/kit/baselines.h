// Baselines that more than one benchmark measures its goal against.
#pragma once

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

// A one-word mailbox of a host mutex and condition variable.
struct condvar_mailbox {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    uint64_t value = 0;
    void put(uint64_t v) {
        {
            std::lock_guard<std::mutex> lk(m);
            value = v;
            count++;
        }
        cv.notify_all();
    }
    uint64_t take() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return count > 0; });
        count--;
        return value;
    }
};

// Round trips between this thread and a partner over two such mailboxes.
inline void condvar_ping_pong(benchmark::State& state) {
    condvar_mailbox a, b;
    std::thread partner([&] {
        for (;;) {
            uint64_t v = a.take();
            b.put(v);
            if (v == 0) return;
        }
    });
    for (auto _ : state) {
        a.put(1);
        b.take();
    }
    a.put(0);
    b.take();
    partner.join();
}

}  // namespace bk
