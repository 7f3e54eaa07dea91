// The fast indirect dispatcher beside the image registration: what it serves
// itself, what it leaves to the full resolver, and its PC watch.
#include <gtest/gtest.h>

#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_driver.h"
#include "spu_kit.h"

namespace {

// Drives spu_indirect_branch_mt with small functions registered under images 4, 7 and 2, each of
// which records the PC it was entered with and its image number in s_ran and s_ran_image. The
// fixture registers them and clears both records before each test, so zeros afterwards mean that
// no region ran. The tests read the records, the context's PC and the runtime's own counters to
// tell which path served a branch.
uint32_t s_ran = 0;
int32_t s_ran_image = 0;
void own_region(spu_context* ctx) {
    s_ran = ctx->pc;
    s_ran_image = 4;
}
void overlay_region(spu_context* ctx) {
    s_ran = ctx->pc;
    s_ran_image = 7;
}
void kernel_region(spu_context* ctx) {
    s_ran = ctx->pc;
    s_ran_image = 2;
}

// Registered once per process: the registry only grows.
void register_regions() {
    static const bool s_done = [] {
        kt::spu_register_regions(4, {{0x100, own_region}, {0x104, own_region}, {0x108, own_region}, {0x10C, own_region},
                                     {0x110, own_region}, {0x114, own_region}, {0x118, own_region}, {0x11C, own_region},
                                     {0x200, own_region}});
        // 0x200 is registered under image 4 as well, so the recorded image number shows which of
        // the two answered.
        kt::spu_register_regions(7, {{0x200, overlay_region}});
        kt::spu_register_regions(2, {{0x9D0, kernel_region}});
        return true;
    }();
    (void)s_done;
}

class SpuFastDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        register_regions();
        s_ran = 0;
        s_ran_image = 0;
    }
};

TEST_F(SpuFastDispatch, ARegisteredPcRunsAtOnceWithoutQueueing) {
    auto ctx = kt::new_spu_context(4);
    ctx->pc = 0x40104;  // beyond the LS: masked
    // Cleared first so that the last check can tell a direct call from a target left behind for a
    // trampoline to run.
    g_spu_trampoline_fn = nullptr;
    spu_indirect_branch_mt(ctx.get());
    EXPECT_EQ(s_ran, 0x104u);
    EXPECT_EQ(s_ran_image, 4);
    // 0x40104 less the 0x40000 bytes of local store is 0x104, and the masked value is also written
    // back to the context.
    EXPECT_EQ(ctx->pc, 0x104u);
    EXPECT_EQ(g_spu_trampoline_fn, nullptr);
}

TEST_F(SpuFastDispatch, TheResidentOverlayServesFirst) {
    auto ctx = kt::new_spu_context(4);
    ctx->ovl_image = 7;
    ctx->pc = 0x200;
    spu_indirect_branch_mt(ctx.get());
    EXPECT_EQ(s_ran_image, 7);
    ctx->ovl_image = 5;  // an overlay without a function there: the own image's
    spu_indirect_branch_mt(ctx.get());
    EXPECT_EQ(s_ran_image, 4);
}

TEST_F(SpuFastDispatch, KernelEntriesAndMissesGoToTheFullResolver) {
    auto ctx = kt::new_spu_context(2);
    ctx->pm_mode = 1;
    ctx->pc = 0x9D0;
    ctx->gpr[0][0] = 0x1230;
    // The poll counter is shared by the whole process, so only its change counts.
    const uint32_t polls = g_spurs_pm_polls;
    kt::StdCapture err(2);
    spu_indirect_branch_mt(ctx.get());
    // The kernel's poll, not the region registered at its address.
    EXPECT_EQ(g_spurs_pm_polls, polls + 1);
    EXPECT_EQ(s_ran, 0u);
    EXPECT_EQ(ctx->pc, 0x1230u);

    ctx->pm_mode = 0;
    ctx->image_id = 4;
    ctx->pc = 0x300;  // nothing registered: a stop word there
    spu_indirect_branch_mt(ctx.get());
    EXPECT_NE(err.take().find("[spu] img=4 exit: synthesised stop 0x0000 at LS 0x00300\n"), std::string::npos);
    EXPECT_EQ(s_ran, 0u);
}

class SpuPcWatch : public SpuFastDispatch, public ::testing::WithParamInterface<bool> {};

TEST_P(SpuPcWatch, KeepsTheLastEightPcsAndReportsEvery4MDispatches) {
    const bool on = GetParam();
    KT_NEEDS_FRESH_PROCESS("PS3_SPU_PCWATCH");
    kt::set_switch("PS3_SPU_PCWATCH", on ? "1" : nullptr);
    auto ctx = kt::new_spu_context(4);
    // The fifth dispatch, at PC 0x110, brings the count to SPU_PCWATCH_EVERY and prints; the three
    // older slots are still zero in a fresh process.
    g_spu_pcwatch_n = SPU_PCWATCH_EVERY - 5;
    kt::StdCapture err(2);
    for (uint32_t i = 0; i < 8; i++) {
        ctx->pc = 0x100 + 4 * i;
        spu_indirect_branch_mt(ctx.get());
    }
    EXPECT_EQ(err.take(),
              on ? "[spu-pcwatch] image=4 4M dispatches; recent pc: 00000 00000 00000 00100 00104 00108 0010C 00110\n"
                 : "");
    EXPECT_EQ(g_spu_pcwatch_n, SPU_PCWATCH_EVERY - 5 + (on ? 8 : 0));
    // The eighth dispatch finds the count at SPU_PCWATCH_EVERY + 2, which modulo eight is slot 2.
    EXPECT_EQ(g_spu_pcwatch_ring[2], on ? 0x11Cu : 0u);
}

INSTANTIATE_TEST_SUITE_P(OffAndOn, SpuPcWatch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

}  // namespace
