// The generated-code contract: element numbering, LS access, indirect
// branches and their flags, stops of both forms, halt-if and untranslatable
// words.
#include <gtest/gtest.h>

#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/sys_spu.h"
#include "spu_kit.h"

namespace {

// A register is four host words with element 0 at the top of lane 0, so byte and halfword numbers
// have to be mapped onto the host's order. Byte 1 is the 0x01 of 0x00010203, and halfword 3 is the
// low half of lane 1, 0x0607.
TEST(SpuGen, ElementNumbersMapOntoHostLanes) {
    auto ctx = kt::new_spu_context();
    ctx->gpr[3][0] = 0x00010203;
    ctx->gpr[3][1] = 0x04050607;
    for (uint32_t b = 0; b < 8; b++) EXPECT_EQ(*spu_gen_reg_byte(ctx.get(), 3, b), b) << b;
    EXPECT_EQ(*spu_gen_reg_half(ctx.get(), 3, 0), 0x0001);
    EXPECT_EQ(*spu_gen_reg_half(ctx.get(), 3, 1), 0x0203);
    EXPECT_EQ(*spu_gen_reg_half(ctx.get(), 3, 3), 0x0607);
}

TEST(SpuGen, LoadsAndStoresMaskTheAddressAndReverseEachLane) {
    auto ctx = kt::new_spu_context();
    ctx->gpr[4][0] = 0x00010203;
    ctx->gpr[4][1] = 0x04050607;
    ctx->gpr[4][2] = 0x08090A0B;
    ctx->gpr[4][3] = 0x0C0D0E0F;
    // The low four address bits are dropped and the address wraps at 0x40000, so 0x3FFFF means
    // 0x3FFF0 and 0x40010 means 0x10.
    spu_gen_stq(ctx.get(), 4, 0x3FFFF);
    for (int i = 0; i < 16; i++) EXPECT_EQ(ctx->ls[0x3FFF0 + i], i);
    spu_gen_stq(ctx.get(), 4, 0x40010);
    EXPECT_EQ(ctx->ls[0x10], 0x00);
    EXPECT_EQ(ctx->ls[0x1F], 0x0F);
    spu_gen_lq(ctx.get(), 5, 0x3FFFF);
    for (int i = 0; i < 4; i++) EXPECT_EQ(ctx->gpr[5][i], ctx->gpr[4][i]);
    // Ones go in first so that a load which wrote nothing would be caught by the zero check.
    ctx->gpr[6][2] = 0xFFFFFFFF;
    spu_gen_lq(ctx.get(), 6, 0x40000);  // LS 0: zero
    EXPECT_EQ(ctx->gpr[6][2], 0u);
}

TEST(SpuGen, IndirectBranchesQueueTheResolverUnlessTheyReturnFromACall) {
    auto ctx = kt::new_spu_context();
    struct {
        uint32_t depth;
        uint32_t flags;
        bool queued;
        uint32_t int_enabled;
    } cases[] = {
        {0, 0, true, 7},
        {2, 0, false, 7},  // a return: the caller's drain takes over
        {2, SPU_GEN_IRQ_D, true, 0},
        {2, SPU_GEN_IRQ_E, true, 1},
    };
    for (auto& c : cases) {
        g_spu_trampoline_fn = nullptr;
        // Seven is neither 0 nor 1, so an untouched value can be told from one written by the D
        // flag (0) or the E flag (1).
        ctx->int_enabled = 7;
        ctx->call_depth = c.depth;
        spu_gen_bi(ctx.get(), 0x40123, c.flags);
        EXPECT_EQ(ctx->pc, 0x40123u);  // unmasked: the resolver masks
        EXPECT_EQ(g_spu_trampoline_fn == spu_indirect_branch, c.queued) << c.depth << " " << c.flags;
        EXPECT_EQ(ctx->int_enabled, c.int_enabled);
    }
    // The trampoline is a global. A resolver left queued here would carry over into later tests,
    // one of which expects a null pointer.
    g_spu_trampoline_fn = nullptr;
}

int s_hook_calls = 0;
int resuming_service(spu_context* ctx) {
    s_hook_calls++;
    // Answering 0 leaves the context stopped with status 2; the resuming path sets status back to
    // 1 before it answers 1.
    if (ctx->stop_code != 0x110) return 0;
    ctx->status = 1;
    return 1;
}

TEST(SpuGen, StopsEndOrResumeAsTheServiceAnswers) {
    spu_stop_hook_fn saved = g_spu_stop_hook;
    g_spu_stop_hook = resuming_service;
    auto ctx = kt::new_spu_context();
    ctx->status = 1;
    EXPECT_TRUE(spu_gen_stop_resume(ctx.get(), 0x110));
    EXPECT_EQ(ctx->status, 1);
    spu_gen_stop(ctx.get(), 0x2101);
    EXPECT_EQ(ctx->status, 2);
    EXPECT_EQ(ctx->stop_code, 0x2101u);
    ctx->status = 1;
    EXPECT_FALSE(spu_gen_stop_resume(ctx.get(), 0x111));
    EXPECT_EQ(ctx->status, 2);
    // Both stop forms ask the service, once per stop: 0x110, 0x2101 and 0x111.
    EXPECT_EQ(s_hook_calls, 3);
    EXPECT_EQ(g_spu_trampoline_fn, nullptr);
    g_spu_stop_hook = saved;
}

void halting_region(spu_context* ctx) {
    // The macro takes its address as text, so the report says 0x01008 while the register dump
    // shows ctx->pc, still 0x1000.
    if (ctx->gpr[3][0] == 5) SPU_GEN_HALT(ctx, "heqi", "01008");
    ADD_FAILURE() << "the halt returned inside a driver";
}

TEST(SpuGen, ATakenHaltIfReportsAndHalts) {
    auto ctx = kt::new_spu_context(3);
    ctx->gpr[3][0] = 5;
    ctx->pc = 0x1000;
    ctx->stop_code = 0x77;
    kt::StdCapture err(2);
    // The result 1 tells a halt from a normal end. The halt sets status 4 and leaves the earlier
    // stop code in place.
    EXPECT_EQ(spu_run_with_halt(halting_region, ctx.get()), 1);
    std::string text = err.take();
    EXPECT_NE(text.find("[spu] HALT-ASSERT heqi pc=0x01008 img=3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[spu-halt] img=3 pc=0x01000 regs: r3=00000005 r4=00000000"), std::string::npos) << text;
    EXPECT_EQ(ctx->status, 4);
    EXPECT_EQ(ctx->stop_code, 0x77u);
}

TEST(SpuGen, UntranslatableWordsReportSixtyFourTimesPerFile) {
    kt::StdCapture err(2);
    // The 64th call has i = 63 and address 0x100 + 0xFC = 0x1FC; the 65th, at 0x200, prints
    // nothing. One report from the other file brings the total to 65 lines.
    for (uint32_t i = 0; i < 65; i++) spu_unsupported(0x100 + 4 * i);
    kt::spu_unsupported_elsewhere(0x8000);
    std::string text = err.take();
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 65u);
    EXPECT_NE(text.find("[spu] UNSUPPORTED .word at LS 0x001FC -- executed, result is wrong from here\n"),
              std::string::npos);
    EXPECT_EQ(text.find("LS 0x00200"), std::string::npos) << "the 65th of the file";
    EXPECT_NE(text.find("[spu] UNSUPPORTED .word at LS 0x08000"), std::string::npos) << "another file's own count";
}

}  // namespace

namespace {

TEST(SpuGen, AnUnhandledStopHaltsUnderItsCompatibilitySwitch) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_STOP_HALT");
    kt::set_switch("COMPAT_STOP_HALT", "");
    auto ctx = kt::new_spu_context(3);
    // The run ends as a halt (result 1), yet the context keeps status 2 and the stop's own code,
    // unlike a halt-if, which sets status 4.
    EXPECT_EQ(spu_run_with_halt(
                  [](spu_context* c) {
                      spu_gen_stop(c, 0x3);
                      ADD_FAILURE() << "the stop returned";
                  },
                  ctx.get()),
              1);
    EXPECT_EQ(ctx->status, 2);
    EXPECT_EQ(ctx->stop_code, 3u);
}

}  // namespace
