// The milestone log: counts of named events (firmware functions, system
// calls, draws), written to PS3_MILESTONE_OUT.
#pragma once

#include <cstdint>

// Non-zero while the log is on. Hot paths test it before formatting a name,
// so the log costs one load when off.
extern uint32_t g_ps3_ms_active;
static inline bool ps3_ms_active(void) { return __builtin_expect(g_ps3_ms_active != 0, 0); }

// Counts one event of the name (at most 95 characters of the formatted text).
void ps3_ms(const char* name);
void ps3_msf(const char* format, ...) __attribute__((format(printf, 1, 2)));
