// The kernel's SPU services: the registrar and its hooks. Thread
// communication's calls and hooks are sys_spu_comm.cpp's.
#include "runtime/spu/sys_spu.h"

#include <cstdio>

#include "runtime/core/hle_registry.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/spu/spu_raw.h"
#include "runtime/spu/sys_spu_thread.h"

int64_t sys_spu_thread_stub(ppu_context* ctx) {
    ctx->gpr[3] = 0;
    return LV2_OK;
}

void sys_raw_spu_init(lv2_syscall_fn*) {}

namespace {

constexpr uint32_t k_shutdown_ms = 2000;

struct spu_slot {
    uint32_t number;
    lv2_syscall_fn fn;
};

const spu_slot k_spu_slots[] = {
    {156, sys_spu_image_open_handler},
    {157, sys_spu_image_import_handler},
    {158, sys_spu_thread_stub},
    {165, sys_spu_thread_get_exit_status_handler},
    {166, sys_spu_thread_set_argument_handler},
    {169, sys_spu_initialize_handler},
    {170, sys_spu_thread_group_create_handler},
    {171, sys_spu_thread_group_destroy_handler},
    {172, sys_spu_thread_initialize_handler},
    {173, sys_spu_thread_group_start_handler},
    {174, sys_spu_thread_stub},
    {175, sys_spu_thread_stub},
    {176, sys_spu_thread_stub},
    {177, sys_spu_thread_group_terminate_handler},
    {178, sys_spu_thread_group_join_handler},
    {181, sys_spu_thread_write_ls_handler},
    {182, sys_spu_thread_read_ls_handler},
    {184, sys_spu_thread_write_snr_handler},
    {185, sys_spu_thread_group_connect_event_handler},
    {186, sys_spu_thread_group_disconnect_event_handler},
    {187, sys_spu_thread_set_spu_cfg_handler},
    {188, sys_spu_thread_get_spu_cfg_handler},
    {190, sys_spu_thread_write_spu_mb_handler},
    {191, sys_spu_thread_connect_event_handler},
    {192, sys_spu_thread_stub},
    {193, sys_spu_thread_bind_queue_handler},
    {194, sys_spu_thread_unbind_queue_handler},
    {251, sys_spu_thread_group_connect_event_all_threads_handler},
};

void row_image_import(ppu_context* ctx) { ctx->gpr[3] = (uint64_t)sys_spu_image_import_handler(ctx); }
void row_image_open(ppu_context* ctx) { ctx->gpr[3] = (uint64_t)sys_spu_image_open_handler(ctx); }

void hook_raw_spu_init(void*, lv2_syscall_fn* table) { sys_raw_spu_init(table); }
void hook_spu_init(void*, lv2_syscall_fn* table) { sys_spu_init(table); }
void hook_image_rows(void*) { sys_spu_register_image_rows(); }
int hook_dispatch(void*, uint32_t index, uint32_t work) { return spu_dispatch_frame_by_queue(index, work); }
int hook_intr_is_handler(void*, uint64_t tid) { return ps3_intr_is_handler(tid); }
int hook_intr_wait(void*, uint64_t tid) { return ps3_intr_wait(tid); }
void hook_note_image(void*, uint32_t src_ea, uint32_t entry) { spu_raw_note_image(src_ea, entry); }
void hook_spu_shutdown(void*) { spu_threads_shutdown(k_shutdown_ms); }

}  // namespace

void sys_spu_init(lv2_syscall_fn* table) {
    for (const spu_slot& s : k_spu_slots) table[s.number] = s.fn;
    g_spu_out_mbox_hook = compat_spu_out_mbox_deliver;
    g_spu_user_event_hook = spu_deliver_user_event;
    g_spu_stop_hook = spu_service_stop;
}

void sys_spu_register_image_rows(void) {
    ps3_hle_register_ctx(ps3_compute_nid("sys_spu_image_import"), "sys_spu_image_import", row_image_import);
    ps3_hle_register_ctx(ps3_compute_nid("sys_spu_image_open"), "sys_spu_image_open", row_image_open);
}

void sys_spu_bind_kernel_hooks(lv2_upper_hooks* hooks) {
    hooks->sys_raw_spu_init = hook_raw_spu_init;
    hooks->sys_spu_init = hook_spu_init;
    hooks->spu_image_rows = hook_image_rows;
    hooks->spu_dispatch_frame_by_queue = hook_dispatch;
    hooks->intr_is_handler = hook_intr_is_handler;
    hooks->intr_wait = hook_intr_wait;
    hooks->spu_raw_note_image = hook_note_image;
    hooks->spu_shutdown = hook_spu_shutdown;
}

spu_stop_hook_fn g_spu_stop_hook = nullptr;
spu_out_mbox_hook_fn g_spu_out_mbox_hook = nullptr;
spu_user_event_hook_fn g_spu_user_event_hook = nullptr;

int ps3_intr_is_handler(uint64_t) { return 0; }
int ps3_intr_wait(uint64_t) { return 0; }
