// The cellSpurs firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/spurs/cellSpurs.h"

#define PS3_HLE_LIBRARY "cellSpurs"

PS3_HLE_DEFAULT(cellSpursInitialize)
PS3_HLE_DEFAULT(cellSpursInitializeWithAttribute)
PS3_HLE_DEFAULT(cellSpursFinalize)
PS3_HLE_DEFAULT(cellSpursAttributeInitialize)
PS3_HLE_DEFAULT(_cellSpursAttributeInitialize)
PS3_HLE_DEFAULT(cellSpursAttributeSetNamePrefix)
PS3_HLE_DEFAULT(cellSpursAttributeSetSpuThreadGroupType)
PS3_HLE_DEFAULT(cellSpursAttributeEnableSpuPrintfIfAvailable)
PS3_HLE_DEFAULT(cellSpursGetNumSpuThread)
PS3_HLE_DEFAULT(cellSpursSetMaxContention)
PS3_HLE_DEFAULT(cellSpursSetPriorities)
PS3_HLE_DEFAULT(cellSpursAttachLv2EventQueue)
PS3_HLE_DEFAULT(cellSpursDetachLv2EventQueue)
PS3_HLE_DEFAULT(cellSpursCreateTaskset)
PS3_HLE_DEFAULT(cellSpursCreateTasksetWithAttribute)
PS3_HLE_DEFAULT(cellSpursDestroyTaskset)
PS3_HLE_DEFAULT(cellSpursShutdownTaskset)
PS3_HLE_DEFAULT(cellSpursJoinTaskset)
PS3_HLE_DEFAULT(cellSpursTasksetAttributeInitialize)
PS3_HLE_DEFAULT(cellSpursTasksetAttributeSetName)
PS3_HLE_DEFAULT(cellSpursCreateTask)
PS3_HLE_DEFAULT(_cellSpursTaskAttributeInitialize)
PS3_HLE_DEFAULT(cellSpursCreateTaskWithAttribute)
PS3_HLE_DEFAULT(_cellSpursTasksetAttributeInitialize)
PS3_HLE_DEFAULT(cellSpursJoinTask)
PS3_HLE_DEFAULT(cellSpursSendSignal)
PS3_HLE_DEFAULT(cellSpursTaskAttributeInitialize)
PS3_HLE_DEFAULT(cellSpursTaskExitCodeInitialize)
PS3_HLE_DEFAULT(cellSpursAddWorkload)
PS3_HLE_DEFAULT(cellSpursAddWorkloadWithAttribute)
PS3_HLE_DEFAULT(_cellSpursWorkloadAttributeInitialize)
PS3_HLE_DEFAULT(cellSpursWorkloadAttributeSetName)
PS3_HLE_DEFAULT(cellSpursRemoveWorkload)
PS3_HLE_DEFAULT(cellSpursWorkloadAttributeInitialize)
PS3_HLE_DEFAULT(cellSpursReadyCountStore)
PS3_HLE_DEFAULT(cellSpursReadyCountSwap)
PS3_HLE_DEFAULT(cellSpursReadyCountCompareAndSwap)
PS3_HLE_DEFAULT(cellSpursWakeUp)
PS3_HLE_DEFAULT(cellSpursEventFlagInitialize)
PS3_HLE_DEFAULT(cellSpursEventFlagAttachLv2EventQueue)
PS3_HLE_DEFAULT(cellSpursEventFlagDetachLv2EventQueue)
PS3_HLE_DEFAULT(cellSpursEventFlagSet)
PS3_HLE_DEFAULT(cellSpursEventFlagWait)
PS3_HLE_DEFAULT(cellSpursEventFlagTryWait)
PS3_HLE_DEFAULT(cellSpursEventFlagClear)
PS3_HLE_DEFAULT(cellSpursEventFlagGetDirection)
PS3_HLE_DEFAULT(_cellSpursEventFlagInitialize)
PS3_HLE_DEFAULT(_cellSpursSendSignal)
PS3_HLE_DEFAULT(_cellSpursJobChainAttributeInitialize)
PS3_HLE_DEFAULT(cellSpursJobChainAttributeSetName)
PS3_HLE_DEFAULT(cellSpursCreateJobChainWithAttribute)
PS3_HLE_DEFAULT(cellSpursCreateJobChain)
PS3_HLE_DEFAULT(cellSpursJobGuardInitialize)
PS3_HLE_DEFAULT(cellSpursJobGuardNotify)
PS3_HLE_DEFAULT(cellSpursJobGuardReset)
PS3_HLE_DEFAULT(cellSpursRunJobChain)
PS3_HLE_DEFAULT(cellSpursShutdownJobChain)
PS3_HLE_DEFAULT(cellSpursJoinJobChain)
PS3_HLE_DEFAULT(cellSpursJobChainGetError)
PS3_HLE_DEFAULT(cellSpursKickJobChain)
PS3_HLE_DEFAULT(_cellSpursQueueInitialize)
PS3_HLE_DEFAULT(cellSpursQueueClear)
PS3_HLE_DEFAULT(cellSpursQueueSize)
PS3_HLE_DEFAULT(cellSpursQueuePushBody)
PS3_HLE_DEFAULT(_cellSpursLFQueuePushBody)
PS3_HLE_DEFAULT(cellSpursQueuePopBody)
PS3_HLE_DEFAULT(cellSpursLFQueueDetachLv2EventQueue)
PS3_HLE_DEFAULT(cellSpursRequestIdleSpu)
PS3_HLE_DEFAULT(cellSpursGetInfo)
PS3_HLE_DEFAULT(cellSpursSetExceptionEventHandler)
PS3_HLE_DEFAULT(cellSpursGetWorkloadInfo)
PS3_HLE_DEFAULT(cellSpursShutdownWorkload)
PS3_HLE_DEFAULT(cellSpursWaitForWorkloadShutdown)
PS3_HLE_DEFAULT(cellSpursTaskGetReadOnlyAreaPattern)
PS3_HLE_DEFAULT(cellSpursTaskGetContextSaveAreaSize)
PS3_HLE_DEFAULT(cellSpursBarrierInitialize)
PS3_HLE_DEFAULT(cellSpursGetTasksetInfo)
PS3_HLE_DEFAULT(cellSpursTasksetAttributeSetTasksetSize)
PS3_HLE_DEFAULT(cellSpursQueueAttachLv2EventQueue)
PS3_HLE_DEFAULT(_cellSpursLFQueueInitialize)
PS3_HLE_DEFAULT(cellSpursLFQueueAttachLv2EventQueue)
PS3_HLE_DEFAULT(cellSpursJobQueueAttributeInitialize)
PS3_HLE_DEFAULT(cellSpursJobQueueAttributeSetMaxGrab)
PS3_HLE_DEFAULT(cellSpursCreateJobQueue)
PS3_HLE_DEFAULT(cellSpursDestroyJobQueue)
PS3_HLE_DEFAULT(cellSpursJobQueuePush)
PS3_HLE_DEFAULT(cellSpursJobQueuePushJob)
PS3_HLE_DEFAULT(cellSpursJobQueuePort2Create)
PS3_HLE_DEFAULT(cellSpursJobQueuePort2Destroy)
PS3_HLE_DEFAULT(cellSpursJobQueuePort2PushSync)
PS3_HLE_DEFAULT(cellSpursJobQueueSendSignal)
PS3_HLE_DEFAULT(cellSpursJobQueueWait)
PS3_HLE_DEFAULT(cellSpursJobQueueTryWait)
PS3_HLE_DEFAULT(cellSpursJobQueueGetCount)
PS3_HLE_DEFAULT(cellSpursJobQueueSemaphoreTryAcquire)

// Provisional lock-line classification until SPURS lands: the fixed segment
// rules, with no sys_vm region known yet.
int64_t lv2_spu_lock_line_classify(uint32_t ea, uint64_t flags) {
    const int64_t einval = cell_ctx_code(CELL_EINVAL), eperm = cell_ctx_code(CELL_EPERM);
    if (flags < 1 || flags > 3) return einval;
    switch (ea >> 28) {
    case 0x0: case 0x1: case 0x2: case 0xC: case 0xE: return 0;
    case 0xD: return eperm;
    case 0xF: return (flags & 1) ? eperm : 0;
    default: return einval;
    }
}
