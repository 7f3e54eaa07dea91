// cellFiberPpu: the run loop's choice by priority and creation order,
// yields, signals, joins from fibers and from other threads, exit codes, the
// per-stack runtime state kept over switches, and a guest thread exit made
// inside a fiber.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_indirect.h"
#include "runtime/core/ppu_run.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_ppu_thread.h"
#include "waits.h"

// Runs host functions as the entries of guest fibers and checks their order, exit codes and the
// runtime state kept for them. A test registers entries, creates fibers on an initialised
// scheduler and calls RunFibers, which runs them on the calling thread until they have exited. The
// fibers note their steps in a shared log that the test compares as one string. Signals and joins
// also come from other host threads, so the log is locked and counters are atomic. Finalising a
// scheduler forgets its fibers, and is refused while it runs.
uint64_t _cellFiberPpuInitialize(PS3_HLE_PARAMS);
uint64_t _cellFiberPpuSchedulerAttributeInitialize(PS3_HLE_PARAMS);
uint64_t _cellFiberPpuAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellFiberPpuInitializeScheduler(PS3_HLE_PARAMS);
uint64_t cellFiberPpuFinalizeScheduler(PS3_HLE_PARAMS);
uint64_t cellFiberPpuCreateFiber(PS3_HLE_PARAMS);
uint64_t cellFiberPpuRunFibers(PS3_HLE_PARAMS);
uint64_t cellFiberPpuWaitSignal(PS3_HLE_PARAMS);
uint64_t cellFiberPpuSendSignal(PS3_HLE_PARAMS);
uint64_t cellFiberPpuYield(PS3_HLE_PARAMS);
uint64_t cellFiberPpuExit(PS3_HLE_PARAMS);
uint64_t cellFiberPpuSelf(PS3_HLE_PARAMS);
uint64_t cellFiberPpuJoinFiber(PS3_HLE_PARAMS);

// The comma expression installs the hooks during static initialisation, before gtest starts the
// first test.
static const bool s_kernel_hooks = (lv2_install_core_hooks(), true);

namespace {

constexpr uint32_t SCHED = 0x0A500000, SCHED2 = 0x0A500080;
constexpr uint32_t FIBERS = 0x0A501000;  // fiber n at FIBERS + 0x80 * n
constexpr uint32_t OPDS = 0x0A502000;    // descriptor of entry n at OPDS + 8 * n
constexpr uint32_t CODE = 0x00015000;    // code of entry n at CODE + 4 * n
constexpr uint32_t STACKS = 0x0A600000;  // guest stack of fiber n at STACKS + 0x10000 * n
constexpr uint32_t OUT = 0x0A503000, ATTR = 0x0A503100;
constexpr uint32_t INVAL = 0x80760002, PERM = 0x80760009, STAT = 0x8076000F, ALIGN = 0x80760010,
                   NULLP = 0x80760011;

uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0,
              uint64_t e = 0, uint64_t f = 0, uint64_t g = 0) {
    return fn(a, b, c, d, e, f, g, 0);
}

uint32_t fiber_at(int n) { return FIBERS + 0x80 * n; }

// Entry n: a guest function descriptor whose code is the host function fn.
uint32_t entry(int n, ppu_fn fn) {
    // The descriptor's first word is the code address, under which the host function is
    // registered. Tests reuse entry 0 with different functions, so they count on the latest
    // registration being the one that runs.
    kt::poke32(OPDS + 8 * n, CODE + 4 * n);
    kt::poke32(OPDS + 8 * n + 4, 0);
    ppu_register_function(CODE + 4 * n, fn);
    return OPDS + 8 * n;
}

// The stack size equals the spacing of the stacks, 0x10000, so fibers with different n never share
// stack memory.
uint64_t create(int n, uint32_t opd, uint32_t priority, uint64_t arg = 0, uint32_t sched = SCHED) {
    return call(cellFiberPpuCreateFiber, sched, fiber_at(n), opd, arg, priority, STACKS + 0x10000 * n, 0x10000);
}

// What the fibers did, in order.
std::mutex g_log_lock;
// Lives across tests and is cleared by SetUp. The lock matters where a test polls the log while
// another thread runs the fibers.
std::vector<std::string> g_log;
void note(const std::string& s) {
    std::lock_guard<std::mutex> lk(g_log_lock);
    g_log.push_back(s);
}
std::string log_text() {
    std::lock_guard<std::mutex> lk(g_log_lock);
    std::string out;
    for (const std::string& s : g_log) out += (out.empty() ? "" : " ") + s;
    return out;
}
// Turns the running fiber's address into a letter: FIBERS + 0x100 is 0x100 / 0x80 = 2, hence 'c'.
// It needs to be called in a fiber, as Self gives 0 elsewhere.
std::string name_of_self() { return std::string(1, (char)('a' + (call(cellFiberPpuSelf) - FIBERS) / 0x80)); }

class CellFiber : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        ppu_install_thread_trampoline();
        g_log.clear();
        // Runs before each test, so a repeated initialisation has to succeed as well.
        ASSERT_EQ(call(_cellFiberPpuInitialize), 0u);
        ASSERT_EQ(call(cellFiberPpuInitializeScheduler, SCHED), 0u);
    }
    void TearDown() override {
        // The results are ignored: a test may have finalised the scheduler itself, and most never
        // initialise SCHED2.
        call(cellFiberPpuFinalizeScheduler, SCHED);
        call(cellFiberPpuFinalizeScheduler, SCHED2);
    }
};

void says_its_name(ppu_context* ctx) {
    note(name_of_self());
    // gpr[3] holds a guest function's return value, which becomes the fiber's exit code.
    ctx->gpr[3] = 0;
}

TEST_F(CellFiber, SmallerPriorityRunsFirstAndEqualsInCreationOrder) {
    uint32_t opd = entry(0, says_its_name);
    ASSERT_EQ(create(0, opd, 5), 0u);
    ASSERT_EQ(create(1, opd, 1), 0u);
    ASSERT_EQ(create(2, opd, 1), 0u);
    EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED), 0u);
    // b and c share priority 1 and run in the order they were created; a, with 5, comes last
    // although it was created first.
    EXPECT_EQ(log_text(), "b c a");
}

void yields_once(ppu_context* ctx) {
    note(name_of_self() + "1");
    EXPECT_EQ(call(cellFiberPpuYield), 0u);
    note(name_of_self() + "2");
    ctx->gpr[3] = 0;
}

TEST_F(CellFiber, AYieldGoesBehindItsOwnPriorityOnly) {
    uint32_t opd = entry(0, yields_once);
    ASSERT_EQ(create(0, opd, 1), 0u);
    ASSERT_EQ(create(1, opd, 1), 0u);
    ASSERT_EQ(create(2, opd, 2), 0u);
    EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED), 0u);
    // a's yield puts it behind b, and b's puts it behind a. c has priority 2 and starts only once
    // both have exited, so its own yield comes straight back to it.
    EXPECT_EQ(log_text(), "a1 b1 a2 b2 c1 c2");
}

void waits_twice(ppu_context* ctx) {
    note("a-start");
    EXPECT_EQ(call(cellFiberPpuWaitSignal), 0u);
    note("a-first");
    EXPECT_EQ(call(cellFiberPpuWaitSignal), 0u);
    note("a-second");
    ctx->gpr[3] = 0;
}
void signals_a(ppu_context* ctx) {
    note("b");
    EXPECT_EQ(call(cellFiberPpuSendSignal, fiber_at(0), OUT), 0u);
    ctx->gpr[3] = 0;
}

TEST_F(CellFiber, TwoSignalsBeforeAWaitAreOne) {
    ASSERT_EQ(create(0, entry(0, waits_twice), 1), 0u);
    ASSERT_EQ(create(1, entry(1, signals_a), 2), 0u);
    // Filled with ones, so that the 0 written by the call is visible. The second signal passes a
    // null address, which is accepted.
    kt::poke32(OUT, 0xFFFFFFFF);
    EXPECT_EQ(call(cellFiberPpuSendSignal, fiber_at(0), OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    EXPECT_EQ(call(cellFiberPpuSendSignal, fiber_at(0), 0), 0u);
    EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED), 0u);
    // The first wait takes the pending signal and goes on at once; the second finds none and lets
    // b run, which signals again. Were signals counted, a would pass both waits and b would come
    // last.
    EXPECT_EQ(log_text(), "a-start a-first b a-second");
}

// Only the low 32 bits become the exit code, so joiners read 7.
void returns_seven(ppu_context* ctx) { ctx->gpr[3] = 0x100000007ull; }
void exits_nine(ppu_context*) {
    call(cellFiberPpuExit, 9);
    ADD_FAILURE() << "cellFiberPpuExit returned";
}
void joins_b_and_c(ppu_context* ctx) {
    kt::poke32(OUT + 0x10, 0);
    // a has the best priority and gets here before b has started. The join has to suspend a so
    // that b can run and exit, and the same goes for c.
    EXPECT_EQ(call(cellFiberPpuJoinFiber, fiber_at(1), OUT + 0x10), 0u);
    note("joined b " + std::to_string(kt::peek32(OUT + 0x10)));
    EXPECT_EQ(call(cellFiberPpuJoinFiber, fiber_at(2), OUT + 0x10), 0u);
    note("joined c " + std::to_string(kt::peek32(OUT + 0x10)));
    EXPECT_EQ(call(cellFiberPpuJoinFiber, fiber_at(0), OUT), INVAL);  // itself
    // This code is read by the test after the run, for fiber 0.
    ctx->gpr[3] = 1;
}

TEST_F(CellFiber, EntryReturnsAndExitsGiveTheirCodesToJoiners) {
    ASSERT_EQ(create(0, entry(0, joins_b_and_c), 1), 0u);
    ASSERT_EQ(create(1, entry(1, returns_seven), 2), 0u);
    ASSERT_EQ(create(2, entry(2, exits_nine), 3), 0u);
    EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED), 0u);
    EXPECT_EQ(log_text(), "joined b 7 joined c 9");
    // Exited fibers stay known, with their codes, until finalisation.
    for (auto [n, code] : {std::pair{0, 1u}, {1, 7u}, {2, 9u}}) {
        // Called outside a fiber, this returns at once because the fiber has exited. b and c were
        // already joined by a, so a join does not use up the code.
        EXPECT_EQ(call(cellFiberPpuJoinFiber, fiber_at(n), OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), code) << n;
    }
    EXPECT_EQ(call(cellFiberPpuFinalizeScheduler, SCHED), 0u);
    // The fiber is forgotten along with its scheduler, so its address is now as unknown as one
    // never created.
    EXPECT_EQ(call(cellFiberPpuJoinFiber, fiber_at(1), OUT), INVAL);
    EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED), INVAL);
}

void waits_then_returns_11(ppu_context* ctx) {
    EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED), STAT);  // inside a fiber
    EXPECT_EQ(call(cellFiberPpuFinalizeScheduler, SCHED), STAT);  // it runs
    // Noted after the two refusals were checked, so a test that sees it knows that the fiber is at
    // its wait or about to enter it.
    note("waiting");
    EXPECT_EQ(call(cellFiberPpuWaitSignal), 0u);
    ctx->gpr[3] = 11;
}

TEST_F(CellFiber, AJoinFromAnotherThreadBlocksUntilTheExit) {
    ASSERT_EQ(create(0, entry(0, waits_then_returns_11), 1), 0u);
    std::thread loop([] { EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED), 0u); });
    std::atomic<pid_t> joiner_tid{0};
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        // Stored before the join, so a nonzero value shows only that the thread has started. The
        // test needs wait_blocked to know that it sleeps.
        joiner_tid = kt::host_tid();
        EXPECT_EQ(call(cellFiberPpuJoinFiber, fiber_at(0), OUT), 0u);
        joined = true;
    });
    ASSERT_TRUE(kt::eventually([&] { return joiner_tid.load() != 0 && log_text() == "waiting"; }));
    ASSERT_TRUE(kt::wait_blocked(joiner_tid));
    EXPECT_FALSE(joined.load());
    EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED), STAT);  // already runs on the loop thread
    // Sent from a thread that runs no fibers. It lets the fiber return 11, which releases the
    // joiner and lets RunFibers end; without it neither thread could be joined.
    EXPECT_EQ(call(cellFiberPpuSendSignal, fiber_at(0), 0), 0u);
    joiner.join();
    loop.join();
    EXPECT_TRUE(joined.load());
    EXPECT_EQ(kt::peek32(OUT), 11u);
}

// Each fiber keeps its own pending call and dispatch depth, whatever the
// others leave in the thread's slots.
void marker_a(ppu_context*) {}
void marker_b(ppu_context*) {}
// The markers are empty functions used for their addresses. This one sits in the test thread's
// slot before the run and must be there again after it.
void marker_loop(ppu_context*) {}
std::atomic<int> g_state_mismatches{0};
void switches_500_times(ppu_context* ctx) {
    const bool is_a = call(cellFiberPpuSelf) == fiber_at(0);
    ppu_fn mine = is_a ? marker_a : marker_b;
    const int depth = is_a ? 17 : 29;
    for (int i = 0; i < 500; i++) {
        // Both fibers write these slots on the same thread, with different values. Unless each
        // switch saves and restores them, a would find marker_b and 29 after its yield instead of
        // marker_a and 17.
        g_trampoline_fn = mine;
        g_dispatch_depth = depth;
        call(cellFiberPpuYield);
        if (g_trampoline_fn != mine || g_dispatch_depth != depth || g_active_ctx != ctx) g_state_mismatches++;
    }
    // Empties the slot, so the marker is not left as a pending call when the entry returns.
    g_trampoline_fn = nullptr;
    ctx->gpr[3] = 0;
}

TEST_F(CellFiber, PendingCallSlotAndDepthAreKeptOverAThousandSwitches) {
    uint32_t opd = entry(0, switches_500_times);
    ASSERT_EQ(create(0, opd, 1), 0u);
    ASSERT_EQ(create(1, opd, 1), 0u);
    g_trampoline_fn = marker_loop;
    g_dispatch_depth = 3;
    EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED), 0u);
    EXPECT_EQ(g_trampoline_fn, marker_loop);
    EXPECT_EQ(g_dispatch_depth, 3);
    // No guest context of a finished fiber may stay active on the test thread.
    EXPECT_EQ(g_active_ctx, nullptr);
    EXPECT_EQ(g_state_mismatches.load(), 0);
    // The slot and the depth belong to the test thread, so they are put back for the tests that
    // follow.
    g_trampoline_fn = nullptr;
    g_dispatch_depth = 0;
}

// A guest thread that runs fibers, one of which ends the thread.
std::atomic<bool> g_run_returned{false};
void fiber_exits_thread(ppu_context* ctx) {
    // The thread's status, passed in gpr[3]. The test expects it both from the thread join and as
    // this fiber's exit code.
    ctx->gpr[3] = 0x55;
    sys_ppu_thread_exit(ctx);
    ADD_FAILURE() << "the thread exit returned inside the fiber";
}
void waits_then_returns_21(ppu_context* ctx) {
    EXPECT_EQ(call(cellFiberPpuWaitSignal), 0u);
    ctx->gpr[3] = 0x21;
}
void thread_runs_fibers(ppu_context* ctx) {
    EXPECT_EQ(call(cellFiberPpuInitializeScheduler, SCHED2), 0u);
    // Uses the descriptors of entries 1 and 2, which the test registers before it starts the
    // thread. The waiting fiber has the better priority, so it is already suspended when the other
    // one ends the thread.
    EXPECT_EQ(create(0, OPDS + 8 * 1, 2, 0, SCHED2), 0u);
    EXPECT_EQ(create(1, OPDS + 8 * 2, 1, 0, SCHED2), 0u);
    call(cellFiberPpuRunFibers, SCHED2);
    g_run_returned = true;
    // Differs from 0x55, so the joined status would show it if RunFibers had returned normally.
    ctx->gpr[3] = 0x99;
}

TEST_F(CellFiber, AThreadExitInsideAFiberEndsTheThreadWithItsStatus) {
    ppu_thread_register_main();
    uint32_t thread_opd = entry(0, thread_runs_fibers);
    entry(1, fiber_exits_thread);
    entry(2, waits_then_returns_21);
    kt::StdCapture quiet(2);
    ASSERT_EQ(kt::lv2_call(sys_ppu_thread_create, {kt::k_out, thread_opd, 0, 1000, 0x10000, 1, 0}), 0);
    uint64_t id = kt::peek64(kt::k_out);
    ASSERT_EQ(kt::lv2_call(sys_ppu_thread_join, {id, kt::k_out + 8}), 0);
    EXPECT_EQ(kt::peek64(kt::k_out + 8), 0x55u);
    EXPECT_FALSE(g_run_returned.load());
    // The fiber counts as exited with the status, and its scheduler stopped.
    EXPECT_EQ(call(cellFiberPpuJoinFiber, fiber_at(0), OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x55u);
    // The fiber left waiting goes on when the scheduler runs again, here on
    // another thread.
    EXPECT_EQ(call(cellFiberPpuSendSignal, fiber_at(1), 0), 0u);
    // Success and not STAT shows that the thread's end did not leave the scheduler marked as
    // running.
    EXPECT_EQ(call(cellFiberPpuRunFibers, SCHED2), 0u);
    EXPECT_EQ(call(cellFiberPpuJoinFiber, fiber_at(1), OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x21u);
    EXPECT_EQ(call(cellFiberPpuFinalizeScheduler, SCHED2), 0u);
}

TEST_F(CellFiber, BadArgumentsAndCallsOutsideAFiber) {
    EXPECT_EQ(call(cellFiberPpuInitializeScheduler, 0), NULLP);
    // An address 0x40 past an aligned one is refused, which is why schedulers and fibers here lie
    // 0x80 apart.
    EXPECT_EQ(call(cellFiberPpuInitializeScheduler, SCHED + 0x40), ALIGN);
    // SetUp has initialised this scheduler already, and a second time is a state error.
    EXPECT_EQ(call(cellFiberPpuInitializeScheduler, SCHED), STAT);
    EXPECT_EQ(call(cellFiberPpuFinalizeScheduler, SCHED2), INVAL);
    uint32_t opd = entry(0, says_its_name);
    EXPECT_EQ(call(cellFiberPpuCreateFiber, SCHED, fiber_at(0), opd, 0, 1, 0, 0x1000), NULLP);
    EXPECT_EQ(call(cellFiberPpuCreateFiber, SCHED, fiber_at(0) + 8, opd, 0, 1, STACKS, 0x1000), ALIGN);
    EXPECT_EQ(call(cellFiberPpuCreateFiber, SCHED, fiber_at(0), opd, 0, 1, STACKS, 1023), INVAL);
    EXPECT_EQ(call(cellFiberPpuCreateFiber, SCHED2, fiber_at(0), opd, 0, 1, STACKS, 0x1000), INVAL);
    EXPECT_EQ(create(0, opd, 1), 0u);
    // A fiber the scheduler already knows is not replaced by a second creation at the same
    // address.
    EXPECT_EQ(create(0, opd, 1), STAT);
    // Waiting, yielding and exiting need a current fiber, so the test thread gets PERM. Self
    // reports no error there and gives 0.
    EXPECT_EQ(call(cellFiberPpuWaitSignal), PERM);
    EXPECT_EQ(call(cellFiberPpuYield), PERM);
    EXPECT_EQ(call(cellFiberPpuExit, 3), PERM);
    EXPECT_EQ(call(cellFiberPpuSelf), 0u);
    EXPECT_EQ(call(cellFiberPpuSendSignal, 0, 0), NULLP);
    EXPECT_EQ(call(cellFiberPpuSendSignal, fiber_at(5), 0), INVAL);
    EXPECT_EQ(call(cellFiberPpuJoinFiber, 0, 0), NULLP);
    EXPECT_EQ(call(cellFiberPpuJoinFiber, fiber_at(5), 0), INVAL);
    EXPECT_EQ(call(cellFiberPpuRunFibers, 0), NULLP);
    // An idle scheduler is finalised with its fibers, never run.
    EXPECT_EQ(call(cellFiberPpuFinalizeScheduler, SCHED), 0u);
    EXPECT_EQ(call(cellFiberPpuSendSignal, fiber_at(0), 0), INVAL);
    // The one fiber created was finalised before any run, so its entry left no note.
    EXPECT_EQ(log_text(), "");

    // Filled with ones, so the 0 read afterwards shows that the initialiser clears at least up to
    // this word.
    kt::poke32(ATTR + 0x80, 0xFFFFFFFF);
    EXPECT_EQ(call(_cellFiberPpuAttributeInitialize, ATTR), 0u);
    EXPECT_EQ(kt::peek32(ATTR + 0x80), 0u);
    EXPECT_EQ(call(_cellFiberPpuSchedulerAttributeInitialize, 0), NULLP);
    // Only 0x80 bytes lie between this address and the end at 0xE0000000. An attribute that does
    // not fit gets the same code as a null address.
    EXPECT_EQ(call(_cellFiberPpuSchedulerAttributeInitialize, 0xDFFFFF80), NULLP);
}

}  // namespace
