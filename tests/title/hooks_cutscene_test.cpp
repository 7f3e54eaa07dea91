// The cutscene hooks: the task's flip stamp and the realtime-cutscene query
// the renderer and the frame clock ask, and the movie traces.
#include "hooks_kit.h"

#include <atomic>
#include <thread>

namespace {

using namespace hk;
using kt::poke32;

// Runs game functions at fixed addresses through the installed hooks and checks what the hooks
// add: a stamp of the current flip when the cutscene task runs, which realtime_cutscene_active
// then reads, and printed lines for movies. The task is a made-up object in guest memory with its
// class word at 0 and its state at 20. ps3_load_prx_modules puts the hooks in, so a switch that
// decides on a hook has to be set before it.
constexpr uint32_t kTask = 0x01100000;

class CutsceneHooks : public HookTest {
protected:
    void SetUp() override {
        HookTest::SetUp();
        ps3_load_prx_modules();
        poke32(kTask, 0x68D8B0);
        poke32(kTask + 20, 2);
    }
};

TEST_F(CutsceneHooks, AStampHoldsForItsFlipAndTheTwoAfter) {
    EXPECT_FALSE(telvoro::realtime_cutscene_active());
    host.flips = 100;
    call_at(0x24433C, kTask);
    EXPECT_EQ(calls_of(0x24433C).size(), 1u);
    // The stamp is 100, so 102 is the last flip it covers; 99 checks that a counter behind the
    // stamp does not count as near it.
    for (auto [flip, want] : {std::pair{100u, true}, std::pair{101u, true}, std::pair{102u, true},
                              std::pair{103u, false}, std::pair{99u, false}}) {
        host.flips = flip;
        EXPECT_EQ(telvoro::realtime_cutscene_active(), want) << flip;
    }
    host.flips = 100;
    host.movie = true;
    EXPECT_FALSE(telvoro::realtime_cutscene_active());
}

TEST_F(CutsceneHooks, OnlyTheGamesRunningCutsceneTaskStamps) {
    struct row {
        uint32_t cls, state, toc;
    };
    host.flips = 50;
    // Each row breaks one condition: state 4, state 0xFFFFFFFF, another class word, another r2.
    // The second would pass a signed test for below 4, being -1. The game's function still runs
    // each time, hence the four calls counted below.
    for (const row& r : {row{0x68D8B0, 4, kToc}, row{0x68D8B0, 0xFFFFFFFF, kToc}, row{0x68D8B4, 0, kToc},
                         row{0x68D8B0, 0, 0x6BF860}}) {
        poke32(kTask, r.cls);
        poke32(kTask + 20, r.state);
        ctx.gpr[2] = r.toc;
        call_at(0x24433C, kTask);
        EXPECT_FALSE(telvoro::realtime_cutscene_active()) << r.cls << " " << r.state << " " << r.toc;
    }
    EXPECT_EQ(calls_of(0x24433C).size(), 4u);
    // States 0 to 3 stamp.
    poke32(kTask, 0x68D8B0);
    poke32(kTask + 20, 0);
    ctx.gpr[2] = kToc;
    call_at(0x24433C, kTask);
    EXPECT_TRUE(telvoro::realtime_cutscene_active());
}

TEST_F(CutsceneHooks, TheShadowHookOnlyRunsItsFunction) {
    scripts()[0x2EFB10] = [](ppu_context* c) { c->gpr[3] = 77; };
    call_at(0x2EFB10, 5);
    EXPECT_EQ(ctx.gpr[3], 77u);
    EXPECT_EQ(calls_of(0x2EFB10).size(), 1u);
    // Without TELVORO_VIDEO_TRACE the movie functions are not hooked.
    EXPECT_EQ(ppu_lookup_function(0x2AA48C), (ppu_fn)&game_fn<0x2AA48C>);
}

TEST_F(CutsceneHooks, TheQueryIsReadWhileTheTaskStamps) {
    std::atomic<bool> done{false};
    std::thread reader([&done] {
        while (!done.load()) (void)telvoro::realtime_cutscene_active();
    });
    scripts().clear();
    // host.flips does not change during the loop, so the last stamp still holds when the query is
    // checked at the end.
    for (uint32_t f = 0; f < 2000; f++) {
        ppu_context c{};
        c.gpr[2] = kToc;
        c.gpr[3] = kTask;
        hooks_wrapped<0x24433C> = [](ppu_context*) {};
        ppu_lookup_function(0x24433C)(&c);
    }
    done = true;
    reader.join();
    EXPECT_TRUE(telvoro::realtime_cutscene_active());
}

// Does not derive from CutsceneHooks, whose SetUp loads the modules before a test body could set
// the trace switch.
class MovieTrace : public HookTest {};

TEST_F(MovieTrace, MovieEntryAndBootSequenceArePrinted) {
    kt::set_switch("TELVORO_VIDEO_TRACE", "");
    ps3_load_prx_modules();
    const uint32_t movie = 0x01200000, boot = 0x01300000;
    poke32(movie + 44, 0xA55E7);
    poke32(movie + 52, 0x91A7E2);
    scripts()[0x2AA48C] = [](ppu_context* c) { c->gpr[3] = 0x1234; };
    kt::StdCapture err(2);
    call_at(0x2AA48C, movie);
    // A line is printed when the state differs from the one before: 1, 1, 2 give two lines, while
    // the function itself runs three times.
    for (uint32_t state : {1u, 1u, 2u}) {
        poke32(boot + 20, state);
        call_at(0x19B8C4, boot);
    }
    EXPECT_EQ(err.take(), "[movie] enter self=0x01200000 asset=0x000A55E7 player=0x0091A7E2\n"
                          "[movie] enter returned r3=0x00001234\n"
                          "[movie] boot sequence self=0x01300000 state=1\n"
                          "[movie] boot sequence self=0x01300000 state=2\n");
    EXPECT_EQ(calls_of(0x19B8C4).size(), 3u);
}

}  // namespace
