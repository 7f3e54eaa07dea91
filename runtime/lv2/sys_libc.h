// The system library's formatted output and C-library functions on guest
// memory: the printf family over one formatter, the string and memory
// functions and the ASCII case conversions.
//
// Every guest pointer and length is checked against guest memory: a string
// is read only up to the end of guest memory, an area that leaves it is not
// touched, and no conversion makes the host read or store through a pointer
// outside it.
#pragma once

#include <cstdint>

#include "runtime/core/hle_registry.h"

// The conversion arguments of one call: the argument registers after the
// format, then the doublewords of the guest caller's parameter save area
// from `stack_ea` on (0: none, further conversions take 0).
struct xq_slots {
    const uint64_t* regs;
    uint32_t count;
    uint64_t stack_ea;
};

// Formats the guest format string at `format_ea` (0: none) into out, which
// holds `limit` bytes: at most limit - 1 characters and a NUL. The number of
// characters written, the NUL not counted.
uint32_t xq_format(char* out, uint32_t limit, uint32_t format_ea, const xq_slots* slots);

// Length of the guest string at ea, reading at most `cap` bytes and never
// past guest memory. False when no NUL lies within that (the length is then
// the number of bytes that could be read; 0 for an address outside).
bool sys_guest_strlen(uint64_t ea, uint64_t cap, uint64_t* len);

// Copies the guest string at ea into out (`size` bytes, at least 1) with a
// NUL, cut to fit; "(null)" for address 0. The host string.
const char* sys_guest_string(uint64_t ea, char* out, uint32_t size);

// Firmware entry points (plain rows of the registration table).
uint64_t _sys_printf(PS3_HLE_PARAMS);
uint64_t _sys_sprintf(PS3_HLE_PARAMS);
uint64_t _sys_snprintf(PS3_HLE_PARAMS);
uint64_t _sys_trap_process(PS3_HLE_PARAMS);
uint64_t _sys_strlen(PS3_HLE_PARAMS);
uint64_t _sys_strcpy(PS3_HLE_PARAMS);
uint64_t _sys_strncpy(PS3_HLE_PARAMS);
uint64_t _sys_strcat(PS3_HLE_PARAMS);
uint64_t _sys_strncat(PS3_HLE_PARAMS);
uint64_t _sys_strcmp(PS3_HLE_PARAMS);
uint64_t _sys_strncmp(PS3_HLE_PARAMS);
uint64_t _sys_memset(PS3_HLE_PARAMS);
uint64_t _sys_memcpy(PS3_HLE_PARAMS);
uint64_t _sys_memcmp(PS3_HLE_PARAMS);
uint64_t _sys_toupper(PS3_HLE_PARAMS);
uint64_t _sys_tolower(PS3_HLE_PARAMS);
