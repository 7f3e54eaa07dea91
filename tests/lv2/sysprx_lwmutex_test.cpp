// Lightweight mutexes and condition variables.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "text.h"
#include "waits.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/ppu_run.h"
#include "runtime/lv2/sys_lwmutex.h"

namespace {

using kt::E_BUSY, kt::E_TIMEDOUT;
using kt::format;

constexpr uint32_t LWM = 0x01000000;
constexpr uint32_t ATTR = 0x01000100;
constexpr uint32_t COND = 0x01000200;

// One guest thread calling the context handlers.
struct Thread {
    // Each Thread has its own registers and id, so one host thread can play several guest threads
    // as long as no call has to wait for another. The id is what the handlers store as the owner.
    ppu_context ctx{};
    explicit Thread(uint64_t tid) { ctx.tid = tid; }
    // Passes the arguments in r3 to r5 and takes the result from r3, cut to 32 bits for easy
    // comparison with the error codes.
    uint32_t call(void (*fn)(ppu_context*), uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0) {
        kt::set_args(&ctx, {r3, r4, r5});
        fn(&ctx);
        return (uint32_t)ctx.gpr[3];
    }
    // The timeout is in microseconds, and 0 waits without limit.
    uint32_t lock(uint32_t a, uint64_t timeout = 0) { return call(sys_lwmutex_lock, a, timeout); }
    uint32_t trylock(uint32_t a) { return call(sys_lwmutex_trylock, a); }
    uint32_t unlock(uint32_t a) { return call(sys_lwmutex_unlock, a); }
};

// The owner's id is the first word of the record and the recursion count the word at offset 12;
// both are zero while the mutex is free.
uint32_t owner(uint32_t a = LWM) { return kt::peek32(a); }
uint32_t count(uint32_t a = LWM) { return kt::peek32(a + 12); }

// Mutex records 32 bytes apart from MANY on.
constexpr uint32_t MANY = 0x02000000;
// A record takes 24 bytes, so a spacing of 32 keeps neighbours apart.
uint32_t nth(uint32_t i) { return MANY + 32 * i; }

// Each test takes the mutexes it made out of the table again.
class LwMutex : public kt::GuestMemoryTest {
protected:
    // The mutex table outlives a test, and entries left behind would use up room that the
    // table-filling tests count on. Destroying an address that is not in the table answers 0, so
    // every address used here can simply be swept. The loop includes LWM_TABLE_SIZE itself because
    // one test creates a mutex beyond a full table. A new test that uses another address has to
    // add it to the list.
    void TearDown() override {
        kt::StdCapture quiet(2);
        Thread t(1);
        for (uint32_t a : {LWM, LWM + 32, LWM + 0x41, LWM + 0x100}) t.call(sys_lwmutex_destroy_counted, a);
        for (uint32_t i = 0; i <= LWM_TABLE_SIZE; i++) t.call(sys_lwmutex_destroy_counted, nth(i));
    }
};

// Writes only the protocol word of the attribute record and creates the mutex from it.
void create(uint32_t a = LWM, uint32_t protocol = 2) {
    kt::poke32(ATTR, protocol);
    Thread t(1);
    EXPECT_EQ(t.call(sys_lwmutex_create, a, ATTR), 0u);
}

TEST_F(LwMutex, CreateWritesTheRecord) {
    // Starts from all ones so that each zero in the record must have been written by the create
    // call.
    for (uint32_t off = 0; off < 24; off += 4) kt::poke32(LWM + off, 0xFFFFFFFF);
    create(LWM, 0x22);
    // Guest words are big-endian, so the 0x22 of the word at offset 8 lands in byte 11.
    EXPECT_EQ(kt::peek_bytes(LWM, 24), std::string("\0\0\0\0\0\0\0\0\0\0\0\x22\0\0\0\0\0\0\0\0\0\0\0\0", 24));
    Thread t(1);
    // A null attribute address is accepted and gives a protocol word of 0.
    EXPECT_EQ(t.call(sys_lwmutex_create, LWM + 32, 0), 0u);
    EXPECT_EQ(kt::peek32(LWM + 32 + 8), 0u);
}

TEST_F(LwMutex, FourThreadsIncrementingUnderOneMutexLoseNothing) {
    create();
#if defined(__SANITIZE_THREAD__)
    constexpr int per_thread = 10000;  // enough for the race detector, which runs ten times slower
#else
    constexpr int per_thread = 100000;
#endif
    // Deliberately not atomic: the mutex is its only protection, so two holders at once would lose
    // increments and leave the total short.
    uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (uint64_t tid = 1; tid <= 4; tid++) {
        threads.emplace_back([&counter, tid] {
            Thread t(tid);
            for (int i = 0; i < per_thread; i++) {
                ASSERT_EQ(t.lock(LWM), 0u);
                counter++;
                ASSERT_EQ(t.unlock(LWM), 0u);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 4u * per_thread);
    EXPECT_EQ(owner(), 0u);
    EXPECT_EQ(count(), 0u);
}

TEST_F(LwMutex, RecursionCountsUpAndDownWhateverTheAttributeSays) {
    create(LWM, 1);
    Thread a(5), b(6);
    EXPECT_EQ(a.lock(LWM), 0u);
    EXPECT_EQ(owner(), 5u);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(a.lock(LWM), 0u);
    EXPECT_EQ(count(), 2u);
    // A trylock by the owner nests just as a lock does.
    EXPECT_EQ(a.trylock(LWM), 0u);
    EXPECT_EQ(count(), 3u);
    // The refusal must leave the count untouched, or the owner's unlocks would no longer balance.
    EXPECT_EQ(b.trylock(LWM), E_BUSY);
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(a.unlock(LWM), 0u);
    EXPECT_EQ(a.unlock(LWM), 0u);
    // Three entries minus two unlocks: the mutex is still held, and only the last unlock clears
    // the owner.
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(owner(), 5u);
    EXPECT_EQ(a.unlock(LWM), 0u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(owner(), 0u);
    EXPECT_EQ(b.trylock(LWM), 0u);
    EXPECT_EQ(owner(), 6u);
}

TEST_F(LwMutex, HostThreadsSharingTheCallbackIdDoNotShareOwnership) {
    create();
    // Both host threads carry the same guest id, so the id alone cannot decide ownership; if it
    // did, the other thread's trylock would pass as recursion. This needs a real second host
    // thread, not just a second Thread object.
    Thread here(PPU_CALLBACK_TID);
    EXPECT_EQ(here.lock(LWM), 0u);
    std::thread other([] {
        Thread there(PPU_CALLBACK_TID);
        EXPECT_EQ(there.trylock(LWM), E_BUSY);
        EXPECT_EQ(there.lock(LWM, 1000), E_TIMEDOUT);
    });
    // Joins before unlocking, so that both attempts of the other thread meet a held mutex.
    other.join();
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(here.unlock(LWM), 0u);

    // Under contention the two callback threads exclude each other.
    uint64_t counter = 0;
    auto work = [&counter] {
        Thread t(PPU_CALLBACK_TID);
        for (int i = 0; i < 20000; i++) {
            t.lock(LWM);
            counter++;
            t.unlock(LWM);
        }
    };
    std::thread x(work), y(work);
    x.join();
    y.join();
    EXPECT_EQ(counter, 40000u);
}

// The blocking reports are the process's first few: alone in its process a
// test sees the line it expects, after others perhaps none.
void expect_block_report(const std::string& got, const std::string& want) {
    // Only an empty report is forgiven in a shared process; a wrong line still fails.
    if (kt::sharing_process() && got.empty()) return;
    EXPECT_EQ(got, want);
}

TEST_F(LwMutex, LockTimesOutAndLeavesTheRecordAsItWas) {
    create();
    Thread a(1), b(2);
    a.lock(LWM);
    kt::StdCapture err(2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.lock(LWM, 1), E_TIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    expect_block_report(err.take(), "[LWM-BLOCK] tid=2 lwm=0x01000000 owner=1 recur=1 tmo=1us\n");
    // A timeout of 1 microsecond still waits about a millisecond. The lower bound leaves some
    // slack for the clock, and the upper one catches a wait that fails to end in time.
    EXPECT_GE(waited, std::chrono::microseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(2));
    // The full register holds the error sign-extended to 64 bits, which call() hides by cutting
    // it.
    EXPECT_EQ((int64_t)b.ctx.gpr[3], (int64_t)(int32_t)E_TIMEDOUT);
    EXPECT_EQ(owner(), 1u);
    EXPECT_EQ(count(), 1u);
    a.unlock(LWM);
}

// The guest places its records where it likes: the blocking report reads a
// record at any byte alignment (the undefined-behaviour checker stops a
// misaligned word read).
TEST_F(LwMutex, BlockingReportReadsAMisalignedRecord) {
    const uint32_t at = LWM + 0x41;
    create(at);
    Thread a(1), b(2);
    // Two entries by the owner make the report below show recur=2.
    ASSERT_EQ(a.lock(at), 0u);
    ASSERT_EQ(a.lock(at), 0u) << "recursive by default";
    kt::StdCapture err(2);
    EXPECT_EQ(b.lock(at, 1), E_TIMEDOUT);
    expect_block_report(err.take(), "[LWM-BLOCK] tid=2 lwm=0x01000041 owner=1 recur=2 tmo=1us\n");
    a.unlock(at);
    a.unlock(at);
}

TEST_F(LwMutex, BlockedLockTakesTheMutexWhenItIsReleased) {
    create();
    Thread a(1);
    a.lock(LWM);
    std::atomic<bool> got{false};
    std::atomic<pid_t> waiter_tid{0};
    kt::StdCapture err(2);
    std::thread waiter([&] {
        Thread b(2);
        // The kernel's thread id, not the guest id 2: wait_blocked watches the host thread.
        waiter_tid = kt::host_tid();
        EXPECT_EQ(b.lock(LWM), 0u);
        got = true;
        EXPECT_EQ(owner(), 2u);
        b.unlock(LWM);
    });
    // Release only once the waiter is really blocked on it.
    ASSERT_TRUE(kt::eventually([&] { return waiter_tid.load() != 0; }));
    EXPECT_TRUE(kt::wait_blocked(waiter_tid.load()));
    // Still false while the owner holds the mutex; the waiter sets it only after its lock has
    // returned.
    EXPECT_FALSE(got.load());
    a.unlock(LWM);
    // Joining before the report is read makes sure the waiter has got past its lock, so its second
    // line can be there.
    waiter.join();
    EXPECT_TRUE(got.load());
    expect_block_report(err.take(),
                        "[LWM-BLOCK] tid=2 lwm=0x01000000 owner=1 recur=1 tmo=0us\n[LWM-GOT] tid=2 lwm=0x01000000\n");
}

TEST_F(LwMutex, UnlockOfAFreeMutexKeepsItASingleHolderMutex) {
    create();
    Thread a(1), b(2);
    // Surplus unlocks must not add up. If each of them left a permit behind, as a semaphore would,
    // both trylocks below would succeed.
    EXPECT_EQ(a.unlock(LWM), 0u);
    EXPECT_EQ(a.unlock(LWM), 0u);
    EXPECT_EQ(owner(), 0u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(a.trylock(LWM), 0u);
    EXPECT_EQ(b.trylock(LWM), E_BUSY);
    // Any thread may unlock.
    EXPECT_EQ(b.unlock(LWM), 0u);
    EXPECT_EQ(b.trylock(LWM), 0u);
}

TEST_F(LwMutex, CreateOverAHeldMutexFreesIt) {
    create();
    Thread a(1), b(2);
    a.lock(LWM);
    // Creating again resets the record and the lock behind it. Thread a's earlier hold is
    // forgotten, so its trylock below is refused like that of any other thread.
    create();
    EXPECT_EQ(b.trylock(LWM), 0u);
    EXPECT_EQ(owner(), 2u);
    EXPECT_EQ(a.trylock(LWM), E_BUSY);
}

TEST_F(LwMutex, AddressZeroAndUnseenAddressesAnswerZero) {
    Thread a(1), b(2);
    // Address 0 answers success without locking anything.
    EXPECT_EQ(a.lock(0), 0u);
    EXPECT_EQ(a.trylock(0), 0u);
    EXPECT_EQ(a.unlock(0), 0u);
    EXPECT_EQ(a.call(sys_lwmutex_destroy_counted, LWM), 0u);
    // A mutex never created is entered on first use.
    const uint32_t fresh = LWM + 0x100;
    // This address is the same as ATTR, so the test must not call create(), which would write a
    // protocol word into the record.
    EXPECT_EQ(b.lock(fresh), 0u);
    EXPECT_EQ(owner(fresh), 2u);
    EXPECT_EQ(a.trylock(fresh), E_BUSY);
    EXPECT_EQ(b.unlock(fresh), 0u);
}

TEST_F(LwMutex, DestroyedMutexesLeaveTheTableSoLaterOnesStillExclude) {
    Thread a(1), b(2);
    // Goes through 4,096 more mutexes than the table has room for, which works only if each
    // destroy frees its entry. The mutex made afterwards must still keep a second thread out.
    for (uint32_t i = 0; i < LWM_TABLE_SIZE + 4096; i++) {
        ASSERT_EQ(a.call(sys_lwmutex_create, nth(i), 0), 0u) << i;
        ASSERT_EQ(a.lock(nth(i)), 0u) << i;
        ASSERT_EQ(a.unlock(nth(i)), 0u) << i;
        ASSERT_EQ(a.call(sys_lwmutex_destroy_counted, nth(i)), 0u) << i;
    }
    create();
    EXPECT_EQ(a.lock(LWM), 0u);
    EXPECT_EQ(b.trylock(LWM), E_BUSY) << "one holder at a time";
    EXPECT_EQ(a.unlock(LWM), 0u);
    EXPECT_EQ(b.trylock(LWM), 0u);
    EXPECT_EQ(owner(), 2u);
}

TEST_F(LwMutex, AFullTableRefusesNewMutexesInsteadOfLockingWithoutExclusion) {
    Thread a(1), b(2);
    for (uint32_t i = 0; i < LWM_TABLE_SIZE; i++) ASSERT_EQ(a.call(sys_lwmutex_create, nth(i), 0), 0u) << i;
    const uint32_t extra = nth(LWM_TABLE_SIZE);
    // Lock and trylock on an unseen address need an entry too, so they get the same refusal as
    // create. Answering 0 instead would let two threads in at once.
    EXPECT_EQ(a.call(sys_lwmutex_create, extra, 0), (uint32_t)CELL_EAGAIN);
    EXPECT_EQ(a.lock(extra), (uint32_t)CELL_EAGAIN);
    EXPECT_EQ(b.trylock(extra), (uint32_t)CELL_EAGAIN);
    // Those in the table still exclude; one destroyed makes room for another.
    EXPECT_EQ(a.lock(nth(7)), 0u);
    EXPECT_EQ(b.trylock(nth(7)), E_BUSY);
    // Any freed entry will do: the extra address gets in although mutex 100 lies elsewhere.
    EXPECT_EQ(a.call(sys_lwmutex_destroy_counted, nth(100)), 0u);
    EXPECT_EQ(a.call(sys_lwmutex_create, extra, 0), 0u);
    EXPECT_EQ(a.lock(extra), 0u);
    EXPECT_EQ(b.trylock(extra), E_BUSY);
}

TEST_F(LwMutex, PlainRowsBehaveAsTheContextRows) {
    Thread a(9);
    ppu_context* saved = g_active_ctx;
    // The plain functions have no context parameter and take the calling thread's id from
    // g_active_ctx, hence owner 9 below. It is restored before a goes out of scope.
    g_active_ctx = &a.ctx;
    EXPECT_EQ(hle_sys_lwmutex_create(LWM, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(hle_sys_lwmutex_lock(LWM, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(owner(), 9u);
    EXPECT_EQ(hle_sys_lwmutex_trylock(LWM, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(hle_sys_lwmutex_unlock(LWM, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(hle_sys_lwmutex_unlock(LWM, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_lwmutex_destroy(LWM, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_lwmutex_reset_all(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    g_active_ctx = saved;
    EXPECT_EQ(owner(), 0u);
}

TEST_F(LwMutex, CountSwitchLogsCreationsAndDestructions) {
    // The expected lines carry the number 1, so no earlier creation or destruction may have been
    // counted in this process.
    KT_NEEDS_FRESH_PROCESS("LWM_COUNT");
    kt::set_switch("LWM_COUNT", "1");
    kt::StdCapture err(2);
    create(LWM, 2);
    Thread a(1);
    // The extra values show that the destroy line reports r4 and r5 as the caller left them.
    a.call(sys_lwmutex_destroy_counted, LWM, 0x44, 0x55);
    EXPECT_EQ(err.take(),
              "[LWM] create #1 lwm=0x01000000 attr=0x01000100\n"
              "[LWM] destroy #1 lwm=0x01000000 r4=0x00000044 r5=0x00000055\n");
}

TEST_F(LwMutex, TraceSwitchFollowsBlockingWaits) {
    KT_NEEDS_FRESH_PROCESS("PS3_LWMUTEX_TRACE");
    kt::set_switch("PS3_LWMUTEX_TRACE", "1");
    create();
    Thread a(1), b(2);
    a.lock(LWM);
    kt::StdCapture err(2);
    EXPECT_EQ(b.lock(LWM, 1), E_TIMEDOUT);
    // The waiting time in the trace varies from run to run, so the log is searched for the fixed
    // parts around it.
    std::string log = err.take();
    EXPECT_NE(log.find("[LWM-CONVOY] tid=2 BLOCKs lwm=0x01000000 -> held-by-tid=1 for "), std::string::npos) << log;
    EXPECT_NE(log.find("us (guest-owner=1)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[LWM-CONVOY] tid=2 TIMED-OUT on lwm=0x01000000 after "), std::string::npos) << log;
    a.unlock(LWM);
}

// ---- conditions -------------------------------------------------------------------

TEST_F(LwMutex, ConditionsGetConsecutiveIdentifiers) {
    Thread a(1);
    EXPECT_EQ(a.call(sys_lwcond_create, COND, LWM, 0), 0u);
    // The mutex at LWM + 64 was never created: creating a condition just records the address,
    // followed by the new identifier.
    EXPECT_EQ(a.call(sys_lwcond_create, COND + 8, LWM + 64, 0), 0u);
    EXPECT_EQ(kt::peek32(COND), LWM);
    EXPECT_EQ(kt::peek32(COND + 4), LWCOND_ID_BASE + 1);
    EXPECT_EQ(kt::peek32(COND + 8), LWM + 64);
    EXPECT_EQ(kt::peek32(COND + 12), LWCOND_ID_BASE + 2);
    const ps3_hle_ctx_fn quiet[] = {sys_lwcond_signal, sys_lwcond_signal_all, sys_lwcond_signal_to, sys_lwcond_destroy};
    for (ps3_hle_ctx_fn fn : quiet) EXPECT_EQ(a.call(fn, COND), 0u);
}

TEST_F(LwMutex, WaitGivesTheMutexUpForAMillisecondAndRestoresIt) {
    create();
    Thread a(1);
    a.call(sys_lwcond_create, COND, LWM, 0);
    // Depths 1 and 3 show that a wait gives up all levels of the recursion at once and brings the
    // same count back.
    for (int held : {1, 3}) {
        for (int i = 0; i < held; i++) a.lock(LWM);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(a.call(sys_lwcond_wait, COND, 5000000), 0u);  // the timeout is not read
        auto waited = std::chrono::steady_clock::now() - start;
        // The wait ends by itself after at least a millisecond, with no signal sent, so guest code
        // has to check its condition again.
        EXPECT_GE(waited, std::chrono::microseconds(1000));
        EXPECT_LT(waited, std::chrono::seconds(2));
        EXPECT_EQ(owner(), 1u);
        EXPECT_EQ(count(), (uint32_t)held);
        for (int i = 0; i < held; i++) a.unlock(LWM);
    }
    // Waiting without holding the mutex comes back holding it once.
    EXPECT_EQ(a.call(sys_lwcond_wait, COND), 0u);
    EXPECT_EQ(count(), 1u);
    a.unlock(LWM);
    // A condition without a mutex returns at once.
    kt::poke32(COND + 16, 0);
    EXPECT_EQ(a.call(sys_lwcond_wait, COND + 16), 0u);
    EXPECT_EQ(a.call(sys_lwcond_wait, 0), 0u);
}

TEST_F(LwMutex, AnotherThreadTakesTheMutexDuringAWait) {
    create();
    Thread a(1);
    a.call(sys_lwcond_create, COND, LWM, 0);
    a.lock(LWM);
    std::atomic<bool> b_done{false};
    std::atomic<pid_t> locker{0};
    std::thread b([&] {
        Thread t(2);
        locker = kt::host_tid();
        t.lock(LWM);  // blocks until the waiter lets go
        EXPECT_EQ(owner(), 2u);
        t.unlock(LWM);
        b_done = true;
    });
    EXPECT_TRUE(kt::eventually([&] { return locker.load() != 0; }));
    // Makes sure b is already blocked on the held mutex before the first wait opens a gap for it.
    EXPECT_TRUE(kt::wait_blocked(locker.load()));
    // Each wait frees the mutex only briefly and b may miss the gap, so the loop below repeats the
    // wait, up to 2,000 times, until b has finished.
    kt::StdCapture err(2);
    // The wait comes back only once it has the mutex again.
    for (int i = 0; i < 2000 && !b_done; i++) a.call(sys_lwcond_wait, COND);
    err.take();
    EXPECT_TRUE(b_done.load());
    EXPECT_EQ(owner(), 1u);
    // Unlocks before joining: had b missed every gap, it would still need the mutex to finish, and
    // the join would hang.
    a.unlock(LWM);
    b.join();
}

}  // namespace
