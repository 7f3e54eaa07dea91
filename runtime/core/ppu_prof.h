// Naming the guest function behind a host code address.
#pragma once

#include <cstddef>
#include <cstdint>

// The guest address of the registered function containing host code address
// `host`, 0 when none does. The lookup table is taken from the function hash
// at the first call that finds it non-empty.
uint32_t ppu_prof_resolve_host(uintptr_t host);

// Names the innermost generated caller of the current host call as
// "func_%08X+0x%llX" in buf ("?" when none is found); the printed length.
int ppu_guest_caller(char* buf, size_t size);
