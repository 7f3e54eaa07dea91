// Calling lv2 system calls from tests: a guest thread's context, the call
// made through the table as the system-call entry makes it, result codes
// compared as the guest compares them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kit.h"
#include "lv2_call.h"
#include "waits.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"

namespace lv2t {

using kt::E_AGAIN, kt::E_INVAL, kt::E_NOSYS, kt::E_NOMEM, kt::E_SRCH, kt::E_DEADLK, kt::E_PERM, kt::E_BUSY,
    kt::E_TIMEDOUT, kt::E_FAULT, kt::E_CANCELED, kt::E_ISCONN, kt::E_NOTCONN;

using kt::eventually;
using kt::SCRATCH;

// One guest thread's view of the kernel.
struct Guest {
    ppu_context ctx{};
    explicit Guest(uint64_t tid = 1) { ctx.tid = tid; }

    // Runs system call `number` with r3.. = args; the low 32 bits of r3.
    uint32_t sc(uint32_t number, std::initializer_list<uint64_t> args = {}) { return sc(number, args.begin(), args.end()); }
    uint32_t sc(uint32_t number, const std::vector<uint64_t>& args) { return sc(number, args.data(), args.data() + args.size()); }
    uint32_t sc(uint32_t number, const uint64_t* first, const uint64_t* last) {
        kt::set_args(&ctx, first, last);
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
// its id, or the failing result code.
inline uint32_t create(Guest& g, uint32_t number, std::vector<uint64_t> rest = {}, uint32_t out = SCRATCH) {
    rest.insert(rest.begin(), out);
    uint32_t rc = g.sc(number, rest);
    return rc ? rc : kt::peek32(out);
}

// Far beyond a wait of one microsecond on any machine, however loaded, and
// short of a wait that ignored its deadline.
constexpr double k_deadline_ignored_ms = 1000.0;

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace lv2t
