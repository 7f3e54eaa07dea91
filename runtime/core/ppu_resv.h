// PPU reservations: the contexts that can hold a load-reserve, the
// operations that break reservations when someone else writes, and the
// store-conditional operations.
//
// A context's `reservation` field holds the EA of the reserved word, or
// PPU_RESV_NONE. Other threads clear it with atomic 64-bit operations.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint64_t PPU_RESV_NONE = 0x100000000ull;
constexpr uint32_t PPU_RESV_SLOTS = 128;

// Holders: the first min(g_resv_ctx_n, 128) slots, empty ones skipped.
extern ppu_context* g_resv_ctxs[PPU_RESV_SLOTS];
// Slots taken so far, and contexts that found none; may pass 128.
extern uint32_t g_resv_ctx_n;
// -1 until the first registration, then 1 when PPU_RESV_STORE is present,
// else 0. While >= 1, firmware stores break reservations on their word.
extern int32_t g_resv_store_active;

// Adds a guest thread's context to the holders, once: a thread slot's
// context comes back with every thread the slot runs. It takes the first
// empty slot; while all 128 are taken, no store breaks its reservations.
void ppu_resv_register(ppu_context* ctx);
// Takes a context that is going away out of the holders.
void ppu_resv_unregister(ppu_context* ctx);

// Clears every holder's reservation on the 4-byte word of `ea`, the calling
// thread's own included.
void ppu_resv_break_store(uint32_t ea);

// Clears every holder's reservation on the 128-byte line of `ea`, except
// the calling thread's own. Runs under the lock line.
void ppu_resv_break_line(uint32_t ea);

// Store-conditional of a big-endian word / doubleword (values in host
// order): 1 when `value` was stored over `expected`, else 0.
uint32_t ppu_stwcx32(uint32_t ea, uint32_t expected, uint32_t value);
uint32_t ppu_stdcx64(uint32_t ea, uint64_t expected, uint64_t value);

// lwarx, ldarx of generated code: reserves `ea` for the thread's running
// context (g_active_ctx, when it has one), then loads the big-endian word /
// doubleword there, which the thread's next store-conditional expects.
uint32_t ppu_lwarx(uint32_t ea);
uint64_t ppu_ldarx(uint32_t ea);
// stwcx., stdcx. of generated code: ppu_stwcx32 / ppu_stdcx64 over the value
// of the thread's last load-reserve; the thread's reservation ends either
// way. 1 when `value` was stored.
uint32_t ppu_stwcx(uint32_t ea, uint32_t value);
uint32_t ppu_stdcx(uint32_t ea, uint64_t value);
