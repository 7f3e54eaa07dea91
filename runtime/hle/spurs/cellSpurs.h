// What the cellSpurs library's instances offer its neighbours: the API
// lock, workload removal, the workload slots of tasksets, the SPURS ports
// and the attached-queue list, and one kernel pass.
#pragma once

#include <cstdint>

// The workloads shared by all instances, and where the CellSpurs record
// keeps theirs: 0x20 bytes each (policy module, data word, size, id,
// priorities).
constexpr uint32_t SPURS_WORKLOADS = 16;
constexpr uint32_t SPURS_RECORD_WORKLOAD_INFO = 0xB00;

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

// Whether an instance lives at `spurs`.
bool spurs_instance_known(uint32_t spurs);

// A taskset takes a workload slot that the kernel never schedules.
// The slot holding the taskset, -1 when none does (takes the registry lock).
int spurs_taskset_workload(uint32_t taskset);
// The API lock held: a free slot for the taskset in *wid: 0, or
// CELL_SPURS_TASK_ERROR_BUSY when a slot holds it already,
// CELL_SPURS_TASK_ERROR_NOMEM when none is free or the record lies outside
// guest memory.
uint32_t spurs_taskset_workload_claim_locked(spurs_instance* inst, uint32_t taskset, uint32_t* wid);
// The API lock held: fills the claimed slot `wid` with the taskset, its
// priorities and maximum contention, host record and CellSpurs record.
void spurs_taskset_workload_add_locked(spurs_instance* inst, uint32_t wid, uint32_t taskset, const uint8_t prio[8],
                                       uint32_t max_contention);
// The API lock held: whether slot `wid` holds the taskset, for the locked
// instance.
bool spurs_taskset_workload_is_locked(spurs_instance* inst, uint32_t wid, uint32_t taskset);

// The lv2 queue of SPURS port `port`; 0 for none or a port above 63.
uint32_t spurs_port_queue(uint32_t port);
// Copies up to `max` queues of the attached-queue list (the queues a port
// holds) into `out`; returns how many there are.
uint32_t spurs_attached_queues(uint32_t* out, uint32_t max);

// One kernel pass over the instance at `spurs`, as the kernel thread makes
// it: the number of lanes given work. For drivers of their own while
// PS3_NO_SPURS_PM keeps the kernel thread idle.
uint32_t spurs_kernel_pass(uint32_t spurs);
