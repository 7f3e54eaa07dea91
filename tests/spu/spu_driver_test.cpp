// The SPU driver: runs, halts (also from nested calls and nested drivers),
// the resolver's fixed entries, stop words, unlifted code, the stepper and
// its faults, the taskset calls and stop requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/spu_profile.h"
#include "runtime/spu/spu_taskset.h"
#include "runtime/spu/sys_spu.h"
#include "spu_kit.h"
#include "text.h"
#include "waits.h"

namespace {

// Runs small entry functions and hand-assembled SPU code under spu_run_with_halt, then checks its
// result, the context and the text on stderr. A result of 1 means a halt, stop word or stop
// request ended the run; 0 means it ended without one, which includes faults, told apart by status
// 4. Programs in local store start through to_pc, which queues spu_indirect_branch in
// g_spu_trampoline_fn so that the driver resolves the address in gpr[10]. The counters s_calls,
// s_alive and s_reached are shared between tests, and tests that set switches ask for a fresh
// process.
int s_calls = 0;
// Leaves g_spu_trampoline_fn alone, so the driver finds nothing queued after it and the run ends
// with 0.
void empty_entry(spu_context*) { s_calls++; }

TEST(SpuDriver, AnEntryThatQueuesNothingRunsOnce) {
    auto ctx = kt::new_spu_context(3);
    ctx->status = 1;
    EXPECT_EQ(spu_run_with_halt(empty_entry, ctx.get()), 0);
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(g_spu_trampoline_fn, nullptr);
    EXPECT_FALSE(spu_driver_armed());
}

// Frames of generated code and of the runtime hold objects whose
// destructors must run when a halt passes them.
std::atomic<int> s_alive{0};
// Counts live instances, so s_alive returns to 0 only if each frame's destructor ran. The count is
// atomic because the threaded test at the end makes these objects on four threads at once.
struct held {
    held() { s_alive++; }
    ~held() { s_alive--; }
};

// The innermost frame. deep_entry runs at depth 0 and each spu_gen_call adds one, so call_depth is
// 3 here. Inside a driver spu_halt does not come back, so the line after it is reached only on
// failure.
void deep3(spu_context* ctx) {
    held h;
    EXPECT_EQ(ctx->call_depth, 3u);
    spu_halt(ctx);
    ADD_FAILURE() << "spu_halt returned inside a driver";
}
void deep2(spu_context* ctx) {
    held h;
    spu_gen_call(ctx, 0, 0x308, deep3);
}
void deep1(spu_context* ctx) {
    held h;
    spu_gen_call(ctx, 0, 0x208, deep2);
}
// Starts the chain deep_entry, deep1, deep2, deep3. Four held objects are alive when deep3 halts,
// and the halt has to destroy all of them.
void deep_entry(spu_context* ctx) {
    held h;
    spu_gen_call(ctx, 0, 0x108, deep1);
}

// These start at values the test rejects, so its checks also fail if control never comes back to
// outer_entry after the inner halt.
bool s_outer_armed_after = false;
int s_inner_result = -1;
bool s_outer_slot_kept = false;
// Runs a second driver from inside the first. The inner halt must end only the inner run:
// afterwards the outer driver must still be armed and the function queued before the inner run
// must still be in the slot.
void outer_entry(spu_context* ctx) {
    auto inner = kt::new_spu_context(4);
    g_spu_trampoline_fn = empty_entry;  // queued before the inner run
    s_inner_result = spu_run_with_halt(deep_entry, inner.get());
    s_outer_armed_after = spu_driver_armed();
    s_outer_slot_kept = g_spu_trampoline_fn == empty_entry;
    spu_gen_chain(ctx, 0x500, nullptr);
    spu_halt(ctx);
}

TEST(SpuDriver, AHaltThreeCallsDeepEndsTheRunAndKeepsTheOuterDriverArmed) {
    auto ctx = kt::new_spu_context(3);
    // This 1 comes from outer_entry's own halt; the inner run's result is kept apart in
    // s_inner_result.
    EXPECT_EQ(spu_run_with_halt(outer_entry, ctx.get()), 1);
    EXPECT_EQ(s_inner_result, 1);
    EXPECT_TRUE(s_outer_armed_after);
    EXPECT_TRUE(s_outer_slot_kept);
    EXPECT_EQ(s_alive.load(), 0);
    EXPECT_FALSE(spu_driver_armed());
    // Without a driver a halt returns.
    auto loose = kt::new_spu_context(3);
    spu_halt(loose.get());
}

// The usual entry for code in local store: takes the start address from lane 0 of gpr[10] and
// queues the indirect branch, so the driver makes the jump after this function has returned.
void to_pc(spu_context* ctx) {
    ctx->pc = ctx->gpr[10][0];
    g_spu_trampoline_fn = spu_indirect_branch;
}

// No function is registered here for 0x1000, so the stop word itself is executed. The run returns
// 1, the code lands in stop_code and status keeps the 1 set beforehand, unlike an exit (2) or a
// fault (4).
TEST(SpuDriver, AStopWordEndsTheRunAsThatStop) {
    auto ctx = kt::new_spu_context(1);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x1000\nstop 0x101\n"));
    ctx->status = 1;
    ctx->gpr[10][0] = 0x1000;
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 1);
    std::string text = err.take();
    EXPECT_NE(text.find("[spu] img=1 exit: synthesised stop 0x0101 at LS 0x01000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[rwh] #1 img=1 ctx="), std::string::npos) << text;
    EXPECT_EQ(ctx->stop_code, 0x101u);
    EXPECT_EQ(ctx->status, 1);
}

TEST(SpuDriver, UnliftedCodeHaltsWhenInterpretationIsOff) {
    KT_NEEDS_FRESH_PROCESS("SPU_INTERP_UNLIFTED");
    kt::set_switch("SPU_INTERP_UNLIFTED", "0");
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x20000\nil $3, 1\n"));
    ctx->gpr[10][0] = 0x20000;
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 1);
    // The second run halts like the first but must not repeat the message; the count of 1 below
    // checks that.
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 1);
    std::string text = err.take();
    EXPECT_EQ(kt::count_of(text, "[spu] img=3 branched into unlifted LS 0x20000 (lr=0x00000)\n"), 1u) << text;
    // 40800083 is the encoding of il $3, 1, and the zero word after it is local store the program
    // did not fill.
    EXPECT_NE(text.find("      LS[0x20000]: 40800083 00000000"), std::string::npos) << text;
    EXPECT_EQ(text.find("interpreting"), std::string::npos) << text;
}

TEST(SpuDriver, UnliftedCodeGoesToTheInterpreterWhenOn) {
    KT_NEEDS_FRESH_PROCESS("SPU_INTERP_UNLIFTED");
    kt::set_switch("SPU_INTERP_UNLIFTED", "1");
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x20000\nil $3, 1\n"));
    ctx->gpr[10][0] = 0x20000;
    kt::StdCapture err(2);
    // The same program that halts with 1 when the switch is off ends with 0 here.
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
    std::string text = err.take();
    EXPECT_NE(text.find("[spu] img=3 interpreting unlifted LS 0x20000 (runtime-loaded code)\n"), std::string::npos)
        << text;
}

// Covers two fixed kernel addresses seen by a context with pm_mode set. A branch to 0x9D0 is a
// poll, which returns to the address in r0 with r3 cleared; a branch to 0x9C0 is the exit, which
// halts with status 2.
TEST(SpuDriver, PolicyModulesReachTheKernelPollAndExit) {
    auto ctx = kt::new_spu_context(2);
    ctx->pm_mode = 1;
    ctx->gpr[0][0] = 0x1230;
    // All four lanes start nonzero so that the check below can tell a fully cleared register from
    // one with only lane 0 cleared.
    for (int i = 0; i < 4; i++) ctx->gpr[3][i] = 0x11111111;
    ctx->gpr[10][0] = 0x9D0;
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
    EXPECT_EQ(err.take(), "[spurs-pm] poll #1 (r3=0x11111111) -> continue\n");
    EXPECT_EQ(ctx->pc, 0x1230u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(ctx->gpr[3][i], 0u);
    // The counter is not reset here, so this value and the "#1" in the line above need this to be
    // the first poll counted.
    EXPECT_EQ(g_spurs_pm_polls, 1u);

    ctx->gpr[10][0] = 0x9C0;
    ctx->status = 1;
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 1);
    EXPECT_EQ(ctx->status, 2);
    EXPECT_EQ(g_spurs_pm_exited, 1);
}

uint32_t s_reached = 0;
// Records the pc on arrival and queues nothing, so a run that gets here ends with 0.
void reached(spu_context* ctx) { s_reached = ctx->pc; }

TEST(SpuDriver, TheStepperFollowsAComputedBranchAndACall) {
    auto ctx = kt::new_spu_context(5);
    kt::spu_load(ctx.get(), kt::spu_fixture("stepped"));
    kt::spu_register_regions(5, {{0x2000 + 0x0, nullptr}});  // a null entry is no function
    // The same address is registered for image 6 only, so the branch can find this function only
    // through ovl_image.
    kt::spu_register_regions(6, {{0x2000, reached}});
    ctx->ovl_image = 6;
    ctx->gpr[10][0] = 0x1000;
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
    EXPECT_EQ(s_reached, 0x2000u);
    EXPECT_EQ(ctx->gpr[3][0], 0x2000u);

    // Without the overlay 0x2000 is stepped too: brsl links all four lanes
    // and the callee is a stop word.
    ctx->ovl_image = 0;
    ctx->gpr[10][0] = 0x2000;
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 1);
    for (int i = 0; i < 4; i++) EXPECT_EQ(ctx->gpr[7][i], 0x2004u) << i;
    EXPECT_EQ(ctx->stop_code, 0x101u);
}

// Every indirect branch form carries the enable (0x00040000) and disable
// (0x00080000) flags; they take effect when the branch is taken.
TEST(SpuDriver, StepperBranchesCarryTheInterruptFlags) {
    auto ctx = kt::new_spu_context(5);
    kt::spu_register_regions(5, {{0x3000, reached}});
    // Each row gives the flag before and after and whether the branch is taken. With r5 = 7, bizd
    // is not taken, so the flag stays 1 despite the disable form. The halfword forms test the low
    // 16 bits: 0x10000 counts as zero for bihze, and 0x10001 as nonzero for bihnzd.
    struct {
        const char* insn;
        uint32_t r5;  // the tested register
        uint32_t before, after;
        bool taken;
    } cases[] = {
        {"bie $4", 0, 0, 1, true},         {"bid $4", 0, 1, 0, true},
        {"bisle $6, $4", 0, 0, 1, true},   {"bisld $6, $4", 0, 1, 0, true},
        {"bize $5, $4", 0, 0, 1, true},    {"bizd $5, $4", 7, 1, 1, false},
        {"binzd $5, $4", 7, 1, 0, true},   {"bihze $5, $4", 0x10000, 0, 1, true},
        {"bihnzd $5, $4", 0x10001, 1, 0, true}, {"irete", 0, 0, 1, true},
        {"iretd", 0, 1, 0, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.insn);
        uint32_t word = 0;
        std::string err;
        ASSERT_TRUE(spu_asm_line(c.insn, 0x1000, &word, &err)) << err;
        // Local store holds big-endian words, so the assembled word is swapped before it is copied
        // in.
        uint32_t be = __builtin_bswap32(word);
        memcpy(ctx->ls + 0x1000, &be, 4);
        memcpy(ctx->ls + 0x1004, "\0\0\x01\x01", 4);  // stop 0x101 when not taken
        ctx->gpr[4][0] = 0x3000;
        // irete and iretd name no register and take their target from srr0; the other forms use
        // $4. Both hold 0x3000, so one check serves every row.
        ctx->srr0 = 0x3000;
        ctx->gpr[5][0] = c.r5;
        ctx->int_enabled = c.before;
        ctx->gpr[10][0] = 0x1000;
        // Cleared for each row, or an arrival from an earlier row would pass for this one's.
        s_reached = 0;
        // The result is ignored because it differs by row: a taken branch ends in reached, an
        // untaken one at the stop word.
        spu_run_with_halt(to_pc, ctx.get());
        EXPECT_EQ(ctx->int_enabled, c.after);
        EXPECT_EQ(s_reached == 0x3000, c.taken);
    }
}

// Builds source for n nops starting at address at, which is written in decimal.
std::string nops(uint32_t at, int n) {
    std::string s = ".org " + std::to_string(at) + "\n";
    for (int i = 0; i < n; i++) s += "nop\n";
    return s;
}

// 4100 nops outlast the stepper's limit of 4096 steps, so it gives up before reaching the end of
// them. This is a fault and not a halt: the run returns 0 and status becomes 4.
TEST(SpuDriver, ARunawayStepIsAFaultThatWritesNoFileUnasked) {
    kt::TempDir dir;
    std::string cwd = std::filesystem::current_path().string();
    // The run happens in an empty directory, so a dump written under a relative name would show up
    // in the is_empty check.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    auto ctx = kt::new_spu_context(1);
    kt::spu_load(ctx.get(), kt::spu_assemble(nops(0x100, 4100)));
    ctx->status = 1;
    ctx->gpr[0][0] = 0x777;
    ctx->gpr[10][0] = 0x100;
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
    std::string text = err.take();
    EXPECT_EQ(ctx->status, 4);
    EXPECT_NE(text.find("[spu-smc] microstep img=1 runaway (4096 steps from 0x00100)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[SPU] BRANCH-TO-0 unresolved pc=0x00100 image=1 lr=0x00777\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[SPU] image_id=1  GPR dump"), std::string::npos) << text;
    EXPECT_EQ(text.find("dumped 256KB"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// The driver's trace switches print their lines: a policy module's exit to
// the kernel (SPURS_PM_TRACE) and the descriptor words at the first fault
// of the stepper (SPU_DSPDESC, once).
TEST(SpuDriver, TraceSwitchesPrintTheirLines) {
    KT_NEEDS_FRESH_PROCESS("SPURS_PM_TRACE and SPU_DSPDESC");
    kt::guest_memory_init();
    for (uint32_t i = 0; i < 24; i++) kt::poke32(0x000FFFFC + 4 * i, 0xA0000000 + i);
    kt::set_switch("SPURS_PM_TRACE", "1");
    kt::set_switch("SPU_DSPDESC", "100000");
    std::string words;
    // Spells word i as eight hex digits: i = 17 gives A00000, then 1, then 1, which is A0000011,
    // the value poked for it.
    for (uint32_t i = 0; i < 24; i++) words += " A00000" + std::string(i < 16 ? "0" : "1") + "0123456789ABCDEF"[i % 16];
    // One scenario, the line it must print and how many times that line may appear.
    struct trace_case {
        const char* what;
        void (*run)(spu_context* ctx);
        std::string line;
        int times;
    };
    const trace_case cases[] = {
        {"exit to the kernel",
         [](spu_context* ctx) {
             ctx->pm_mode = 1;
             ctx->gpr[3][0] = 0x42;
             ctx->gpr[10][0] = 0x9C0;
             EXPECT_EQ(spu_run_with_halt(to_pc, ctx), 1);
         },
         "[spurs-pm] exit-to-kernel#1 (r3=0x00000042 polls=0)\n", 1},
        {"two faults",
         [](spu_context* ctx) {
             kt::spu_load(ctx, kt::spu_assemble(nops(0x100, 4100)));
             // Faults twice, while the expected count is 1, so a descriptor line printed again at
             // the second fault fails the case. Status is set back to 1 because the first fault
             // changed it.
             for (int i = 0; i < 2; i++) {
                 ctx->status = 1;
                 ctx->gpr[10][0] = 0x100;
                 EXPECT_EQ(spu_run_with_halt(to_pc, ctx), 0);
             }
         },
         "[dspdesc] RAM[0x00100000]:" + words + "\n", 1},
    };
    for (const trace_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each case keeps the pm_mode set by the first out of the second.
        auto ctx = kt::new_spu_context(2);
        ctx->status = 1;
        kt::StdCapture err(2);
        c.run(ctx.get());
        const std::string text = err.take();
        int seen = 0;
        for (size_t at = text.find(c.line); at != std::string::npos; at = text.find(c.line, at + 1)) seen++;
        EXPECT_EQ(seen, c.times) << text;
    }
}

TEST(SpuDriver, AFaultDumpGoesToTheFileItsSwitchNames) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_SPU_LSDUMP");
    kt::TempDir dir;
    std::string path = dir.path() + "/ls.bin";
    kt::set_switch("COMPAT_SPU_LSDUMP", path.c_str());
    auto ctx = kt::new_spu_context(1);
    // fa is not in the stepper's set; the interpreter faults on the
    // undecodable word after it.
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x100\nnop\nfa $3, $4, $5\n.word 0x00800000\n"));
    ctx->gpr[10][0] = 0x100;
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
    std::string text = err.take();
    // The nop at 0x100 is the one step counted; 0x58814203 is the encoding of fa $3, $4, $5 at
    // 0x104, where the interpreter takes over.
    EXPECT_NE(text.find("[spu-smc] microstep img=1 pc=0x00104 word 0x58814203 not in the microstep set -- handing "
                        "to the interpreter (steps=1)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[SPU] dumped 256KB LS -> " + path + "\n"), std::string::npos) << text;
    // 0x40000 bytes is 256 KB, the whole local store.
    EXPECT_EQ(std::filesystem::file_size(path), 0x40000u);
    EXPECT_EQ(ctx->status, 4);
}

// The taskset entry: LS 0x27C4 holds the entry, r3 the call number.
std::unique_ptr<spu_context> taskset_context(uint32_t call) {
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x27C4\n.word 0xA70\n"));
    ctx->gpr[3][0] = call;
    // r0 is where an answered call returns, so the tests look for pc 0x1400 afterwards.
    ctx->gpr[0][0] = 0x1400;
    // The branch target has to equal the word at 0x27C4, since that match is what makes the branch
    // a taskset call.
    ctx->gpr[10][0] = 0xA70;
    ctx->status = 1;
    return ctx;
}

// Three outcomes with no engine present: call 5 is answered with 0 in r3 and returns to the
// caller, call 0 ends the run with status 2, and the wait halts because it could otherwise block
// for good.
TEST(SpuDriver, TasksetCallsWithoutATasksetEngine) {
    kt::StdCapture err(2);
    auto other = taskset_context(5);
    EXPECT_EQ(spu_run_with_halt(to_pc, other.get()), 0);
    EXPECT_EQ(other->gpr[3][0], 0u);
    EXPECT_EQ(other->pc, 0x1400u);
    auto exit = taskset_context(0x10);  // call 0
    EXPECT_EQ(spu_run_with_halt(to_pc, exit.get()), 1);
    EXPECT_EQ(exit->status, 2);
    auto wait = taskset_context(2);  // nothing can signal it
    EXPECT_EQ(spu_run_with_halt(to_pc, wait.get()), 1);
    std::string text = err.take();
    EXPECT_NE(text.find("[spu] SPURS taskset syscall num=5 (raw=0x5 args=0x00000000) image=3 link/r0=0x01400 "
                        "wobj@2FDC=0x00000000\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(kt::count_of(text, "SPURS taskset syscall"), 3u);
}

// COMPAT_SYSCALL_ARG prints the LS bytes at 0x2FD0 of each taskset call.
TEST(SpuDriver, TasksetCallsPrintTheirArgumentBytesUnderTheSwitch) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_SYSCALL_ARG");
    kt::set_switch("COMPAT_SYSCALL_ARG", "1");
    auto ctx = taskset_context(5);
    // Distinct rising bytes make the order visible: 10, 11, 12, 13 must print as the big-endian
    // word 10111213.
    for (uint32_t i = 0; i < 16; i++) ctx->ls_ptr[0x2FD0 + i] = (uint8_t)(0x10 + i);
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
    const std::string text = err.take();
    EXPECT_NE(text.find("[spu] syscall num=5 LS[0x2FD0]=10111213 14151617 18191A1B 1C1D1E1F img=3\n"),
              std::string::npos)
        << text;
}

// Halts from inside runtime calls: the stop service holds a lock and an
// allocation when it halts; the taskset exit halts inside its service.
std::mutex s_service_lock;
// Installed as g_spu_stop_hook. The halt leaves through this frame, so it must release the lock,
// the string and the held object on its way; the return is reached only if spu_halt comes back.
int stop_service(spu_context* ctx) {
    std::lock_guard<std::mutex> g(s_service_lock);
    // 256 characters do not fit in a string's inline buffer, so a heap block is live at the halt.
    std::string held_text(256, 'x');
    held h;
    spu_halt(ctx);
    return 1;
}
void stopper(spu_context* ctx) {
    held h;
    spu_gen_stop(ctx, 0x200);
}
// Reaches stopper three calls deep, with held objects in this frame, the first lambda, stopper and
// stop_service. The lambdas capture nothing, so they convert to plain function pointers.
void stop_deep(spu_context* ctx) {
    held h;
    spu_gen_call(ctx, 0, 0x108, [](spu_context* c) {
        held h2;
        spu_gen_call(c, 0, 0x208, [](spu_context* d) { spu_gen_call(d, 0, 0x308, stopper); });
    });
}

// Each round halts one context in three ways: from nested generated calls, from inside the stop
// hook and from the taskset exit. Checking s_alive and the armed state every round catches a leak
// where it first happens.
TEST(SpuDriver, TenThousandHaltsLeaveNothingBehind) {
    spu_stop_hook_fn saved = g_spu_stop_hook;
    g_spu_stop_hook = stop_service;
    kt::StdCapture err(2);
    for (int i = 0; i < 10000; i++) {
        auto owner = kt::new_spu_context(3);
        spu_context& ctx = *owner;
        ASSERT_EQ(spu_run_with_halt(deep_entry, &ctx), 1);
        ASSERT_EQ(spu_run_with_halt(stop_deep, &ctx), 1);
        ctx.gpr[3][0] = 0;
        ctx.gpr[10][0] = 0xA70;
        // Writes 0xA70 in big-endian order, so the branch to 0xA70 counts as a taskset call; r3 =
        // 0 makes it the exit.
        memcpy(ctx.ls + 0x27C4, "\0\0\x0A\x70", 4);
        ASSERT_EQ(spu_run_with_halt(to_pc, &ctx), 1);
        ASSERT_EQ(s_alive.load(), 0);
        ASSERT_FALSE(spu_driver_armed());
    }
    err.take();
    g_spu_stop_hook = saved;
    // Succeeds only if the halts released the lock that stop_service held.
    EXPECT_TRUE(s_service_lock.try_lock());
    s_service_lock.unlock();
    auto ctx = kt::new_spu_context(3);
    // The counter is shared with the first test, so it is cleared before checking that an ordinary
    // run still works after all the halts.
    s_calls = 0;
    EXPECT_EQ(spu_run_with_halt(empty_entry, ctx.get()), 0);
    EXPECT_EQ(s_calls, 1);
}

std::atomic<uint64_t> s_loops{0};
// Queues itself again on every pass, so only a stop from outside ends the run. The counter can be
// relaxed because the other thread needs just its value and reads no other data through it.
void forever(spu_context* ctx) {
    s_loops.fetch_add(1, std::memory_order_relaxed);
    spu_gen_chain(ctx, 0x600, forever);
}

TEST(SpuDriver, AnotherThreadsStopRequestEndsALoopingRun) {
    auto ctx = kt::new_spu_context(3);
    std::thread stopper_thread([&] {
        // Waits until the loop has gone round more than 1000 times, so the request hits a run in
        // progress and not one yet to start.
        kt::eventually([] { return s_loops.load(std::memory_order_relaxed) > 1000; });
        spu_request_stop(ctx.get());
    });
    EXPECT_EQ(spu_run_with_halt(forever, ctx.get()), 1);
    stopper_thread.join();
    EXPECT_GT(s_loops.load(), 1000u);
    // forever had queued itself again, so the stop must also clear the slot, or the next run on
    // this thread could pick it up.
    EXPECT_EQ(g_spu_trampoline_fn, nullptr);
}

}  // namespace

namespace {

// Driver state is per thread or per context: drivers on several threads
// at once keep to their own runs.
thread_local int t_hops = 0;
// Hops 1 to 7 of a run branch back to 0x700, which is registered to this function; the 8th calls
// deep1 and halts. deep3 expects call_depth 3 each time, so every run must start again from depth
// 0.
void hop(spu_context* ctx) {
    if (++t_hops % 8 == 0) {
        spu_gen_call(ctx, 0, 0x708, deep1);  // halts three calls deep
        return;
    }
    spu_gen_bi(ctx, 0x700, 0);
}

TEST(SpuDriver, DriversOnSeveralThreadsKeepToTheirOwnRuns) {
    // Registered once, before any thread starts; all four threads then resolve 0x700 through it.
    kt::spu_register_regions(3, {{0x700, hop}});
    std::atomic<int> halts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            auto ctx = kt::new_spu_context(3);
            for (int i = 0; i < 500; i++) {
                ctx->pc = 0x700;
                // Every run ends in a halt and adds 1, so 4 threads of 500 runs give the 2000
                // checked below.
                halts += spu_run_with_halt(spu_indirect_branch, ctx.get());
                if (ctx->call_depth > 4 || spu_driver_armed()) ADD_FAILURE() << "state left behind";
            }
            // t_hops starts at 0 in each new thread, and 500 runs of 8 hops make 4000. A hop run
            // on the wrong thread would upset the count.
            EXPECT_EQ(t_hops, 500 * 8);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(halts.load(), 2000);
    EXPECT_EQ(s_alive.load(), 0);
}

}  // namespace

namespace {

TEST(SpuDriver, AnImageSelectedForDumpsWritesTheDefaultFile) {
    KT_NEEDS_FRESH_PROCESS("SPU_MISS_DUMP_IMG");
    kt::set_switch("SPU_MISS_DUMP_IMG", "1");
    kt::TempDir dir;
    std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    kt::StdCapture err(2);
    // Both images fault in the same way, but only image 1 is selected. The single GPR dump counted
    // below shows that the fault in image 3 printed none.
    for (int32_t image : {3, 1}) {
        auto ctx = kt::new_spu_context(image);
        kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x100\nfa $3, $4, $5\n.word 0x00800000\n"));
        ctx->gpr[10][0] = 0x100;
        EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
        EXPECT_EQ(ctx->status, 4);
    }
    std::string text = err.take();
    EXPECT_EQ(kt::count_of(text, "GPR dump"), 1u) << text;
    EXPECT_NE(text.find("[SPU] image_id=1  GPR dump"), std::string::npos) << text;
    EXPECT_NE(text.find("[SPU] dumped 256KB LS -> recomp_spu_ls.bin\n"), std::string::npos) << text;
    // The default name is relative, so the file lands in the temporary directory entered above.
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/recomp_spu_ls.bin"), 0x40000u);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace

namespace {

TEST(SpuDriver, TheTitleProfileMovesTheLandmarks) {
    KT_NEEDS_FRESH_PROCESS("SPU_INTERP_UNLIFTED");
    kt::set_switch("SPU_INTERP_UNLIFTED", "0");
    // Both landmarks are global and are not put back, which is another reason for the fresh
    // process. With unlifted_pc at 0x8000 the branch to 0x9000 halts as unlifted, and the poll
    // answers at 0x9E0 in place of the 0x9D0 used earlier.
    g_spu_profile.unlifted_pc = 0x8000;
    g_spu_profile.kernel_poll_pc = 0x9E0;
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x9000\nnop\n"));
    ctx->gpr[10][0] = 0x9000;
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 1);
    EXPECT_NE(err.take().find("branched into unlifted LS 0x09000"), std::string::npos);
    ctx->pm_mode = 1;
    ctx->gpr[0][0] = 0x1230;
    ctx->gpr[10][0] = 0x9E0;
    kt::StdCapture err2(2);
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
    EXPECT_NE(err2.take().find("[spurs-pm] poll #1"), std::string::npos);
    EXPECT_EQ(ctx->pc, 0x1230u);
}

}  // namespace
