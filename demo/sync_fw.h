/* The calls of the sync road: the cellSync and cellFiberPpu firmware
 * libraries, in the platform's shapes. */
#ifndef DEMO_SYNC_FW_H
#define DEMO_SYNC_FW_H

#include <stdint.h>

#include "demo_fw.h"

/* cellSync keeps its objects in the caller's memory. */
typedef struct __attribute__((aligned(4))) {
    uint32_t word;
} CellSyncMutex;

typedef struct __attribute__((aligned(4))) {
    uint32_t words[3];
} CellSyncBarrier;

/* cellFiberPpu knows its scheduler and fibers by their addresses. */
typedef struct __attribute__((aligned(128))) {
    uint8_t space[128];
} CellFiberPpuScheduler;

typedef struct __attribute__((aligned(128))) {
    uint8_t space[128];
} CellFiberPpu;

/* A fiber's entry: its argument in, its exit code out. */
typedef uint32_t (*CellFiberPpuEntry)(uint64_t arg);

/* cellSync */
int32_t cellSyncMutexInitialize(CellSyncMutex* mutex);
int32_t cellSyncMutexLock(CellSyncMutex* mutex);
int32_t cellSyncMutexUnlock(CellSyncMutex* mutex);
int32_t cellSyncBarrierInitialize(CellSyncBarrier* barrier, uint16_t total);
int32_t cellSyncBarrierNotify(CellSyncBarrier* barrier);
int32_t cellSyncBarrierWait(CellSyncBarrier* barrier);

/* cellFiberPpu; the entry is given as the address of a platform
 * descriptor. */
int32_t _cellFiberPpuInitialize(void);
int32_t cellFiberPpuInitializeScheduler(CellFiberPpuScheduler* scheduler, const void* attr);
int32_t cellFiberPpuFinalizeScheduler(CellFiberPpuScheduler* scheduler);
int32_t cellFiberPpuCreateFiber(CellFiberPpuScheduler* scheduler, CellFiberPpu* fiber,
                                const sys_ppu_entry_t* entry, uint64_t arg, uint32_t priority, void* stack,
                                uint32_t stack_size, const void* attr);
int32_t cellFiberPpuRunFibers(CellFiberPpuScheduler* scheduler);
int32_t cellFiberPpuJoinFiber(CellFiberPpu* fiber, int32_t* exit_code);

/* What a stand-in that cannot serve a call answers (the kernel's "not
 * implemented"). */
#define DEMO_SYNC_NOT_SERVED ((int32_t)0x80010003)

#endif
