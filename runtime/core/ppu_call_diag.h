// Call diagnostics: naming what guest code was doing.
#pragma once

#include "runtime/core/ppu_context.h"

// Prints the guest call chain of a context under a label.
void ppu_dump_guest_stack(ppu_context* ctx, const char* label);
