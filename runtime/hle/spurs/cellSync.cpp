// The cellSync firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellSync"

PS3_HLE_DEFAULT(cellSyncMutexInitialize)
PS3_HLE_DEFAULT(cellSyncMutexLock)
PS3_HLE_DEFAULT(cellSyncMutexTryLock)
PS3_HLE_DEFAULT(cellSyncMutexUnlock)
PS3_HLE_DEFAULT(cellSyncBarrierInitialize)
PS3_HLE_DEFAULT(cellSyncBarrierNotify)
PS3_HLE_DEFAULT(cellSyncBarrierTryNotify)
PS3_HLE_DEFAULT(cellSyncBarrierWait)
PS3_HLE_DEFAULT(cellSyncBarrierTryWait)
PS3_HLE_DEFAULT(cellSyncRwmInitialize)
PS3_HLE_DEFAULT(cellSyncRwmRead)
PS3_HLE_DEFAULT(cellSyncRwmTryRead)
PS3_HLE_DEFAULT(cellSyncRwmWrite)
PS3_HLE_DEFAULT(cellSyncRwmTryWrite)
PS3_HLE_DEFAULT(cellSyncQueueInitialize)
PS3_HLE_DEFAULT(cellSyncQueueTryPush)
PS3_HLE_DEFAULT(cellSyncQueuePush)
PS3_HLE_DEFAULT(cellSyncQueueTryPop)
PS3_HLE_DEFAULT(cellSyncQueuePop)
PS3_HLE_DEFAULT(cellSyncQueuePeek)
PS3_HLE_DEFAULT(cellSyncQueueSize)
PS3_HLE_DEFAULT(cellSyncQueueClear)
PS3_HLE_DEFAULT(cellSyncLFQueueInitialize)
PS3_HLE_DEFAULT(cellSyncLFQueuePush)
PS3_HLE_DEFAULT(cellSyncLFQueueTryPush)
PS3_HLE_DEFAULT(cellSyncLFQueuePop)
PS3_HLE_DEFAULT(cellSyncLFQueueTryPop)
PS3_HLE_DEFAULT(cellSyncLFQueueGetDirection)
PS3_HLE_DEFAULT(cellSyncLFQueueDepth)
PS3_HLE_DEFAULT(cellSyncLFQueueSize)
PS3_HLE_DEFAULT(cellSyncLFQueueClear)
