// Alternate signal stacks, mapped per thread with a guard page below them.
#include "platform/host_signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Owns the stack this module mapped for its thread; takes it down as the
// thread ends, before the mapping goes.
struct thread_stack {
    void* base = nullptr;
    size_t size = 0;

    ~thread_stack() {
        if (!base) return;
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        stack_t cur = {};
        // Only ours is taken down: something else may have put its own in.
        if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == static_cast<char*>(base) + guard())
            sigaltstack(&off, nullptr);
        munmap(base, size);
    }

    static size_t guard() { return (size_t)sysconf(_SC_PAGESIZE); }
};

thread_local thread_stack t_stack;

}  // namespace

bool host_signal_stack_install(void) {
    stack_t cur = {};
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) &&
        cur.ss_size >= k_host_signal_stack_bytes)
        return true;
    if (t_stack.base) return true;
    const size_t guard = thread_stack::guard();
    const size_t size = guard + k_host_signal_stack_bytes;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    mprotect(p, guard, PROT_NONE);
    stack_t ss = {};
    ss.ss_sp = static_cast<char*>(p) + guard;
    ss.ss_size = k_host_signal_stack_bytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(p, size);
        return false;
    }
    t_stack.base = p;
    t_stack.size = size;
    return true;
}
