// Bounded waits for what another thread does: a condition coming true, a
// host thread blocked in the kernel.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kt {

// What a wait for another thread allows by default: long enough that only a
// hang reaches it, however loaded the machine.
constexpr std::chrono::milliseconds k_hang_cap = std::chrono::seconds(60);

// Polls pred until it holds or the timeout passes; whether it held.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds timeout = k_hang_cap) {
    auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::steady_clock::now() - t0 > timeout) return pred();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Spins until done() holds, with no deadline: for the hand-offs of racing
// threads, each of which the other side is bound to make. After a short
// while it yields, so that on a machine with more runnable threads than
// cores the peer it waits for gets to run.
template <typename F>
void spin_until(F done) {
    for (unsigned n = 0; !done(); n++)
        if (n >= 64) std::this_thread::yield();
}

// The calling thread's host id, for wait_blocked from another thread.
pid_t host_tid();

// Waits until host thread tid of this process sleeps in a futex wait (a
// lock or a condition), not merely off the processor; false on timeout.
bool wait_blocked(pid_t tid, std::chrono::milliseconds timeout = k_hang_cap);

// Starts fn on a thread of its own and hands the thread over once it sleeps
// in the kernel, as a thread blocked in a wait inside fn does: what the
// caller does next finds it waiting, however loaded the machine.
template <typename F>
std::thread blocked_thread(F fn) {
    std::atomic<pid_t> tid{0};
    std::thread t([&tid, fn]() mutable {
        tid.store(host_tid());
        fn();
    });
    EXPECT_TRUE(eventually([&] { return tid.load() != 0; }));
    EXPECT_TRUE(wait_blocked(tid.load())) << "the thread never blocked";
    return t;
}

// Waits until host thread tid of this process sleeps in system call
// `number` (SYS_read, say) on descriptor `fd`; false on timeout.
bool wait_in_call(pid_t tid, long number, int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A close racing a read: runs `read` on a thread of its own until it sleeps
// reading host descriptor `fd`, then `close` on another until that one
// sleeps on a lock, then `unblock` (which lets the read finish), and joins
// both. Where a step does not come, the test fails and the next runs anyway.
void close_during_read(int fd, const std::function<void()>& read, const std::function<void()>& close,
                       const std::function<void()>& unblock);

}  // namespace kt
