// cellSync2: time-outs of the mutex, the queue and the semaphore, the
// recursive mutex, condition waits, all-or-none semaphore takes, and guest
// records that are overwritten between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "waits.h"

// Checks the cellSync2 objects by calling them with guest addresses and comparing result codes,
// elapsed times and guest bytes. Each object has a record in guest memory and state on the host,
// tied together by the record's first word and a generation number. A condition is bound to a
// mutex when it is initialised, so the mutex comes first and must be held by the thread that
// waits. Blocking cases use a second thread, with flags and joins to fix the order of events.
uint64_t cellSync2MutexAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSync2MutexInit(PS3_HLE_PARAMS);
uint64_t cellSync2MutexLock(PS3_HLE_PARAMS);
uint64_t cellSync2MutexTryLock(PS3_HLE_PARAMS);
uint64_t cellSync2MutexUnlock(PS3_HLE_PARAMS);
uint64_t cellSync2CondInit(PS3_HLE_PARAMS);
uint64_t cellSync2CondWait(PS3_HLE_PARAMS);
uint64_t cellSync2CondSignal(PS3_HLE_PARAMS);
uint64_t cellSync2CondSignalAll(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreInit(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreAcquire(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreTryAcquire(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreRelease(PS3_HLE_PARAMS);
uint64_t cellSync2SemaphoreGetValue(PS3_HLE_PARAMS);
uint64_t cellSync2QueueInit(PS3_HLE_PARAMS);
uint64_t cellSync2QueuePush(PS3_HLE_PARAMS);
uint64_t cellSync2QueueTryPush(PS3_HLE_PARAMS);
uint64_t cellSync2QueuePop(PS3_HLE_PARAMS);
uint64_t cellSync2QueueTryPop(PS3_HLE_PARAMS);
uint64_t cellSync2QueueSize(PS3_HLE_PARAMS);

namespace {

// All of these lie in the 0x4000 bytes from MUTEX that SetUp clears. The gaps leave room for each
// record, and for the second mutex at MUTEX + 0x80.
constexpr uint32_t MUTEX = 0x0A300000, COND = 0x0A300100, SEM = 0x0A300200, QUEUE = 0x0A300400,
                   ATTR = 0x0A300800, OUT = 0x0A300A00, IO = 0x0A301000, BUF = 0x0A302000;
// A mutex lock that runs out of time answers BUSY; TIMEDOUT comes from the condition, the
// semaphore and the queue.
constexpr uint32_t BUSY = 0x8041014A, TIMEDOUT = 0x80410152, NOT_INIT = 0x80410153, NULLP = 0x80410151,
                   INVAL = 0x80410142, FULL = 0x80410154, EMPTY = 0x80410155;
// Wait without limit, for the mutex lock. The meaning of 0 differs by object: the mutex makes a
// single try, while condition, semaphore and queue waits take 0 as no limit.
constexpr uint64_t FOREVER = ~0ull;

// Fills the argument registers a test does not name with zeros.
uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

using clock_type = std::chrono::steady_clock;
// Time-outs are passed in microseconds and measured in milliseconds, so 1000 is checked as at
// least 1.0. The steady clock is not moved by changes to the system time.
double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Runs fn on another thread and waits for it: what that thread holds stays
// held.
template <typename F>
void on_other_thread(F fn) {
    // The join comes before the return, so the effects of fn are visible to the caller's next
    // statement.
    std::thread t(fn);
    t.join();
}

// Every test starts with cleared records, and a record whose first word is 0 counts as not
// initialised.
class CellSync2 : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        std::vector<uint8_t> zero(0x4000);
        kt::poke_bytes(MUTEX, zero.data(), zero.size());
    }
};

TEST_F(CellSync2, LockTimeOutsOnAHeldMutex) {
    ASSERT_EQ(call(cellSync2MutexInit, MUTEX, 0), 0u);
    std::atomic<bool> release{false}, held{false};
    std::thread owner([&] {
        // The mutex belongs to the thread that locked it, so the same thread keeps it, waits for
        // the flag and unlocks it.
        EXPECT_EQ(call(cellSync2MutexLock, MUTEX, FOREVER), 0u);
        held = true;
        kt::eventually([&] { return release.load(); });
        EXPECT_EQ(call(cellSync2MutexUnlock, MUTEX), 0u);
    });
    ASSERT_TRUE(kt::eventually([&] { return held.load(); }));
    // One try each: the owner keeps the mutex until the end, so a wait
    // would never return.
    EXPECT_EQ(call(cellSync2MutexLock, MUTEX, 0), BUSY);
    EXPECT_EQ(call(cellSync2MutexTryLock, MUTEX), BUSY);
    auto t0 = clock_type::now();
    // A real wait of 1000 microseconds this time; the code is still BUSY, and the elapsed time
    // tells it apart from the single try.
    EXPECT_EQ(call(cellSync2MutexLock, MUTEX, 1000), BUSY);
    EXPECT_GE(ms_since(t0), 1.0);
    std::atomic<bool> got{false};
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        // Published before the lock call, so that the main thread can look at this thread while it
        // is blocked.
        waiter_tid = kt::host_tid();
        EXPECT_EQ(call(cellSync2MutexLock, MUTEX, FOREVER), 0u);
        got = true;
        EXPECT_EQ(call(cellSync2MutexUnlock, MUTEX), 0u);
    });
    ASSERT_TRUE(kt::eventually([&] { return waiter_tid.load() != 0; }));
    // Seeing the thread blocked gives the next check its meaning: got is false because the lock
    // waits, not because the thread has yet to start.
    EXPECT_TRUE(kt::wait_blocked(waiter_tid));
    EXPECT_FALSE(got.load());
    // From here the order is forced: the owner unlocks, and that lets the waiter in.
    release = true;
    owner.join();
    waiter.join();
    EXPECT_TRUE(got.load());
}

TEST_F(CellSync2, RecursiveMutexLocksTwiceAndAPlainOneDoesNot) {
    ASSERT_EQ(call(cellSync2MutexAttributeInitialize, ATTR), 0u);
    EXPECT_EQ(kt::peek32(ATTR), 0x20000000u);  // 32 in host order
    // Byte 4 of the attribute makes the mutex recursive.
    kt::poke8(ATTR + 4, 1);
    ASSERT_EQ(call(cellSync2MutexInit, MUTEX, ATTR), 0u);
    EXPECT_EQ(call(cellSync2MutexLock, MUTEX, FOREVER), 0u);
    // With time-out 0 there is one try, so success shows that the owner may lock again without
    // waiting.
    EXPECT_EQ(call(cellSync2MutexLock, MUTEX, 0), 0u);
    EXPECT_EQ(call(cellSync2MutexUnlock, MUTEX), 0u);
    EXPECT_EQ(call(cellSync2MutexUnlock, MUTEX), 0u);
    // Tried from another thread because the owner of a recursive mutex could lock it even if an
    // unlock had not counted. Success here shows that two unlocks undid two locks.
    on_other_thread([] { EXPECT_EQ(call(cellSync2MutexTryLock, MUTEX), 0u); });

    // A separate record, as the first mutex is still held by the thread that has just ended.
    // Attribute 0 gives a plain mutex.
    ASSERT_EQ(call(cellSync2MutexInit, MUTEX + 0x80, 0), 0u);
    EXPECT_EQ(call(cellSync2MutexLock, MUTEX + 0x80, FOREVER), 0u);
    EXPECT_EQ(call(cellSync2MutexLock, MUTEX + 0x80, FOREVER), BUSY);  // refused, not a hang
}

TEST_F(CellSync2, ConditionWaitsWithItsMutexAndTimesOut) {
    ASSERT_EQ(call(cellSync2MutexInit, MUTEX, 0), 0u);
    ASSERT_EQ(call(cellSync2CondInit, COND, MUTEX, 0), 0u);
    ASSERT_EQ(call(cellSync2MutexLock, MUTEX, FOREVER), 0u);
    auto t0 = clock_type::now();
    // The wait gives the mutex up and takes it back before it returns, even on a time-out; the
    // loop and the unlock below depend on holding it.
    EXPECT_EQ(call(cellSync2CondWait, COND, 2000), TIMEDOUT);
    EXPECT_GE(ms_since(t0), 2.0);
    std::atomic<bool> flag{false};
    std::thread signaller([&] {
        // The main thread holds the mutex except while it waits, so flag can change only during a
        // wait. The signal therefore cannot fall between the test of flag and the start of the
        // wait.
        EXPECT_EQ(call(cellSync2MutexLock, MUTEX, FOREVER), 0u);
        flag = true;
        EXPECT_EQ(call(cellSync2CondSignalAll, COND), 0u);
        EXPECT_EQ(call(cellSync2MutexUnlock, MUTEX), 0u);
    });
    while (!flag.load()) ASSERT_EQ(call(cellSync2CondWait, COND, 0), 0u);
    EXPECT_EQ(call(cellSync2MutexUnlock, MUTEX), 0u);
    signaller.join();
    // A signal with nobody waiting, sent without the mutex, still succeeds.
    EXPECT_EQ(call(cellSync2CondSignal, COND), 0u);
}

TEST_F(CellSync2, ConditionOfAReinitialisedMutexIsNoLongerUsable) {
    ASSERT_EQ(call(cellSync2MutexInit, MUTEX, 0), 0u);
    ASSERT_EQ(call(cellSync2CondInit, COND, MUTEX, 0), 0u);
    // The mutex at this address is now a new one with a new generation, while the condition is
    // still bound to the earlier one.
    ASSERT_EQ(call(cellSync2MutexInit, MUTEX, 0), 0u);
    ASSERT_EQ(call(cellSync2MutexLock, MUTEX, FOREVER), 0u);
    EXPECT_EQ(call(cellSync2CondWait, COND, 1000), NOT_INIT);
    // The guest's stored mutex address is not followed either.
    kt::poke64(COND + 8, 0xDEADBEEF00000000ull);
    // Initialised again, the condition is bound to the present mutex, so the same wait now works.
    ASSERT_EQ(call(cellSync2CondInit, COND, MUTEX, 0), 0u);
    kt::poke64(COND + 8, 0xDEADBEEF00000000ull);
    // TIMEDOUT rather than an error shows that the mutex was found without the address just
    // overwritten in the record.
    EXPECT_EQ(call(cellSync2CondWait, COND, 1000), TIMEDOUT);
    EXPECT_EQ(call(cellSync2MutexUnlock, MUTEX), 0u);
}

TEST_F(CellSync2, SemaphoreTakesAllUnitsOrNone) {
    ASSERT_EQ(call(cellSync2SemaphoreAttributeInitialize, ATTR), 0u);
    ASSERT_EQ(call(cellSync2SemaphoreInit, SEM, 2, ATTR), 0u);
    // Three units are asked for and two are there. The count read afterwards is still 2, so none
    // were taken.
    EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, SEM, 3), BUSY);
    EXPECT_EQ(call(cellSync2SemaphoreGetValue, SEM, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);
    auto t0 = clock_type::now();
    EXPECT_EQ(call(cellSync2SemaphoreAcquire, SEM, 3, 3000), TIMEDOUT);
    EXPECT_GE(ms_since(t0), 3.0);
    // A wait that times out must leave the count alone as well; a partial take would show as less
    // than 2.
    EXPECT_EQ(call(cellSync2SemaphoreGetValue, SEM, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);
    // A later wait for the units that are there does not block.
    EXPECT_EQ(call(cellSync2SemaphoreAcquire, SEM, 2, 0), 0u);
    std::atomic<bool> got{false};
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        waiter_tid = kt::host_tid();
        EXPECT_EQ(call(cellSync2SemaphoreAcquire, SEM, 3, 0), 0u);
        got = true;
    });
    // This may run before or after the waiter begins. Either way 2 is less than 3, so the waiter
    // has to block.
    EXPECT_EQ(call(cellSync2SemaphoreRelease, SEM, 2), 0u);
    ASSERT_TRUE(kt::eventually([&] { return waiter_tid.load() != 0; }));
    EXPECT_TRUE(kt::wait_blocked(waiter_tid)) << "two of three units: the waiter waits";
    EXPECT_FALSE(got.load());
    // The third unit completes the request, and the waiter takes all three: 2 + 1 - 3 = 0.
    EXPECT_EQ(call(cellSync2SemaphoreRelease, SEM, 1), 0u);
    waiter.join();
    EXPECT_EQ(call(cellSync2SemaphoreGetValue, SEM, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
}

TEST_F(CellSync2, QueueFullEmptyAndTimeOuts) {
    // An element size of 0 and a depth of 0 are both invalid.
    EXPECT_EQ(call(cellSync2QueueInit, QUEUE, BUF, 0, 2), INVAL);
    EXPECT_EQ(call(cellSync2QueueInit, QUEUE, BUF, 16, 0), INVAL);
    EXPECT_EQ(call(cellSync2QueueInit, QUEUE, 0, 16, 2), NULLP);
    // Two elements of 16 bytes would run from 0xDFFFFFF0 to 0xE000000F, across 0xE0000000; the
    // answer is the same as for a null buffer.
    EXPECT_EQ(call(cellSync2QueueInit, QUEUE, 0xDFFFFFF0, 16, 2), NULLP);
    ASSERT_EQ(call(cellSync2QueueInit, QUEUE, BUF, 8, 2), 0u);
    kt::poke64(IO, 0x1111111111111111ull);
    kt::poke64(IO + 8, 0x2222222222222222ull);
    EXPECT_EQ(call(cellSync2QueueTryPop, QUEUE, IO + 0x100), EMPTY);
    // Time-out 0 means no limit here, but there is room, so the push returns at once.
    EXPECT_EQ(call(cellSync2QueuePush, QUEUE, IO, 0), 0u);
    EXPECT_EQ(call(cellSync2QueueTryPush, QUEUE, IO + 8), 0u);
    EXPECT_EQ(call(cellSync2QueueTryPush, QUEUE, IO), FULL);
    auto t0 = clock_type::now();
    // Nothing pops in the meantime, so the push uses up its 5000 microseconds. The size of 2 below
    // shows that the refused elements were not added.
    EXPECT_EQ(call(cellSync2QueuePush, QUEUE, IO, 5000), TIMEDOUT);
    EXPECT_GE(ms_since(t0), 5.0);
    EXPECT_EQ(call(cellSync2QueueSize, QUEUE, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);
    EXPECT_EQ(call(cellSync2QueuePop, QUEUE, IO + 0x100, 0), 0u);
    // Elements come out in the order they went in, the first push first.
    EXPECT_EQ(kt::peek64(IO + 0x100), 0x1111111111111111ull);
    EXPECT_EQ(call(cellSync2QueueTryPop, QUEUE, IO + 0x100), 0u);
    EXPECT_EQ(kt::peek64(IO + 0x100), 0x2222222222222222ull);
    t0 = clock_type::now();
    EXPECT_EQ(call(cellSync2QueuePop, QUEUE, IO + 0x100, 2000), TIMEDOUT);
    EXPECT_GE(ms_since(t0), 2.0);
}

TEST_F(CellSync2, QueueCarriesAStreamBetweenThreads) {
    // Three elements of 4 bytes, so 3,000 items go round the buffer 1,000 times and both threads
    // meet a full or an empty queue without a time-out to end the wait.
    ASSERT_EQ(call(cellSync2QueueInit, QUEUE, BUF, 4, 3), 0u);
    constexpr uint32_t k_items = 3000;
    std::thread producer([] {
        for (uint32_t i = 0; i < k_items; i++) {
            // The same word is reused for each item, so a push must have copied it before it
            // returns; otherwise a later number would overwrite one still queued.
            kt::poke32(IO + 0x200, i);
            ASSERT_EQ(call(cellSync2QueuePush, QUEUE, IO + 0x200, 0), 0u);
        }
    });
    for (uint32_t i = 0; i < k_items; i++) {
        ASSERT_EQ(call(cellSync2QueuePop, QUEUE, IO + 0x300, 0), 0u);
        // Checks loss, repetition and order together: item i must be the i-th one popped.
        ASSERT_EQ(kt::peek32(IO + 0x300), i);
    }
    producer.join();
}

TEST_F(CellSync2, AFirstWordOfZeroIsNotInitialisedEverywhere) {
    ASSERT_EQ(call(cellSync2MutexInit, MUTEX, 0), 0u);
    ASSERT_EQ(call(cellSync2CondInit, COND, MUTEX, 0), 0u);
    ASSERT_EQ(call(cellSync2SemaphoreInit, SEM, 1, 0), 0u);
    ASSERT_EQ(call(cellSync2QueueInit, QUEUE, BUF, 16, 2), 0u);
    // Clears only the first word. The rest of each record stays as initialisation left it, so that
    // word alone decides the answer.
    for (uint32_t ea : {MUTEX, COND, SEM, QUEUE}) kt::poke32(ea, 0);
    // One row per call, with its first three arguments. Waiting calls get a finite time-out, or 0
    // for the single try of the mutex, so a call that wrongly went ahead would end instead of
    // hanging the test.
    struct Case {
        const char* what;
        uint64_t (*fn)(PS3_HLE_PARAMS);
        uint64_t a, b, c;
    } cases[] = {
        {"MutexLock", cellSync2MutexLock, MUTEX, 0, 0},
        {"MutexTryLock", cellSync2MutexTryLock, MUTEX, 0, 0},
        {"MutexUnlock", cellSync2MutexUnlock, MUTEX, 0, 0},
        {"CondWait", cellSync2CondWait, COND, 1000, 0},
        {"CondSignal", cellSync2CondSignal, COND, 0, 0},
        {"CondSignalAll", cellSync2CondSignalAll, COND, 0, 0},
        {"CondInit on the mutex", cellSync2CondInit, COND + 0x40, MUTEX, 0},
        {"SemaphoreAcquire", cellSync2SemaphoreAcquire, SEM, 1, 1000},
        {"SemaphoreTryAcquire", cellSync2SemaphoreTryAcquire, SEM, 1, 0},
        {"SemaphoreRelease", cellSync2SemaphoreRelease, SEM, 1, 0},
        {"SemaphoreGetValue", cellSync2SemaphoreGetValue, SEM, OUT, 0},
        {"QueuePush", cellSync2QueuePush, QUEUE, IO, 1000},
        {"QueueTryPush", cellSync2QueueTryPush, QUEUE, IO, 0},
        {"QueuePop", cellSync2QueuePop, QUEUE, IO, 1000},
        {"QueueTryPop", cellSync2QueueTryPop, QUEUE, IO, 0},
        {"QueueSize", cellSync2QueueSize, QUEUE, OUT, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.fn, c.a, c.b, c.c), NOT_INIT) << c.what;
    // A mutex's entry is no condition's or queue's.
    ASSERT_EQ(call(cellSync2MutexInit, MUTEX, 0), 0u);
    // The record is valid and its first word is set, but it belongs to a mutex, so calls for other
    // kinds of object refuse it.
    EXPECT_EQ(call(cellSync2QueueTryPush, MUTEX, IO), NOT_INIT);
    EXPECT_EQ(call(cellSync2SemaphoreRelease, MUTEX, 1), NOT_INIT);
}

// Guest stores over the records between calls reach no host state: bytes
// other than the initialised word and the generation change nothing, and
// random bytes make the objects answer "not initialised" or work on.
TEST_F(CellSync2, ScribbledRecordsCrashNothing) {
    ASSERT_EQ(call(cellSync2MutexInit, MUTEX, 0), 0u);
    ASSERT_EQ(call(cellSync2CondInit, COND, MUTEX, 0), 0u);
    ASSERT_EQ(call(cellSync2SemaphoreInit, SEM, 1, 0), 0u);
    ASSERT_EQ(call(cellSync2QueueInit, QUEUE, BUF, 16, 2), 0u);
    // Everything but the first word and the generation (+8, +16, +16, +32).
    struct Keep {
        // len is the number of record bytes to overwrite, and gen_at is the offset of the
        // four-byte generation.
        uint32_t ea, len, gen_at;
    } recs[] = {{MUTEX, 80, 8}, {COND, 64, 16}, {SEM, 24, 16}, {QUEUE, 192, 32}};
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(43);
    // For the mutex this overwrites bytes 4 to 7 and 12 to 79, and leaves the first word and the
    // generation at 8 to 11.
    for (const Keep& r : recs)
        for (uint32_t off = 4; off < r.len; off++)
            if (off < r.gen_at || off >= r.gen_at + 4) kt::poke8(r.ea + off, (uint8_t)rng());
    EXPECT_EQ(call(cellSync2MutexLock, MUTEX, FOREVER), 0u);
    // The wait reaches its time-out, so the condition still found its mutex although the rest of
    // both records is random.
    EXPECT_EQ(call(cellSync2CondWait, COND, 500), TIMEDOUT);
    EXPECT_EQ(call(cellSync2MutexUnlock, MUTEX), 0u);
    // The one unit is still there to take, so the count does not come from the overwritten bytes.
    EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, SEM, 1), 0u);
    kt::poke64(IO, 0x0123456789ABCDEFull);
    EXPECT_EQ(call(cellSync2QueueTryPush, QUEUE, IO), 0u);
    EXPECT_EQ(kt::peek64(BUF), 0x0123456789ABCDEFull);  // the buffer it was made with
    EXPECT_EQ(call(cellSync2QueueTryPop, QUEUE, IO + 0x100), 0u);
    EXPECT_EQ(kt::peek64(IO + 0x100), 0x0123456789ABCDEFull);

    for (int round = 0; round < 200; round++) {
        // Now the first word and the generation are random too, so a record matches its host state
        // only by chance.
        for (const Keep& r : recs)
            for (uint32_t off = 0; off < r.len; off++) kt::poke8(r.ea + off, (uint8_t)rng());
        // What matters is that each call returns with one of these codes; which one depends on the
        // random bytes.
        const uint32_t allowed[] = {0, BUSY, TIMEDOUT, NOT_INIT, FULL, EMPTY};
        auto ok = [&](uint64_t rc) { return std::find(std::begin(allowed), std::end(allowed), rc) != std::end(allowed); };
        EXPECT_TRUE(ok(call(cellSync2MutexTryLock, MUTEX)));
        EXPECT_TRUE(ok(call(cellSync2MutexUnlock, MUTEX)));
        // The condition and semaphore waits have a time-out of 100 microseconds because 0 would
        // mean no limit, and a record that happened to match could then block for good.
        EXPECT_TRUE(ok(call(cellSync2CondWait, COND, 100)));
        EXPECT_TRUE(ok(call(cellSync2CondSignal, COND)));
        EXPECT_TRUE(ok(call(cellSync2SemaphoreAcquire, SEM, 1, 100)));
        EXPECT_TRUE(ok(call(cellSync2SemaphoreRelease, SEM, 1)));
        EXPECT_TRUE(ok(call(cellSync2QueueTryPush, QUEUE, IO)));
        EXPECT_TRUE(ok(call(cellSync2QueueTryPop, QUEUE, IO)));
        EXPECT_TRUE(ok(call(cellSync2QueueSize, QUEUE, OUT)));
    }
}

TEST_F(CellSync2, NullAndUnmappedArgumentsAreRefused) {
    EXPECT_EQ(call(cellSync2MutexAttributeInitialize, 0), NULLP);
    EXPECT_EQ(call(cellSync2MutexAttributeInitialize, 0xF0000000), NULLP);
    EXPECT_EQ(call(cellSync2MutexInit, 0, 0), NULLP);
    // The address itself is below 0xE0000000, but an 80-byte mutex record starting there would run
    // past it.
    EXPECT_EQ(call(cellSync2MutexInit, 0xDFFFFFF0, 0), NULLP);
    // A null address is reported as such, and not as a record that was not initialised.
    EXPECT_EQ(call(cellSync2MutexLock, 0, 0), NULLP);
    EXPECT_EQ(call(cellSync2CondInit, COND, 0), NULLP);
    EXPECT_EQ(call(cellSync2SemaphoreInit, 0, 1, 0), NULLP);
    // A valid semaphore, so that the two refusals below can come only from the output address.
    ASSERT_EQ(call(cellSync2SemaphoreInit, SEM, 1, 0), 0u);
    EXPECT_EQ(call(cellSync2SemaphoreGetValue, SEM, 0), NULLP);
    EXPECT_EQ(call(cellSync2SemaphoreGetValue, SEM, 0xF0000000), NULLP);
}

}  // namespace
