// The SPU execution driver: runs generated SPU code on the calling thread.
//
// A generated region function runs one code region; when control leaves
// the region it stores the next PC in the context, puts the next region's
// function into g_spu_trampoline_fn and returns. spu_run_with_halt() calls
// the entry and then drains the slot until it stays empty. Indirect branches
// queue spu_indirect_branch(), which turns the PC into a function through
// the registry, recognises the SPURS kernel's entries and overlays, and
// steps or interprets code without a generated function.
//
// A halt, a dispatch restart or an interrupt return leaves nested generated
// calls by unwinding (private exceptions caught by the driver or by the drain
// call that took the interrupt), so every host frame in between runs its
// destructors and releases its locks. Generated code and runtime functions
// between a region and its driver must therefore let exceptions pass: no
// catch (...) and no noexcept on that road.
#pragma once

#include <cstdint>

#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_registry.h"

// The next region function to run on this thread (null: none).
extern thread_local constinit spu_fn g_spu_trampoline_fn;
// The 8 most recently dispatched PCs; the slot written is g_spu_pch_n & 7.
extern thread_local constinit uint32_t g_spu_pch[8];
extern thread_local constinit uint32_t g_spu_pch_n;
// Policy-module runs: kernel polls so far, and whether it exited.
extern thread_local constinit uint32_t g_spurs_pm_polls;
extern thread_local constinit int32_t g_spurs_pm_exited;

// Runs entry and everything it queues; 1 when the run ended through
// spu_halt (or a stop request), else 0.
int spu_run_with_halt(spu_fn entry, spu_context* ctx);
// Whether a driver on this thread can take a halt or a restart.
bool spu_driver_armed(void);

// Ends the current run: unwinds to the armed driver, or returns when none is.
void spu_halt(spu_context* ctx);
// Unwinds to the armed driver, which resolves `pc` afresh at depth 0;
// without one it reports the fault, sets `status` 4 and returns.
void spu_restart_dispatch(spu_context* ctx);
// A stop instruction (status and stop_code already stored): offered to the
// stop hook; unhandled, `status` becomes 2 (a halt with COMPAT_STOP_HALT).
void spu_stop(spu_context* ctx);
// Resolves `pc` to the code that runs next and runs it.
void spu_indirect_branch(spu_context* ctx);

// A faster resolution of `pc` for an indirect branch, kept beside the full
// resolver and used nowhere in this build: the SPURS kernel's entries, the
// taskset call and contexts of SPU_VID_CHAIN_IMAGE go to
// spu_indirect_branch; otherwise the context's overlay image, then its own
// image, serves `pc` without the resident-span and task-image steps.
void spu_indirect_branch_mt(spu_context* ctx);
// The image COMPAT_VID_CHAIN gives a policy-module context (another port's
// video chain).
constexpr int32_t SPU_VID_CHAIN_IMAGE = 23;
// PS3_SPU_PCWATCH: the fast dispatcher's last 8 PCs on this thread (slot
// n & 7) and its dispatch count n; a line every SPU_PCWATCH_EVERY.
extern thread_local constinit uint32_t g_spu_pcwatch_ring[8];
extern thread_local constinit uint64_t g_spu_pcwatch_n;
constexpr uint64_t SPU_PCWATCH_EVERY = 0x400000;
