// SPURS event flags: initialisation and its record, PPU waits in both modes
// and clear modes, the SPU wait slots a set satisfies, flags used before
// initialisation, and waiters that outlive a re-initialisation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/spurs/cellSpurs.h"
#include "runtime/hle/spurs/cellSpurs_eventflag.h"
#include "runtime/hle/spurs/spurs_taskset.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_lockline.h"
#include "text.h"
#include "waits.h"

// Drives the PPU side of SPURS event flags on a 128-byte guest record, and checks both that record
// and the host sync slot behind it. A set ORs bits into the 16-bit event word at offset 0; a wait
// takes the address of a mask that holds the pattern going in and the received events coming out.
// Blocking tests run the wait on a second thread, release it, then poll and join before they look
// at the results. Sync slots outlive a test, so the fixture drops them each time, and tests that
// turn a switch on ask for a fresh process.
uint64_t cellSpursEventFlagInitialize(PS3_HLE_PARAMS);
uint64_t _cellSpursEventFlagInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagSet(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagWait(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagTryWait(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagClear(PS3_HLE_PARAMS);
uint64_t cellSpursEventFlagGetDirection(PS3_HLE_PARAMS);

namespace {

using kt::peek16;
using kt::peek32;
using kt::peek8;
using kt::plain_call;
using kt::poke16;

constexpr uint32_t FLAG = 0x0A330000;
constexpr uint32_t TASKSET = 0x0A340000;
constexpr uint32_t MASK = 0x0A331000;
constexpr uint32_t MASK2 = 0x0A331010;
constexpr uint32_t OUT = 0x0A331020;
constexpr uint32_t UNMAPPED = 0xF0000000;
// BUSY is a try-wait whose pattern is not met, NOMEM an initialise with no sync slot left, ALIGN a
// flag off its 128-byte boundary, and NULLP a null or unmapped address.
constexpr uint32_t BUSY = 0x8041072A, NOMEM = 0x80410724, ALIGN = 0x80410730, NULLP = 0x80410731;
constexpr uint32_t AND = 1, OR = 0;

class EventFlagTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        // The function-local static installs the hooks once per process, in the first SetUp to
        // run.
        static const bool s_hooks = (spu_install_vm_hooks(), true);
        (void)s_hooks;
    }
    // Gives the sync slots back. The test that fills all 64 counts on finding them free, whichever
    // tests ran before it.
    void TearDown() override { spurs_event_flags_forget(); }
    static uint32_t init(uint32_t flag, uint32_t clear_mode, uint32_t taskset = TASKSET, uint32_t dir = 2) {
        return (uint32_t)plain_call(cellSpursEventFlagInitialize, taskset, flag, clear_mode, dir);
    }
    // The pattern has to be poked again before each wait, because a satisfied wait overwrites the
    // mask with the events it received.
    static uint32_t wait(uint32_t mask_ea, uint16_t pattern, uint32_t mode, uint32_t flag = FLAG) {
        poke16(mask_ea, pattern);
        return (uint32_t)plain_call(cellSpursEventFlagWait, flag, mask_ea, mode);
    }
};

TEST_F(EventFlagTest, InitialisationWritesTheRecordAndRejectsBadAddresses) {
    // Dirties a word inside the record, so that the zero read back must come from the initialise.
    kt::poke32(FLAG + 0x40, 0xFFFFFFFF);
    ASSERT_EQ(init(FLAG, 1, TASKSET, 2), 0u);
    EXPECT_EQ(peek32(FLAG + 0x40), 0u);
    // The byte at 0x0D is 0 for a flag tied to a taskset and 1 for one without; 0x0E holds the
    // direction, 0x0F the clear mode, and 0x70 the taskset address as 64 bits.
    EXPECT_EQ(peek8(FLAG + 0x0D), 0);
    EXPECT_EQ(peek8(FLAG + 0x0E), 2);
    EXPECT_EQ(peek8(FLAG + 0x0F), 1);
    EXPECT_EQ(kt::peek64(FLAG + 0x70), TASKSET);
    EXPECT_EQ(plain_call(cellSpursEventFlagGetDirection, FLAG, OUT), 0u);
    EXPECT_EQ(peek32(OUT), 2u);
    // Without a taskset.
    ASSERT_EQ(init(FLAG + 0x80, 0, 0, 1), 0u);
    EXPECT_EQ(peek8(FLAG + 0x80 + 0x0D), 1);
    EXPECT_EQ(kt::peek64(FLAG + 0x80 + 0x70), 0u);

    EXPECT_EQ(init(0, 0), NULLP);
    // Half a record off: flags must start on a multiple of 0x80, which is why neighbouring flags
    // in these tests are 0x80 apart.
    EXPECT_EQ(init(FLAG + 0x40, 0), ALIGN);
    // An unmapped address gets the same error as a null one, so the address is checked before the
    // record is touched.
    EXPECT_EQ(init(UNMAPPED, 0), NULLP);
    EXPECT_EQ(plain_call(_cellSpursEventFlagInitialize, 0, TASKSET, 0, 0, 0), NULLP);
    EXPECT_EQ(plain_call(cellSpursEventFlagGetDirection, FLAG, 0), NULLP);
    EXPECT_EQ(plain_call(cellSpursEventFlagSet, 0, 1), NULLP);
    EXPECT_EQ(plain_call(cellSpursEventFlagSet, UNMAPPED, 1), NULLP);
    EXPECT_EQ(plain_call(cellSpursEventFlagWait, FLAG, 0, OR), NULLP);
    EXPECT_EQ(plain_call(cellSpursEventFlagTryWait, FLAG, UNMAPPED, OR), NULLP);
}

TEST_F(EventFlagTest, SatisfiedWaitWritesTheEventsAndClearsThePatternInAutomaticModeOnly) {
    // Clear mode 0 is automatic: the wait removes its pattern from the events, 0x0005 & ~0x0003 =
    // 0x0004. Mode 1 is manual and leaves 0x0005.
    struct {
        uint32_t clear_mode;
        uint16_t left;
    } cases[] = {{0, 0x0004}, {1, 0x0005}};
    for (const auto& k : cases) {
        ASSERT_EQ(init(FLAG, k.clear_mode), 0u);
        ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0005), 0u);
        EXPECT_EQ(wait(MASK, 0x0003, OR), 0u);
        // The mask receives the whole event word, not just the bit that matched the pattern
        // (0x0001).
        EXPECT_EQ(peek16(MASK), 0x0005) << k.clear_mode;
        EXPECT_EQ(peek16(FLAG), k.left) << k.clear_mode;
    }
}

TEST_F(EventFlagTest, AndWaitKeepsWaitingUntilEveryBitIsThere) {
    ASSERT_EQ(init(FLAG, 0), 0u);
    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0005), 0u);
    poke16(MASK2, 0x0003);
    // The events 0x0005 hold bit 0 of the pattern 0x0003 but not bit 1. An OR wait would pass
    // here; an AND wait must not.
    EXPECT_EQ(plain_call(cellSpursEventFlagTryWait, FLAG, MASK2, AND), BUSY);
    std::atomic<bool> done{false};
    // Starts at a value no successful wait returns, so a result that was never stored cannot pass
    // for 0.
    std::atomic<uint32_t> rc{~0u};
    std::thread t([&] {
        rc = wait(MASK, 0x0003, AND);
        done = true;
    });
    // Sets that leave the pattern incomplete do not release it.
    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0004), 0u);
    EXPECT_FALSE(done.load());
    // Completes the pattern: 0x0005 | 0x0002 = 0x0007. Automatic clearing then takes away 0x0003
    // and leaves 0x0004. The result is the same if the thread only reaches its wait after this
    // set.
    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0002), 0u);
    ASSERT_TRUE(kt::eventually([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(peek16(MASK), 0x0007);
    EXPECT_EQ(peek16(FLAG), 0x0004);
}

TEST_F(EventFlagTest, TryWaitThatIsNotSatisfiedWritesNothing) {
    ASSERT_EQ(init(FLAG, 0), 0u);
    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0100), 0u);
    poke16(MASK, 0x0011);
    // 0x0011 and 0x0100 share no bit, so neither the mask nor the events may change.
    EXPECT_EQ(plain_call(cellSpursEventFlagTryWait, FLAG, MASK, OR), BUSY);
    EXPECT_EQ(peek16(MASK), 0x0011);
    EXPECT_EQ(peek16(FLAG), 0x0100);
    poke16(MASK, 0x0110);
    EXPECT_EQ(plain_call(cellSpursEventFlagTryWait, FLAG, MASK, OR), 0u);
    EXPECT_EQ(peek16(MASK), 0x0100);
    // The whole pattern 0x0110 is cleared, including the bit that was not set, which leaves
    // nothing of 0x0100.
    EXPECT_EQ(peek16(FLAG), 0x0000);
    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0F0F), 0u);
    EXPECT_EQ(plain_call(cellSpursEventFlagClear, FLAG, 0x0303), 0u);
    EXPECT_EQ(peek16(FLAG), 0x0C0C);
}

// Slot 0: an AND wait of task 5 for 0x0003; slot 1: an OR wait of task 9
// already satisfied and not collected; slot 2: an OR wait of task 33 for
// 0x0010.
TEST_F(EventFlagTest, SetSatisfiesSpuWaitSlotsSkipsPendingOnesAndSignalsTheirTasks) {
    ASSERT_EQ(init(FLAG, 0), 0u);
    for (uint32_t at = 0x40; at < 0x50; at += 4) kt::poke32(TASKSET + at, 0);
    // Fills in wait slots by hand as an SPU would leave them. The 16-bit maps count slots from the
    // top bit: 0x08 marks slots 0 to 2 in use, 0x0A marks slot 0 as an AND wait, and 0x02 marks
    // slot 1 as satisfied but not collected. Patterns start at 0x10, two bytes a slot, and task
    // numbers at 0x50, one byte a slot.
    poke16(FLAG + 0x08, 0xE000);
    poke16(FLAG + 0x0A, 0x8000);
    poke16(FLAG + 0x02, 0x4000);
    poke16(FLAG + 0x10, 0x0003);
    poke16(FLAG + 0x12, 0x0001);
    poke16(FLAG + 0x14, 0x0010);
    kt::poke8(FLAG + 0x50, 5);
    kt::poke8(FLAG + 0x51, 9);
    kt::poke8(FLAG + 0x52, 33);

    // 0x0001 completes no AND wait and matches only the pending OR slot.
    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0001), 0u);
    EXPECT_EQ(peek16(FLAG + 0x02), 0x4000);
    // Received events start at 0x30, two bytes a slot. Slot 1 still holds an uncollected result,
    // so a second match must not write over it, and the event stays in the word for a later wait.
    EXPECT_EQ(peek16(FLAG + 0x32), 0u);
    EXPECT_EQ(peek16(FLAG), 0x0001);

    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0006), 0u);
    // The events reach 0x0007, which completes slot 0; its bit 0x8000 joins slot 1's 0x4000 in the
    // pending map.
    EXPECT_EQ(peek16(FLAG + 0x02), 0xC000);
    // A slot receives only the events in its pattern, 0x0007 & 0x0003, unlike a PPU wait, which
    // gets the whole word.
    EXPECT_EQ(peek16(FLAG + 0x30), 0x0003);
    EXPECT_EQ(peek16(FLAG + 0x34), 0u);
    EXPECT_EQ(peek16(FLAG), 0x0004);  // the received bits left the events
    // Signalled tasks are one bit each, counted from the top bit of the word at 0x40, so task 5 is
    // 0x04000000.
    EXPECT_EQ(peek32(TASKSET + 0x40), 0x80000000u >> 5);
    EXPECT_EQ(peek32(TASKSET + 0x44), 0u);

    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0010), 0u);
    EXPECT_EQ(peek16(FLAG + 0x02), 0xE000);
    EXPECT_EQ(peek16(FLAG + 0x34), 0x0010);
    // Task 33 falls in the second word: 33 - 32 = 1, the bit below the top one.
    EXPECT_EQ(peek32(TASKSET + 0x44), 0x80000000u >> 1);
    EXPECT_EQ(peek16(FLAG), 0x0004);
}

TEST_F(EventFlagTest, FlagUsedBeforeInitialisationGetsASlotAndOneWarning) {
    const uint32_t flag = FLAG + 0x200;
    // An all-zero record stands for a flag the game never initialised; its clear mode byte then
    // reads as automatic.
    for (uint32_t at = 0; at < 128; at += 4) kt::poke32(flag + at, 0);
    kt::StdCapture out(1);
    EXPECT_EQ(plain_call(cellSpursEventFlagSet, flag, 0x0001), 0u);
    EXPECT_EQ(plain_call(cellSpursEventFlagSet, flag, 0x0002), 0u);
    // Needs the bits of both earlier sets, so it shows that the flag kept its events and its slot
    // from call to call.
    EXPECT_EQ(wait(MASK, 0x0003, AND, flag), 0u);
    const std::string text = out.take();
    char want[128];
    snprintf(want, sizeof want, "[cellSpurs] event flag 0x%08X used before Initialize -- sync slot auto-allocated\n",
             flag);
    size_t n = 0;
    // Counts how often the warning occurs: the slot is allocated by the first call, and the next
    // two must find it rather than warn again.
    for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) n++;
    EXPECT_EQ(n, 1u) << text;
    EXPECT_EQ(peek16(MASK), 0x0003);
}

TEST_F(EventFlagTest, SixtyFiveFlagsFindNoSyncSlot) {
    for (uint32_t n = 0; n < 64; n++) ASSERT_EQ(init(0x0A350000 + 0x80 * n, 0), 0u) << n;
    kt::StdCapture out(1);
    EXPECT_EQ(init(0x0A350000 + 0x80 * 64, 0), NOMEM);
    EXPECT_NE(out.take().find("[cellSpurs] EventFlagInitialize: no free sync slots!"), std::string::npos);
    // This flag was never initialised either, but with all 64 slots taken there is none to
    // allocate on first use, so the set fails.
    EXPECT_EQ(plain_call(cellSpursEventFlagSet, 0x0A350000 + 0x80 * 65, 1), 0x8041072Fu);
    // Initialising a flag again keeps its slot.
    EXPECT_EQ(init(0x0A350000, 1), 0u);
}

// An SPU commit of the flag's line wakes the waiter: the events change under
// the lock line, as SPU code changes them, and the commit hook is told.
TEST_F(EventFlagTest, SpuLineCommitOnTheFlagWakesAPpuWaiter) {
    ASSERT_EQ(init(FLAG, 1), 0u);
    ASSERT_NE(__atomic_load_n(&g_spu_line_commit_hook, __ATOMIC_ACQUIRE), nullptr);
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(wait(MASK, 0x0040, OR), 0u);
        done = true;
    });
    spu_lockline_lock();
    uint8_t* rec = vm_host_range(FLAG, 2);
    // The event word is big-endian in guest memory, so 0x0040 lives in its second byte. Writing
    // through the host pointer goes round cellSpursEventFlagSet, which would wake the waiter
    // itself.
    __atomic_store_n(rec + 1, (uint8_t)0x40, __ATOMIC_RELAXED);
    spu_lockline_unlock();
    g_spu_line_commit_hook(FLAG);
    ASSERT_TRUE(kt::eventually([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(peek16(MASK), 0x0040);
}

// The waiter sleeps on the slot's host primitives while the flag is
// initialised again and again; it wakes, tests the new record and is
// finally released by a set.
TEST_F(EventFlagTest, ReinitialisingUnderAWaiterKeepsItsPrimitives) {
    ASSERT_EQ(init(FLAG, 0), 0u);
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(wait(MASK, 0x0100, OR), 0u);
        done = true;
    });
    // Each round rewrites the record under the waiter. The slot must stay with the flag: if its
    // primitives were replaced, the thread would be left sleeping on ones that no later set
    // signals.
    for (int i = 0; i < 50; i++) ASSERT_EQ(init(FLAG, 0), 0u);
    EXPECT_FALSE(done.load());
    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0100), 0u);
    ASSERT_TRUE(kt::eventually([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(peek16(MASK), 0x0100);
    // Clear mode 0 was in force when the wait ended, so its bit has left the events.
    EXPECT_EQ(peek16(FLAG), 0u);
}

}  // namespace

// SPURS_EF_WAKE_PARKED: with direction 2, a set that satisfies no wait slot
// wakes the taskset's tasks parked on the flag's object, else those parked
// on any object, else latches a wake; off (or another direction), it wakes
// and latches nothing.
class EventFlagWakeParkedTest : public EventFlagTest, public ::testing::WithParamInterface<bool> {};

// Runs the four cases once with the switch off and once with it on; with it off, the woken word
// and the latch must stay empty in all four.
TEST_P(EventFlagWakeParkedTest, AnUntakenSetWakesParkedTasksOrLatches) {
    const bool on = GetParam();
    // Only the run with the switch on asks for its own process; the other leaves it unset, as the
    // plain tests here do.
    if (on) KT_NEEDS_FRESH_PROCESS("SPURS_EF_WAKE_PARKED");
    kt::set_switch("SPURS_EF_WAKE_PARKED", on ? "1" : nullptr);
    struct Park {
        uint32_t task, object;
    };
    // Tasks parked on this flag are recorded under its address less 0x80, here 0x0A32FF80, not
    // under the flag's own address.
    const uint32_t object = FLAG - 0x80;
    struct Case {
        const char* what;
        uint32_t direction;
        std::vector<Park> parked;
        uint32_t woken;  // signalled-bit word at 0x40 with the switch on
        bool latched;
    };
    // The first case parks two tasks and expects only task 3 (0x10000000), so a match on the
    // object comes before the fallback. The second has no match and wakes task 4 (0x08000000). The
    // last has a matching task, but direction 1 rules out both the wake and the latch.
    const Case cases[] = {
        {"parked on the object", 2, {{3, object}, {4, 0x1234}}, 0x80000000u >> 3, false},
        {"parked on another object", 2, {{4, 0x1234}}, 0x80000000u >> 4, false},
        {"nothing parked", 2, {}, 0, true},
        {"another direction", 1, {{3, object}}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(init(FLAG, 0, TASKSET, c.direction), 0u);
        for (uint32_t at = 0x40; at < 0x50; at += 4) kt::poke32(TASKSET + at, 0);
        for (const Park& p : c.parked) spu_taskset_parked_add(TASKSET, p.task, p.object);
        kt::StdCapture out(1);
        ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0001), 0u);
        const std::string text = out.take();
        EXPECT_EQ(peek32(TASKSET + 0x40), on ? c.woken : 0u);
        // Consuming the wake also takes it away; otherwise the latch of the third case would still
        // be there in the fourth, which expects none.
        EXPECT_EQ(spu_taskset_consume_wake(TASKSET), on && c.latched);
        const bool line = text.find(kt::format("[cellSpurs] EventFlagSet 0x%08X woke 1 parked task(s) on taskset "
                                               "0x%08X (no wait slot)\n",
                                               FLAG, TASKSET)) != std::string::npos;
        EXPECT_EQ(line, on && c.woken != 0) << text;
        // The cases share one taskset, and the third needs it to have nothing parked.
        for (const Park& p : c.parked) spu_taskset_parked_del(TASKSET, p.task);
    }
}

// Names the two runs Set and Unset in place of parameter indexes.
INSTANTIATE_TEST_SUITE_P(Switch, EventFlagWakeParkedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Set" : "Unset"; });

// SPURS_EF_FORCE: a wait still blocked after 1,000 time-outs gets its
// pattern ORed into the events and returns; without the switch it goes on
// blocking until a real set.
class EventFlagForceTest : public EventFlagTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EventFlagForceTest, ABlockedWaitIsFakedOnlyWithTheSwitch) {
    KT_NEEDS_FRESH_PROCESS("SPURS_EF_FORCE");
    const bool on = GetParam();
    kt::set_switch("SPURS_EF_FORCE", on ? "1" : nullptr);
    ASSERT_EQ(init(FLAG, 1), 0u);  // manual clearing: the events stay as the wait left them
    // Bit 0 lies outside the pattern 0x0030, so it does not satisfy the wait but shows up in the
    // result: faking must OR into the events, not replace them.
    ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0001), 0u);
    kt::StdCapture out(1);
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(wait(MASK, 0x0030, OR), 0u);
        done = true;
    });
    const std::string forced =
        "[cellSpurs] EventFlagWait: SPURS_EF_FORCE -- faking pattern 0x0030 (NOT real; A/B only)\n";
    if (on) {
        // 1,500 time-outs take 3 s, so the 1,000 needed here take about 2 s; 60 s is only an upper
        // bound for a slow machine.
        EXPECT_TRUE(kt::eventually([&] { return done.load(); }, std::chrono::seconds(60)));
    } else {
        // 1,500 time-outs: past the point where the switch would have acted.
        EXPECT_TRUE(out.wait_for(" 3s on pattern 0x0030", 60000));
        EXPECT_FALSE(done.load());
        ASSERT_EQ(plain_call(cellSpursEventFlagSet, FLAG, 0x0010), 0u);
    }
    t.join();
    const std::string text = out.take();
    // Faked, both pattern bits join the first event: 0x0001 | 0x0030 = 0x0031. Released by the
    // real set, only 0x0010 does, giving 0x0011.
    EXPECT_EQ(peek16(MASK), on ? 0x0031 : 0x0011);
    EXPECT_EQ(peek16(FLAG), on ? 0x0031 : 0x0011);
    const size_t at = text.find(forced);
    EXPECT_EQ(at != std::string::npos, on) << text;
    if (on) {
        // One blocked wait is faked once, so the message must not come a second time.
        EXPECT_EQ(text.find(forced, at + 1), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Switch, EventFlagForceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Set" : "Unset"; });

// SPURS_EF_STATS: waits are counted per flag; the first wait ending 5 s
// after counting began prints one line per flag and starts again.
TEST_F(EventFlagTest, WaitStatsPrintPerFlagEveryFiveSeconds) {
    KT_NEEDS_FRESH_PROCESS("SPURS_EF_STATS");
    kt::set_switch("SPURS_EF_STATS", "1");
    const uint32_t flags[] = {FLAG, FLAG + 0x80};
    for (uint32_t f : flags) {
        // With manual clearing, event 0x0001 stays set, so each wait below returns at once and
        // none has to be released by another thread.
        ASSERT_EQ(init(f, 1), 0u);
        ASSERT_EQ(plain_call(cellSpursEventFlagSet, f, 0x0001), 0u);
    }
    kt::StdCapture out(1);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t f : flags) ASSERT_EQ(wait(MASK, 0x0001, OR, f), 0u);
    EXPECT_EQ(out.peek().find("[ef-stats]"), std::string::npos);
    // Counting starts no earlier than the first wait, just after start was taken; the extra 100 ms
    // covers that gap. Sleeping until a fixed point keeps time already spent from adding to the
    // delay.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(5100));
    // A wait on one flag triggers the report, yet the loop below expects a line for both.
    ASSERT_EQ(wait(MASK, 0x0001, OR, FLAG), 0u);
    const std::string text = out.take();
    for (uint32_t f : flags) {
        const std::string head = kt::format("[ef-stats] flag=0x%08X waits=", f);
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        // Cuts out one line with its newline, so the checks on its fields cannot match text from
        // the other flag's line.
        const std::string line = text.substr(at, text.find('\n', at) + 1 - at);
        EXPECT_NE(line.find("/s mean="), std::string::npos) << line;
        EXPECT_NE(line.find("us max="), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 3), "us\n") << line;
        EXPECT_EQ(text.find(head, at + 1), std::string::npos) << text;
    }
    kt::StdCapture again(1);
    // The report restarted the five seconds, so a wait straight after it prints nothing, even on
    // the other flag.
    ASSERT_EQ(wait(MASK, 0x0001, OR, FLAG + 0x80), 0u);
    EXPECT_EQ(again.take().find("[ef-stats]"), std::string::npos);
}
