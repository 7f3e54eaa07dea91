// The taskset system calls against a taskset engine's services: the
// signal wait parks and unparks, owed event-flag bits reach the waited
// object, the SPU-side reply, shutdown and exit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_taskset.h"
#include "spu_kit.h"
#include "text.h"

namespace {

// A recording double of the engine.
struct engine {
    bool has_current = true;
    uint32_t taskset = 0x40001000, task = 3;
    bool shutting = false, latched = false, wait_shut = false;
    uint32_t owed = 0;
    std::vector<std::string> calls;
};
// One global engine, because the table below holds its address for good; SetUp replaces the value
// and leaves the address alone.
engine s_engine;

// The initializers go by position, so the functions must stay in the member order of
// spu_taskset_services. The first entry comes back as u in each call.
const spu_taskset_services k_double = {
    &s_engine,
    [](void* u, uint32_t* ts, uint32_t* t) {
        engine* e = static_cast<engine*>(u);
        *ts = e->taskset;
        *t = e->task;
        // The ids are written even when the answer is false, so a caller that ignored the result
        // would use 40001000 and 3 and fail the checks for the local-store words.
        return e->has_current;
    },
    [](void* u, uint32_t) { return static_cast<engine*>(u)->shutting; },
    [](void* u, uint32_t) {
        engine* e = static_cast<engine*>(u);
        e->calls.push_back("consume");
        // latched is not cleared here, so it serves several runs of one test.
        return e->latched;
    },
    [](void* u, uint32_t ts, uint32_t t, uint32_t obj) {
        static_cast<engine*>(u)->calls.push_back(kt::format("park %08X %u %08X", ts, t, obj));
    },
    [](void* u, uint32_t, uint32_t) { static_cast<engine*>(u)->calls.push_back("unpark"); },
    [](void* u, uint32_t ts, uint32_t t) {
        engine* e = static_cast<engine*>(u);
        e->calls.push_back(kt::format("wait %08X %u", ts, t));
        return e->wait_shut;
    },
    [](void* u, uint32_t obj) {
        engine* e = static_cast<engine*>(u);
        e->calls.push_back(kt::format("take %08X", obj));
        uint32_t b = e->owed;
        e->owed = 0;
        return b;
    },
    [](void* u, uint32_t flag, uint32_t bits) {
        static_cast<engine*>(u)->calls.push_back(kt::format("set %08X %u", flag, bits));
    },
    nullptr,
};

class SpuTaskset : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        kt::GuestMemoryTest::SetUp();
        s_engine = engine{};
        spu_taskset_install(&k_double);
    }
    void TearDown() override { spu_taskset_install(nullptr); }

    // A task context at the taskset entry with call `num` and the waited
    // object at LS 0x2FDC.
    std::unique_ptr<spu_context> at_entry(uint32_t num, uint32_t object) {
        auto ctx = kt::new_spu_context(3);
        // The taskset address 0x40002000 and task number 9 differ from the engine's 0x40001000 and
        // 3, so the logged calls show which source was used. 0xA70 is the entry that run() starts
        // at.
        kt::spu_load(ctx.get(), kt::spu_assemble(kt::format(".org 0x27BC\n.word 0x40002000\n.org 0x27C4\n.word 0xA70\n"
                                                            ".org 0x27D4\n.word 9\n.org 0x2FDC\n.word 0x%X\n",
                                                            object)));
        // The call number goes in register 3 and the return address, 0x1400, in register 0; a call
        // that returns to the task ends with pc there.
        ctx->gpr[3][0] = num;
        ctx->gpr[0][0] = 0x1400;
        ctx->status = 1;
        return ctx;
    }
    int run(spu_context* ctx) {
        return spu_run_with_halt(
            [](spu_context* c) {
                c->pc = 0xA70;
                g_spu_trampoline_fn = spu_indirect_branch;
            },
            ctx);
    }
};

TEST_F(SpuTaskset, ASignalWaitParksWaitsAndDeliversOwedBits) {
    KT_NEEDS_FRESH_PROCESS("SPURS_EF_OBJ_DELIVER");
    kt::set_switch("SPURS_EF_OBJ_DELIVER", "1");
    const uint32_t object = 0x00300040;
    s_engine.owed = 0x18001;  // only 16 bits are owed
    // The low four bits are set on purpose: the engine must see the object as 00300040.
    auto ctx = at_entry(2, object | 0xF);
    kt::StdCapture err(2);
    EXPECT_EQ(run(ctx.get()), 0);
    std::string text = err.take();
    // The latch is tried first. The task is parked before it waits and unparked after, and the
    // owed bits are fetched last.
    EXPECT_EQ(s_engine.calls, (std::vector<std::string>{"consume", "park 40001000 3 00300040", "wait 40001000 3",
                                                        "unpark", "take 00300040"}));
    EXPECT_EQ(ctx->gpr[3][0], 0u);
    EXPECT_EQ(ctx->pc, 0x1400u);
    EXPECT_EQ(kt::peek16(object), 0x8001);
    // The bits go to the object's first halfword and to the 16 halfwords at offsets 48 to 78;
    // offset 80 must stay zero.
    for (uint32_t i = 0; i < 32; i += 2) EXPECT_EQ(kt::peek16(object + 48 + i), 0x8001) << i;
    EXPECT_EQ(kt::peek16(object + 80), 0);
    EXPECT_NE(text.find("[spu] delivered owed bits=0x8001 to object 0x00300040 \n"), std::string::npos) << text;
}

TEST_F(SpuTaskset, ALatchedWakeIsTakenInsteadOfWaiting) {
    s_engine.latched = true;
    s_engine.has_current = false;  // the task is named by its LS words
    auto ctx = at_entry(2, 0x00300080);
    kt::StdCapture err(2);
    EXPECT_EQ(run(ctx.get()), 0);
    err.take();
    EXPECT_EQ(s_engine.calls, (std::vector<std::string>{"consume"}));
}

TEST_F(SpuTaskset, WaitsEndedByShutdownAndExitsHalt) {
    kt::StdCapture err(2);
    s_engine.wait_shut = true;
    s_engine.has_current = false;
    auto waiter = at_entry(2, 0x00300080);
    EXPECT_EQ(run(waiter.get()), 1);
    // The task is unparked even when shutdown ended the wait, and the owed bits are then not
    // taken.
    EXPECT_EQ(s_engine.calls.back(), "unpark");
    EXPECT_EQ(s_engine.calls[2], "wait 40002000 9");

    s_engine.has_current = true;
    s_engine.shutting = true;
    // Call 5 is made with shutdown already on; it halts, and status goes from 1 to 2.
    auto shut = at_entry(5, 0);
    EXPECT_EQ(run(shut.get()), 1);
    EXPECT_EQ(shut->status, 2);

    s_engine.shutting = false;
    auto exiting = at_entry(0, 0);
    EXPECT_EQ(run(exiting.get()), 1);
    EXPECT_EQ(exiting->status, 2);
    err.take();
}

TEST_F(SpuTaskset, TheSpuReplySetsTheFlagOfObjectsSeenBefore) {
    KT_NEEDS_FRESH_PROCESS("SPURS_EF_SPU_REPLY");
    kt::set_switch("SPURS_EF_SPU_REPLY", "1");
    s_engine.latched = true;
    kt::StdCapture err(2);
    // Two waits on the same object give one reply, logged between the two consumes. Each run has a
    // new context, so what is remembered about the object lives outside it.
    for (int i = 0; i < 2; i++) {
        auto ctx = at_entry(2, 0x00300100);
        EXPECT_EQ(run(ctx.get()), 0);
    }
    std::string text = err.take();
    EXPECT_EQ(s_engine.calls, (std::vector<std::string>{"consume", "set 00300200 1", "consume"}));
    EXPECT_EQ(kt::count_of(text, "[spu] SPU-REPLY: set flag 0x00300200 for object 0x00300100 (cycle complete)\n"), 1u)
        << text;
}

}  // namespace
