// A firmware call through the dispatcher by NID, as the game's import
// reaches it: arguments in r3 onwards of a fresh context, r3's low word
// back.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"

namespace bk {

inline uint32_t hle_call(const char* name, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0,
                         uint64_t r7 = 0) {
    alignas(16) ppu_context ctx{};
    const uint64_t args[] = {r3, r4, r5, r6, r7};
    memcpy(&ctx.gpr[3], args, sizeof args);
    ps3_hle_call(ps3_compute_nid(name), &ctx);
    return (uint32_t)ctx.gpr[3];
}

}  // namespace bk
