// What the cellSpurs library offers its neighbours: the instances' API
// lock, workload removal, the SPURS ports and the attached-queue list, one
// kernel pass, and what the lv2 kernel uses of the SPURS emulation.
#pragma once

#include <cstdint>
#include <mutex>

// Whether an address may carry SPU lock-line reservations: 0, or the lv2
// code (CELL_EPERM thread stacks and sys_vm regions, CELL_EINVAL otherwise).
int64_t lv2_spu_lock_line_classify(uint32_t ea, uint64_t flags);

struct spurs_instance;

// Takes the instance lock, then the workload registry lock, of the active
// instance at `spurs`: 0 with *out set, 0x8041070F for an unknown instance,
// 0x8041070A for one initialising or stopping.
uint32_t spurs_api_lock(uint32_t spurs, spurs_instance** out);
// Releases both and wakes the instance's kernel.
void spurs_api_unlock(spurs_instance* inst);
// Removes workload `wid` of the locked instance: 0, or 0x8041070A while a
// lane runs it, its contexts are in use or its taskset has enabled tasks.
uint32_t spurs_remove_workload_locked(spurs_instance* inst, uint32_t wid);

// The lv2 queue of SPURS port `port`; 0 for none or a port above 63.
uint32_t spurs_port_queue(uint32_t port);
// Copies up to `max` queues of the attached-queue list (the queues a port
// holds) into `out`; returns how many there are.
uint32_t spurs_attached_queues(uint32_t* out, uint32_t max);

// One kernel pass over the instance at `spurs`, as the kernel thread makes
// it: the number of lanes given work. For drivers of their own while
// PS3_NO_SPURS_PM keeps the kernel thread idle.
uint32_t spurs_kernel_pass(uint32_t spurs);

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

// The most recent taskset created on the instance at `spurs`; 0 for none.
uint32_t spurs_taskset_of_instance(uint32_t spurs);

// The LF queue initialised last and copies of the first elements pushed into
// it (at most 8, 64 bytes of each), for a debugger's thread: read under
// g_ps3_lfq_lock.
extern std::mutex g_ps3_lfq_lock;
extern uint32_t g_ps3_lfq_ea;
extern uint32_t g_ps3_lfq_buf;
extern uint32_t g_ps3_lfq_size;
extern uint32_t g_ps3_lfq_depth;
extern uint32_t g_ps3_lfq_first_n;
extern uint8_t g_ps3_lfq_first[8][64];
