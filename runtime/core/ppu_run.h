// Running generated code: the guest's main thread, the entry of further
// guest threads and synchronous calls of guest functions from host code.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"
#include "runtime/core/vm.h"

// Runs the entry function of the descriptor at `entry_opd` on the calling host
// thread as guest thread 1, with its argument block below `stack_top`. 0 once
// the entry (and every pending call after it) has returned; -1 when it could
// not be started.
int ppu_run(uint32_t entry_opd, uint32_t stack_top);

// First code of a further guest thread: its context holds cia = the entry
// descriptor, r1 = its stack top and its arguments from r3 on.
void ppu_thread_entry_trampoline(ppu_context* ctx);
// Points g_ppu_thread_entry_trampoline at ppu_thread_entry_trampoline.
void ppu_install_thread_trampoline(void);

// Calls the guest function described at `opd` with r3..r10 = a1..a8 on the
// calling host thread; the callee's r3, or 0 when nothing was called.
uint64_t ppu_guest_call(uint32_t opd, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0,
                        uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0, uint64_t a8 = 0);
// The same with the code address and TOC given directly.
uint64_t ppu_guest_call_ct(uint32_t code, uint32_t toc, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                           uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0, uint64_t a8 = 0);

// The host-to-guest call hook; null until the runner sets it (to
// harness_guest_caller, which is ppu_guest_call).
typedef uint64_t (*ps3_guest_caller_fn)(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                        uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
extern ps3_guest_caller_fn g_ps3_guest_caller;
uint64_t harness_guest_caller(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                              uint64_t a6, uint64_t a7, uint64_t a8);

// The thread pointer (r13) of a fresh TLS block for a further thread or a
// host thread's guest calls, the lowest one free; 0 when every block the TLS
// window holds is in use. Without a TLS template: the main thread's pointer,
// and nothing is allocated.
uint32_t ppu_tls_block(void);
// Frees the block of a thread pointer from ppu_tls_block; others are ignored.
void ppu_tls_release(uint32_t tp);

// Every thread pointer is its TLS block's start plus this; the main thread's
// block starts the TLS window.
constexpr uint32_t PPU_TLS_TP_BIAS = 0x7000;
constexpr uint32_t PPU_TLS_MAIN_TP = VM_TLS_WINDOW_BASE + PPU_TLS_TP_BIAS;
// Guest thread id of guest calls made from host threads without a context.
constexpr uint64_t PPU_CALLBACK_TID = 0x7FFF0000;
