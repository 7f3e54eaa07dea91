// Call diagnostics: traces and checks hooked into indirect-call dispatch, the
// guest-stack dump used by failure reports, and the dump that follows an
// unresolved indirect call. All write to standard error.
#pragma once

#include <cstdint>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/ppu_context.h"

// Which dispatcher hooks are switched on (PPU_CALLDIAG_*); read from the
// environment by the dispatcher's first call. With none on the dispatcher
// calls no hook.
uint32_t ppu_calldiag_switches(void);

// The hooks, in dispatch order; each runs only while its switch is on.
// `target` is the low word of ctr for the record hook, the dispatched
// target (after a one-shot override) for the others.
void ppu_calldiag_record(ppu_context* ctx, uint32_t target);
void ppu_calldiag_trace(ppu_context* ctx, uint32_t target);
void ppu_calldiag_ranges(ppu_context* ctx, uint32_t target);
void ppu_calldiag_retwatch(ppu_context* ctx, uint32_t target);

// PS3_ICALL_GATE: the histogram step before (after = 0) and after a dispatch.
void icall_hist(ppu_context* ctx, uint32_t target, int after);
// PPU_CSCHECK: runs dispatch(ctx) and reports callee-saved registers it changed.
void ppu_cscheck_call(ppu_context* ctx, void (*dispatch)(ppu_context*));
// The gate file is tested at most once per 100 ms of ps3_ftrace_now_ns().

// The detailed report of an unresolved indirect call, naming its caller's
// host address; `_from` names `from` instead.
void ppu_unresolved_dump(ppu_context* ctx, uint32_t target);
void ppu_unresolved_dump_from(ppu_context* ctx, uint32_t target, const void* from);

// Prints the guest registers, stack words and back chain of a context under
// a tag ("?" when null); nothing without a context or guest memory.
void ppu_dump_guest_stack(ppu_context* ctx, const char* tag);
// Whether the guest range can be read without a fault: false (with the
// out-of-range report) past bounded guest memory; each host page is probed
// through a pipe, so an inaccessible page answers false without a signal.
bool ppu_dump_readable(uint32_t ea, uint32_t len);

// The indirect-call ring (BCTRL_RING): 16 rings of the last 512 targets, ring
// r for the threads whose id has r as its low four bits.
constexpr uint32_t PPU_BCTRL_RINGS = 16;
constexpr uint32_t PPU_BCTRL_DEPTH = 512;
extern uint32_t g_bctrl_ring[PPU_BCTRL_RINGS][PPU_BCTRL_DEPTH];
extern uint32_t g_bctrl_pos[PPU_BCTRL_RINGS];
// Prints a thread's recent indirect-call targets under a label, oldest
// first, to the file BCTRL_RING names or else standard error.
void ppu_dump_bctrl_ring(uint64_t tid, const char* label);
// One line per registered guest context (LR, r3, sp), with its ring when
// BCTRL_RING is set.
void ppu_report_guest_lrs(void);
// PS3_BREADCRUMB: the last target and call count per thread slot, one line.
void compat_breadcrumb_dump(const char* tag);

// The low word of LR of the context running on this host thread, 0 when none.
uint32_t ppu_active_lr(void);
// The nesting counters of indirect-call dispatch of the calling thread.
int* ps3_ppu_dispatch_depth_slot(void);
int* ps3_ppu_vcall_sp_slot(void);

// Allocation probes (PS3_ALLOCTAG, ALLOCPROBE); nothing here calls them.
void flow_record_alloc(uint32_t addr, uint32_t size, uint32_t lr);
void flow_lookup_alloc(uint32_t addr);
void ppu_alloc_probe(ppu_context* ctx, uint32_t size, uint32_t obj, uint32_t sp);
void ppu_dbg4(const char* tag, uint32_t a, uint32_t b, uint32_t c, uint32_t d);

// Empty call points for a host or guest back trace: each returns its argument.
const char* compat_host_bt(const char* tag);
const char* ppu_guest_callstack(const char* label);
