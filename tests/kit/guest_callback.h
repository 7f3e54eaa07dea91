// A guest-callback double: a host function behind a guest function
// descriptor. Firmware code calls it as it calls the game, through the real
// g_ps3_guest_caller (installed for the double's life); each call records
// its eight argument registers and answers with what the test scripts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/core/ppu_run.h"

namespace kt {

class GuestCallback {
public:
    using args = std::array<uint64_t, 8>;
    // Writes the descriptor at `opd` (guest memory must be reserved) and
    // registers the host function at the code address `code`. Up to eight
    // doubles live at once, each at its own descriptor and code address (a
    // flow with several callbacks); they go in reverse order. The call's
    // stack comes from the kernel's hooks, which the test installs
    // (lv2_install_core_hooks).
    explicit GuestCallback(uint32_t opd = 0x0A3F0000, uint32_t code = 0x00013F00);
    ~GuestCallback();
    GuestCallback(const GuestCallback&) = delete;
    GuestCallback& operator=(const GuestCallback&) = delete;

    // The descriptor's guest address: what the game would pass.
    uint32_t opd() const { return opd_; }
    uint32_t code() const { return code_; }
    // Runs at each call, inside the guest call, with the arguments; may read
    // and write guest memory; its value is the callee's r3. Without one the
    // answer is 0.
    std::function<uint64_t(const args&)> on_call;
    // The arguments of every call so far, in order.
    std::vector<args> calls;

private:
    uint32_t opd_;
    uint32_t code_;
    ps3_guest_caller_fn saved_;
};

}  // namespace kt
