/*
 * Calls guest firmware functions by NID through ps3_hle_call and checks which handler runs, what
 * the caller finds in its registers and TOC save slot afterwards, and what the diagnostics print
 * to stderr. Handlers append a word to g_events, so one comparison covers both the choice of
 * handler and the order of calls. The fixture empties the handler table around each test, because
 * table, module exports and pump hook are shared by the whole process. Tests of diagnostics with
 * process-wide counts ask for a fresh process and set their switch before the first dispatch.
 */
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/prx_exports.h"

namespace {

constexpr uint32_t kStack = 0x0FEFF000;   // r1 of the calling frame
// The slot is addressed from the caller's r1, here 0x0FEFF000 + 40 = 0x0FEFF028. A test that gives
// its context another r1 has to look at that r1 + 40 instead.
constexpr uint32_t kSlot = kStack + 40;   // its TOC save slot
constexpr uint64_t kToc = 0x6BF858;
constexpr uint32_t kNid = 0x11223344;

std::vector<std::string> g_events;

// A caller's context with every register zero except the few the dispatcher reads. It adds no
// fields, so it can be passed wherever a ppu_context pointer is expected.
struct Ctx : ppu_context {
    Ctx() {
        // The clearing has to come before the assignments below, which it would otherwise wipe
        // out.
        memset(static_cast<ppu_context*>(this), 0, sizeof(ppu_context));
        gpr[1] = kStack;
        gpr[2] = kToc;
        tid = 1;
        lr = 0x1234;
    }
};

uint64_t g_args[8];
// Keeps all eight arguments for the test to compare. The result has bits set in its upper half, so
// a dispatcher that cut it to 32 bits would be noticed.
uint64_t record_args(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h) {
    uint64_t v[8] = {a, b, c, d, e, f, g, h};
    memcpy(g_args, v, sizeof v);
    g_events.push_back("plain");
    return 0xFFFFFFFF80010002ull;
}
uint64_t plain_7(PS3_HLE_PARAMS) {
    g_events.push_back("plain7");
    return 7;
}
void ctx_9(ppu_context* ctx) {
    g_events.push_back("ctx9");
    ctx->gpr[3] = 9;
}
void ctx_second(ppu_context* ctx) {
    g_events.push_back("second");
    ctx->gpr[3] = 2;
}

class HleDispatch : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        ps3_hle_reset();
        g_events.clear();
        // The pattern differs from kToc, so a kToc found in the slot later was written during this
        // test and is not left from an earlier one.
        kt::poke64(kSlot, 0x5A5A5A5A5A5A5A5Aull);
    }
    void TearDown() override {
        ps3_hle_reset();
        prx_exports_reset();
        // The hook is a plain global: left set, it would add "pump" to the events of later tests.
        g_hle_pump_hook = nullptr;
    }
};

TEST_F(HleDispatch, ContextRowRunsInsteadOfThePlainRowOfTheSameNid) {
    ps3_hle_register(kNid, "plain", plain_7);
    ps3_hle_register_ctx(kNid, "ctx", ctx_9);
    // A second context row for the same NID. Only "ctx9" is expected, so the first context row
    // wins, and it also beats the plain row registered before it.
    ps3_hle_register_ctx(kNid, "second", ctx_second);
    Ctx c;
    ps3_hle_call(kNid, &c);
    EXPECT_EQ(c.gpr[3], 9u);
    EXPECT_EQ(g_events, std::vector<std::string>{"ctx9"});
}

TEST_F(HleDispatch, PlainHandlerGetsR3ToR10AndItsWholeResultReachesR3) {
    ps3_hle_register(kNid, "args", record_args);
    // Among plain rows of one NID the first registered is also the one that runs; "plain7" must
    // not appear.
    ps3_hle_register(kNid, "later", plain_7);
    Ctx c;
    // Both halves of each register carry its number, for example r3 = 0x300000003, so a swapped
    // register and a lost upper half both show up.
    for (int i = 3; i <= 10; i++) c.gpr[i] = 0x100000000ull * i + i;
    c.gpr[11] = 0xBAD;
    ps3_hle_call(kNid, &c);
    for (int i = 0; i < 8; i++) EXPECT_EQ(g_args[i], 0x100000000ull * (i + 3) + (i + 3)) << "r" << i + 3;
    EXPECT_EQ(c.gpr[3], 0xFFFFFFFF80010002ull);
    EXPECT_EQ(g_events, std::vector<std::string>{"plain"});
}

// Notes whether the slot was filled before the call, then damages r2, r1 and the slot. Moving r1
// matters: a dispatcher that worked out the slot from r1 after the handler would write 0x200 bytes
// too low and leave 0xBEEF in kSlot.
void clobber_toc(ppu_context* ctx) {
    // The TOC save slot already holds the caller's r2 when the handler runs.
    g_events.push_back(kt::peek64(kSlot) == kToc ? "spilled" : "not spilled");
    ctx->gpr[2] = 0xDEAD;
    ctx->gpr[1] -= 0x200;
    kt::poke64(kSlot, 0xBEEF);
    ctx->gpr[3] = 1;
}

TEST_F(HleDispatch, R2AndItsSaveSlotSurviveAHandlerThatChangesThem) {
    ps3_hle_register_ctx(kNid, "clobber", clobber_toc);
    Ctx c;
    ps3_hle_call(kNid, &c);
    EXPECT_EQ(g_events, std::vector<std::string>{"spilled"});
    EXPECT_EQ(c.gpr[2], kToc);
    EXPECT_EQ(kt::peek64(kSlot), kToc);
    EXPECT_EQ(c.gpr[1], kStack - 0x200u);  // only r2 is the dispatcher's to restore
}

// Damages the same two places as clobber_toc but leaves by exception, so code placed after the
// handler call in the dispatcher is not reached.
void throws(ppu_context* ctx) {
    ctx->gpr[2] = 0xDEAD;
    kt::poke64(kSlot, 0xBEEF);
    throw std::runtime_error("thread exit");
}

TEST_F(HleDispatch, R2AndItsSaveSlotAreRestoredWhenAHandlerThrows) {
    ps3_hle_register_ctx(kNid, "throws", throws);
    Ctx c;
    // The exception must travel through the dispatcher to its caller, with r2 and the slot put
    // right on the way out.
    EXPECT_THROW(ps3_hle_call(kNid, &c), std::runtime_error);
    EXPECT_EQ(c.gpr[2], kToc);
    EXPECT_EQ(kt::peek64(kSlot), kToc);
}

TEST_F(HleDispatch, WithoutSpillTheSlotIsWrittenOnlyAfterTheHandler) {
    KT_NEEDS_FRESH_PROCESS("FLOW_NOSPILL");
    kt::set_switch("FLOW_NOSPILL", "1");
    ps3_hle_register_ctx(kNid, "clobber", clobber_toc);
    Ctx c;
    ps3_hle_call(kNid, &c);
    // During the handler the slot still holds the pattern from SetUp; the kToc checked next can
    // therefore only come from the write after the handler.
    EXPECT_EQ(g_events, std::vector<std::string>{"not spilled"});
    EXPECT_EQ(kt::peek64(kSlot), kToc);
    EXPECT_EQ(c.gpr[2], kToc);
}

int test_pump(int arg) {
    g_events.push_back("pump");
    return arg;
}

TEST_F(HleDispatch, PumpRunsBeforeEveryFirmwareFunctionResolvedOrNot) {
    g_hle_pump_hook = test_pump;
    ps3_hle_register_ctx(kNid, "ctx", ctx_9);
    ps3_hle_register(kNid + 1, "plain", plain_7);
    Ctx c;
    kt::StdCapture err(2);
    ps3_hle_call(kNid, &c);
    ps3_hle_call(kNid + 1, &c);
    // No row exists for kNid + 2, so this call adds a third "pump" with no handler entry after it.
    ps3_hle_call(kNid + 2, &c);
    EXPECT_EQ(g_events, (std::vector<std::string>{"pump", "ctx9", "pump", "plain7", "pump"}));
}

// Makes 45 calls and expects 40 lines. The NIDs cycle through three values, so the limit is shown
// to be one count shared by all NIDs rather than one for each.
TEST_F(HleDispatch, UnresolvedNidAnswersZeroAndIsReportedFortyTimesInAll) {
    KT_NEEDS_FRESH_PROCESS("the first 40 unresolved-NID reports");
    ps3_hle_register(kNid, "null handler", nullptr);
    Ctx c;
    kt::StdCapture err(2);
    for (uint32_t i = 0; i < 45; i++) {
        // A nonzero r3 before each call proves that the zero is written by the dispatcher and not
        // just left over.
        c.gpr[3] = 0x1234;
        // The last call uses the row registered with a null handler: it must answer zero like a
        // missing row instead of jumping to null.
        ps3_hle_call(i == 44 ? kNid : 0xC0DE0000 + i % 3, &c);
        ASSERT_EQ(c.gpr[3], 0u) << i;
    }
    std::string want;
    for (uint32_t i = 0; i < 40; i++) {
        char line[64];
        snprintf(line, sizeof line, "[hle] unresolved NID 0x%08X\n", 0xC0DE0000 + i % 3);
        want += line;
    }
    EXPECT_EQ(err.take(), want);
    EXPECT_EQ(c.gpr[2], kToc);
    EXPECT_EQ(kt::peek64(kSlot), kToc);
}

constexpr uint32_t kModBase = 0x00A00000;
constexpr uint32_t kModCode = 0x00A00100;
constexpr uint32_t kModToc = 0x00A08000;
uint64_t g_seen_r1, g_seen_r2;

// Saves the r1 and r2 in force inside the module, since the dispatcher puts the caller's values
// back before the test can look.
void module_export(ppu_context* ctx) {
    g_events.push_back("module");
    g_seen_r1 = ctx->gpr[1];
    g_seen_r2 = ctx->gpr[2];
    ctx->gpr[3] = 0x55;
}

TEST_F(HleDispatch, ExportOfALoadedGuestModuleIsServedFirst) {
    ps3_hle_register(kNid, "plain", plain_7);
    ps3_hle_register_ctx(kNid, "ctx", ctx_9);
    // The module's export is a descriptor {code, toc} at offset 0x40.
    uint8_t image[0x100] = {};
    // Guest memory is big-endian, so both words are swapped before they go into the image.
    uint32_t opd[2] = {vm_bswap32(kModCode), vm_bswap32(kModToc)};
    memcpy(image + 0x40, opd, sizeof opd);
    prx_module_func funcs[] = {{kModCode, 0, module_export, "func_00A00100"}};
    // The export names the descriptor, not the code: it resolves to 0x00A00040, where the
    // dispatcher finds the code address 0x00A00100 and the module's TOC. The function is then
    // found by that code address, which is why the module lists it with the same one.
    prx_module_export exports[] = {{kNid, 0x40}};
    prx_module mod = {"libtest", kModBase, image, sizeof image, funcs, 1, exports, 1};
    kt::StdCapture err(2);
    ASSERT_EQ(prx_load_module(&mod, ppu_register_function).ok, 1u);
    Ctx c;
    c.gpr[1] = kStack + 8;  // not 16-aligned: the module's frame is rounded down
    // With r1 moved by 8 the save slot moves too, to kStack + 48. Clearing it makes the final kToc
    // check meaningful.
    kt::poke64(kStack + 8 + 40, 0);
    ps3_hle_call(kNid, &c);
    // Discards the loader's message, which is not under test here.
    err.take();
    EXPECT_EQ(g_events, std::vector<std::string>{"module"});
    EXPECT_EQ(c.gpr[3], 0x55u);
    EXPECT_EQ(g_seen_r2, kModToc);
    // 0x0FEFF008 rounded down to 16 is 0x0FEFF000, and 4096 below that is 0x0FEFE000. The caller
    // still gets its unrounded r1 back.
    EXPECT_EQ(g_seen_r1, kStack - 4096u);
    EXPECT_EQ(c.gpr[1], kStack + 8u);
    EXPECT_EQ(c.gpr[2], kToc);
    EXPECT_EQ(c.ctr, kModCode);
    EXPECT_EQ(kt::peek64(kStack + 8 + 40), kToc);
}

TEST_F(HleDispatch, TraceShowsTheFirstNCallsOfTheProcess) {
    KT_NEEDS_FRESH_PROCESS("PS3_HLE_TRACE");
    kt::set_switch("PS3_HLE_TRACE", "3");
    ps3_hle_register(kNid, "plain", plain_7);
    Ctx c;
    kt::StdCapture err(2);
    for (uint32_t i = 0; i < 5; i++) {
        // Set again on each pass because the handler leaves 7 in r3. The trace must therefore
        // print the value from before the call.
        c.gpr[3] = i;
        // Only the low 32 bits are printed, so this appears as r4=0x00000004.
        c.gpr[4] = 0x100000004ull;
        c.gpr[5] = 5;
        ps3_hle_call(kNid, &c);
    }
    EXPECT_EQ(err.take(),
              "[HLETRACE] nid=0x11223344 r3=0x00000000 r4=0x00000004 r5=0x00000005 lr=0x00001234\n"
              "[HLETRACE] nid=0x11223344 r3=0x00000001 r4=0x00000004 r5=0x00000005 lr=0x00001234\n"
              "[HLETRACE] nid=0x11223344 r3=0x00000002 r4=0x00000004 r5=0x00000005 lr=0x00001234\n");
}

TEST_F(HleDispatch, ArgumentTraceOfOneNidStopsAfterSixLines) {
    KT_NEEDS_FRESH_PROCESS("PS3_HLE_ARGS");
    kt::set_switch("PS3_HLE_ARGS", "11223344");
    ps3_hle_register(kNid, "plain", plain_7);
    ps3_hle_register(kNid + 1, "other", plain_7);
    Ctx c;
    for (int i = 3; i <= 10; i++) c.gpr[i] = i;
    kt::StdCapture err(2);
    for (int i = 0; i < 8; i++) {
        // Calls to the other NID must neither print a line nor use up one of the six.
        ps3_hle_call(kNid + 1, &c);
        // Both handlers return 7 in r3, so the argument is restored before the traced call.
        c.gpr[3] = 3;
        ps3_hle_call(kNid, &c);
    }
    std::string line =
        "[hle-args] nid=0x11223344 r3=0x00000003 r4=0x00000004 r5=0x00000005 r6=0x00000006 r7=0x00000007 "
        "r8=0x00000008 r9=0x00000009 r10=0x0000000A lr=0x00001234\n";
    std::string want;
    for (int i = 0; i < 6; i++) want += line;
    EXPECT_EQ(err.take(), want);
}

TEST_F(HleDispatch, ExitChainOnlyForANonZeroCodeOrWhenAsked) {
    // With plain_7 in the exit row the call returns, and the test process goes on.
    ps3_hle_register(PS3_NID_SYS_PROCESS_EXIT, "sys_process_exit", plain_7);
    // Stack words: a code pointer twice, a data word, a library pointer, the
    // one excluded word and another code pointer; zeros above.
    uint32_t words[] = {0x00012340, 0x00012340, 0x40000000, 0x30012520, 0x008969A8, 0x00554488};
    // Clears 0x3000 bytes upwards from r1, so that leftovers from other tests cannot appear as
    // code pointers in the chain.
    for (uint32_t a = kStack; a < kStack + 0x3000; a += 4) kt::poke32(a, 0);
    for (uint32_t i = 0; i < 6; i++) kt::poke32(kStack + 4 * i, words[i]);
    auto exit_call = [](uint32_t code) {
        kt::poke64(kSlot, 0);  // keep the previous call's TOC spill out of the scan
        Ctx c;
        c.gpr[3] = code;
        ps3_hle_call(PS3_NID_SYS_PROCESS_EXIT, &c);
    };
    // Of the six words three remain: the repeated 00012340 is listed once, and the data word
    // 40000000 and the excluded 008969A8 are left out.
    const char* chain = "[exit-chain] codeptrs: 00012340 30012520 00554488\n";
    kt::StdCapture err(2);
    // Removes a value inherited from the environment, which would make the exit with code 0 print
    // as well.
    unsetenv("PS3_EXIT_CHAIN");
    exit_call(0);
    EXPECT_EQ(err.take(), "");
    kt::StdCapture err2(2);
    exit_call(0x2A);
    // Set between two calls of one process and expected to work at once, so the variable has to be
    // read at each exit and not cached.
    setenv("PS3_EXIT_CHAIN", "1", 1);
    exit_call(0);
    unsetenv("PS3_EXIT_CHAIN");
    EXPECT_EQ(err2.take(), std::string("[exit-chain] code=0x2A lr=0x00001234 sp=0x0FEFF000\n") + chain +
                               "[exit-chain] code=0x0 lr=0x00001234 sp=0x0FEFF000\n" + chain);
}

uint64_t returns_r3(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return r3; }

TEST_F(HleDispatch, PointerCheckFlagsResultsThatLookLikeHostPointers) {
    KT_NEEDS_FRESH_PROCESS("PS3_HLE_PTRCHECK");
    kt::set_switch("PS3_HLE_PTRCHECK", "");
    ps3_hle_register(kNid, "returns_r3", returns_r3);
    Ctx c;
    kt::StdCapture err(2);
    // 0x0FFFFFFF lies just under the flagged range and 0x10000000 is its first value; the two
    // 0x8002xxxx and 0x8001xxxx results pass unflagged. The last value is judged and printed by
    // its low half, 0x12345678, while r3 keeps all 64 bits.
    for (uint64_t v : {0x10000000ull, 0x80010002ull, 0x80020001ull, 0x0FFFFFFFull, 0x7FFF12345678ull}) {
        c.gpr[3] = v;
        ps3_hle_call(kNid, &c);
        EXPECT_EQ(c.gpr[3], v);
    }
    EXPECT_EQ(err.take(),
              "[PTRLEAK] NID 0x11223344 returns_r3 returned 0x10000000 (out-of-guest-RAM host ptr?)\n"
              "[PTRLEAK] NID 0x11223344 returns_r3 returned 0x12345678 (out-of-guest-RAM host ptr?)\n");
}

uint64_t g_fake_us;
uint64_t fake_clock() { return g_fake_us; }

TEST_F(HleDispatch, TopReportListsTheBusiestPlainRowsOncePerPeriod) {
    KT_NEEDS_FRESH_PROCESS("PS3_HLE_TOP");
    kt::set_switch("PS3_HLE_TOP", "2");
    // A clock the test moves by hand makes the end of the period exact to the microsecond.
    g_hle_clock_us = fake_clock;
    g_fake_us = 1000;
    const char* names[] = {"rare", "busy", "middle", "tied"};
    for (uint32_t i = 0; i < 4; i++) ps3_hle_register(kNid + i, names[i], plain_7);
    ps3_hle_register_ctx(kNid + 9, "ctx rows are not counted", ctx_9);
    Ctx c;
    kt::StdCapture err(2);
    ps3_hle_call(kNid, &c);  // stores the first report time
    for (int i = 0; i < 5; i++) ps3_hle_call(kNid + 1, &c);
    c.tid = 7;
    c.lr = 0xABC;
    for (int i = 0; i < 3; i++) ps3_hle_call(kNid + 2, &c);
    ps3_hle_call(kNid + 3, &c);
    ps3_hle_call(kNid + 9, &c);
    // One microsecond short of the two seconds since the first call, so the next call is counted
    // but prints nothing.
    g_fake_us += 1999999;
    ps3_hle_call(kNid + 3, &c);  // not yet a whole period
    EXPECT_EQ(err.take(), "");
    kt::StdCapture err2(2);
    g_fake_us += 1;
    // This call completes the period and is itself in the report: "tied" reaches 3 through the two
    // earlier calls and this one. Equal counts list "middle" first, as registered.
    ps3_hle_call(kNid + 3, &c);
    ps3_hle_call(kNid + 1, &c);  // counts start again
    auto line = [](unsigned n, const char* name, unsigned tid, unsigned lr) {
        char b[128];
        snprintf(b, sizeof b, "  %8u  %-36s tid=%-3u lr=0x%08X\n", n, name, tid, lr);
        return std::string(b);
    };
    EXPECT_EQ(err2.take(), "--- HLE calls (last 2s) ---\n" + line(5, "busy", 1, 0x1234) +
                               line(3, "middle", 7, 0xABC) + line(3, "tied", 7, 0xABC) + line(1, "rare", 1, 0x1234));
    // Compares the helper with literal text, so that the column widths do not rest on a format
    // string alone: two spaces, eight columns for the count, two spaces, then the name.
    EXPECT_EQ(line(5, "busy", 1, 0x1234).substr(0, 16), "         5  busy");
}

uint64_t quiet(PS3_HLE_PARAMS) { return 3; }

// Several guest threads in the dispatcher at once, with the shared
// diagnostics on: their counters and statistics must not race.
TEST_F(HleDispatch, ConcurrentCallersShareTheDiagnosticsSafely) {
    KT_NEEDS_FRESH_PROCESS("PS3_HLE_TOP and PS3_HLE_TRACE");
    kt::set_switch("PS3_HLE_TOP", "1");
    kt::set_switch("PS3_HLE_TRACE", "100");
    ps3_hle_register(kNid, "quiet", quiet);
    kt::StdCapture err(2);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++)
        threads.emplace_back([t] {
            Ctx c;
            // Each thread gets a stack 0x1000 below the previous one, so their TOC save slots are
            // separate and only the dispatcher's own state is shared.
            c.gpr[1] = kStack - 0x1000 * (t + 1);
            c.tid = t + 2;
            // Alternates between the registered NID and one without a row, so the unresolved path
            // runs concurrently too.
            for (int i = 0; i < 2000; i++) ps3_hle_call(kNid + i % 2, &c);
            EXPECT_EQ(c.gpr[2], kToc);
        });
    for (auto& th : threads) th.join();
    std::string out = err.take();
    size_t lines = 0;
    // Counts by tag because reports and unresolved-NID lines share the captured output. All 8000
    // calls together may give just 100 trace lines.
    for (size_t at = 0; (at = out.find("[HLETRACE]", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 100u);
}

}  // namespace
