// Provisional process services until the system library lands: the process
// id and the process exit.
#include "runtime/lv2/sysPrxForUser.h"

#include <unistd.h>

#include <cstdio>

uint32_t g_sys_process_exit_code = 0;
uint32_t g_sys_process_exit_called = 0;

uint32_t sys_process_getpid(void) { return 1001; }

void sys_process_exit(int32_t code) {
    g_sys_process_exit_code = (uint32_t)code;
    g_sys_process_exit_called = 1;
    printf("[sysPrxForUser] sys_process_exit(code=%d)\n", code);
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}
