// Naming the guest function behind a host code address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/ppu_functions.h"

// The guest address of the registered function containing host code address
// `host`, 0 when none does. The lookup table is taken from the function hash
// at the first call that finds it non-empty.
uint32_t ppu_prof_resolve_host(uintptr_t host);
// The host end of the generated code (0, the default: not known). An address
// at or above it belongs to no function whose code lies below it, so host
// code placed after the last generated function is not named as part of it.
void ppu_prof_set_code_end(uintptr_t end);

// The generated row (function_table) with the greatest host address not
// above `host`, null when there is none. A linear walk: for log lines only.
// Generated code is built without split-off cold parts, so every byte of a
// generated function lies between its own row and the next one.
const ppu_function_entry* ppu_prof_host_row(uintptr_t host);

// Names the innermost generated caller of the current host call as
// "func_%08X+0x%llX" in buf ("?" when none is found); the printed length.
int ppu_guest_caller(char* buf, size_t size);

// The load address of the host image holding `addr` (given the address of
// something inside the program, the program's own), null when unknown.
void* ps3__image_base_of(const void* addr);
