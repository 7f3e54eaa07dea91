/*
 * Lets a test answer guest calls from host code. Construction writes a two-word descriptor,
 * registers one shared entry point at the code address and takes a slot in a table; at a call, the
 * entry finds its object there by the current code address, records r3 to r10 and leaves the
 * answer in r3.
 */
#include "guest_callback.h"

#include "kit.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/ppu_functions.h"

namespace kt {

namespace {

// The live doubles, found by the code address the guest call runs.
constexpr int k_live_max = 8;
GuestCallback* s_live[k_live_max] = {};

void host_callee(ppu_context* ctx) {
    GuestCallback* cb = nullptr;
    for (GuestCallback* c : s_live)
        if (c && c->code() == (uint32_t)ctx->cia) cb = c;
    if (!cb) return;
    GuestCallback::args a;
    for (int i = 0; i < 8; i++) a[(size_t)i] = ctx->gpr[3 + i];
    cb->calls.push_back(a);
    ctx->gpr[3] = cb->on_call ? cb->on_call(a) : 0;
}

}  // namespace

GuestCallback::GuestCallback(uint32_t opd, uint32_t code) : opd_(opd), code_(code), saved_(g_ps3_guest_caller) {
    guest_memory_init();
    poke32(opd, code);
    poke32(opd + 4, 0x006BF858);
    ppu_register_function(code, host_callee);
    int slot = 0;
    while (slot < k_live_max && s_live[slot]) slot++;
    EXPECT_LT(slot, k_live_max) << "too many guest-callback doubles at once";
    if (slot < k_live_max) s_live[slot] = this;
    g_ps3_guest_caller = harness_guest_caller;
}

GuestCallback::~GuestCallback() {
    for (GuestCallback*& c : s_live)
        if (c == this) c = nullptr;
    // Puts back the caller found at construction, hence the reverse order for nested doubles.
    g_ps3_guest_caller = saved_;
}

}  // namespace kt
