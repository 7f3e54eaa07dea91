// The SPU interpreter: decoding against the assembler's table, its edge
// cases, the interrupt flags of indirect branches, the hand-back rules, the
// receive-event stop, the taskset entry, the call trace, and live code
// handed over by the branch resolver and its stepper.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_float.h"
#include "runtime/spu/spu_interp.h"
#include "spu_kit.h"
#include "text.h"

namespace {

TEST(SpuInterp, TheDecoderAndTheAssemblerAgreeOnEveryMnemonic) {
    // The fixed seed gives the same operand bits on each run, so a failing word can be reproduced.
    std::mt19937 rng(7);
    std::set<std::string> assembled;
    for (size_t i = 0; i < spu_asm_mnemonic_count(); i++) {
        uint32_t word, mask;
        const char* name = spu_asm_mnemonic(i, &word, &mask);
        assembled.insert(name);
        for (int k = 0; k < 8; k++) {
            // Round 0 tries the bare opcode. The other seven fill in random bits, limited to the
            // mask so that they can't turn the word into another instruction.
            uint32_t w = word | (k ? (uint32_t)rng() & mask : 0);
            int op = spu_decode(w);
            EXPECT_STREQ(spu_op_name[op], name) << std::hex << "word 0x" << w;
        }
    }
    // This is the reverse direction: each decoder op must be known to the assembler. Op 0 is left
    // out because it stands for words that don't decode, and the size check then rules out
    // assembler names the decoder lacks.
    for (int op = 1; op < SPU_OP_COUNT; op++) EXPECT_EQ(assembled.count(spu_op_name[op]), 1u) << spu_op_name[op];
    EXPECT_EQ(assembled.size(), (size_t)SPU_OP_COUNT - 1);
    EXPECT_STREQ(spu_op_name[0], ".word");
    // Each decoder answers only for its own forms.
    EXPECT_EQ(spu_dec_ri10(0x1C000000), (int)SPU_OP_ai);
    // A word of another form gives 0 from a form's own decoder, which is also the number of the
    // undecodable op.
    EXPECT_EQ(spu_dec_ri10(0x18000000), 0);
    EXPECT_EQ(spu_dec_rr(0x0F200000), 0);  // rotmi is RI7
    EXPECT_EQ(spu_dec_ri7(0x0F200000), (int)SPU_OP_rotmi);
    EXPECT_EQ(spu_decode(0x00800000), (int)SPU_OP_word);
}

// The body can be empty: the interpreter has to return before the registered address, so what
// matters is that an entry exists there.
void handback(spu_context*) {}

// One run and what it must leave behind. The result is the stop code for a stop, the LS address
// for a hand-back, 0x1000 for a taken halt-if and 0 for an undecodable word. Status is 1 when
// handed back, 2 when stopped and 4 after a halt or fault. A stop moves pc past itself, while a
// halt or fault leaves it on the instruction.
struct interp_case {
    const char* what;
    const char* text;
    int32_t image;
    // Zero means no stop PC: several cases start at LS 0 with a zero here and still run.
    uint32_t stop_pc;
    // Runs after the program is loaded and before the first instruction; it may be null.
    std::function<void(spu_context*)> setup;
    uint32_t result;
    int32_t status;
    uint32_t pc;
    std::function<void(spu_context*)> check;
};

// Doubleword d occupies lanes 2d and 2d + 1, high word first, so the value is split by hand and
// not copied as a host 64-bit integer.
void set_dw(spu_context* ctx, uint32_t r, int d, uint64_t v) {
    ctx->gpr[r][2 * d] = (uint32_t)(v >> 32);
    ctx->gpr[r][2 * d + 1] = (uint32_t)v;
}
uint64_t get_dw(const spu_context* ctx, uint32_t r, int d) {
    return (uint64_t)ctx->gpr[r][2 * d] << 32 | ctx->gpr[r][2 * d + 1];
}

TEST(SpuInterp, EdgeCases) {
    // The region belongs to image 3. The same branch to 0x108 therefore hands back in image 3,
    // with $3 still 1, but under image -1 runs on to the stop at 0x10C, with $3 set to 9.
    kt::spu_register_regions(3, {{0x108, handback}});
    const interp_case cases[] = {
        {"an undecodable word faults in place", ".word 0x00800000\n", 3, 0, nullptr, 0, 4, 0x000, nullptr},
        {"word 0 is stop 0", ".word 0\n", 3, 0, nullptr, 0, 2, 0x004, nullptr},
        {"stopd stops with 0x3FFF", "stopd\n", 3, 0, nullptr, 0x3FFF, 2, 0x004, nullptr},
        {"a taken heqi halts in place", "il $3, 5\nheqi $3, 5\n", 3, 0, nullptr, 0x1000, 4, 0x004,
         [](spu_context* c) { EXPECT_EQ(c->stop_code, 0x1000u); }},
        {"heqi not taken goes on", "il $3, 4\nheqi $3, 5\nstop 7\n", 3, 0, nullptr, 7, 2, 0x00C, nullptr},
        {"shufb's constant selectors", "shufb $5, $2, $3, $4\nstop 1\n", 3, 0,
         [](spu_context* c) {
             c->gpr[2][0] = 0x00112233;
             c->gpr[3][0] = 0x44556677;
             // Selectors 0x80 to 0xBF give 0x00, 0xC0 to 0xDF give 0xFF and 0xE0 to 0xFF give
             // 0x80. Smaller ones index the 32 bytes of $2 followed by $3, so 0x10 picks 0x44.
             c->gpr[4][0] = 0xE0C08010;  // 0x80, 0xFF, 0x00, byte 0 of $3
             // 0xBF and 0xDF are the last selectors of their ranges, which checks the upper bounds
             // as the word above checks the lower ones.
             c->gpr[4][1] = 0x0103BFDF;  // bytes 1 and 3 of $2, 0x00, 0xFF
         },
         1, 2, 0x008,
         [](spu_context* c) {
             EXPECT_EQ(c->gpr[5][0], 0x80FF0044u);
             EXPECT_EQ(c->gpr[5][1], 0x113300FFu);
         }},
        {"dfa of a signalling NaN is the default NaN", "dfa $4, $2, $3\nstop 1\n", 3, 0,
         [](spu_context* c) {
             // The exponent is all ones, the quiet bit is clear and the payload is 1. Neither that
             // payload nor the 1.0 in $3 shows in the result, 0x7FF8000000000000.
             set_dw(c, 2, 0, 0x7FF0000000000001ull);
             set_dw(c, 3, 0, 0x3FF0000000000000ull);
         },
         1, 2, 0x008, [](spu_context* c) { EXPECT_EQ(get_dw(c, 4, 0), 0x7FF8000000000000ull); }},
        {"fesd of exponent-0 words", "fesd $4, $2\nstop 1\n", 3, 0,
         [](spu_context* c) {
             // fesd reads words 0 and 2. A non-zero fraction with exponent 0 becomes +0 and loses
             // its sign, while the true negative zero in word 2 keeps it.
             c->gpr[2][0] = 0x80000001;
             c->gpr[2][2] = 0x80000000;
         },
         1, 2, 0x008,
         [](spu_context* c) {
             EXPECT_EQ(get_dw(c, 4, 0), 0u);
             EXPECT_EQ(get_dw(c, 4, 1), 0x8000000000000000ull);
         }},
        {"a branch to a registered function hands back before it", ".org 0x100\nil $3, 1\nbr 0x108\nil $3, 9\n",
         3, 0, nullptr, 0x108, 1, 0x108, [](spu_context* c) { EXPECT_EQ(c->gpr[3][0], 1u); }},
        {"an interpreted job runs past registered functions",
         ".org 0x100\nil $3, 1\nbr 0x108\nil $3, 9\nstop 0x55\n", -1, 0, nullptr, 0x55, 2, 0x110,
         [](spu_context* c) { EXPECT_EQ(c->gpr[3][0], 9u); }},
        {"a stop PC equal to the start returns at once", ".org 0x100\nil $3, 1\nstop 2\n", 3, 0x100, nullptr, 0x100,
         1, 0x100, [](spu_context* c) { EXPECT_EQ(c->gpr[3][0], 0u); }},
        {"the stop PC hands back mid-run", ".org 0x100\nil $3, 1\nil $4, 2\nstop 2\n", 3, 0x104, nullptr, 0x104, 1,
         0x104, [](spu_context* c) { EXPECT_EQ(c->gpr[4][0], 0u); }},
    };
    for (const interp_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = kt::new_spu_context(c.image);
        spu_asm_program p = kt::spu_assemble(c.text);
        kt::spu_load(ctx.get(), p);
        if (c.setup) c.setup(ctx.get());
        kt::StdCapture err(2);
        uint32_t result = spu_interp_run_until(ctx.get(), p.entry, c.stop_pc);
        std::string text = err.take();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ctx->status, c.status);
        EXPECT_EQ(ctx->pc, c.pc);
        if (c.check) c.check(ctx.get());
        // The undecodable word is the one case that prints. Stops, halts and hand-backs must stay
        // silent.
        if (std::string(c.text) == ".word 0x00800000\n")
            EXPECT_EQ(text, "[spu_interp] unimplemented op '.word' (0x00800000) at LS 0x00000\n");
        else
            EXPECT_EQ(text, "");
    }
}

// Each row runs a single instruction at 0x100, so pc ends at 0x2000 if the branch is taken and at
// 0x104 if not. A conditional branch that isn't taken must leave the interrupt flag alone even
// when it carries the D or E bit.
TEST(SpuInterp, EveryIndirectBranchHonoursTheInterruptFlags) {
    struct {
        const char* text;
        bool taken;
        uint32_t int_enabled;
    } cases[] = {
        {"bie $2", true, 1},          {"bid $2", true, 0},          {"bisle $5, $2", true, 1},
        {"bisld $5, $2", true, 0},    {"bize $6, $2", true, 1},     {"binzd $7, $2", true, 0},
        {"bihze $6, $2", true, 1},    {"bihnzd $7, $2", true, 0},   {"irete", true, 1},
        {"iretd", true, 0},           {"bisledd $5, $2", true, 0},  {"bislede $5, $2", true, 1},
        {"bize $7, $2", false, 9},    {"binzd $6, $2", false, 9},   {"bi $2", true, 9},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ctx = kt::new_spu_context(-1);
        kt::spu_load(ctx.get(), kt::spu_assemble(std::string(".org 0x100\n") + c.text + "\n"));
        ctx->gpr[2][0] = 0x2000;
        // The irete and iretd rows take their target from srr0 and the others from $2; both hold
        // 0x2000, so one expected pc serves all rows.
        ctx->srr0 = 0x2000;
        ctx->gpr[7][0] = 1;  // $6 zero, $7 non-zero
        // The 1 sits in the low half of the preferred word, so the halfword tests of $7 see
        // non-zero as well.
        ctx->event_status = 1;
        // bisled branches when an unmasked event is pending, which takes a bit set in both status
        // and mask.
        ctx->event_mask = 1;
        // Nine is neither 0 nor 1, so it shows that a row left the flag untouched.
        ctx->int_enabled = 9;
        ctx->pc = 0x100;
        EXPECT_EQ(spu_step(ctx.get()), 0);
        EXPECT_EQ(ctx->pc, c.taken ? 0x2000u : 0x104u);
        EXPECT_EQ(ctx->int_enabled, c.int_enabled);
    }
}

TEST(SpuInterp, LinksWriteThePreferredWordAndCallsAreTraced) {
    kt::set_switch("SPU_CALLTRACE", "");
    auto ctx = kt::new_spu_context(-1);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x100\n"
                                             "brsl $0, f\n"
                                             "brasl $0, 0x300\n"
                                             "heqi $0, 0x108\n"
                                             "f: bi $0\n"
                                             ".org 0x300\n"
                                             "bisl $8, $0\n"));
    // Filling $0 with ones makes it visible that a link clears the three other words.
    for (int i = 0; i < 4; i++) ctx->gpr[0][i] = 0xFFFFFFFF;
    kt::StdCapture err(2);
    // The path is brsl at 0x100, bi at 0x10C, brasl at 0x104, bisl at 0x300 and then heqi at
    // 0x108. The second link is 0x108, which both sends bisl back there and makes the heqi halt.
    // That is five steps. The trace lists the brsl and the brasl, but not the bi or the bisl.
    EXPECT_EQ(spu_interp_run(ctx.get(), 0x100), 0x1000u);
    EXPECT_EQ(ctx->pc, 0x108u);
    EXPECT_EQ(ctx->gpr[8][0], 0x304u);
    for (int i = 1; i < 4; i++) EXPECT_EQ(ctx->gpr[0][i], 0u) << i;
    EXPECT_EQ(err.take(),
              "[SPU-TRACE] halt at LS 0x00108; last 32 calls (from->to):\n"
              "   0x00100 -> 0x0010C\n"
              "   0x00104 -> 0x00300\n");
    EXPECT_EQ(g_spu_interp_steps, 5u);
    EXPECT_EQ(g_spu_interp_last_pc, 0x108u);
}

TEST(SpuInterp, IretRestoresTheInterruptSnapshotAtItsTarget) {
    auto ctx = kt::new_spu_context(-1);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x100\niret\n"));
    ctx->srr0 = 0x400;
    // The snapshot is marked as saved and its irq_pc equals the iret's target. The single step
    // then both branches and puts the saved registers back, so $3 goes from 0x99 to 0x33, and the
    // saved mark is cleared to keep the snapshot from being used twice.
    ctx->irq_saved = 1;
    ctx->irq_pc = 0x400;
    ctx->irq_regs[3][0] = 0x33;
    ctx->gpr[3][0] = 0x99;
    ctx->pc = 0x100;
    EXPECT_EQ(spu_step(ctx.get()), 0);
    EXPECT_EQ(ctx->pc, 0x400u);
    EXPECT_EQ(ctx->gpr[3][0], 0x33u);
    EXPECT_EQ(ctx->irq_saved, 0u);
}

TEST(SpuInterp, AReceiveStopTakesThePendingEvent) {
    auto ctx = kt::new_spu_context(-1);
    kt::spu_load(ctx.get(), kt::spu_assemble("stop 0x110\nstop 0x2\n"));
    // The receive stop consumes this mailbox word as well as the event, so both must be gone
    // afterwards.
    spu_ring_push(&ctx->out_mbox, 0x77);
    g_spu_pending_evt = {0x11, 0x22, 0x33};
    g_spu_pending_evt_valid = 1;
    // The run passes the 0x110 and ends at the second stop. The reply is four words, a zero status
    // followed by the event's values, with the read position at its start.
    EXPECT_EQ(spu_interp_run(ctx.get(), 0), 0x2u);
    EXPECT_EQ(ctx->svc_reply[0], 0u);
    EXPECT_EQ(ctx->svc_reply[1], 0x11u);
    EXPECT_EQ(ctx->svc_reply[3], 0x33u);
    EXPECT_EQ(ctx->svc_reply_count, 4);
    EXPECT_EQ(ctx->svc_reply_pos, 0);
    EXPECT_EQ(ctx->out_mbox.count, 0u);
    EXPECT_EQ(g_spu_pending_evt_valid, 0u);
    // Nothing pending: the stop ends the run.
    EXPECT_EQ(spu_interp_run(ctx.get(), 0), 0x110u);
    EXPECT_EQ(ctx->status, 2);
}

TEST(SpuInterp, TheTasksetEntryIsServedInTheHost) {
    auto ctx = kt::new_spu_context(2);
    ctx->pm_mode = 1;
    // The word at 0x27C4 holds the address that the brsl calls. No code is loaded at 0xA70, and a
    // zero word there would end the run as stop 0. Reaching stop 3 at 0x104 shows that the host
    // served the call and returned to the link.
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x27C4\n.word 0xA70\n.org 0x100\nbrsl $0, 0xA70\nstop 3\n"));
    ctx->gpr[3][0] = 5;
    kt::StdCapture err(2);
    EXPECT_EQ(spu_interp_run_until(ctx.get(), 0x100, 0), 3u);
    EXPECT_EQ(ctx->gpr[3][0], 0u);
    EXPECT_EQ(ctx->image_id, 2);
    EXPECT_NE(err.take().find("[spu] SPURS taskset syscall num=5 (raw=0x5 args=0x00000000) image=22"),
              std::string::npos);
}

TEST(SpuInterp, DispatchAlternatesBetweenGeneratedCodeAndTheInterpreter) {
    // 0x100 interpreted, 0x200 generated (it sets r4 and jumps to 0x300),
    // 0x300 interpreted to a stop.
    kt::spu_register_regions(4, {{0x200, [](spu_context* c) {
                                      // Generated code leaves by setting pc; with no trampoline
                                      // queued, the dispatcher has to go on from that pc.
                                      c->gpr[4][0] = 44;
                                      c->pc = 0x300;
                                  }}});
    auto ctx = kt::new_spu_context(4);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x100\nil $3, 3\nbr 0x200\n.org 0x300\nai $5, $4, 1\nstop 9\n"));
    // One call covers all three stretches. The final 45 is the region's 44 plus the interpreted
    // ai, so it proves the order as well as the hand-overs.
    spu_dispatch(ctx.get(), 0x100);
    EXPECT_EQ(ctx->status, 2);
    EXPECT_EQ(ctx->stop_code, 9u);
    EXPECT_EQ(ctx->gpr[3][0], 3u);
    EXPECT_EQ(ctx->gpr[5][0], 45u);
}

// Live code: the resolver's hand-over for unlifted code and the stepper's.
void to_pc(spu_context* ctx) {
    // Acts like a generated indirect branch: it sets pc and queues the resolver, which the driver
    // runs once this returns. The target comes in $10 because a plain function pointer can't carry
    // one.
    ctx->pc = ctx->gpr[10][0];
    g_spu_trampoline_fn = spu_indirect_branch;
}
// Set by the registered region to the pc it was entered with.
uint32_t s_reached = 0;

TEST(SpuLiveCode, UnliftedCodeRunsAndHandsBackAtTheFirstRegisteredFunction) {
    KT_NEEDS_FRESH_PROCESS("SPU_INTERP_UNLIFTED");
    kt::set_switch("SPU_INTERP_UNLIFTED", "1");
    kt::spu_register_regions(3, {{0x20010, [](spu_context* c) { s_reached = c->pc; }}});
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x20000\nil $3, 7\nai $3, $3, 1\nbr 0x20010\n"));
    ctx->gpr[10][0] = 0x20000;
    kt::StdCapture err(2);
    // The interpreter sets $3 to 7, adds 1 and branches to 0x20010, where the registered region
    // takes over. That region doesn't stop, so status is still 1, and the result 0 means no halt
    // occurred.
    EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
    std::string text = err.take();
    EXPECT_NE(text.find("[spu] img=3 interpreting unlifted LS 0x20000 (runtime-loaded code)\n"), std::string::npos)
        << text;
    EXPECT_EQ(s_reached, 0x20010u);
    EXPECT_EQ(ctx->gpr[3][0], 8u);
    EXPECT_EQ(ctx->status, 1);
}

TEST(SpuLiveCode, AStopInInterpretedCodeEndsTheRunAsAStop) {
    KT_NEEDS_FRESH_PROCESS("SPU_INTERP_UNLIFTED");
    kt::set_switch("SPU_INTERP_UNLIFTED", "1");
    struct {
        const char* what;
        const char* text;
        uint32_t entry;
    } cases[] = {
        {"unlifted code", ".org 0x20000\nil $3, 7\nstop 0x177\n", 0x20000},
        // shufb is not in the stepper's set: the stepper hands over.
        {"the stepper's hand-over", ".org 0x1000\nshufb $5, $2, $3, $4\nil $3, 7\nstop 0x177\n", 0x1000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = kt::new_spu_context(3);
        kt::spu_load(ctx.get(), kt::spu_assemble(c.text));
        ctx->gpr[10][0] = c.entry;
        kt::StdCapture err(2);
        // A stop ends the run normally, with result 0 and status 2. The driver must not go on to
        // resolve another branch from the stopped context, which is what the search for
        // BRANCH-TO-0 checks.
        EXPECT_EQ(spu_run_with_halt(to_pc, ctx.get()), 0);
        std::string text = err.take();
        EXPECT_EQ(ctx->status, 2);
        EXPECT_EQ(ctx->stop_code, 0x177u);
        EXPECT_EQ(ctx->gpr[3][0], 7u);
        EXPECT_EQ(text.find("BRANCH-TO-0"), std::string::npos) << text;
    }
}

TEST(SpuLiveCode, AFaultOrARunThatDoesNotMoveIsAFailure) {
    auto ctx = kt::new_spu_context(3);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x1000\nil $3, 1\n.word 0x00800000\n"));
    kt::StdCapture err(2);
    // The il runs and the next word faults, so pc rests on 0x1004 and the 0 reports failure.
    EXPECT_EQ(spu_interpret_live_code(ctx.get(), 0x1000), 0);
    EXPECT_EQ(ctx->status, 4);
    EXPECT_EQ(ctx->pc, 0x1004u);
    // With the stop PC at the start no instruction runs. That counts as failure although status is
    // 1, because resolving the same address again would get no further. Status was 4 before this
    // call, so the call itself puts it back to 1.
    ctx->interp_stop_pc = 0x1000;
    EXPECT_EQ(spu_interpret_live_code(ctx.get(), 0x1000), 0);
    EXPECT_EQ(ctx->status, 1);
    EXPECT_EQ(g_spu_trampoline_fn, nullptr);
    // Now one instruction runs before the stop PC, which is progress and so a success.
    ctx->interp_stop_pc = 0x1004;
    EXPECT_EQ(spu_interpret_live_code(ctx.get(), 0x1000), 1) << "handed back at the stop PC";
    EXPECT_EQ(g_spu_trampoline_fn, nullptr);
    (void)err.take();
}

}  // namespace

namespace {

// The diagnostic switches (read once per process: one test each).
TEST(SpuInterpDiag, EveryTwoHundredFiftySixthRunIsCounted) {
    // The run counter lasts as long as the process, so earlier interpreted runs would shift the
    // points at which the lines appear.
    KT_NEEDS_FRESH_PROCESS("PS3_SPUSTAT");
    kt::set_switch("PS3_SPUSTAT", "");
    auto ctx = kt::new_spu_context(-1);
    kt::spu_load(ctx.get(), kt::spu_assemble("stop 1\n"));
    kt::StdCapture err(2);
    for (int i = 0; i < 512; i++) spu_interp_run(ctx.get(), 0);
    EXPECT_EQ(err.take(),
              "[SPUINTERP] 256 interpreted runs <-- slow path\n[SPUINTERP] 512 interpreted runs <-- slow path\n");
}

TEST(SpuInterpDiag, TracedRunsPrintTheirLastPcsAndObeyTheStepCap) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_SPU_TRACE and SPU_STEPCAP");
    kt::set_switch("COMPAT_SPU_TRACE", "2");
    // The cap is written in hex: 16 steps of a two-instruction loop make eight additions, hence $3
    // = 8. A capped run returns 0x2000.
    kt::set_switch("SPU_STEPCAP", "0x10");
    auto ctx = kt::new_spu_context(-1);
    kt::spu_load(ctx.get(), kt::spu_assemble("loop: ai $3, $3, 1\nbr loop\n.org 0x100\nil $3, 1\nstop 0x21\n"));
    kt::StdCapture err(2);
    EXPECT_EQ(spu_interp_run(ctx.get(), 0), 0x2000u);
    EXPECT_EQ(ctx->gpr[3][0], 8u);
    EXPECT_EQ(spu_interp_run(ctx.get(), 0x100), 0x21u);
    // The switch value 2 traces two runs. The capped one and the first stop use them up, so this
    // third run must not add another halt line.
    EXPECT_EQ(spu_interp_run(ctx.get(), 0x100), 0x21u);  // past the traced runs
    std::string text = err.take();
    EXPECT_NE(text.find("[spu-trace] STEPCAP pc=0x00000 after 16 steps; last 64 PCs: 00000 00004 00000"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[spu-trace] halt stop=0x21 pc=0x00108 after 2 steps; last 64 PCs: 00100 00104\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(kt::count_of(text, "[spu-trace] halt"), 1u) << text;
}

TEST(SpuInterpDiag, LeavingTheGateRangeIsReported) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_VID_GATE1TRACE");
    kt::set_switch("COMPAT_VID_GATE1TRACE", "1");
    auto ctx = kt::new_spu_context(-1);
    kt::spu_load(ctx.get(), kt::spu_assemble(".org 0x26F0C\nil $3, 3\nil $4, 4\nil $5, 5\nstop 1\n"));
    kt::StdCapture err(2);
    // The reported step goes from 0x26F10 to 0x26F14, by which time $3 already holds 3. The second
    // run makes the same step without adding a line.
    EXPECT_EQ(spu_interp_run(ctx.get(), 0x26F0C), 1u);
    EXPECT_EQ(spu_interp_run(ctx.get(), 0x26F0C), 1u);
    std::string text = err.take();
    EXPECT_EQ(kt::count_of(text, "[spu-gate1] img=-1 leave 0x26F10 -> 0x26F14 r3=00000003"), 1u) << text;
}

}  // namespace
