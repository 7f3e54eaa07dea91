// The diagnostics' hook table in force, its idle table, and the switches and
// flags that the call sites test before a hook.
#include "runtime/core/diag_hooks.h"

#include <cstdlib>

#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"

uint32_t g_ps3_ms_active = 0;
uint32_t g_ww_lo = 0;
uint32_t g_ww_hi = 0;
uint32_t g_null_sweep_hi = 0;
uint32_t g_barrier_sync_watch = 0;
ps3_switch g_vm_read_diag;
// Starts at the top so that loads take the slow path until vm_read_diag_read has lowered it; a low
// start would let early loads slip past a watch that is switched on.
uint32_t g_vm_read_hook_floor = 0xFFFFFFFFu;

bool vm_read_diag_read(void) {
    static const char* const k_switches[] = {"PPU_RWATCH", "PPU_FORCE_READ_ADDR", "COMPAT_RWATCH", "PPU_RVAL",
                                             "PPU_HOTMAP"};
    bool on = false;
    // All the switches are read; a single one present turns the whole group on.
    for (const char* s : k_switches) on |= ps3_env_text(s) != nullptr;
    // With every switch off, only loads below VM_LOW_REPORT_END still go the slow way: an EA of
    // 0x20000 is above it and stays fast. Threads racing here read the same switches and store the
    // same values, so relaxed stores are enough.
    __atomic_store_n(&g_vm_read_hook_floor, on ? 0xFFFFFFFFu : VM_LOW_REPORT_END, __ATOMIC_RELAXED);
    g_vm_read_diag.state.store(on ? PS3_SWITCH_ON : PS3_SWITCH_OFF, std::memory_order_relaxed);
    return on;
}

namespace {

void idle_null_read(void*, uint32_t, uint32_t, const void*) {}
// Stores into the null page are dropped, reported or not.
uint32_t idle_null_store(void*, uint32_t, uint64_t, uint32_t, const void*) { return 1; }
// 0 lets the store go ahead, the opposite of idle_null_store's 1.
uint32_t idle_null_sweep(void*, uint32_t) { return 0; }
void idle_read_watch(void*, uint32_t, uint32_t, const void*) {}
void idle_hotmap(void*, uint32_t, uint32_t) {}
void idle_read32_watch(void*, uint32_t, uint32_t, const void*) {}
void idle_write_watch(void*, uint32_t, uint64_t, uint32_t, const void*) {}
uint32_t idle_call_switches(void*) { return 0; }
void idle_call_hook(void*, ppu_context*, uint32_t) {}
void idle_call_hist(void*, ppu_context*, uint32_t, int) {}
// The hook makes the call itself, so even the idle one must dispatch; an empty body would lose the
// guest's call.
void idle_cscheck_call(void*, ppu_context* ctx, void (*dispatch)(ppu_context*)) { dispatch(ctx); }
void idle_unresolved_dump(void*, ppu_context*, uint32_t) {}
void idle_guest_stack(void*, ppu_context*, const char*) {}
void idle_call_ring(void*, uint64_t, const char*) {}
void idle_milestone(void*, const char*, va_list) {}
bool idle_spans_on(void*) { return false; }
uint64_t idle_span_now_ns(void*) { return ps3_mono_ns(); }
void idle_sleep_span(void*, uint32_t, uint64_t, uint64_t, uint32_t) {}
void idle_call_span(void*, uint32_t, uint64_t, uint64_t, uint64_t, uint32_t) {}
void idle_thread_name(void*, uint32_t, const char*) {}

// PS3_DIAG calls through an entry without a null test, so a hook added to the struct needs an idle
// function here; left out of this list it would be null.
const ps3_diag_hooks k_idle = {
    .user = nullptr,
    .null_read = idle_null_read,
    .null_store = idle_null_store,
    .null_sweep = idle_null_sweep,
    .read_watch = idle_read_watch,
    .hotmap = idle_hotmap,
    .read32_watch = idle_read32_watch,
    .write_watch = idle_write_watch,
    .call_switches = idle_call_switches,
    .call_record = idle_call_hook,
    .call_trace = idle_call_hook,
    .call_ranges = idle_call_hook,
    .call_retwatch = idle_call_hook,
    .call_hist = idle_call_hist,
    .cscheck_call = idle_cscheck_call,
    .unresolved_dump = idle_unresolved_dump,
    .guest_stack = idle_guest_stack,
    .call_ring = idle_call_ring,
    .milestone = idle_milestone,
    .spans_on = idle_spans_on,
    .span_now_ns = idle_span_now_ns,
    .sleep_span = idle_sleep_span,
    .call_span = idle_call_span,
    .thread_name = idle_thread_name,
};

}  // namespace

const ps3_diag_hooks* g_ps3_diag_hooks = &k_idle;

const ps3_diag_hooks* ps3_diag_hooks_idle(void) { return &k_idle; }

// Keeps the pointer, not a copy, so the table must outlive its use. PS3_DIAG loads the pointer
// twice, for the hook and for its user, so a swap during a call could mix two tables.
void ps3_diag_hooks_set(const ps3_diag_hooks* hooks) { g_ps3_diag_hooks = hooks ? hooks : &k_idle; }

void ps3_diag_milestonef(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PS3_DIAG(milestone, format, ap);
    va_end(ap);
}
