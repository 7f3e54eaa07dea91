// The system library sysPrxForUser: the start-up registration of its context
// handlers and its small services (process, thread-local storage, time,
// spinlocks, thread wrappers, memory-mapper stand-ins, one-time
// initialisation, PRX queries, random numbers), the small guest allocator of
// the GCM set-up and the network stubs, and the SPU image import.
//
// Lightweight mutexes and conditions: sys_lwmutex.h. Formatted output and the
// C library: sys_libc.h. Interrupt tags: sys_interrupt.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"

// Registers the library's context handlers, and those of the neighbours it
// calls, in their fixed order. Once, on the runner's thread, before guest
// code runs.
void ppu_sysprx_register(void);

// The firmware libraries' part of that registration, each step in the order
// ppu_sysprx_register runs them: the GCM set-up row (after it, the SPU image
// import row of this library), the host sockets (only with PS3_NET_ONLINE),
// the score, save-data and AV-configuration rows, the offline network rows,
// and the GCM command-buffer callback behind inject base + 0x2F00. The
// composition root installs the record at start-up; with none installed
// only this library's own rows are registered.
struct sysprx_library_hooks {
    void* user;
    void (*gcm_init_row)(void* user);
    void (*net_host_register)(void* user);
    void (*np_score_register_ctx)(void* user);
    void (*save_data_register)(void* user);
    void (*avconf_register)(void* user);
    void (*net_offline_rows)(void* user);
    void (*gcm_callback)(void* user);
};
// Installs `hooks` (null: none). Start-up only.
void ppu_sysprx_library_hooks_install(const sysprx_library_hooks* hooks);

// A context row: the label stored with it, the name whose NID it serves.
struct sysprx_row {
    const char* label;
    const char* nid_of;
    ps3_hle_ctx_fn fn;
};
// Registers the rows in order.
void sysprx_register_rows(const sysprx_row* rows, size_t n);

// Test seam: when set, ppu_sysprx_register calls it with the name of each
// neighbouring registrar just before calling that registrar.
extern void (*g_sysprx_register_hook)(const char* registrar);

// ---- process --------------------------------------------------------------

// The code and flag recorded by sys_process_exit.
extern uint32_t g_sys_process_exit_code;
extern uint32_t g_sys_process_exit_called;

// The guest process id, 1001.
uint32_t sys_process_getpid(void);
// Records the code, prints "[sysPrxForUser] sys_process_exit(code=%d)" and
// ends the host process with that status (with COMPAT_NOEXIT: parks the
// calling thread for ever instead). Does not return.
[[noreturn]] void sys_process_exit(int32_t code);

// ---- the small guest allocator ------------------------------------------

constexpr uint32_t GCM_GUEST_ALLOC_BASE = 0x0F800000;

// The guest allocator handed to the GCM and network libraries: aligned to
// max(16, align), sizes rounded up to 16, never given back. 0 when the
// request would reach the main thread's stack (VM_MAIN_STACK_LOW).
uint32_t gcm_guest_alloc(uint32_t size, uint32_t align);
// Takes every allocation back, as at process start (for a caller that knows
// none is in use).
void gcm_guest_alloc_reset(void);
void gcm_guest_write32(uint32_t ea, uint32_t value);

// ---- SPU image import -----------------------------------------------------

constexpr uint32_t SPU_SEG_ARRAY_BASE = 0x0D000000;
// Segment arrays of both importers (this one and the kernel's call 157)
// come from one bump area below the staged SPU files at 0x0D800000.
constexpr uint32_t SPU_SEG_ARRAY_END = 0x0D800000;
constexpr uint32_t SPU_IMAGE_SEGS_MAX = 32;

// Of the most recent import with segments: the first segment's source, its
// local-store address, and the last segment's address minus the first's.
extern uint32_t g_spu_image_src_ea;
extern uint32_t g_spu_image_ls_start;
extern uint32_t g_spu_image_span;

void hle_sys_spu_image_import(ppu_context* ctx);  // r3 image record, r4 SPU ELF
// Builds the image record at `img` (type 0, entry, segment array, count)
// from the SPU ELF at `src`, its array taken from the segment area, and
// records the source for ps3_spu_image_source_ea. False (nothing written)
// when `src` holds no ELF header.
bool ps3_spu_image_build(uint32_t img, uint32_t src, uint32_t* entry, uint32_t* nsegs);
// The SPU ELF an image record was imported from; 0 when none.
uint32_t ps3_spu_image_source_ea(uint32_t image_ea);
// Forgets every import and starts the segment area at its base again, as
// at process start.
void ps3_spu_image_reset(void);

// ---- small services (context handlers) ------------------------------------

constexpr uint32_t SYS_TLS_BASE = 0x0E000000;

void sys_initialize_tls(ppu_context* ctx);       // r4 image, r5 image size, r6 TLS size
// Takes every block sys_initialize_tls handed out back, as at process start
// (for a caller that knows none is in use).
void sys_initialize_tls_reset(void);
void sys_time_get_system_time(ppu_context* ctx);
void sys_process_is_stack(ppu_context* ctx);
void crt_ok(ppu_context* ctx);
void sys_spinlock_initialize(ppu_context* ctx);  // r3 lock word
void sys_spinlock_lock(ppu_context* ctx);
void sys_spinlock_trylock(ppu_context* ctx);
void sys_spinlock_unlock(ppu_context* ctx);
void sys_ppu_thread_get_id(ppu_context* ctx);    // r3 out u64
void hle_ppu_thread_create(ppu_context* ctx);
void hle_ppu_thread_exit(ppu_context* ctx);
void hle_sys_mmapper_allocate_memory(ppu_context* ctx);                 // r3 size, r4 flags, r5 out id
void hle_sys_mmapper_allocate_memory_from_container(ppu_context* ctx);  // r3 size, r4 cid, r5 flags, r6 out

// The size recorded for a memory id of the stand-ins; 0 for ids it did not
// record.
uint32_t ps3_mmapper_block_size(uint32_t id);

// ---- plain rows -----------------------------------------------------------

uint64_t hle_sys_process_exit(PS3_HLE_PARAMS);
uint64_t hle_sys_process_getpid(PS3_HLE_PARAMS);
uint64_t sys_process_get_number_of_object(PS3_HLE_PARAMS);
uint64_t hle_sys_process_is_spu_lock_line_reservation_address(PS3_HLE_PARAMS);
uint64_t sys_ppu_thread_once(PS3_HLE_PARAMS);  // r3 control word, r4 init descriptor
uint64_t sys_prx_exitspawn_with_level(PS3_HLE_PARAMS);
uint64_t sys_prx_get_module_id_by_name(PS3_HLE_PARAMS);
uint64_t sys_get_random_number(PS3_HLE_PARAMS);
uint64_t sys_process_get_paramsfo(PS3_HLE_PARAMS);
