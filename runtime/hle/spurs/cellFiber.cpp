// The cellFiberPpu firmware library: cooperative fibers on the guest thread
// that runs their scheduler.
//
// A fiber is a host coroutine (a ucontext on a 4 MiB host stack of its own)
// with a ppu_context of its own. cellFiberPpuRunFibers is the run loop: it
// switches into one fiber at a time and gets control back whenever that
// fiber waits, yields, joins, exits or returns. The guest's scheduler and
// fiber objects are only keys (their addresses); all state is here, under
// s_lock, and s_cv is broadcast on every change that may end a wait.
//
// One host thread runs the loop and all its fibers, so the thread's guest
// runtime state (the pending-call slot, the current context, the
// dispatchers' depth, whether a thread exit unwinds) is saved and restored
// at every switch: each stack sees its own. A fiber's guest code runs
// behind an exit point of its own: cellFiberPpuExit unwinds the fiber's
// stack to its start, and a guest thread exit inside a fiber is caught
// there too and made again on the run loop's stack, which then ends the
// thread as any exit does. No exception ever crosses from one stack to
// another.
#include <sys/mman.h>
#include <ucontext.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/ppu_thread_state.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/spurs/sync_lines.h"
#include "runtime/lv2/sys_ppu_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define FIBER_TSAN 1
#endif

#define PS3_HLE_LIBRARY "cellFiber"

namespace {

constexpr size_t k_host_stack = 4u << 20;
constexpr uint32_t k_attr_size = 256;
constexpr uint32_t k_min_stack = 1024;
constexpr uint64_t k_no_ctx_tid = 0x7FFF0000;

enum fiber_state : uint32_t { F_READY = 0, F_RUNNING = 1, F_WAITING = 2, F_JOINING = 3, F_EXITED = 4 };

// The stack a switch goes to, for the sanitizers.
struct host_stack_ref {
    const void* bottom = nullptr;
    size_t size = 0;
    void* tsan = nullptr;
};

struct fiber_sched {
    fiber_sched* next;
    uint32_t addr;
    uint32_t running;
    ucontext_t loop;
    host_stack_ref loop_stack;
};

struct fiber_rec {
    fiber_rec* next;
    fiber_sched* sched;
    uint32_t addr;
    uint32_t entry;
    uint32_t priority;
    uint32_t stack_addr;
    uint32_t stack_size;
    uint64_t arg;
    uint64_t seq;
    uint32_t state;
    uint32_t signal_pending;
    uint32_t join_target;
    uint32_t exit_code;
    ucontext_t uc;
    void* host_stack;
    host_stack_ref stack;
    ppu_context ctx;
    // The thread's runtime state of this fiber while it is switched out,
    // from its first run on.
    bool started;
    ppu_thread_state saved;
    uint32_t saved_armed;
    // A guest thread exit was made inside the fiber, with this status.
    bool thread_exit;
    uint64_t thread_exit_status;
};

std::mutex s_lock;
std::condition_variable& s_cv = *new std::condition_variable();
fiber_sched* s_scheds = nullptr;
fiber_rec* s_fibers = nullptr;
uint64_t s_seq = 0;
thread_local fiber_rec* t_cur = nullptr;

// Thrown by cellFiberPpuExit, caught only at the fiber's start.
struct fiber_exit_unwind {
    uint32_t code;
};

fiber_sched* sched_find_locked(uint32_t addr) {
    for (fiber_sched* s = s_scheds; s; s = s->next)
        if (s->addr == addr) return s;
    return nullptr;
}

fiber_rec* fiber_find_locked(uint32_t addr) {
    for (fiber_rec* f = s_fibers; f; f = f->next)
        if (f->addr == addr) return f;
    return nullptr;
}

void free_host_stack(fiber_rec* f) {
    if (f->host_stack) munmap(f->host_stack, k_host_stack);
    f->host_stack = nullptr;
#if FIBER_TSAN
    if (f->stack.tsan) __tsan_destroy_fiber(f->stack.tsan);
    f->stack.tsan = nullptr;
#endif
}

// ---- Switching ----

// Leaves the current stack for `to`'s context; returns when something
// switches back. `final` when the current stack is never resumed; the bounds
// of the stack that switched back are kept in `back` when it is given (a
// scheduler may run on another thread each time).
void switch_stack(ucontext_t* from, ucontext_t* to, const host_stack_ref& to_stack, bool final,
                  host_stack_ref* back = nullptr) {
#if FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(final ? nullptr : &fake, to_stack.bottom, to_stack.size);
#endif
#if FIBER_TSAN
    __tsan_switch_to_fiber(to_stack.tsan, 0);
#endif
    (void)to_stack;
    (void)final;
    (void)back;
    swapcontext(from, to);
#if FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, back ? &back->bottom : nullptr, back ? &back->size : nullptr);
#endif
}

// From inside fiber f: back to its scheduler's run loop.
void to_run_loop(fiber_rec* f, bool final = false) {
    switch_stack(&f->uc, &f->sched->loop, f->sched->loop_stack, final, &f->sched->loop_stack);
}

// Guest code of the fiber on the current thread: its entry through the
// thread trampoline, and cellFiberPpuExit unwinding to here.
void fiber_body(ppu_context* ctx) {
    fiber_rec* f = t_cur;
    try {
        g_ppu_thread_entry_trampoline(ctx);
        f->exit_code = (uint32_t)ctx->gpr[3];
    } catch (const fiber_exit_unwind& e) {
        f->exit_code = e.code;
    }
}

// Marks f exited and lets its joiners go on; under s_lock.
void exit_locked(fiber_rec* f, uint32_t code) {
    f->exit_code = code;
    f->state = F_EXITED;
    for (fiber_rec* j = s_fibers; j; j = j->next)
        if (j->state == F_JOINING && j->join_target == f->addr) j->state = F_READY;
}

void fiber_entry(unsigned lo, unsigned hi) {
    fiber_rec* f = (fiber_rec*)(((uintptr_t)hi << 32) | lo);
#if FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->sched->loop_stack.bottom, &f->sched->loop_stack.size);
#endif
    f->ctx.gpr[1] = (((uint64_t)f->stack_addr + f->stack_size) & ~0xFull) - 0x100;
    f->ctx.gpr[3] = f->arg;
    f->ctx.cia = f->entry;
    if (g_ppu_thread_entry_trampoline && ppu_thread_run_at_exit_point(fiber_body, &f->ctx)) {
        f->thread_exit = true;
        f->thread_exit_status = f->ctx.gpr[3];
        f->exit_code = (uint32_t)f->ctx.gpr[3];
    }
    {
        std::lock_guard<std::mutex> lk(s_lock);
        exit_locked(f, f->exit_code);
    }
    s_cv.notify_all();
    to_run_loop(f, true);
}

// From the run loop: runs f until it switches back. Called and returns with
// s_lock released.
void run_one(fiber_sched* s, fiber_rec* f) {
    ppu_thread_state loop_state = ppu_thread_state_save();
    uint32_t loop_armed = ppu_thread_exit_armed();
    ppu_thread_state_restore(f->saved);
    ppu_thread_set_exit_armed(f->saved_armed);
    t_cur = f;
#if FIBER_TSAN
    s->loop_stack.tsan = __tsan_get_current_fiber();
#endif
    switch_stack(&s->loop, &f->uc, f->stack, false);
    t_cur = nullptr;
    f->saved = ppu_thread_state_save();
    f->saved_armed = ppu_thread_exit_armed();
    ppu_thread_state_restore(loop_state);
    ppu_thread_set_exit_armed(loop_armed);
}

// The fiber of this scheduler to run next: the ready one of smallest
// priority, the earliest sequence among equals.
fiber_rec* pick_locked(fiber_sched* s, bool* all_exited) {
    fiber_rec* best = nullptr;
    *all_exited = true;
    for (fiber_rec* f = s_fibers; f; f = f->next) {
        if (f->sched != s) continue;
        if (f->state != F_EXITED) *all_exited = false;
        if (f->state != F_READY) continue;
        if (!best || f->priority < best->priority || (f->priority == best->priority && f->seq < best->seq)) best = f;
    }
    return best;
}

uint32_t zero_attr(uint64_t attr) {
    if (!attr) return CELL_FIBER_ERROR_NULL_POINTER;
    uint8_t* p = vm_host_range(attr, k_attr_size);
    if (!p) return CELL_FIBER_ERROR_NULL_POINTER;
    sync_lines_store(p, attr, nullptr, k_attr_size);
    return CELL_OK;
}

}  // namespace

uint64_t _cellFiberPpuInitialize(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return CELL_OK;
}

uint64_t _cellFiberPpuSchedulerAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                   uint64_t, uint64_t) {
    return zero_attr(attr);
}

uint64_t _cellFiberPpuAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    return zero_attr(attr);
}

uint64_t cellFiberPpuInitializeScheduler(uint64_t sched, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    const uint32_t addr = (uint32_t)sched;
    if (!addr) return CELL_FIBER_ERROR_NULL_POINTER;
    if (addr & 127) return CELL_FIBER_ERROR_ALIGN;
    std::lock_guard<std::mutex> lk(s_lock);
    if (sched_find_locked(addr)) return CELL_FIBER_ERROR_STAT;
    fiber_sched* s = new (std::nothrow) fiber_sched();
    if (!s) return CELL_FIBER_ERROR_NOMEM;
    s->addr = addr;
    s->next = s_scheds;
    s_scheds = s;
    return CELL_OK;
}

uint64_t cellFiberPpuFinalizeScheduler(uint64_t sched, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    const uint32_t addr = (uint32_t)sched;
    if (!addr) return CELL_FIBER_ERROR_NULL_POINTER;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        fiber_sched* s = sched_find_locked(addr);
        if (!s) return CELL_FIBER_ERROR_INVAL;
        if (s->running) return CELL_FIBER_ERROR_STAT;
        for (fiber_rec** link = &s_fibers; *link;) {
            fiber_rec* f = *link;
            if (f->sched != s) {
                link = &f->next;
                continue;
            }
            *link = f->next;
            free_host_stack(f);
            delete f;
        }
        for (fiber_sched** link = &s_scheds; *link; link = &(*link)->next)
            if (*link == s) {
                *link = s->next;
                break;
            }
        delete s;
    }
    s_cv.notify_all();
    return CELL_OK;
}

uint64_t cellFiberPpuCreateFiber(uint64_t sched, uint64_t fiber, uint64_t entry, uint64_t arg, uint64_t priority,
                                 uint64_t stack_addr, uint64_t stack_size, uint64_t) {
    if (!(uint32_t)sched || !(uint32_t)fiber || !(uint32_t)entry || !(uint32_t)stack_addr)
        return CELL_FIBER_ERROR_NULL_POINTER;
    if ((uint32_t)fiber & 127) return CELL_FIBER_ERROR_ALIGN;
    if ((uint32_t)stack_size < k_min_stack) return CELL_FIBER_ERROR_INVAL;
    fiber_rec* f = new (std::nothrow) fiber_rec();
    if (!f) return CELL_FIBER_ERROR_NOMEM;
    f->addr = (uint32_t)fiber;
    f->entry = (uint32_t)entry;
    f->priority = (uint32_t)priority;
    f->stack_addr = (uint32_t)stack_addr;
    f->stack_size = (uint32_t)stack_size;
    f->arg = arg;
    f->ctx.reservation = PPU_RESV_NONE;
    if (const ppu_context* creator = g_active_ctx) {
        f->ctx.gpr[13] = creator->gpr[13];
        f->ctx.tid = creator->tid;
    } else {
        f->ctx.tid = k_no_ctx_tid;
    }
    void* stack = mmap(nullptr, k_host_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED || getcontext(&f->uc) != 0) {
        if (stack != MAP_FAILED) munmap(stack, k_host_stack);
        delete f;
        return CELL_FIBER_ERROR_NOMEM;
    }
    // The lowest page stays without access: an overflow faults at once.
    mprotect(stack, 4096, PROT_NONE);
    f->host_stack = stack;
    f->stack.bottom = stack;
    f->stack.size = k_host_stack;
#if FIBER_TSAN
    f->stack.tsan = __tsan_create_fiber(0);
#endif
    f->uc.uc_stack.ss_sp = stack;
    f->uc.uc_stack.ss_size = k_host_stack;
    f->uc.uc_link = nullptr;
    const uintptr_t self = (uintptr_t)f;
    makecontext(&f->uc, (void (*)())fiber_entry, 2, (unsigned)(self & 0xFFFFFFFFu), (unsigned)(self >> 32));
    {
        std::lock_guard<std::mutex> lk(s_lock);
        f->sched = sched_find_locked((uint32_t)sched);
        uint32_t rc = !f->sched ? CELL_FIBER_ERROR_INVAL : fiber_find_locked(f->addr) ? CELL_FIBER_ERROR_STAT : 0;
        if (rc) {
            free_host_stack(f);
            delete f;
            return rc;
        }
        f->seq = s_seq++;
        f->next = s_fibers;
        s_fibers = f;
    }
    s_cv.notify_all();
    return CELL_OK;
}

uint64_t cellFiberPpuRunFibers(uint64_t sched, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const uint32_t addr = (uint32_t)sched;
    if (!addr) return CELL_FIBER_ERROR_NULL_POINTER;
    std::unique_lock<std::mutex> lk(s_lock);
    fiber_sched* s = sched_find_locked(addr);
    if (!s) return CELL_FIBER_ERROR_INVAL;
    if (s->running || t_cur) return CELL_FIBER_ERROR_STAT;
    s->running = 1;
    bool thread_exit = false;
    uint64_t exit_status = 0;
    while (s_fibers) {
        bool all_exited;
        fiber_rec* f = pick_locked(s, &all_exited);
        if (!f) {
            if (all_exited) break;
            s_cv.wait(lk);
            continue;
        }
        f->state = F_RUNNING;
        if (!f->started) {
            // First run: the loop's state, with the fiber's context current.
            f->started = true;
            f->saved = ppu_thread_state_save();
            f->saved.pending = nullptr;
            f->saved.active = &f->ctx;
            f->saved_armed = ppu_thread_exit_armed();
        }
        lk.unlock();
        run_one(s, f);
        lk.lock();
        if (f->state == F_EXITED) {
            free_host_stack(f);
            if (f->thread_exit) {
                thread_exit = true;
                exit_status = f->thread_exit_status;
                break;
            }
        }
    }
    s->running = 0;
    lk.unlock();
    s_cv.notify_all();
    if (thread_exit && g_active_ctx) {
        // The thread's exit, made again here on the thread's own stack.
        ppu_context exit_ctx = *g_active_ctx;
        exit_ctx.gpr[3] = exit_status;
        sys_ppu_thread_exit(&exit_ctx);
    }
    return CELL_OK;
}

uint64_t cellFiberPpuWaitSignal(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    fiber_rec* f = t_cur;
    if (!f) return CELL_FIBER_ERROR_PERM;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        if (f->signal_pending) {
            f->signal_pending = 0;
            return CELL_OK;
        }
        f->state = F_WAITING;
    }
    to_run_loop(f);
    return CELL_OK;
}

uint64_t cellFiberPpuSendSignal(uint64_t fiber, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if (!(uint32_t)fiber) return CELL_FIBER_ERROR_NULL_POINTER;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        fiber_rec* f = fiber_find_locked((uint32_t)fiber);
        if (!f) return CELL_FIBER_ERROR_INVAL;
        if (f->state == F_WAITING) f->state = F_READY;
        else if (f->state != F_EXITED) f->signal_pending = 1;
    }
    s_cv.notify_all();
    if ((uint32_t)out) vm_hle_write32((uint32_t)out, 0);
    return CELL_OK;
}

uint64_t cellFiberPpuYield(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    fiber_rec* f = t_cur;
    if (!f) return CELL_FIBER_ERROR_PERM;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        f->state = F_READY;
        f->seq = s_seq++;
    }
    to_run_loop(f);
    return CELL_OK;
}

uint64_t cellFiberPpuExit(uint64_t code, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!t_cur) return CELL_FIBER_ERROR_PERM;
    throw fiber_exit_unwind{(uint32_t)code};
}

uint64_t cellFiberPpuSelf(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return t_cur ? t_cur->addr : 0;
}

uint64_t cellFiberPpuJoinFiber(uint64_t fiber, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const uint32_t addr = (uint32_t)fiber;
    if (!addr) return CELL_FIBER_ERROR_NULL_POINTER;
    fiber_rec* self = t_cur;
    std::unique_lock<std::mutex> lk(s_lock);
    fiber_rec* target = fiber_find_locked(addr);
    if (!target || target == self) return CELL_FIBER_ERROR_INVAL;
    if (self && target->state != F_EXITED) {
        self->state = F_JOINING;
        self->join_target = addr;
        lk.unlock();
        to_run_loop(self);
        lk.lock();
        self->join_target = 0;
    }
    for (;;) {
        target = fiber_find_locked(addr);
        if (!target) return CELL_FIBER_ERROR_INVAL;
        if (target->state == F_EXITED) break;
        s_cv.wait(lk);
    }
    const uint32_t code = target->exit_code;
    lk.unlock();
    if ((uint32_t)out) vm_hle_write32((uint32_t)out, code);
    return CELL_OK;
}
