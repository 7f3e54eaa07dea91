// Provisional: installs no calls, so the lv2 file calls take the system-call
// entry's stub path.
#include "runtime/hle/fs/sys_fs.h"

void sys_fs_init(lv2_syscall_fn*) {}
