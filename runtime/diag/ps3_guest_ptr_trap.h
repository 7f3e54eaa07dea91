// The guest-pointer trap: makes the low 4 GB of the host address space,
// where guest addresses would land when host code uses one as a pointer,
// inaccessible, and names the guest caller when such an access faults. The
// runner does not arm it; a debugging session may.
#pragma once

// Unless PS3_NO_GUEST_PTR_TRAP is set: reserves what it can of the low 4 GB
// and installs SIGSEGV and SIGBUS handlers that keep the previous ones.
void ps3_install_guest_ptr_trap(void);
