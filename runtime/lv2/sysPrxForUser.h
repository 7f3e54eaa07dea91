// What the kernel uses of sysPrxForUser: the process identity and exit.
#pragma once

#include <cstdint>

// The exit code and whether sys_process_exit was called (the runner's result).
extern uint32_t g_sys_process_exit_code;
extern uint32_t g_sys_process_exit_called;

// The guest process id, 1001.
uint32_t sys_process_getpid(void);
// Records the code, prints "[sysPrxForUser] sys_process_exit(code=%d)" and
// ends the host process with that status. Does not return.
[[noreturn]] void sys_process_exit(int32_t code);

// Registers the system library's context handlers in their fixed order.
void ppu_sysprx_register(void);
// The block size recorded for an mmapper memory id, 0 when none.
uint32_t ps3_mmapper_block_size(uint32_t id);
