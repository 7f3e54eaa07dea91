// Event ping-pong between two threads through the Win32-style layer
// (SetEvent / WaitForSingleObject on two auto-reset events), against the
// same ping-pong on std::mutex and std::condition_variable.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kit/ratio.h"
#include "runtime/core/compat/win32.h"

namespace {

// Times one round trip between two threads: the measured loop signals ping and blocks on pong,
// while a partner thread waits for ping and answers with pong. The same exchange runs once over
// Win32-style events and once over plain_event, and the closing ratio compares their wall-clock
// times.
void BM_layer_ping_pong(benchmark::State& state) {
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (stop.load(std::memory_order_relaxed)) break;
            SetEvent(pong);
        }
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    // The flag goes up before the last ping because the partner looks at it only after waking. In
    // the other order it could answer with pong, wait again and never be joined.
    stop = true;
    SetEvent(ping);
    partner.join();
    CloseHandle(ping);
    CloseHandle(pong);
}

// One auto-reset event made of a flag, a mutex and a condition.
struct plain_event {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void signal() {
        {
            std::lock_guard<std::mutex> lock(m);
            set = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        // The predicate lets a signal sent before the wait still count and sends spurious wakeups
        // back to sleep. Clearing the flag under the lock consumes the signal, so two signals
        // before one wait release it once.
        cv.wait(lock, [&] { return set; });
        set = false;
    }
};

void BM_plain_ping_pong(benchmark::State& state) {
    plain_event ping, pong;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            ping.wait();
            if (stop.load(std::memory_order_relaxed)) break;
            pong.signal();
        }
    });
    for (auto _ : state) {
        ping.signal();
        pong.wait();
    }
    stop = true;
    ping.signal();
    partner.join();
}

}  // namespace

BENCHMARK(BM_plain_ping_pong)->UseRealTime();
BENCHMARK(BM_layer_ping_pong)->UseRealTime();
KESTRUNE_RATIO("win32 event ping-pong / std::condition_variable", "BM_layer_ping_pong/real_time",
               "BM_plain_ping_pong/real_time");
KESTRUNE_BENCH_MAIN();
