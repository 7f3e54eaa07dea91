// Interrupt tags, the raw SPUs' interrupt mask and status, and the binding
// and wait of interrupt-handler threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit.h"
#include "lv2_call.h"
#include "runtime/spu/spu_raw.h"
#include "runtime/spu/sys_spu.h"
#include "waits.h"

namespace {

class SpuIntr : public kt::GuestMemoryTest {};

uint32_t make_tag(uint32_t raw, uint32_t cls = 2) {
    int64_t err = -1;
    uint32_t tag = kt::lv2_call_out(sc_raw_spu_create_interrupt_tag, {raw, cls, 0, kt::k_out}, &err);
    EXPECT_EQ(err, 0);
    return tag;
}

TEST_F(SpuIntr, TagsAndTheirErrors) {
    EXPECT_EQ(make_tag(3, 2), 0x52000302u);
    EXPECT_EQ(spu_raw_slot(3)->tag, 0x52000302u);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_create_interrupt_tag, {6, 2, 0, kt::k_out}), kt::lv2_code(kt::E_INVAL));
    EXPECT_EQ(kt::lv2_call(sc_interrupt_thread_eoi, {}), 0);
}

TEST_F(SpuIntr, ATagEstablishedTwiceIsBoundToTheSecondThread) {
    const uint32_t tag = make_tag(0);
    kt::poke64(kt::k_out, ~0ull);
    EXPECT_EQ(kt::lv2_call(sc_interrupt_thread_establish, {kt::k_out, tag, 0x100}), 0);
    EXPECT_EQ(kt::peek64(kt::k_out), (uint64_t)tag);
    EXPECT_EQ(kt::lv2_call(sc_interrupt_thread_establish, {0, tag, 0x200}), 0);
    EXPECT_FALSE(ps3_intr_is_handler(0x100));
    EXPECT_TRUE(ps3_intr_is_handler(0x200));
    // One slot: seven more distinct tags fit, the eighth does not.
    for (uint32_t i = 1; i < 8; i++) EXPECT_EQ(kt::lv2_call(sc_interrupt_thread_establish, {0, tag + i, 0x300 + i}), 0);
    EXPECT_EQ(kt::lv2_call(sc_interrupt_thread_establish, {0, tag + 8, 0x400}), kt::lv2_code(kt::E_AGAIN));
    EXPECT_FALSE(ps3_intr_is_handler(0x400));
}

TEST_F(SpuIntr, StatusIsReadThroughTheMask) {
    raw_spu_slot* r = spu_raw_slot(1);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_set_int_mask, {1, 2, 0x1}), 0);
    r->status = 0x11;
    kt::poke64(kt::k_out, ~0ull);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_get_int_stat, {1, 2, kt::k_out}), 0);
    EXPECT_EQ(kt::peek64(kt::k_out), 0x1u);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_get_int_mask, {1, 2, kt::k_out}), 0);
    EXPECT_EQ(kt::peek64(kt::k_out), 0x1u);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_set_int_stat, {1, 2, 0x1}), 0);
    EXPECT_EQ(r->status, 0x10u);
    // Bad ids are ignored, not refused.
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_set_int_mask, {9, 2, 0x1}), 0);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_get_int_stat, {9, 2, kt::k_out}), 0);
}

// A handler thread's wait: woken by a let-through status bit of its raw
// SPU, not by a masked one, never for a raw SPU of 6 or more, and ended by
// a disestablish.
TEST_F(SpuIntr, TheWaitWakesOnlyForAPendingLetThroughInterrupt) {
    raw_spu_slot* r = spu_raw_slot(2);
    r->in_use = 1;
    r->mask = 0x1;
    r->status = 0x10;
    const uint32_t tag = make_tag(2);
    ASSERT_EQ(ps3_intr_establish(tag, 7), 0);
    ASSERT_EQ(ps3_intr_establish(0x52000602u, 8), 0);  // raw SPU 6
    std::atomic<int> woke{-1}, woke6{-1};
    std::thread t([&] { woke = ps3_intr_wait(7); });
    std::thread t6([&] { woke6 = ps3_intr_wait(8); });
    // Neither may wake while only the masked bit is set.
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(woke.load(), -1);
    }
    __atomic_fetch_or(&r->status, 0x1u, __ATOMIC_RELEASE);
    ASSERT_TRUE(kt::eventually([&] { return woke.load() != -1; }));
    EXPECT_EQ(woke.load(), 1);
    t.join();
    EXPECT_EQ(woke6.load(), -1);
    EXPECT_EQ(kt::lv2_call(sc_interrupt_thread_disestablish, {0x52000602u, kt::k_out}), 0);
    ASSERT_TRUE(kt::eventually([&] { return woke6.load() != -1; }));
    EXPECT_EQ(woke6.load(), 0);
    t6.join();
    EXPECT_EQ(ps3_intr_wait(8), 0);
}

}  // namespace
