// Threads of the layer: creation, stacks, ending, waits on them, adoption,
// priorities, names, snapshots, times and suspension.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "handle_refs.h"
#include "runtime/core/compat/win32.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool k_tsan = true;  // the thread sanitizer enlarges small stacks
#else
constexpr bool k_tsan = false;
#endif

// The kernel's thread id, the number that snapshots list and that OpenThread is given below.
DWORD my_tid() { return (DWORD)syscall(SYS_gettid); }

using kt::wait_for_refs;

struct stack_probe {
    size_t size = 0;
    uintptr_t lo = 0, hi = 0;
};

// Measures the stack of the thread that calls it, so it has to run on the thread under test. It is
// a void function of its own because ASSERT_EQ returns without a value; if that assertion fails, p
// keeps its zeros.
void probe_stack(stack_probe* p) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* base;
    pthread_attr_getstack(&attr, &base, &p->size);
    p->lo = (uintptr_t)base;
    // pthread_attr_getstack gives the lowest address, so hi is one past the last byte and the
    // stack is the range from lo up to but not including hi.
    p->hi = p->lo + p->size;
    pthread_attr_destroy(&attr);
}

// The probe behind arg belongs to the creating test, which must wait for this thread before it
// reads the probe or lets it go out of scope.
DWORD record_stack(LPVOID arg) {
    probe_stack(static_cast<stack_probe*>(arg));
    return 7;
}

TEST(Thread, StackSizesAreRoundedWithA16KiBMinimum) {
    long page = sysconf(_SC_PAGESIZE);
    // Sizes round up to whole pages, but not below 16384. With 4096-byte pages, 100000 becomes
    // (100000 + 4095) / 4096 = 25 pages, or 102400 bytes; 1 would fit in one page and is raised to
    // 16384.
    struct { SIZE_T asked; size_t want; } cases[] = {
        {1, 16384},
        {16384, 16384},
        {100000, (size_t)((100000 + page - 1) / page * page)},
        {1 << 20, 1 << 20},
    };
    for (auto& c : cases) {
        stack_probe p;
        HANDLE h = CreateThread(nullptr, c.asked, record_stack, &p, 0, nullptr);
        ASSERT_NE(h, nullptr);
        // The wait comes before p.size is read, since the new thread fills p in.
        ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
        if (k_tsan)
            EXPECT_GE(p.size, c.want) << c.asked;
        else
            EXPECT_EQ(p.size, c.want) << c.asked;
        CloseHandle(h);
    }
    // Zero keeps the host's default, far above the minimum.
    stack_probe p;
    HANDLE h = CreateThread(nullptr, 0, record_stack, &p, 0, nullptr);
    WaitForSingleObject(h, INFINITE);
    EXPECT_GT(p.size, 16384u);
    CloseHandle(h);
}

// A thread of the layer that records itself, then waits for its gate to
// open and returns 42. The destructor opens the gate, waits for the thread
// and closes what is still open.
struct gated {
    // Manual reset, so once opened the gate stays open: the thread passes whether it reaches the
    // gate before or after SetEvent, and setting it again in the destructor does no harm.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> ran{0};
    std::atomic<DWORD> tid{0};
    HANDLE h = nullptr;

    explicit gated(DWORD flags = 0, bool open = false, LPDWORD id = nullptr);
    // A test that closed the handle itself must set h to null first, or it would be waited on and
    // closed twice. A test that suspended the thread must have resumed it fully, or the endless
    // wait here would not return.
    ~gated() {
        SetEvent(go);
        if (h) {
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
        CloseHandle(go);
    }
};

DWORD gated_body(LPVOID arg) {
    auto* g = static_cast<gated*>(arg);
    // Stored before the gate, so a test that spins until tid is nonzero knows that this thread has
    // started running.
    g->tid = my_tid();
    g->ran++;
    WaitForSingleObject(g->go, INFINITE);
    return 42;
}

// The thread is created in the body, after every member has its initial value, because gated_body
// may run before CreateThread returns. For the same reason gated_body doesn't read h, which may
// not be assigned yet.
gated::gated(DWORD flags, bool open, LPDWORD id) {
    if (open) SetEvent(go);
    h = CreateThread(nullptr, 0, gated_body, this, flags, id);
}

TEST(Thread, WaitSucceedsAfterTheCreatorClosedItsHandle) {
    // 99 shows that CreateThread really writes the id: the caller gets 0 back, not the kernel's
    // id.
    DWORD id = 99;
    gated g(0, false, &id);
    HANDLE h = g.h;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(id, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    // The gate is still closed, so the thread can't have ended and the code has to be
    // STILL_ACTIVE.
    EXPECT_EQ(code, STILL_ACTIVE);

    DWORD got = 1234;
    std::thread waiter([&] { got = WaitForSingleObject(h, INFINITE); });
    wait_for_refs(h, 3);  // the creator's handle, the thread, the waiter
    // Closing drops one of the three references. The thread and the waiter hold the other two, so
    // the object outlives its creator's handle until the wait is over.
    EXPECT_TRUE(CloseHandle(h));
    g.h = nullptr;
    SetEvent(g.go);
    waiter.join();
    EXPECT_EQ(got, WAIT_OBJECT_0);
    EXPECT_EQ(w32_handle_refs(h), 0);  // freed once the waiter left
}

TEST(Thread, ExitCodeAndWaitAfterTheRoutineReturned) {
    // The gate is opened before the thread exists, so the routine runs straight through.
    gated g(0, true);
    HANDLE h = g.h;
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // a thread stays signalled
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_FALSE(GetExitCodeThread(h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The thread's own reference is gone by the time a wait on it succeeds; what remains is the
    // creator's handle. Closing that one frees the record, and the same value is then refused as a
    // handle.
    EXPECT_EQ(w32_handle_refs(h), 1);
    CloseHandle(h);
    g.h = nullptr;
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// There is no return statement because ExitThread does not come back; 5 becomes the exit code.
DWORD exits_early(LPVOID) {
    ExitThread(5);
}

// The argument picks the way out: non-null ends through _endthreadex with 9, null returns 3 from
// the routine.
unsigned crt_body(void* arg) {
    if (arg) _endthreadex(9);
    return 3;
}

TEST(Thread, ExitThreadAndTheCrtVariants) {
    HANDLE h = CreateThread(nullptr, 0, exits_early, nullptr, 0, nullptr);
    DWORD code = 0;
    WaitForSingleObject(h, INFINITE);
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 5u);
    CloseHandle(h);

    int flag = 1;
    // The address of flag serves just as a non-null value; crt_body doesn't read through it.
    for (void* arg : {(void*)nullptr, (void*)&flag}) {
        unsigned id = 99;
        auto ch = (HANDLE)_beginthreadex(nullptr, 0, crt_body, arg, 0, &id);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(id, 0u);
        WaitForSingleObject(ch, INFINITE);
        GetExitCodeThread(ch, &code);
        EXPECT_EQ(code, arg ? 9u : 3u);
        CloseHandle(ch);
    }
    // A thread without a routine is refused with a null handle.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(Thread, CreatedSuspendedStartsOnResume) {
    // The gate is already open, so suspension alone keeps the routine from running.
    gated g(CREATE_SUSPENDED, true);
    HANDLE h = g.h;
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    // Both calls return the count before the change. Creation leaves it at 1; this call returns 1
    // and makes it 2, the first resume returns 2 and makes it 1, and the second returns 1, reaches
    // 0 and starts the thread.
    EXPECT_EQ(SuspendThread(h), 1u);  // not started: only counted
    EXPECT_EQ(ResumeThread(h), 2u);
    EXPECT_EQ(g.ran.load(), 0);
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(g.ran.load(), 1);
    // Resuming a thread that has ended is no error: its count is simply 0.
    EXPECT_EQ(ResumeThread(h), 0u);
}

TEST(Thread, PrioritiesAffinityAndIdealProcessor) {
    gated g;
    HANDLE h = g.h;
    EXPECT_EQ(GetThreadPriority(h), 0);
    // Each value reads back exactly as it was set, the negative ones included.
    for (int p : {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_IDLE, THREAD_PRIORITY_TIME_CRITICAL, -1}) {
        EXPECT_TRUE(SetThreadPriority(h, p));
        EXPECT_EQ(GetThreadPriority(h), p);
    }
    // Each call returns the mask it replaces: 1 for a fresh thread, then 0x6, then 0x1. Zero is
    // the failure result, so a fresh thread can't report it as its old mask.
    EXPECT_EQ(SetThreadAffinityMask(h, 0x6), 1u);  // was 0
    EXPECT_EQ(SetThreadAffinityMask(h, 0x1), 0x6u);
    EXPECT_EQ(SetThreadAffinityMask(h, 0x3), 1u);  // was 1
    SetLastError(0);
    EXPECT_EQ(SetThreadAffinityMask(h, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetThreadIdealProcessor(h, 3), 0u);

    // The address of a local variable stands for a handle the layer did not create. The calls must
    // recognise it as foreign and report failure, each with its own failure value.
    int junk = 0;
    SetLastError(0);
    EXPECT_EQ(GetThreadPriority(&junk), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetThreadPriority(&junk, 1));
    // The affinity call reports a bad handle as ERROR_INVALID_PARAMETER, unlike its neighbours,
    // which use ERROR_INVALID_HANDLE.
    EXPECT_EQ(SetThreadAffinityMask(&junk, 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetThreadIdealProcessor(&junk, 0), (DWORD)-1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Setting the class succeeds but has no lasting effect: the class read back is
    // NORMAL_PRIORITY_CLASS.
    EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), 0x80));
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);
}

TEST(Thread, ForeignThreadIsAdoptedWhenItNeedsARecord) {
    HANDLE mine = nullptr;
    DWORD tid = 0;
    // A std::thread is not made by CreateThread, so the layer has no record of it until a call
    // needs one. Reading the priority does without; setting it has to store a value.
    std::thread foreign([&] {
        tid = my_tid();
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), 0);  // no record yet
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), 1));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), 1);
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mine, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
        HANDLE again = OpenThread(0, FALSE, my_tid());
        // Opening the thread by id finds the record already made and yields the same handle value;
        // closing it gives back just the reference OpenThread added.
        EXPECT_EQ(again, mine);
        CloseHandle(again);
        EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
    });
    foreign.join();
    // The host thread's end finished the record.
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(mine, &code);
    // A foreign thread has no routine result to report, so its code is 0. The priority set earlier
    // stays readable after its end.
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(GetThreadPriority(mine), 1);
    EXPECT_EQ(OpenThread(0, FALSE, 0), nullptr);
    CloseHandle(mine);
}

TEST(Thread, DescriptionNamesOnlyTheCallingThread) {
    // The limit counts UTF-8 bytes, not characters. Fourteen letters plus a two-byte o-umlaut make
    // 16, so the whole last character goes; of four 4-byte emoji three fit, in 12 bytes.
    struct { const char16_t* name; const char* want; } cases[] = {
        {u"frame clock", "frame clock"},
        {u"Fr\u00f6hlich-Renderer", "Fr\u00f6hlich-Rende"},          // cut at 15 bytes
        {u"abcdefghijklmn\u00f6", "abcdefghijklmn"},                  // never half a character
        {u"\U0001F600\U0001F600\U0001F600\U0001F600", "\U0001F600\U0001F600\U0001F600"},
    };
    for (auto& c : cases) {
        // Each case names a thread of its own, so the test runner's thread keeps its name.
        std::thread t([&] {
            EXPECT_EQ(SetThreadDescription(GetCurrentThread(), (PCWSTR)c.name), 0);
            char got[32] = {};
            pthread_getname_np(pthread_self(), got, sizeof got);
            EXPECT_STREQ(got, c.want);
        });
        t.join();
    }
    gated g;
    HANDLE h = g.h;
    char before[32] = {}, after[32] = {};
    pthread_getname_np(pthread_self(), before, sizeof before);
    // Naming another thread reports success, yet the caller's name must not change.
    EXPECT_EQ(SetThreadDescription(h, (PCWSTR)u"other"), 0);
    pthread_getname_np(pthread_self(), after, sizeof after);
    EXPECT_STREQ(before, after);
    int junk = 0;
    EXPECT_EQ(SetThreadDescription(&junk, (PCWSTR)u"x"), E_HANDLE);
}

TEST(Thread, SnapshotAndOpenThreadFindLiveThreads) {
    gated g;
    HANDLE h = g.h;
    while (!g.tid) std::this_thread::yield();

    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    THREADENTRY32 entry;
    bool seen = false;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry), n++) {
        // The entry was not filled in before Thread32First, so the size comes from the layer:
        // seven 4-byte fields, 28 bytes.
        EXPECT_EQ(entry.dwSize, 28u);
        EXPECT_EQ(entry.cntUsage, 1u);
        EXPECT_EQ(entry.th32OwnerProcessID, (DWORD)getpid());
        seen |= entry.th32ThreadID == g.tid;
    }
    // This error is how the walk reports its end, after the last entry.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(seen);
    EXPECT_GE(n, 1);
    EXPECT_TRUE(Thread32First(snap, &entry));  // starts over
    EXPECT_FALSE(Thread32First(snap, nullptr));
    EXPECT_FALSE(WaitForSingleObject(snap, 0) == WAIT_OBJECT_0);  // never signalled
    CloseHandle(snap);

    HANDLE opened = OpenThread(0, FALSE, g.tid);
    EXPECT_EQ(opened, h);
    // The creator's handle, the running thread and the handle just opened.
    EXPECT_EQ(w32_handle_refs(h), 3);
    CloseHandle(opened);

    SetLastError(0);
    EXPECT_EQ(CreateToolhelp32Snapshot(0x8, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, (DWORD)getpid() + 1), INVALID_HANDLE_VALUE);
    // A valid handle of another kind is refused too: h is a thread, not a snapshot.
    EXPECT_FALSE(Thread32First(h, &entry));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t as_u64(const FILETIME& f) { return (uint64_t)f.dwHighDateTime << 32 | f.dwLowDateTime; }

TEST(Thread, TimesComeFromTheRecordAndTheHost) {
    // FILETIME counts 100-ns units from 1601: ten million per second, plus the distance from 1601
    // to 1970.
    uint64_t now = (uint64_t)time(nullptr) * 10000000ull + 116444736000000000ull;
    gated g;
    HANDLE h = g.h;
    while (!g.tid) std::this_thread::yield();
    FILETIME c, e, k, u;
    ASSERT_TRUE(GetThreadTimes(h, &c, &e, &k, &u));
    // The smaller value is taken from the larger because an unsigned difference would wrap;
    // 600000000 units are 60 seconds.
    EXPECT_LT(as_u64(c) > now ? as_u64(c) - now : now - as_u64(c), 600000000ull);  // within a minute
    EXPECT_EQ(as_u64(e), 0u);
    SetEvent(g.go);
    WaitForSingleObject(h, INFINITE);
    ASSERT_TRUE(GetThreadTimes(h, &c, &e, &k, &u));
    EXPECT_GE(as_u64(e), as_u64(c));
    // Once the thread has ended, its processor times read as 0, while its creation and exit times
    // remain.
    EXPECT_EQ(as_u64(k), 0u);
    EXPECT_EQ(as_u64(u), 0u);
    EXPECT_FALSE(GetThreadTimes(h, &c, nullptr, &k, &u));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The calling thread, adopted for it, has spent some time by now.
    timespec cpu;
    // Burns at least 30 ms of this thread's own processor time, which sleeping would not add to.
    // The empty asm keeps the compiler from dropping the loop.
    do {
        for (int i = 0; i < 100000; i++) asm volatile("" ::: "memory");
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    } while (cpu.tv_sec == 0 && cpu.tv_nsec < 30000000);
    ASSERT_TRUE(GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u));
    EXPECT_GT(as_u64(k) + as_u64(u), 0u);
}

struct spinner {
    std::atomic<uint64_t> count{0};
    std::atomic<bool> stop{false};
    stack_probe stack;
    std::atomic<bool> ready{false};
};

DWORD spin_body(LPVOID arg) {
    auto* s = static_cast<spinner*>(arg);
    probe_stack(&s->stack);
    // Set after the probe is complete, so whoever sees ready may read stack.
    s->ready = true;
    while (!s->stop) {
        s->count++;
        // The pause is a host call, not a wait of the layer, so a suspension can interrupt the
        // thread here.
        usleep(50);
    }
    return 0;
}

TEST(Thread, SuspendStopsARunningThreadUntilResumed) {
    spinner s;
    HANDLE h = CreateThread(nullptr, 0, spin_body, &s, 0, nullptr);
    while (!s.ready || s.count < 3) std::this_thread::yield();

    CONTEXT ctx;
    EXPECT_FALSE(GetThreadContext(h, &ctx));  // not suspended
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Suspensions nest: the count goes from 0 to 1 and then to 2, so two resumes are needed below.
    EXPECT_EQ(SuspendThread(h), 0u);
    EXPECT_EQ(SuspendThread(h), 1u);
    memset(&ctx, 0, sizeof ctx);
    ctx.ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(GetThreadContext(h, &ctx));  // waits until it has stopped
#if defined(__x86_64__)
    // The stack pointer must lie in the range the thread measured for itself, which shows that the
    // context is that thread's and not the caller's.
    EXPECT_GE(ctx.Rsp, s.stack.lo);
    EXPECT_LT(ctx.Rsp, s.stack.hi);
    EXPECT_NE(ctx.Rip, 0u);
#endif
    EXPECT_TRUE(SetThreadContext(h, &ctx));  // the same state back
    // Read after GetThreadContext has confirmed the stop; SuspendThread alone may return while the
    // counter still moves. At one step per 50 microseconds or so, 20 ms would show a thread still
    // running.
    uint64_t frozen = s.count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.count.load(), frozen);

    EXPECT_EQ(ResumeThread(h), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.count.load(), frozen);  // still suspended once
    EXPECT_EQ(ResumeThread(h), 1u);
    while (s.count == frozen) std::this_thread::yield();

    s.stop = true;
    WaitForSingleObject(h, INFINITE);
    EXPECT_EQ(SuspendThread(h), (DWORD)-1);  // exited
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
}

TEST(Thread, SuspendOfTheCallingThreadIsRefused) {
    SetLastError(0);
    EXPECT_EQ(SuspendThread(GetCurrentThread()), (DWORD)-1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE self = OpenThread(0, FALSE, my_tid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(SuspendThread(self), (DWORD)-1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CONTEXT ctx;
    EXPECT_FALSE(GetThreadContext(GetCurrentThread(), &ctx));
    CloseHandle(self);
    int junk = 0;
    EXPECT_EQ(SuspendThread(&junk), (DWORD)-1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ResumeThread(&junk), (DWORD)-1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Thread, SuspendedWhileInsideTheLayerStopsOnLeaving) {
    // A thread blocked in a wait holds no lock the resumer needs, but it is
    // inside the layer: it stops only once it comes out.
    gated g;
    HANDLE h = g.h;
    // Two references mean the creator's handle and the thread's wait on the gate, so the
    // suspension below meets a thread already inside the layer.
    wait_for_refs(g.go, 2);
    EXPECT_EQ(SuspendThread(h), 0u);
    CONTEXT ctx;
    EXPECT_FALSE(GetThreadContext(h, &ctx));  // not stopped within its grace
    SetEvent(g.go);
    // The gate is open, but the thread stops on its way out of the wait instead of returning 42,
    // so it does not end.
    EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(GetThreadContext(h, &ctx));
    // Stopped in the layer's own code, not at a point it was interrupted:
    // its state is not to be changed.
    EXPECT_FALSE(SetThreadContext(h, &ctx));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
}

// The argument comes back as the exit code, which lets the test match each code to its thread.
DWORD all_of_two(LPVOID arg) { return (DWORD)(uintptr_t)arg; }

TEST(Thread, WaitForAllOfSeveralThreads) {
    HANDLE hs[2];
    for (int i = 0; i < 2; i++) hs[i] = CreateThread(nullptr, 0, all_of_two, (LPVOID)(uintptr_t)i, 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, INFINITE), WAIT_OBJECT_0);
    for (int i = 0; i < 2; i++) {
        DWORD code = 99;
        GetExitCodeThread(hs[i], &code);
        EXPECT_EQ(code, (DWORD)i);
        CloseHandle(hs[i]);
    }
}

}  // namespace
