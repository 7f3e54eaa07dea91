#include "app/crash_handlers.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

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

// "\n[CRASH] signal=N\n" without stdio: the handler may run inside it.
void write_signal_line(int sig) {
    char line[40] = "\n[CRASH] signal=";
    size_t n = strlen(line);
    char digits[12];
    int d = 0;
    unsigned v = (unsigned)sig;
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (d) line[n++] = digits[--d];
    line[n++] = '\n';
    write_all(line, n);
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

void crash_signal_handler(int sig) {
    // A terminal taken for its keys is given back (tcsetattr is safe here).
    terminal_keys_close();
    void* frames[k_frames];
    const int count = backtrace(frames, k_frames);
    write_signal_line(sig);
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
    sa.sa_handler = crash_signal_handler;
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : k_crash_signals) sigaction(sig, &sa, nullptr);
}
