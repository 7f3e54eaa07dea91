// The lv2 file-system calls (801 to 809, 811 to 814, 818 and 832) and their
// registrar.
#pragma once

#include <cstdint>

#include "runtime/lv2/lv2_syscalls.h"

// Clears the lv2 descriptor and directory tables and installs the calls.
void sys_fs_init(lv2_syscall_fn* table);

// How many times opens have waited to try a failed open again, since the
// process started.
uint64_t sys_fs_open_retries(void);
