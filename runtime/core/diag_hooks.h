// The diagnostics' hooks in the mechanism. The guest access functions, the
// store-conditionals, indirect-call and firmware-call dispatch and the
// system-call entry reach the diagnostics only through this table, and each
// call site tests a cached switch or flag of its own first, so a hook costs
// nothing while its diagnostic is off. The diagnostics fill the table and
// install it once at start-up; until then every hook is idle: no report and
// no trace, stores into the null page dropped silently, every other store
// performed and every call dispatched.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"

struct ppu_context;

// Which dispatcher hooks the diagnostics want, asked once by the
// dispatcher's first call (call_switches). With none the dispatcher calls no
// hook.
enum : uint32_t {
    PPU_CALLDIAG_RECORD = 1u << 0,    // BCTRL_RING, PS3_BREADCRUMB
    PPU_CALLDIAG_TRACE = 1u << 1,     // PS3_CALLTRACE and its filters
    PPU_CALLDIAG_RANGES = 1u << 2,    // FLOW_FORCE_RTCFG, SPURS_TRACE, PS3_PRX_CALLTRACE
    PPU_CALLDIAG_RETWATCH = 1u << 3,  // PPU_RETWATCH
};

// `caller` is a host return address into generated code; `target` is a
// guest code address.
struct ps3_diag_hooks {
    void* user;

    // Guest access functions and store-conditionals.
    // Null-page load (EA below 0x10000); the load still happens.
    void (*null_read)(void* user, uint32_t ea, uint32_t width, const void* caller);
    // Null-page store (EA below 0x1000): 1 drop the store, 0 perform it.
    uint32_t (*null_store)(void* user, uint32_t ea, uint64_t value, uint32_t width, const void* caller);
    // While g_null_sweep_hi is set, for stores from 0x1000 up: 1 drop, 0 perform.
    uint32_t (*null_sweep)(void* user, uint32_t ea);
    // Loads while vm_read_diag_on(): the read watch, the hot map, and the
    // watches of vm_read32's loaded value.
    void (*read_watch)(void* user, uint32_t ea, uint32_t width, const void* caller);
    void (*hotmap)(void* user, uint32_t ea, uint32_t width);
    void (*read32_watch)(void* user, uint32_t ea, uint32_t value, const void* caller);
    // Stores while vm_write_diag_on(), and store-conditionals that succeed
    // inside the write-watch window.
    void (*write_watch)(void* user, uint32_t ea, uint64_t value, uint32_t width, const void* caller);

    // Indirect-call and firmware-call dispatch.
    uint32_t (*call_switches)(void* user);  // PPU_CALLDIAG_* wanted
    void (*call_record)(void* user, ppu_context* ctx, uint32_t target);
    void (*call_trace)(void* user, ppu_context* ctx, uint32_t target);
    void (*call_ranges)(void* user, ppu_context* ctx, uint32_t target);
    void (*call_retwatch)(void* user, ppu_context* ctx, uint32_t target);
    // PS3_ICALL_GATE: before (after = 0) and after a dispatch.
    void (*call_hist)(void* user, ppu_context* ctx, uint32_t target, int after);
    // PPU_CSCHECK: runs dispatch(ctx) and checks the callee-saved registers.
    void (*cscheck_call)(void* user, ppu_context* ctx, void (*dispatch)(ppu_context*));
    // The detailed report of an unresolved indirect call.
    void (*unresolved_dump)(void* user, ppu_context* ctx, uint32_t target);
    // The guest-stack dump of failure reports and a thread's recent
    // indirect-call targets, under a label.
    void (*guest_stack)(void* user, ppu_context* ctx, const char* tag);
    void (*call_ring)(void* user, uint64_t tid, const char* label);

    // Milestone log and wait-span tracer.
    // Counts the formatted name; called only while ps3_ms_active().
    void (*milestone)(void* user, const char* format, va_list ap);
    // True while the tracer records or can still be armed (arming it on
    // first use); a span's start is taken only then.
    bool (*spans_on)(void* user);
    uint64_t (*span_now_ns)(void* user);  // the tracer's clock
    void (*sleep_span)(void* user, uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint32_t lr);
    void (*call_span)(void* user, uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint64_t num, uint32_t lr);
    // Names the thread whose spans carry `tid` (below 256) in the span file;
    // threads call it as they start.
    void (*thread_name)(void* user, uint32_t tid, const char* name);
};

// The table in force: never null, the idle table until one is installed.
// Written at start-up before guest threads run, read without locks.
extern const ps3_diag_hooks* g_ps3_diag_hooks;
const ps3_diag_hooks* ps3_diag_hooks_idle(void);
// Installs a table (null: the idle one).
void ps3_diag_hooks_set(const ps3_diag_hooks* hooks);

// Calls a hook of the table in force: PS3_DIAG(null_sweep, ea).
#define PS3_DIAG(hook, ...) (g_ps3_diag_hooks->hook(g_ps3_diag_hooks->user __VA_OPT__(, ) __VA_ARGS__))

// Formats and counts a milestone through the hook; test ps3_ms_active() first.
void ps3_diag_milestonef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- the switches and flags the call sites test before a hook ---------------

// Non-zero while the milestone log may want events: set by the
// diagnostics' installation until the log has read its switch, cleared once
// it is known to be off. Hot paths test it before formatting a name, so the
// log costs one load when off.
extern uint32_t g_ps3_ms_active;
static inline bool ps3_ms_active(void) { return __builtin_expect(__atomic_load_n(&g_ps3_ms_active, __ATOMIC_RELAXED) != 0, 0); }

// Write-watch window [g_ww_lo, g_ww_hi), empty (both 0) unless PPU_WWATCH
// names one; firmware stores and store-conditionals test it.
extern uint32_t g_ww_lo;
extern uint32_t g_ww_hi;
// Non-zero while a null-store sweep is being contained.
extern uint32_t g_null_sweep_hi;
// EA of a watched synchronisation line (0: none).
extern uint32_t g_barrier_sync_watch;

// Whether any read diagnostic (read watch, forced read, hot map, value
// watches) is switched on; read once.
extern ps3_switch g_vm_read_diag;
bool vm_read_diag_read(void);
static inline bool vm_read_diag_on(void) {
    int8_t s = g_vm_read_diag.state.load(std::memory_order_relaxed);
    if (__builtin_expect(s != PS3_SWITCH_UNREAD, 1)) return s == PS3_SWITCH_ON;
    return vm_read_diag_read();
}

// Loads of vm_read8, vm_read32 and vm_read64 at an EA below this floor take
// their slow path, where the null-page report and the read diagnostics
// live: the floor is the end of the reported low page (0x10000) while every
// read diagnostic is off, above every EA while one is on or before the
// switches have been read. The only cost of the hooks on a load is this one
// comparison.
extern uint32_t g_vm_read_hook_floor;
static inline uint32_t vm_read_hook_floor(void) { return __atomic_load_n(&g_vm_read_hook_floor, __ATOMIC_RELAXED); }

// Whether stores must pass the write_watch hook: one test of two words.
static inline bool vm_write_diag_on(void) {
    return (s_vm_write_watch_enabled | __atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED)) != 0;
}
