// SPURS policy modules run as generated SPU code: one persistent SPU context
// per (instance, workload, lane), the kernel's context words planted in
// local store and its calling convention in the registers; the taskset
// context a task image expects; and whether an address may carry lock-line
// reservations.
#pragma once

#include <cstdint>

#include "runtime/spu/spu_registry.h"

constexpr uint32_t SPURS_PM_LOAD_LS = 0xA00;     // where a policy module is loaded
constexpr uint32_t SPURS_PM_MAX_SIZE = 0x3F600;  // from 0xA00 to the end of local store
constexpr uint32_t SPURS_PM_EXIT_LS = 0x9C0;     // the kernel's exit entry
constexpr uint32_t SPURS_PM_POLL_LS = 0x9D0;     // the kernel's poll entry
constexpr uint32_t SPURS_PM_LANES = 6;
constexpr uint32_t SPURS_PM_WORKLOADS = 16;

// What a run answers.
constexpr uint32_t SPURS_PM_EXITED = 0;             // ended through the exit entry
constexpr uint32_t SPURS_PM_ENDED_ELSEWHERE = 0xFFFFFFFEu;  // a halt, a stop, a return elsewhere
constexpr uint32_t SPURS_PM_REFUSED = 0xFFFFFFFFu;  // not run

// Runs the policy module `entry` (of generated image `image`) once on the
// calling thread, on the context of (spurs, wid, lane). The module's image
// is the guest range [pm_ea, pm_ea + size); a range outside guest memory is
// refused like a bad size. The context is kept between runs and reused while
// argument, image, size, entry and image id stay the same.
uint32_t spu_run_policy_module(spu_fn entry, int32_t image, uint32_t pm_ea, uint32_t size, uint64_t arg,
                               uint32_t wid, uint32_t spurs, uint32_t lane);

// Frees the workload's contexts: 0, or SPURS_PM_REFUSED for wid > 15, an
// instance being released, or a run of the workload in progress.
uint32_t spurs_policy_release_workload(uint32_t spurs, uint32_t wid);
// Waits for the instance's runs to end, then frees its contexts and its
// directory record.
void spurs_policy_release_instance(uint32_t spurs);

// Whether an address may carry SPU lock-line reservations: 0, or the lv2
// code (CELL_EPERM thread stacks and sys_vm regions, CELL_EINVAL otherwise).
int64_t lv2_spu_lock_line_classify(uint32_t ea, uint64_t flags);

// Writes the taskset context of `task` into a 256 KiB local-store image and
// returns the task's ELF address; 0, nothing written, when the taskset's
// records lie outside guest memory.
uint64_t spurs_pm_build_context(uint8_t* ls, uint32_t taskset, uint32_t task, uint32_t third, uint32_t fourth);

// The taskset policy module's own choice of the next task: from last + 1
// on, wrapping after 127, the first task ready (taskset + 0x10) and not
// running (taskset + 0x00); 0xFFFFFFFF when none is, or the taskset lies
// outside guest memory. Nothing in this system schedules with it: every
// runnable task gets a thread of its own.
uint32_t spurs_pm_select_task(uint32_t taskset, uint32_t last);
// Moves `task` from ready to running and records it as the last task
// marked running (the byte at taskset + 0x73), inside the lock line.
void spurs_pm_mark_running(uint32_t taskset, uint32_t task);
// Runs the built-in taskset policy image for `task` of `taskset`, as a
// probe of what the module would do. No such image is carried here, so it
// answers SPURS_PM_REFUSED.
uint32_t spurs_run_taskset_policy_probe(uint32_t taskset, uint32_t task);
