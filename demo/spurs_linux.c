/* The spurs road on Linux: there are no SPUs to run a policy module, so
 * each call answers that it is not served and the road prints only its
 * console-only line. */
#include "spurs_fw.h"

/* Gives each cellSpurs call of the road the same answer, DEMO_SPURS_NOT_SERVED, keeping no state
   and reading or writing nothing through the pointers. demo_spurs makes this call first and
   compares the result with exactly that code: on a match it returns 1, a pass, before it reaches
   any of the calls below. Any other nonzero code would count as a failed initialisation and make
   the road return 0. */
int32_t cellSpursInitialize(CellSpurs* spurs, int32_t nspus, int32_t spu_priority, int32_t ppu_priority,
                            int32_t exit_if_no_work) {
    /* The casts mark the parameters as used; the comma expression yields its last operand, the
       code. */
    return (void)spurs, (void)nspus, (void)spu_priority, (void)ppu_priority, (void)exit_if_no_work,
           DEMO_SPURS_NOT_SERVED;
}
int32_t cellSpursFinalize(CellSpurs* spurs) { return (void)spurs, DEMO_SPURS_NOT_SERVED; }
/* Leaves *wid as the caller set it, 0xFFFFFFFF in demo_spurs. */
int32_t cellSpursAddWorkload(CellSpurs* spurs, uint32_t* wid, const void* pm, uint32_t size, uint64_t data,
                             const uint8_t* priority, uint32_t min_contention, uint32_t max_contention) {
    return (void)spurs, (void)wid, (void)pm, (void)size, (void)data, (void)priority, (void)min_contention,
           (void)max_contention, DEMO_SPURS_NOT_SERVED;
}
/* The code differs from DEMO_SPURS_BUSY, so retried would stop after one call instead of sleeping
   and trying again. */
int32_t cellSpursRemoveWorkload(CellSpurs* spurs, uint32_t wid) {
    return (void)spurs, (void)wid, DEMO_SPURS_NOT_SERVED;
}
int32_t cellSpursReadyCountStore(CellSpurs* spurs, uint32_t wid, uint32_t value) {
    return (void)spurs, (void)wid, (void)value, DEMO_SPURS_NOT_SERVED;
}

int32_t cellSpursAttachLv2EventQueue(CellSpurs* spurs, uint32_t queue, uint8_t* port, int32_t dynamic) {
    return (void)spurs, (void)queue, (void)port, (void)dynamic, DEMO_SPURS_NOT_SERVED;
}
int32_t cellSpursDetachLv2EventQueue(CellSpurs* spurs, uint8_t port) {
    return (void)spurs, (void)port, DEMO_SPURS_NOT_SERVED;
}
/* A nonzero result clears ok in demo_spurs_jobs, which then skips its loop of timed event
   receives. */
int32_t cellSpursCreateJobChain(CellSpurs* spurs, CellSpursJobChain* chain, const uint64_t* commands,
                                uint16_t desc_size, uint16_t max_grab, const uint8_t* priorities,
                                uint32_t max_contention, uint8_t auto_request) {
    return (void)spurs, (void)chain, (void)commands, (void)desc_size, (void)max_grab, (void)priorities,
           (void)max_contention, (void)auto_request, DEMO_SPURS_NOT_SERVED;
}
int32_t cellSpursRunJobChain(CellSpursJobChain* chain) { return (void)chain, DEMO_SPURS_NOT_SERVED; }
int32_t cellSpursJoinJobChain(CellSpursJobChain* chain) { return (void)chain, DEMO_SPURS_NOT_SERVED; }
/* A nonzero result keeps run_tasks from creating or joining any task. */
int32_t cellSpursCreateTaskset(CellSpurs* spurs, CellSpursTaskset* taskset, uint64_t args, const uint8_t* priority,
                               uint32_t max_contention) {
    return (void)spurs, (void)taskset, (void)args, (void)priority, (void)max_contention, DEMO_SPURS_NOT_SERVED;
}
int32_t cellSpursCreateTask(CellSpursTaskset* taskset, uint32_t* id, const void* elf, void* context, uint32_t size,
                            const void* ls_pattern, const CellSpursTaskArgument* argument) {
    return (void)taskset, (void)id, (void)elf, (void)context, (void)size, (void)ls_pattern, (void)argument,
           DEMO_SPURS_NOT_SERVED;
}
int32_t cellSpursJoinTaskset(CellSpursTaskset* taskset) { return (void)taskset, DEMO_SPURS_NOT_SERVED; }
