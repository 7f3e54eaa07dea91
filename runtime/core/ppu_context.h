// The register file of one guest PPU thread. Generated code and every
// firmware and kernel handler address these fields directly, so their order,
// widths and offsets are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

struct ppu_context {
    uint64_t gpr[32];              // r1 stack, r2 TOC, r3..r10 arguments, r3 result, r13 thread pointer
    double fpr[32];
    alignas(16) uint8_t vr[32][16];// guest byte order: element 0 is the leftmost big-endian element
    uint32_t cr;                   // CR0 in bits 31..28; each field LT 8, GT 4, EQ 2, SO 1
    uint64_t lr;
    uint64_t ctr;
    uint32_t xer;                  // SO bit 31, OV bit 30, CA bit 29
    uint32_t fpscr;
    uint32_t vscr;                 // NJ bit 16, SAT bit 0
    // The runtime's own; generated code never touches these.
    uint64_t cia;                  // entry descriptor of a new thread, code address of a guest call, 0 for main
    uint64_t tid;                  // guest thread id
    uint64_t reservation;          // load-reserve state
};

static_assert(offsetof(ppu_context, gpr) == 0);
static_assert(offsetof(ppu_context, fpr) == 256);
static_assert(offsetof(ppu_context, vr) == 512);
static_assert(offsetof(ppu_context, cr) == 1024);
static_assert(offsetof(ppu_context, lr) == 1032);
static_assert(offsetof(ppu_context, ctr) == 1040);
static_assert(offsetof(ppu_context, xer) == 1048);
static_assert(offsetof(ppu_context, fpscr) == 1052);
static_assert(offsetof(ppu_context, vscr) == 1056);
static_assert(offsetof(ppu_context, cia) == 1064);
static_assert(offsetof(ppu_context, tid) == 1072);
static_assert(offsetof(ppu_context, reservation) == 1080);
static_assert(sizeof(ppu_context) == 1088);
static_assert(alignof(ppu_context) == 16);

// CR field bits within a nibble.
enum : uint32_t { PPU_CR_LT = 8, PPU_CR_GT = 4, PPU_CR_EQ = 2, PPU_CR_SO = 1 };
// XER bits.
enum : uint32_t { PPU_XER_SO = 1u << 31, PPU_XER_OV = 1u << 30, PPU_XER_CA = 1u << 29 };

// A generated PPU function: one per guest function.
typedef void (*ppu_fn)(ppu_context*);

// Per host thread: the pending-call slot (a generated function to be called
// next with the same context; drained by every host caller of generated
// code) and the context running on this thread (null outside guest code).
// Both are constant-initialised: every user reaches them directly, without a
// thread-local initialisation call on the tail-branch and drain paths.
extern thread_local constinit ppu_fn g_trampoline_fn;
extern thread_local constinit ppu_context* g_active_ctx;
// Per host thread, so per guest thread: VRSAVE, which the context's fixed
// layout has no room for (mfvrsave and mtvrsave of generated code).
extern thread_local constinit uint32_t g_ppu_vrsave;

// The pending-call rule: call fn with ctx, then, while the slot holds a
// function, take it, clear the slot and call it with the same context. Tail
// branches therefore never nest host frames.
static inline void ppu_drain(ppu_context* ctx) {
    while (ppu_fn next = g_trampoline_fn) {
        g_trampoline_fn = nullptr;
        next(ctx);
    }
}
static inline void ppu_call_and_drain(ppu_fn fn, ppu_context* ctx) {
    fn(ctx);
    ppu_drain(ctx);
}

// Starts a new guest thread on its context (set by ppu_run and
// ppu_install_thread_trampoline); the kernel's thread body calls through it.
extern void (*g_ppu_thread_entry_trampoline)(ppu_context*);
