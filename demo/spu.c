/* The spu road: imports the SPU program in the program's data, runs it on
 * one SPU thread with the arguments 6 and 7, joins the group, reads the
 * thread's exit status (their product) and destroys the group. */
#include <stdint.h>

#include "demo.h"
#include "spu_fw.h"

static sys_spu_image_t s_image;
static sys_spu_thread_argument_t s_args;
static const char s_group_name[] = "demo spu";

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
    return ok && exit_status == 42 && cause == 2 && status == 0;
}
