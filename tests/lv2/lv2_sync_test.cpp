// lv2 mutexes, condition variables, reader-writer locks and semaphores.
#include <atomic>
#include <climits>
#include <thread>

#include "lv2_calls.h"

using namespace lv2t;

namespace {

// Checks ownership, blocking, timeouts and limits of lv2 mutexes, condition variables,
// reader-writer locks and semaphores. Ownership follows the guest thread rather than the host
// thread, so a table of steps run on one host thread can play several contenders as long as no
// step blocks. Tests that need real blocking give the waiting guest a host thread of its own,
// confirm or allow time for its wait, then release it from the main thread and join.
enum : uint32_t {
    SEM_CREATE = 90, SEM_DESTROY, SEM_WAIT, SEM_TRYWAIT, SEM_POST, SEM_GET = 114,
    MTX_CREATE = 100, MTX_DESTROY, MTX_LOCK, MTX_TRYLOCK, MTX_UNLOCK,
    COND_CREATE = 105, COND_DESTROY, COND_WAIT, COND_SIGNAL, COND_SIGNAL_ALL, COND_SIGNAL_TO,
    // The unnumbered names run from 121 to 125. Number 126 is skipped, so the writer unlock needs
    // its own value, as does the writer try at 148.
    RW_CREATE = 120, RW_DESTROY, RW_RLOCK, RW_TRYRLOCK, RW_RUNLOCK, RW_WLOCK, RW_WUNLOCK = 127, RW_TRYWLOCK = 148,
};

constexpr uint32_t ATTR = SCRATCH + 0x100;
constexpr uint32_t OUT = SCRATCH + 0x200;

class SyncTest : public KernelTest {
protected:
    // Guest threads 2, 3 and 4. A guest holds one register set, so while it is blocked on another
    // host thread the main thread must use a different one.
    Guest a{2}, b{3}, c{4};

    uint32_t mutex(bool recursive) {
        kt::poke32(ATTR, 0);
        // The second attribute word selects the kind: 0x10 lets the owner lock again, 0x20 does
        // not. Creating a mutex through a does not make a its owner.
        kt::poke32(ATTR + 4, recursive ? 0x10 : 0x20);
        return create(a, MTX_CREATE, {ATTR});
    }
    uint32_t semaphore(int32_t init, int32_t max) {
        // Casting through uint32_t passes a negative count as a 32-bit value rather than a
        // sign-extended 64-bit one.
        return create(a, SEM_CREATE, {0, (uint64_t)(uint32_t)init, (uint64_t)(uint32_t)max});
    }
};

}  // namespace

// ---- Mutexes ----

TEST_F(SyncTest, MutexOwnershipTable) {
    uint32_t m = mutex(false), r = mutex(true);
    ASSERT_EQ(m, 1u);
    ASSERT_EQ(r, 2u);
    // For the plain mutex, a second lock by its owner gives E_DEADLK but a try gives E_BUSY. The
    // recursive one is taken three times, two locks and a try, so b is refused after the first and
    // second unlock and gets it after the third.
    struct step {
        Guest* who;
        uint32_t call, id, want;
    } steps[] = {
        {&a, MTX_LOCK, m, 0},        {&a, MTX_LOCK, m, E_DEADLK}, {&a, MTX_TRYLOCK, m, E_BUSY},
        {&b, MTX_TRYLOCK, m, E_BUSY}, {&b, MTX_UNLOCK, m, E_PERM},  {&a, MTX_UNLOCK, m, 0},
        {&a, MTX_UNLOCK, m, E_PERM},  {&b, MTX_TRYLOCK, m, 0},      {&b, MTX_UNLOCK, m, 0},
        // Recursive: held until the third unlock.
        {&a, MTX_LOCK, r, 0},        {&a, MTX_LOCK, r, 0},        {&a, MTX_TRYLOCK, r, 0},
        {&a, MTX_UNLOCK, r, 0},      {&b, MTX_TRYLOCK, r, E_BUSY}, {&a, MTX_UNLOCK, r, 0},
        {&b, MTX_TRYLOCK, r, E_BUSY}, {&a, MTX_UNLOCK, r, 0},      {&b, MTX_TRYLOCK, r, 0},
        {&a, MTX_UNLOCK, r, E_PERM},
    };
    int i = 0;
    // The 0 passed as timeout means wait forever, so a step that blocked by mistake would hang
    // here: nobody else could release the lock.
    for (const step& s : steps) EXPECT_EQ(s.who->sc(s.call, {s.id, 0}), s.want) << "step " << i++;
}

TEST_F(SyncTest, MutexTimedLockEndsAtItsDeadlineWithoutPolling) {
    uint32_t m = mutex(false);
    ASSERT_EQ(a.sc(MTX_LOCK, {m, 0}), 0u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(b.sc(MTX_LOCK, {m, 1}), E_TIMEDOUT);
    EXPECT_LT(ms_since(t0), k_deadline_ignored_ms);
    t0 = std::chrono::steady_clock::now();
    // The first wait bounds the delay from above, this one from below: 3000 microseconds may not
    // end before 3.0 ms.
    EXPECT_EQ(b.sc(MTX_LOCK, {m, 3000}), E_TIMEDOUT);
    EXPECT_GE(ms_since(t0), 3.0);
}

TEST_F(SyncTest, MutexBlockedLockerTakesItOnUnlock) {
    uint32_t m = mutex(false);
    ASSERT_EQ(a.sc(MTX_LOCK, {m, 0}), 0u);
    std::atomic<uint32_t> got{~0u};
    std::atomic<pid_t> locker{0};
    std::thread t([&] {
        // Published before the lock call, so that the main thread knows which host thread to watch
        // for blocking.
        locker = kt::host_tid();
        got = b.sc(MTX_LOCK, {m, 0});
    });
    // Release only once the locker is really blocked on it.
    EXPECT_TRUE(eventually([&] { return locker.load() != 0; }));
    EXPECT_TRUE(kt::wait_blocked(locker.load()));
    EXPECT_EQ(got.load(), ~0u);
    EXPECT_EQ(a.sc(MTX_UNLOCK, {m}), 0u);
    t.join();
    EXPECT_EQ(got.load(), 0u);
    // The try by a fails because b became the owner; a mutex merely left free would have been
    // taken.
    EXPECT_EQ(a.sc(MTX_TRYLOCK, {m}), E_BUSY);
    EXPECT_EQ(b.sc(MTX_UNLOCK, {m}), 0u);
}

// ---- Condition variables ----

TEST_F(SyncTest, CondWaitErrors) {
    uint32_t m = mutex(false);
    uint32_t cv = create(a, COND_CREATE, {m, 0});
    ASSERT_EQ(cv, 1u);
    EXPECT_EQ(a.sc(COND_CREATE, {OUT, 99, 0}), E_SRCH);  // no such mutex
    EXPECT_EQ(a.sc(COND_WAIT, {cv, 0}), E_PERM);          // mutex not held
    ASSERT_EQ(a.sc(MTX_LOCK, {m, 0}), 0u);
    EXPECT_EQ(b.sc(COND_WAIT, {cv, 0}), E_PERM);  // held by another thread
    // Nobody signals, so the wait ends by its timeout. It must still retake the mutex before
    // returning, or the unlock after it would give E_PERM.
    EXPECT_EQ(a.sc(COND_WAIT, {cv, 1000}), E_TIMEDOUT);
    EXPECT_EQ(a.sc(MTX_UNLOCK, {m}), 0u);  // the timed-out wait holds the mutex again
    // The mutex can be destroyed while the condition variable still refers to it; later waits on
    // that variable then find no mutex.
    EXPECT_EQ(a.sc(MTX_DESTROY, {m}), 0u);
    EXPECT_EQ(a.sc(COND_WAIT, {cv, 0}), E_SRCH);  // its mutex is gone
}

TEST_F(SyncTest, CondWaitReleasesEveryLevelOfARecursiveMutex) {
    uint32_t m = mutex(true);
    uint32_t cv = create(a, COND_CREATE, {m, 0});
    for (int i = 0; i < 3; i++) ASSERT_EQ(a.sc(MTX_LOCK, {m, 0}), 0u);
    std::atomic<uint32_t> rc{~0u};
    // Runs as guest a on another host thread, which works because the mutex belongs to the guest.
    // The main thread leaves a alone until the join.
    std::thread waiter([&] { rc = a.sc(COND_WAIT, {cv, 0}); });
    // Another thread can take the mutex while the waiter waits.
    ASSERT_TRUE(eventually([&] { return b.sc(MTX_TRYLOCK, {m}) == 0; }));
    // Signalled while b still holds the mutex, so the waiter cannot return before the unlock that
    // follows.
    EXPECT_EQ(b.sc(COND_SIGNAL, {cv}), 0u);
    EXPECT_EQ(b.sc(MTX_UNLOCK, {m}), 0u);
    waiter.join();
    EXPECT_EQ(rc.load(), 0u);
    // Back at depth 3: held until the third unlock.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(b.sc(MTX_TRYLOCK, {m}), E_BUSY);
        EXPECT_EQ(a.sc(MTX_UNLOCK, {m}), 0u);
    }
    EXPECT_EQ(b.sc(MTX_TRYLOCK, {m}), 0u);
}

TEST_F(SyncTest, CondSignalReleasesTheOldestWaiterAndIsNotRemembered) {
    uint32_t m = mutex(false);
    uint32_t cv = create(a, COND_CREATE, {m, 0});
    Guest main_thread(5);
    // If this signal were remembered, the first waiter would return at once and the later checks
    // on who is waiting would fail.
    EXPECT_EQ(main_thread.sc(COND_SIGNAL, {cv}), 0u);  // nobody waits: forgotten
    std::atomic<int> locked1{0}, locked2{0}, done1{0}, done2{0};
    auto waiter = [&](Guest& g, std::atomic<int>& locked, std::atomic<int>& done) {
        EXPECT_EQ(g.sc(MTX_LOCK, {m, 0}), 0u);
        // Set while the mutex is held. The waiter next gives the mutex up inside the condition
        // wait, which is what the check below relies on.
        locked = 1;
        EXPECT_EQ(g.sc(COND_WAIT, {cv, 0}), 0u);
        EXPECT_EQ(g.sc(MTX_UNLOCK, {m}), 0u);
        done = 1;
    };
    // Taking the mutex after a waiter held it proves the waiter is queued.
    auto queued = [&](std::atomic<int>& locked) {
        EXPECT_TRUE(eventually([&] { return locked.load() && main_thread.sc(MTX_TRYLOCK, {m}) == 0; }));
        EXPECT_EQ(main_thread.sc(MTX_UNLOCK, {m}), 0u);
    };
    std::thread t1(waiter, std::ref(a), std::ref(locked1), std::ref(done1));
    queued(locked1);
    std::thread t2(waiter, std::ref(b), std::ref(locked2), std::ref(done2));
    queued(locked2);
    // A condition variable with waiters cannot be destroyed; the same call succeeds at the end,
    // once both have left.
    EXPECT_EQ(main_thread.sc(COND_DESTROY, {cv}), E_BUSY);
    EXPECT_EQ(main_thread.sc(COND_SIGNAL, {cv}), 0u);
    t1.join();
    // Gives the second waiter time to return wrongly, in case one signal released both.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(done2.load(), 0);
    // Names thread 99, although the remaining waiter is thread 3. The call succeeds and that
    // waiter is released all the same, otherwise the join would hang.
    EXPECT_EQ(main_thread.sc(COND_SIGNAL_TO, {cv, 99}), 0u);
    t2.join();
    EXPECT_EQ(main_thread.sc(COND_DESTROY, {cv}), 0u);
}

TEST_F(SyncTest, CondSignalAllReleasesEveryWaiter) {
    uint32_t m = mutex(false);
    uint32_t cv = create(a, COND_CREATE, {m, 0});
    std::atomic<int> waiting{0}, done{0};
    std::vector<std::thread> ts;
    Guest gs[3] = {Guest(10), Guest(11), Guest(12)};
    for (Guest& g : gs)
        ts.emplace_back([&] {
            EXPECT_EQ(g.sc(MTX_LOCK, {m, 0}), 0u);
            // Counted under the mutex, so a count of 3 together with a free mutex means that the
            // three guests are inside the condition wait.
            waiting++;
            EXPECT_EQ(g.sc(COND_WAIT, {cv, 0}), 0u);
            EXPECT_EQ(g.sc(MTX_UNLOCK, {m}), 0u);
            done++;
        });
    ASSERT_TRUE(eventually([&] {
        if (waiting != 3 || c.sc(MTX_TRYLOCK, {m}) != 0) return false;
        // The mutex must be free again before the signal, since each woken waiter has to retake it
        // to return.
        c.sc(MTX_UNLOCK, {m});
        return true;
    }));
    EXPECT_EQ(c.sc(COND_SIGNAL_ALL, {cv}), 0u);
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(done.load(), 3);
}

// ---- Reader-writer locks ----

TEST_F(SyncTest, RwlockOwnershipTable) {
    uint32_t rw = create(a, RW_CREATE, {0});
    ASSERT_EQ(rw, 1u);
    // The writer gets E_DEADLK from any further request of its own, even a try, while others get
    // E_BUSY. Two readers then share the lock, which turns a writer away until both have left; a
    // third reader unlock gives E_PERM.
    struct step {
        Guest* who;
        uint32_t call, want;
    } steps[] = {
        {&a, RW_WLOCK, 0},       {&a, RW_WLOCK, E_DEADLK},   {&a, RW_TRYWLOCK, E_DEADLK}, {&a, RW_RLOCK, E_DEADLK},
        {&b, RW_WUNLOCK, E_PERM}, {&b, RW_TRYRLOCK, E_BUSY}, {&b, RW_TRYWLOCK, E_BUSY},   {&a, RW_WUNLOCK, 0},
        {&a, RW_WUNLOCK, E_PERM}, {&b, RW_RLOCK, 0},          {&c, RW_TRYRLOCK, 0},        {&a, RW_TRYWLOCK, E_BUSY},
        {&b, RW_RUNLOCK, 0},      {&c, RW_RUNLOCK, 0},        {&c, RW_RUNLOCK, E_PERM},    {&a, RW_TRYWLOCK, 0},
    };
    int i = 0;
    for (const step& s : steps) EXPECT_EQ(s.who->sc(s.call, {rw, 0}), s.want) << "step " << i++;
}

TEST_F(SyncTest, RwlockWriterWaitsForReadersAndReadersForTheWriter) {
    uint32_t rw = create(a, RW_CREATE, {0});
    ASSERT_EQ(a.sc(RW_RLOCK, {rw, 0}), 0u);
    ASSERT_EQ(b.sc(RW_RLOCK, {rw, 0}), 0u);
    EXPECT_EQ(c.sc(RW_WLOCK, {rw, 1000}), E_TIMEDOUT);
    std::atomic<int> holding{0}, reader_trying{0};
    std::thread writer([&] {
        EXPECT_EQ(c.sc(RW_WLOCK, {rw, 0}), 0u);
        holding = 1;
        // Keeps the write lock until the main thread is about to ask for a read lock; the pause
        // after it lets that request block.
        EXPECT_TRUE(eventually([&] { return reader_trying.load() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Cleared before the unlock. In the other order the reader could get in first and still
        // see 1, failing the check without cause.
        holding = 0;
        EXPECT_EQ(c.sc(RW_WUNLOCK, {rw}), 0u);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(holding.load(), 0);
    EXPECT_EQ(a.sc(RW_RUNLOCK, {rw}), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One of two readers has left, which must not be enough to let the writer in.
    EXPECT_EQ(holding.load(), 0);
    EXPECT_EQ(b.sc(RW_RUNLOCK, {rw}), 0u);
    ASSERT_TRUE(eventually([&] { return holding.load() == 1; }));
    // A reader blocks while the writer holds it, and finds it free after.
    reader_trying = 1;
    EXPECT_EQ(a.sc(RW_RLOCK, {rw, 0}), 0u);
    EXPECT_EQ(holding.load(), 0);
    writer.join();
    EXPECT_EQ(a.sc(RW_RUNLOCK, {rw}), 0u);
}

// ---- Semaphores ----

TEST_F(SyncTest, SemaphoreCreationLimits) {
    struct {
        int32_t init, max;
        // The maximum must be at least 1 and the initial value between 0 and the maximum. Equality
        // is allowed, as 5/5 shows.
        uint32_t want;
    } cases[] = {{2, 1, E_INVAL}, {-1, 1, E_INVAL}, {0, 0, E_INVAL}, {0, -3, E_INVAL}, {0, 1, 0}, {5, 5, 0}};
    for (auto& k : cases)
        EXPECT_EQ(a.sc(SEM_CREATE, {OUT, 0, (uint64_t)(uint32_t)k.init, (uint64_t)(uint32_t)k.max}), k.want)
            << k.init << "/" << k.max;
}

TEST_F(SyncTest, SemaphorePostAndTrywaitLimits) {
    uint32_t s = semaphore(1, 1);
    // The semaphore starts full at 1 of 1, so one more unit gives E_BUSY. Counts of 0 or below are
    // refused as E_INVAL instead, whatever the current value.
    EXPECT_EQ(a.sc(SEM_POST, {s, 1}), E_BUSY);
    EXPECT_EQ(a.sc(SEM_POST, {s, 0}), E_INVAL);
    EXPECT_EQ(a.sc(SEM_POST, {s, (uint32_t)-2}), E_INVAL);
    EXPECT_EQ(a.sc(SEM_TRYWAIT, {s}), 0u);
    EXPECT_EQ(a.sc(SEM_TRYWAIT, {s}), E_BUSY);
    EXPECT_EQ(a.sc(SEM_GET, {s, OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
}

TEST_F(SyncTest, SemaphorePostBeyondTheMaximumNearInt32MaxChangesNothing) {
    uint32_t s = semaphore(INT32_MAX - 1, INT32_MAX);
    struct {
        uint32_t count, want;
        int32_t value_after;
    } posts[] = {
        {2, E_BUSY, INT32_MAX - 1},
        {(uint32_t)INT32_MAX, E_BUSY, INT32_MAX - 1},
        {1, 0, INT32_MAX},
        {1, E_BUSY, INT32_MAX},
    };
    for (auto& p : posts) {
        EXPECT_EQ(a.sc(SEM_POST, {s, p.count}), p.want) << p.count;
        EXPECT_EQ(a.sc(SEM_GET, {s, OUT}), 0u);
        EXPECT_EQ((int32_t)kt::peek32(OUT), p.value_after);
    }
}

TEST_F(SyncTest, TimedSemaphoreWaitEndsNoEarlierThanItsTimeout) {
    uint32_t s = semaphore(0, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a.sc(SEM_WAIT, {s, 1000}), E_TIMEDOUT);
    EXPECT_GE(ms_since(t0), 1.0);
}

TEST_F(SyncTest, SemaphorePostWakesAsManyWaitersAsUnits) {
    uint32_t s = semaphore(0, 10);
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&, i] {
            Guest g(20 + i);
            if (g.sc(SEM_WAIT, {s, 0}) == 0) woken++;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Two units for three waiters: two return and the third stays. The second pause gives a
    // surplus wake-up time to appear before the count is checked again.
    EXPECT_EQ(a.sc(SEM_POST, {s, 2}), 0u);
    ASSERT_TRUE(eventually([&] { return woken.load() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(a.sc(SEM_POST, {s, 1}), 0u);
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(a.sc(SEM_GET, {s, OUT}), 0u);
    // The three posted units were consumed by the three waiters, so none remain.
    EXPECT_EQ(kt::peek32(OUT), 0u);
}

TEST_F(SyncTest, ContendedMutexKeepsCountsExact) {
    uint32_t m = mutex(false);
    constexpr uint32_t COUNTER = SCRATCH + 0x300;
    kt::poke32(COUNTER, 0);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&, i] {
            Guest g(30 + i);
            for (int k = 0; k < 2000; k++) {
                ASSERT_EQ(g.sc(MTX_LOCK, {m, 0}), 0u);
                // The read and the write are separate steps, so two guests inside the mutex
                // together could lose an increment. Exclusion makes the total exactly 4 * 2000 =
                // 8000.
                kt::poke32(COUNTER, kt::peek32(COUNTER) + 1);
                ASSERT_EQ(g.sc(MTX_UNLOCK, {m}), 0u);
            }
        });
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(kt::peek32(COUNTER), 8000u);
}
