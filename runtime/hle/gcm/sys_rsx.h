// The RSX system calls (666-677) and their registrar.
#pragma once

#include "runtime/lv2/lv2_syscalls.h"

void sys_rsx_init(lv2_syscall_fn* table);
