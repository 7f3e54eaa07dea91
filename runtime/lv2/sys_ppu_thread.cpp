// PPU threads.
//
// Exit: sys_ppu_thread_exit throws a private exception that only the exit
// point catches, so every frame between them (the system-call entry's and the
// firmware dispatcher's guards, generated code, nested guest calls) unwinds
// normally. Nothing between a thread body and the kernel may swallow it with
// catch (...) or be noexcept.
//
// Slot life: a slot is freed only once its host body no longer uses it
// (host_active 0) and no joiner waits on it, so a slot is never reused while
// the previous thread can still touch it.
#include "runtime/lv2/sys_ppu_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host_signal_stack.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"

namespace {

enum : uint32_t {
    SLOT_FREE = 0,
    SLOT_RUNNING = 1,
    SLOT_ENDED = 2,     // waiting to be joined
    SLOT_DETACHED = 3,  // detached while running
};

struct ppu_thread_slot {
    uint32_t state;
    ppu_context context;  // owned by the running thread
    char name[64];
    int32_t priority;
    uint64_t exit_status;
    uint32_t joinable;
    uint32_t stack_base;
    uint32_t stack_size;
    uint32_t tls;  // thread pointer of the slot's TLS block, 0 for none
    uint64_t entry;
    std::atomic<uint32_t> prof_stamp;
    pthread_t host;
    uint32_t has_host;       // host handle neither joined nor detached
    uint32_t host_active;    // the host body still uses the slot
    uint32_t exit_recorded;  // sys_ppu_thread_exit stored the status
    uint32_t joiner;         // a join waits on the slot
    std::mutex join_mutex;
    std::condition_variable join_cond;
    uint32_t exited;  // under join_mutex
};

lv2_static_table<ppu_thread_slot, PPU_THREAD_SLOTS> s_ppu_threads_storage;
ppu_thread_slot* const g_ppu_threads = s_ppu_threads_storage.recs();
std::mutex s_table_lock;  // slot states, the stack area, every slot field but the context and stamp

// The thread-stack area: a bump pointer over the part never handed out and,
// below it, the runs given back (each a guard page and its stack, adjacent
// runs merged), sorted by address. Under the table lock.
struct stack_run {
    uint64_t start, end;
};
// The list is never destroyed: host threads may give callback stacks back
// while the process exits.
struct {
    uint64_t next, limit;
    std::vector<stack_run>& free;
} g_vm_stack_alloc = {VM_THREAD_STACKS_BASE, VM_RAW_SPU_BASE, *new std::vector<stack_run>()};

std::atomic<uint32_t> s_prof_main_pc{0};

thread_local uint32_t s_exit_armed = 0;

// Thrown by sys_ppu_thread_exit, caught only at the exit point.
struct ppu_thread_exit_unwind {};

std::atomic<void (*)(void)> s_exit_resets[8];
std::atomic<uint32_t> s_exit_reset_count{0};

uint64_t host_page(void) {
    static const uint64_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? (uint64_t)p : (uint64_t)4096;
    }();
    return page;
}

// A guard page and a stack of `size` bytes: its length in bytes.
uint64_t stack_span(uint64_t size) {
    uint64_t page = host_page();
    return page + (size + page - 1) / page * page;
}

// Under the table lock: the base of a guest stack of `size` bytes above a
// guard page, from the lowest run given back that holds it or else fresh from
// the area; 0 when the area is exhausted.
uint32_t carve_stack_locked(uint64_t size) {
    uint64_t page = host_page();
    uint64_t span = stack_span(size);
    uint64_t guard = 0;
    std::vector<stack_run>& free = g_vm_stack_alloc.free;
    for (size_t i = 0; i < free.size() && !guard; i++) {
        if (free[i].end - free[i].start < span) continue;
        guard = free[i].start;
        free[i].start += span;
        if (free[i].start == free[i].end) free.erase(free.begin() + (long)i);
    }
    if (!guard) {
        if (g_vm_stack_alloc.next + span > g_vm_stack_alloc.limit) return 0;
        guard = g_vm_stack_alloc.next;
        g_vm_stack_alloc.next += span;
    }
    vm_protect_pages(guard, page, VM_PAGES_GUARD);
    return (uint32_t)(guard + page);
}

// Under the table lock: gives the stack at `base` of `size` bytes and its
// guard page back to the area. Its pages are dropped, so they read as zero
// again, and the guard becomes plain memory until a stack is carved above it.
void release_stack_locked(uint32_t base, uint64_t size) {
    if (!base) return;
    uint64_t page = host_page();
    uint64_t start = base - page, end = start + stack_span(size);
    vm_protect_pages(start, page, VM_PAGES_ACCESSIBLE);
    if (uint8_t* p = vm_host_range(start, end - start)) madvise(p, end - start, MADV_DONTNEED);
    std::vector<stack_run>& free = g_vm_stack_alloc.free;
    size_t i = 0;
    while (i < free.size() && free[i].start < start) i++;
    free.insert(free.begin() + (long)i, {start, end});
    if (i + 1 < free.size() && free[i].end == free[i + 1].start) {
        free[i].end = free[i + 1].end;
        free.erase(free.begin() + (long)i + 1);
    }
    if (i > 0 && free[i - 1].end == free[i].start) {
        free[i - 1].end = free[i].end;
        free.erase(free.begin() + (long)i);
        i--;
    }
    // A run reaching the bump pointer goes back to the part never handed out.
    if (free[i].end == g_vm_stack_alloc.next) {
        g_vm_stack_alloc.next = free[i].start;
        free.erase(free.begin() + (long)i);
    }
}

// Under the table lock.
void clear_slot_locked(ppu_thread_slot* s) {
    s->state = SLOT_FREE;
    memset(&s->context, 0, sizeof s->context);
    memset(s->name, 0, sizeof s->name);
    s->priority = 0;
    s->exit_status = 0;
    s->joinable = 0;
    s->stack_base = 0;
    s->stack_size = 0;
    s->tls = 0;
    s->entry = 0;
    s->prof_stamp.store(0, std::memory_order_relaxed);
    s->has_host = 0;
    s->host_active = 0;
    s->exit_recorded = 0;
    s->joiner = 0;
    std::lock_guard<std::mutex> lk(s->join_mutex);
    s->exited = 0;
}

// Under the table lock: the slot's thread is gone for good; its stack goes
// back to the area, its TLS block to the window, and the slot is free.
void free_slot_locked(ppu_thread_slot* s) {
    release_stack_locked(s->stack_base, s->stack_size);
    ppu_tls_release(s->tls);
    clear_slot_locked(s);
}

// Under the table lock: the thread has ended; wakes its joiner.
void mark_exited_locked(ppu_thread_slot* s) {
    s->state = SLOT_ENDED;
    std::lock_guard<std::mutex> lk(s->join_mutex);
    s->exited = 1;
    s->join_cond.notify_all();
}

// The slot of a guest thread id, when in use; under the table lock.
ppu_thread_slot* slot_of_locked(uint64_t id) {
    if (id < 1 || id > PPU_THREAD_SLOTS) return nullptr;
    ppu_thread_slot* s = &g_ppu_threads[id - 1];
    return s->state != SLOT_FREE ? s : nullptr;
}

void copy_name_locked(ppu_thread_slot* s, uint64_t ea) {
    char name[64];
    lv2_in_cstr(ea, name, sizeof name);
    memcpy(s->name, name, sizeof name);
}

void report_thread_arg(uint64_t arg) {
    if (!ps3_env_text("PPU_THREADARG") || arg < 1 || arg > 0x4FFFFFFF) return;
    fprintf(stderr, "[THREADARG] arg=0x%08X [+0]=0x%08X this[+8]=0x%08X vtbl[+C]=0x%08X\n", (uint32_t)arg,
            lv2_in_u32(arg), lv2_in_u32(arg + 8), lv2_in_u32(arg + 12));
}

// Starts the slot's host thread, on a 256 MiB stack when the host grants it.
int start_host_thread_locked(ppu_thread_slot* s, uint64_t id) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, PPU_HOST_STACK_SIZE);
        if (rc == 0) rc = pthread_create(&s->host, &attr, ppu_host_thread_proc, s);
        pthread_attr_destroy(&attr);
    }
    if (rc == 0) return 0;
    fprintf(stderr, "[SYS] tid=%llu: no %zu MB host stack (%d), falling back to the default\n",
            (unsigned long long)id, (size_t)(PPU_HOST_STACK_SIZE >> 20), rc);
    return pthread_create(&s->host, nullptr, ppu_host_thread_proc, s);
}

}  // namespace

// ---- Exit point ----

bool ppu_thread_run_at_exit_point(void (*fn)(ppu_context*), ppu_context* ctx) {
    ppu_context* outer_ctx = g_active_ctx;
    ppu_fn outer_pending = g_trampoline_fn;
    uint32_t outer_armed = s_exit_armed;
    bool unwound = false;
    s_exit_armed = 1;
    try {
        fn(ctx);
    } catch (const ppu_thread_exit_unwind&) {
        unwound = true;
    }
    s_exit_armed = outer_armed;
    g_active_ctx = outer_ctx;
    g_trampoline_fn = outer_pending;
    uint32_t n = s_exit_reset_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; i++)
        if (void (*reset)(void) = s_exit_resets[i].load(std::memory_order_relaxed)) reset();
    return unwound;
}

uint32_t ppu_thread_exit_armed(void) { return s_exit_armed; }

void ppu_thread_set_exit_armed(uint32_t armed) { s_exit_armed = armed; }

void ppu_thread_add_exit_point_reset(void (*reset)(void)) {
    uint32_t i = s_exit_reset_count.load(std::memory_order_relaxed);
    if (i >= 8) return;
    s_exit_resets[i].store(reset, std::memory_order_relaxed);
    s_exit_reset_count.store(i + 1, std::memory_order_release);
}

// ---- Host body ----

namespace {

// Names a thread in the wait-span tracer's file from its slot's name. The
// tracer is called under the table lock, as a rename does, so that a rename
// racing with the thread's start never has its name overwritten by the old
// one. (The tracer's own lock is taken inside the table lock only; it never
// calls back into the kernel.)
void name_in_trace(uint64_t id, const ppu_thread_slot* s) {
    std::lock_guard<std::mutex> table(s_table_lock);
    ps3_ftrace_thread_name((uint32_t)id, s->name);
}

}  // namespace

void* ppu_host_thread_proc(void* arg) {
    ppu_thread_slot* s = static_cast<ppu_thread_slot*>(arg);
    host_signal_stack_install();
    ppu_context* ctx = &s->context;
    unsigned long long id = ctx->tid;
    // Every guest thread can hold a reservation, like the main one.
    ppu_resv_register(ctx);
    name_in_trace(id, s);
    fprintf(stderr, "[THREAD %llu] host thread started, entry=0x%08llX hosttid=%lu\n", id,
            (unsigned long long)s->entry, (unsigned long)gettid());
    if (!g_ppu_thread_entry_trampoline) {
        fprintf(stderr, "[THREAD %llu] g_ppu_thread_entry_trampoline is NULL \u2014 thread is a no-op!\n", id);
    } else {
        if (ppu_thread_run_at_exit_point(g_ppu_thread_entry_trampoline, ctx))
            fprintf(stderr, "[THREAD %llu] unwound out of sys_ppu_thread_exit\n", id);
        fprintf(stderr, "[THREAD %llu] entry RETURNED (r3=0x%llX) -- thread finished\n", id,
                (unsigned long long)ctx->gpr[3]);
        const lv2_upper_hooks* up = lv2_upper();
        if (up->intr_is_handler(up->user, id)) {
            fprintf(stderr, "[intr] thread %llu is an interrupt handler -- \n", id);
            while (up->intr_wait(up->user, id)) ppu_thread_run_at_exit_point(g_ppu_thread_entry_trampoline, ctx);
        }
    }
    std::lock_guard<std::mutex> table(s_table_lock);
    if (!s->exit_recorded) s->exit_status = ctx->gpr[3];
    s->host_active = 0;
    if (s->joinable) mark_exited_locked(s);
    else free_slot_locked(s);
    return nullptr;
}

// ---- System calls ----

int64_t sys_ppu_thread_create(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0), entry = lv2_arg(ctx, 1), arg = lv2_arg(ctx, 2), flags = lv2_arg(ctx, 5);
    uint64_t name_ea = lv2_arg(ctx, 6);
    int32_t priority = (int32_t)lv2_arg32(ctx, 3);
    uint32_t stack = lv2_arg32(ctx, 4);
    if (!lv2_out_ok(out, 8)) return LV2_EFAULT;
    if (stack == 0) stack = 0x100000;
    else if (stack <= 0x4000) stack = 0x4000;
    report_thread_arg(arg);

    std::lock_guard<std::mutex> table(s_table_lock);
    ppu_thread_slot* s = nullptr;
    for (uint32_t i = 0; i < PPU_THREAD_SLOTS && !s; i++)
        if (g_ppu_threads[i].state == SLOT_FREE) s = &g_ppu_threads[i];
    if (!s) return LV2_EAGAIN;
    clear_slot_locked(s);
    uint32_t base = carve_stack_locked(stack);
    if (!base) return LV2_ENOMEM;
    // Each thread has a TLS block of its own; none left refuses the thread.
    uint32_t tls = ppu_tls_block();
    if (!tls) {
        release_stack_locked(base, stack);
        return LV2_EAGAIN;
    }
    uint64_t id = (uint64_t)(s - g_ppu_threads) + 1;
    s->context.cia = entry;
    s->context.gpr[1] = (((uint64_t)base + stack) & ~15ull) - 48;
    s->context.gpr[2] = ctx->gpr[2];
    s->context.gpr[3] = arg;
    s->context.tid = id;
    s->state = SLOT_RUNNING;
    s->priority = priority;
    s->joinable = (uint32_t)(flags & 1);
    s->stack_base = base;
    s->stack_size = stack;
    s->tls = tls;
    s->context.gpr[13] = tls;
    s->entry = entry;
    if (name_ea) copy_name_locked(s, name_ea);
    lv2_out_u64(out, id);
    fprintf(stderr,
            "[SYS] sys_ppu_thread_create tid=%llu name=\"%s\" entry=0x%08llX arg=0x%llX stack=0x%X prio=%d "
            "flags=0x%llX\n",
            (unsigned long long)id, s->name, (unsigned long long)entry, (unsigned long long)arg, stack, priority,
            (unsigned long long)flags);

    if (ps3_env_text("COMPAT_NOHDLR") && entry >= 0x30000000 && entry <= 0x3003FFFF) {
        fprintf(stderr, "[SYS]   (suppressed libsre handler thread entry=0x%08llX)\n", (unsigned long long)entry);
        return LV2_OK;
    }
    s->host_active = 1;
    if (start_host_thread_locked(s, id) != 0) {
        free_slot_locked(s);
        return LV2_EAGAIN;
    }
    s->has_host = 1;
    if (!s->joinable) {
        pthread_detach(s->host);
        s->has_host = 0;
    }
    return LV2_OK;
}

int64_t sys_ppu_thread_exit(ppu_context* ctx) {
    uint64_t status = lv2_arg(ctx, 0), id = ctx->tid;
    fprintf(stderr, "[SYS] sys_ppu_thread_exit(tid=%llu status=%llu)\n", (unsigned long long)id,
            (unsigned long long)status);
    bool unwind = s_exit_armed && !ps3_env_text("PS3_NO_THREAD_EXIT_UNWIND");
    {
        std::lock_guard<std::mutex> table(s_table_lock);
        if (ppu_thread_slot* s = slot_of_locked(id)) {
            s->exit_status = status;
            s->exit_recorded = 1;
            // An unwinding thread is marked ended by its body, right after.
            if (!unwind && (id == 1 || s->joinable)) mark_exited_locked(s);
        }
    }
    if (unwind) {
        s_exit_armed = 0;
        throw ppu_thread_exit_unwind{};
    }
    return LV2_OK;
}

int64_t sys_ppu_thread_yield(ppu_context*) {
    sched_yield();
    return LV2_OK;
}

int64_t sys_ppu_thread_join(ppu_context* ctx) {
    uint64_t id = lv2_arg(ctx, 0), out = lv2_arg(ctx, 1);
    static ps3_cap cap;
    if (ps3_cap_first(&cap, 30)) fprintf(stderr, "[WAIT] ppu_thread_join(tid=%llu)\n", (unsigned long long)id);
    ppu_thread_slot* s;
    {
        std::lock_guard<std::mutex> table(s_table_lock);
        s = slot_of_locked(id);
        if (!s) return LV2_ESRCH;
        if (!s->joinable || s->state == SLOT_DETACHED || s->joiner) return LV2_EINVAL;
        // Waiting for one's own end would never return.
        if (id == ctx->tid) return LV2_EDEADLK;
        s->joiner = 1;
    }
    {
        std::unique_lock<std::mutex> lk(s->join_mutex);
        s->join_cond.wait(lk, [s] { return s->exited != 0; });
    }
    uint64_t status;
    pthread_t host{};
    bool has_host;
    {
        std::lock_guard<std::mutex> table(s_table_lock);
        status = s->exit_status;
        has_host = s->has_host;
        host = s->host;
        s->has_host = 0;
    }
    lv2_out_u64(out, status);
    if (has_host) pthread_join(host, nullptr);
    std::lock_guard<std::mutex> table(s_table_lock);
    free_slot_locked(s);
    return LV2_OK;
}

int64_t sys_ppu_thread_detach(ppu_context* ctx) {
    std::lock_guard<std::mutex> table(s_table_lock);
    ppu_thread_slot* s = slot_of_locked(lv2_arg(ctx, 0));
    if (!s) return LV2_ESRCH;
    // A joiner already waits on the slot and will free it.
    if (s->joiner) return LV2_EINVAL;
    s->joinable = 0;
    if (s == &g_ppu_threads[0]) return LV2_OK;  // the main thread's slot is never freed
    if (s->has_host) {
        pthread_detach(s->host);
        s->has_host = 0;
    }
    if (s->state == SLOT_ENDED && !s->host_active) free_slot_locked(s);
    else s->state = SLOT_DETACHED;
    return LV2_OK;
}

int64_t sys_ppu_thread_get_join_state(ppu_context* ctx) {
    uint32_t joinable;
    {
        std::lock_guard<std::mutex> table(s_table_lock);
        ppu_thread_slot* s = slot_of_locked(ctx->tid);
        joinable = s ? s->joinable : 0;
    }
    lv2_out_u32(lv2_arg(ctx, 0), joinable);
    return LV2_OK;
}

int64_t sys_ppu_thread_set_priority(ppu_context* ctx) {
    std::lock_guard<std::mutex> table(s_table_lock);
    ppu_thread_slot* s = slot_of_locked(lv2_arg(ctx, 0));
    if (!s) return LV2_ESRCH;
    s->priority = (int32_t)lv2_arg32(ctx, 1);
    return LV2_OK;
}

int64_t sys_ppu_thread_get_priority(ppu_context* ctx) {
    int32_t priority = 1000;
    {
        std::lock_guard<std::mutex> table(s_table_lock);
        if (ppu_thread_slot* s = slot_of_locked(lv2_arg(ctx, 0))) priority = s->priority;
    }
    lv2_out_u32(lv2_arg(ctx, 1), (uint32_t)priority);
    return LV2_OK;
}

int64_t sys_ppu_thread_get_stack_information(ppu_context* ctx) {
    uint32_t base = VM_THREAD_STACKS_BASE, size = PPU_CALLBACK_STACK_SIZE;
    {
        std::lock_guard<std::mutex> table(s_table_lock);
        if (ppu_thread_slot* s = slot_of_locked(ctx->tid)) {
            base = s->stack_base;
            size = s->stack_size;
        }
    }
    uint64_t out = lv2_arg(ctx, 0);
    lv2_out_u32(out, base);
    if (out) lv2_out_u32(out + 4, size);
    return LV2_OK;
}

int64_t sys_ppu_thread_rename(ppu_context* ctx) {
    {
        std::lock_guard<std::mutex> table(s_table_lock);
        ppu_thread_slot* s = slot_of_locked(lv2_arg(ctx, 0));
        if (!s) return LV2_ESRCH;
        uint64_t ea = lv2_arg(ctx, 1);
        if (!ea) return LV2_OK;
        copy_name_locked(s, ea);
        ps3_ftrace_thread_name((uint32_t)lv2_arg(ctx, 0), s->name);
    }
    return LV2_OK;
}

// ---- Host side ----

uint32_t ppu_thread_register_main(void) {
    std::lock_guard<std::mutex> table(s_table_lock);
    ppu_thread_slot* s = &g_ppu_threads[0];
    if (s->state == SLOT_FREE) {
        clear_slot_locked(s);
        strcpy(s->name, "main");
        s->context.tid = 1;
        s->state = SLOT_RUNNING;
    }
    ps3_ftrace_thread_name(1, "main");
    return 1;
}

uint32_t ppu_thread_callback_stack(void) {
    std::lock_guard<std::mutex> table(s_table_lock);
    uint32_t base = carve_stack_locked(PPU_CALLBACK_STACK_SIZE);
    return base ? base + PPU_CALLBACK_STACK_SIZE - 256 : 0;
}

void ppu_thread_release_callback_stack(uint32_t top) {
    if (!top) return;
    std::lock_guard<std::mutex> table(s_table_lock);
    release_stack_locked(top + 256 - PPU_CALLBACK_STACK_SIZE, PPU_CALLBACK_STACK_SIZE);
}

std::atomic<uint32_t>* ppu_prof_slot(ppu_context* ctx) {
    uintptr_t p = reinterpret_cast<uintptr_t>(ctx);
    uintptr_t first = reinterpret_cast<uintptr_t>(&g_ppu_threads[0].context);
    if (p >= first) {
        uintptr_t i = (p - first) / sizeof(ppu_thread_slot);
        if (i < PPU_THREAD_SLOTS && &g_ppu_threads[i].context == ctx) return &g_ppu_threads[i].prof_stamp;
    }
    return &s_prof_main_pc;
}

void ppu_prof_stamp(ppu_context* ctx, uint32_t fn) { ppu_prof_slot(ctx)->store(fn, std::memory_order_relaxed); }

uint32_t ppu_thread_prof_pc(uint32_t id) {
    if (id < 2 || id > PPU_THREAD_SLOTS) return 0;
    std::lock_guard<std::mutex> table(s_table_lock);
    ppu_thread_slot* s = &g_ppu_threads[id - 1];
    return s->state != SLOT_FREE ? s->prof_stamp.load(std::memory_order_relaxed) : 0;
}

uint64_t ppu_thread_cpu_us(void) { return 0; }

void sys_ppu_thread_init(lv2_syscall_fn* table) {
    {
        std::lock_guard<std::mutex> t(s_table_lock);
        // The stack area keeps its state: a stack carved before (a callback
        // stack, or that of a thread still running) may still be in use.
        for (uint32_t i = 0; i < PPU_THREAD_SLOTS; i++) clear_slot_locked(&g_ppu_threads[i]);
    }
    table[41] = sys_ppu_thread_create;
    table[42] = sys_ppu_thread_exit;
    table[43] = sys_ppu_thread_yield;
    table[44] = sys_ppu_thread_join;
    table[45] = sys_ppu_thread_detach;
    table[46] = sys_ppu_thread_get_join_state;
    table[47] = sys_ppu_thread_set_priority;
    table[48] = sys_ppu_thread_get_priority;
    table[49] = sys_ppu_thread_get_stack_information;
    table[56] = sys_ppu_thread_rename;
}
