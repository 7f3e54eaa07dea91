// PPU threads of the kernel. Provisional: the main thread's registration,
// the guest stacks of host-to-guest calls and the profiling stamp.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

// Thread creation (r3 out u64 id, r4 entry descriptor, r5 argument, r6
// priority, r7 stack size, r8 flags, r9 name) and exit (r3 status): 0 or an
// lv2 error code.
int64_t sys_ppu_thread_create(ppu_context* ctx);
int64_t sys_ppu_thread_exit(ppu_context* ctx);

// Registers the main thread; its guest thread id, 1.
uint32_t ppu_thread_register_main(void);

// A fresh 1 MiB guest stack with a guard page below it, from the thread-stack
// area; its top minus 256, or 0 when the area is exhausted.
uint32_t ppu_thread_callback_stack(void);

// Records `fn` as the guest function from which the thread of `ctx` last made
// a system call or firmware call.
void ppu_prof_stamp(ppu_context* ctx, uint32_t fn);
