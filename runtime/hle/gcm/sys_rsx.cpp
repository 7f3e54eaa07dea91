// Provisional until the GCM layer lands: installs no calls.
#include "runtime/hle/gcm/sys_rsx.h"

void sys_rsx_init(lv2_syscall_fn*) {}
