// Memory diagnostics: what the guest access functions and the
// store-conditionals reach through their hooks. All of them are off in a
// normal run except the null-page reports; a switch that is off costs one
// cached test at the call site (runtime/core/diag_hooks.h).
#pragma once

#include <cstdint>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

// The guest thread of an armed null-store sweep and the highest EA dropped
// so far (g_null_sweep_hi says whether one is armed).
extern uint64_t g_null_sweep_tid;
extern uint32_t g_null_sweep_last;
// Publishes the EA of a watched synchronisation line (0: none); the SPU
// side calls it.
void vm_barrier_sync_watch_publish(uint32_t ea);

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
