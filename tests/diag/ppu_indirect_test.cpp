/*
 * Drives the indirect-call dispatcher through registered functions with tail branches, swapped
 * descriptors, garbage, null and unregistered targets, the nesting cap and the exit for a stuck
 * caller. Small guest functions add a letter to a shared trace and set r3, so a test can tell what
 * ran and in which order. SetUp clears the trace and registers A and B, Ctx supplies known
 * registers, and dispatch returns the printed messages without the longer dumps. The dispatcher
 * keeps counts and switches beyond one call, so tests of a switch ask for a fresh process before
 * they set it.
 */
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag_text.h"
#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_indirect.h"

namespace {

constexpr uint32_t kFnA = 0x00010000;
constexpr uint32_t kFnB = 0x00010100;
constexpr uint32_t kToc = 0x006BF858;
constexpr uint32_t kUnknown = 0x00ABCDE0;   // code that was never translated

// One letter per guest function run, in order of execution.
std::string g_calls;
// r2 as B found it, which shows whether the TOC was restored between A's return and B's call.
uint64_t g_r2_in_b;

void fn_b(ppu_context* ctx) {
    g_calls += 'B';
    g_r2_in_b = ctx->gpr[2];
    ctx->gpr[3] = 0xB;
}

// Ends in a tail branch to B through the pending-call slot.
void fn_a(ppu_context* ctx) {
    g_calls += 'A';
    ctx->gpr[3] = 0xA;
    // Spoils the TOC with a value other than kToc, so that B can show whether the dispatcher put
    // it back.
    ctx->gpr[2] = 0x1111;
    // Nothing is called here: the pointer is left behind, and the dispatcher runs B after A has
    // returned, so a tail branch does not nest on the host stack.
    g_trampoline_fn = fn_b;
}

void fn_plain(ppu_context* ctx) {
    g_calls += 'P';
    ctx->gpr[3] = 0x50;
}

struct Ctx : ppu_context {
    explicit Ctx(uint64_t target = 0) {
        memset(static_cast<ppu_context*>(this), 0, sizeof(ppu_context));
        ctr = target;
        gpr[1] = 0x0FEFF000;
        gpr[2] = kToc;
        // A marker for the r3 rules: garbage calls turn it into 0, while null and unresolved calls
        // must leave 0x3333.
        gpr[3] = 0x3333;
        lr = 0x2468;
        tid = 1;
    }
};

class Indirect : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        kt::install_diagnostics();
        g_calls.clear();
        ppu_register_function(kFnA, fn_a);
        ppu_register_function(kFnB, fn_b);
    }
    // Dispatches and answers what it printed on standard error.
    static std::string dispatch(ppu_context* c) {
        kt::StdCapture err(2);
        ps3_indirect_call(c);
        // Unresolved calls also print multi-line dumps; taking them out lets tests compare the
        // messages exactly.
        return kt::without_dumps(err.take());
    }
};

TEST_F(Indirect, CallsTheRegisteredFunctionAndDrainsItsTailBranches) {
    Ctx c(0xFFFFFFFF00000000ull | kFnA);  // only the low word of ctr counts
    EXPECT_EQ(dispatch(&c), "");
    EXPECT_EQ(g_calls, "AB");
    // A had set r3 to 0xA, so 0xB shows that B ran last on the same context.
    EXPECT_EQ(c.gpr[3], 0xBu);
    EXPECT_EQ(g_r2_in_b, 0x1111u);  // no TOC fix-up unless asked for
    // Copies: sanitizers object to references bound through thread-local wrappers.
    ppu_fn pending = g_trampoline_fn;
    ppu_context* active = g_active_ctx;
    int depth = g_dispatch_depth, vcall_sp = g_vcall_sp;
    EXPECT_EQ(pending, nullptr);
    // The active context is not cleared on return; it still names the context dispatched last.
    EXPECT_EQ(active, &c);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(vcall_sp, 0);
}

TEST_F(Indirect, TocFixRestoresR2BeforeEachPendingCall) {
    // A fresh process lets the switch be set before any dispatch has run in it.
    KT_NEEDS_FRESH_PROCESS("PPU_TOCFIX");
    kt::set_switch("PPU_TOCFIX", "1");
    Ctx c(kFnA);
    dispatch(&c);
    EXPECT_EQ(g_calls, "AB");
    // A left 0x1111 in r2, yet B sees the value r2 had when the dispatch began.
    EXPECT_EQ(g_r2_in_b, kToc);
}

TEST_F(Indirect, OverrideTargetReplacesCtrForOneDispatch) {
    ppu_register_function(0x00020000, fn_plain);
    Ctx c(0x00020000);
    kt::StdCapture err(2);
    ps3_indirect_call_to(&c, kFnB);
    EXPECT_EQ(g_calls, "B");
    // If the flag stayed set, the next call would run B again instead of following ctr to P.
    EXPECT_EQ(g_icall_target_set, 0);
    ps3_indirect_call(&c);
    EXPECT_EQ(g_calls, "BP");
    EXPECT_EQ(err.take(), "");
}

// A descriptor read the wrong way round: ctr holds the TOC, r2 the code.
TEST_F(Indirect, SwappedDescriptorCallsTheFunctionInR2WithTheTocInR2) {
    ppu_register_function(0x00020000, fn_plain);
    Ctx c(kToc);
    // The swap is recognised because ctr, 0x006BF858, names no registered function while r2 does.
    // Afterwards the two registers have changed places.
    c.gpr[2] = 0x00020000;
    EXPECT_EQ(dispatch(&c), "[ppu] OPD-swap fixup: ctr=0x006BF858 not a func, using r2=0x00020000\n");
    EXPECT_EQ(g_calls, "P");
    EXPECT_EQ(c.gpr[2], kToc);
    EXPECT_EQ(c.ctr, 0x00020000u);
    EXPECT_EQ(c.gpr[3], 0x50u);
}

// A descriptor's own address where its code address belongs: not code, so
// it is never called; in the guest's data range it is a no-op returning 0.
TEST_F(Indirect, DescriptorAddressInsteadOfCodeIsNeverCalled) {
    kt::poke32(0x00700000, kFnA);
    kt::poke32(0x00700004, kToc);
    Ctx c(0x00700000);
    EXPECT_EQ(dispatch(&c), "[ppu] unresolved indirect call -> 0x00700000 (tid=1 lr=0x00002468)\n"
                            "       ^ no HLE handlers are registered, so this is almost certainly\n"
                            "         a firmware import rather than guest code. Run\n"
                            "         tools/gen_hle_nids and build its output into the port.\n");
    // 0x00700000 lies below the data range, so the call counts as unresolved and r3 is kept.
    EXPECT_EQ(c.gpr[3], 0x3333u);
    kt::poke32(0x10400000, kFnA);
    // This address is inside 0x10000000 to 0x2FFFFFFF, so the same mistake is treated as garbage
    // and answers 0.
    Ctx d(0x10400000);
    EXPECT_EQ(dispatch(&d),
              "[ppu] garbage vcall -> 0x10400000 this=0x00003333 (uninit/stale object) -- no-op, r3=0\n");
    EXPECT_EQ(d.gpr[3], 0u);
    EXPECT_EQ(g_calls, "");
}

struct garbage_case {
    uint32_t target;
    bool garbage;
};

// A garbage call is a no-op answering r3 = 0; any other unregistered target
// is unresolved and leaves r3 alone.
void expect_garbage(std::initializer_list<garbage_case> cases) {
    for (const garbage_case& k : cases) {
        // A new context for each case, because r3 has to start at the marker value again.
        Ctx c(k.target);
        kt::StdCapture err(2);
        ps3_indirect_call(&c);
        std::string out = err.take();
        EXPECT_EQ(out.find("garbage vcall") != std::string::npos, k.garbage) << std::hex << k.target << out;
        EXPECT_EQ(c.gpr[3], k.garbage ? 0u : 0x3333u) << std::hex << k.target;
    }
}

TEST_F(Indirect, GarbageIsTheGuestsDataAndHeapRange) {
    // The range starts at 0x10000000 and ends just below 0x30000000. By default a misaligned
    // target such as 0x00010002 is merely unresolved.
    expect_garbage({{0x10000000, true}, {0x2FFFFFFC, true}, {0x30000000, false}, {0x0FFFFFFC, false},
                    {0x00010002, false}});
}

TEST_F(Indirect, NoopBadVcallAlsoTreatsMisalignedAndOutOfCodeTargetsAsGarbage) {
    KT_NEEDS_FRESH_PROCESS("PPU_NOOP_BAD_VCALL");
    kt::set_switch("PPU_NOOP_BAD_VCALL", "1");
    // With the switch on, 0x0000FFFC is too low for code, 0x40000000 too high and 0x00010002 not a
    // multiple of four. 0x3FFFFFFC and 0x00010004 pass those tests and stay unresolved.
    expect_garbage({{0x00010002, true}, {0x40000000, true}, {0x0000FFFC, true}, {0x3FFFFFFC, false},
                    {0x00010004, false}, {0x20000000, true}});
}

TEST_F(Indirect, NullTargetIsDroppedWithR3UntouchedAndReportedFourTimesPerThread) {
    kt::poke32(0x00700000, 0x12345);
    std::string out;
    // Seven calls go past the limit of four, so both the closing notice and the silence after it
    // are seen.
    for (int i = 0; i < 7; i++) {
        Ctx c(0);
        c.gpr[12] = 0x00700000;
        c.gpr[9] = 9;
        out += dispatch(&c);
        EXPECT_EQ(c.gpr[3], 0x3333u);
    }
    std::string nc = "[null-call] guest called a NULL function pointer (near lr=0x00002468, tid=1) r3=00003333 "
                     "r9=00000009 r10=00000000 r11=00000000 r12=00700000\n";
    std::string drop = "[ppu] bctr to NULL from ? r12(opd)=0x00700000 opd[0]=0x00012345 (r3=0x00003333 "
                       "r4=0x00000000 tid=1) -- returning with r3 untouched\n";
    std::string want;
    for (int i = 0; i < 4; i++) want += nc + drop;
    // The fifth call prints the notice once. The limit covers the [null-call] lines alone: the
    // dropped-call line goes on for calls five to seven.
    want += "[null-call] tid=1: further null calls not shown\n" + drop + drop + drop;
    EXPECT_EQ(out, want);
    EXPECT_EQ(g_calls, "");
}

TEST_F(Indirect, NullCallReportsOffStillPrintTheDroppedCall) {
    KT_NEEDS_FRESH_PROCESS("PS3_NULL_CALL");
    kt::set_switch("PS3_NULL_CALL", "0");
    Ctx c(0);
    c.gpr[12] = 0xF0000000;  // outside guest memory: its word reads as 0
    EXPECT_EQ(dispatch(&c), "[ppu] bctr to NULL from ? r12(opd)=0xF0000000 opd[0]=0x00000000 (r3=0x00003333 "
                            "r4=0x00000000 tid=1) -- returning with r3 untouched\n");
}

TEST_F(Indirect, OpdRecoverCallsTheCodeOfTheDescriptorInR12) {
    KT_NEEDS_FRESH_PROCESS("PPU_OPD_RECOVER and PS3_NULL_CALL");
    kt::set_switch("PPU_OPD_RECOVER", "1");
    kt::set_switch("PS3_NULL_CALL", "0");
    kt::poke32(0x00700000, kFnB);
    kt::poke32(0x00700010, kFnB + 2);  // misaligned: not a code address
    Ctx c(0);
    c.gpr[12] = 0x00700000;
    EXPECT_EQ(dispatch(&c), "[ppu] OPD-RECOVER: ctr=0 -> dispatching opd[0]=0x00010100\n");
    // With ctr at 0 the word at r12, 0x00010100, is taken as the code address, and that is B. The
    // second descriptor holds 0x00010102, so that call falls back to the null path.
    EXPECT_EQ(g_calls, "B");
    Ctx d(0);
    d.gpr[12] = 0x00700010;
    EXPECT_NE(dispatch(&d).find("[ppu] bctr to NULL"), std::string::npos);
    EXPECT_EQ(g_calls, "B");
}

// Written on the helper thread and read after pthread_join, which orders the accesses without
// atomics.
int g_depth_calls;
int g_deepest;

// Has no end of its own: the dispatcher refusing a call is what stops the recursion.
void recurse(ppu_context* ctx) {
    g_depth_calls++;
    if (g_dispatch_depth > g_deepest) g_deepest = g_dispatch_depth;
    ps3_indirect_call(ctx);  // ctr still names this function
}

void* recurse_thread(void* arg) {
    ps3_indirect_call(static_cast<ppu_context*>(arg));
    return nullptr;
}

TEST_F(Indirect, NestingStopsAtTheDepthCap) {
    ppu_register_function(0x00030000, recurse);
    Ctx c(0x00030000);
    // Each nested guest call is a nested host call: give it room.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 MiB, roughly 65 KiB for each of the 4000 nested levels.
    pthread_attr_setstacksize(&attr, 256u << 20);
    pthread_t th;
    kt::StdCapture err(2);
    ASSERT_EQ(pthread_create(&th, &attr, recurse_thread, &c), 0);
    // The context lives on this function's stack, so the thread must be finished before the test
    // returns.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(err.take(), "[ppu] recursion cap @0x00030000 depth=4001 -- skipping\n");
    // Depths 1 to 4000 run and the attempt at 4001 is refused. One message is enough, since
    // unwinding makes no further dispatches.
    EXPECT_EQ(g_depth_calls, PPU_DISPATCH_DEPTH_CAP);
    EXPECT_EQ(g_deepest, PPU_DISPATCH_DEPTH_CAP);
}

TEST_F(Indirect, ADispatchAtTheDepthCapLeavesEveryRegisterAsItWas) {
    Ctx c(kFnA);
    for (int i = 0; i < 32; i++) c.gpr[i] = 0x100 + i;
    ppu_context before = c;
    // Puts this thread at the cap without 4000 real calls. It has to go back to 0 afterwards, or
    // later dispatches on this thread would be refused too.
    g_dispatch_depth = PPU_DISPATCH_DEPTH_CAP;
    std::string out = dispatch(&c);
    g_dispatch_depth = 0;
    EXPECT_EQ(out, "[ppu] recursion cap @0x00010000 depth=4001 -- skipping\n");
    EXPECT_EQ(memcmp(&before, static_cast<ppu_context*>(&c), sizeof before), 0);
    EXPECT_EQ(g_calls, "");
}

uint64_t any_plain(PS3_HLE_PARAMS) { return 0; }

TEST_F(Indirect, AlternatingUnresolvedTargetsAreEachReportedAndNeverEndTheRun) {
    ps3_hle_register(1, "any", any_plain);  // a firmware table exists: no hint for these
    std::string out;
    // 3000 calls exceed the default limit of 2000 repeats, but the target changes each time, so no
    // run of repeats builds up. Even i uses 0x00ABCDE4, which is why that address is reported
    // first.
    for (int i = 0; i < 3000; i++) {
        Ctx c(i % 2 ? kUnknown : kUnknown + 4);
        std::string o = dispatch(&c);
        if (i < 4) out += o;
        ASSERT_NE(o, "") << i;
    }
    EXPECT_EQ(out, "[ppu] unresolved indirect call -> 0x00ABCDE4 (tid=1 lr=0x00002468)\n"
                   "[ppu] unresolved indirect call -> 0x00ABCDE0 (tid=1 lr=0x00002468)\n"
                   "[ppu] unresolved indirect call -> 0x00ABCDE4 (tid=1 lr=0x00002468)\n"
                   "[ppu] unresolved indirect call -> 0x00ABCDE0 (tid=1 lr=0x00002468)\n");
}

TEST_F(Indirect, StubInstructionWordAsTargetGetsItsHint) {
    KT_NEEDS_FRESH_PROCESS("the hint of the first unresolved call");
    ps3_hle_register(1, "any", any_plain);
    // The value is what `li r12,0` encodes to, as if a stub's first instruction had been loaded in
    // place of its address.
    Ctx c(0x39800000);
    std::string out = dispatch(&c);
    // Matching at position 0 fixes the start of the output and leaves the rest of the hint's
    // wording open.
    EXPECT_EQ(out.rfind("[ppu] unresolved indirect call -> 0x39800000 (tid=1 lr=0x00002468)\n"
                        "       ^ 0x39800000 is the instruction word `li r12,0`",
                        0),
              0u)
        << out;
    Ctx d(0x39800000 + 8);
    EXPECT_EQ(dispatch(&d), "[ppu] unresolved indirect call -> 0x39800008 (tid=1 lr=0x00002468)\n");
}

// A game that calls the same untranslated target once per frame, with its
// other calls in between, keeps running; the target is reported once.
TEST_F(Indirect, SameUnresolvedTargetWithOtherCallsBetweenNeverEndsTheRun) {
    Ctx before(kUnknown + 4);  // whatever unresolved call this thread made last
    // Makes kUnknown a new target for this thread, so its first call in the loop is reported.
    dispatch(&before);
    std::string out;
    for (int frame = 0; frame < 5000; frame++) {
        Ctx c(kUnknown);
        out += dispatch(&c);
        Ctx other(kFnB);
        // The resolved call breaks the run of repeats, so 5000 frames pass the limit of 2000
        // without an exit, though the target still counts as reported.
        ps3_indirect_call(&other);
    }
    EXPECT_EQ(out.rfind("[ppu] unresolved indirect call -> 0x00ABCDE0", 0), 0u);
    // The first message has its match at index 6; starting at 10 skips it and finds any second
    // report.
    EXPECT_EQ(out.find("unresolved indirect call", 10), std::string::npos);
}

void call_unknown(int n) {
    for (int i = 0; i < n; i++) {
        Ctx c(kUnknown);
        c.gpr[9] = 0x00700000;
        c.gpr[10] = 0xF0000000;  // outside guest memory: not dumped
        c.gpr[31] = 0x31;
        ps3_indirect_call(&c);
    }
}

TEST_F(Indirect, SameUnresolvedTargetBackToBackEndsTheRunWithStatus3) {
    // The final message prints four words at r9. Those at the target read as zero because nothing
    // is stored there.
    kt::poke32(0x00700000, 0xAAAA0001);
    kt::poke32(0x00700004, 0xAAAA0002);
    kt::poke32(0x00700008, 0xAAAA0003);
    kt::poke32(0x0070000C, 0xAAAA0004);
    // The statement runs in a child process, so this one survives the exit. The marker after 2000
    // calls shows that the 2001st ends the run and no earlier one does. The text is a regular
    // expression, hence the escaped brackets.
    EXPECT_EXIT(
        {
            call_unknown(2000);
            fputs("still running after 2000\n", stderr);
            call_unknown(1);
        },
        ::testing::ExitedWithCode(3),
        "still running after 2000\n"
        "\\[ppu\\] FATAL: stuck calling 0x00ABCDE0 \\(2000 times\\) -- aborting run\n"
        "\\[ppu\\]   r9=0x00700000 -> AAAA0001 AAAA0002 AAAA0003 AAAA0004\n"
        "\\[ppu\\]   \\[target\\]=0x00ABCDE0 -> 00000000 00000000 00000000 00000000\n"
        "\\[ppu\\]   tid=1 lr=0x00002468 r2=0x006BF858 r3=0x00003333 r31=0x00000031\n");
}

TEST_F(Indirect, StuckLimitComesFromTheEnvironment) {
    KT_NEEDS_FRESH_PROCESS("PPU_STUCKMAX");
    kt::set_switch("PPU_STUCKMAX", "0x5");
    // Five calls are allowed and the sixth ends the run; the value is accepted with its 0x prefix.
    EXPECT_EXIT(call_unknown(6), ::testing::ExitedWithCode(3), "stuck calling 0x00ABCDE0 \\(5 times\\)");
}

TEST_F(Indirect, StuckLimitZeroNeverEndsTheRun) {
    KT_NEEDS_FRESH_PROCESS("PPU_STUCKMAX");
    kt::set_switch("PPU_STUCKMAX", "0");
    kt::StdCapture err(2);
    // 3000 repeats would pass the default limit, so zero has to mean no limit, not an immediate
    // stop.
    call_unknown(3000);
    EXPECT_EQ(err.take().find("FATAL"), std::string::npos);
}

TEST(UnliftedStub, ReportsTheFirstTwentyCalls) {
    kt::StdCapture err(2);
    // The 20th call passes 0x1013 and is the last one reported; 0x1014 is the 21st.
    for (uint32_t i = 0; i < 25; i++) ppu_unlifted_stub(0x1000 + i);
    std::string out = err.take();
    EXPECT_EQ(out.rfind("[ppu] call to unlifted function 0x00001000\n", 0), 0u);
    EXPECT_NE(out.find("0x00001013\n"), std::string::npos);
    EXPECT_EQ(out.find("0x00001014"), std::string::npos);
}

}  // namespace
