// The sysPrxForUser firmware library: registration and small services. Its
// other entry points live beside it: the SPU image import
// (sysPrxForUser_spu), lightweight mutexes
// (sys_lwmutex), the C library (sys_libc), interrupt tags (sys_interrupt) and
// the guest heap (guest_heap).
#include "runtime/lv2/sysPrxForUser.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/spin.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/diag_install.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_libc.h"
#include "runtime/lv2/sys_lwmutex.h"
#include "runtime/lv2/sys_ppu_thread.h"
#include "runtime/lv2/sys_time.h"

// Implements firmware services for guest code: process exit, thread-local storage, spinlocks,
// run-once initialisers, memory ids and a small guest allocator. ppu_sysprx_register enters the
// context handlers in the registry under ids computed from their names, along with the rows of
// other libraries reached through s_libraries, so that record must be installed first. Context
// handlers take arguments from r3 up and leave results in r3; the others take eight integers and
// return theirs. Allocation counters, memory ids and lock owners are atomics, while the run-once
// records are guarded by s_slot_lock.
#define PS3_HLE_LIBRARY "sysPrxForUser"

uint32_t g_sys_process_exit_code = 0;
uint32_t g_sys_process_exit_called = 0;
void (*g_sysprx_register_hook)(const char*) = nullptr;

namespace {

// Serves only as an identity to compare and print; it is unrelated to the guest's thread id.
uint64_t host_thread_id(void) { return (uint64_t)pthread_self(); }

// A bump allocator over [next, end): aligned blocks, never given back. 0, and
// nothing taken, when the block would pass the end.
uint32_t bump_take(std::atomic<uint32_t>* next, uint64_t size, uint64_t align, uint32_t end) {
    // The sums are done in 64 bits so that a huge size cannot wrap below the end. align must be a
    // power of two for the mask to work: from 0x1001, size 0x20 and align 16 give start 0x1010 and
    // stop 0x1030.
    uint32_t cur = next->load(std::memory_order_relaxed);
    for (;;) {
        uint64_t start = ((uint64_t)cur + align - 1) & ~(align - 1);
        uint64_t stop = start + size;
        if (stop > end) return 0;
        // A failed exchange reloads cur with the value another thread stored, so the next round
        // recomputes the block from there and no two callers get the same bytes.
        if (next->compare_exchange_weak(cur, (uint32_t)stop, std::memory_order_relaxed)) return (uint32_t)start;
    }
}

}  // namespace

// ---- process ----------------------------------------------------------------

uint32_t sys_process_getpid(void) { return 1001; }

// Never returns to its caller. The exit code and flag are stored before anything else, so they are
// set even when COMPAT_NOEXIT parks the thread.
void sys_process_exit(int32_t code) {
    g_sys_process_exit_code = (uint32_t)code;
    g_sys_process_exit_called = 1;
    printf("[sysPrxForUser] sys_process_exit(code=%d)\n", code);
    if (PS3_SWITCH("COMPAT_NOEXIT")) {
        printf("[sysPrxForUser] sys_process_exit IGNORED (COMPAT_NOEXIT) -- parking thread\n");
        fflush(stdout);
        for (;;) sleep(1);
    }
    // SPU host threads end before the process does.
    lv2_upper()->spu_shutdown(lv2_upper()->user);
    // _exit keeps the guest's own exit handlers from running a second time;
    // the runtime's dumps would otherwise be lost with the exit handlers.
    ps3_diag_exit_dumps();
    // _exit does not flush stdio buffers, so text still held there, the dumps' included, would be
    // lost without these two calls.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

uint64_t hle_sys_process_exit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    sys_process_exit((int32_t)r3);
}

uint64_t hle_sys_process_getpid(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return sys_process_getpid();
}

// Reports zero objects whatever class is asked for; a null out-pointer is skipped and the call
// still succeeds.
uint64_t sys_process_get_number_of_object(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    if (r4) vm_hle_write32((uint32_t)r4, 0);
    return 0;
}

// Accepts every address, unlike system call 14, which asks the upper layer's classifier.
uint64_t hle_sys_process_is_spu_lock_line_reservation_address(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                              uint64_t, uint64_t, uint64_t) {
    return 0;
}

void sys_process_is_stack(ppu_context* ctx) {
    // The mask keeps the top seven bits, so 0x0E000000 to 0x0FFFFFFF counts as stack: 0x0FABC000
    // gives 1 and 0x10000000 gives 0. The range also covers the areas where TLS blocks and
    // gcm_guest_alloc blocks begin.
    ctx->gpr[3] = ((uint32_t)ctx->gpr[3] & 0xFE000000u) == 0x0E000000u ? 1 : 0;
}

// Shared by registry rows that only need to report success; it does no other work, so the map,
// unmap and free rows using it change no state.
void crt_ok(ppu_context* ctx) { ctx->gpr[3] = 0; }

void sys_time_get_system_time(ppu_context* ctx) { ctx->gpr[3] = sys_time_monotonic_us(); }

// ---- thread-local storage -----------------------------------------------------

namespace {

// Blocks grow from 0x0E000000 towards the GCM allocator's area.
std::atomic<uint32_t> s_tls_next{SYS_TLS_BASE};

}  // namespace

// Rewinds the counter without clearing memory. Later blocks reuse the same addresses, so no guest
// thread may still be using its TLS block.
void sys_initialize_tls_reset(void) { s_tls_next.store(SYS_TLS_BASE, std::memory_order_relaxed); }

// Takes the TLS image address in r4, its stored size in r5 and its full size in r6, builds a new
// block and points r13 into it. When the area is full r13 is left alone and r3 carries ENOMEM.
void sys_initialize_tls(ppu_context* ctx) {
    uint64_t image = (uint32_t)ctx->gpr[4];
    uint64_t filesz = (uint32_t)ctx->gpr[5];
    uint64_t memsz = (uint32_t)ctx->gpr[6];
    // The full size rounded up to 4 KB, plus 0x8000: a memsz of 0x1234 reserves 0xA000, and 0
    // still reserves 0x8000. Since each reservation is a multiple of 4 KB, the blocks stay
    // page-aligned although bump_take is given an alignment of 1.
    uint64_t reserve = (memsz + 0x8FFF) & ~0xFFFull;
    uint32_t block = bump_take(&s_tls_next, reserve, 1, GCM_GUEST_ALLOC_BASE);
    if (!block) {
        fprintf(stderr, "[crt] sys_initialize_tls: no room for 0x%llX bytes of TLS\n", (unsigned long long)memsz);
        ctx->gpr[3] = (uint64_t)cell_ctx_code(CELL_ENOMEM);
        return;
    }
    // The image never fills more than the block holds.
    uint64_t copy = filesz < reserve ? filesz : reserve;
    if (image && copy) {
        const uint8_t* src = vm_host_range(image, copy);
        if (src) memmove(vm_base + block, src, copy);
    }
    // The part of the block beyond the stored image must start out as zero. The test also keeps
    // the unsigned subtraction from wrapping when filesz is the larger.
    if (memsz > filesz) vm_fill_guest((uint64_t)block + filesz, 0, memsz - filesz);
    // The thread pointer sits 0x7000 bytes into the block, so a block at 0x0E000000 gives r13 =
    // 0x0E007000.
    uint32_t tp = block + 0x7000;
    ctx->gpr[13] = tp;
    ctx->gpr[3] = 0;
    fprintf(stderr, "[crt] sys_initialize_tls: block 0x%08X, r13=0x%08X (seg 0x%X+%u, mem %u)\n", block, tp,
            (uint32_t)image, (uint32_t)filesz, (uint32_t)memsz);
}

// ---- spinlocks ------------------------------------------------------------------

namespace {

constexpr uint32_t k_spin_owners = 64;
// Best-effort record of who holds which lock, for the stuck report only.
struct spin_owner {
    std::atomic<uint32_t> ea;
    std::atomic<uint64_t> tid;
};
spin_owner s_spin_owner[k_spin_owners];
ps3_cap s_cap_spin_stuck;

const uint32_t k_spin_held = vm_bswap32(1);  // big-endian 1 in host order

// The lock word in host memory; null for an address that is 0, not aligned
// or outside guest memory.
uint32_t* spin_word(uint64_t ea) {
    uint32_t a = (uint32_t)ea;
    if (!a || (a & 3)) return nullptr;
    return vm_host_ptr<uint32_t>(a);
}

// An exchange rather than a compare: a failed try writes the held value over a word that was
// already non-zero, so the lock stays held and its holder is not disturbed.
bool spin_try(uint32_t* w) { return __atomic_exchange_n(w, k_spin_held, __ATOMIC_ACQ_REL) == 0; }

// Takes the first entry that is free or already names this lock. When all 64 are in use nothing is
// recorded, which affects the stuck report but not the locking.
void spin_note_owner(uint32_t ea) {
    for (spin_owner& o : s_spin_owner) {
        uint32_t cur = o.ea.load(std::memory_order_relaxed);
        if (cur == 0 || cur == ea) {
            o.tid.store(host_thread_id(), std::memory_order_relaxed);
            o.ea.store(ea, std::memory_order_relaxed);
            return;
        }
    }
}

uint64_t spin_owner_of(uint32_t ea) {
    for (spin_owner& o : s_spin_owner)
        if (o.ea.load(std::memory_order_relaxed) == ea) return o.tid.load(std::memory_order_relaxed);
    return 0;
}

// An entry with address 0 is free again; its tid may stay stale because lookups go by address.
void spin_clear_owner(uint32_t ea) {
    for (spin_owner& o : s_spin_owner) {
        if (o.ea.load(std::memory_order_relaxed) == ea) {
            o.ea.store(0, std::memory_order_relaxed);
            return;
        }
    }
}

void spin_stuck_report(uint32_t ea, const ppu_context* ctx) {
    // At most eight reports are printed, so a program with many stuck locks does not flood the
    // log.
    if (!ps3_cap_first(&s_cap_spin_stuck, 8)) return;
    uint64_t holder = spin_owner_of(ea), me = host_thread_id();
    const char* why = holder == me ? "  <== SELF-DEADLOCK: this thread already holds it"
                      : !holder    ? "  (holder unknown -- released without us seeing it?)"
                                   : "";
    fprintf(stderr, "[spinlock] STUCK on 0x%08X after 200k spins: guest lr=0x%08X, held by tid %lu, this is tid %lu%s\n",
            ea, (uint32_t)ctx->lr, (unsigned long)holder, (unsigned long)me, why);
}

}  // namespace

void sys_spinlock_initialize(ppu_context* ctx) {
    // Writes the free state whatever the word held before, so it must not be called on a lock in
    // use.
    if (uint32_t* w = spin_word(ctx->gpr[3])) __atomic_exchange_n(w, 0u, __ATOMIC_ACQ_REL);
}

// Waits without limit. An address spin_word refuses returns at once with no lock taken, and r3 is
// left as it was in either case.
void sys_spinlock_lock(ppu_context* ctx) {
    uint32_t* w = spin_word(ctx->gpr[3]);
    if (!w) return;
    uint32_t ea = (uint32_t)ctx->gpr[3];
    for (uint64_t retries = 0; !spin_try(w);) {
        // The first 64 failures spin on the processor for locks held briefly; after that the
        // thread yields, so that a holder waiting for a host core can run and release the lock.
        if (retries < 64) ps3_cpu_relax();
        else sched_yield();
        // Equality makes each waiting call report at most once, at its 200000th failure; it then
        // goes on waiting.
        if (++retries == 200000) spin_stuck_report(ea, ctx);
    }
    spin_note_owner(ea);
}

void sys_spinlock_trylock(ppu_context* ctx) {
    uint32_t* w = spin_word(ctx->gpr[3]);
    // A lock that is held and an address that cannot be used both answer EBUSY.
    if (!w || !spin_try(w)) {
        ctx->gpr[3] = (uint64_t)cell_ctx_code(CELL_EBUSY);
        return;
    }
    // Must come before r3 is overwritten, since r3 still holds the lock's address here.
    spin_note_owner((uint32_t)ctx->gpr[3]);
    ctx->gpr[3] = 0;
}

void sys_spinlock_unlock(ppu_context* ctx) {
    uint32_t* w = spin_word(ctx->gpr[3]);
    if (!w) return;
    // The record goes before the word is released. The other way round, the next holder could
    // record itself in between and have its own entry wiped.
    spin_clear_owner((uint32_t)ctx->gpr[3]);
    __atomic_exchange_n(w, 0u, __ATOMIC_ACQ_REL);
}

// ---- threads --------------------------------------------------------------------

void sys_ppu_thread_get_id(ppu_context* ctx) {
    uint32_t out = (uint32_t)ctx->gpr[3];
    // A context whose tid is 0 reports 0x7FFFFFFE, so the guest never receives 0 as its own id.
    if (out) vm_hle_write64(out, ctx->tid ? ctx->tid : 0x7FFFFFFE);
    ctx->gpr[3] = 0;
}

void hle_ppu_thread_create(ppu_context* ctx) { ctx->gpr[3] = (uint64_t)sys_ppu_thread_create(ctx); }

void hle_ppu_thread_exit(ppu_context* ctx) { ctx->gpr[3] = (uint64_t)sys_ppu_thread_exit(ctx); }

namespace {

// Initialisers running now, by control word: a second caller of the same
// word waits until the first one's initialiser has returned.
constexpr uint32_t k_once_running_max = 64;
// A record is free when ctrl is 0, which is why sys_ppu_thread_once refuses a null control word
// and finds a free record with once_find(0). Both fields are guarded by s_slot_lock.
struct once_run {
    uint32_t ctrl;
    uint64_t host;
};
std::mutex s_slot_lock;
std::condition_variable s_once_done;
once_run s_once_running[k_once_running_max];
ps3_cap s_cap_once;

once_run* once_find(uint32_t ctrl) {
    for (once_run& r : s_once_running)
        if (r.ctrl == ctrl) return &r;
    return nullptr;
}

// Clears the running record on every way out of the initialiser, a thread
// exit unwinding through it included.
struct once_guard {
    once_run* run;
    ~once_guard() {
        // A null run means this call started no initialiser or found no free record, so there is
        // nothing to clear and nobody to wake.
        if (!run) return;
        std::lock_guard<std::mutex> lock(s_slot_lock);
        // Cleared under the lock and before the wake-up, so a waiter that checks its condition
        // again sees the initialiser as finished.
        run->ctrl = 0;
        s_once_done.notify_all();
    }
};

}  // namespace

// Runs the guest initialiser at r4 once for the control word at r3. The word is tested and set
// under s_slot_lock, so of several simultaneous callers one runs it and the others wait for its
// record to go. A null control word answers EINVAL.
uint64_t sys_ppu_thread_once(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t ctrl = (uint32_t)r3, init = (uint32_t)r4;
    if (!ctrl) return cell_plain_code(CELL_EINVAL);
    once_guard guard{nullptr};
    {
        std::unique_lock<std::mutex> lock(s_slot_lock);
        if (vm_read32(ctrl) != 0) {
            // Done, or running: wait for the initialiser unless it is this
            // thread's own (a nested call would otherwise wait for itself).
            s_once_done.wait(lock, [&] {
                // Looked up afresh at each wake-up, because s_once_done is shared by all control
                // words and a freed record may by then belong to another one.
                once_run* r = once_find(ctrl);
                return !r || r->host == host_thread_id();
            });
            return 0;
        }
        // The word is marked before the initialiser runs, not after; this is what sends a second
        // or nested caller into the branch above. It stays marked even when there is no
        // initialiser to run.
        vm_hle_write32(ctrl, 1);
        if (!init || !g_ps3_guest_caller) return 0;
        // With all 64 records taken the initialiser still runs, but later callers find no record
        // and return without waiting for it.
        if (once_run* r = once_find(0)) {
            *r = {ctrl, host_thread_id()};
            guard.run = r;
        }
    }
    if (ps3_cap_first(&s_cap_once, 8))
        printf("[sysPrxForUser] sys_ppu_thread_once: running init 0x%08X (ctrl 0x%08X)\n", init, ctrl);
    // Called with s_slot_lock released: the initialiser may call sys_ppu_thread_once itself, which
    // would otherwise block on the mutex its own thread holds.
    g_ps3_guest_caller(init, 0, 0, 0, 0, 0, 0, 0, 0);
    return 0;
}

// ---- memory-mapper stand-ins ------------------------------------------------------

namespace {

constexpr uint32_t k_mm_first_id = 0x1000;
constexpr uint32_t k_mm_sizes = 256;
std::atomic<uint32_t> s_mmapper_next_id{k_mm_first_id};
std::atomic<uint32_t> s_mm_sizes[k_mm_sizes];

// Ids are never reused. The first 256 have their size remembered: id 0x1005 uses entry 5, while
// 0x1100 is handed out with no size kept. No memory is reserved here.
uint32_t mmapper_take_id(uint32_t size) {
    uint32_t id = s_mmapper_next_id.fetch_add(1, std::memory_order_relaxed);
    if (id - k_mm_first_id < k_mm_sizes) s_mm_sizes[id - k_mm_first_id].store(size, std::memory_order_relaxed);
    return id;
}

}  // namespace

void hle_sys_mmapper_allocate_memory(ppu_context* ctx) {
    uint32_t size = (uint32_t)ctx->gpr[3], out = (uint32_t)ctx->gpr[5];
    uint32_t id = mmapper_take_id(size);
    if (PS3_SWITCH("PS3_MEMTRACE"))
        fprintf(stderr, "[mmapper] allocate_memory(size=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n", size,
                (unsigned long long)ctx->gpr[4], out, id);
    if (out) vm_hle_write32(out, id);
    ctx->gpr[3] = 0;
}

// Same as the plain allocation with the container id inserted in r4, which moves the flags to r5
// and the id pointer to r6. The container is traced but not charged.
void hle_sys_mmapper_allocate_memory_from_container(ppu_context* ctx) {
    uint32_t size = (uint32_t)ctx->gpr[3], cid = (uint32_t)ctx->gpr[4], out = (uint32_t)ctx->gpr[6];
    uint32_t id = mmapper_take_id(size);
    if (PS3_SWITCH("PS3_MEMTRACE"))
        fprintf(stderr, "[mmapper] alloc_from_container(size=0x%X cid=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n",
                size, cid, (unsigned long long)ctx->gpr[5], out, id);
    if (out) vm_hle_write32(out, id);
    ctx->gpr[3] = 0;
}

uint32_t ps3_mmapper_block_size(uint32_t id) {
    // An id below 0x1000 wraps to a very large unsigned number, so this one test rejects both
    // ends. A result of 0 means the size is unknown.
    if (id - k_mm_first_id >= k_mm_sizes) return 0;
    return s_mm_sizes[id - k_mm_first_id].load(std::memory_order_relaxed);
}

// ---- PRX queries, random numbers, parameters -----------------------------------------

uint64_t sys_prx_exitspawn_with_level(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op\n");
    return 0;
}

// No module is ever found: the name is only printed, the id at r5 is set to 0 when the pointer is
// given, and the answer is the unknown-module code.
uint64_t sys_prx_get_module_id_by_name(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    char name[256];
    printf("[sysPrxForUser] sys_prx_get_module_id_by_name('%s')\n", sys_guest_string((uint32_t)r3, name, sizeof name));
    if ((uint32_t)r5) vm_hle_write32((uint32_t)r5, 0);
    return cell_plain_code(CELL_PRX_ERROR_UNKNOWN_MODULE);
}

uint64_t sys_get_random_number(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!r3 || !r4) return cell_plain_code(CELL_EFAULT);
    // The whole range is resolved before the first byte is written, so a bad buffer fails with
    // EFAULT and is not partly filled.
    uint8_t* buf = vm_host_range(r3, r4);
    if (!buf) return cell_plain_code(CELL_EFAULT);
    uint64_t got = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A read may return fewer bytes than asked, so the loop continues from where it stopped.
        // When the device cannot be opened or a read gives nothing, rand() fills what is left and
        // the call still returns 0.
        while (got < r4) {
            ssize_t n = read(fd, buf + got, r4 - got);
            if (n <= 0) break;
            got += (uint64_t)n;
        }
        close(fd);
    }
    for (; got < r4; got++) buf[got] = (uint8_t)rand();
    return 0;
}

// Hands back 256 zero bytes instead of real parameters; a null address or one that cannot be
// filled answers EFAULT.
uint64_t sys_process_get_paramsfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!r3 || !vm_fill_guest(r3, 0, 256)) return cell_plain_code(CELL_EFAULT);
    return 0;
}

// ---- the small guest allocator -------------------------------------------------------

namespace {

// Grows from 0x0F800000; stops short of the main thread's stack, whose
// lowest byte is VM_MAIN_STACK_LOW.
std::atomic<uint32_t> s_gcm_bump{GCM_GUEST_ALLOC_BASE};

}  // namespace

uint32_t gcm_guest_alloc(uint32_t size, uint32_t align) {
    // Alignments below 16 are raised to 16, and larger ones must be powers of two. Sizes round up
    // to 16 as well, so 20 bytes take 32. The result is 0 when the block would reach past
    // VM_MAIN_STACK_LOW.
    uint64_t a = align > 16 ? align : 16;
    return bump_take(&s_gcm_bump, ((uint64_t)size + 15) & ~15ull, a, VM_MAIN_STACK_LOW);
}

// Blocks handed out earlier will be handed out again after this, so none of them may still be in
// use.
void gcm_guest_alloc_reset(void) { s_gcm_bump.store(GCM_GUEST_ALLOC_BASE, std::memory_order_relaxed); }

void gcm_guest_write32(uint32_t ea, uint32_t value) { vm_hle_write32(ea, value); }

// ---- registration -------------------------------------------------------------------

namespace {

void call_registrar(const char* name, void (*registrar)(void* user), void* user) {
    if (g_sysprx_register_hook) g_sysprx_register_hook(name);
    registrar(user);
}

void no_rows(void*) {}

// The default record, a null user and seven empty registrars, so registration can call every entry
// without testing for null.
const sysprx_library_hooks k_no_libraries = {nullptr, no_rows, no_rows, no_rows, no_rows, no_rows, no_rows, no_rows};
const sysprx_library_hooks* s_libraries = &k_no_libraries;

const sysprx_row k_spu_rows[] = {
    {"_sys_spu_image_import", "sys_spu_image_import", hle_sys_spu_image_import},
};

const sysprx_row k_service_rows[] = {
    {"sys_initialize_tls", "sys_initialize_tls", sys_initialize_tls},
    {"sys_time_get_system_time", "sys_time_get_system_time", sys_time_get_system_time},
    {"sys_process_is_stack", "sys_process_is_stack", sys_process_is_stack},
    {"_sys_process_atexitspawn", "_sys_process_atexitspawn", crt_ok},
    {"_sys_process_at_Exitspawn", "_sys_process_at_Exitspawn", crt_ok},
    {"sys_lwmutex_create", "sys_lwmutex_create", sys_lwmutex_create},
    {"sys_lwmutex_destroy", "sys_lwmutex_destroy", sys_lwmutex_destroy_counted},
    {"sys_lwmutex_lock", "sys_lwmutex_lock", sys_lwmutex_lock},
    {"sys_lwmutex_unlock", "sys_lwmutex_unlock", sys_lwmutex_unlock},
    {"sys_lwmutex_trylock", "sys_lwmutex_trylock", sys_lwmutex_trylock},
    {"sys_spinlock_initialize", "sys_spinlock_initialize", sys_spinlock_initialize},
    {"sys_spinlock_lock", "sys_spinlock_lock", sys_spinlock_lock},
    {"sys_spinlock_trylock", "sys_spinlock_trylock", sys_spinlock_trylock},
    {"sys_spinlock_unlock", "sys_spinlock_unlock", sys_spinlock_unlock},
    {"sys_lwcond_create", "sys_lwcond_create", sys_lwcond_create},
    {"sys_lwcond_destroy", "sys_lwcond_destroy", sys_lwcond_destroy},
    {"sys_lwcond_signal", "sys_lwcond_signal", sys_lwcond_signal},
    {"sys_lwcond_signal_all", "sys_lwcond_signal_all", sys_lwcond_signal_all},
    {"sys_lwcond_signal_to", "sys_lwcond_signal_to", sys_lwcond_signal_to},
    {"sys_lwcond_wait", "sys_lwcond_wait", sys_lwcond_wait},
    {"sys_ppu_thread_get_id", "sys_ppu_thread_get_id", sys_ppu_thread_get_id},
    {"sys_ppu_thread_create", "sys_ppu_thread_create", hle_ppu_thread_create},
    {"sys_ppu_thread_exit", "sys_ppu_thread_exit", hle_ppu_thread_exit},
    {"sys_mmapper_allocate_memory", "sys_mmapper_allocate_memory", hle_sys_mmapper_allocate_memory},
    {"sys_mmapper_allocate_memory_from_container", "sys_mmapper_allocate_memory_from_container",
     hle_sys_mmapper_allocate_memory_from_container},
    {"sys_mmapper_map_memory", "sys_mmapper_map_memory", crt_ok},
    {"sys_mmapper_unmap_memory", "sys_mmapper_unmap_memory", crt_ok},
    {"sys_mmapper_free_memory", "sys_mmapper_free_memory", crt_ok},
};

}  // namespace

void sysprx_register_rows(const sysprx_row* rows, size_t n) {
    // The registry id is computed from nid_of, while label is passed along as the name; changing
    // nid_of changes which guest import the row answers.
    for (size_t i = 0; i < n; i++) ps3_hle_register_ctx(ps3_compute_nid(rows[i].nid_of), rows[i].label, rows[i].fn);
}

void ppu_sysprx_library_hooks_install(const sysprx_library_hooks* hooks) {
    // The record is kept by pointer and must still exist when ppu_sysprx_register runs; null
    // brings back the empty one.
    s_libraries = hooks ? hooks : &k_no_libraries;
}

// The order of the calls matters, as rows for the same import may come from more than one library.
// The steps run through call_registrar are announced to g_sysprx_register_hook first; the others
// run unannounced.
void ppu_sysprx_register(void) {
    const sysprx_library_hooks* lib = s_libraries;
    lib->gcm_init_row(lib->user);
    sysprx_register_rows(k_spu_rows, sizeof k_spu_rows / sizeof k_spu_rows[0]);
    // Host sockets go in ahead of the offline stubs, so that they win.
    if (PS3_SWITCH("PS3_NET_ONLINE")) call_registrar("ps3_net_host_register", lib->net_host_register, lib->user);
    call_registrar("np_score_register_ctx", lib->np_score_register_ctx, lib->user);
    call_registrar("cellSaveData_register_ctx_handlers", lib->save_data_register, lib->user);
    call_registrar("avconf_register_ctx", lib->avconf_register, lib->user);
    lib->net_offline_rows(lib->user);
    lib->gcm_callback(lib->user);
    sysprx_register_rows(k_service_rows, sizeof k_service_rows / sizeof k_service_rows[0]);
}
