// The lv2 system-call table, its registration, and the calls that belong to
// no object family (process, TTY read and write, open PSID, USB events).
#include "runtime/lv2/lv2_syscalls.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/core/fnv.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/kernel_hooks.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/lv2/sys_mmapper.h"
#include "runtime/lv2/sys_ppu_thread.h"

// Routes guest system calls: lv2_register_all_syscalls fills the 1024-slot table, and
// lv2_try_syscall looks up the number in r11, runs the handler and leaves its result in r3. Calls
// owned by higher layers go through the s_upper record, which starts out idle, so the real record
// has to be installed before registration runs. The table and that pointer are plain globals
// without a lock and must be settled before guest threads start. The core reaches this code
// through k_core_hooks, whose adapters ignore the user pointer.
lv2_syscall_fn g_lv2_syscalls[LV2_SYSCALL_SLOTS];
uint32_t g_ps3_sdk_version = 0x00350001;
void (*g_lv2_registrar_trace)(const char* name) = nullptr;

namespace {

// ---- The layers above ----

void idle_table(void*, lv2_syscall_fn*) {}
void idle_rows(void*) {}
const char* idle_identity(void*) { return nullptr; }
int idle_dispatch(void*, uint32_t, uint32_t) { return 0; }
int idle_intr(void*, uint64_t) { return 0; }
void idle_note_image(void*, uint32_t, uint32_t) {}
// With no SPU runtime installed every address is refused, so call 14 answers EINVAL.
int64_t idle_classify(void*, uint32_t, uint64_t) { return LV2_EINVAL; }

void idle_spu_shutdown(void*) {}

// Filled by position, so the entries must keep the field order of lv2_upper_hooks: idle_table
// serves four registrars and idle_intr both interrupt queries. The last two entries are null, so a
// user of spurs_context or spu_task_start has to test them before calling.
const lv2_upper_hooks k_idle_upper = {nullptr,       idle_table,    idle_table, idle_table, idle_table,      idle_rows,
                                      idle_identity, idle_dispatch, idle_intr,  idle_intr,  idle_note_image, idle_classify,
                                      idle_spu_shutdown, nullptr,    nullptr};
const lv2_upper_hooks* s_upper = &k_idle_upper;

// These adapters have the signature k_registrars needs and read s_upper when they are called, so
// the constant list reaches whichever record is in force at registration.
void upper_fs_init(lv2_syscall_fn* table) { s_upper->sys_fs_init(s_upper->user, table); }
void upper_rsx_init(lv2_syscall_fn* table) { s_upper->sys_rsx_init(s_upper->user, table); }
void upper_raw_spu_init(lv2_syscall_fn* table) { s_upper->sys_raw_spu_init(s_upper->user, table); }

// ---- LV2_ERRDBG ----

bool errdbg(void) {
    // A function-local static: the switch is read on the first call and the answer then stays
    // fixed for the run.
    static const bool on = PS3_SWITCH("LV2_ERRDBG");
    return on;
}

// Keys of the failures already printed. s_err_count counts claims rather than stored keys, so it
// can run past 64.
std::atomic<uint64_t> s_err_keys[64];
std::atomic<uint32_t> s_err_count{0};

void log_failure(uint32_t number, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t result, uint32_t lr) {
    // The key joins call and result: call 5 failing with 0x80010005 gives 0x0000000580010005. The
    // same call failing with another code gets its own line, while different arguments or callers
    // do not.
    uint64_t key = (uint64_t)number << 32 | result;
    uint32_t known = s_err_count.load(std::memory_order_acquire);
    if (known > 64) known = 64;
    for (uint32_t i = 0; i < known; i++)
        if (s_err_keys[i].load(std::memory_order_relaxed) == key) return;
    // The increment hands each thread its own slot without a lock. Until the key is stored,
    // another thread can miss it and print the same failure again. Once 64 slots are claimed, new
    // failures are dropped silently.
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

// Run from top to bottom on one shared table, so where two registrars fill the same slot the later
// one prevails.
const registrar k_registrars[] = {
    {"sys_ppu_thread_init", sys_ppu_thread_init}, {"sys_mutex_init", sys_mutex_init},
    {"sys_cond_init", sys_cond_init},             {"sys_semaphore_init", sys_semaphore_init},
    {"sys_rwlock_init", sys_rwlock_init},         {"sys_timer_init", sys_timer_init},
    {"sys_event_init", sys_event_init},           {"sys_memory_init", sys_memory_init},
    {"sys_mmapper_init", sys_mmapper_init},       {"sys_vm_init", sys_vm_init},
    {"sys_fs_init", upper_fs_init},               {"sys_rsx_init", upper_rsx_init},
    {"sys_raw_spu_init", upper_raw_spu_init},
};

// Up to 8 hexadecimal digits, stopping at the first other character.
uint32_t hex8(const char* s) {
    // Each digit shifts the earlier ones up by four bits: "1A2x" goes 0x1, 0x1A, 0x1A2 and stops
    // at the x. The terminating zero of a short string stops the loop too, so nothing past it is
    // read.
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

// ---- The core's hooks ----

uint32_t hook_register_main(void*) { return ppu_thread_register_main(); }
uint32_t hook_callback_stack(void*) { return ppu_thread_callback_stack(); }
void hook_release_callback_stack(void*, uint32_t top) { ppu_thread_release_callback_stack(top); }
void hook_prof_stamp(void*, ppu_context* ctx, uint32_t fn) { ppu_prof_stamp(ctx, fn); }
std::atomic<uint32_t>* hook_prof_slot(void*, ppu_context* ctx) { return ppu_prof_slot(ctx); }
int hook_try_syscall(void*, ppu_context* ctx) { return lv2_try_syscall(ctx); }
int64_t hook_mmapper_allocate(void*, ppu_context* ctx) { return sys_mmapper_allocate_address(ctx); }
uint32_t hook_mmapper_block_size(void*, uint32_t id) { return ps3_mmapper_block_size(id); }
int64_t hook_mmapper_search(void*, uint32_t start, uint32_t size, uint32_t* addr) {
    return sys_mmapper_search_map_address(start, size, addr);
}

// Filled by position: a new entry must go where ppu_kernel_hooks declares its field.
const ppu_kernel_hooks k_core_hooks = {nullptr,          hook_register_main,    hook_callback_stack,
                                       hook_release_callback_stack,
                                       hook_prof_stamp,  hook_try_syscall,      hook_mmapper_allocate,
                                       hook_mmapper_block_size, hook_mmapper_search, hook_prof_slot};

}  // namespace

// The pointer is kept, not the contents, so the caller's record must stay alive as long as system
// calls can run.
void lv2_upper_hooks_install(const lv2_upper_hooks* hooks) { s_upper = hooks ? hooks : &k_idle_upper; }

const lv2_upper_hooks* lv2_upper(void) { return s_upper; }

void lv2_install_core_hooks(void) { ppu_kernel_hooks_install(&k_core_hooks); }

int64_t lv2_syscall_unimplemented(ppu_context* ctx) {
    uint32_t n = (uint32_t)ctx->gpr[11];
    fprintf(stderr, "[LV2] unimplemented syscall %u (0x%X)\n", n, n);
    return LV2_ENOSYS;
}

void lv2_register_all_syscalls(lv2_syscall_fn* table) {
    // Defaults go in first because a registrar need only write the slots it owns; lv2_try_syscall
    // later recognises the rest by this address.
    for (uint32_t i = 0; i < LV2_SYSCALL_SLOTS; i++) table[i] = lv2_syscall_unimplemented;
    table[1] = sys_process_getpid_handler;
    table[3] = sys_process_exit_handler;
    table[25] = sys_process_get_sdk_version_handler;
    table[14] = sys_process_is_spu_lock_line_reservation_address;
    for (const registrar& r : k_registrars) {
        if (g_lv2_registrar_trace) g_lv2_registrar_trace(r.name);
        r.fn(table);
    }
    // Set after the registrars, so these handlers replace anything a family put in the same slots.
    table[402] = sys_tty_read;
    table[403] = sys_tty_write;
    table[988] = sys_tty_write;
    table[872] = sys_ss_get_open_psid_handler;
    table[25] = sys_process_get_sdk_version_handler;
    table[540] = sys_usbd_receive_event_handler;
    // The SPU layer comes last and can therefore replace any slot filled above.
    s_upper->sys_spu_init(s_upper->user, table);
}

void lv2_init_syscalls(void) {
    lv2_register_all_syscalls(g_lv2_syscalls);
    s_upper->spu_image_rows(s_upper->user);
}

int lv2_try_syscall(ppu_context* ctx) {
    uint32_t number = (uint32_t)ctx->gpr[11];
    if (number >= LV2_SYSCALL_SLOTS) return 0;
    lv2_syscall_fn fn = g_lv2_syscalls[number];
    // Returning before r3 is touched lets the caller still answer the call itself, with its
    // arguments intact.
    if (!fn || fn == lv2_syscall_unimplemented) return 0;
    // Saved before the handler runs, since handlers may overwrite r3 and the failure log needs the
    // original arguments.
    uint32_t a3 = (uint32_t)ctx->gpr[3], a4 = (uint32_t)ctx->gpr[4], a5 = (uint32_t)ctx->gpr[5];
    int64_t result = fn(ctx);
    ctx->gpr[3] = (uint64_t)result;
    if ((uint32_t)result && errdbg()) log_failure(number, a3, a4, a5, (uint32_t)result, (uint32_t)ctx->lr);
    return 1;
}

// ---- Calls of no family ----

int64_t sys_process_getpid_handler(ppu_context* ctx) {
    uint32_t pid = sys_process_getpid();
    // Handlers that set r3 themselves leave the result in the context even when they are called
    // without lv2_try_syscall.
    ctx->gpr[3] = pid;
    return pid;
}

// sys_process_exit ends in _exit or in an endless sleep, so control does not come back here and
// there is no result to return.
int64_t sys_process_exit_handler(ppu_context* ctx) { sys_process_exit((int32_t)ctx->gpr[3]); }

int64_t sys_process_is_spu_lock_line_reservation_address(ppu_context* ctx) {
    int64_t rc = s_upper->spu_lock_line_classify(s_upper->user, lv2_arg32(ctx, 0), lv2_arg(ctx, 1));
    ctx->gpr[3] = (uint64_t)rc;
    return rc;
}

int64_t sys_process_get_sdk_version_handler(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 1);
    int64_t rc = LV2_EFAULT;
    if (out) {
        // An override wider than 32 bits is reported and replaced by the default instead of being
        // cut to its low word. The setting is looked up on every call that has an out-pointer.
        uint64_t version = ps3_env_u64("PS3_SDK_VERSION", g_ps3_sdk_version);
        if (version > 0xFFFFFFFFu) {
            ps3_switch_refused("PS3_SDK_VERSION", ps3_env_text("PS3_SDK_VERSION"),
                               "does not fit 32 bits; the default is used");
            version = g_ps3_sdk_version;
        }
        lv2_out_u32(out, (uint32_t)version);
        rc = LV2_OK;
    }
    ctx->gpr[3] = (uint64_t)rc;
    return rc;
}

// There is never any input: the count read is reported as 0 and the call succeeds.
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
    // The start is tested first so that limit - buf cannot wrap. With 16 bytes left below the
    // limit and len 100, 16 bytes are printed but 100 are still reported. Without guest memory the
    // limit is 0 and nothing is printed.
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
    // Zeroes the three outputs named by r4 to r6, then sleeps 20 ms, which keeps a guest that
    // polls in a loop from taking a whole host core.
    for (int i = 1; i <= 3; i++) lv2_out_u64(lv2_arg(ctx, i), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return LV2_OK;
}

int64_t sys_ss_get_open_psid_handler(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0);
    // Must follow the read of the out-pointer, which arrives in the same register.
    ctx->gpr[3] = 0;
    if (!out) return LV2_OK;
    uint32_t w[4] = {0, 0, 0, 0};
    const char* psid = ps3_env_text("PS3_OPEN_PSID");
    // 32 characters give four words of eight digits each; longer text is cut, and shorter text
    // counts as not set and falls through to the online identity.
    if (psid && strlen(psid) >= 32) {
        for (int i = 0; i < 4; i++) {
            w[i] = hex8(psid + 8 * i);
        }
    } else if (const char* id = s_upper->online_identity(s_upper->user); id && *id) {
        // Each further word hashes the same identity from a start value made of the word before,
        // so one identity gives the same four words on every run. With neither source the words
        // stay zero.
        w[0] = fnv1a32_str(FNV32_BASIS, id);
        for (int i = 1; i < 4; i++) w[i] = fnv1a32_str(w[i - 1] ^ 0x9E3779B9u, id);
    }
    for (int i = 0; i < 4; i++) lv2_out_u32(out + 4 * i, w[i]);
    return LV2_OK;
}
