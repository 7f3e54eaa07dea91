// SPU calls through the drain, the depth guard, interrupts and their
// return, the stall-and-notify deferral and the job end at LS 0.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_call.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_gen.h"
#include "spu_kit.h"
#include "text.h"
#include "waits.h"

namespace {

// A snapshot taken on the line after a call, to check what the drain restored. runs tells a single
// pass from a caller that was entered again or was never continued.
struct seen {
    uint32_t depth = 0;
    int32_t image = 0;
    int runs = 0;
};

// A callee that runs in another image and returns with bi $0.
seen s_after_call;
void callee_returns(spu_context* ctx) {
    // Differs from the caller's image 2, so the check after the call shows that the drain put the
    // old image back.
    ctx->image_id = 5;
    spu_gen_bi(ctx, ctx->gpr[0][0], 0);
}
void caller(spu_context* ctx) {
    // Register 0 is the link register and 0x108 the return address written to it. The callee
    // branches to that value, which is how the drain knows the call is over.
    spu_gen_call(ctx, 0, 0x108, callee_returns);
    s_after_call = {ctx->call_depth, ctx->image_id, s_after_call.runs + 1};
    // No chained function may be left pending once the drain has returned, or it would run in the
    // caller's place.
    EXPECT_EQ(g_spu_trampoline_fn, nullptr);
}

TEST(SpuCall, ACalleeReturningToItsCallerEndsTheDrainAtOnce) {
    s_after_call = {};
    auto ctx = kt::new_spu_context(2);
    EXPECT_EQ(spu_run_with_halt(caller, ctx.get()), 0);
    EXPECT_EQ(s_after_call.runs, 1);
    EXPECT_EQ(s_after_call.depth, 0u);
    EXPECT_EQ(s_after_call.image, 2);
    EXPECT_EQ(ctx->gpr[0][0], 0x108u);
    EXPECT_EQ(ctx->gpr[0][1], 0u);
}

// The callee's chain ends at another generated function: the drain
// resumes there until the return address is reached.
int s_resumed = 0;
void resumed_at_300(spu_context* ctx) {
    s_resumed++;
    spu_gen_bi(ctx, ctx->gpr[0][0], 0);
}
// Returns with nothing chained and pc away from the return address, so the drain can go on only by
// looking pc up among the registered functions.
void callee_ends_elsewhere(spu_context* ctx) { ctx->pc = 0x300; }
void caller_resume(spu_context* ctx) {
    spu_gen_call(ctx, 0, 0x108, callee_ends_elsewhere);
    s_after_call = {ctx->call_depth, ctx->image_id, s_after_call.runs + 1};
}

TEST(SpuCall, AChainEndingAtAGeneratedFunctionResumesThere) {
    s_after_call = {};
    s_resumed = 0;
    // Registered for image 2, the image of the context, because the lookup depends on the image.
    kt::spu_register_regions(2, {{0x300, resumed_at_300}});
    auto ctx = kt::new_spu_context(2);
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(caller_resume, ctx.get()), 0);
    EXPECT_EQ(err.take(), "[spu] drain-resume return_pc=0x00108 at lifted entry 0x00300 img=2 depth=1 ovl=0\n");
    EXPECT_EQ(s_resumed, 1);
    EXPECT_EQ(s_after_call.runs, 1);
    EXPECT_EQ(s_after_call.depth, 0u);
}

// Nowhere to resume: the driver restarts at pc.
int s_restarted = 0;
void restart_target(spu_context* ctx) {
    s_restarted++;
    // The restart starts from an empty call stack: the depth that the abandoned call added must be
    // gone.
    EXPECT_EQ(ctx->call_depth, 0u);
}
// No function is registered at 0x3400, which is what makes this different from the resume at
// 0x300.
void callee_lost(spu_context* ctx) { ctx->pc = 0x3400; }
void caller_lost(spu_context* ctx) {
    spu_gen_call(ctx, 0, 0x108, callee_lost);
    // The restart leaves through the frame of this function, so control must not come back here.
    ADD_FAILURE() << "the caller continued after a restart";
}

// A stop in a called region ends the run: the drain does not resume the
// caller (whose start `pc` still holds after a direct call).
int s_stop_caller_runs = 0;
bool s_after_stop = false;
void stopping_callee(spu_context* ctx) { spu_gen_stop(ctx, 0x102); }
void caller_of_stop(spu_context* ctx) {
    // A bound for the failing case: a drain that wrongly resumed at pc would enter this function
    // again and again, and the fourth entry halts instead.
    if (++s_stop_caller_runs > 3) return spu_halt(ctx);
    spu_gen_call(ctx, 0, 0x4004, stopping_callee);
    s_after_stop = true;
}

TEST(SpuCall, AStopInsideACallEndsTheRun) {
    kt::spu_register_regions(12, {{0x4000, caller_of_stop}, {0x5000, stopping_callee}});
    auto ctx = kt::new_spu_context(12);
    // pc names the caller's own registered entry, so a drain that resumed there after the stop
    // would find it and run the caller a second time.
    ctx->pc = 0x4000;
    ctx->status = 1;
    spu_run_with_halt(caller_of_stop, ctx.get());
    EXPECT_EQ(s_stop_caller_runs, 1);
    EXPECT_FALSE(s_after_stop);
    EXPECT_EQ(ctx->status, 2);
    EXPECT_EQ(ctx->stop_code, 0x102u);
}

TEST(SpuCall, AChainEndingNowhereRestartsThroughTheDriver) {
    kt::spu_register_regions(2, {{0x3000, restart_target}});
    auto ctx = kt::new_spu_context(2);
    // The restart address holds a branch to 0x3000, and through it the driver gets to the
    // registered function.
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x3400\nbr 0x3000\n"));
    EXPECT_EQ(spu_run_with_halt(caller_lost, ctx.get()), 0);
    EXPECT_EQ(s_restarted, 1);
    // Outside a driver the restart is a fault.
    auto loose = kt::new_spu_context(2);
    kt::StdCapture err(2);
    // Called with no spu_run_with_halt around it, so there is no driver to go back to; the call
    // returns, with the message printed and status set to 4.
    spu_restart_dispatch(loose.get());
    EXPECT_EQ(err.take(), "[spu] non-local return outside execution driver at 0x00000\n");
    EXPECT_EQ(loose->status, 4);
}

void too_deep(spu_context* ctx) {
    // 2000 is the first depth that is refused; 1999, tried at the end of the test below, still
    // passes.
    ctx->call_depth = 2000;
    spu_drain_call(ctx, 0x100);
    ADD_FAILURE() << "the depth guard let the drain go on";
}

TEST(SpuCall, TheDepthGuardHaltsAndReportsOnce) {
    KT_NEEDS_FRESH_PROCESS("the one depth report of the process");
    auto a = kt::new_spu_context(3);
    auto b = kt::new_spu_context(4);
    a->pc = 0x440;
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(too_deep, a.get()), 1);
    // The second context must halt as well, but silently: the two report lines counted below both
    // come from the first one.
    EXPECT_EQ(spu_run_with_halt(too_deep, b.get()), 1);
    std::string text = err.take();
    EXPECT_EQ(kt::count_of(text, "[spu-depth] img=3 pc=0x00440 lr=0x00000 host_depth=2000 -- lifted call recursion, "
                             "halting the SPU\n"),
              1u)
        << text;
    EXPECT_EQ(kt::count_of(text, "[spu-depth] recent drain sites (oldest first): 00440\n"), 1u) << text;
    EXPECT_EQ(kt::count_of(text, "[spu-depth]"), 2u) << text;
    // Below the limit the drain goes on.
    auto c = kt::new_spu_context(3);
    c->call_depth = 1999;
    // pc already equals the return address, so the drain has nothing to run and returns at once.
    c->pc = 0x100;
    spu_drain_call(c.get(), 0x100);
}

// Interrupts: LS 0 holds "br 0x10"; the handler at 0x10 acknowledges the
// event, changes r5 and returns with irete.
int s_interrupted_runs = 0;
uint32_t s_r5_after = 0;
void handler(spu_context* ctx) {
    // Clears the event before interrupts are enabled again; status and mask would otherwise still
    // overlap after the return.
    ctx->event_status = 0;
    // Overwrites the 0x1234 set before the interrupt, so the value seen at 0x400 tells whether the
    // registers were restored.
    ctx->gpr[5][0] = 0x55;
    spu_gen_bi(ctx, ctx->srr0, SPU_GEN_IRQ_E);
}
void interrupted(spu_context* ctx) {
    s_interrupted_runs++;
    s_r5_after = ctx->gpr[5][0];
}
// Makes an interrupt due (enabled, with an event bit in both status and mask) and then chains. The
// check happens at the chain: 0x400 goes to srr0, the vector runs first, and the chained function
// runs after the handler's return.
void raise_and_chain(spu_context* ctx) {
    ctx->int_enabled = 1;
    ctx->event_mask = 0x400;
    ctx->event_status = 0x400;
    ctx->gpr[5][0] = 0x1234;
    spu_gen_chain(ctx, 0x400, interrupted);
}

TEST(SpuCall, AnInterruptRunsItsVectorAndReturnsWithTheRegisters) {
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_fixture("interrupt_vector"));
    kt::spu_register_regions(3, {{0x10, handler}, {0x400, interrupted}});
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(raise_and_chain, ctx.get()), 0);
    std::string text = err.take();
    EXPECT_EQ(ctx->srr0, 0x400u);
    EXPECT_EQ(s_interrupted_runs, 1);
    EXPECT_EQ(s_r5_after, 0x1234u);
    EXPECT_EQ(ctx->int_enabled, 1u);
    EXPECT_EQ(ctx->irq_saved, 0u);
    EXPECT_NE(text.find("[spu-int] TAKEN img=3 events=0x400&0x400 vector->0x00010 (srr0=0x00400) stallstat=0x0 "
                        "parked=0x0 loadJobState@12A0=00000000 00000000 00000000 00000000\n"),
              std::string::npos)
        << text;
}

// Taken inside a drain at depth 3; the handler returns from depth 5.
seen s_resume;
int s_handler_frames = 0;
// Counts the handler frames that are alive. A way out of the handler that skipped C++ destructors
// would leave the count above 0 at the end of the test.
struct frame_count {
    frame_count() { s_handler_frames++; }
    ~frame_count() { s_handler_frames--; }
};
void h2(spu_context* ctx) {
    frame_count f;
    // Depth 3 where the interrupt was taken, plus the two calls made by deep_handler and h1.
    EXPECT_EQ(ctx->call_depth, 5u);
    ctx->event_status = 0;
    ctx->image_id = 7;
    spu_gen_bi(ctx, ctx->srr0, SPU_GEN_IRQ_E);
}
void h1(spu_context* ctx) {
    frame_count f;
    spu_gen_call(ctx, 0, 0x28, h2);
    ADD_FAILURE() << "the handler's call returned after the interrupt return";
}
void deep_handler(spu_context* ctx) {
    frame_count f;
    spu_gen_call(ctx, 0, 0x18, h1);
    ADD_FAILURE() << "the handler continued after the interrupt return";
}
void c2(spu_context* ctx) {
    s_resume = {ctx->call_depth, ctx->image_id, s_resume.runs + 1};
    // Register 0 must hold 0x308 again here, although the handler's own calls wrote 0x18 and 0x28
    // to it. Without the restore this branch would miss the return address that b1 waits for.
    spu_gen_bi(ctx, ctx->gpr[0][0], 0);
}
void c1(spu_context* ctx) {
    ctx->int_enabled = 1;
    ctx->event_mask = 0x2;
    ctx->event_status = 0x2;
    spu_gen_chain(ctx, 0x410, c2);
}
void b1(spu_context* ctx) {
    spu_gen_call(ctx, 0, 0x308, c1);
    // The return address is given as a constant because the call above has overwritten register 0
    // with 0x308.
    spu_gen_bi(ctx, 0x208, 0);
}
void a1(spu_context* ctx) {
    spu_gen_call(ctx, 0, 0x208, b1);
    spu_gen_bi(ctx, 0x108, 0);
}
int s_top_after = 0;
// Builds the depth: top calls a1, a1 calls b1 and b1 calls c1, so the chain in c1 takes the
// interrupt at depth 3. After the unwinding these frames must still return normally, one by one.
void top(spu_context* ctx) {
    spu_gen_call(ctx, 0, 0x108, a1);
    s_top_after++;
    EXPECT_EQ(ctx->call_depth, 0u);
    EXPECT_EQ(ctx->image_id, 3);
}

TEST(SpuCall, AnInterruptReturnUnwindsToTheDrainThatTookIt) {
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_fixture("interrupt_vector"));
    kt::spu_register_regions(3, {{0x10, deep_handler}, {0x410, c2}});
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(top, ctx.get()), 0);
    err.take();
    EXPECT_EQ(s_resume.runs, 1);
    EXPECT_EQ(s_resume.depth, 3u);
    EXPECT_EQ(s_resume.image, 3);
    EXPECT_EQ(s_top_after, 1);
    EXPECT_EQ(s_handler_frames, 0);
    // The unwind target belongs to a frame that has returned by now, so no pointer to it may
    // remain.
    EXPECT_EQ(ctx->irq_unwind, nullptr);
}

int s_chain_runs = 0;
// Runs ten times from a zero count, at 0x500, 0x504 and so on up to 0x524. The count is global, so
// a test that runs it again has to reset it.
void chain_more(spu_context* ctx) {
    if (++s_chain_runs < 10) spu_gen_chain(ctx, 0x500 + 4 * s_chain_runs, chain_more);
}
void pending_no_vector(spu_context* ctx) {
    ctx->int_enabled = 1;
    ctx->event_mask = ctx->event_status = 0x400;
    spu_gen_chain(ctx, 0x500, chain_more);
}

TEST(SpuCall, NoBranchAtLsZeroMeansNoInterrupt) {
    auto ctx = kt::new_spu_context(3);
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(pending_no_vector, ctx.get()), 0);
    std::string text = err.take();
    EXPECT_EQ(s_chain_runs, 10);
    // Nothing was loaded, so the word at LS 0 is zero. The event stays pending over ten chained
    // branches, yet the message appears four times.
    EXPECT_EQ(kt::count_of(text, "[spu-int] pending (st=0x400 mask=0x400) but LS0 word 0x00000000 is no branch -- not "
                             "taken\n"),
              4u)
        << text;
    EXPECT_EQ(ctx->int_enabled, 1u);
}

int s_order[8];
int s_order_n = 0;
void r3(spu_context*) { s_order[s_order_n++] = 3; }
void r2(spu_context* ctx) {
    s_order[s_order_n++] = 2;
    spu_gen_chain(ctx, 0x620, r3);
}
void r1(spu_context* ctx) {
    s_order[s_order_n++] = 1;
    spu_gen_chain(ctx, 0x610, r2);
}
void vector_seen(spu_context*) { s_order[s_order_n++] = 9; }
// Notes the stall with an event already pending. With a deferral of 2, the chains to 0x600 and
// 0x610 pass without a check and the one to 0x620 takes the interrupt.
void r0(spu_context* ctx) {
    ctx->int_enabled = 1;
    ctx->event_mask = ctx->event_status = 0x2;
    spu_sn_defer_note(ctx);
    spu_gen_chain(ctx, 0x600, r1);
}

TEST(SpuCall, AStallAndNotifyDefersTheNextInterruptChecks) {
    KT_NEEDS_FRESH_PROCESS("SPU_SN_DEFER");
    kt::set_switch("SPU_SN_DEFER", "2");
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_fixture("interrupt_vector"));
    kt::spu_register_regions(3, {{0x10, vector_seen}});
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(r0, ctx.get()), 0);
    err.take();
    ASSERT_EQ(s_order_n, 3);
    EXPECT_EQ(s_order[0], 1);
    EXPECT_EQ(s_order[1], 2);
    // The vector ran in place of r3, and as vector_seen does not return from the interrupt, r3
    // never runs.
    EXPECT_EQ(s_order[2], 9);
    EXPECT_EQ(ctx->srr0, 0x620u);
}

int s_at_zero = 0;
// Loops through 0x600 back to LS 0 without end unless the driver stops it. The counter is atomic
// because another thread polls it in the test below.
void at_zero(spu_context* ctx) {
    __atomic_fetch_add(&s_at_zero, 1, __ATOMIC_RELAXED);
    spu_gen_chain(ctx, 0x600, [](spu_context* c) { spu_gen_chain(c, 0, at_zero); });
}
void start_at_zero(spu_context* ctx) { spu_gen_chain(ctx, 0, at_zero); }

TEST(SpuCall, ABranchToLsZeroAfterTheFirstDispatchEndsTheJob) {
    auto ctx = kt::new_spu_context(1);
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(start_at_zero, ctx.get()), 1);
    std::string text = err.take();
    // The first branch to LS 0 is the start and runs; the second one ends the job before the
    // function is entered again.
    EXPECT_EQ(s_at_zero, 1);
    EXPECT_NE(text.find("[spurs-job] img=1 branched to LS 0 -- job complete\n"), std::string::npos) << text;
    // A policy module goes on through LS 0 (stopped here after a while).
    auto pm = kt::new_spu_context(1);
    pm->pm_mode = 1;
    s_at_zero = 0;
    // In this mode the loop does not end by itself, so a second thread asks for the stop once it
    // has seen more than three rounds.
    std::thread stopper([&] {
        kt::eventually([] { return __atomic_load_n(&s_at_zero, __ATOMIC_RELAXED) > 3; });
        spu_request_stop(pm.get());
    });
    EXPECT_EQ(spu_run_with_halt(start_at_zero, pm.get()), 1);
    // The thread refers to pm, so it has to finish before the context is destroyed.
    stopper.join();
    EXPECT_GT(s_at_zero, 3);
}

// The recent PCs are the thread's: the run is a thread's first.
TEST(SpuCall, RecentPcsComeOldestFirst) {
    // A new thread starts with an empty record, so the ten PCs below are from this run alone.
    std::thread([] {
        auto ctx = kt::new_spu_context(3);
        // An earlier test may have left the count at 10, and chain_more would then stop after its
        // first run.
        s_chain_runs = 0;
        EXPECT_EQ(spu_run_with_halt([](spu_context* c) { spu_gen_chain(c, 0x500, chain_more); }, ctx.get()), 0);
        uint32_t pcs[32];
        ASSERT_EQ(spu_recent_pcs(pcs, 3), 3u);
        // Of the ten PCs the last three are 0x51C, 0x520 and 0x524, with the newest at the end.
        EXPECT_EQ(pcs[0], 0x51Cu);
        EXPECT_EQ(pcs[2], 0x524u);
        // Asking for more than was recorded gives the number recorded.
        EXPECT_EQ(spu_recent_pcs(pcs, 64), 10u);
        EXPECT_EQ(pcs[0], 0x500u);
    }).join();
}

}  // namespace

namespace {

TEST(SpuCall, TheInterruptTraceFollowsATakeAndItsReturn) {
    KT_NEEDS_FRESH_PROCESS("SPU_IRQTRACE");
    kt::set_switch("SPU_IRQTRACE", "");
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_fixture("interrupt_vector"));
    kt::spu_register_regions(3, {{0x10, deep_handler}, {0x410, c2}});
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(top, ctx.get()), 0);
    std::string text = err.take();
    EXPECT_NE(text.find("[irq] TAKE srr0=0x00410 depth=3 r13=00000000 r15=00000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[irq] IRET restore at srr0=0x00410\n"), std::string::npos) << text;
    // The two depths are those of h2, which returns from the interrupt, and of the drain below b1,
    // which took it.
    EXPECT_NE(text.find("[irq] IRET at depth 5 unwinds to taking frame depth 3 (srr0=0x00410)\n"), std::string::npos)
        << text;
}

TEST(SpuCall, TheExitTraceShowsTheLastPcsAtTheJobEnd) {
    KT_NEEDS_FRESH_PROCESS("SPU_EXITTRACE");
    kt::set_switch("SPU_EXITTRACE", "1");
    auto ctx = kt::new_spu_context(1);
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(start_at_zero, ctx.get()), 1);
    std::string text = err.take();
    // The branch that ended the job is not in the list: just the two functions that ran, at 0 and
    // 0x600.
    EXPECT_NE(text.find("[spu-exit] img=1 last PCs: 00000 00600\n"), std::string::npos) << text;
}

int s_not_run = 0;
void returning_region(spu_context* ctx) {
    // Poses as a region running inside a call, with a return address in register 0.
    ctx->call_depth = 1;
    // 0x40800 & 0x3FFFF is 0x800, the target of the chain below, so that chain counts as a return
    // and its function must not run.
    ctx->gpr[0][0] = 0x40800;  // compared in 18 bits
    spu_gen_chain(ctx, 0x800, [](spu_context*) { s_not_run++; });
}

TEST(SpuCall, TailReturnsEndTheDriverAtTheCallersReturnAddress) {
    KT_NEEDS_FRESH_PROCESS("SPU_TAILRET");
    kt::set_switch("SPU_TAILRET", "1");
    EXPECT_EQ(spu_tailret_enabled(), 1);
    auto ctx = kt::new_spu_context(3);
    // Ending at the return address is a normal end, hence 0 and not the 1 of a halt.
    EXPECT_EQ(spu_run_with_halt(returning_region, ctx.get()), 0);
    EXPECT_EQ(s_not_run, 0);
}

}  // namespace
