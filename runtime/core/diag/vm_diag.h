// Memory diagnostics: the hooks the guest access functions call, and the
// state they share. All of them are off in a normal run except the
// null-page reports; a switch that is off costs one cached test.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_prof.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"

// Write-watch window [g_ww_lo, g_ww_hi), empty (both 0) unless PPU_WWATCH
// names one; firmware stores test it too.
extern uint32_t g_ww_lo;
extern uint32_t g_ww_hi;
// Non-zero while a null-store sweep is being contained; the guest thread
// that sweeps and the highest EA dropped so far.
extern uint32_t g_null_sweep_hi;
extern uint64_t g_null_sweep_tid;
extern uint32_t g_null_sweep_last;
// EA of a watched synchronisation line (0: none), published by the SPU side
// through vm_barrier_sync_watch_publish.
extern uint32_t g_barrier_sync_watch;
void vm_barrier_sync_watch_publish(uint32_t ea);

// A hexadecimal environment value ("1000" and "0x1000" alike); `fallback`
// when unset or empty, 0 when it does not parse.
uint64_t vm_env_hex(const char* name, uint64_t fallback);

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

// Decimal values of settings (a leading 0 is not octal); `fallback` when
// unset or empty.
int64_t vm_env_dec(const char* name, int64_t fallback);

// Whether stores must pass barrier_watch_hit: one test of two words.
static inline bool vm_write_diag_on(void) {
    return (s_vm_write_watch_enabled | __atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED)) != 0;
}

// The guest function of a caller (a host return address into generated
// code), 0 when none.
static inline uint32_t vm_caller_fn(const void* caller) { return ppu_prof_resolve_host((uintptr_t)caller); }

// Read diagnostics (`caller`: the host return address into generated code).
// PPU_RWATCH: reads inside the watched range (vm_read8, 16 and 32).
void ppu_rwatch_hit(uint32_t ea, uint32_t width, const void* caller);
// PPU_HOTMAP: hot-address counts of vm_read8, 16 and 64.
void vm_hotmap(uint32_t ea, uint32_t width);
// The diagnostics of vm_read32 that inspect the loaded value: the
// COMPAT_RWATCH window, PPU_RVAL and the 32-bit hot map.
void vm_read32_watch(uint32_t ea, uint32_t value, const void* caller);

// Null-page load report (EA below 0x10000); the load still happens.
void ppu_null_read_report(uint32_t ea, uint32_t width, const void* caller);
// Null-page store (EA below 0x1000): 1 drop the store, 0 perform it.
uint32_t vm_null_store_report(uint32_t ea, uint64_t value, uint32_t width, const void* caller);
// While a sweep is armed, for stores from 0x1000 up: 1 drop, 0 perform.
uint32_t vm_null_sweep(uint32_t ea);

// Write diagnostics of every generated store (value compared as its low 32
// bits); returns at once unless vm_write_diag_on().
void barrier_watch_hit(uint32_t ea, uint64_t value, uint32_t width, const void* caller);
// The same for an atomic update's store; no caller here.
void ppu_ww_note_atomic(uint32_t ea, uint64_t value, uint32_t width, const void* caller);

// Empty hooks kept as call points: each returns its first argument.
uint32_t ppu_guard_page(uint32_t ea);
const char* ppu_log_host_chain(const char* label);
