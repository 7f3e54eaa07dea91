// The job-chain engine: the registry of job chains, the job guards, one
// walker thread per chain run that interprets the command list and runs
// each job's generated SPU code in the job calling convention, the
// completion events, the last finished job's local store, and the wake-up
// of tasks parked on a lock-free queue.
#pragma once

#include <cstdint>

#include "runtime/spu/spu_registry.h"

constexpr uint32_t SPURS_JC_MAX = 32;
constexpr uint32_t SPURS_GUARD_MAX = 32;
// Commands walked without a job before a chain counts as malformed.
constexpr uint32_t SPURS_JC_IDLE_LIMIT = 4096;
// Job local-store layout: the context block, the descriptor copy, the
// return address of the entry.
constexpr uint32_t SPURS_JOB_CTX_LS = 0x3FBC0;
constexpr uint32_t SPURS_JOB_DESC_LS = 0x3FC00;
constexpr uint32_t SPURS_JOB_RETURN_LS = 0x3FF00;

// Registers (or re-registers) a chain: false when all records hold other
// chains. `fn` names the caller in the "registry full" line.
bool spurs_jc_register(uint32_t chain, uint32_t entry, uint16_t desc_size, uint16_t max_grab, const char* fn);
// Prints the first commands of a list: "[cellSpurs] <what> chain@... commands:".
void spurs_jc_dump(const char* what, uint32_t entry);
// A run or kick request (`name` for the lines): starts a walker unless one
// walks the chain already.
void spurs_jc_start(uint32_t chain, const char* name);
// Asks the chain's walker to stop at its next command; the walker itself
// marks the chain idle when it has ended.
void spurs_jc_shutdown(uint32_t chain);
// Returns once no walker walks the chain.
void spurs_jc_join(uint32_t chain);
// Whether a walker walks the chain now.
bool spurs_jc_running(uint32_t chain);
// Stops and joins every walker, then forgets every chain, guard and the last
// job's local store, as at process start.
void spurs_jc_forget(void);

// The engine's time (a guard's 1 ms polls, SPURS_JC_DELAY, SPU_JOBPROF's
// timings): a table with a leading user-data slot, so a test can run a
// guard's 20 s without waiting them. Null restores the host's clock.
struct spurs_jc_clock {
    void* user;
    void (*sleep_ms)(void* user, uint32_t ms);
    uint64_t (*now_ns)(void* user);  // monotonic
};
void spurs_jc_set_clock(const spurs_jc_clock* clock);

// Job guards: CELL_OK or the library's code.
uint32_t spurs_guard_init(uint32_t chain, uint32_t guard, uint32_t count, uint32_t auto_reset);
uint32_t spurs_guard_notify(uint32_t guard);
uint32_t spurs_guard_reset(uint32_t guard);

// Runs one job whose binary (`size` bytes at host `bin`, read from guest
// memory) is looked up by fingerprint: false on a miss.
bool spu_workload_dispatch_job(const uint8_t* bin, uint32_t size, uint64_t job, uint32_t desc_size);
// Lays the job out in a fresh local store and runs `entry`: 0, or
// 0xFFFFFFFF when the job is not run.
uint32_t spu_run_spurs_job(spu_fn entry, int32_t image, uint64_t job, uint32_t desc_size);
// `size` (1..8) bytes at `lsa` of the last finished job's local store, as
// a big-endian value, when that job ran in chain `handle` (non-zero).
bool spurs_job_ls_read(uint32_t handle, uint32_t lsa, uint32_t size, uint64_t* value);
void spurs_job_set_spu_num(uint32_t num);

// Wakes the SPU tasks parked on the lock-free queue at `queue`.
void lfq_wake(uint32_t queue);
