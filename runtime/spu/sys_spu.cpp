// Provisional SPU services for the kernel: no SPU thread ever runs.
#include "runtime/spu/sys_spu.h"

#include <cstdio>

#include "runtime/core/switches.h"
#include "runtime/lv2/lv2_objects.h"

namespace {

int64_t spu_unavailable(const char* name) {
    static ps3_cap cap;
    if (ps3_cap_first(&cap, 16)) fprintf(stderr, "[SPU] %s: no SPU runtime in this build\n", name);
    return LV2_ENOSYS;
}

}  // namespace

#define SPU_PENDING(name) \
    int64_t name(ppu_context*) { return spu_unavailable(#name); }
SPU_PENDING(sys_spu_image_open_handler)
SPU_PENDING(sys_spu_image_import_handler)
SPU_PENDING(sys_spu_thread_get_exit_status_handler)
SPU_PENDING(sys_spu_thread_set_argument_handler)
SPU_PENDING(sys_spu_initialize_handler)
SPU_PENDING(sys_spu_thread_group_create_handler)
SPU_PENDING(sys_spu_thread_group_destroy_handler)
SPU_PENDING(sys_spu_thread_initialize_handler)
SPU_PENDING(sys_spu_thread_group_start_handler)
SPU_PENDING(sys_spu_thread_group_terminate_handler)
SPU_PENDING(sys_spu_thread_group_join_handler)
SPU_PENDING(sys_spu_thread_write_ls_handler)
SPU_PENDING(sys_spu_thread_read_ls_handler)
SPU_PENDING(sys_spu_thread_write_snr_handler)
SPU_PENDING(sys_spu_thread_group_connect_event_handler)
SPU_PENDING(sys_spu_thread_group_disconnect_event_handler)
SPU_PENDING(sys_spu_thread_set_spu_cfg_handler)
SPU_PENDING(sys_spu_thread_get_spu_cfg_handler)
SPU_PENDING(sys_spu_thread_write_spu_mb_handler)
SPU_PENDING(sys_spu_thread_connect_event_handler)
SPU_PENDING(sys_spu_thread_bind_queue_handler)
SPU_PENDING(sys_spu_thread_unbind_queue_handler)
SPU_PENDING(sys_spu_thread_group_connect_event_all_threads_handler)
#undef SPU_PENDING

int64_t sys_spu_thread_stub(ppu_context* ctx) {
    ctx->gpr[3] = 0;
    return LV2_OK;
}

void sys_raw_spu_init(lv2_syscall_fn*) {}

spu_stop_hook_fn g_spu_stop_hook = nullptr;
spu_out_mbox_hook_fn g_spu_out_mbox_hook = nullptr;
spu_user_event_hook_fn g_spu_user_event_hook = nullptr;

int spu_service_stop(spu_context*) { return 0; }
void compat_spu_out_mbox_deliver(uint32_t, uint32_t, uint32_t, uint32_t) {}
int spu_deliver_user_event(spu_context*, uint32_t) { return 0; }

spu_pending_evt g_spu_pending_evt = {0, 0, 0};
uint32_t g_spu_pending_evt_valid = 0;

int spu_dispatch_frame_by_queue(uint32_t, uint32_t) { return 0; }

int ps3_intr_is_handler(uint64_t) { return 0; }
int ps3_intr_wait(uint64_t) { return 0; }
