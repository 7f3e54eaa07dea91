// Call diagnostics: traces and checks hooked into indirect-call dispatch, the
// guest-stack dump used by failure reports, and the dump that follows an
// unresolved indirect call. All write to standard error.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

// Which dispatcher hooks are switched on; read from the environment once, by
// the dispatcher's first call. With none on the dispatcher calls no hook.
enum : uint32_t {
    PPU_CALLDIAG_RECORD = 1u << 0,    // BCTRL_RING, PS3_BREADCRUMB
    PPU_CALLDIAG_TRACE = 1u << 1,     // PS3_CALLTRACE and its filters
    PPU_CALLDIAG_RANGES = 1u << 2,    // FLOW_FORCE_RTCFG, SPURS_TRACE, PS3_PRX_CALLTRACE
    PPU_CALLDIAG_RETWATCH = 1u << 3,  // PPU_RETWATCH
};
uint32_t ppu_calldiag_switches(void);

// The hooks, in dispatch order; each runs only while its switch is on.
void ppu_calldiag_record(ppu_context* ctx, uint32_t target);
void ppu_calldiag_trace(ppu_context* ctx, uint32_t target);
void ppu_calldiag_ranges(ppu_context* ctx, uint32_t target);
void ppu_calldiag_retwatch(ppu_context* ctx, uint32_t target);

// PS3_ICALL_GATE: the histogram step before (after = 0) and after a dispatch.
void icall_hist(ppu_context* ctx, uint32_t target, int after);
// PPU_CSCHECK: runs dispatch(ctx) and reports callee-saved registers it changed.
void ppu_cscheck_call(ppu_context* ctx, void (*dispatch)(ppu_context*));

// The detailed report of an unresolved indirect call.
void ppu_unresolved_dump(ppu_context* ctx, uint32_t target);

// Prints the guest call chain of a context under a label.
void ppu_dump_guest_stack(ppu_context* ctx, const char* label);
// Prints a thread's recent indirect-call targets under a label.
void ppu_dump_bctrl_ring(uint64_t tid, const char* label);
