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

#include "runtime/core/ppu_prof.h"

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
