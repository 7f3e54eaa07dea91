// The sys_rsx firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"
#include "runtime/hle/gcm/sys_rsx.h"

#define PS3_HLE_LIBRARY "sys_rsx"

PS3_HLE_DEFAULT_AS(hle_sys_rsx_init, sys_rsx_init)

// Provisional: installs no calls.
void sys_rsx_init(lv2_syscall_fn*) {}
