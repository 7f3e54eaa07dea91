/* The spu road: imports the SPU program in the program's data, runs it on
 * one SPU thread with the arguments 6 and 7, joins the group, reads the
 * thread's exit status (their product) and destroys the group. Then a
 * second SPU thread, started at the program's echo entry with its port 1
 * connected to an event queue, gets the words 1 to 4 through its inbound
 * mailbox and answers each with its square by an event-port send; its exit
 * status is their sum. Last, a third thread of another SPU program
 * (translated in exact float mode) polls its inbound mailbox for a count,
 * sums products of its data over that many quadwords, byte-swaps the sum
 * with a shuffle and writes both by DMA. */
#include <stdint.h>

#include "demo.h"
#include "spu_fw.h"

static sys_spu_image_t s_image;
static sys_spu_thread_argument_t s_args;
static const char s_group_name[] = "demo spu";
static sys_spu_image_t s_echo_image;

/* The LS address of the SPU program's echo entry (spu/spu_demo.s). */
#define SPU_ECHO_ENTRY 0x200u
#define SPU_ECHO_PORT 1u

static int demo_spu_exchange(void) {
    sys_spu_thread_group_attribute_t attr = {sizeof s_group_name, (uint32_t)(uintptr_t)s_group_name, 0};
    sys_event_queue_attribute_t qattr = {SYS_SYNC_PRIORITY, SYS_PPU_QUEUE, "spuecho"};
    uint32_t group = 0, thread = 0, queue = 0, cause = 0, status = 0;
    int32_t exit_status = -1;
    uint32_t reply[4] = {0, 0, 0, 0}, port = 0;
    s_echo_image = s_image;
    s_echo_image.entry_point = SPU_ECHO_ENTRY;
    int ok = sys_event_queue_create(&queue, &qattr, 0, 8) == 0;
    ok &= sys_spu_thread_group_create(&group, 1, 100, &attr) == 0;
    ok &= sys_spu_thread_initialize(&thread, group, 0, &s_echo_image, 0, &s_args) == 0;
    ok &= sys_spu_thread_connect_event(thread, queue, SYS_SPU_THREAD_EVENT_USER, SPU_ECHO_PORT) == 0;
    ok &= sys_spu_thread_group_start(group) == 0;
    for (uint32_t i = 0; ok && i < 4; i++) {
        spu_road_event_t ev;
        ok &= sys_spu_thread_write_spu_mb(thread, i + 1) == 0;
        ok &= spu_road_event_queue_receive(queue, &ev, 0) == 0;
        ok &= ev.source == SYS_SPU_THREAD_EVENT_USER_KEY && ev.data1 == thread;
        reply[i] = (uint32_t)ev.data3;
        if (i == 0) port = (uint32_t)(ev.data2 >> 32);
        ok &= (uint32_t)(ev.data2 >> 32) == port;
    }
    ok &= sys_spu_thread_group_join(group, &cause, &status) == 0;
    ok &= sys_spu_thread_get_exit_status(thread, &exit_status) == 0;
    ok &= sys_spu_thread_group_destroy(group) == 0;
    ok &= sys_event_queue_destroy(queue, 0) == 0;
    out("[demo] spu: mailbox words 1 2 3 4 in, replies %u %u %u %u on port %u, exit status %d", reply[0], reply[1],
        reply[2], reply[3], port, exit_status);
    return ok && exit_status == 30 && port == SPU_ECHO_PORT && reply[3] == 16;
}

static uint32_t s_calc_result[4] __attribute__((aligned(16)));
static sys_spu_thread_argument_t s_calc_args;

static uint32_t bswap32(uint32_t v) { return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24; }

static sys_spu_image_t s_calc_image;

static int demo_spu_calc(void) {
    if (sys_spu_image_import(&s_calc_image, demo_spu_calc_elf, 0) != 0) return 0;
    sys_spu_thread_group_attribute_t attr = {sizeof s_group_name, (uint32_t)(uintptr_t)s_group_name, 0};
    uint32_t group = 0, thread = 0, cause = 0, status = 0;
    int32_t exit_status = -1;
    s_calc_args.arg1 = (uint64_t)(uintptr_t)s_calc_result;
    int ok = sys_spu_thread_group_create(&group, 1, 100, &attr) == 0;
    ok &= sys_spu_thread_initialize(&thread, group, 0, &s_calc_image, 0, &s_calc_args) == 0;
    ok &= sys_spu_thread_group_start(group) == 0;
    ok &= sys_spu_thread_write_spu_mb(thread, SPU_CALC_QUADWORDS) == 0;
    ok &= sys_spu_thread_group_join(group, &cause, &status) == 0;
    ok &= sys_spu_thread_get_exit_status(thread, &exit_status) == 0;
    ok &= sys_spu_thread_group_destroy(group) == 0;
    const uint32_t* r = s_calc_result;
    out("[demo] spu: float loop sum 0x%08X, shuffled 0x%08X, %u quadwords, mark 0x%08X, exit status %d", r[0], r[1],
        r[2], r[3], exit_status);
    return ok && r[0] == SPU_CALC_SUM && r[1] == bswap32(SPU_CALC_SUM) && r[2] == SPU_CALC_QUADWORDS &&
           r[3] == SPU_CALC_MARK && exit_status == (int32_t)SPU_CALC_QUADWORDS;
}

int demo_spu(void) {
    int32_t rc = sys_spu_image_import(&s_image, demo_spu_elf, 0);
    if (rc != 0) {
        out("[demo] spu: image import failed (0x%08X)", (uint32_t)rc);
        return 0;
    }
    sys_spu_thread_group_attribute_t attr = {sizeof s_group_name, (uint32_t)(uintptr_t)s_group_name, 0};
    uint32_t group = 0, thread = 0, cause = 0, status = 0;
    int32_t exit_status = -1;
    s_args.arg1 = 6;
    s_args.arg2 = 7;
    int ok = sys_spu_thread_group_create(&group, 1, 100, &attr) == 0;
    ok &= sys_spu_thread_initialize(&thread, group, 0, &s_image, 0, &s_args) == 0;
    ok &= sys_spu_thread_group_start(group) == 0;
    ok &= sys_spu_thread_group_join(group, &cause, &status) == 0;
    ok &= sys_spu_thread_get_exit_status(thread, &exit_status) == 0;
    ok &= sys_spu_thread_group_destroy(group) == 0;
    out("[demo] spu: exit status %d, join cause %u status %u", exit_status, cause, status);
    ok &= exit_status == 42 && cause == 2 && status == 0;
    ok &= demo_spu_exchange();
    return demo_spu_calc() && ok;
}
