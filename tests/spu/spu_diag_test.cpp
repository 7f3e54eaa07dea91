// SPU diagnostics: the LS watch's lines and the probes' first-use switch.
#include <gtest/gtest.h>

#include "kit.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_diag.h"
#include "runtime/spu/spu_ls.h"
#include "spu_kit.h"

namespace {

TEST(SpuDiag, AWatchedQuadwordPrintsItsStore) {
    kt::set_switch("SPU_LS_WATCH", "0x1234, 0x2000");
    auto ctx = kt::new_spu_context(1);
    ctx->pc = 0x4567;
    ctx->gpr[0][0] = 0x89AB;
    const uint32_t v[4] = {0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF};
    kt::StdCapture err(2);
    spu_ls_store(ctx.get(), 0x1230, v);
    spu_ls_store(ctx.get(), 0x1240, v);  // not watched
    uint32_t back[4];
    spu_ls_load(ctx.get(), 0x2008, back);
    EXPECT_EQ(err.take(),
              "[spu-watch WR 0x01230 pc=0x04567 lr=0x089AB] 00112233 44556677 8899AABB CCDDEEFF\n"
              "[spu-watch rd 0x02000 pc=0x04567 lr=0x089AB] 00000000 00000000 00000000 00000000\n");
    EXPECT_EQ(g_spu_ls_watch_n, 2);
}

TEST(SpuDiag, AnUnsetLowReadProbeTurnsItselfOff) {
    kt::set_switch("SPU_LS_LOWREAD", nullptr);
    auto ctx = kt::new_spu_context(1);
    EXPECT_EQ(g_spu_ls_probe, -1);
    uint32_t out[4];
    kt::StdCapture err(2);
    spu_ls_load(ctx.get(), 0x100, out);
    EXPECT_EQ(g_spu_ls_probe, 0);
    EXPECT_EQ(err.take(), "");
}

TEST(SpuDiag, ALowReadPrintsOncePerImageAndQuadword) {
    kt::set_switch("SPU_LS_LOWREAD", "1");
    auto ctx = kt::new_spu_context(5);
    ctx->pc = 0x300;
    uint32_t out[4];
    kt::StdCapture err(2);
    spu_ls_load(ctx.get(), 0x104, out);
    spu_ls_load(ctx.get(), 0x108, out);  // same quadword
    spu_ls_load(ctx.get(), 0x200, out);  // not low
    const std::string text = err.take();
    EXPECT_EQ(text.find("[spu-lowread] img=5 read LS 0x104 at pc=0x00300 ctx="), 0u) << text;
    EXPECT_EQ(text.find("[spu-lowread]", 1), std::string::npos) << text;
}

}  // namespace
