// Indirect-call dispatch: a guest call through the count register, made by
// generated code with the target in ctr.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

// Per host thread.
extern constinit thread_local int g_dispatch_depth;      // dispatches in progress
extern constinit thread_local int g_vcall_sp;            // raised around each dispatched call
extern constinit thread_local uint32_t g_icall_target;   // one-shot override of ctr
extern constinit thread_local uint8_t g_icall_target_set;
// Counts the calls this thread made through the dispatchers (indirect and
// firmware); an unresolved target that comes back with no call in between
// is a tight loop.
extern constinit thread_local uint32_t g_ppu_call_seq;

// Nested dispatches beyond this depth are skipped.
constexpr int PPU_DISPATCH_DEPTH_CAP = 4001;

// The entry of generated code: resolves the low 32 bits of ctr, calls the
// function with the same context and drains pending calls. Unresolvable
// targets are reported and the call returns (a run stuck calling one
// unresolved target back to back ends the process with status 3).
void ps3_indirect_call(ppu_context* ctx);
// The same with the target given instead of ctr, for this one dispatch.
void ps3_indirect_call_to(ppu_context* ctx, uint32_t target);
// The dispatcher proper, without the diagnostic wrappers.
void ps3_indirect_call_impl(ppu_context* ctx);
// A call of guest code that was never translated.
void ppu_unlifted_stub(uint32_t addr);

// A guest trap whose condition held, at `addr` in the generated function of
// guest entry `func`: reports "[ppu] trap at 0x%08X in func_%08X" and ends
// the process with PPU_TRAP_EXIT_STATUS.
constexpr int PPU_TRAP_EXIT_STATUS = 4;
[[noreturn]] void ppu_trap(uint32_t addr, uint32_t func);
