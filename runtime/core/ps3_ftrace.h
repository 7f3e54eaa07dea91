// The wait-span tracer's recording side, as the system-call entry uses it.
#pragma once

#include <cstdint>

// True when the tracer records or can still be armed (initialising it when
// it never was); a start time is taken only then.
bool ps3_ftrace_armed(void);
// True while the tracer records.
bool ps3_ftrace_recording(void);
// A merged sleep span of a thread (kind 2), merged by LR and gap.
void ps3_ftrace_sleep_span(uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint32_t lr);
// A call span {start, end, number, LR} of a thread (kind 1), kept when it
// lasted at least the tracer's minimum.
void ps3_ftrace_call_span(uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint64_t num, uint32_t lr);
