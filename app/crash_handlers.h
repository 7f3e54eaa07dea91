// The last-chance handlers: an uncaught exception and a fatal signal each
// write a crash report to standard error (the diagnostic log).
#pragma once

#include <signal.h>

// Installs both: the terminate handler (std::set_terminate), and the
// signal handler for SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGTRAP and SIGFPE,
// run on the alternate signal stack, after giving the calling thread one
// and priming the backtrace (its first call may allocate). Before the
// runtime's own fault handlers, which pass on what they do not own.
void crash_handlers_install(void);

// The signal handler: "[CRASH] signal=N", a line with the faulting address
// (or the sending process, for a signal sent) and the thread's name and id, and at most 64 frames named by the
// executable's exported symbols, on descriptor 2 (descriptor writes only);
// then the signal again with its default action.
void crash_signal_handler(int sig, siginfo_t* info, void* context);
