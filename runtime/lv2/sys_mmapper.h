// The mmapper: address reservations and plain blocks handed out by a bump
// pointer from 0x40000000 (skipping the guest heap arena, the audio port
// rings, the sys_vm area and the firmware inject area, never beyond RSX
// local memory at 0xC0000000), and shared-memory records mapped at addresses
// the guest chooses.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t SYS_MMAPPER_BASE = 0x40000000;
constexpr uint32_t SYS_MMAPPER_END = 0xC0000000;
constexpr uint32_t SYS_MMAPPER_RESERVATIONS = 1024;
constexpr uint32_t SYS_MMAPPER_SHARED = 64;

// Registrar: empties the reservation and shared-memory tables, restarts
// the bump pointer at SYS_MMAPPER_BASE and installs the mmapper calls.
// (Declared with the other registrars in lv2_syscalls.h.)

// Search-and-map inside a reservation (the system-call entry's number 337):
// the reservation holding `hint` (the first one when hint is 0) gets the
// next 1 MiB-aligned place of `size` bytes after its cursor. 0 and *out set,
// EINVAL (no size, no out, no such reservation) or ENOMEM.
int64_t sys_mmapper_search_map_address(uint32_t hint, uint32_t size, uint32_t* out);

// System calls 330-332, 334, 341 and 342.
int64_t sys_mmapper_allocate_address(ppu_context* ctx);
int64_t sys_mmapper_free_address(ppu_context* ctx);
int64_t sys_mmapper_allocate_shared_memory(ppu_context* ctx);
int64_t sys_mmapper_map_shared_memory(ppu_context* ctx);
int64_t sys_mmapper_allocate_memory(ppu_context* ctx);
int64_t sys_mmapper_allocate_memory_from_container(ppu_context* ctx);
