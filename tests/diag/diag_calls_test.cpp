/*
 * Checks the diagnostics that hook into indirect guest calls by comparing the exact text they
 * write to standard error or to a named file. A test sets its switches first, then dispatches
 * contexts through ps3_indirect_call to small stub functions registered at fixed guest addresses.
 * The register values are chosen so that the printed numbers show which register or target was
 * read. The gate tests also drive a hand-set clock and a real file, since the histogram starts and
 * stops with that file. The last tests call the probes directly, without a dispatch.
 */
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "diag_text.h"
#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_indirect.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/diag/ppu_call_diag.h"
#include "runtime/diag/ps3_ftrace.h"
#include "text.h"

namespace {

constexpr uint32_t kFnA = 0x00010000;
constexpr uint32_t kFnB = 0x00010100;
constexpr uint32_t kFnZero = 0x00010200;
constexpr uint32_t kFnClobber = 0x00010300;

void fn_a(ppu_context* ctx) { ctx->gpr[3] = 0xA; }
void fn_b(ppu_context* ctx) { ctx->gpr[3] = 0xB; }
// The high word is set on purpose: the gate test expects ret0=1 for this stub, so a return counts
// as zero by its low 32 bits alone.
void fn_zero(ppu_context* ctx) { ctx->gpr[3] = 0xFFFFFFFF00000000ull; }  // low word 0
// Changes registers a callee must preserve and does not restore them, which gives the callee-saved
// check something to report.
void fn_clobber(ppu_context* ctx) {
    ctx->gpr[1] -= 0x10;
    ctx->gpr[14] = 0x1414;
    ctx->gpr[31] = 0x3131;
}

// The gate's clock, in milliseconds.
std::atomic<uint64_t> g_ms{1000};
// Milliseconds to nanoseconds: the starting 1000 reads as 1,000,000,000 ns, so adding 100 to g_ms
// moves the clock by 100 ms.
uint64_t test_ns() { return g_ms.load() * 1000000u; }

// A guest context with recognisable contents: each of r3 to r31 holds 0x100 plus its own number,
// so r28 prints as 0x0000011C and r5 as 261 in decimal.
struct Ctx : ppu_context {
    explicit Ctx(uint32_t target, uint64_t thread = 1) {
        // Must come before the assignments below, which it would otherwise wipe out.
        memset(static_cast<ppu_context*>(this), 0, sizeof(ppu_context));
        ctr = target;
        gpr[1] = 0x0FEFF000;
        for (int r = 3; r < 32; r++) gpr[r] = 0x100 + r;
        lr = 0x2468;
        tid = thread;
    }
};

class CallDiag : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        kt::install_diagnostics();
        ppu_register_function(kFnA, fn_a);
        ppu_register_function(kFnB, fn_b);
        ppu_register_function(kFnZero, fn_zero);
        ppu_register_function(kFnClobber, fn_clobber);
        // With this clock time moves only when a test changes g_ms, so the gate's 100 ms interval
        // does not depend on how fast the machine is.
        g_ps3_ftrace_clock = test_ns;
    }
    // A dispatch leaves its context as the thread's current one.
    void TearDown() override {
        // The contexts are locals of call() or of a test body, so the pointer left behind would
        // refer to an object that no longer exists.
        g_active_ctx = nullptr;
        g_ps3_ftrace_clock = nullptr;
    }
    // Dispatches once with a fresh context and returns what that dispatch wrote to standard error.
    // Changes a stub makes to registers do not carry over to the next call.
    static std::string call(uint32_t target, uint64_t tid = 1) {
        Ctx c(target, tid);
        kt::StdCapture err(2);
        ps3_indirect_call(&c);
        return err.take();
    }
};

TEST_F(CallDiag, CallTracePrintsTheFirstNDispatches) {
    KT_NEEDS_FRESH_PROCESS("PS3_CALLTRACE");
    kt::set_switch("PS3_CALLTRACE", "2");
    std::string out = call(kFnA);
    out += call(kFnB);
    out += call(kFnA);
    // Two lines for each of the first two dispatches; the third finds the count of 2 used up and
    // prints nothing.
    EXPECT_EQ(out,
              "[CALL] -> 0x00010000 r3=0x00000103 r4=0x00000104 r5=261 lr=0x00002468 from=? tid=1\n"
              "[CALL]    r28=0x0000011C r29=0x0000011D r30=0x0000011E r31=0x0000011F\n"
              "[CALL] -> 0x00010100 r3=0x00000103 r4=0x00000104 r5=261 lr=0x00002468 from=? tid=1\n"
              "[CALL]    r28=0x0000011C r29=0x0000011D r30=0x0000011E r31=0x0000011F\n");
}

TEST_F(CallDiag, CallTraceFiltersSkipWithoutUsingUpTheCount) {
    KT_NEEDS_FRESH_PROCESS("PS3_CALLTRACE, PS3_CALLTRACE_TO, PS3_CALLTRACE_R5 and PS3_CALLTRACE_LR");
    kt::set_switch("PS3_CALLTRACE", "1");
    kt::set_switch("PS3_CALLTRACE_TO", "10100");
    kt::set_switch("PS3_CALLTRACE_R5", "-5");
    kt::set_switch("PS3_CALLTRACE_LR", "0x2468");
    Ctx wrong_target(kFnA), wrong_r5(kFnB), hit(kFnB), after(kFnB);
    hit.gpr[5] = 0xFFFFFFFB;  // -5 as a signed word
    after.gpr[5] = 0xFFFFFFFB;
    kt::StdCapture err(2);
    // The first context fails the target filter and the second the r5 filter (it holds 0x105), yet
    // neither uses up the count of 1, so the third is printed. The fourth matches as well but
    // comes after the count is spent.
    for (Ctx* c : {&wrong_target, &wrong_r5, &hit, &after}) ps3_indirect_call(c);
    EXPECT_EQ(err.take(),
              "[CALL] -> 0x00010100 r3=0x00000103 r4=0x00000104 r5=-5 lr=0x00002468 from=? tid=1\n"
              "[CALL]    r28=0x0000011C r29=0x0000011D r30=0x0000011E r31=0x0000011F\n");
}

TEST_F(CallDiag, CallTraceFromFilterNeedsAGeneratedCaller) {
    KT_NEEDS_FRESH_PROCESS("PS3_CALLTRACE and PS3_CALLTRACE_FROM");
    kt::set_switch("PS3_CALLTRACE", "5");
    kt::set_switch("PS3_CALLTRACE_FROM", "10000");
    EXPECT_EQ(call(kFnA), "");  // called from test code, not from func_00010000
}

TEST_F(CallDiag, RingKeepsTheLast512TargetsPerThreadGroup) {
    KT_NEEDS_FRESH_PROCESS("BCTRL_RING");
    kt::set_switch("BCTRL_RING", "1");  // one character: the ring goes to standard error
    call(kFnA, 17);
    call(kFnB, 1);  // ring 1 as well: 17 and 1 share the low four bits
    call(kFnZero, 2);
    kt::StdCapture err(2);
    // Asked for thread 17, the dump is labelled tid=1, the ring's number (17 & 15). The dump of
    // ring 3, which has no entries, prints nothing.
    ppu_dump_bctrl_ring(17, "x");
    ppu_dump_bctrl_ring(3, "empty");
    EXPECT_EQ(err.take(), "[BCTRL:x] tid=1 last 2 indirect targets: 00010000 00010100\n");
    for (uint32_t i = 0; i < 600; i++) {
        Ctx c(0x00ABC000 + 4 * i, 2);  // unresolved targets are recorded too
        kt::StdCapture quiet(2);
        ps3_indirect_call(&c);
    }
    kt::StdCapture err2(2);
    ppu_dump_bctrl_ring(2, "y");
    std::string want = "[BCTRL:y] tid=2 last 512 indirect targets:";
    // With the earlier kFnZero call the ring has taken 601 targets, and the last 512 are i = 88 to
    // 599, so the list starts at 0x00ABC160.
    for (uint32_t i = 600 - 512; i < 600; i++) want += kt::format(" %08X", 0x00ABC000 + 4 * i);
    EXPECT_EQ(err2.take(), want + "\n");
}

TEST_F(CallDiag, RingGoesToTheFileItNames) {
    KT_NEEDS_FRESH_PROCESS("BCTRL_RING");
    kt::TempDir dir;
    std::string path = dir.path() + "/ring.txt";
    kt::set_switch("BCTRL_RING", path.c_str());
    call(kFnA, 4);
    ppu_dump_bctrl_ring(4, "f");
    ppu_dump_bctrl_ring(4, "g");
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Both lines are there, so a second dump appends to the file, and dumping does not empty the
    // ring.
    EXPECT_EQ(text, "[BCTRL:f] tid=4 last 1 indirect targets: 00010000\n"
                    "[BCTRL:g] tid=4 last 1 indirect targets: 00010000\n");
}

TEST_F(CallDiag, WatchdogReportNamesEveryRegisteredContext) {
    KT_NEEDS_FRESH_PROCESS("BCTRL_RING");
    kt::set_switch("BCTRL_RING", "1");
    Ctx a(kFnA, 2), b(kFnB, 19);
    ppu_resv_register(&a);
    ppu_resv_register(&b);
    ps3_indirect_call(&a);
    // Set after the dispatch: the report shows 0x1234, so it reads the registered context at
    // report time and not a copy from the call.
    a.lr = 0x1234;
    kt::StdCapture err(2);
    ppu_report_guest_lrs();
    // The contexts live on this stack frame, so they must leave the registry before the test
    // returns.
    ppu_resv_unregister(&a);
    ppu_resv_unregister(&b);
    // Thread 19 maps to ring 3 and was never dispatched, so it has a register line but no ring
    // line.
    EXPECT_EQ(err.take(),
              "[WATCHDOG]   guest-tid 2   lr=0x00001234  r3=0x0000000A sp=0x0FEFF000\n"
              "[BCTRL:watchdog] tid=2 last 1 indirect targets: 00010000\n"
              "[WATCHDOG]   guest-tid 19  lr=0x00002468  r3=0x00000103 sp=0x0FEFF000\n");
}

TEST_F(CallDiag, BreadcrumbsKeepTheLastTargetAndCountPerSlot) {
    KT_NEEDS_FRESH_PROCESS("PS3_BREADCRUMB");
    kt::set_switch("PS3_BREADCRUMB", "1");
    call(kFnA, 1);
    call(kFnB, 1);
    call(kFnA, 65);  // slot 1 too
    call(kFnB, 7);
    kt::StdCapture err(2);
    compat_breadcrumb_dump("semwait");
    compat_breadcrumb_dump(nullptr);
    // Slot 1 took calls to A, B and A, the last from thread 65, hence a count of 3 with A as the
    // target. A null tag prints as an empty one.
    EXPECT_EQ(err.take(), "[BC:semwait]: t1=00010000(3) t7=00010100(1)\n[BC:]: t1=00010000(3) t7=00010100(1)\n");
}

TEST_F(CallDiag, RetWatchNamesCallsReturningTheValue) {
    KT_NEEDS_FRESH_PROCESS("PPU_RETWATCH");
    kt::set_switch("PPU_RETWATCH", "B");
    std::string out;
    for (int i = 0; i < 10; i++) {
        out += call(kFnB);
        out += call(kFnA);
    }
    std::string want;
    // Ten calls return 0xB but only the first eight are reported; kFnA's 0xA does not match.
    for (int i = 0; i < 8; i++) want += "[RETWATCH] vcall -> func_00010100 returned r3=0x0000000B\n";
    EXPECT_EQ(out, want);
}

TEST_F(CallDiag, LibraryRangesAreTracedAndEachLibraryTargetOnce) {
    KT_NEEDS_FRESH_PROCESS("SPURS_TRACE and PS3_PRX_CALLTRACE");
    kt::set_switch("SPURS_TRACE", "1");
    kt::set_switch("PS3_PRX_CALLTRACE", "1");
    for (uint32_t t : {0x30031200u, 0x30014DC4u, 0x30014DC4u, 0x30012520u, 0x3001D718u, 0x300318FCu, 0x30031900u})
        ppu_register_function(t, fn_a);
    std::string out;
    for (uint32_t t : {0x30031200u, 0x30014DC4u, 0x30014DC4u, 0x30012520u, 0x3001D718u, 0x300318FCu, 0x30031900u})
        out += call(t);
    // 0x300318FC is traced and the next word, 0x30031900, is not, which marks the end of the
    // traced range. The repeated 0x30014DC4 gets one line, and 0x3001D718 gets none.
    EXPECT_EQ(out,
              "[SPURSTRACE] call libsre 0x30031200  r3=0x00000103 r4=0x00000104 r5=0x00000105\n"
              "[LIBTRACE] #1 libsre 0x30014DC4 r3=0x00000103 r4=0x00000104 r5=0x00000105 <CreateTaskset>\n"
              "[LIBTRACE] #2 libsre 0x30012520 r3=0x00000103 r4=0x00000104 r5=0x00000105 <CreateTask>\n"
              "[SPURSTRACE] call libsre 0x300318FC  r3=0x00000103 r4=0x00000104 r5=0x00000105\n");
}

TEST_F(CallDiag, ForcedConfigWordIsPassedInR4) {
    KT_NEEDS_FRESH_PROCESS("FLOW_FORCE_RTCFG");
    kt::set_switch("FLOW_FORCE_RTCFG", "0x55");
    ppu_register_function(0x000DBD84, fn_b);
    kt::poke32(0x00600000 + 0x18E0, 0xE0);
    Ctx c(0x000DBD84);
    c.gpr[4] = 0;
    c.gpr[29] = 0x00600000;
    kt::StdCapture err(2);
    ps3_indirect_call(&c);
    // Fills the object's own config field. It lies 0x14 bytes past 0x18E0, so it is the sixth word
    // of the dump, and being nonzero it wins over the forced 0x55.
    kt::poke32(0x00600000 + 0x18F4, 0x77);
    Ctx d(0x000DBD84);
    d.gpr[4] = 0;
    d.gpr[29] = 0x00600000;
    ps3_indirect_call(&d);
    EXPECT_EQ(err.take(),
              "[FLOW-RTCFG] obj=0x00600000 read cfg=0x00000000\n"
              "[FLOW-RTCFG] obj+0x18E0..0x1900: 000000E0 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"
              "[FLOW-RTCFG] field was 0; using supplied 0x00000055\n"
              "[FLOW-RTCFG] supplying config 0x00000055 (from 0x00600000+0x18F4)\n"
              "[FLOW-RTCFG] obj=0x00600000 read cfg=0x00000077\n"
              "[FLOW-RTCFG] obj+0x18E0..0x1900: 000000E0 00000000 00000000 00000000 00000000 00000077 00000000 00000000\n"
              "[FLOW-RTCFG] supplying config 0x00000077 (from 0x00600000+0x18F4)\n");
    EXPECT_EQ(c.gpr[4], 0x55u);
    EXPECT_EQ(d.gpr[4], 0x77u);
}

TEST_F(CallDiag, CalleeSavedCheckReportsEachTargetOnce) {
    KT_NEEDS_FRESH_PROCESS("PPU_CSCHECK and PS3_ICALL_GATE");
    kt::set_switch("PPU_CSCHECK", "1");
    std::string out = call(kFnClobber);
    out += call(kFnClobber);
    out += call(kFnA);
    // One report for two clobbering calls. kFnA adds nothing, since it changes only r3, which a
    // callee may change.
    EXPECT_EQ(out, "[cscheck] target 0x00010300 changed: r1 0FEFF000->0FEFEFF0 r14 0000010E->00001414 "
                   "r31 0000011F->00003131\n");
}

// ---- the gate file's histogram ------------------------------------------------

class Gate : public CallDiag {
protected:
    kt::TempDir dir;
    // Built from dir, so dir has to stay declared before it.
    std::string gate = dir.path() + "/gate";
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_ICALL_GATE");
        CallDiag::SetUp();
        kt::set_switch("PS3_ICALL_GATE", gate.c_str());
    }
    // The temporary stream closes at the end of the statement, so the file is on disk when this
    // returns.
    void touch() { std::ofstream(gate).put('1'); }
};

TEST_F(Gate, AGateThatNeverExistsCountsNothing) {
    std::string out;
    for (int i = 0; i < 5; i++) {
        out += call(kFnA);
        // Longer than the 100 ms between checks, so each call is due to look for the file again.
        g_ms += 150;
    }
    EXPECT_EQ(out, "");
}

TEST_F(Gate, CallsWhileTheFileExistsArePrintedWhenItGoes) {
    call(kFnA);  // checks at once: no file
    touch();
    call(kFnA);  // within 100 ms of the last check: not seen yet
    g_ms += 100;
    std::string out;
    out += call(kFnA, 2);  // sees the file: counted
    out += call(kFnA, 2);
    out += call(kFnZero, 2);
    out += call(kFnB, 3);
    out += call(kFnA, 2);
    unlink(gate.c_str());
    out += call(kFnB, 3);  // not checked yet: still counted
    EXPECT_EQ(out, "");
    g_ms += 100;
    // This call finds the file gone and prints the table, highest count first. It is not counted
    // itself: thread 2 shows three calls to A, not four.
    EXPECT_EQ(call(kFnA, 2),
              "[icall] tid=2 target=0x00010000 calls=3 ret0=0\n"
              "[icall] tid=3 target=0x00010100 calls=2 ret0=0\n"
              "[icall] tid=2 target=0x00010200 calls=1 ret0=1\n");
    // Emptied: a second round starts from nothing.
    touch();
    g_ms += 100;
    call(kFnB, 4);
    unlink(gate.c_str());
    g_ms += 100;
    EXPECT_EQ(call(kFnA, 4), "[icall] tid=4 target=0x00010100 calls=1 ret0=0\n");
    g_ms += 100;
    EXPECT_EQ(call(kFnA, 4), "");
}

TEST_F(Gate, TraceOfOneThreadPrintsEachCountedCall) {
    kt::set_switch("PS3_ICALL_TRACE", "2");
    touch();
    // The first dispatch checks the file at once, so no clock step is needed after touch().
    EXPECT_EQ(call(kFnA, 2), "[ict] 00010000 10\n");
    EXPECT_EQ(call(kFnA, 3), "");
}

TEST_F(Gate, TheGateComesBeforeTheCalleeSavedCheck) {
    kt::set_switch("PPU_CSCHECK", "1");
    touch();
    // kFnClobber would be reported by the callee-saved check alone; while the gate file exists,
    // the dispatch does not get that far.
    EXPECT_EQ(call(kFnClobber), "");
}

// ---- small probes ---------------------------------------------------------------

TEST(CallProbes, AllocationTagsFindTheNewestContainingAllocation) {
    KT_NEEDS_FRESH_PROCESS("PS3_ALLOCTAG");
    kt::set_switch("PS3_ALLOCTAG", "1");
    flow_record_alloc(0x00500000, 0x100, 0x1111);
    flow_record_alloc(0x00500080, 0x40, 0x2222);
    flow_record_alloc(0, 0x40, 0x3333);  // no address: not recorded
    kt::StdCapture err(2);
    // Both allocations contain this address, and the later one is named: 0x90 - 0x80 gives
    // off=0x10.
    flow_lookup_alloc(0x00500090);
    flow_lookup_alloc(0x00500010);
    flow_lookup_alloc(0x00600000);
    // A repeat of the first lookup that still prints, so the limit of four counts lookups, the
    // miss included, and not distinct addresses.
    flow_lookup_alloc(0x00500090);
    flow_lookup_alloc(0x00500090);  // the fifth: silent
    EXPECT_EQ(err.take(),
              "[alloc-tag] garbage obj 0x00500090 is in alloc 0x00500080 size=64 off=0x10 allocLR=0x00002222 id=1\n"
              "[alloc-tag] garbage obj 0x00500010 is in alloc 0x00500000 size=256 off=0x10 allocLR=0x00001111 id=0\n"
              "[alloc-tag] garbage obj 0x00600000 is in NO live alloc -> use-after-free or pool/untracked\n"
              "[alloc-tag] garbage obj 0x00500090 is in alloc 0x00500080 size=64 off=0x10 allocLR=0x00002222 id=1\n");
}

TEST(CallProbes, ActiveLrAndEmptyHooks) {
    EXPECT_EQ(ppu_active_lr(), 0u);
    ppu_context c{};
    c.lr = 0xFFFFFFFF12345678ull;
    g_active_ctx = &c;
    EXPECT_EQ(ppu_active_lr(), 0x12345678u);
    g_active_ctx = nullptr;
    const char* tag = "fs-open";
    // On C strings this compares pointers: the hook has to hand back the very argument it was
    // given.
    EXPECT_EQ(compat_host_bt(tag), tag);
    EXPECT_EQ(ppu_guest_callstack(tag), tag);
    int* depth = ps3_ppu_dispatch_depth_slot();
    EXPECT_EQ(*depth, 0);
}

}  // namespace
