// Host thread control: suspension and resumption of another thread, its
// register state while suspended, its processor times, naming and
// quality-of-service classes.
//
// Linux has no call that stops another thread, so suspension is a signal
// whose handler parks the target on a futex until it is resumed; the
// register state is the one the kernel saved for that signal. A thread
// inside a `host_park_block` section (it holds a lock the resumer needs) is
// not parked there: the request waits until it leaves the section.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

// Register state of a thread, in the host's own terms.
struct host_regs {
#if defined(__x86_64__)
    // rax rcx rdx rbx rsp rbp rsi rdi r8..r15, in that order.
    uint64_t gpr[16];
    uint64_t rip;
    uint64_t rflags;
#elif defined(__aarch64__)
    uint64_t x[31];
    uint64_t sp;
    uint64_t pc;
    uint64_t pstate;
#endif
};

// One suspension slot per suspendable thread; lives as long as the thread
// can receive a request (the caller keeps it in the thread's record).
struct host_suspend {
    std::atomic<uint32_t> state{0};  // HOST_SUSPEND_*
    void* ucontext = nullptr;        // valid while parked
    bool writable = false;           // ucontext is the frame it resumes from
};

enum : uint32_t {
    HOST_SUSPEND_IDLE = 0,
    HOST_SUSPEND_REQUESTED = 1,
    HOST_SUSPEND_PARKED = 2,
};

// The calling thread's kernel thread id.
uint32_t host_thread_id(void);

// Sleeps while the 32-bit word at `word` holds `expected`, until a wake
// whose mask shares a bit with `mask` (host_word_wake) or until `timeout_us`
// passes; returns at once when the word holds another value. It may also
// return for no reason: callers look at the word again.
void host_word_wait(const uint32_t* word, uint32_t expected, uint32_t mask, uint32_t timeout_us);
// Wakes every sleeper on `word` whose mask shares a bit with `mask`.
void host_word_wake(const uint32_t* word, uint32_t mask);

// Asks thread `tid` of this process to park on `slot`. Returns at once;
// false when the request could not be delivered (no such thread).
bool host_thread_suspend(uint32_t tid, host_suspend* slot);

// Lets a parked thread go, or withdraws a request not yet honoured.
void host_thread_resume(host_suspend* slot);

// Waits up to `timeout_ns` for the target to park. False when it did not
// (it is inside a blocked section, or the request was withdrawn).
bool host_thread_wait_parked(host_suspend* slot, uint64_t timeout_ns);

// Register state of a parked thread; what is written is what it resumes
// with. Callers make sure it stays parked meanwhile. A thread that parked
// on leaving a blocked section is stopped there, in its own code; its state
// can be read but not written.
bool host_thread_get_regs(host_suspend* slot, host_regs* out);
bool host_thread_set_regs(host_suspend* slot, const host_regs* in);

// Marks a section in which the calling thread must not park (nesting).
// Leaving the outermost one honours a request that came in meanwhile.
void host_park_block(void);
void host_park_unblock(void);

// The calling thread will never park again (it is finishing): later and
// pending requests are dropped.
void host_park_disable(void);

// Processor time spent by thread `tid` of this process, in nanoseconds.
bool host_thread_times(uint32_t tid, uint64_t* user_ns, uint64_t* kernel_ns);

// Names the calling thread; the name is cut to what the host accepts.
void host_thread_set_name(const char* name);

// Quality-of-service classes of the calling thread.
enum host_qos_class : int {
    HOST_QOS_USER_INTERACTIVE,
    HOST_QOS_USER_INITIATED,
    HOST_QOS_UTILITY,
    HOST_QOS_BACKGROUND,
};
// False when the host has no such classes.
bool host_thread_set_qos(host_qos_class qos);

// Register state of a signal's saved context (a ucontext_t).
void host_regs_from_ucontext(const void* ucontext, host_regs* out);
void host_regs_to_ucontext(void* ucontext, const host_regs* in);
// The faulting access of a SIGSEGV/SIGBUS was a write.
bool host_fault_is_write(const void* ucontext);
// Program counter of a saved register state.
uint64_t host_regs_pc(const host_regs* r);
