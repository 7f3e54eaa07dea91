// The taskset engine's signalling: task signals, and the event-flag bits
// owed to SPU waiters.
#pragma once

#include <cstdint>

// Sets the task's signalled bit (taskset + 0x40) inside the lock line and
// wakes the tasks waiting for a signal. Taskset 0 or a task above 127 is
// ignored.
void spu_taskset_signal_task(uint32_t taskset, uint32_t task);

// ORs bits into the flag's owed-bits entry (16 entries; none free: dropped;
// flag 0 ignored).
void spu_ef_bits_post(uint32_t flag, uint32_t bits);
// The flag's owed bits (low 16), freeing its entry; 0 when there are none.
uint32_t spu_ef_bits_take(uint32_t flag);

// Wakes the tasks parked on object `obj` (a lock-free queue's owner) with
// `value`: how many were woken. Provisional: no task parks yet, so none.
uint32_t spu_taskset_signal_parked_obj(uint32_t obj, uint32_t value);
