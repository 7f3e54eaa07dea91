// Calling lv2 system calls from tests: a guest thread's context, the call
// made through the table as the system-call entry makes it, result codes
// compared as the guest compares them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <vector>

#include "kit.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"

namespace lv2t {

// lv2 result codes as the guest sees them (low 32 bits of r3).
constexpr uint32_t E_AGAIN = 0x80010001, E_INVAL = 0x80010002, E_NOSYS = 0x80010003, E_NOMEM = 0x80010004,
                   E_SRCH = 0x80010005, E_DEADLK = 0x80010008, E_PERM = 0x80010009, E_BUSY = 0x8001000A,
                   E_TIMEDOUT = 0x8001000B, E_FAULT = 0x8001000D, E_CANCELED = 0x80010013, E_ISCONN = 0x80010015,
                   E_NOTCONN = 0x80010016;

// Guest scratch memory for out-values and attribute records.
constexpr uint32_t SCRATCH = 0x01000000;

// One guest thread's view of the kernel.
struct Guest {
    ppu_context ctx{};
    explicit Guest(uint64_t tid = 1) { ctx.tid = tid; }

    // Runs system call `number` with r3.. = args; the low 32 bits of r3.
    uint32_t sc(uint32_t number, std::initializer_list<uint64_t> args = {}) { return sc(number, args.begin(), args.end()); }
    uint32_t sc(uint32_t number, const std::vector<uint64_t>& args) { return sc(number, args.data(), args.data() + args.size()); }
    uint32_t sc(uint32_t number, const uint64_t* first, const uint64_t* last) {
        int i = 3;
        for (const uint64_t* a = first; a != last; a++) ctx.gpr[i++] = *a;
        ctx.gpr[11] = number;
        EXPECT_EQ(lv2_try_syscall(&ctx), 1) << "no handler for " << number;
        return (uint32_t)ctx.gpr[3];
    }
};

// A fixture with guest memory and a freshly filled system-call table.
class KernelTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        kt::set_switch("PS3_VERBOSE", "0");
        lv2_register_all_syscalls(g_lv2_syscalls);
    }
};

// Creates an object through `number` with the out-pointer first and returns
// its id (0 on failure).
// its id, or the failing result code.
inline uint32_t create(Guest& g, uint32_t number, std::vector<uint64_t> rest = {}, uint32_t out = SCRATCH) {
    rest.insert(rest.begin(), out);
    uint32_t rc = g.sc(number, rest);
    return rc ? rc : kt::peek32(out);
}

// Waits (bounded) until pred holds.
template <typename P>
bool eventually(P pred) {
    auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace lv2t
