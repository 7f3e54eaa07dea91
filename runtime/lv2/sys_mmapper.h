// The mmapper calls the system-call entry serves itself.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

// Search-and-map inside a reservation (the system-call entry's number 337).
int64_t sys_mmapper_search_map_address(uint32_t hint, uint32_t size, uint32_t* out);
// System call 330.
int64_t sys_mmapper_allocate_address(ppu_context* ctx);
