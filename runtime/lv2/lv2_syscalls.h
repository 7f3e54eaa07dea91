// The lv2 system-call table: 1024 handler slots indexed by the call number,
// filled once at start by the family registrars, read without locks after.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

// A handler: arguments from r3 onward of the caller's context; returns the
// value for r3 (0 or an lv2 code sign-extended to 64 bits).
typedef int64_t (*lv2_syscall_fn)(ppu_context* ctx);

constexpr uint32_t LV2_SYSCALL_SLOTS = 1024;
extern lv2_syscall_fn g_lv2_syscalls[LV2_SYSCALL_SLOTS];

// The SDK version reported by call 25 unless PS3_SDK_VERSION is set.
extern uint32_t g_ps3_sdk_version;

// The default slot: prints "[LV2] unimplemented syscall %u (0x%X)" and
// answers ENOSYS. lv2_try_syscall treats it as an empty slot.
int64_t lv2_syscall_unimplemented(ppu_context* ctx);

// What the kernel's registration and calls ask of the layers above it: the
// file system's, RSX's, raw SPUs' and the SPU runtime's calls (the last with
// the SPU runtime's hooks and, after the table, the SPU image firmware rows),
// the online identity behind the open PSID, and the SPU runtime's services
// to event receive, port send, thread exit and the SPU image import. The
// composition root installs the record at start-up; with none installed
// those slots keep the default handler, no identity is known, no SPU thread
// takes a queue's event, no thread is an interrupt handler and an imported
// image is kept for no raw SPU and no address takes a lock-line reservation.
struct lv2_upper_hooks {
    void* user;
    void (*sys_fs_init)(void* user, lv2_syscall_fn* table);
    void (*sys_rsx_init)(void* user, lv2_syscall_fn* table);
    void (*sys_raw_spu_init)(void* user, lv2_syscall_fn* table);
    void (*sys_spu_init)(void* user, lv2_syscall_fn* table);
    void (*spu_image_rows)(void* user);
    const char* (*online_identity)(void* user);  // null or empty: none
    // Offers queue `index`'s event (and `work`) to an SPU thread waiting on
    // it: non-zero when one consumed it.
    int (*spu_dispatch_frame_by_queue)(void* user, uint32_t index, uint32_t work);
    int (*intr_is_handler)(void* user, uint64_t tid);
    int (*intr_wait)(void* user, uint64_t tid);  // 0 when the thread is no handler
    void (*spu_raw_note_image)(void* user, uint32_t src_ea, uint32_t entry);
    // Whether an SPU lock-line reservation may be taken at `ea` (call 14):
    // 0 or an lv2 code.
    int64_t (*spu_lock_line_classify)(void* user, uint32_t ea, uint64_t flags);
    // Stops and joins every SPU host thread, within a bound (process exit).
    void (*spu_shutdown)(void* user);
    // For the COMPAT_SPUTASK switch of event receive (either may be null):
    // the SPURS context an SPU thread start recorded (0: none yet), and the
    // start of the SPU task image at `elf` (at most `limit` bytes) with that
    // context on a thread of its own, answering the image's size (0: no SPU
    // ELF there, or not started).
    uint32_t (*spurs_context)(void* user);
    uint32_t (*spu_task_start)(void* user, uint32_t elf, uint32_t limit, uint32_t context);
};
// Installs `hooks` (null: the idle record). Start-up only.
void lv2_upper_hooks_install(const lv2_upper_hooks* hooks);
// The record in force, never null.
const lv2_upper_hooks* lv2_upper(void);

// Installs the kernel's answers to the core (thread table, system-call
// table, the entry's mmapper calls). Start-up only.
void lv2_install_core_hooks(void);

// Fills the table, then registers the SPU image firmware handlers. Called
// once by the runner before guest code runs.
void lv2_init_syscalls(void);
// Fills `table`: defaults, process calls, the family registrars in their
// fixed order, the TTY, PSID and USB calls, the SPU calls and hooks. The
// family registrars clear their tables, so this also resets kernel state.
void lv2_register_all_syscalls(lv2_syscall_fn* table);

// Runs the handler of the number in r11 (low 32 bits) and stores its result
// in r3: 1. No handler (number above 1023, empty or default slot): 0, and the
// context is left alone.
int lv2_try_syscall(ppu_context* ctx);

// Test seam: when set, called with each registrar's name just before
// lv2_register_all_syscalls runs it.
extern void (*g_lv2_registrar_trace)(const char* name);

// Family registrars, each clearing its table (conditions excepted) and
// installing its calls, in the order lv2_register_all_syscalls runs them.
void sys_ppu_thread_init(lv2_syscall_fn* table);
void sys_mutex_init(lv2_syscall_fn* table);
void sys_cond_init(lv2_syscall_fn* table);
void sys_semaphore_init(lv2_syscall_fn* table);
void sys_rwlock_init(lv2_syscall_fn* table);
void sys_timer_init(lv2_syscall_fn* table);
void sys_event_init(lv2_syscall_fn* table);
void sys_memory_init(lv2_syscall_fn* table);
void sys_mmapper_init(lv2_syscall_fn* table);
void sys_vm_init(lv2_syscall_fn* table);

// Calls of no family.
int64_t sys_process_getpid_handler(ppu_context* ctx);
int64_t sys_process_exit_handler(ppu_context* ctx);
int64_t sys_process_is_spu_lock_line_reservation_address(ppu_context* ctx);
int64_t sys_process_get_sdk_version_handler(ppu_context* ctx);
int64_t sys_tty_read(ppu_context* ctx);
int64_t sys_tty_write(ppu_context* ctx);
int64_t sys_usbd_receive_event_handler(ppu_context* ctx);
int64_t sys_ss_get_open_psid_handler(ppu_context* ctx);
