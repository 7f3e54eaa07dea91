/*
 * Stops, resumes and inspects threads of this process by way of one atomic state word per slot.
 * host_thread_suspend moves the word from idle to requested and signals the target, whose handler
 * parks it and publishes its saved context; host_thread_wait_parked sleeps on the same word until
 * then. Registers may be read or changed only between that point and host_thread_resume, which
 * puts the word back to idle. Thread-local flags let a thread put off or refuse parking. The
 * remaining functions wait on plain words, read processor times, set names and copy registers to
 * and from a signal context.
 */
#include "platform/host_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Not reserved by the C library or the sanitizers.
int suspend_signal() { return SIGRTMIN + 4; }

// These three are shared only between a thread and the signal handler that interrupts it, so
// volatile and signal fences are enough; no other thread reads them.
thread_local volatile sig_atomic_t t_block_depth = 0;
thread_local host_suspend* volatile t_pending = nullptr;
thread_local volatile sig_atomic_t t_park_disabled = 0;

// Relies on std::atomic<uint32_t> being laid out as a bare 32-bit word, which is what the kernel
// compares.
uint32_t* futex_word(std::atomic<uint32_t>* a) { return reinterpret_cast<uint32_t*>(a); }

// The result is dropped: a changed word, a signal and a timeout all just return, so callers load
// the state again in a loop. A null `rel` waits without limit.
void futex_wait(std::atomic<uint32_t>* a, uint32_t expected, const timespec* rel) {
    syscall(SYS_futex, futex_word(a), FUTEX_WAIT_PRIVATE, expected, rel, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* a) {
    syscall(SYS_futex, futex_word(a), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Runs on the target thread: publish its saved context, then sleep until
// resumed. Only futex calls, so it is safe wherever the thread was stopped.
// `signal_frame`: the context is the one the thread resumes from, so
// changes to it take effect.
void park(host_suspend* s, void* uc, bool signal_frame) {
    // Both fields are written before the exchange below, whose release half makes them visible to
    // a thread that loads PARKED with acquire.
    s->ucontext = uc;
    s->writable = signal_frame;
    uint32_t want = HOST_SUSPEND_REQUESTED;
    if (!s->state.compare_exchange_strong(want, HOST_SUSPEND_PARKED, std::memory_order_acq_rel))
        return;  // withdrawn meanwhile
    // Wakes a host_thread_wait_parked that went to sleep on REQUESTED.
    futex_wake_all(&s->state);
    while (s->state.load(std::memory_order_acquire) == HOST_SUSPEND_PARKED)
        futex_wait(&s->state, HOST_SUSPEND_PARKED, nullptr);
}

// The value sent with the signal is the slot's address, which is how the handler knows where to
// park. Fails when the kernel refuses the signal, for instance because the thread is gone.
bool send_request(uint32_t tid, host_suspend* s) {
    siginfo_t si;
    memset(&si, 0, sizeof si);
    si.si_signo = suspend_signal();
    si.si_code = SI_QUEUE;
    si.si_pid = getpid();
    si.si_uid = getuid();
    si.si_value.sival_ptr = s;
    return syscall(SYS_rt_tgsigqueueinfo, getpid(), (pid_t)tid, si.si_signo, &si) == 0;
}

void on_suspend_signal(int, siginfo_t* si, void* uc) {
    // The futex calls in park may change errno, which the interrupted code may be about to read.
    int saved_errno = errno;
    auto* s = static_cast<host_suspend*>(si->si_value.sival_ptr);
    // Takes only queued signals sent from this process with a slot; the same signal number from
    // elsewhere has no effect. Inside a blocked section the slot is just noted, and
    // host_park_unblock parks on it later.
    if (!t_park_disabled && si->si_code == SI_QUEUE && si->si_pid == getpid() && s) {
        if (t_block_depth > 0)
            t_pending = s;
        else
            park(s, uc, true);
    }
    errno = saved_errno;
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_suspend_signal;
        // SA_RESTART lets restartable system calls that the suspension interrupted carry on after
        // the resume.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(suspend_signal(), &sa, nullptr);
    });
}

}  // namespace

void host_word_wait(const uint32_t* word, uint32_t expected, uint32_t mask, uint32_t timeout_us) {
    // The bit-set form takes an absolute time on the monotonic clock.
    const uint64_t at = mono_ns() + (uint64_t)timeout_us * 1000;
    // Seconds and the remainder: 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
    const timespec until = {(time_t)(at / 1000000000ull), (long)(at % 1000000000ull)};
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, expected, &until, nullptr, mask);
}

void host_word_wake(const uint32_t* word, uint32_t mask) {
    syscall(SYS_futex, word, FUTEX_WAKE_BITSET_PRIVATE, INT32_MAX, nullptr, nullptr, mask);
}

// The kernel's id, as signal sending and /proc/self/task expect it; it is not the pthread_t.
uint32_t host_thread_id(void) { return (uint32_t)syscall(SYS_gettid); }

bool host_thread_suspend(uint32_t tid, host_suspend* slot) {
    install_handler();
    // Only the move out of idle sends a signal, so suspends do not count up: two in a row are
    // undone by one resume.
    uint32_t want = HOST_SUSPEND_IDLE;
    if (!slot->state.compare_exchange_strong(want, HOST_SUSPEND_REQUESTED, std::memory_order_acq_rel))
        return true;  // already requested or parked
    if (send_request(tid, slot)) return true;
    // Back to idle, or later suspends would take the request as already made and send nothing.
    slot->state.store(HOST_SUSPEND_IDLE, std::memory_order_release);
    return false;
}

void host_thread_resume(host_suspend* slot) {
    // A request not yet honoured needs no wake: when its signal arrives, the exchange in park
    // finds no REQUESTED and returns.
    uint32_t prev = slot->state.exchange(HOST_SUSPEND_IDLE, std::memory_order_acq_rel);
    if (prev == HOST_SUSPEND_PARKED) futex_wake_all(&slot->state);
}

bool host_thread_wait_parked(host_suspend* slot, uint64_t timeout_ns) {
    // A fixed deadline keeps early wakes from stretching the wait, since the time left is worked
    // out anew on each turn. With a timeout of 0 the state is looked at once.
    uint64_t deadline = mono_ns() + timeout_ns;
    for (;;) {
        uint32_t v = slot->state.load(std::memory_order_acquire);
        if (v == HOST_SUSPEND_PARKED) return true;
        if (v == HOST_SUSPEND_IDLE) return false;
        uint64_t now = mono_ns();
        if (now >= deadline) return false;
        uint64_t left = deadline - now;
        timespec rel{(time_t)(left / 1000000000ull), (long)(left % 1000000000ull)};
        futex_wait(&slot->state, v, &rel);
    }
}

bool host_thread_get_regs(host_suspend* slot, host_regs* out) {
    // The context lies on the parked thread's own stack, so the pointer is good only while the
    // state is PARKED.
    if (slot->state.load(std::memory_order_acquire) != HOST_SUSPEND_PARKED) return false;
    host_regs_from_ucontext(slot->ucontext, out);
    return true;
}

bool host_thread_set_regs(host_suspend* slot, const host_regs* in) {
    // A context taken by getcontext in host_park_unblock is not restored afterwards, so a change
    // to it would be lost; such a slot is refused.
    if (slot->state.load(std::memory_order_acquire) != HOST_SUSPEND_PARKED || !slot->writable) return false;
    host_regs_to_ucontext(slot->ucontext, in);
    return true;
}

void host_park_block(void) {
    t_block_depth = t_block_depth + 1;
    // Keeps the compiler from moving the section's code ahead of the raised depth. The handler
    // runs on this same thread, so no processor barrier is needed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void host_park_unblock(void) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The depth must drop before t_pending is read. A signal before the drop leaves its slot there
    // to be found below; one after it parks straight from the handler.
    t_block_depth = t_block_depth - 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (t_block_depth != 0) return;
    host_suspend* s = t_pending;
    if (!s) return;
    // Cleared before parking so that leaving a later section does not honour it again. If the
    // request was withdrawn meanwhile, park returns at once.
    t_pending = nullptr;
    // Honour the request here, outside the section, with the state of this
    // point. Parking directly rather than signalling ourselves again keeps
    // it from being put off further by whoever defers signals.
    ucontext_t uc;
    if (getcontext(&uc) == 0) park(s, &uc, false);
}

void host_park_disable(void) {
    // The flag goes up first; otherwise a signal between the two steps could set t_pending again.
    // A dropped request leaves its slot at REQUESTED until it is resumed, so a waiter times out.
    t_park_disabled = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_pending = nullptr;
}

bool host_thread_times(uint32_t tid, uint64_t* user_ns, uint64_t* kernel_ns) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The name in parentheses may hold anything; fields follow the last ')'.
    char* p = strrchr(buf, ')');
    if (!p) return false;
    // The skipped conversions do not count towards sscanf's result, so success is exactly 2.
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return false;
    // At 100 ticks a second one tick is 10,000,000 ns, so 250 ticks give 2.5 s.
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    *user_ns = utime * (1000000000ull / (uint64_t)hz);
    *kernel_ns = stime * (1000000000ull / (uint64_t)hz);
    return true;
}

void host_thread_set_name(const char* name) {
    // Linux keeps 15 bytes; cut before a partial UTF-8 sequence.
    char buf[16];
    // name[15] is read only when the first 15 bytes hold no terminator. With 14 ASCII letters and
    // a two-byte character, byte 15 is a continuation byte, so n steps back to 14 and the whole
    // character is dropped.
    size_t n = strnlen(name, 15);
    if (n == 15 && ((unsigned char)name[15] & 0xC0) == 0x80)
        while (n > 0 && ((unsigned char)name[n] & 0xC0) == 0x80) n--;
    memcpy(buf, name, n);
    buf[n] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

bool host_thread_set_qos(host_qos_class) { return false; }

#if defined(__x86_64__)
// Maps the order of host_regs::gpr to the kernel's order in gregs. Reading and writing share it,
// so a state copied out and back lands in the same registers.
static const int k_gpr_index[16] = {
    REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
    REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15,
};

void host_regs_from_ucontext(const void* ucontext, host_regs* out) {
    const mcontext_t& m = static_cast<const ucontext_t*>(ucontext)->uc_mcontext;
    for (int i = 0; i < 16; i++) out->gpr[i] = (uint64_t)m.gregs[k_gpr_index[i]];
    out->rip = (uint64_t)m.gregs[REG_RIP];
    out->rflags = (uint64_t)m.gregs[REG_EFL];
}

// Replaces all 18 values, so a caller that wants to change one register reads the state first.
// Floating-point and vector registers are left alone.
void host_regs_to_ucontext(void* ucontext, const host_regs* in) {
    mcontext_t& m = static_cast<ucontext_t*>(ucontext)->uc_mcontext;
    for (int i = 0; i < 16; i++) m.gregs[k_gpr_index[i]] = (greg_t)in->gpr[i];
    m.gregs[REG_RIP] = (greg_t)in->rip;
    m.gregs[REG_EFL] = (greg_t)in->rflags;
}

bool host_fault_is_write(const void* ucontext) {
    // Page-fault error code: bit 1 set for a write access.
    return (static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
}

uint64_t host_regs_pc(const host_regs* r) { return r->rip; }
#elif defined(__aarch64__)
void host_regs_from_ucontext(const void* ucontext, host_regs* out) {
    const mcontext_t& m = static_cast<const ucontext_t*>(ucontext)->uc_mcontext;
    for (int i = 0; i < 31; i++) out->x[i] = m.regs[i];
    out->sp = m.sp;
    out->pc = m.pc;
    out->pstate = m.pstate;
}

void host_regs_to_ucontext(void* ucontext, const host_regs* in) {
    mcontext_t& m = static_cast<ucontext_t*>(ucontext)->uc_mcontext;
    for (int i = 0; i < 31; i++) m.regs[i] = in->x[i];
    m.sp = in->sp;
    m.pc = in->pc;
    m.pstate = in->pstate;
}

bool host_fault_is_write(const void* ucontext) {
    // The exception syndrome record among the context's extra records:
    // WnR, bit 6, is set for a write.
    const mcontext_t& m = static_cast<const ucontext_t*>(ucontext)->uc_mcontext;
    const unsigned char* p = m.__reserved;
    const unsigned char* end = p + sizeof m.__reserved;
    // Each record starts with a 4-byte magic and a 4-byte size that includes this header, so
    // adding the size leads to the next one.
    while (p + 8 <= end) {
        uint32_t magic, size;
        memcpy(&magic, p, 4);
        memcpy(&size, p + 4, 4);
        // A zero magic ends the list; a size below 8 could not cover its own header, and a size of
        // 0 would loop forever.
        if (magic == 0 || size < 8) break;
        if (magic == 0x45535201 && size >= 16) {  // ESR_MAGIC
            uint64_t esr;
            memcpy(&esr, p + 8, 8);
            return (esr & (1u << 6)) != 0;
        }
        p += size;
    }
    // Without a syndrome record the access is reported as not a write.
    return false;
}

uint64_t host_regs_pc(const host_regs* r) { return r->pc; }
#else
#error "host register state not described for this processor"
#endif
