// The cellSync2 firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellSync2"

PS3_HLE_DEFAULT(cellSync2MutexAttributeInitialize)
PS3_HLE_DEFAULT(cellSync2MutexInit)
PS3_HLE_DEFAULT(cellSync2MutexLock)
PS3_HLE_DEFAULT(cellSync2MutexTryLock)
PS3_HLE_DEFAULT(cellSync2MutexUnlock)
PS3_HLE_DEFAULT(cellSync2CondAttributeInitialize)
PS3_HLE_DEFAULT(cellSync2CondInit)
PS3_HLE_DEFAULT(cellSync2CondWait)
PS3_HLE_DEFAULT(cellSync2CondSignal)
PS3_HLE_DEFAULT(cellSync2CondSignalAll)
PS3_HLE_DEFAULT(cellSync2SemaphoreAttributeInitialize)
PS3_HLE_DEFAULT(cellSync2SemaphoreInit)
PS3_HLE_DEFAULT(cellSync2SemaphoreAcquire)
PS3_HLE_DEFAULT(cellSync2SemaphoreTryAcquire)
PS3_HLE_DEFAULT(cellSync2SemaphoreRelease)
PS3_HLE_DEFAULT(cellSync2SemaphoreGetValue)
PS3_HLE_DEFAULT(cellSync2QueueAttributeInitialize)
PS3_HLE_DEFAULT(cellSync2QueueInit)
PS3_HLE_DEFAULT(cellSync2QueuePush)
PS3_HLE_DEFAULT(cellSync2QueueTryPush)
PS3_HLE_DEFAULT(cellSync2QueuePop)
PS3_HLE_DEFAULT(cellSync2QueueTryPop)
PS3_HLE_DEFAULT(cellSync2QueueSize)
