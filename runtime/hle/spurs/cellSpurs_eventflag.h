// What the cellSpurs event flags offer the taskset engine: a set from SPU
// code and the workload flag a task run sets.
#pragma once

#include <cstdint>

// Sets bits of the SPURS event flag at `flag` from SPU code: the set of
// cellSpursEventFlagSet, without a result.
void spurs_ef_set_from_spu(uint32_t flag, uint32_t bits);

// Frees the sync slot of every event flag, as at process start (the flags'
// guest records stay); for a caller that knows none is waited on.
void spurs_event_flags_forget(void);

// After each task run: sets `bits` of the workload flag (the latest flag
// initialised without a taskset) when there is one and bits are non-zero;
// the set's result, else 0 (or the bits when they are 0).
uint32_t spurs_workload_flag_set(uint64_t bits);
