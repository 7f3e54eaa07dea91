#include "waits.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

namespace kt {

pid_t host_tid() { return (pid_t)syscall(SYS_gettid); }

// Sleeping ('S' in the task's stat line, after the command name) in system
// call `number`, with first argument `arg` unless that is negative. Where
// the task's system call cannot be read, sleeping alone.
static bool blocked_in(pid_t tid, long number, long arg) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S') return false;
    std::ifstream call(task + "/syscall");
    if (!call) return true;
    long n;  // "running" when it woke meanwhile
    std::string first;
    if (!(call >> n) || n != number) return false;
    return arg < 0 || (call >> first && std::stol(first, nullptr, 16) == arg);
}

bool wait_blocked(pid_t tid, std::chrono::milliseconds timeout) {
    return eventually([tid] { return blocked_in(tid, SYS_futex, -1); }, timeout);
}

bool wait_in_call(pid_t tid, long number, int fd, std::chrono::milliseconds timeout) {
    return eventually([=] { return blocked_in(tid, number, fd); }, timeout);
}

void close_during_read(int fd, const std::function<void()>& read, const std::function<void()>& close,
                       const std::function<void()>& unblock) {
    std::atomic<pid_t> reader_tid{0}, closer_tid{0};
    std::thread reader([&] {
        reader_tid = host_tid();
        read();
    });
    EXPECT_TRUE(eventually([&] { return reader_tid.load() != 0; }));
    EXPECT_TRUE(wait_in_call(reader_tid.load(), SYS_read, fd)) << "the read never waited";
    std::thread closer([&] {
        closer_tid = host_tid();
        close();
    });
    EXPECT_TRUE(eventually([&] { return closer_tid.load() != 0; }));
    EXPECT_TRUE(wait_blocked(closer_tid.load())) << "the close never waited";
    unblock();
    reader.join();
    closer.join();
}

}  // namespace kt
