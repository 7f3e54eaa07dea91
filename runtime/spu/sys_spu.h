// What the lv2 kernel uses of the SPU runtime: the SPU system calls it
// installs, the raw-SPU registrar, the hooks it sets, the event re-dispatch
// offered by event receive and port send, and the interrupt-thread service.
//
// Groups, threads and images are sys_spu_thread.h's; thread communication
// (calls 181-194 and 251 and the three hooks) is sys_spu_comm.cpp's.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_event.h"

struct spu_context;

// SPU system calls (slots given by the kernel's registration).
int64_t sys_spu_image_open_handler(ppu_context* ctx);
int64_t sys_spu_image_import_handler(ppu_context* ctx);
int64_t sys_spu_thread_get_exit_status_handler(ppu_context* ctx);
int64_t sys_spu_thread_set_argument_handler(ppu_context* ctx);
int64_t sys_spu_initialize_handler(ppu_context* ctx);
int64_t sys_spu_thread_group_create_handler(ppu_context* ctx);
int64_t sys_spu_thread_group_destroy_handler(ppu_context* ctx);
int64_t sys_spu_thread_initialize_handler(ppu_context* ctx);
int64_t sys_spu_thread_group_start_handler(ppu_context* ctx);
int64_t sys_spu_thread_group_terminate_handler(ppu_context* ctx);
int64_t sys_spu_thread_group_join_handler(ppu_context* ctx);
int64_t sys_spu_thread_write_ls_handler(ppu_context* ctx);
int64_t sys_spu_thread_read_ls_handler(ppu_context* ctx);
int64_t sys_spu_thread_write_snr_handler(ppu_context* ctx);
int64_t sys_spu_thread_group_connect_event_handler(ppu_context* ctx);
int64_t sys_spu_thread_group_disconnect_event_handler(ppu_context* ctx);
int64_t sys_spu_thread_set_spu_cfg_handler(ppu_context* ctx);
int64_t sys_spu_thread_get_spu_cfg_handler(ppu_context* ctx);
int64_t sys_spu_thread_write_spu_mb_handler(ppu_context* ctx);
int64_t sys_spu_thread_connect_event_handler(ppu_context* ctx);
int64_t sys_spu_thread_bind_queue_handler(ppu_context* ctx);
int64_t sys_spu_thread_unbind_queue_handler(ppu_context* ctx);
int64_t sys_spu_thread_group_connect_event_all_threads_handler(ppu_context* ctx);
// Image close, group suspend, resume, yield and thread disconnect-event: 0.
int64_t sys_spu_thread_stub(ppu_context* ctx);

// Raw SPUs and interrupt threads: installs their calls and firmware rows.
void sys_raw_spu_init(lv2_syscall_fn* table);
// The SPU calls into their slots, and the hooks below.
void sys_spu_init(lv2_syscall_fn* table);
// The SPU image firmware rows (sys_spu_image_import, sys_spu_image_open).
void sys_spu_register_image_rows(void);
// Binds the kernel's SPU services (sys_spu_init, sys_raw_spu_init, the
// image rows, the event re-dispatch, interrupt threads, raw-SPU images) into
// `hooks`, leaving its other slots alone.
struct lv2_upper_hooks;
void sys_spu_bind_kernel_hooks(lv2_upper_hooks* hooks);

// Hooks the kernel's registration sets, and their targets.
typedef int (*spu_stop_hook_fn)(spu_context* ctx);
typedef void (*spu_out_mbox_hook_fn)(uint32_t group, uint32_t spu, uint32_t interrupt, uint32_t value);
typedef int (*spu_user_event_hook_fn)(spu_context* ctx, uint32_t value);
extern spu_stop_hook_fn g_spu_stop_hook;
extern spu_out_mbox_hook_fn g_spu_out_mbox_hook;
extern spu_user_event_hook_fn g_spu_user_event_hook;
int spu_service_stop(spu_context* ctx);
void compat_spu_out_mbox_deliver(uint32_t group, uint32_t spu, uint32_t interrupt, uint32_t value);
int spu_deliver_user_event(spu_context* ctx, uint32_t value);

// Offers a queue's event to an SPU thread waiting on it (effective only with
// the runtime's RD_SPU_INTERP switch): non-zero when a thread consumed it.
int spu_dispatch_frame_by_queue(uint32_t index, uint32_t work);

// Interrupt-thread service: whether a PPU thread is an established interrupt
// handler, and the wait for its next interrupt (0 when it is none).
int ps3_intr_is_handler(uint64_t tid);
int ps3_intr_wait(uint64_t tid);
// Binds PPU thread `tid` to `tag` (a tag already bound changes its thread);
// -1 when all 8 slots are taken.
int ps3_intr_establish(uint32_t tag, uint64_t tid);
// Marks the handler slots of `tag` pending (the raw SPU's interrupt raise).
void ps3_intr_note_pending(uint32_t tag);

// Sets r3 to an lv2 result code and returns it as a handler does.
int64_t sys_spu_result(ppu_context* ctx, uint32_t code);

// Interrupt-thread and raw-SPU interrupt calls 84, 88, 89, 150-154.
int64_t sc_interrupt_thread_establish(ppu_context* ctx);
int64_t sc_interrupt_thread_eoi(ppu_context* ctx);
int64_t sc_interrupt_thread_disestablish(ppu_context* ctx);
int64_t sc_raw_spu_create_interrupt_tag(ppu_context* ctx);
int64_t sc_raw_spu_set_int_mask(ppu_context* ctx);
int64_t sc_raw_spu_get_int_mask(ppu_context* ctx);
int64_t sc_raw_spu_set_int_stat(ppu_context* ctx);
int64_t sc_raw_spu_get_int_stat(ppu_context* ctx);
// Raw-SPU calls 160, 161 and 163 (runtime/spu/spu_raw.cpp).
int64_t sc_raw_spu_create(ppu_context* ctx);
int64_t sc_raw_spu_destroy(ppu_context* ctx);
int64_t sc_raw_spu_read_puint_mb(ppu_context* ctx);
