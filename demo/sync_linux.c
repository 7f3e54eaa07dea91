/* The sync road on Linux: cellSync and cellFiberPpu have no stand-in here,
 * so each call answers that it is not served and the road prints only its
 * console-only lines. */
#include "sync_fw.h"

/* Answers both libraries' calls with DEMO_SYNC_NOT_SERVED and keeps no state. run_workers tests
   this first result for that code and returns 1 before it creates a thread, so no worker relies on
   the lock or barrier here. */
int32_t cellSyncMutexInitialize(CellSyncMutex* mutex) { return (void)mutex, DEMO_SYNC_NOT_SERVED; }
/* Excludes nobody: the mutex word is left untouched. */
int32_t cellSyncMutexLock(CellSyncMutex* mutex) { return (void)mutex, DEMO_SYNC_NOT_SERVED; }
int32_t cellSyncMutexUnlock(CellSyncMutex* mutex) { return (void)mutex, DEMO_SYNC_NOT_SERVED; }
int32_t cellSyncBarrierInitialize(CellSyncBarrier* barrier, uint16_t total) {
    return (void)barrier, (void)total, DEMO_SYNC_NOT_SERVED;
}
int32_t cellSyncBarrierNotify(CellSyncBarrier* barrier) { return (void)barrier, DEMO_SYNC_NOT_SERVED; }
/* Returns at once without waiting for the other workers. */
int32_t cellSyncBarrierWait(CellSyncBarrier* barrier) { return (void)barrier, DEMO_SYNC_NOT_SERVED; }

/* Needs the code as well, since demo_sync calls run_fibers whatever run_workers returned;
   run_fibers then returns 1 before it sets up a scheduler. */
int32_t _cellFiberPpuInitialize(void) { return DEMO_SYNC_NOT_SERVED; }
int32_t cellFiberPpuInitializeScheduler(CellFiberPpuScheduler* scheduler, const void* attr) {
    return (void)scheduler, (void)attr, DEMO_SYNC_NOT_SERVED;
}
int32_t cellFiberPpuFinalizeScheduler(CellFiberPpuScheduler* scheduler) {
    return (void)scheduler, DEMO_SYNC_NOT_SERVED;
}
/* The entry is not called, so sync_fiber records no letter. */
int32_t cellFiberPpuCreateFiber(CellFiberPpuScheduler* scheduler, CellFiberPpu* fiber,
                                const sys_ppu_entry_t* entry, uint64_t arg, uint32_t priority, void* stack,
                                uint32_t stack_size, const void* attr) {
    (void)scheduler, (void)fiber, (void)entry, (void)arg, (void)priority, (void)stack, (void)stack_size, (void)attr;
    return DEMO_SYNC_NOT_SERVED;
}
int32_t cellFiberPpuRunFibers(CellFiberPpuScheduler* scheduler) { return (void)scheduler, DEMO_SYNC_NOT_SERVED; }
/* *exit_code is not written; run_fibers starts its own at -1. */
int32_t cellFiberPpuJoinFiber(CellFiberPpu* fiber, int32_t* exit_code) {
    return (void)fiber, (void)exit_code, DEMO_SYNC_NOT_SERVED;
}
