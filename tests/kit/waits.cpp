#include "waits.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kt {

pid_t host_tid() { return (pid_t)syscall(SYS_gettid); }

// Sleeping ('S' in the task's stat line, after the command name) in the
// futex call. Where the task's system call cannot be read, sleeping alone.
static bool blocked_now(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S') return false;
    std::ifstream call(task + "/syscall");
    if (!call) return true;
    long number;  // "running" when it woke meanwhile
    return call >> number && number == SYS_futex;
}

bool wait_blocked(pid_t tid, std::chrono::milliseconds timeout) {
    return eventually([tid] { return blocked_now(tid); }, timeout);
}

}  // namespace kt
