// The wait-span tracer. Provisional: never armed, records nothing.
#include "runtime/core/ps3_ftrace.h"

bool ps3_ftrace_armed(void) { return false; }
bool ps3_ftrace_recording(void) { return false; }
void ps3_ftrace_sleep_span(uint32_t, uint64_t, uint64_t, uint32_t) {}
void ps3_ftrace_call_span(uint32_t, uint64_t, uint64_t, uint64_t, uint32_t) {}
