// PPU threads of the kernel. Provisional: the main thread's registration and
// the guest stacks of host-to-guest calls.
#pragma once

#include <cstdint>

// Registers the main thread; its guest thread id, 1.
uint32_t ppu_thread_register_main(void);

// A fresh 1 MiB guest stack with a guard page below it, from the thread-stack
// area; its top minus 256, or 0 when the area is exhausted.
uint32_t ppu_thread_callback_stack(void);
