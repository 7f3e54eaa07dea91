// Timed waits, multi-object waits, waitable timers and address waits.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "handle_refs.h"
#include "runtime/core/compat/win32.h"

namespace {

// Rounds down to whole milliseconds, yet a wait of n full milliseconds still measures at least n:
// from 0.9 to 25.9 ms reads as 0 and 25. That is why the lower bounds below can be exact.
uint64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

uint64_t real_wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// A wall clock set an hour off, either way, as after a clock change.
int64_t g_wall_shift_ns = 0;
// The cast turns a negative shift into its value modulo 2^64, and the unsigned sum wraps back to
// the right time, so an hour back works as well as an hour ahead. The hook takes no argument,
// hence the global shift.
uint64_t shifted_wall() { return real_wall_ns() + (uint64_t)g_wall_shift_ns; }

using kt::wait_for_refs;

// A negative due time means relative to now, in 100-ns units: 20 * 10000 becomes -200000, which is
// 20 ms from now.
LARGE_INTEGER relative_100ns(int64_t units) {
    LARGE_INTEGER li;
    li.QuadPart = -units;
    return li;
}

TEST(TimedWait, ZeroTimeoutReturnsAtOnce) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // A timeout shows in the last error as well as in the result; it was cleared first so that an
    // older value can't pass for it.
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(WaitForSingleObjectEx(e, 0, TRUE), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(TimedWait, LastsItsTimeoutOnTheMonotonicClockWhateverTheWallClockSays) {
    // A wait computed from the wall clock would end at once with the clock
    // an hour ahead of the deadline's base, or an hour late the other way.
    w32_wall_clock_hook = shifted_wall;
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (int64_t shift : {-3600 * 1000000000ll, 3600 * 1000000000ll}) {
        g_wall_shift_ns = shift;
        uint64_t t0 = mono_ms();
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(e, 25), WAIT_TIMEOUT);
        uint64_t took = mono_ms() - t0;
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        EXPECT_GE(took, 25u) << shift;
        // The upper bound is loose enough for a slow machine but far below the 3600 seconds that a
        // wall-clock deadline would be off by.
        EXPECT_LT(took, 1000u) << shift;
    }
    // The hook is global, so it is taken out again before later tests use the clock.
    w32_wall_clock_hook = nullptr;
    CloseHandle(e);
}

TEST(TimedWait, MultiObjectWaitTimesOutToo) {
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    HANDLE hs[] = {a, b};
    // Neither object is signalled, so a wait for any and a wait for all both have to run out their
    // 15 ms.
    for (BOOL all : {FALSE, TRUE}) {
        uint64_t t0 = mono_ms();
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(2, hs, all, 15), WAIT_TIMEOUT);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        EXPECT_GE(mono_ms() - t0, 15u);
    }
    CloseHandle(a);
    CloseHandle(b);
}

TEST(TimedWait, BadHandlesFail) {
    int junk = 0;
    for (HANDLE h : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, GetCurrentThread(), (HANDLE)&junk}) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(MultiWait, AnyTakesTheLowestSignalledIndexAndOnlyIt) {
    HANDLE e0 = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE s1 = CreateSemaphoreA(nullptr, 2, 5, nullptr);
    HANDLE e2 = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE hs[] = {e0, s1, e2};
    // e0 is unset, while s1 and e2 are both ready; the lower index wins, giving 1. The semaphore
    // goes from 2 to 1 and e2 must stay set, which the next checks confirm.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    LONG prev = -1;
    ReleaseSemaphore(s1, 1, &prev);
    EXPECT_EQ(prev, 1);                                    // one count taken
    EXPECT_EQ(WaitForSingleObject(e2, 0), WAIT_OBJECT_0);  // still set
    // Now index 0 and the semaphore at index 1 are both ready, and 0 is chosen.
    SetEvent(e0);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0);
    for (HANDLE h : hs) CloseHandle(h);
}

TEST(MultiWait, AllWaitsForEveryObjectThenTakesThemAll) {
    HANDLE s = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    HANDLE autoe = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hs[] = {s, autoe, manual};
    // The semaphore and the auto-reset event are ready but the manual event is not, so the whole
    // wait fails. The two-object wait that follows could not succeed if this one had taken either
    // of them.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
    // Nothing was taken by the failed wait.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_OBJECT_0);
    // Puts back what the successful wait took, leaving the manual event as the one thing missing.
    ReleaseSemaphore(s, 1, nullptr);
    SetEvent(autoe);

    DWORD got = 1234;
    std::thread waiter([&] { got = WaitForMultipleObjects(3, hs, TRUE, INFINITE); });
    // The second reference on the manual event is the waiter's, so the event is set after the
    // waiter has entered its wait.
    wait_for_refs(manual, 2);
    SetEvent(manual);
    waiter.join();
    EXPECT_EQ(got, WAIT_OBJECT_0);
    // The wait used up the semaphore's count and reset the auto-reset event; the manual event
    // stays set for others.
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(autoe, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    for (HANDLE h : hs) CloseHandle(h);
}

TEST(MultiWait, WakesWhenAnyObjectIsSignalledByAnotherThread) {
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    HANDLE hs[] = {a, b};
    DWORD got = 1234;
    std::thread waiter([&] { got = WaitForMultipleObjects(2, hs, FALSE, INFINITE); });
    // Holds the release back until the waiter has its reference on b, so the signal comes from
    // another thread during the wait.
    wait_for_refs(b, 2);
    ReleaseSemaphore(b, 1, nullptr);
    waiter.join();
    EXPECT_EQ(got, WAIT_OBJECT_0 + 1);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(MultiWait, BadArgumentsFail) {
    HANDLE s = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    // One more than the 64 objects a wait accepts, so the count of 65 is refused on its value
    // while still matching the array.
    HANDLE hs[65];
    for (HANDLE& h : hs) h = s;
    struct { DWORD count; const HANDLE* array; BOOL all; DWORD error; } cases[] = {
        {0, hs, FALSE, ERROR_INVALID_PARAMETER},
        {65, hs, FALSE, ERROR_INVALID_PARAMETER},
        {1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        // The same object twice in a wait for all would be taken twice.
        {2, hs, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.array, c.all, 0), WAIT_FAILED) << c.count;
        EXPECT_EQ(GetLastError(), c.error) << c.count;
    }
    // The valid semaphore comes before the bad entry, so a failure halfway through must also give
    // back the reference already taken on it.
    HANDLE with_bad[] = {s, nullptr};
    EXPECT_EQ(WaitForMultipleObjects(2, with_bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(w32_handle_refs(s), 1);  // nothing left pinned
    // Sixty-four copies of one semaphore are fine for a wait for any.
    EXPECT_EQ(WaitForMultipleObjects(64, hs, FALSE, 0), WAIT_OBJECT_0);
    // All 65 entries are copies of one handle, so it is closed once.
    CloseHandle(s);
}

TEST(WaitableTimer, RelativeDueTimeFiresLaterOnce) {
    HANDLE t = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);  // inactive
    LARGE_INTEGER due = relative_100ns(20 * 10000);        // 20 ms
    // Taken before the timer is set, so the measured time covers the whole 20 ms.
    uint64_t t0 = mono_ms();
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    // The 2000 ms is just a limit against hanging; the timer should end the wait long before.
    EXPECT_EQ(WaitForSingleObject(t, 2000), WAIT_OBJECT_0);
    EXPECT_GE(mono_ms() - t0, 20u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);  // one-shot: inactive again
    CloseHandle(t);
}

TEST(WaitableTimer, AbsoluteTimesUseTheWallClock) {
    g_wall_shift_ns = 0;
    w32_wall_clock_hook = shifted_wall;
    HANDLE t = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = 116444736000000000ll;  // 1970: long past, fires at once
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // manual reset: stays set
    // Cancelling also clears the signalled state, which a manual-reset timer would otherwise keep
    // after its waits.
    EXPECT_TRUE(CancelWaitableTimer(t));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);

    // 15 ms after the (shifted) wall clock's now.
    g_wall_shift_ns = 3600 * 1000000000ll;
    uint64_t t0 = mono_ms();
    // The wall clock's nanoseconds divided by 100 give 100-ns units since 1970; the constant moves
    // the base to 1601, and 15 * 10000 adds 15 ms. The division drops up to 99 ns, so the wait may
    // fall just short of 15 ms, hence the bound of 14 below.
    due.QuadPart = (int64_t)(shifted_wall() / 100 + 116444736000000000ull + 15 * 10000);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 2000), WAIT_OBJECT_0);
    uint64_t took = mono_ms() - t0;
    EXPECT_GE(took, 14u);  // whole ms, due time in 100-ns units
    EXPECT_LT(took, 1000u);
    w32_wall_clock_hook = nullptr;
    CloseHandle(t);
}

TEST(WaitableTimer, PeriodicTimerMovesOnByWholePeriods) {
    HANDLE t = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    LARGE_INTEGER due = relative_100ns(1);
    uint64_t t0 = mono_ms();
    // The due time is in 100-ns units but the period is in milliseconds: the first signal comes
    // after 100 ns, the next about 40 ms later.
    ASSERT_TRUE(SetWaitableTimer(t, &due, 40, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);  // next period not reached
    EXPECT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
    // Two signals were taken, and the second lies a full period after the first, so at least 40 ms
    // have passed.
    EXPECT_GE(mono_ms() - t0, 40u);
    CloseHandle(t);
}

TEST(WaitableTimer, MultiObjectWaitWakesAtTheDueTime) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    LARGE_INTEGER due = relative_100ns(15 * 10000);
    SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE);
    HANDLE hs[] = {e, t};
    // No other thread signals anything here; the wait itself must wake at the timer's due time,
    // and reports the timer's index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 2000), WAIT_OBJECT_0 + 1);
    CloseHandle(e);
    CloseHandle(t);
}

TEST(WaitableTimer, BadArguments) {
    HANDLE t = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    LARGE_INTEGER due = relative_100ns(1);
    SetLastError(0);
    // A missing due time is reported as ERROR_INVALID_HANDLE even though the timer is valid, the
    // same error as for an event passed as a timer.
    EXPECT_FALSE(SetWaitableTimer(t, nullptr, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetWaitableTimer(e, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CancelWaitableTimer(e));
    // The most distant relative time saturates instead of wrapping.
    due.QuadPart = INT64_MIN;
    EXPECT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    // INT64_MIN has no positive counterpart in 64 bits. Had the negation wrapped, the due time
    // could lie in the past and the timer would be signalled here.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    CloseHandle(t);
    CloseHandle(e);
}

TEST(AddressWait, DifferentValueReturnsAtOnce) {
    uint32_t word = 5, compare = 6;
    // 5 differs from 6, so the call returns TRUE without sleeping; with INFINITE, a wrong
    // comparison would hang instead.
    EXPECT_TRUE(WaitOnAddress(&word, &compare, sizeof word, INFINITE));
}

TEST(AddressWait, EqualValueTimesOut) {
    for (SIZE_T size : {1, 2, 4, 8}) {
        uint64_t word = 0x1122334455667788ull, compare = word;
        SetLastError(0);
        // The 8-byte case really sleeps, for 10 ms, while the smaller sizes use a zero timeout.
        // All four compare the leading bytes of the same 8-byte word.
        EXPECT_FALSE(WaitOnAddress(&word, &compare, size, size == 8 ? 10 : 0)) << size;
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT) << size;
    }
}

TEST(AddressWait, WokenByAWriterAndWake) {
    // Whether the write lands before the waiter sleeps (values differ) or
    // after (the wake), the wait ends with TRUE; a lost wake would hang.
    std::atomic<uint32_t> word{0};
    uint32_t compare = 0;
    BOOL got = FALSE;
    std::thread waiter([&] { got = WaitOnAddress(&word, &compare, 4, INFINITE); });
    // The store has to come before the wake: a waiter woken first could still find 0 and go back
    // to sleep with no further wake to come.
    word.store(1);
    WakeByAddressSingle(&word);
    waiter.join();
    EXPECT_TRUE(got);
}

TEST(AddressWait, BadArguments) {
    uint32_t word = 0;
    // Sizes outside 1, 2, 4 and 8 are refused before any comparison; the value equals itself, so a
    // zero timeout alone would have given ERROR_TIMEOUT.
    for (SIZE_T size : {0, 3, 16}) {
        SetLastError(0);
        EXPECT_FALSE(WaitOnAddress(&word, &word, size, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_FALSE(WaitOnAddress(nullptr, &word, 4, 0));
    EXPECT_FALSE(WaitOnAddress(&word, nullptr, 4, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
