// The system-utility callback queue: slot registration, the status ring and
// its 31-event capacity, the guest-callback list, the order and nesting of
// cellSysutilCheckCallback, and queuing from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/hle/sysutil/cellSysutil.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "sysutil_kit.h"

uint64_t cellSysutilRegisterCallback(PS3_HLE_PARAMS);
uint64_t cellSysutilUnregisterCallback(PS3_HLE_PARAMS);
uint64_t cellSysutilCheckCallback(PS3_HLE_PARAMS);
uint64_t hle_cellSysutilQueueGuestCallbackArgs(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t SLOT_ERR = 0x8002B004u;
constexpr uint32_t ARGS = 0x0A200000;  // a guest argument block

uint64_t reg(uint32_t slot, uint32_t fn, uint32_t user) { return cellSysutilRegisterCallback(slot, fn, user, 0, 0, 0, 0, 0); }
uint64_t check() { return cellSysutilCheckCallback(0, 0, 0, 0, 0, 0, 0, 0); }

class SysutilQueue : public kt::GuestMemoryTest {
protected:
    void SetUp() override { lv2_install_core_hooks(); }
    void TearDown() override { sysutil_kit::forget(); }
    // Runs a check with standard output captured; what it printed.
    std::string quiet_check() {
        kt::StdCapture out(1);
        EXPECT_EQ(check(), 0u);
        return out.take();
    }
};

using args = kt::GuestCallback::args;

TEST_F(SysutilQueue, RegistrationChecksTheSlotAndFunctionZeroEmptiesIt) {
    kt::GuestCallback cb;
    {
        kt::StdCapture out(1);
        EXPECT_EQ(reg(4, cb.opd(), 9), SLOT_ERR);
        EXPECT_EQ(cellSysutilUnregisterCallback(0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0), SLOT_ERR);
        EXPECT_EQ(out.take(), "[cellSysutil] RegisterCallback(slot=4, func=0x0A3F0000)\n"
                              "[cellSysutil] UnregisterCallback(slot=-1)\n");
    }
    // Slot 1 with function 0 and user data 7: nothing registered, and a
    // later registration does not inherit the 7.
    kt::StdCapture out(1);
    EXPECT_EQ(reg(1, 0, 7), 0u);
    cellSysutilQueueEvent(1, 0x101, 0);
    check();
    EXPECT_TRUE(cb.calls.empty());
    EXPECT_EQ(reg(1, cb.opd(), 0), 0u);
    cellSysutilQueueEvent(1, 0x102, 5);
    check();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0], (args{0x102, 5, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(cellSysutilUnregisterCallback(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    cellSysutilQueueEvent(1, 0x103, 0);
    check();
    EXPECT_EQ(cb.calls.size(), 1u) << "unregistered";
}

TEST_F(SysutilQueue, TheRingHolds31EventsAndDropsTheNextWithALine) {
    kt::GuestCallback cb;
    reg(0, cb.opd(), 0x77);
    {
        kt::StdCapture out(1);
        for (uint32_t i = 0; i < 32; i++) cellSysutilQueueEvent(0, 0x100 + i, i);
        EXPECT_EQ(out.take(), "[cellSysutil] event queue full \u2014 dropping status=0x11F\n");
    }
    quiet_check();
    ASSERT_EQ(cb.calls.size(), 31u);
    for (uint32_t i = 0; i < 31; i++) EXPECT_EQ(cb.calls[i], (args{0x100 + i, i, 0x77, 0, 0, 0, 0, 0})) << i;
    // Drained, the ring takes 31 again: head and tail wrap.
    cb.calls.clear();
    for (uint32_t i = 0; i < 31; i++) cellSysutilQueueEvent(0, 0x200 + i, 0);
    quiet_check();
    EXPECT_EQ(cb.calls.size(), 31u);
}

TEST_F(SysutilQueue, AnEventForAnEmptySlotIsConsumedAndNeverDelivered) {
    kt::GuestCallback cb;
    reg(0, cb.opd(), 0);
    cellSysutilQueueEvent(2, 0x55, 0);
    cellSysutilQueueEvent(9, 0x56, 0);  // no such slot
    quiet_check();
    EXPECT_TRUE(cb.calls.empty());
    reg(2, cb.opd(), 0);
    quiet_check();
    EXPECT_TRUE(cb.calls.empty()) << "slot 2's event was consumed";
}

TEST_F(SysutilQueue, TheFirstCheckPrintsItsNoticeOnceAndSetsPumpSeen) {
    KT_NEEDS_FRESH_PROCESS("the first check's notice");
    EXPECT_EQ(cellSysutil_pump_seen(), 0u);
    EXPECT_EQ(quiet_check(), "[cellSysutil] CheckCallback: the title pumps sysutil\n");
    EXPECT_EQ(cellSysutil_pump_seen(), 1u);
    EXPECT_EQ(quiet_check(), "");
    EXPECT_EQ(cellSysutil_pump_seen(), 1u);
}

TEST_F(SysutilQueue, GuestCallsRunInOrderWithTheirEightArguments) {
    kt::GuestCallback cb;
    EXPECT_EQ(cellSysutilQueueGuestCallback(0, 1, 2), 0u);  // descriptor 0: nothing queued
    EXPECT_EQ(cellSysutilQueueGuestCallback(cb.opd(), 1, 0xFFFFFFFF00000002ull), 0u);
    const uint64_t eight[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    EXPECT_EQ(cellSysutilQueueGuestCallbackArgs(cb.opd(), eight), 0u);
    // The guest form reads its eight arguments from guest memory.
    for (uint32_t i = 0; i < 8; i++) kt::poke64(ARGS + 8 * i, 0x100 + i);
    EXPECT_EQ(hle_cellSysutilQueueGuestCallbackArgs(cb.opd(), ARGS, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(cb.calls.empty()) << "nothing runs before the check";
    quiet_check();
    ASSERT_EQ(cb.calls.size(), 3u);
    EXPECT_EQ(cb.calls[0], (args{1, 0xFFFFFFFF00000002ull, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(cb.calls[1], (args{11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(cb.calls[2], (args{0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107}));
    quiet_check();
    EXPECT_EQ(cb.calls.size(), 3u) << "each runs once";
}

TEST_F(SysutilQueue, CallsQueuedBeforeTheCallerIsSetWaitAndThenRunInOrder) {
    kt::GuestCallback cb;
    g_ps3_guest_caller = nullptr;
    for (uint64_t i = 1; i <= 3; i++) cellSysutilQueueGuestCallback(cb.opd(), i, 0);
    quiet_check();
    quiet_check();
    g_ps3_guest_caller = harness_guest_caller;
    quiet_check();
    ASSERT_EQ(cb.calls.size(), 3u);
    for (uint64_t i = 0; i < 3; i++) EXPECT_EQ(cb.calls[i][0], i + 1);
}

TEST_F(SysutilQueue, NestedQueuingFollowsEachQueuesOwnRule) {
    kt::GuestCallback cb;
    reg(3, cb.opd(), 0);
    // A slot callback's new event is delivered in the same check; a queued
    // call's new call waits for the next check; a check made inside a
    // queued call delivers ring events but runs no queued calls.
    cb.on_call = [&](const args& a) -> uint64_t {
        if (a[0] == 0x10) cellSysutilQueueEvent(3, 0x11, 0);
        if (a[0] == 0x20) cellSysutilQueueGuestCallback(cb.opd(), 0x21, 0);
        if (a[0] == 0x30) {
            cellSysutilQueueGuestCallback(cb.opd(), 0x31, 0);
            cellSysutilQueueEvent(3, 0x32, 0);
            check();
        }
        return 0;
    };
    cellSysutilQueueEvent(3, 0x10, 0);
    cellSysutilQueueGuestCallback(cb.opd(), 0x20, 0);
    quiet_check();
    std::vector<uint64_t> order;
    for (const args& a : cb.calls) order.push_back(a[0]);
    EXPECT_EQ(order, (std::vector<uint64_t>{0x20, 0x10, 0x11}));
    cb.calls.clear();
    cellSysutilQueueGuestCallback(cb.opd(), 0x30, 0);
    quiet_check();
    order.clear();
    for (const args& a : cb.calls) order.push_back(a[0]);
    EXPECT_EQ(order, (std::vector<uint64_t>{0x21, 0x30, 0x32})) << "0x31 waits";
    cb.calls.clear();
    quiet_check();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0][0], 0x31u);
}

// Four threads queue 10,000 events and 10,000 calls each while the test's
// thread checks: every one arrives exactly once. Each producer keeps at most
// six events in flight, so the ring never fills.
TEST_F(SysutilQueue, ManyThreadsQueueAndEachItemIsDeliveredOnce) {
    constexpr uint32_t THREADS = 4, EACH = 10000, IN_FLIGHT = 6;
    kt::GuestCallback cb;
    reg(0, cb.opd(), 0);
    std::vector<std::atomic<uint32_t>> events(THREADS * EACH), calls(THREADS * EACH);
    std::atomic<uint32_t> delivered[THREADS] = {};
    cb.on_call = [&](const args& a) -> uint64_t {
        // Events: (status = thread << 16 | 0xE, parameter = index);
        // calls: (0xC0 + thread, index).
        if ((a[0] & 0xFFFF) == 0xE && a[0] >> 16 < THREADS) {
            const uint32_t t = (uint32_t)(a[0] >> 16);
            events[t * EACH + a[1]].fetch_add(1);
            delivered[t].fetch_add(1, std::memory_order_release);
        } else {
            calls[(a[0] - 0xC0) * EACH + a[1]].fetch_add(1);
        }
        return 0;
    };
    std::atomic<uint32_t> done{0};
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < THREADS; t++)
        producers.emplace_back([&, t] {
            for (uint32_t i = 0; i < EACH; i++) {
                while (i - delivered[t].load(std::memory_order_acquire) >= IN_FLIGHT) std::this_thread::yield();
                cellSysutilQueueEvent(0, t << 16 | 0xE, i);
                cellSysutilQueueGuestCallback(cb.opd(), 0xC0 + t, i);
            }
            done.fetch_add(1);
        });
    {
        kt::StdCapture out(1);
        while (done.load() < THREADS) check();
        check();
        for (std::thread& p : producers) p.join();
        EXPECT_EQ(out.take().find("full"), std::string::npos);
    }
    EXPECT_EQ(cb.calls.size(), 2u * THREADS * EACH);
    for (uint32_t k = 0; k < THREADS * EACH; k++) {
        ASSERT_EQ(events[k].load(), 1u) << "event " << k;
        ASSERT_EQ(calls[k].load(), 1u) << "call " << k;
    }
}

}  // namespace

namespace {

// The player's quit: the exit request reaches every registered callback
// inside the game's own check, and the count says how many it went to.
TEST_F(SysutilQueue, TheExitRequestGoesToEveryRegisteredCallback) {
    kt::GuestCallback cb;
    {
        kt::StdCapture out(1);
        for (uint32_t slot = 0; slot < SYSUTIL_SLOTS; slot++) cellSysutilUnregisterCallback(slot, 0, 0, 0, 0, 0, 0, 0);
        reg(0, cb.opd(), 5);
        reg(2, cb.opd(), 6);
    }
    EXPECT_EQ(cellSysutil_request_exit_game(), 2u);
    EXPECT_TRUE(cb.calls.empty()) << "not before the game's check";
    quiet_check();
    EXPECT_EQ(cb.calls, (std::vector<args>{{CELL_SYSUTIL_REQUEST_EXITGAME, 0, 5, 0, 0, 0, 0, 0},
                                           {CELL_SYSUTIL_REQUEST_EXITGAME, 0, 6, 0, 0, 0, 0, 0}}));
    kt::StdCapture out(1);
    cellSysutilUnregisterCallback(0, 0, 0, 0, 0, 0, 0, 0);
    cellSysutilUnregisterCallback(2, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(cellSysutil_request_exit_game(), 0u);
}

}  // namespace
