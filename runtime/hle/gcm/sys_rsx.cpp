// The sys_rsx firmware library.
//
// Entry points not built yet are listed with PS3_HLE_DEFAULT: they log their
// first call and answer CELL_OK. A real handler takes the place of its line.
#include "runtime/core/hle_registry.h"
#include "runtime/hle/gcm/sys_rsx.h"

#define PS3_HLE_LIBRARY "sys_rsx"

PS3_HLE_DEFAULT(sys_rsx_init)

// Provisional until the GCM layer lands: installs no calls.
void sys_rsx_init(lv2_syscall_fn*) {}
