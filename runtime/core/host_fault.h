// Host fault handlers that stack: each installs itself over the SIGSEGV and
// SIGBUS actions before it and hands every fault it does not end on to them.
#pragma once

#include <signal.h>

// Installs `handler` (with the signal information, on the alternate stack
// when there is one) for SIGSEGV and SIGBUS; the actions before it go to
// *prev_segv and *prev_bus.
void host_fault_install(void (*handler)(int, siginfo_t*, void*), struct sigaction* prev_segv,
                        struct sigaction* prev_bus);

// Hands a fault on to the action `prev` of its signal: its handler when
// there was one, else the default action is restored and the access, which
// repeats once the handler returns, ends the process with the signal.
void host_fault_pass_on(const struct sigaction& prev, int sig, siginfo_t* info, void* uc);
