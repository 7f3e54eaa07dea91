// Host fault handlers that stack.
#include "runtime/core/host_fault.h"

#include <cstring>

void host_fault_install(void (*handler)(int, siginfo_t*, void*), struct sigaction* prev_segv,
                        struct sigaction* prev_bus) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, prev_segv);
    sigaction(SIGBUS, &sa, prev_bus);
}

void host_fault_pass_on(const struct sigaction& prev, int sig, siginfo_t* info, void* uc) {
    // sa_handler and sa_sigaction may share storage, so the flag decides which of the two may be
    // read.
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) return prev.sa_sigaction(sig, info, uc);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
        return prev.sa_handler(sig);
    }
    // Reached for SIG_DFL, SIG_IGN and a null handler alike, so a fault that was ignored before
    // also falls to the default action.
    signal(sig, SIG_DFL);
}
