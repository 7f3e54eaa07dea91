// The cellFiber firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellFiber"

PS3_HLE_DEFAULT(_cellFiberPpuInitialize)
PS3_HLE_DEFAULT(_cellFiberPpuSchedulerAttributeInitialize)
PS3_HLE_DEFAULT(_cellFiberPpuAttributeInitialize)
PS3_HLE_DEFAULT(cellFiberPpuInitializeScheduler)
PS3_HLE_DEFAULT(cellFiberPpuFinalizeScheduler)
PS3_HLE_DEFAULT(cellFiberPpuCreateFiber)
PS3_HLE_DEFAULT(cellFiberPpuRunFibers)
PS3_HLE_DEFAULT(cellFiberPpuWaitSignal)
PS3_HLE_DEFAULT(cellFiberPpuSendSignal)
PS3_HLE_DEFAULT(cellFiberPpuYield)
PS3_HLE_DEFAULT(cellFiberPpuExit)
PS3_HLE_DEFAULT(cellFiberPpuSelf)
PS3_HLE_DEFAULT(cellFiberPpuJoinFiber)
