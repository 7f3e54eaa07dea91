#include "guest_callback.h"

#include "kit.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/ppu_functions.h"

namespace kt {

namespace {

GuestCallback* s_current = nullptr;

void host_callee(ppu_context* ctx) {
    GuestCallback* cb = s_current;
    if (!cb) return;
    GuestCallback::args a;
    for (int i = 0; i < 8; i++) a[(size_t)i] = ctx->gpr[3 + i];
    cb->calls.push_back(a);
    ctx->gpr[3] = cb->on_call ? cb->on_call(a) : 0;
}

}  // namespace

GuestCallback::GuestCallback(uint32_t opd, uint32_t code) : opd_(opd), saved_(g_ps3_guest_caller) {
    guest_memory_init();
    poke32(opd, code);
    poke32(opd + 4, 0x006BF858);
    ppu_register_function(code, host_callee);
    s_current = this;
    g_ps3_guest_caller = harness_guest_caller;
}

GuestCallback::~GuestCallback() {
    s_current = nullptr;
    g_ps3_guest_caller = saved_;
}

}  // namespace kt
