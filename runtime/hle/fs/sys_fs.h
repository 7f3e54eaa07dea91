// The lv2 file-system calls (801-820) and their registrar.
#pragma once

#include "runtime/lv2/lv2_syscalls.h"

// Clears the lv2 descriptor and directory tables and installs the calls.
void sys_fs_init(lv2_syscall_fn* table);
