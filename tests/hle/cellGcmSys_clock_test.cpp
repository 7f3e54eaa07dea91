// cellGcmSys as the frame clock sees it: whether commands wait, the kick
// event that ends the clock's waits early, the flip-pending words and the
// shared clocks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fresh_process.h"
#include "gcm_fifo_kit.h"
#include "kit.h"
#include "runtime/core/host_clock.h"
#include "runtime/hle/gcm/cellGcmSys.h"

uint64_t cellGcm_take_flip_pending_synced(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t CTRL = 0x20002000;  // put, get

using Clock = std::chrono::steady_clock;

// How long a kick wait of 20 s took; a kicked one returns at once.
double wait_seconds() {
    auto t0 = Clock::now();
    cellGcm_fifo_kick_wait(20000);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class GcmClock : public kt::GuestMemoryTest {
protected:
    void TearDown() override { gcmkit::end_library(); }
};

TEST_F(GcmClock, CommandsWaitWhenAFlipIsPendingOrPutDiffersFromGet) {
    EXPECT_FALSE(cellGcm_fifo_has_commands());
    kt::poke32(CTRL, 0x100);
    EXPECT_FALSE(cellGcm_fifo_has_commands());  // no context, no syscall mode: nothing to walk
    cellGcm_syscall_bringup(0);  // brings the library up: put and get 0
    EXPECT_FALSE(cellGcm_fifo_has_commands());
    kt::poke32(CTRL, 0x100);
    EXPECT_TRUE(cellGcm_fifo_has_commands());
    cellGcm_syscall_set_fifo(0x100, 0x100);
    EXPECT_FALSE(cellGcm_fifo_has_commands());
    ASSERT_EQ(cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720, 0, 0, 0), 0u);
    ASSERT_EQ(cellGcmSetFlipCommand(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(cellGcm_fifo_has_commands());
    // The synced take leaves the flag while the walker has not reached put.
    kt::poke32(CTRL, 0x200);
    EXPECT_EQ(cellGcm_take_flip_pending_synced(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    kt::poke32(CTRL, 0x100);
    EXPECT_EQ(cellGcm_take_flip_pending_synced(0, 0, 0, 0, 0, 0, 0, 0), 1u);
    EXPECT_EQ(cellGcm_take_flip_pending(), 0u);
}

TEST_F(GcmClock, AFlipRequestKicksTheClocksWait) {
    ASSERT_EQ(cellGcmInit(0x10000, 0, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_EQ(cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720, 0, 0, 0), 0u);
    ASSERT_EQ(cellGcmSetFlipCommand(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_LT(wait_seconds(), 10.0);
    // A kick from another thread ends a wait already begun.
    std::thread kicker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cellGcm_kick();
    });
    EXPECT_LT(wait_seconds(), 10.0);
    kicker.join();
}

TEST_F(GcmClock, WithoutTheKickSwitchAZeroWaitYields) {
    KT_NEEDS_FRESH_PROCESS("GCM_FIFO_KICK");
    kt::set_switch("GCM_FIFO_KICK", "0");
    cellGcm_kick();
    auto t0 = Clock::now();
    cellGcm_fifo_kick_wait(0);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10.0);
    // A plain sleep: the kick does not end it.
    t0 = Clock::now();
    cellGcm_fifo_kick_wait(30);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.029);
}

TEST_F(GcmClock, SharedClocksAreMonotonicMillisecondsAndMicroseconds) {
    uint64_t ns0 = ps3_mono_ns();
    uint64_t ms = ps3_ms_now(), us = ps3_qpc_us();
    uint64_t ns1 = ps3_mono_ns();
    EXPECT_GE(ms, ns0 / 1000000);
    EXPECT_LE(ms, ns1 / 1000000);
    EXPECT_GE(us, ns0 / 1000);
    EXPECT_LE(us, ns1 / 1000);
}

}  // namespace
