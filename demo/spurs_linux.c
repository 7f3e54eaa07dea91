/* The spurs road on Linux: there are no SPUs to run a policy module, so
 * each call answers that it is not served and the road prints only its
 * console-only line. */
#include "spurs_fw.h"

int32_t cellSpursInitialize(CellSpurs* spurs, int32_t nspus, int32_t spu_priority, int32_t ppu_priority,
                            int32_t exit_if_no_work) {
    return (void)spurs, (void)nspus, (void)spu_priority, (void)ppu_priority, (void)exit_if_no_work,
           DEMO_SPURS_NOT_SERVED;
}
int32_t cellSpursFinalize(CellSpurs* spurs) { return (void)spurs, DEMO_SPURS_NOT_SERVED; }
int32_t cellSpursAddWorkload(CellSpurs* spurs, uint32_t* wid, const void* pm, uint32_t size, uint64_t data,
                             const uint8_t* priority, uint32_t min_contention, uint32_t max_contention) {
    return (void)spurs, (void)wid, (void)pm, (void)size, (void)data, (void)priority, (void)min_contention,
           (void)max_contention, DEMO_SPURS_NOT_SERVED;
}
int32_t cellSpursRemoveWorkload(CellSpurs* spurs, uint32_t wid) {
    return (void)spurs, (void)wid, DEMO_SPURS_NOT_SERVED;
}
int32_t cellSpursReadyCountStore(CellSpurs* spurs, uint32_t wid, uint32_t value) {
    return (void)spurs, (void)wid, (void)value, DEMO_SPURS_NOT_SERVED;
}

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
