// SPU contexts for tests, and a reservation taken the way the SPU's
// lock-line reserve command takes it.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/spu/spu_context.h"

namespace kt {

// A zeroed context on the heap (the record is 260 KiB), its local store in use.
std::unique_ptr<spu_context> new_spu_context(int32_t image_id = 0);

// Under the lock line: marks the line, registers the holder, copies the
// guest line into resv_line and makes the reservation valid.
void spu_reserve(spu_context* ctx, uint32_t ea);

// The context's reservation state, read under the lock line.
bool spu_holds(spu_context* ctx);
uint32_t spu_events(spu_context* ctx);

}  // namespace kt
