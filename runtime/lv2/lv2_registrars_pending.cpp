// Provisional registrars of the kernel families not built yet (timers,
// memory, virtual memory): they install nothing, so those calls take the
// system-call entry's stub path. Each goes when its family lands.
#include "runtime/lv2/lv2_syscalls.h"

void sys_timer_init(lv2_syscall_fn*) {}
void sys_memory_init(lv2_syscall_fn*) {}
void sys_vm_init(lv2_syscall_fn*) {}
