/* The sync road: workers of their own count under a cellSync mutex and meet
 * at a cellSync barrier after every round; then three fibers of one
 * scheduler run on the main thread in the order of their priorities, and
 * one's exit code is joined. */
#include <stdint.h>

#include "demo.h"
#include "sync_fw.h"

#define SYNC_WORKERS 4
#define SYNC_ROUNDS 2500
#define SYNC_FIBERS 3
#define SYNC_FIBER_STACK 0x4000

struct sync_shared {
    CellSyncMutex lock;
    CellSyncBarrier barrier;
    uint32_t counter;
    uint32_t rounds;  /* completed barrier rounds, counted by worker 0 */
    uint32_t behind;  /* rounds some worker left before all had counted */
};
static struct sync_shared s_sync;

static uint32_t counter_now(void) {
    cellSyncMutexLock(&s_sync.lock);
    uint32_t c = s_sync.counter;
    cellSyncMutexUnlock(&s_sync.lock);
    return c;
}

/* A worker's exit status is the number of its calls that failed. */
void sync_worker(uint64_t index) {
    uint32_t failed = 0;
    for (uint32_t r = 0; r < SYNC_ROUNDS; r++) {
        failed += cellSyncMutexLock(&s_sync.lock) != 0;
        s_sync.counter++;
        failed += cellSyncMutexUnlock(&s_sync.lock) != 0;
        failed += cellSyncBarrierNotify(&s_sync.barrier) != 0;
        failed += cellSyncBarrierWait(&s_sync.barrier) != 0;
        /* Past the barrier every worker has counted this round. */
        if (counter_now() < SYNC_WORKERS * (r + 1)) s_sync.behind++;
        if (index == 0) s_sync.rounds++;
    }
    sys_ppu_thread_exit(failed);
}

static sys_ppu_entry_t s_worker_entry;

static int run_workers(void) {
    int32_t rc = cellSyncMutexInitialize(&s_sync.lock);
    if (rc == DEMO_SYNC_NOT_SERVED) {
        out("[demo] sync: cellSync is not served here");
        return 1;
    }
    int ok = rc == 0 && cellSyncBarrierInitialize(&s_sync.barrier, SYNC_WORKERS) == 0;
    uint64_t ids[SYNC_WORKERS] = {0};
    DEMO_ENTRY(&s_worker_entry, sync_worker);
    for (uint32_t i = 0; ok && i < SYNC_WORKERS; i++)
        if (sys_ppu_thread_create(&ids[i], &s_worker_entry, i, 1000, 0x10000, SYS_PPU_THREAD_CREATE_JOINABLE,
                                  "syncworker") != 0)
            ok = 0;
    uint64_t failed = 0;
    for (uint32_t i = 0; i < SYNC_WORKERS; i++) {
        uint64_t status = 0;
        if (ids[i] && sys_ppu_thread_join(ids[i], &status) == 0) failed += status;
        else ok = 0;
    }
    const uint32_t expected = SYNC_WORKERS * SYNC_ROUNDS;
    out("[demo] sync: cellSync counter = %u (expected %u), barrier rounds %u", s_sync.counter, expected,
        s_sync.rounds);
    if (failed || s_sync.behind) out("[demo] sync: %u failed calls, %u early rounds", (uint32_t)failed, s_sync.behind);
    return ok && !failed && !s_sync.behind && s_sync.counter == expected && s_sync.rounds == SYNC_ROUNDS;
}

/* ---- Fibers ---- */

static CellFiberPpuScheduler s_scheduler;
static CellFiberPpu s_fibers[SYNC_FIBERS];
static uint8_t s_fiber_stacks[SYNC_FIBERS][SYNC_FIBER_STACK] __attribute__((aligned(16)));
static sys_ppu_entry_t s_fiber_entry;
static char s_order[2 * SYNC_FIBERS];
static uint32_t s_order_n;

/* Records its letter; fiber a ends with exit code 7. */
uint32_t sync_fiber(uint64_t arg) {
    if (s_order_n) s_order[s_order_n++] = ' ';
    s_order[s_order_n++] = (char)('a' + arg);
    return arg == 0 ? 7 : 0;
}

static int run_fibers(void) {
    int32_t rc = _cellFiberPpuInitialize();
    if (rc == DEMO_SYNC_NOT_SERVED) {
        out("[demo] fibers: cellFiberPpu is not served here");
        return 1;
    }
    static const uint32_t priorities[SYNC_FIBERS] = {5, 1, 1};
    int ok = rc == 0 && cellFiberPpuInitializeScheduler(&s_scheduler, 0) == 0;
    DEMO_ENTRY(&s_fiber_entry, sync_fiber);
    for (uint32_t i = 0; ok && i < SYNC_FIBERS; i++)
        ok = cellFiberPpuCreateFiber(&s_scheduler, &s_fibers[i], &s_fiber_entry, i, priorities[i],
                                     s_fiber_stacks[i], SYNC_FIBER_STACK, 0) == 0;
    ok = ok && cellFiberPpuRunFibers(&s_scheduler) == 0;
    int32_t code = -1;
    ok = ok && cellFiberPpuJoinFiber(&s_fibers[0], &code) == 0;
    ok = ok && cellFiberPpuFinalizeScheduler(&s_scheduler) == 0;
    s_order[s_order_n] = '\0';
    out("[demo] fibers: order %s, exit code %d", s_order_n ? s_order : "(none)", code);
    return ok && code == 7 && s_order[0] == 'b' && s_order[2] == 'c' && s_order[4] == 'a';
}

int demo_sync(void) {
    int ok = run_workers();
    ok &= run_fibers();
    return ok;
}
