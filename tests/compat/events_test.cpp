// Events, semaphores and handle validity.
#include <gtest/gtest.h>

#include <thread>

#include "handle_refs.h"
#include "runtime/core/compat/win32.h"

namespace {

using kt::wait_for_refs;

// Exercises events, semaphores and handles through return values, last-error codes and reference
// counts. A wait with a zero timeout serves as a probe of an object's state, but a successful
// probe also consumes an auto-reset signal or one semaphore count, so the order of the probes
// matters. Where a second thread blocks, the test first waits until the handle's reference count
// shows the waiter holding the object, then signals and joins. Sentinel values such as 1234 or -77
// show whether a result was written at all.
TEST(Event, AutoResetSatisfiesOneWaitThenIsClear) {
    HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    // A wait that times out is expected to set the last error as well as return WAIT_TIMEOUT;
    // clearing it first proves that the code comes from this wait.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(SetEvent(e));  // setting twice still frees one wait
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    // One successful wait would fit an auto-reset event too. Repeating it shows that waiting does
    // not consume a manual-reset signal.
    for (int i = 0; i < 5; i++) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Event, ExVariantTakesBothFlagsFromItsFlags) {
    // The second wait tells the reset modes apart: a set auto-reset event gives success then
    // timeout, a set manual-reset event gives success twice. An event that starts clear times out
    // twice in either mode.
    struct { DWORD flags; DWORD first, second; } cases[] = {
        {0, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {CREATE_EVENT_INITIAL_SET, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {CREATE_EVENT_MANUAL_RESET, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET, WAIT_OBJECT_0, WAIT_OBJECT_0},
    };
    for (auto& c : cases) {
        HANDLE e = CreateEventExA(nullptr, nullptr, c.flags, 0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.first) << c.flags;
        EXPECT_EQ(WaitForSingleObject(e, 0), c.second) << c.flags;
        CloseHandle(e);
    }
    // Both flags are TRUE, so the first success proves the initial state and the second the manual
    // reset.
    HANDLE w = CreateEventW(nullptr, TRUE, TRUE, u"name");
    EXPECT_EQ(WaitForSingleObject(w, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(w, 0), WAIT_OBJECT_0);
    CloseHandle(w);
}

TEST(Event, WakesABlockedWaiter) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD got = 1234;
    std::thread waiter([&] { got = WaitForSingleObject(e, INFINITE); });
    // The open handle holds one reference and the waiting thread takes the second. Without this
    // step SetEvent could run before the wait starts, and the test would pass without a blocked
    // waiter.
    wait_for_refs(e, 2);
    SetEvent(e);
    waiter.join();
    EXPECT_EQ(got, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // consumed by the waiter
    CloseHandle(e);
}

TEST(Event, PulseFreesTheWaitersThatSleptThroughIt) {
    // With a single waiter both reset modes must behave alike: the waiter is freed and the event
    // ends up clear.
    for (BOOL manual : {TRUE, FALSE}) {
        HANDLE e = CreateEventA(nullptr, manual, FALSE, nullptr);
        DWORD got = 1234;
        std::thread waiter([&] { got = WaitForSingleObject(e, INFINITE); });
        // Needed for more than coverage here: a pulse is not remembered, so one sent before the
        // waiter is in its wait would be lost and join() would never return.
        wait_for_refs(e, 2);
        EXPECT_TRUE(PulseEvent(e));
        waiter.join();
        EXPECT_EQ(got, WAIT_OBJECT_0) << manual;
        // The pulse leaves the event clear and is not kept for later waits.
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << manual;
        CloseHandle(e);
    }
}

TEST(Event, CallsOnOtherObjectsFailWithInvalidHandle) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    int not_an_object = 0;
    // Covers null, both pseudo-handles, a live object of the wrong type and the address of
    // something that never was an object. The last error is cleared before each call because the
    // previous one leaves the same code behind.
    for (HANDLE h : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, GetCurrentThread(), s, (HANDLE)&not_an_object}) {
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(ResetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(s);
}

TEST(Semaphore, CreationChecksCountsAgainstTheMaximum) {
    // A pair is valid when the maximum is at least 1 and the initial count lies from 0 to the
    // maximum. So 3/3 starts full and is accepted, 4/3 is one too many, and 0/0 fails on its
    // maximum although the count fits.
    struct { LONG initial, maximum; bool ok; } cases[] = {
        {0, 1, true}, {3, 3, true}, {4, 3, false}, {-1, 3, false}, {0, 0, false}, {0, -5, false},
    };
    for (auto& c : cases) {
        SetLastError(0);
        HANDLE s = CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr);
        EXPECT_EQ(s != nullptr, c.ok) << c.initial << "/" << c.maximum;
        if (s) {
            CloseHandle(s);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
    }
    HANDLE w = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    HANDLE x = CreateSemaphoreExA(nullptr, 1, 2, nullptr, 0, 0);
    EXPECT_NE(w, nullptr);
    EXPECT_NE(x, nullptr);
    CloseHandle(w);
    CloseHandle(x);
}

TEST(Semaphore, WaitsTakeOneCountEach) {
    // The count runs 2, 1, 0, and the third wait finds nothing. Releasing 3 reports the old count
    // 0, the next release makes 4, and the last one reports 4 and fills the semaphore to its
    // maximum of 5.
    HANDLE s = CreateSemaphoreA(nullptr, 2, 5, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG prev = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 3, &prev));
    EXPECT_EQ(prev, 0);
    // The previous count is optional. This release still counts, which is why the next one reports
    // 4 and not 3.
    EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(prev, 4);
    CloseHandle(s);
}

TEST(Semaphore, ReleasePastTheMaximumChangesNothing) {
    HANDLE s = CreateSemaphoreA(nullptr, 2, 3, nullptr);
    LONG prev = -77;
    SetLastError(0);
    // 2 + 2 exceeds the maximum of 3, and the whole release is refused instead of being cut down
    // to the one count that would fit.
    EXPECT_FALSE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prev, -77);  // the previous count is not stored
    // Still two counts, and exactly one more fits.
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(prev, 2);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
    // Draining exactly three counts confirms that neither refused release added anything.
    for (int i = 0; i < 3; i++) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

TEST(Semaphore, ReleaseNearTheTopOfTheRangeDoesNotWrap) {
    // In 32-bit arithmetic the sum of the count and INT32_MAX wraps to -3, which would pass a
    // plain "not above the maximum" test. The release must be judged against the room left, which
    // is 1.
    HANDLE s = CreateSemaphoreA(nullptr, INT32_MAX - 1, INT32_MAX, nullptr);
    LONG prev = -77;
    EXPECT_FALSE(ReleaseSemaphore(s, INT32_MAX, &prev));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(prev, -77);
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(prev, INT32_MAX - 1);
    CloseHandle(s);
}

TEST(Semaphore, BadReleaseCountsAndHandlesGiveInvalidHandle) {
    HANDLE s = CreateSemaphoreA(nullptr, 0, 3, nullptr);
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // A count of zero or less reports ERROR_INVALID_HANDLE even on a good semaphore, whereas a
    // release past the maximum reports ERROR_INVALID_PARAMETER.
    struct { HANDLE h; LONG n; } cases[] = {{s, 0}, {s, -1}, {e, 1}, {nullptr, 1}, {INVALID_HANDLE_VALUE, 1}};
    for (auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(ReleaseSemaphore(c.h, c.n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
    CloseHandle(e);
}

TEST(Handle, CloseOfPseudoNullAndClosedHandles) {
    // Pseudo-handles own no reference, so closing them succeeds and has nothing to release.
    EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(e));
    // A closed handle is recognised without reading the freed record.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handle, WaiterKeepsTheObjectAliveAcrossClose) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // The duplicate is the same handle value with one more reference, so each of the two needs its
    // own CloseHandle.
    EXPECT_EQ(dup, e);
    DWORD got = 1234;
    std::thread waiter([&] { got = WaitForSingleObject(e, INFINITE); });
    // Three references: the original, the duplicate and the waiter. Closing the original leaves 2,
    // and the waiter's return leaves 1.
    wait_for_refs(e, 3);
    EXPECT_TRUE(CloseHandle(e));  // the waiter and the duplicate still hold it
    EXPECT_EQ(w32_handle_refs(dup), 2);
    EXPECT_TRUE(SetEvent(dup));
    waiter.join();
    EXPECT_EQ(got, WAIT_OBJECT_0);
    EXPECT_EQ(w32_handle_refs(dup), 1);
    EXPECT_TRUE(CloseHandle(dup));
    // A handle whose last reference is gone reports 0 references.
    EXPECT_EQ(w32_handle_refs(dup), 0);
}

TEST(Handle, DuplicateChecksProcessesAndTarget) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE out = nullptr;
    SetLastError(0);
    // 1234 is not the current process, and a foreign process on either side counts as a bad
    // parameter, not as a bad handle.
    EXPECT_FALSE(DuplicateHandle((HANDLE)(intptr_t)1234, e, GetCurrentProcess(), &out, 0, FALSE, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), nullptr, 0, FALSE, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    int junk = 0;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), &junk, GetCurrentProcess(), &out, 0, FALSE, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Closing the source hands its reference to the copy.
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
    // The copy adds a reference and closing the source drops one, so the count stays at 1. Only
    // `out` is closed afterwards; closing `e` as well would be one close too many.
    EXPECT_EQ(w32_handle_refs(out), 1);
    CloseHandle(out);
}

}  // namespace
