// Alternate signal stacks: a fault handler runs on a stack of its own, so
// that a thread that overflowed its stack can still report the fault.
#pragma once

#include <cstddef>

// Bytes of the stack each thread gets (above a guard page).
constexpr size_t k_host_signal_stack_bytes = 64 * 1024;

// Gives the calling thread an alternate signal stack unless it has one of
// at least k_host_signal_stack_bytes already; ours is freed when the thread
// ends. Every thread the runtime starts calls this first. False when the
// stack could not be mapped.
bool host_signal_stack_install(void);
