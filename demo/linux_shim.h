/* What the Linux build's stand-ins share. */
#ifndef DEMO_LINUX_SHIM_H
#define DEMO_LINUX_SHIM_H

#include <stdint.h>

#include "demo_fw.h"

/* A callable pointer for a platform descriptor of the demo's code: the
 * compiler's three-doubleword descriptor, built in `desc`, which must live
 * as long as the pointer is used. */
void* shim_function(const sys_ppu_entry_t* entry, uint64_t desc[3]);

#endif
