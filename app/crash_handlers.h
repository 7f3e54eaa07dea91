// The last-chance handlers: an uncaught exception and a fatal signal each
// write a crash report to standard error (the diagnostic log).
#pragma once

// Installs both: the terminate handler (std::set_terminate), and the
// signal handler for SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGTRAP and SIGFPE,
// run on the alternate signal stack, after giving the calling thread one
// and priming the backtrace (its first call may allocate). Before the
// runtime's own fault handlers, which pass on what they do not own.
void crash_handlers_install(void);

// The signal handler: "[CRASH] signal=N" and at most 64 frames on
// descriptor 2, then the signal again with its default action.
void crash_signal_handler(int sig);
