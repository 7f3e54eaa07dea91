// Guest access functions: every load that generated code does not perform
// inline and every scalar store of generated code. The EA is the low 32
// bits of the argument; a store of width W takes the low W bytes of the
// value and writes them big-endian.
//
// A load out of guest memory reads 0 and a store there is dropped, both
// reported ("[vm] OOB access"). Loads below 0x10000 are reported and
// performed; stores below 0x1000 are dropped and reported by default.
//
// The guest-store protocol every scalar store follows: report the store
// when it falls in the write-watch window; store big-endian, under the lock
// line with SPU notification when an SPU has reserved the line; then either
// stamp the written pages (generated code's stores, here) or break PPU
// reservations on the word while store reservations are active (firmware
// stores, vm_hle_write*).
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/ppu_prof.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_stamp.h"

uint8_t vm_read8(uint64_t ea);
uint16_t vm_read16(uint64_t ea);
uint32_t vm_read32(uint64_t ea);
uint64_t vm_read64(uint64_t ea);
void vm_write8(uint64_t ea, uint64_t value);
void vm_write16(uint64_t ea, uint64_t value);
void vm_write32(uint64_t ea, uint64_t value);
void vm_write64(uint64_t ea, uint64_t value);

// "[vm] OOB access" for the first 40 calls of the process; after them, at
// most one line a second with how many more there were, the last address
// and its guest function (from `caller`, a host return address into
// generated code, or none), so that a guest spinning on bad accesses stays
// visible.
void vm_oob_report(uint32_t ea, uint32_t width, const void* caller = nullptr);

// Reports a firmware store into the write-watch window (first 64).
void ps3_ww_report_inline(uint32_t ea, uint64_t value, uint32_t width);

// The firmware libraries' scalar stores: the guest-store protocol without
// stamps. A store outside guest memory is reported and dropped, so no guest
// address can make the host write outside the reservation.
void vm_hle_write8(uint32_t ea, uint64_t value);
void vm_hle_write16(uint32_t ea, uint64_t value);
void vm_hle_write32(uint32_t ea, uint64_t value);
void vm_hle_write64(uint32_t ea, uint64_t value);

// Out-values of kernel calls (identifiers and the like): stored big-endian
// directly, without the store protocol. False, and nothing written, when
// the EA is outside guest memory.
bool vm_put32(uint32_t ea, uint32_t value);
bool vm_put64(uint32_t ea, uint64_t value);

// Settings of the access functions and their diagnostics. A hexadecimal
// value ("1000" and "0x1000" alike): `fallback` when unset or empty, and,
// with a line, when it does not parse (ps3_env_u64_base).
uint64_t vm_env_hex(const char* name, uint64_t fallback);
// A decimal value (a leading 0 is not octal); the same fallbacks.
int64_t vm_env_dec(const char* name, int64_t fallback);

// The guest function of a caller (a host return address into generated
// code), 0 when none.
static inline uint32_t vm_caller_fn(const void* caller) { return ppu_prof_resolve_host((uintptr_t)caller); }

// ---- the store's fast state --------------------------------------------------
//
// Per 4 KiB page, a generation at which a store into the page needs nothing
// but the store: no diagnostic step in force (g_vm_store_steps 0), no SPU
// reservation on any line of the page, outside local memory and the null
// page, and the page's stamp at least that generation. 0 when any of that
// is not known to hold. The full store path sets it; whoever turns one of
// the conditions off clears it (a new reservation its page, a diagnostic
// step every page) after making its change, and a setter checks the
// conditions again after setting, so that one of the two always sees the
// other. A store that finds its page's word nonzero may skip every test but
// the bound; when, after the store, the generation is no longer the word's,
// the stamp is raised out of line, exactly as the full path raises it.
extern uint64_t g_vm_page_fast[VM_STAMP_PAGES];

// The stamp of a store made without the full path, out of line: raises the
// pages' stamps to the current generation and renews the page's fast state.
void vm_store_restamp(uint32_t ea, uint32_t len);
// Clears the fast state of the page of `ea` (a new SPU reservation there).
void vm_page_fast_forget(uint32_t ea);
// Clears the fast state of every page (a diagnostic step turned on).
void vm_page_fast_forget_all(void);

// A scalar store of generated code by the fast state: true when it was made
// (and stamped), false when the caller must take the full path
// (vm_write8..vm_write64). `p` is the host address of [ea, ea + N), which
// the caller has found inside the bound.
//
// vm_store_fast_in_page makes such a store when the caller knows it lies
// inside one page (an aligned store), whose fast state is at `fast`;
// vm_store_fast first tests that the store does not cross a page.
template <typename T>
static inline bool vm_store_fast_in_page(uint8_t* p, const uint64_t* fast, uint32_t ea, T value) {
    constexpr uint32_t N = sizeof(T);
    const uint64_t f = __atomic_load_n(fast, __ATOMIC_RELAXED);
    if (__builtin_expect(f == 0, 0)) return false;
    T be = value;
    if constexpr (N == 2) be = __builtin_bswap16(value);
    if constexpr (N == 4) be = __builtin_bswap32(value);
    if constexpr (N == 8) be = __builtin_bswap64(value);
    memcpy(p, &be, N);
    // Fast state is only ever set where writers need no fence (see
    // vm_stamp_generation): the compiler barrier keeps the generation load
    // after the store.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (__builtin_expect(f != __atomic_load_n(&g_guest_gen, __ATOMIC_RELAXED), 0)) vm_store_restamp(ea, N);
    return true;
}
template <typename T>
static inline bool vm_store_fast(uint8_t* p, uint32_t ea, T value) {
    if (__builtin_expect((ea & 0xFFF) > 0x1000 - sizeof(T), 0)) return false;
    return vm_store_fast_in_page<T>(p, &g_vm_page_fast[ea >> 12], ea, value);
}

// A doubleword store that host code makes on guest code's behalf (the
// firmware call's TOC save slot): the fast state when it allows, else
// vm_write64. `p` is what vm_generated_range(ea, 8) gave: a caller that
// stores to one slot twice finds it once.
static inline void vm_write64_guest_at(uint32_t ea, uint8_t* p, uint64_t value) {
    if (__builtin_expect(p != nullptr, 1) && __builtin_expect(vm_store_fast<uint64_t>(p, ea, value), 1)) return;
    vm_write64(ea, value);
}
