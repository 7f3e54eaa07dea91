// The taskset engine: every runnable task of a taskset runs its SPU program
// as generated code on a detached host thread of its own; the engine keeps
// the guest taskset's bit sets in step with what runs, starts the tasks
// that became runnable whenever a task exits, parks tasks that wait for a
// signal, and delivers signals, latched wake-ups and event-flag bits.
//
// Guest taskset record (big-endian): 128-bit task sets at 0x00 running,
// 0x10 ready, 0x20 second ready, 0x30 enabled, 0x40 signalled, 0x50
// waiting (task n = bit 0x80 >> (n % 8) of byte n / 8); 0x60 CellSpurs,
// 0x68 argument, 0x74 workload id, 0x78 exit handler, 0x80 + 48 * n the
// task records, 0x1890 the size. Every change of a bit set is made inside
// the lock line and notified.
#pragma once

#include <atomic>
#include <cstdint>

// The most recent taskset, task and instance created through the API (and,
// for the first two, the task a task exit started last): records for
// diagnostics and the SPU side's fallbacks only. Whoever starts a task
// names it itself.
extern std::atomic<uint32_t> g_compat_real_taskset_ea;
extern std::atomic<uint32_t> g_compat_real_taskid;
extern std::atomic<uint32_t> g_compat_real_spurs_ea;

// Installs the engine's services for the SPU taskset system calls.
// Start-up only.
void spurs_taskset_install(void);

// ---- Taskset internals ----

// Takes the taskset off the shutdown list and writes its header: bit sets
// zero, spurs at 0x60, argument at 0x68, wid at 0x74, handler 0, size at
// 0x1890, x and y at 0x1898 and 0x189C. Its started bits are cleared.
void spurs_taskset_init(uint32_t taskset, uint32_t spurs, uint64_t argument, uint32_t wid, uint32_t size, uint32_t x,
                        uint32_t y);
// Forgets the started bits of a released taskset, freeing its entry.
void spurs_taskset_forget(uint32_t taskset);
// The first task id below count whose enabled bit is clear, now set; count
// when all are set.
uint32_t spurs_taskset_take_slot(uint32_t taskset, uint32_t count);
// Writes task record `task` (null argument or pattern: zeros), then sets
// its enabled and ready bits.
void spurs_taskset_add_task(uint32_t taskset, uint32_t task, uint32_t elf, uint32_t context, const uint32_t* argument,
                            const uint32_t* pattern);
// Adds the taskset to the shutdown list: false only without memory.
bool spurs_taskset_request_shutdown(uint32_t taskset);
bool spurs_taskset_is_shutting_down(uint32_t taskset);
// Returns once no task of the taskset is enabled (1 ms polls).
void spurs_taskset_wait_idle(uint32_t taskset);
void spurs_taskset_set_exit_handler(uint32_t taskset, uint64_t handler);
// Sets or clears bit 0x80 >> (bit % 8) of byte address + bit / 8.
void spurs_taskset_bitset_update(uint32_t address, uint32_t bit, bool set);

// ---- Task runs ----

// Sets the task's started bit (ignored for taskset 0, a task above 127, or
// inside a task exit on this thread). spu_taskset_mark_running is the same.
void spu_taskset_mark(uint32_t taskset, uint32_t task);
void spu_taskset_mark_running(uint32_t taskset, uint32_t task);
// Tasksets that keep exit records (16 at most).
void spu_taskset2_register(uint32_t taskset);
void spu_taskset2_set_exit(uint32_t taskset, uint32_t task, bool has_code, uint32_t code);
// Starts task `task` of `taskset` from the SPU ELF at guest address `elf`
// (`size` bytes) on a detached thread: false when the image has no
// generated counterpart or no thread could be made.
bool spu_workload_dispatch_async(uint32_t elf, uint32_t size, uint32_t context, uint32_t taskset, uint32_t task);
// A task ended (0xFFFFFFFF: none did): clears its bits and starts the
// tasks that became runnable, or drops them when the taskset shuts down.
void spu_taskset_task_exited(uint32_t taskset, uint32_t task);
void spu_taskset_start_pending(uint32_t taskset);
// The task the calling thread runs: false, outs untouched, when none.
bool spu_workload_current_task(uint32_t* taskset, uint32_t* task);

// ---- Signals and waits ----

// Sets the task's signalled bit (taskset + 0x40) inside the lock line and
// wakes the tasks waiting for a signal. Taskset 0 or a task above 127 is
// ignored.
void spu_taskset_signal_task(uint32_t taskset, uint32_t task);
// Parks a waiting task on `object` (0: anything), 64 at most; and unparks.
void spu_taskset_parked_add(uint32_t taskset, uint32_t task, uint32_t object);
void spu_taskset_parked_del(uint32_t taskset, uint32_t task);
// Signals the taskset's tasks parked on `object` (0, or an entry of 0,
// matches any): how many.
uint32_t spu_taskset_signal_parked_obj(uint32_t taskset, uint32_t object);
// Waits for the task's signal, a latched wake or shutdown, in 1 s steps;
// true when the taskset is shutting down.
bool spu_taskset_wait_signal(uint32_t taskset, uint32_t task);
// A wake for the taskset's next wait (16 tasksets at most).
void spu_taskset_latch_wake(uint32_t taskset);
bool spu_taskset_consume_wake(uint32_t taskset);
// After an SPU commit of a line: wakes the waiters when it holds the
// signalled set of a taskset with parked tasks.
void spurs_taskset_line_committed(uint32_t line);

// ORs bits into the flag's owed-bits entry (16 entries; none free: dropped;
// flag 0 ignored).
void spu_ef_bits_post(uint32_t flag, uint32_t bits);
// The flag's owed bits (low 16), freeing its entry; 0 when there are none.
uint32_t spu_ef_bits_take(uint32_t flag);
