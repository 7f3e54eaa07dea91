// Lockstep scheduling: the switch, the token's passes at quantum ends, at
// blocking waits and at unregister, the full ring and nested drivers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_lockstep.h"
#include "spu_kit.h"
#include "waits.h"

namespace {

std::unique_ptr<spu_context> ctx_with_id(uint32_t id) {
    auto c = kt::new_spu_context(0);
    c->spu_id = id;
    return c;
}

// Called first in a test, before the first lockstep call, since the switches decide whether
// registering gates anything.
void arm(const char* quantum) {
    kt::set_switch("SPU_LOCKSTEP", "1");
    kt::set_switch("SPU_LOCKSTEP_QUANTUM", quantum);
}

TEST(SpuLockstep, OffNothingWaitsOrChanges) {
    KT_NEEDS_FRESH_PROCESS("SPU_LOCKSTEP");
    kt::set_switch("SPU_LOCKSTEP", nullptr);
    auto a = ctx_with_id(1);
    auto b = ctx_with_id(2);
    xq_lockstep_register(a.get());
    xq_lockstep_register(b.get());
    // b ticks and ends a block it did not begin, and is not unregistered; with the switch off none
    // of this may take a slot or count a pass.
    for (int i = 0; i < 3; i++) xq_lockstep_tick(b.get());
    xq_lockstep_block_begin(a.get());
    xq_lockstep_block_end(b.get());
    xq_lockstep_unregister(a.get());
    EXPECT_EQ(xq_lockstep_enabled(), 0);
    auto st = xq_lockstep_read_state();
    EXPECT_EQ(st.holder, nullptr);
    EXPECT_EQ(st.used_slots, 0u);
    EXPECT_EQ(st.passes, 0u);
}

TEST(SpuLockstep, QuantumZeroArmsWithOne) {
    arm("0");
    kt::StdCapture out(1);
    EXPECT_EQ(xq_lockstep_enabled(), 1);
    EXPECT_EQ(out.take(), "[lockstep] ARMED quantum=1 (SPU_LOCKSTEP=1; unset to disable)\n");
    EXPECT_EQ(xq_lockstep_read_state().quantum, 1u);
}

TEST(SpuLockstep, TwoContextsAlternateOnePassPerDispatch) {
    arm("1");
    auto a = ctx_with_id(0xA);
    auto b = ctx_with_id(0xB);
    constexpr int n = 50;
    std::mutex m;
    std::vector<int> log;
    std::atomic<bool> go{false};
    auto body = [&](spu_context* c, int id, bool hold_for_go) {
        xq_lockstep_register(c);
        // A sits on the token until B has a slot; otherwise A could tick with nobody to pass to
        // and the two would not alternate.
        if (hold_for_go) kt::spin_until([&] { return go.load(); });
        for (int i = 0; i < n; i++) {
            xq_lockstep_tick(c);
            EXPECT_EQ(xq_lockstep_read_state().holder, c);
            std::lock_guard<std::mutex> lk(m);
            log.push_back(id);
        }
        xq_lockstep_unregister(c);
    };
    std::thread ta(body, a.get(), 0, true);
    ASSERT_TRUE(kt::eventually([&] { return xq_lockstep_read_state().holder == a.get(); }));
    // The pass counter is not assumed to start at zero, so the test measures a difference.
    const uint64_t passes0 = xq_lockstep_read_state().passes;
    std::thread tb(body, b.get(), 1, false);
    ASSERT_TRUE(kt::eventually([] { return xq_lockstep_read_state().used_slots == 2; }));
    go = true;
    ta.join();
    tb.join();
    ASSERT_EQ(log.size(), 2u * n);
    // A's first tick lets B out of register, B's first tick brings the token back, and A logs
    // first; so even entries are 0 and odd ones 1.
    for (size_t i = 0; i < log.size(); i++) EXPECT_EQ(log[i], (int)(i & 1)) << "dispatch " << i;
    // Fifty ticks by each context pass the token 100 times. The hand-over when A unregisters is
    // not in that count.
    EXPECT_EQ(xq_lockstep_read_state().passes - passes0, 2u * n);
    EXPECT_EQ(xq_lockstep_read_state().used_slots, 0u);
}

TEST(SpuLockstep, ALoneContextKeepsTheToken) {
    arm("1");
    auto a = ctx_with_id(1);
    const uint64_t passes0 = xq_lockstep_read_state().passes;
    xq_lockstep_register(a.get());
    for (int i = 0; i < 10; i++) xq_lockstep_tick(a.get());
    auto st = xq_lockstep_read_state();
    EXPECT_EQ(st.holder, a.get());
    EXPECT_EQ(st.passes, passes0);
    xq_lockstep_unregister(a.get());
    EXPECT_EQ(xq_lockstep_read_state().holder, nullptr);
}

// A holds the token on this thread while B waits to register on another.
struct pair_fixture {
    std::unique_ptr<spu_context> a = ctx_with_id(1);
    std::unique_ptr<spu_context> b = ctx_with_id(2);
    // Set after B's register returns, so it turns true when B first gets the token, not when B
    // takes its slot.
    std::atomic<bool> b_in{false};
    std::atomic<bool> b_leave{false};
    std::thread tb;
    void start() {
        xq_lockstep_register(a.get());
        tb = std::thread([this] {
            xq_lockstep_register(b.get());
            b_in = true;
            kt::spin_until([this] { return b_leave.load(); });
            xq_lockstep_unregister(b.get());
        });
        ASSERT_TRUE(kt::eventually([] { return xq_lockstep_read_state().used_slots == 2; }));
        EXPECT_FALSE(b_in.load());
    }
    // The token must be free for B by now: B looks at b_leave only after its register returns, so
    // the join would otherwise wait for ever.
    void finish() {
        b_leave = true;
        tb.join();
    }
};

TEST(SpuLockstep, AHolderThatBlocksHandsOnAndWaitsForItsTurn) {
    arm("1");
    pair_fixture f;
    f.start();
    xq_lockstep_block_begin(f.a.get());
    ASSERT_TRUE(kt::eventually([&] { return f.b_in.load(); }));
    EXPECT_EQ(xq_lockstep_read_state().holder, f.b.get());
    std::atomic<pid_t> tid{0};
    std::atomic<bool> woke{false};
    // block_end waits until B gives the token up, so it runs on a thread of its own while this one
    // goes on to release B.
    std::thread tc([&] {
        tid = kt::host_tid();
        xq_lockstep_block_end(f.a.get());
        woke = true;
    });
    ASSERT_TRUE(kt::eventually([&] { return tid.load() != 0; }));
    // woke is read after the thread is seen blocked; read earlier, false could merely mean that it
    // had not got there yet.
    ASSERT_TRUE(kt::wait_blocked(tid.load()));
    EXPECT_FALSE(woke.load());
    f.finish();
    tc.join();
    EXPECT_EQ(xq_lockstep_read_state().holder, f.a.get());
    xq_lockstep_unregister(f.a.get());
}

TEST(SpuLockstep, AHolderThatUnregistersHandsOn) {
    arm("1");
    pair_fixture f;
    f.start();
    xq_lockstep_unregister(f.a.get());
    ASSERT_TRUE(kt::eventually([&] { return f.b_in.load(); }));
    EXPECT_EQ(xq_lockstep_read_state().holder, f.b.get());
    f.finish();
    EXPECT_EQ(xq_lockstep_read_state().holder, nullptr);
}

// A driver nested for another context on the holder's thread runs under
// the outer turn instead of waiting for a token its own thread holds; the
// same context nested keeps its one slot.
TEST(SpuLockstep, NestedRunsGoOnUnderTheOuterTurn) {
    arm("1");
    pair_fixture f;
    f.start();
    auto inner = ctx_with_id(3);
    // Neither call takes a slot: inner runs under A's turn and A already has one, so the count
    // stays at A and B. The two unregisters below undo these nested calls and leave A's first
    // registration in force.
    xq_lockstep_register(inner.get());
    xq_lockstep_register(f.a.get());
    EXPECT_EQ(xq_lockstep_read_state().used_slots, 2u);
    xq_lockstep_unregister(f.a.get());
    xq_lockstep_unregister(inner.get());
    EXPECT_EQ(xq_lockstep_read_state().holder, f.a.get());
    EXPECT_FALSE(f.b_in.load());
    // The inner context's dispatch is the outer one's quantum end.
    xq_lockstep_register(inner.get());
    f.b_leave = true;  // B leaves as soon as it gets the token
    // With a quantum of 1 this tick passes A's token to B. B finds b_leave set, unregisters, and
    // the token returns to A before the tick ends. b_leave has to be set first because this thread
    // is stuck in the tick meanwhile.
    xq_lockstep_tick(inner.get());
    f.tb.join();
    EXPECT_TRUE(f.b_in.load());
    EXPECT_EQ(xq_lockstep_read_state().holder, f.a.get());
    xq_lockstep_unregister(inner.get());
    xq_lockstep_unregister(f.a.get());
    EXPECT_EQ(xq_lockstep_read_state().used_slots, 0u);
}

TEST(SpuLockstep, TheThirtyThirdContextRunsUngated) {
    arm("1");
    std::vector<std::unique_ptr<spu_context>> ctxs;
    for (uint32_t i = 0; i < 33; i++) ctxs.push_back(ctx_with_id(0x100 + i));
    // Each registers on its own thread and waits there for its turn, so
    // only the first holds the token; the 33rd finds the ring full.
    std::vector<std::thread> ts;
    std::atomic<bool> leave{false};
    xq_lockstep_register(ctxs[0].get());
    for (uint32_t i = 1; i < 32; i++)
        ts.emplace_back([&, i] {
            xq_lockstep_register(ctxs[i].get());
            kt::spin_until([&] { return leave.load(); });
            xq_lockstep_unregister(ctxs[i].get());
        });
    ASSERT_TRUE(kt::eventually([] { return xq_lockstep_read_state().used_slots == 32; }));
    kt::StdCapture err(2);
    std::thread extra([&] {
        xq_lockstep_register(ctxs[32].get());
        // The first context still holds the token, so these ticks can return only because a
        // context without a slot is not gated.
        for (int k = 0; k < 5; k++) xq_lockstep_tick(ctxs[32].get());
        xq_lockstep_unregister(ctxs[32].get());
    });
    extra.join();
    // Index 32 has id 0x100 + 32 = 0x120, printed in hexadecimal.
    EXPECT_EQ(err.take(), "[lockstep] WARNING ring full -- spu=120 runs UNGATED\n");
    EXPECT_EQ(xq_lockstep_read_state().holder, ctxs[0].get());
    leave = true;
    // Releases the token down the ring: each waiting thread gets its turn, finds leave already
    // set, unregisters and hands on, so all the joins can finish.
    xq_lockstep_unregister(ctxs[0].get());
    for (auto& t : ts) t.join();
    EXPECT_EQ(xq_lockstep_read_state().used_slots, 0u);
}

}  // namespace
