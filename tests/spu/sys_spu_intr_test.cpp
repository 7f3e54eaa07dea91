// Interrupt tags, the raw SPUs' interrupt mask and status, and the binding
// and wait of interrupt-handler threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit.h"
#include "lv2_call.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_raw.h"
#include "runtime/spu/sys_spu.h"
#include "spu_kit.h"
#include "waits.h"

namespace {

// The raw SPUs, interrupt tags and mailbox hooks are the process's: what a
// test took goes back.
class SpuIntr : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        event_hook_ = g_spu_user_event_hook;
        out_hook_ = g_spu_out_mbox_hook;
    }
    void TearDown() override {
        kt::StdCapture quiet(2);
        for (uint32_t raw = 0; raw < 8; raw++)
            for (uint32_t low = 0; low < 16; low++)
                kt::lv2_call(sc_interrupt_thread_disestablish, {0x52000000u | raw << 8 | low, 0});
        for (uint32_t id = 0; id < k_raw_spu_count; id++) {
            kt::lv2_call(sc_raw_spu_destroy, {id});
            *spu_raw_slot(id) = raw_spu_slot{};
        }
        g_spu_user_event_hook = event_hook_;
        g_spu_out_mbox_hook = out_hook_;
    }
    spu_user_event_hook_fn event_hook_ = nullptr;
    spu_out_mbox_hook_fn out_hook_ = nullptr;
};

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

namespace {

struct seen_call {
    std::atomic<int> n{0};
    std::atomic<uint32_t> value{0};
};
seen_call s_user_event, s_prev_hook;

int record_user_event(spu_context*, uint32_t value) {
    s_user_event.value = value;
    s_user_event.n++;
    return 1;
}
void record_prev_hook(uint32_t, uint32_t, uint32_t, uint32_t value) {
    s_prev_hook.value = value;
    s_prev_hook.n++;
}

TEST_F(SpuIntr, CreateDestroyCreateKeepsTheIdAndTheMask) {
    kt::StdCapture err(2);
    EXPECT_EQ(kt::lv2_call_out(sc_raw_spu_create, {kt::k_out, 0}), 0u);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_set_int_mask, {0, 2, 0x11}), 0);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_destroy, {0}), 0);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_destroy, {17}), 0);
    EXPECT_EQ(kt::lv2_call_out(sc_raw_spu_create, {kt::k_out, 0}), 0u);
    EXPECT_EQ(spu_raw_slot(0)->mask, 0x11u);
    EXPECT_EQ(err.take(), "[spu-raw] create -> raw spu 0, window 0xE0000000\n"
                          "[spu-raw] create -> raw spu 0, window 0xE0000000\n");
    for (uint32_t i = 1; i < 6; i++) EXPECT_EQ(kt::lv2_call(sc_raw_spu_create, {0, 0}), 0);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_create, {0, 0}), kt::lv2_code(0x80010004u));
}

// A raw SPU's interrupt-mailbox word raises its status and wakes its
// handler; it never reaches the lv2 event-port hook, and other SPUs' words
// go on to the hook the raw-SPU hook replaced.
TEST_F(SpuIntr, ARawSpusInterruptMailboxWordWakesItsHandler) {
    g_spu_user_event_hook = record_user_event;
    g_spu_out_mbox_hook = record_prev_hook;
    ASSERT_EQ(kt::lv2_call_out(sc_raw_spu_create, {kt::k_out, 0}), 0u);
    ASSERT_EQ(g_spu_out_mbox_hook, raw_out_mbox_hook);
    auto ctx = kt::new_spu_context(1);
    ctx->spu_id = 0;
    ctx->group_id = 0;
    spu_raw_slot(0)->ctx = ctx.get();
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_set_int_mask, {0, 2, 0x1}), 0);
    const uint32_t tag = make_tag(0);
    ASSERT_EQ(ps3_intr_establish(tag, 42), 0);
    std::atomic<int> woke{-1};
    std::thread handler([&] { woke = ps3_intr_wait(42); });
    spu_wrch(ctx.get(), 30, 0x1234);
    ASSERT_TRUE(kt::eventually([&] { return woke.load() != -1; }));
    handler.join();
    EXPECT_EQ(woke.load(), 1);
    EXPECT_EQ(s_user_event.n.load(), 0);
    EXPECT_EQ(s_prev_hook.n.load(), 0);
    EXPECT_EQ(spu_raw_slot(0)->status & 0x1u, 0x1u);
    // An lv2 SPU's word still goes to the event hook, then down the chain.
    auto other = kt::new_spu_context(1);
    other->spu_id = 0x100;
    spu_wrch(other.get(), 30, 0x55);
    EXPECT_EQ(s_user_event.n.load(), 1);
    raw_out_mbox_hook(1, 0x100, 1, 0x66);
    EXPECT_EQ(s_prev_hook.value.load(), 0x66u);
    spu_raw_slot(0)->ctx = nullptr;
}

}  // namespace
