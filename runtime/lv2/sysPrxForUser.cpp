// The sysPrxForUser firmware library.
//
// Entry points not built yet are listed with PS3_HLE_DEFAULT: they log their
// first call and answer CELL_OK. A real handler takes the place of its line.
#include <unistd.h>

#include <cstdio>

#include "runtime/core/hle_registry.h"
#include "runtime/lv2/sysPrxForUser.h"

#define PS3_HLE_LIBRARY "sysPrxForUser"

PS3_HLE_DEFAULT(sys_lwmutex_reset_all)
PS3_HLE_DEFAULT(sys_process_exit)
PS3_HLE_DEFAULT(sys_process_getpid)
PS3_HLE_DEFAULT(sys_process_get_number_of_object)
PS3_HLE_DEFAULT(sys_process_is_spu_lock_line_reservation_address)
PS3_HLE_DEFAULT(_sys_printf)
PS3_HLE_DEFAULT(_sys_trap_process)
PS3_HLE_DEFAULT(_sys_sprintf)
PS3_HLE_DEFAULT(_sys_snprintf)
PS3_HLE_DEFAULT(_sys_strlen)
PS3_HLE_DEFAULT(_sys_strncpy)
PS3_HLE_DEFAULT(_sys_strcat)
PS3_HLE_DEFAULT(_sys_strcmp)
PS3_HLE_DEFAULT(_sys_strcpy)
PS3_HLE_DEFAULT(_sys_strncat)
PS3_HLE_DEFAULT(_sys_strncmp)
PS3_HLE_DEFAULT(_sys_memset)
PS3_HLE_DEFAULT(_sys_memcpy)
PS3_HLE_DEFAULT(_sys_memcmp)
PS3_HLE_DEFAULT(_sys_toupper)
PS3_HLE_DEFAULT(_sys_tolower)
PS3_HLE_DEFAULT(sys_ppu_thread_once)
PS3_HLE_DEFAULT(sys_lwmutex_create)
PS3_HLE_DEFAULT(sys_lwmutex_lock)
PS3_HLE_DEFAULT(sys_lwmutex_trylock)
PS3_HLE_DEFAULT(sys_lwmutex_unlock)
PS3_HLE_DEFAULT(sys_lwmutex_destroy)
PS3_HLE_DEFAULT(sys_lwcond_create)
PS3_HLE_DEFAULT(sys_lwcond_signal)
PS3_HLE_DEFAULT(sys_lwcond_signal_all)
PS3_HLE_DEFAULT(sys_lwcond_wait)
PS3_HLE_DEFAULT(sys_lwcond_destroy)
PS3_HLE_DEFAULT(sys_prx_exitspawn_with_level)
PS3_HLE_DEFAULT(sys_prx_get_module_id_by_name)
PS3_HLE_DEFAULT(sys_get_random_number)
PS3_HLE_DEFAULT(sys_process_get_paramsfo)
PS3_HLE_DEFAULT(sys_interrupt_tag_create)
PS3_HLE_DEFAULT(sys_interrupt_tag_destroy)
PS3_HLE_DEFAULT(sys_interrupt_thread_establish)
PS3_HLE_DEFAULT(sys_interrupt_thread_disestablish)
PS3_HLE_DEFAULT(sys_interrupt_thread_eoi)

// Provisional process services until the system library lands: the process
// id and the process exit.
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

// Provisional: the system library's handlers are the table's defaults until
// it lands, and no mmapper block sizes are recorded.
void ppu_sysprx_register(void) {}
uint32_t ps3_mmapper_block_size(uint32_t) { return 0; }
