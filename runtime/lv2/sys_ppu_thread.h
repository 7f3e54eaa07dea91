// PPU threads of the kernel.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

// Records `fn` as the guest function from which the thread of `ctx` last made
// a system call or firmware call.
void ppu_prof_stamp(ppu_context* ctx, uint32_t fn);
