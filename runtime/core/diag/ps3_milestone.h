// The milestone log: counts of named events (firmware functions, system
// calls, draws), written to the file PS3_MILESTONE_OUT names: the header
// "# kestrune milestone log v1", one "<ordinal>\t<name>" line per name when
// it first occurs, "# counts" blocks of count buckets at most every 2
// seconds, and at exit a last block and "# end".
#pragma once

#include <cstdint>
#include <ctime>

// Non-zero until the switch has been read and while the log is on, 0 once
// it is known to be off. Hot paths test it before formatting a name, so the
// log costs one load when off.
extern uint32_t g_ps3_ms_active;
static inline bool ps3_ms_active(void) { return __builtin_expect(__atomic_load_n(&g_ps3_ms_active, __ATOMIC_RELAXED) != 0, 0); }

// Counts one event of the name (at most 95 characters of it).
void ps3_ms(const char* name);
// Formats at most 95 characters and counts that name; nothing while off.
void ps3_msf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes "kv\t<key>\t<value>"; nothing while off.
void ps3_ms_kv(const char* key, long long value);
// The final counts and "# end"; closes the file. Registered to run at exit.
void ps3_ms_dump(void);

// 32-bit FNV-1a of a string (offset basis 0x811C9DC5, prime 0x01000193).
uint32_t ps3_fnv1a32(const char* s);

// Test seam: wall-clock seconds of the count checkpoints (null: time()).
extern time_t (*g_ps3_ms_clock)(void);
