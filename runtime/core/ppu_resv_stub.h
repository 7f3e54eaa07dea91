// Registration of reservation holders. Provisional until the reservation
// tracker lands.
#pragma once

#include "runtime/core/ppu_context.h"

// Adds a guest thread's context to the holders (at most 128 are kept).
void ppu_resv_register(ppu_context* ctx);
