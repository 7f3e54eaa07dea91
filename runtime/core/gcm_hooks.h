// What the core asks of the GCM layer: the pump that delivers pending
// vblank, flip and user-command events to the guest's handlers on the
// calling guest thread, and the refresh of the control register's reference
// word before the guest reads it. The GCM layer installs the record at
// start-up; with none installed nothing is ever due and a poll has nothing
// to publish.
#pragma once

#include <atomic>
#include <cstdint>

struct ppu_gcm_hooks {
    void* user;
    void (*pump)(void* user);
    void (*ref_on_poll)(void* user);
};

// Installs `hooks` (null: the idle record). Start-up only.
void ppu_gcm_hooks_install(const ppu_gcm_hooks* hooks);

// Non-zero while events wait for the pump; raised by the GCM layer. With
// none waiting the pump has nothing to do, so hot callers test this first
// and skip the call.
extern std::atomic<uint32_t> g_gcm_pump_due;
static inline bool ppu_gcm_pump_due(void) { return g_gcm_pump_due.load(std::memory_order_relaxed) != 0; }

// Reference fences the GCM layer has published into the control register
// so far.
extern std::atomic<uint64_t> g_gcm_ref_pub_count;

// Runs the installed pump; one pump at a time is the GCM layer's rule.
void ppu_gcm_run_pump(void);
// Called before a guest load of the reference word of the control register.
void ppu_gcm_ref_poll(void);
