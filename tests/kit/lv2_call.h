// Calling lv2 and HLE handlers the way the system-call entry and the import
// stubs do: arguments in r3 onward, the result as it reaches r3, out-values
// read back from guest scratch memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "kit.h"
#include "runtime/core/ppu_context.h"

namespace kt {

// lv2 result codes as the guest sees them (low 32 bits of r3).
constexpr uint32_t E_AGAIN = 0x80010001, E_INVAL = 0x80010002, E_NOSYS = 0x80010003, E_NOMEM = 0x80010004,
                   E_SRCH = 0x80010005, E_DEADLK = 0x80010008, E_PERM = 0x80010009, E_BUSY = 0x8001000A,
                   E_TIMEDOUT = 0x8001000B, E_FAULT = 0x8001000D, E_CANCELED = 0x80010013, E_ISCONN = 0x80010015,
                   E_NOTCONN = 0x80010016;

// Guest scratch memory for out-values and attribute records.
constexpr uint32_t SCRATCH = 0x01000000;
// Out-values of the memory calls: below the region sys_memory hands out.
constexpr uint32_t k_out = 0x0FF10000;

// r3 onward = [first, last); the other registers stay as they are.
inline void set_args(ppu_context* ctx, const uint64_t* first, const uint64_t* last) {
    int r = 3;
    for (const uint64_t* a = first; a != last; a++) ctx->gpr[r++] = *a;
}
inline void set_args(ppu_context* ctx, std::initializer_list<uint64_t> args) {
    set_args(ctx, args.begin(), args.end());
}

// A fresh context of guest thread tid with r3 onward = args.
inline ppu_context context(std::initializer_list<uint64_t> args, uint64_t tid = 1) {
    ppu_context ctx{};
    set_args(&ctx, args);
    ctx.tid = tid;
    return ctx;
}

// Expects exactly the slots `rows` of a system-call table of `slots`
// entries to hold a handler.
template <typename Fn>
void expect_installed(Fn* const* table, size_t slots, std::initializer_list<int> rows) {
    for (int n = 0; n < (int)slots; n++) {
        bool want = false;
        for (int r : rows) want |= r == n;
        EXPECT_EQ(table[n] != nullptr, want) << n;
    }
}

// An lv2 handler's result for args in a fresh context.
template <typename Fn>
int64_t lv2_call(Fn fn, std::initializer_list<uint64_t> args, uint64_t tid = 1) {
    ppu_context ctx = context(args, tid);
    return fn(&ctx);
}

// Runs a handler that works on the registers (an HLE context row, a
// translated function) with args in a fresh context; the context afterwards.
inline ppu_context hle_run(void (*fn)(ppu_context*), std::initializer_list<uint64_t> args, uint64_t tid = 1) {
    ppu_context ctx = context(args, tid);
    fn(&ctx);
    return ctx;
}

// Calls a plain HLE handler (r3 to r10) with r3 onward = args, the other
// registers 0: the value it hands back for r3.
template <typename... A>
uint64_t plain_call(uint64_t (*fn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t),
                    A... args) {
    static_assert(sizeof...(A) <= 8, "eight argument registers");
    uint64_t r[8] = {(uint64_t)args...};
    return fn(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
}

// Calls an lv2 handler whose out-pointer `out` is among args, the word there
// cleared first: the big-endian word it left, or 0 when it failed, with its
// result in *err.
template <typename Fn>
uint32_t lv2_call_out(Fn fn, std::initializer_list<uint64_t> args, int64_t* err = nullptr, uint32_t out = k_out) {
    poke32(out, 0);
    int64_t r = lv2_call(fn, args);
    if (err) *err = r;
    return r == 0 ? peek32(out) : 0;
}

// A 32-bit lv2 code as a handler returns it, sign-extended.
constexpr int64_t lv2_code(uint32_t code) { return (int64_t)(int32_t)code; }

}  // namespace kt
