// Vectored exception handling over host fault signals, and the host
// register state as a Win32 context record.
#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/core/compat/win32_objects.h"

namespace {

// Upper bound on the nodes ever handed out, not on live handlers, because a cleared node is reused
// only when it sits at the end being added to.
constexpr int k_max_handlers = 64;
// The position of a signal here is also its index in s_previous, so both must keep the same order.
const int k_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int k_signal_count = sizeof k_signals / sizeof k_signals[0];

// Nodes are never unlinked, only cleared, so the signal handler walks the
// list with plain acquire loads while handlers are being added.
struct veh_node {
    // Null marks a removed handler or one not yet stored; the walk in on_fault steps over it.
    std::atomic<PVECTORED_EXCEPTION_HANDLER> handler{nullptr};
    std::atomic<veh_node*> next{nullptr};
};

// Static storage means a node address stays valid for the life of the process, even for a walk
// that is still standing on a removed node. These addresses are also the handles given to callers.
veh_node s_nodes[k_max_handlers];
int s_nodes_used = 0;                // under s_veh_mutex
veh_node* s_tail = nullptr;          // under s_veh_mutex
std::atomic<veh_node*> s_head{nullptr};
pthread_mutex_t s_veh_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> s_filter{nullptr};
struct sigaction s_previous[k_signal_count];

// Win32 codes of the floating-point and integer signal sub-codes 1 to 8.
const DWORD k_fpe_codes[8] = {
    EXCEPTION_INT_DIVIDE_BY_ZERO,    EXCEPTION_INT_OVERFLOW,       EXCEPTION_FLT_DIVIDE_BY_ZERO,
    EXCEPTION_FLT_OVERFLOW,          EXCEPTION_FLT_UNDERFLOW,      EXCEPTION_FLT_INEXACT_RESULT,
    EXCEPTION_FLT_INVALID_OPERATION, EXCEPTION_ARRAY_BOUNDS_EXCEEDED,
};

// Expects a zeroed record, since only access violations fill in the parameters: first 1 for a
// write or 0 otherwise, then the faulting address.
void fill_record(int sig, const siginfo_t* si, const void* uc, EXCEPTION_RECORD* rec) {
    bool access = false;
    switch (sig) {
    case SIGSEGV: access = true; break;
    case SIGBUS:
        if (si->si_code == BUS_ADRALN)
            rec->ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
        else
            access = true;
        break;
    case SIGILL:
        rec->ExceptionCode = si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION
                                                                                    : EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    default:
        // The range test keeps the table index within 0 to 7: sub-code 3 reads entry 2, the
        // floating-point division by zero, while 0 or 9 falls back to the invalid-operation code.
        rec->ExceptionCode = si->si_code >= 1 && si->si_code <= 8 ? k_fpe_codes[si->si_code - 1]
                                                                  : EXCEPTION_FLT_INVALID_OPERATION;
        break;
    }
    if (access) {
        rec->ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
        rec->NumberParameters = 2;
        rec->ExceptionInformation[0] = host_fault_is_write(uc) ? 1 : 0;
        rec->ExceptionInformation[1] = (ULONG_PTR)si->si_addr;
    }
}

void run_previous(int index, int sig, siginfo_t* si, void* uc) {
    const struct sigaction& prev = s_previous[index];
    // SA_SIGINFO tells which member of the handler union is valid and how many arguments the
    // earlier handler takes.
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, si, uc);
        return;
    }
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // Back to the default action: a fault repeats as the code resumes, a
    // sent signal is sent again (it stays blocked until we return).
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // A si_code of 0 or below means the signal was sent by software, so resuming the code would
    // not bring it back.
    if (si->si_code <= 0) raise(sig);
}

void on_fault(int sig, siginfo_t* si, void* uc) {
    // The interrupted code may be about to read errno, and anything called below can overwrite it.
    int saved_errno = errno;
    int index = 0;
    while (index < k_signal_count - 1 && k_signals[index] != sig) index++;

    EXCEPTION_RECORD rec;
    memset(&rec, 0, sizeof rec);
    fill_record(sig, si, uc, &rec);
    host_regs regs;
    host_regs_from_ucontext(uc, &regs);
    CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    w32_context_from_regs(&regs, &ctx);
    ctx.ContextFlags = CONTEXT_FULL;
    rec.ExceptionAddress = (PVOID)(uintptr_t)host_regs_pc(&regs);
    // All handlers and the filter share this one record and context, so a change made by a handler
    // that declines is still seen by the next.
    EXCEPTION_POINTERS ep = {&rec, &ctx};

    bool resume = false;
    for (veh_node* n = s_head.load(std::memory_order_acquire); n && !resume;
         n = n->next.load(std::memory_order_acquire)) {
        PVECTORED_EXCEPTION_HANDLER h = n->handler.load(std::memory_order_acquire);
        // Any other return value passes the fault on to the next node.
        resume = h && h(&ep) == EXCEPTION_CONTINUE_EXECUTION;
    }
    if (!resume) {
        // The filter gets its turn only after every vectored handler has declined.
        LPTOP_LEVEL_EXCEPTION_FILTER filter = s_filter.load(std::memory_order_acquire);
        resume = filter && filter(&ep) == EXCEPTION_CONTINUE_EXECUTION;
    }
    if (resume) {
        // Register changes reach the interrupted code only on this path. `regs` still holds the
        // host values, so whatever the context does not carry keeps its original state.
        w32_context_to_regs(&ctx, &regs);
        host_regs_to_ucontext(uc, &regs);
    } else {
        run_previous(index, sig, si, uc);
    }
    errno = saved_errno;
}

void install_handlers() {
    static std::once_flag once;
    // A second installation would save on_fault as its own predecessor, and run_previous would
    // then call it without end.
    std::call_once(once, [] {
        for (int i = 0; i < k_signal_count; i++) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_sigaction = on_fault;
            // SA_ONSTACK uses the thread's alternate signal stack where one is set, which is what
            // allows a fault from an exhausted stack to be handled.
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&sa.sa_mask);
            sigaction(k_signals[i], &sa, &s_previous[i]);
        }
    });
}

}  // namespace

PVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
    if (!handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    install_handlers();
    pthread_mutex_lock(&s_veh_mutex);
    // A nonzero `first` adds at the head, zero at the tail. Only the node at that end may be
    // reused, as a cleared one in the middle would give the handler the wrong place in the calling
    // order.
    veh_node* end = first ? s_head.load(std::memory_order_relaxed) : s_tail;
    veh_node* node = nullptr;
    if (end && !end->handler.load(std::memory_order_relaxed)) {
        node = end;  // a cleared node at this end is taken again
    } else if (s_nodes_used < k_max_handlers) {
        node = &s_nodes[s_nodes_used++];
        node->next.store(nullptr, std::memory_order_relaxed);
        if (first) {
            node->next.store(s_head.load(std::memory_order_relaxed), std::memory_order_relaxed);
            if (!s_tail) s_tail = node;
        } else if (s_tail) {
            // The node becomes reachable here before its handler is stored; a fault in between
            // finds null and moves on.
            s_tail->next.store(node, std::memory_order_release);
            s_tail = node;
        } else {
            s_tail = node;
        }
    }
    if (node) {
        // Storing the handler before publishing the head means a walk that starts at a new head
        // finds it ready to call.
        node->handler.store(handler, std::memory_order_release);
        if (first || s_head.load(std::memory_order_relaxed) == nullptr)
            s_head.store(node, std::memory_order_release);
    }
    pthread_mutex_unlock(&s_veh_mutex);
    if (!node) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return node;
}

ULONG RemoveVectoredExceptionHandler(PVOID handle) {
    pthread_mutex_lock(&s_veh_mutex);
    bool ok = false;
    for (int i = 0; i < s_nodes_used && !ok; i++) {
        // The handle is only compared, not dereferenced, so a foreign pointer simply yields 0, as
        // does removing the same handler twice.
        if (&s_nodes[i] == handle && s_nodes[i].handler.load(std::memory_order_relaxed)) {
            // The next link is left alone, so a walk paused on this node can still reach the rest
            // of the list.
            s_nodes[i].handler.store(nullptr, std::memory_order_release);
            ok = true;
        }
    }
    pthread_mutex_unlock(&s_veh_mutex);
    return ok ? 1 : 0;
}

// Returns the filter that was replaced, or null if there was none; passing null removes the
// current one.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    install_handlers();
    return s_filter.exchange(filter, std::memory_order_acq_rel);
}

#if defined(__x86_64__)
namespace {
// Entry i is the context field for gpr[i], in the processor's own register numbering, where Rsp is
// 4 and Rbp is 5. Both conversions below depend on this order.
DWORD64 CONTEXT::* const k_context_gpr[16] = {
    &CONTEXT::Rax, &CONTEXT::Rcx, &CONTEXT::Rdx, &CONTEXT::Rbx, &CONTEXT::Rsp, &CONTEXT::Rbp,
    &CONTEXT::Rsi, &CONTEXT::Rdi, &CONTEXT::R8,  &CONTEXT::R9,  &CONTEXT::R10, &CONTEXT::R11,
    &CONTEXT::R12, &CONTEXT::R13, &CONTEXT::R14, &CONTEXT::R15,
};
}  // namespace

void w32_context_from_regs(const host_regs* regs, CONTEXT* context) {
    for (int i = 0; i < 16; i++) context->*k_context_gpr[i] = regs->gpr[i];
    context->Rip = regs->rip;
    context->EFlags = (DWORD)regs->rflags;
}

void w32_context_to_regs(const CONTEXT* context, host_regs* regs) {
    for (int i = 0; i < 16; i++) regs->gpr[i] = context->*k_context_gpr[i];
    regs->rip = context->Rip;
    // EFlags holds just 32 bits, so the upper half of the host value is kept rather than cleared.
    regs->rflags = (regs->rflags & ~0xFFFFFFFFull) | context->EFlags;
}
#elif defined(__aarch64__)
void w32_context_from_regs(const host_regs* regs, CONTEXT* context) {
    // Covers X0 to X30, including the frame pointer and link register; the stack pointer is
    // separate.
    for (int i = 0; i < 31; i++) context->X[i] = regs->x[i];
    context->Sp = regs->sp;
    context->Pc = regs->pc;
    context->Cpsr = (DWORD)regs->pstate;
}

void w32_context_to_regs(const CONTEXT* context, host_regs* regs) {
    for (int i = 0; i < 31; i++) regs->x[i] = context->X[i];
    regs->sp = context->Sp;
    regs->pc = context->Pc;
    // As Cpsr is 32 bits wide, only the low half of pstate is replaced.
    regs->pstate = (regs->pstate & ~0xFFFFFFFFull) | context->Cpsr;
}
#endif
