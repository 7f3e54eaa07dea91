/* The spurs road: an instance of two SPUs, one workload whose policy module
 * is the road's own SPU program, a ready count that sends a lane into it,
 * the mark the module writes by DMA; a taskset of two tasks of the road's
 * task program, each writing its argument by DMA, joined; a job chain of two
 * jobs of the road's own job binary with an event queue attached; then
 * removal and
 * finalisation. */
#include <stdint.h>

#include "demo.h"
#include "spu_fw.h"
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
    for (const uint64_t give_up = demo_hang_deadline(); rc == DEMO_SPURS_BUSY && !demo_past(give_up);) {
        rc = call(&s_spurs, wid);
        if (rc == DEMO_SPURS_BUSY) sys_timer_usleep(1000);
    }
    return rc;
}
static int32_t remove_workload(CellSpurs* spurs, uint32_t wid) { return cellSpursRemoveWorkload(spurs, wid); }
static int32_t finalize(CellSpurs* spurs, uint32_t wid) { return (void)wid, cellSpursFinalize(spurs); }

static CellSpursJobChain s_chain;
static CellSpursJob256 s_jobs[2];
static uint64_t s_commands[3] __attribute__((aligned(16)));
static volatile uint32_t s_job_marks[2][4] __attribute__((aligned(16)));

_Static_assert(sizeof(CellSpursJob256) == 256, "a job descriptor of 256 bytes");

#define DEMO_SPURS_JOB_MARK 0x4A4F4200u /* "JOB", then the job's number */

static uint32_t be32_at(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Two jobs of the road's job binary (the text of its SPU ELF), each writing
 * its mark by DMA, and the events of the chain's queue: one per job, the
 * last job's again at the end command, and the chain's own end (data2 of
 * each in s_job_events). */
static uint32_t s_job_events[4] = {9, 9, 9, 9};
static int s_jobs_marked;

static int demo_spurs_jobs(void) {
    const uint8_t* ph = demo_spurs_job_elf + be32_at(demo_spurs_job_elf + 0x1C);
    const uint8_t* text = demo_spurs_job_elf + be32_at(ph + 4);
    const uint32_t text_size = be32_at(ph + 0x10);
    sys_event_queue_attribute_t qattr = {SYS_SYNC_PRIORITY, SYS_PPU_QUEUE, "jobchain"};
    uint32_t queue = 0;
    uint32_t* data2 = s_job_events;
    uint8_t port = 0;
    int ok = sys_event_queue_create(&queue, &qattr, 0, 8) == 0;
    ok &= cellSpursAttachLv2EventQueue(&s_spurs, queue, &port, 1) == 0;
    for (uint32_t i = 0; i < 2; i++) {
        s_jobs[i].binary = (uint64_t)(uintptr_t)text;
        s_jobs[i].units = (uint16_t)(text_size / 16);
        s_jobs[i].mark_ea = (uint32_t)(uintptr_t)s_job_marks[i];
        s_jobs[i].mark = DEMO_SPURS_JOB_MARK + i + 1;
        s_commands[i] = (uint64_t)(uintptr_t)&s_jobs[i];
    }
    s_commands[2] = DEMO_SPURS_JOB_END;
    ok &= cellSpursCreateJobChain(&s_spurs, &s_chain, s_commands, 0, 1, 0, 1, 1) == 0;
    ok &= cellSpursRunJobChain(&s_chain) == 0;
    ok &= cellSpursJoinJobChain(&s_chain) == 0;
    for (uint32_t i = 0; ok && i < 4; i++) {
        spu_road_event_t ev;
        ok &= spu_road_event_queue_receive(queue, &ev, 1000000) == 0;
        ok &= ev.data1 == (uint64_t)(uintptr_t)&s_chain;
        data2[i] = (uint32_t)ev.data2;
    }
    ok &= cellSpursDetachLv2EventQueue(&s_spurs, port) == 0;
    ok &= sys_event_queue_destroy(queue, 0) == 0;
    s_jobs_marked = s_job_marks[0][1] == DEMO_SPURS_JOB_MARK + 1 && s_job_marks[1][1] == DEMO_SPURS_JOB_MARK + 2;
    return ok && s_jobs_marked && data2[0] == 0 && data2[1] == 1 && data2[2] == 1 && data2[3] == 0;
}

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
    for (const uint64_t give_up = demo_hang_deadline(); ok && !marked && !demo_past(give_up);) {
        marked = s_mark[0] == DEMO_SPURS_MARK && s_mark[3] == DEMO_SPURS_MARK;
        if (!marked) sys_timer_usleep(1000);
    }
    const int tasks = ok && run_tasks();
    int jobs = demo_spurs_jobs();
    ok &= retried(remove_workload, wid) == 0;
    ok &= retried(finalize, 0) == 0;
    out("[demo] spurs: policy module ran on a lane, mark written: %s", yes(marked));
    out("[demo] spurs: job chain events %u %u %u %u, marks written: %s", s_job_events[0], s_job_events[1],
        s_job_events[2], s_job_events[3], yes(s_jobs_marked));
    return ok && marked && tasks && jobs;
}
