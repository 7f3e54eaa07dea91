/*
 * Holds the installed hook record and forwards pump and poll calls to it, with idle functions
 * standing in so neither needs a null test.
 */
#include "runtime/core/gcm_hooks.h"

std::atomic<uint32_t> g_gcm_pump_due{0};
std::atomic<uint64_t> g_gcm_ref_pub_count{0};

namespace {

void idle(void*) {}

const ppu_gcm_hooks k_idle = {nullptr, idle, idle};
const ppu_gcm_hooks* s_hooks = &k_idle;

}  // namespace

void ppu_gcm_hooks_install(const ppu_gcm_hooks* hooks) { s_hooks = hooks ? hooks : &k_idle; }

void ppu_gcm_run_pump(void) { s_hooks->pump(s_hooks->user); }

void ppu_gcm_ref_poll(void) { s_hooks->ref_on_poll(s_hooks->user); }
