// Calling an lv2 handler the way the system-call entry does: arguments in
// r3 onward of a fresh context, the result as it reaches r3.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/core/ppu_context.h"

namespace kt {

template <typename Fn>
int64_t lv2_call(Fn fn, std::initializer_list<uint64_t> args, uint64_t tid = 1) {
    ppu_context ctx{};
    int r = 3;
    for (uint64_t a : args) ctx.gpr[r++] = a;
    ctx.tid = tid;
    return fn(&ctx);
}

// A 32-bit lv2 code as a handler returns it, sign-extended.
constexpr int64_t lv2_code(uint32_t code) { return (int64_t)(int32_t)code; }

}  // namespace kt
