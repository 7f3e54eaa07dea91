// The pause hooks: START stretched over two updates of a pad slot, the
// pending pause the pause task feeds until its menu opens, and the
// cellPadGetData trace wrapper.
#include "fresh_process.h"
#include "hooks_kit.h"

#include <atomic>
#include <string>
#include <thread>

#include "runtime/core/hle_registry.h"
#include "runtime/hle/input/cellPad.h"

uint64_t cellPadInit(PS3_HLE_PARAMS);

namespace {

using namespace hk;
using kt::peek32;
using kt::poke32;

constexpr uint32_t kPad = 0x01100000, kPad2 = 0x01110000, kTask = 0x01200000;

class PauseHooks : public HookTest {
protected:
    // What the game's pad update leaves as pressed, per call.
    std::vector<uint32_t> pressed;
    void SetUp() override {
        HookTest::SetUp();
        telvoro_install_pause_trace();
        scripts()[0x2E3930] = [this](ppu_context* c) {
            const uint32_t obj = (uint32_t)c->gpr[3];
            uint32_t v = 0;
            if (!pressed.empty()) {
                v = pressed.front();
                pressed.erase(pressed.begin());
            }
            poke32(obj + 20, v);
        };
        poke32(kPad + 4, 3);
        poke32(kPad2 + 4, 10);
        host.flips = 100;
    }
    uint32_t update(uint32_t pad) {
        call_at(0x2E3930, pad);
        return peek32(pad + 20);
    }
    void task(uint32_t state, uint32_t state_after) {
        poke32(kTask + 20, state);
        scripts()[0x114CB4] = [state_after](ppu_context*) { poke32(kTask + 20, state_after); };
        call_at(0x114CB4, kTask);
    }
};

TEST_F(PauseHooks, AOneUpdateStartIsReportedInTwoUpdates) {
    pressed = {0x800 | 0x10, 0x20, 0, 0};
    EXPECT_EQ(update(kPad), 0x810u);
    EXPECT_EQ(update(kPad), 0x820u);
    EXPECT_EQ(update(kPad), 0u);
    EXPECT_EQ(update(kPad), 0u);
}

TEST_F(PauseHooks, SlotsThreeAndTenShareALatch) {
    pressed = {0x800, 0, 0};
    EXPECT_EQ(update(kPad), 0x800u);
    EXPECT_EQ(update(kPad2), 0x800u);
    EXPECT_EQ(update(kPad), 0u);
}

TEST_F(PauseHooks, TheArmDropsElevenFlipsAfterThePress) {
    struct row {
        uint32_t delay;
        uint32_t fed;
    };
    for (const row& r : {row{10, 0x800}, row{11, 0}}) {
        host.flips = 100;
        pressed = {0x800};
        update(kPad);
        poke32(kPad + 16, 0);
        poke32(kPad + 20, 0);
        host.flips = 100 + r.delay;
        task(1, 1);
        EXPECT_EQ(peek32(kPad + 16), r.fed) << r.delay;
        EXPECT_EQ(peek32(kPad + 20), r.fed) << r.delay;
        // A kept arm feeds again, a dropped one stays dropped.
        poke32(kPad + 16, 0);
        task(1, 1);
        EXPECT_EQ(peek32(kPad + 16), r.fed) << r.delay;
        task(1, 2);  // the menu opens: next round starts clean
        task(0, 0);
    }
}

TEST_F(PauseHooks, StartIsFedOnEveryRunUntilTheMenuOpens) {
    pressed = {0x800};
    update(kPad);
    for (int run = 0; run < 2; run++) {
        poke32(kPad + 16, 0);
        task(1, 1);
        EXPECT_EQ(peek32(kPad + 16), 0x800u) << run;
    }
    poke32(kPad + 16, 0);
    task(1, 2);
    EXPECT_EQ(peek32(kPad + 16), 0x800u);
    EXPECT_EQ(host.pause_prompts, 0);
    poke32(kPad + 16, 0);
    task(2, 2);
    EXPECT_EQ(peek32(kPad + 16), 0u);
    EXPECT_EQ(host.pause_prompts, 1);
    EXPECT_EQ(calls_of(0x114CB4).size(), 4u);
}

TEST_F(PauseHooks, NothingChangesWhileTheMenuIsOpen) {
    task(2, 2);
    pressed = {0x800, 0};
    EXPECT_EQ(update(kPad), 0x800u);
    EXPECT_EQ(update(kPad), 0u);  // no latch
    poke32(kPad + 16, 0);
    task(1, 1);                   // no arm
    EXPECT_EQ(peek32(kPad + 16), 0u);
}

// The trace switch is read once per process, at the first hook that asks.
class PauseTrace : public PauseHooks {
protected:
    PauseTrace() { kt::set_switch("TELVORO_PAUSE_TRACE", "1"); }
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("TELVORO_PAUSE_TRACE");
        PauseHooks::SetUp();
    }
};

TEST_F(PauseTrace, PauseTraceLinesOfTheUpdateAndTheTask) {
    kt::StdCapture err(2);
    poke32(kPad + 428, 28);
    kt::poke16(kPad + 436, 0x0800);
    pressed = {0};
    update(kPad);
    task(1, 1);
    host.flips = 110;
    task(1, 1);
    host.flips = 131;  // more than 20 after the last run
    task(1, 1);
    task(2, 2);        // a new state
    EXPECT_EQ(err.take(), "[PAUSE GUEST] flip=100 call=0 slot=3 len=28 d1=0x800\n"
                          "[PAUSE TASK] flip=100 state=1 object=01200000\n"
                          "[PAUSE TASK] flip=131 state=1 object=01200000\n"
                          "[PAUSE TASK] flip=131 state=2 object=01200000\n");
}

// The game's pad updates and pause task on threads of their own: the
// shared latch, arm and menu flag stay whole. Each thread writes only its
// own object (the menu stays open, so nothing is fed across threads).
void no_op(ppu_context*) {}

class PauseThreads : public HookTest {
protected:
    PauseThreads() { with_game = false; }
};

TEST_F(PauseThreads, PadUpdatesAndThePauseTaskRunOnSeveralThreads) {
    ppu_register_function(0x2E3930, no_op);
    ppu_register_function(0x114CB4, no_op);
    telvoro_install_pause_trace();
    poke32(kPad + 4, 3);
    poke32(kPad2 + 4, 10);
    poke32(kPad + 20, 0x800);
    poke32(kPad2 + 20, 0x800);
    poke32(kTask + 20, 2);
    std::atomic<bool> go{false};
    auto worker = [&go](uint32_t addr, uint32_t r3, uint32_t stack) {
        ppu_context c{};
        c.gpr[1] = stack;
        c.gpr[2] = kToc;
        while (!go.load()) {
        }
        const ppu_fn fn = ppu_lookup_function(addr);
        for (int i = 0; i < 2000; i++) {
            c.gpr[3] = r3;
            fn(&c);
        }
    };
    std::thread a(worker, 0x2E3930, kPad, kStackTop), b(worker, 0x2E3930, kPad2, kStackTop - 0x10000),
        t(worker, 0x114CB4, kTask, kStackTop - 0x20000);
    go = true;
    a.join();
    b.join();
    t.join();
    EXPECT_EQ(peek32(kPad + 20), 0x800u);
    EXPECT_EQ(host.pause_prompts, 2000);
}

TEST_F(PauseTrace, TheWrapperReturnsCellPadGetDatasResult) {
    const uint32_t nid = ps3_compute_nid("cellPadGetData");
    EXPECT_EQ(nid, 0x8B72CDA1u);
    constexpr uint32_t data = 0x01300000;
    auto get = [&](uint64_t port, uint64_t at) {
        ctx.gpr[3] = port;
        ctx.gpr[4] = at;
        ps3_hle_call(nid, &ctx);
        return ctx.gpr[3];
    };
    // Before cellPadInit: the library's error, sign-extended.
    const uint64_t uninit = get(0, data);
    EXPECT_EQ(uninit, (uint64_t)(int64_t)(int32_t)cellPadGetData(0, data, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(uninit >> 32, 0xFFFFFFFFu);
    // A clock that stands still: after the first poll no call is 4 ms on, so
    // every report below has the same length kind however slow the machine.
    static const pad_clock still = {nullptr, [](void*) -> uint64_t { return 1000; }};
    cellPad_set_clock(&still);
    struct restore {
        ~restore() { cellPad_set_clock(nullptr); }
    } restore_clock;
    cellPadInit(7, 0, 0, 0, 0, 0, 0, 0);
    kt::StdCapture err(2);
    host.flips = 7;
    EXPECT_EQ(get(0, data), 0u);  // at rest: nothing to report
    telvoro_ios_touch_button(0x0008, 1);
    EXPECT_EQ(get(0, data), 0u);
    EXPECT_EQ(get(0, data), 0u);  // the same bits: one line
    telvoro_ios_touch_button(0x0008, 0);
    EXPECT_EQ(get(0, data), 0u);
    EXPECT_EQ(get(9, data), (uint64_t)(int64_t)(int32_t)cellPadGetData(9, data, 0, 0, 0, 0, 0, 0));
    std::vector<std::string> lines;
    const std::string text = err.take();
    for (size_t at = text.find("[PAUSE PAD] "); at != std::string::npos; at = text.find("[PAUSE PAD] ", at + 1))
        lines.push_back(text.substr(at, text.find('\n', at) - at));
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_TRUE(lines[0].starts_with("[PAUSE PAD] flip=7 port=0 len=") && lines[0].ends_with(" buttons=0x8")) << text;
    EXPECT_TRUE(lines[1].starts_with("[PAUSE PAD] flip=7 port=0 len=") && lines[1].ends_with(" buttons=0")) << text;
}

}  // namespace
