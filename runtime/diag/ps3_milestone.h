// The milestone log: counts of named events (firmware functions, system
// calls, draws), written to the file PS3_MILESTONE_OUT names: the header
// "# kestrune milestone log v1", one "<ordinal>\t<name>" line per name when
// it first occurs, "# counts" blocks of count buckets at most every 2
// seconds, and at exit a last block and "# end".
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "runtime/core/diag_hooks.h"

// Sets g_ps3_ms_active (ps3_ms_active, runtime/core/diag_hooks.h) unless
// the log is known to be off, so that the hot paths pass their events on
// until it has read its switch.
void ps3_ms_arm(void);

// Counts one event of the name (at most 95 characters of it).
void ps3_ms(const char* name);
// Formats at most 95 characters and counts that name; nothing while off.
void ps3_msf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ps3_msv(const char* format, va_list ap);
// Writes "kv\t<key>\t<value>"; nothing while off.
void ps3_ms_kv(const char* key, long long value);
// The final counts and "# end"; closes the file. Registered to run at exit.
void ps3_ms_dump(void);

// 32-bit FNV-1a of a string (offset basis 0x811C9DC5, prime 0x01000193).
uint32_t ps3_fnv1a32(const char* s);

// Test seam: wall-clock seconds of the count checkpoints (null: time()).
extern time_t (*g_ps3_ms_clock)(void);
