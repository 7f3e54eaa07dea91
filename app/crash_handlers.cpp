#include "app/crash_handlers.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "app/terminal_keys.h"
#include "platform/host_signal_stack.h"

namespace {

constexpr int k_frames = 64;
const int k_crash_signals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGTRAP, SIGFPE};

void write_all(const char* s, size_t n) {
    while (n) {
        const ssize_t w = write(2, s, n);
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

// Text put together without stdio or the heap: the handler may run inside
// either.
struct line_buf {
    char text[160];
    size_t n = 0;
    void add(const char* s) {
        while (*s && n < sizeof text - 1) text[n++] = *s++;
    }
    void add_number(uint64_t v, unsigned base) {
        char digits[24];
        int d = 0;
        do {
            digits[d++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v);
        while (d && n < sizeof text - 1) text[n++] = digits[--d];
    }
};

// "\n[CRASH] signal=N\n", then the faulting address and the thread.
void write_signal_lines(int sig, const siginfo_t* info) {
    line_buf l;
    l.add("\n[CRASH] signal=");
    l.add_number((unsigned)sig, 10);
    l.add("\n");
    write_all(l.text, l.n);
    line_buf f;
    if (info && info->si_code <= 0) {
        // Sent by kill() and the like: no fault, a sender.
        f.add("[CRASH] sent by process ");
        f.add_number((uint64_t)info->si_pid, 10);
    } else {
        f.add("[CRASH] fault address 0x");
        f.add_number(info ? (uint64_t)(uintptr_t)info->si_addr : 0, 16);
    }
    f.add(" in thread '");
    char name[17] = "";
    prctl(PR_GET_NAME, name, 0, 0, 0);  // a system call: safe here
    name[16] = '\0';
    f.add(name);
    f.add("' (tid ");
    f.add_number((uint64_t)syscall(SYS_gettid), 10);
    f.add(")\n");
    write_all(f.text, f.n);
}

// The uncaught exception, as the platform's report names one: its type,
// its text and the stack it left.
void on_terminate() {
    const char* name = "";
    const char* reason = "";
    char* demangled = nullptr;
    if (std::exception_ptr e = std::current_exception()) {
        if (const std::type_info* t = abi::__cxa_current_exception_type()) {
            int status = 0;
            demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
            name = demangled ? demangled : t->name();
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            reason = ex.what();
        } catch (...) {
        }
    }
    void* frames[k_frames];
    const int count = backtrace(frames, k_frames);
    fprintf(stderr, "\n[CRASH] NSException %s: %s\n", name, reason);
    fflush(stderr);
    backtrace_symbols_fd(frames, count, 2);
    fprintf(stderr, "\n");
    fflush(stderr);
    free(demangled);
    abort();
}

}  // namespace

void crash_signal_handler(int sig, siginfo_t* info, void*) {
    // A terminal taken for its keys is given back (tcsetattr is safe here).
    terminal_keys_close();
    void* frames[k_frames];
    const int count = backtrace(frames, k_frames);
    write_signal_lines(sig, info);
    // Names from the executable's dynamic symbols (it exports them), one
    // frame a line, without the heap.
    backtrace_symbols_fd(frames, count, 2);
    signal(sig, SIG_DFL);
    raise(sig);
}

void crash_handlers_install(void) {
    host_signal_stack_install();
    void* prime[1];
    backtrace(prime, 1);
    std::set_terminate(on_terminate);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crash_signal_handler;
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : k_crash_signals) sigaction(sig, &sa, nullptr);
}
