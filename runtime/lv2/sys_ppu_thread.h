// PPU threads of the kernel (calls 41-49, 56): every guest thread but the
// main one is a host thread running ppu_host_thread_proc; the thread table,
// the guest stack area (0xD0000000 to 0xE0000000, a guard page below every
// stack; a stack goes back to the area when its thread's slot is freed),
// join, detach and exit, and the per-thread profiling stamps.
// Priorities are kept and reported, never applied.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t PPU_THREAD_SLOTS = 64;       // guest threads including the main one
constexpr uint64_t PPU_HOST_STACK_SIZE = 0x10000000;  // 256 MiB host stacks
constexpr uint32_t PPU_CALLBACK_STACK_SIZE = 0x100000;

// System calls.
int64_t sys_ppu_thread_create(ppu_context* ctx);     // r3 out u64 id, r4 entry OPD, r5 arg, r6 prio, r7 stack, r8 flags, r9 name
int64_t sys_ppu_thread_exit(ppu_context* ctx);       // r3 status; unwinds to the exit point when armed
int64_t sys_ppu_thread_yield(ppu_context* ctx);
int64_t sys_ppu_thread_join(ppu_context* ctx);       // r3 id, r4 out u64 status
int64_t sys_ppu_thread_detach(ppu_context* ctx);     // r3 id
int64_t sys_ppu_thread_get_join_state(ppu_context* ctx);     // r3 out u32
int64_t sys_ppu_thread_set_priority(ppu_context* ctx);       // r3 id, r4 prio
int64_t sys_ppu_thread_get_priority(ppu_context* ctx);       // r3 id, r4 out s32
int64_t sys_ppu_thread_get_stack_information(ppu_context* ctx);  // r3 out {u32 base, u32 size}
int64_t sys_ppu_thread_rename(ppu_context* ctx);     // r3 id, r4 name

// Registers the main thread; its guest thread id, 1.
uint32_t ppu_thread_register_main(void);

// A fresh 1 MiB guest stack with a guard page below it, from the thread-stack
// area; its top minus 256, or 0 when the area is exhausted.
uint32_t ppu_thread_callback_stack(void);
// Gives such a stack back to the area (its top as handed out); 0 is ignored.
void ppu_thread_release_callback_stack(uint32_t top);

// Host body of a created guest thread (argument: its slot).
void* ppu_host_thread_proc(void* slot);

// Runs fn(ctx) behind this host thread's exit point: a sys_ppu_thread_exit
// anywhere below unwinds the host stack to here, running every guard on the
// way, and the thread's dispatch state (pending slot, active context, and
// whatever the exit-point resets clear) is reset. True when the run ended
// through exit.
bool ppu_thread_run_at_exit_point(void (*fn)(ppu_context*), ppu_context* ctx);

// Whether a sys_ppu_thread_exit on this host thread unwinds to an exit
// point (1) or returns (0). Code that runs several guest stacks on one host
// thread keeps it per stack, beside ppu_thread_state.
uint32_t ppu_thread_exit_armed(void);
void ppu_thread_set_exit_armed(uint32_t armed);

// Modules that keep thread-local dispatch state register a reset for it,
// run at the exit point after every run (at most 8).
void ppu_thread_add_exit_point_reset(void (*reset)(void));

// Profiling stamps: the guest function that last made a system or firmware
// call on the thread whose context this is.
void ppu_prof_stamp(ppu_context* ctx, uint32_t fn);
// Where the stamp of that thread is kept: a context of the thread table
// has its slot's, any other context (guest calls of host threads) the
// main thread's.
std::atomic<uint32_t>* ppu_prof_slot(ppu_context* ctx);
uint32_t ppu_thread_prof_pc(uint32_t id);
// No per-thread CPU time is kept: 0.
uint64_t ppu_thread_cpu_us(void);
