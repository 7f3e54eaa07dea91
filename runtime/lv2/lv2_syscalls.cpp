// The lv2 system-call table, its registration, and the calls that belong to
// no object family (process, TTY read and write, open PSID, USB events).
#include "runtime/lv2/lv2_syscalls.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/core/hle_registry.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/hle/fs/sys_fs.h"
#include "runtime/hle/gcm/sys_rsx.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/spurs/cellSpurs.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/spu/sys_spu.h"

lv2_syscall_fn g_lv2_syscalls[LV2_SYSCALL_SLOTS];
uint32_t g_ps3_sdk_version = 0x00350001;
void (*g_lv2_registrar_trace)(const char* name) = nullptr;

namespace {

void lv2_row_spu_image_import(ppu_context* ctx) { ctx->gpr[3] = (uint64_t)sys_spu_image_import_handler(ctx); }
void lv2_row_spu_image_open(ppu_context* ctx) { ctx->gpr[3] = (uint64_t)sys_spu_image_open_handler(ctx); }

// ---- LV2_ERRDBG ----

bool errdbg(void) {
    static const bool on = PS3_SWITCH("LV2_ERRDBG");
    return on;
}

std::atomic<uint64_t> s_err_keys[64];
std::atomic<uint32_t> s_err_count{0};

void log_failure(uint32_t number, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t result, uint32_t lr) {
    uint64_t key = (uint64_t)number << 32 | result;
    uint32_t known = s_err_count.load(std::memory_order_acquire);
    if (known > 64) known = 64;
    for (uint32_t i = 0; i < known; i++)
        if (s_err_keys[i].load(std::memory_order_relaxed) == key) return;
    uint32_t slot = s_err_count.fetch_add(1, std::memory_order_acq_rel);
    if (slot >= 64) return;
    s_err_keys[slot].store(key, std::memory_order_relaxed);
    fprintf(stderr, "[lv2err] syscall %u(r3=0x%08X r4=0x%08X r5=0x%08X) -> 0x%08X lr=0x%08X\n", number, a3, a4, a5,
            result, lr);
}

// ---- Registration ----

struct registrar {
    const char* name;
    void (*fn)(lv2_syscall_fn* table);
};

const registrar k_registrars[] = {
    {"sys_ppu_thread_init", sys_ppu_thread_init}, {"sys_mutex_init", sys_mutex_init},
    {"sys_cond_init", sys_cond_init},             {"sys_semaphore_init", sys_semaphore_init},
    {"sys_rwlock_init", sys_rwlock_init},         {"sys_timer_init", sys_timer_init},
    {"sys_event_init", sys_event_init},           {"sys_memory_init", sys_memory_init},
    {"sys_vm_init", sys_vm_init},                 {"sys_fs_init", sys_fs_init},
    {"sys_rsx_init", sys_rsx_init},               {"sys_raw_spu_init", sys_raw_spu_init},
};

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

// FNV-1a over a string, from a given starting value.
uint32_t fnv1a(const char* s, uint32_t h) {
    for (; *s; s++) h = (h ^ (uint8_t)*s) * 0x01000193u;
    return h;
}

// Up to 8 hexadecimal digits, stopping at the first other character.
uint32_t hex8(const char* s) {
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = (uint32_t)(c - '0');
        else if (c >= 'a' && c <= 'f') d = (uint32_t)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = (uint32_t)(c - 'A' + 10);
        else break;
        v = v << 4 | d;
    }
    return v;
}

}  // namespace

int64_t lv2_syscall_unimplemented(ppu_context* ctx) {
    uint32_t n = (uint32_t)ctx->gpr[11];
    fprintf(stderr, "[LV2] unimplemented syscall %u (0x%X)\n", n, n);
    return LV2_ENOSYS;
}

void lv2_register_all_syscalls(lv2_syscall_fn* table) {
    for (uint32_t i = 0; i < LV2_SYSCALL_SLOTS; i++) table[i] = lv2_syscall_unimplemented;
    table[1] = sys_process_getpid_handler;
    table[3] = sys_process_exit_handler;
    table[25] = sys_process_get_sdk_version_handler;
    table[14] = sys_process_is_spu_lock_line_reservation_address;
    for (const registrar& r : k_registrars) {
        if (g_lv2_registrar_trace) g_lv2_registrar_trace(r.name);
        r.fn(table);
    }
    table[402] = sys_tty_read;
    table[403] = sys_tty_write;
    table[988] = sys_tty_write;
    table[872] = sys_ss_get_open_psid_handler;
    table[25] = sys_process_get_sdk_version_handler;
    table[540] = sys_usbd_receive_event_handler;
    for (const spu_slot& s : k_spu_slots) table[s.number] = s.fn;
    g_spu_out_mbox_hook = compat_spu_out_mbox_deliver;
    g_spu_user_event_hook = spu_deliver_user_event;
    g_spu_stop_hook = spu_service_stop;
}

void lv2_init_syscalls(void) {
    lv2_register_all_syscalls(g_lv2_syscalls);
    ps3_hle_register_ctx(ps3_compute_nid("sys_spu_image_import"), "sys_spu_image_import", lv2_row_spu_image_import);
    ps3_hle_register_ctx(ps3_compute_nid("sys_spu_image_open"), "sys_spu_image_open", lv2_row_spu_image_open);
}

int lv2_try_syscall(ppu_context* ctx) {
    uint32_t number = (uint32_t)ctx->gpr[11];
    if (number >= LV2_SYSCALL_SLOTS) return 0;
    lv2_syscall_fn fn = g_lv2_syscalls[number];
    if (!fn || fn == lv2_syscall_unimplemented) return 0;
    uint32_t a3 = (uint32_t)ctx->gpr[3], a4 = (uint32_t)ctx->gpr[4], a5 = (uint32_t)ctx->gpr[5];
    int64_t result = fn(ctx);
    ctx->gpr[3] = (uint64_t)result;
    if ((uint32_t)result && errdbg()) log_failure(number, a3, a4, a5, (uint32_t)result, (uint32_t)ctx->lr);
    return 1;
}

// ---- Calls of no family ----

int64_t sys_process_getpid_handler(ppu_context* ctx) {
    uint32_t pid = sys_process_getpid();
    ctx->gpr[3] = pid;
    return pid;
}

int64_t sys_process_exit_handler(ppu_context* ctx) { sys_process_exit((int32_t)ctx->gpr[3]); }

int64_t sys_process_is_spu_lock_line_reservation_address(ppu_context* ctx) {
    int64_t rc = lv2_spu_lock_line_classify(lv2_arg32(ctx, 0), lv2_arg(ctx, 1));
    ctx->gpr[3] = (uint64_t)rc;
    return rc;
}

int64_t sys_process_get_sdk_version_handler(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 1);
    int64_t rc = LV2_EFAULT;
    if (out) {
        const char* v = ps3_env_text("PS3_SDK_VERSION");
        uint32_t version = v && *v ? (uint32_t)strtoul(v, nullptr, 0) : g_ps3_sdk_version;
        lv2_out_u32(out, version);
        rc = LV2_OK;
    }
    ctx->gpr[3] = (uint64_t)rc;
    return rc;
}

int64_t sys_tty_read(ppu_context* ctx) {
    lv2_out_u32(lv2_arg(ctx, 3), 0);
    return LV2_OK;
}

// The system-call entry answers the TTY writes itself; this handler fills
// their slots with the plain behaviour: the text inside guest memory to
// standard output, the requested length to the out-pointer.
int64_t sys_tty_write(ppu_context* ctx) {
    uint64_t buf = lv2_arg(ctx, 1), out = lv2_arg32(ctx, 3);
    uint32_t len = lv2_arg32(ctx, 2);
    uint64_t n = len > 16384 ? 16384 : len;
    uint64_t limit = vm_base ? vm_limit() : 0;
    if (buf >= limit) n = 0;
    else if (n > limit - buf) n = limit - buf;
    if (n) {
        fwrite(vm_host_range(buf, n), 1, n, stdout);
        fflush(stdout);
    }
    lv2_out_u32(out, len);
    return LV2_OK;
}

int64_t sys_usbd_receive_event_handler(ppu_context* ctx) {
    for (int i = 1; i <= 3; i++) lv2_out_u64(lv2_arg(ctx, i), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return LV2_OK;
}

int64_t sys_ss_get_open_psid_handler(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0);
    ctx->gpr[3] = 0;
    if (!out) return LV2_OK;
    uint32_t w[4] = {0, 0, 0, 0};
    const char* psid = ps3_env_text("PS3_OPEN_PSID");
    if (psid && strlen(psid) >= 32) {
        for (int i = 0; i < 4; i++) {
            w[i] = hex8(psid + 8 * i);
        }
    } else if (const char* id = np_psnr_identity(); id && *id) {
        w[0] = fnv1a(id, 0x811C9DC5u);
        for (int i = 1; i < 4; i++) w[i] = fnv1a(id, w[i - 1] ^ 0x9E3779B9u);
    }
    for (int i = 0; i < 4; i++) lv2_out_u32(out + 4 * i, w[i]);
    return LV2_OK;
}
