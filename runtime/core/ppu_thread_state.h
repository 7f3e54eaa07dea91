// What a host thread keeps of the guest code it runs besides the context's
// registers: the pending-call slot, the current context, VRSAVE and the
// dispatchers' per-thread state. Code that runs more than one guest stack on
// one host thread (fibers) saves it when it leaves a stack and restores it
// when it comes back, so each stack sees only its own.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"
#include "runtime/core/ppu_indirect.h"

struct ppu_thread_state {
    ppu_fn pending;
    ppu_context* active;
    uint32_t vrsave;
    int dispatch_depth;
    int vcall_sp;
    uint32_t icall_target;
    uint8_t icall_target_set;
};

static inline ppu_thread_state ppu_thread_state_save(void) {
    return ppu_thread_state{g_trampoline_fn, g_active_ctx,  g_ppu_vrsave,      g_dispatch_depth,
                            g_vcall_sp,      g_icall_target, g_icall_target_set};
}

static inline void ppu_thread_state_restore(const ppu_thread_state& s) {
    g_trampoline_fn = s.pending;
    g_active_ctx = s.active;
    g_ppu_vrsave = s.vrsave;
    g_dispatch_depth = s.dispatch_depth;
    g_vcall_sp = s.vcall_sp;
    g_icall_target = s.icall_target;
    g_icall_target_set = s.icall_target_set;
}
