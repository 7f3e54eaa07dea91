// cellSync: the ticket mutex and the queue in their big-endian guest words,
// the barrier's rounds under contention, the reader-writer buffer, the LF
// queue, and what a bad or overwritten object answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_lockline.h"
#include "waits.h"

uint64_t cellSyncMutexInitialize(PS3_HLE_PARAMS);
uint64_t cellSyncMutexLock(PS3_HLE_PARAMS);
uint64_t cellSyncMutexTryLock(PS3_HLE_PARAMS);
uint64_t cellSyncMutexUnlock(PS3_HLE_PARAMS);
uint64_t cellSyncBarrierInitialize(PS3_HLE_PARAMS);
uint64_t cellSyncBarrierNotify(PS3_HLE_PARAMS);
uint64_t cellSyncBarrierWait(PS3_HLE_PARAMS);
uint64_t cellSyncBarrierTryWait(PS3_HLE_PARAMS);
uint64_t cellSyncRwmInitialize(PS3_HLE_PARAMS);
uint64_t cellSyncRwmRead(PS3_HLE_PARAMS);
uint64_t cellSyncRwmTryRead(PS3_HLE_PARAMS);
uint64_t cellSyncRwmWrite(PS3_HLE_PARAMS);
uint64_t cellSyncRwmTryWrite(PS3_HLE_PARAMS);
uint64_t cellSyncQueueInitialize(PS3_HLE_PARAMS);
uint64_t cellSyncQueueTryPush(PS3_HLE_PARAMS);
uint64_t cellSyncQueuePush(PS3_HLE_PARAMS);
uint64_t cellSyncQueueTryPop(PS3_HLE_PARAMS);
uint64_t cellSyncQueuePop(PS3_HLE_PARAMS);
uint64_t cellSyncQueuePeek(PS3_HLE_PARAMS);
uint64_t cellSyncQueueSize(PS3_HLE_PARAMS);
uint64_t cellSyncQueueClear(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueInitialize(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueuePush(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueTryPush(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueuePop(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueTryPop(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueDepth(PS3_HLE_PARAMS);
uint64_t cellSyncLFQueueSize(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t OBJ = 0x0A200000;  // objects
constexpr uint32_t BUF = 0x0A210000;  // element buffers
constexpr uint32_t IO = 0x0A220000;   // sources and destinations
constexpr uint32_t OUT = 0x0A230000;
constexpr uint32_t UNMAPPED = 0xF0000000;

constexpr uint32_t INVAL = 0x80410102, BUSY = 0x8041010A, ALIGN = 0x80410110, NULLP = 0x80410111,
                   LFQ_FULL = 0x80410112, LFQ_EMPTY = 0x80410113;

// A big-endian word that another thread changes atomically, read atomically.
uint32_t live_word(uint32_t ea) {
    return vm_bswap32(__atomic_load_n((const uint32_t*)vm_host_range(ea, 4), __ATOMIC_ACQUIRE));
}

uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0,
              uint64_t e = 0) {
    return fn(a, b, c, d, e, 0, 0, 0);
}

class CellSync : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        std::vector<uint8_t> zero(0x40000);
        kt::poke_bytes(OBJ, zero.data(), zero.size());
    }
    // A 16-byte element whose bytes are all `b`.
    static void put_elem(uint32_t ea, uint8_t b) {
        uint8_t e[16];
        memset(e, b, sizeof e);
        kt::poke_bytes(ea, e, sizeof e);
    }
};

TEST_F(CellSync, SecondTicketReturnsOnlyAfterTheFirstUnlocks) {
    ASSERT_EQ(call(cellSyncMutexInitialize, OBJ), 0u);
    ASSERT_EQ(call(cellSyncMutexLock, OBJ), 0u);  // ticket 0, at once
    EXPECT_EQ(kt::peek32(OBJ), 0x00000001u);
    std::atomic<bool> second_in{false};
    std::thread t([&] {
        EXPECT_EQ(call(cellSyncMutexLock, OBJ), 0u);
        second_in = true;
    });
    ASSERT_TRUE(kt::eventually([] { return live_word(OBJ) == 0x00000002u; }));  // ticket 1 taken
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(second_in.load());
    ASSERT_EQ(call(cellSyncMutexUnlock, OBJ), 0u);
    EXPECT_TRUE(kt::eventually([&] { return second_in.load(); }));
    t.join();
    EXPECT_EQ(kt::peek32(OBJ), 0x00010002u);
    EXPECT_EQ(call(cellSyncMutexUnlock, OBJ), 0u);
    EXPECT_EQ(kt::peek32(OBJ), 0x00020002u);
}

// Eight threads, each far from its turn most of the time: the ones that
// sleep are woken in ticket order and every section runs alone.
TEST_F(CellSync, EightThreadsShareTheMutexOneAtATime) {
    constexpr int k_threads = 8, k_rounds = 2000;
    ASSERT_EQ(call(cellSyncMutexInitialize, OBJ), 0u);
    int inside = 0, overlaps = 0;
    long total = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < k_threads; i++)
        ts.emplace_back([&] {
            for (int r = 0; r < k_rounds; r++) {
                ASSERT_EQ(call(cellSyncMutexLock, OBJ), 0u);
                if (++inside != 1) overlaps++;
                total++;
                inside--;
                ASSERT_EQ(call(cellSyncMutexUnlock, OBJ), 0u);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, (long)k_threads * k_rounds);
    EXPECT_EQ(kt::peek32(OBJ), (uint32_t)(k_threads * k_rounds) << 16 | (k_threads * k_rounds));
}

// A waiter queued for one mutex holds no other up. T2 waits for Y, held by
// T1; T1 then waits for X, held here. Two mutexes 256 bytes apart, as a
// table of waiters indexed by address bits would put them together, T1
// queued behind T2 and both would wait for good.
TEST_F(CellSync, AWaiterForOneMutexNeverHoldsUpTheHolderOfAnother) {
    constexpr uint32_t X = OBJ, Y = OBJ + 0x100;
    ASSERT_EQ(call(cellSyncMutexInitialize, X), 0u);
    ASSERT_EQ(call(cellSyncMutexInitialize, Y), 0u);
    ASSERT_EQ(call(cellSyncMutexLock, X), 0u);
    std::atomic<int> step{0};
    std::thread t1([&] {
        EXPECT_EQ(call(cellSyncMutexLock, Y), 0u);
        step = 1;
        ASSERT_TRUE(kt::eventually([&] { return step.load() == 2; }));
        EXPECT_EQ(call(cellSyncMutexLock, X), 0u);
        EXPECT_EQ(call(cellSyncMutexUnlock, X), 0u);
        EXPECT_EQ(call(cellSyncMutexUnlock, Y), 0u);
    });
    ASSERT_TRUE(kt::eventually([&] { return step.load() == 1; }));
    std::thread t2([&] {
        EXPECT_EQ(call(cellSyncMutexLock, Y), 0u);
        EXPECT_EQ(call(cellSyncMutexUnlock, Y), 0u);
    });
    ASSERT_TRUE(kt::eventually([] { return live_word(Y) == 0x00000002u; }));  // T2 queued for Y
    step = 2;
    const bool queued = kt::eventually([] { return live_word(X) == 0x00000002u; });
    EXPECT_TRUE(queued) << "T1 never took its ticket for X";
    // Without its ticket T1 waits behind T2: serve T2 by hand, as SPU code
    // unlocks, so that both threads end.
    if (!queued) __atomic_store_n((uint32_t*)vm_host_range(Y, 4), vm_bswap32(0x00010002u), __ATOMIC_RELEASE);
    EXPECT_EQ(call(cellSyncMutexUnlock, X), 0u);
    t1.join();
    t2.join();
}

// SPU code unlocks by a reservation store, which wakes nobody: a waiter
// asleep on the word still finds its turn.
TEST_F(CellSync, ASleepingWaiterSeesAnUnlockMadeWithoutAWake) {
    ASSERT_EQ(call(cellSyncMutexInitialize, OBJ), 0u);
    ASSERT_EQ(call(cellSyncMutexLock, OBJ), 0u);  // ticket 0
    std::atomic<pid_t> tid{0};
    std::atomic<bool> in{false};
    std::thread waiter([&] {
        tid = kt::host_tid();
        EXPECT_EQ(call(cellSyncMutexLock, OBJ), 0u);  // ticket 1
        in = true;
    });
    ASSERT_TRUE(kt::eventually([&] { return tid.load() != 0; }));
    EXPECT_TRUE(kt::wait_blocked(tid.load()));
    __atomic_store_n((uint32_t*)vm_host_range(OBJ, 4), vm_bswap32(0x00010002u), __ATOMIC_RELEASE);
    EXPECT_TRUE(kt::eventually([&] { return in.load(); }));
    waiter.join();
}

TEST_F(CellSync, TryLockOnAHeldMutexIsBusyAndLeavesTheWord) {
    ASSERT_EQ(call(cellSyncMutexInitialize, OBJ), 0u);
    EXPECT_EQ(call(cellSyncMutexTryLock, OBJ), 0u);
    EXPECT_EQ(call(cellSyncMutexTryLock, OBJ), BUSY);
    EXPECT_EQ(kt::peek32(OBJ), 0x00000001u);
    EXPECT_EQ(call(cellSyncMutexUnlock, OBJ), 0u);
    EXPECT_EQ(call(cellSyncMutexTryLock, OBJ), 0u);
}

TEST_F(CellSync, ServingWrapsWithoutCarryingIntoNext) {
    kt::poke32(OBJ, 0xFFFF0000u);  // serving 0xFFFF, next 0: held by ticket 0xFFFF
    EXPECT_EQ(call(cellSyncMutexUnlock, OBJ), 0u);
    EXPECT_EQ(kt::peek32(OBJ), 0x00000000u);
}

TEST_F(CellSync, ObjectsThatAreNullUnmappedOrMisalignedAreRefused) {
    ASSERT_EQ(call(cellSyncRwmInitialize, OBJ + 0x100, BUF, 16), 0u);
    struct Case {
        const char* what;
        uint64_t (*fn)(PS3_HLE_PARAMS);
        uint64_t a, b, c, d;
        uint32_t want;
    } cases[] = {
        {"mutex null", cellSyncMutexLock, 0, 0, 0, 0, NULLP},
        {"mutex unmapped", cellSyncMutexLock, UNMAPPED, 0, 0, 0, NULLP},
        {"mutex misaligned", cellSyncMutexLock, OBJ + 2, 0, 0, 0, ALIGN},
        {"mutex init misaligned", cellSyncMutexInitialize, OBJ + 1, 0, 0, 0, ALIGN},
        {"barrier misaligned", cellSyncBarrierInitialize, OBJ + 2, 2, 0, 0, ALIGN},
        {"barrier notify misaligned", cellSyncBarrierNotify, OBJ + 1, 0, 0, 0, ALIGN},
        {"barrier total 0", cellSyncBarrierInitialize, OBJ, 0, 0, 0, INVAL},
        {"rwm misaligned", cellSyncRwmInitialize, OBJ + 2, BUF, 16, 0, ALIGN},
        {"rwm null buffer", cellSyncRwmInitialize, OBJ, 0, 16, 0, NULLP},
        {"rwm size 0", cellSyncRwmInitialize, OBJ, BUF, 0, 0, INVAL},
        {"rwm read misaligned", cellSyncRwmRead, OBJ + 0x102, IO, 0, 0, ALIGN},
        {"queue size 24", cellSyncQueueInitialize, OBJ, BUF, 24, 4, INVAL},
        {"queue depth 0", cellSyncQueueInitialize, OBJ, BUF, 16, 0, INVAL},
        {"queue at 0x10010", cellSyncQueueInitialize, 0x10010, BUF, 16, 4, ALIGN},
        {"queue buffer misaligned", cellSyncQueueInitialize, OBJ, BUF + 8, 16, 4, ALIGN},
        {"queue null buffer", cellSyncQueueInitialize, OBJ, 0, 16, 4, NULLP},
        {"queue buffer unmapped", cellSyncQueueInitialize, OBJ, UNMAPPED, 16, 4, NULLP},
        {"queue push misaligned", cellSyncQueueTryPush, OBJ + 4, IO, 0, 0, ALIGN},
        {"lf queue misaligned", cellSyncLFQueueInitialize, OBJ + 2, BUF, 16, 4, ALIGN},
        {"lf queue depth 0", cellSyncLFQueueInitialize, OBJ, BUF, 16, 0, INVAL},
        {"lf queue buffer unmapped", cellSyncLFQueueInitialize, OBJ, UNMAPPED, 16, 4, NULLP},
        {"lf push misaligned", cellSyncLFQueueTryPush, OBJ + 1, IO, 0, 0, ALIGN},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.fn, c.a, c.b, c.c, c.d), c.want) << c.what;
}

// A notification that completes a round while another thread's increment is
// in flight must not be lost, and the completing thread must not wait for
// the round after its own.
TEST_F(CellSync, EightThreadsMeetTenThousandTimesWithoutHanging) {
    constexpr int k_threads = 8, k_rounds = 10000;
    ASSERT_EQ(call(cellSyncBarrierInitialize, OBJ, k_threads), 0u);
    std::atomic<int> done{0};
    std::atomic<int> behind{0};
    std::atomic<int> round_of[k_threads];
    std::vector<std::thread> ts;
    for (int i = 0; i < k_threads; i++) {
        round_of[i] = 0;
        ts.emplace_back([&, i] {
            for (int r = 0; r < k_rounds; r++) {
                round_of[i] = r;
                if (call(cellSyncBarrierNotify, OBJ) || call(cellSyncBarrierWait, OBJ)) behind++;
                // Past the wait, everyone has notified round r.
                for (int k = 0; k < k_threads; k++)
                    if (round_of[k].load() < r) behind++;
            }
            done++;
        });
    }
    // A hang is rounds that stop moving, however slowly a loaded machine
    // moves them: every round the threads reach renews the wait.
    auto rounds_reached = [&] {
        int sum = 0;
        for (const auto& r : round_of) sum += r.load();
        return sum;
    };
    while (done.load() != k_threads) {
        const int seen = rounds_reached();
        if (!kt::eventually([&] { return done.load() == k_threads || rounds_reached() != seen; })) {
            ADD_FAILURE() << "barrier rounds hang with " << done.load() << " threads done";
            std::_Exit(1);
        }
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(behind.load(), 0);
    EXPECT_EQ(call(cellSyncBarrierTryWait, OBJ), 0u);
}

TEST_F(CellSync, AWaitAfterTheNotificationThatCompletedTheRoundReturns) {
    ASSERT_EQ(call(cellSyncBarrierInitialize, OBJ, 1), 0u);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(call(cellSyncBarrierNotify, OBJ), 0u);
        ASSERT_EQ(call(cellSyncBarrierWait, OBJ), 0u);
    }
    ASSERT_EQ(call(cellSyncBarrierInitialize, OBJ, 2), 0u);
    ASSERT_EQ(call(cellSyncBarrierNotify, OBJ), 0u);
    EXPECT_EQ(call(cellSyncBarrierTryWait, OBJ), BUSY);
    std::thread other([] { EXPECT_EQ(call(cellSyncBarrierNotify, OBJ), 0u); });
    other.join();
    EXPECT_EQ(call(cellSyncBarrierTryWait, OBJ), 0u);
    EXPECT_EQ(call(cellSyncBarrierWait, OBJ), 0u);  // its round is complete already
}

// The memory of a thread's last notification is kept per barrier: a
// notification of another barrier in between does not make the wait on the
// first one wait for a round nobody will complete.
TEST_F(CellSync, AWaitAfterNotifyingTwoBarriersReturnsForEach) {
    const uint32_t a = OBJ, b = OBJ + 0x40;
    ASSERT_EQ(call(cellSyncBarrierInitialize, a, 1), 0u);
    ASSERT_EQ(call(cellSyncBarrierInitialize, b, 1), 0u);
    ASSERT_EQ(call(cellSyncBarrierNotify, a), 0u);  // completes a's round
    ASSERT_EQ(call(cellSyncBarrierNotify, b), 0u);  // and b's
    // The waits run on this thread, whose notifications they are.
    std::atomic<bool> stuck{true};
    std::thread watchdog([&] {
        if (!kt::eventually([&] { return !stuck.load(); }, std::chrono::seconds(10))) {
            ADD_FAILURE() << "the wait on the first barrier hangs";
            std::_Exit(1);
        }
    });
    EXPECT_EQ(call(cellSyncBarrierWait, a), 0u);
    EXPECT_EQ(call(cellSyncBarrierWait, b), 0u);
    stuck = false;
    watchdog.join();
}

TEST_F(CellSync, QueueOfDepthTwoTakesTwoAndGivesTheOldestFirst) {
    ASSERT_EQ(call(cellSyncQueueInitialize, OBJ, BUF, 16, 2), 0u);
    EXPECT_EQ(kt::peek32(OBJ + 8), 16u);
    EXPECT_EQ(kt::peek32(OBJ + 12), 2u);
    EXPECT_EQ(kt::peek64(OBJ + 16), BUF);
    put_elem(IO, 0xA1);
    put_elem(IO + 16, 0xB2);
    EXPECT_EQ(call(cellSyncQueueTryPush, OBJ, IO), 0u);
    EXPECT_EQ(call(cellSyncQueuePush, OBJ, IO + 16), 0u);
    EXPECT_EQ(call(cellSyncQueueTryPush, OBJ, IO), BUSY);
    EXPECT_EQ(call(cellSyncQueueSize, OBJ, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);

    EXPECT_EQ(call(cellSyncQueueTryPop, OBJ, IO + 0x100), 0u);
    EXPECT_EQ(kt::peek_bytes(IO + 0x100, 16), std::string(16, '\xA1'));
    EXPECT_EQ(call(cellSyncQueuePeek, OBJ, IO + 0x200), 0u);
    EXPECT_EQ(kt::peek_bytes(IO + 0x200, 16), std::string(16, '\xB2'));
    EXPECT_EQ(call(cellSyncQueueSize, OBJ, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);  // the peek left it
    EXPECT_EQ(call(cellSyncQueuePop, OBJ, IO + 0x300), 0u);
    EXPECT_EQ(kt::peek_bytes(IO + 0x300, 16), std::string(16, '\xB2'));
    EXPECT_EQ(call(cellSyncQueueTryPop, OBJ, IO + 0x300), BUSY);
    // The words are whole again: no flag left behind.
    EXPECT_EQ(kt::peek32(OBJ) & 0xFF000000u, 0u);
    EXPECT_EQ(kt::peek32(OBJ + 4), 0u);
}

TEST_F(CellSync, QueueBlockingPopWaitsForAPushAndClearEmpties) {
    ASSERT_EQ(call(cellSyncQueueInitialize, OBJ, BUF, 16, 3), 0u);
    std::thread popper([] { EXPECT_EQ(call(cellSyncQueuePop, OBJ, IO + 0x100), 0u); });
    put_elem(IO, 0x5C);
    EXPECT_EQ(call(cellSyncQueuePush, OBJ, IO), 0u);
    popper.join();
    EXPECT_EQ(kt::peek_bytes(IO + 0x100, 16), std::string(16, '\x5C'));
    EXPECT_EQ(call(cellSyncQueuePush, OBJ, IO), 0u);
    EXPECT_EQ(call(cellSyncQueueClear, OBJ), 0u);
    EXPECT_EQ(call(cellSyncQueueTryPop, OBJ, IO + 0x100), BUSY);
}

TEST_F(CellSync, OverwrittenQueueRecordsAreAnsweredNotFollowed) {
    ASSERT_EQ(call(cellSyncQueueInitialize, OBJ, BUF, 16, 2), 0u);
    kt::poke32(OBJ + 12, 0);  // depth 0: nothing may divide by it
    EXPECT_EQ(call(cellSyncQueueTryPush, OBJ, IO), INVAL);
    EXPECT_EQ(call(cellSyncQueueTryPop, OBJ, IO), INVAL);
    kt::poke32(OBJ + 12, 2);
    kt::poke64(OBJ + 16, 0xDFFFFFF0ull);  // buffer at the end of guest memory
    kt::poke32(OBJ, 1);                   // next push position 1
    EXPECT_EQ(call(cellSyncQueueTryPush, OBJ, IO), NULLP);
    EXPECT_EQ(kt::peek32(OBJ + 4), 0u);  // no flag and no element counted
    EXPECT_EQ(kt::peek32(OBJ), 1u);      // the push position did not move
    EXPECT_EQ(call(cellSyncQueueTryPop, OBJ, IO), NULLP);
    kt::poke32(OBJ + 4, 1);  // one element, which lies outside: a pop takes nothing
    EXPECT_EQ(call(cellSyncQueueTryPop, OBJ, IO), NULLP);
    EXPECT_EQ(kt::peek32(OBJ + 4), 1u);
    EXPECT_EQ(kt::peek32(OBJ), 1u);
}

TEST_F(CellSync, RwmCopiesWholeBuffersAndRefusesWhileAWriterHoldsIt) {
    ASSERT_EQ(call(cellSyncRwmInitialize, OBJ, BUF, 32), 0u);
    kt::poke_bytes(IO, "0123456789abcdefghijklmnopqrstuv", 32);
    EXPECT_EQ(call(cellSyncRwmWrite, OBJ, IO), 0u);
    EXPECT_EQ(kt::peek_bytes(BUF, 32), "0123456789abcdefghijklmnopqrstuv");
    EXPECT_EQ(call(cellSyncRwmRead, OBJ, IO + 0x100), 0u);
    EXPECT_EQ(kt::peek_bytes(IO + 0x100, 32), "0123456789abcdefghijklmnopqrstuv");

    uint8_t* writer = vm_host_range(OBJ + 4, 4);
    __atomic_store_n((int32_t*)writer, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(call(cellSyncRwmTryRead, OBJ, IO), BUSY);
    EXPECT_EQ(call(cellSyncRwmTryWrite, OBJ, IO), BUSY);
    __atomic_store_n((int32_t*)writer, 0, __ATOMIC_RELEASE);
    __atomic_store_n((int32_t*)vm_host_range(OBJ, 4), 1, __ATOMIC_RELEASE);  // a reader inside
    EXPECT_EQ(call(cellSyncRwmTryWrite, OBJ, IO), BUSY);
    EXPECT_EQ(call(cellSyncRwmTryRead, OBJ, IO + 0x200), 0u);
}

TEST_F(CellSync, RwmBufferReferenceLeadingOutOfGuestMemoryIsRefused) {
    ASSERT_EQ(call(cellSyncRwmInitialize, OBJ, BUF, 32), 0u);
    uint64_t bad = 0xDFFFFFF0ull;  // 32 bytes from here run past the end
    memcpy(vm_host_range(OBJ + 16, 8), &bad, 8);
    EXPECT_EQ(call(cellSyncRwmRead, OBJ, IO), NULLP);
    EXPECT_EQ(call(cellSyncRwmWrite, OBJ, IO), NULLP);
    bad = 0x1234567800000000ull;
    memcpy(vm_host_range(OBJ + 16, 8), &bad, 8);
    EXPECT_EQ(call(cellSyncRwmTryRead, OBJ, IO), NULLP);
    // Neither call left the writer flag or a reader behind.
    EXPECT_EQ(call(cellSyncRwmTryWrite, OBJ, IO), NULLP);
    EXPECT_EQ(kt::peek64(OBJ), 0u);
}

TEST_F(CellSync, LfQueueFullEmptyOrderAndDepth) {
    ASSERT_EQ(call(cellSyncLFQueueInitialize, OBJ, BUF, 16, 32, 1), 0u);
    EXPECT_EQ(call(cellSyncLFQueueDepth, OBJ, OUT), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT, 4), std::string("\x00\x00\x00\x20", 4));
    EXPECT_EQ(call(cellSyncLFQueueTryPop, OBJ, IO), LFQ_EMPTY);
    for (int i = 0; i < 32; i++) {
        put_elem(IO, (uint8_t)i);
        ASSERT_EQ(call(i % 2 ? cellSyncLFQueuePush : cellSyncLFQueueTryPush, OBJ, IO), 0u) << i;
    }
    EXPECT_EQ(call(cellSyncLFQueueTryPush, OBJ, IO), LFQ_FULL);
    EXPECT_EQ(call(cellSyncLFQueueSize, OBJ, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 32u);
    for (int i = 0; i < 32; i++) {
        ASSERT_EQ(call(i % 2 ? cellSyncLFQueuePop : cellSyncLFQueueTryPop, OBJ, IO + 0x100), 0u) << i;
        EXPECT_EQ(kt::peek8(IO + 0x100 + 15), (uint8_t)i);
    }
    EXPECT_EQ(call(cellSyncLFQueueTryPop, OBJ, IO), LFQ_EMPTY);
}

TEST_F(CellSync, LfQueueProducerAndConsumerMeetThroughABlockingPair) {
    ASSERT_EQ(call(cellSyncLFQueueInitialize, OBJ, BUF, 16, 4, 0), 0u);
    constexpr int k_items = 2000;
    std::thread producer([] {
        for (int i = 0; i < k_items; i++) {
            uint8_t e[16] = {};
            memcpy(e, &i, sizeof i);
            kt::poke_bytes(IO + 0x400, e, 16);
            ASSERT_EQ(call(cellSyncLFQueuePush, OBJ, IO + 0x400), 0u);
        }
    });
    for (int i = 0; i < k_items; i++) {
        ASSERT_EQ(call(cellSyncLFQueuePop, OBJ, IO + 0x800), 0u);
        int got;
        memcpy(&got, vm_host_range(IO + 0x800, 4), 4);
        ASSERT_EQ(got, i);
    }
    producer.join();
}

TEST_F(CellSync, LfQueueBufferReferenceOutOfGuestMemoryIsRefused) {
    ASSERT_EQ(call(cellSyncLFQueueInitialize, OBJ, BUF, 16, 4, 0), 0u);
    const uint32_t bad[2] = {0, 1};  // guest address 0x100000000
    memcpy(vm_host_range(OBJ + 24, 8), bad, 8);
    EXPECT_EQ(call(cellSyncLFQueueTryPush, OBJ, IO), NULLP);
    kt::poke32(OBJ + 12, 0);
    EXPECT_EQ(call(cellSyncLFQueuePush, OBJ, IO), INVAL);
    // The lock flag was released each time.
    EXPECT_EQ(kt::peek32(OBJ + 36), 0u);
}

// Marks the 128-byte line of ea as reserved by SPU code.
void reserve_line(uint32_t ea) {
    spu_coh_slot slot = spu_coh_slot_of(ea);
    __atomic_fetch_or(&s_coh_bitmap[slot.byte], slot.mask, __ATOMIC_RELAXED);
    __atomic_store_n(&s_coh_armed, 1, __ATOMIC_RELAXED);
}

std::vector<std::pair<int, uint32_t>> g_coh;
void record_coh(int event, uint32_t ea, const spu_context*) { g_coh.push_back({event, ea}); }

// On lines SPU code has reserved, the words and the copied elements change
// under the lock line, each written line notified before it is released.
TEST_F(CellSync, ReservedLinesChangeUnderTheLockLineWithNotifies) {
    ASSERT_EQ(call(cellSyncMutexInitialize, OBJ), 0u);
    ASSERT_EQ(call(cellSyncQueueInitialize, OBJ + 0x80, BUF, 16, 4), 0u);
    reserve_line(OBJ);
    reserve_line(OBJ + 0x80);
    reserve_line(BUF);
    g_spu_coh_trace = record_coh;
    using ev = std::vector<std::pair<int, uint32_t>>;
    ASSERT_EQ(call(cellSyncMutexLock, OBJ), 0u);
    EXPECT_EQ(g_coh, (ev{{SPU_COH_LOCK, 0}, {SPU_COH_NOTIFY, OBJ}, {SPU_COH_UNLOCK, 0}}));
    g_coh.clear();
    ASSERT_EQ(call(cellSyncMutexTryLock, OBJ), BUSY);
    EXPECT_TRUE(g_coh.empty());
    ASSERT_EQ(call(cellSyncMutexUnlock, OBJ), 0u);
    EXPECT_EQ(g_coh, (ev{{SPU_COH_LOCK, 0}, {SPU_COH_NOTIFY, OBJ}, {SPU_COH_UNLOCK, 0}}));
    g_coh.clear();
    put_elem(IO, 0x77);
    ASSERT_EQ(call(cellSyncQueueTryPush, OBJ + 0x80, IO), 0u);
    EXPECT_EQ(g_coh, (ev{{SPU_COH_LOCK, 0},
                         {SPU_COH_NOTIFY, OBJ + 0x80},
                         {SPU_COH_UNLOCK, 0},
                         {SPU_COH_LOCK, 0},
                         {SPU_COH_NOTIFY, BUF},
                         {SPU_COH_UNLOCK, 0},
                         {SPU_COH_LOCK, 0},
                         {SPU_COH_NOTIFY, OBJ + 0x80},
                         {SPU_COH_UNLOCK, 0}}));
    g_spu_coh_trace = nullptr;
    EXPECT_EQ(kt::peek_bytes(BUF, 16), std::string(16, '\x77'));
}

TEST_F(CellSync, TraceSwitchPrintsMutexCalls) {
    KT_NEEDS_FRESH_PROCESS("SYNC_TRACE");
    kt::set_switch("SYNC_TRACE", "1");
    ASSERT_EQ(call(cellSyncMutexInitialize, OBJ), 0u);
    kt::StdCapture err(2);
    ASSERT_EQ(call(cellSyncMutexLock, OBJ), 0u);
    ASSERT_EQ(call(cellSyncMutexUnlock, OBJ), 0u);
    ASSERT_EQ(call(cellSyncMutexLock, OBJ), 0u);
    std::string text = err.take();
    char want[80];
    snprintf(want, sizeof want, "[SYNC] LOCK    ea=0x%08X tid=0 ticket=1\n", OBJ);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    snprintf(want, sizeof want, "[SYNC] UNLOCK  ea=0x%08X tid=0\n", OBJ);
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

}  // namespace
