/* The spurs road: an instance of two SPUs, one workload whose policy module
 * is the road's own SPU program, a ready count that sends a lane into it,
 * the mark the module writes by DMA; a taskset of two tasks of the road's
 * task program, each writing its argument by DMA, joined; then removal and
 * finalisation. */
#include <stdint.h>

#include "demo.h"
#include "spurs_fw.h"

static CellSpurs s_spurs;
static volatile uint32_t s_mark[4] __attribute__((aligned(16)));
static CellSpursTaskset s_taskset;
static CellSpursTaskArgument s_task_args[2];
static volatile uint32_t s_results[2][4] __attribute__((aligned(16)));

#define DEMO_SPURS_MARK 0x53505552u /* "SPUR" */

/* Removal and finalisation are refused while a lane runs the module (the
 * kernel may run an idle workload again): they are retried a while. */
static int32_t retried(int32_t (*call)(CellSpurs*, uint32_t), uint32_t wid) {
    int32_t rc = DEMO_SPURS_BUSY;
    for (int i = 0; i < 2000 && rc == DEMO_SPURS_BUSY; i++) {
        rc = call(&s_spurs, wid);
        if (rc == DEMO_SPURS_BUSY) sys_timer_usleep(1000);
    }
    return rc;
}
static int32_t remove_workload(CellSpurs* spurs, uint32_t wid) { return cellSpursRemoveWorkload(spurs, wid); }
static int32_t finalize(CellSpurs* spurs, uint32_t wid) { return (void)wid, cellSpursFinalize(spurs); }

/* Two tasks, each given a value and the address of its result quadword. */
static int run_tasks(void) {
    static const uint32_t values[2] = {0x11, 0x22};
    int ok = cellSpursCreateTaskset(&s_spurs, &s_taskset, 0, 0, 1) == 0;
    for (int i = 0; ok && i < 2; i++) {
        uint32_t id = 0xFFFFFFFF;
        s_task_args[i].u32[0] = values[i];
        s_task_args[i].u32[1] = (uint32_t)(uintptr_t)s_results[i];
        ok &= cellSpursCreateTask(&s_taskset, &id, demo_spurs_task_elf, 0, 0, 0, &s_task_args[i]) == 0;
    }
    const int joined = ok && cellSpursJoinTaskset(&s_taskset) == 0;
    uint32_t ran = 0;
    for (int i = 0; i < 2; i++) ran += s_results[i][0] == values[i];
    out("[demo] spurs: %u tasks ran, results 0x%X 0x%X, taskset %s", ran, s_results[0][0], s_results[1][0],
        joined ? "joined" : "not joined");
    return joined && ran == 2;
}

int demo_spurs(void) {
    int32_t rc = cellSpursInitialize(&s_spurs, 2, 100, 2, 0);
    if (rc == DEMO_SPURS_NOT_SERVED) {
        out("[demo] spurs: cellSpurs is not served here");
        return 1;
    }
    if (rc != 0) {
        out("[demo] spurs: initialisation failed (0x%08X)", (uint32_t)rc);
        return 0;
    }
    const uint32_t size = (uint32_t)(demo_spurs_pm_elf_end - demo_spurs_pm_elf);
    uint32_t wid = 0xFFFFFFFF;
    int ok = cellSpursAddWorkload(&s_spurs, &wid, demo_spurs_pm_elf, size, (uint64_t)(uintptr_t)s_mark, 0, 1, 1) == 0;
    ok &= cellSpursReadyCountStore(&s_spurs, wid, 1) == 0;
    int marked = 0;
    for (int i = 0; ok && i < 2000 && !marked; i++) {
        marked = s_mark[0] == DEMO_SPURS_MARK && s_mark[3] == DEMO_SPURS_MARK;
        if (!marked) sys_timer_usleep(1000);
    }
    const int tasks = ok && run_tasks();
    ok &= retried(remove_workload, wid) == 0;
    ok &= retried(finalize, 0) == 0;
    out("[demo] spurs: policy module ran on a lane, mark written: %s", yes(marked));
    return ok && marked && tasks;
}
