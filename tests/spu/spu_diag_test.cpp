// SPU diagnostics: the LS watch's lines and the probes' first-use switch,
// the job-manager and code-write probes, the PC histogram, the PC sampler
// and the lock guard.
#include <gtest/gtest.h>

#include <string>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_diag.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_registry.h"
#include "spu_kit.h"

namespace {

TEST(SpuDiag, AWatchedQuadwordPrintsItsStore) {
    KT_NEEDS_FRESH_PROCESS("SPU_LS_WATCH");
    kt::guest_memory_init();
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
    // A GET stores too: of the two quadwords it fills, 0x2000 is watched.
    for (uint32_t i = 0; i < 8; i++) kt::poke32(0x100000 + 4 * i, 0xA0A0A0A0u + i);
    EXPECT_EQ(mfc_do_transfer(ctx.get(), 0x1FF0, 0x100000, 32, MFC_GET), 0);
    EXPECT_EQ(err.take(),
              "[spu-watch WR 0x01230 pc=0x04567 lr=0x089AB] 00112233 44556677 8899AABB CCDDEEFF\n"
              "[spu-watch rd 0x02000 pc=0x04567 lr=0x089AB] 00000000 00000000 00000000 00000000\n"
              "[spu-watch WR 0x02000 pc=0x04567 lr=0x089AB] A0A0A0A4 A0A0A0A5 A0A0A0A6 A0A0A0A7\n");
    EXPECT_EQ(g_spu_ls_watch_n, 2);
}

TEST(SpuDiag, AnUnsetLowReadProbeTurnsItselfOff) {
    KT_NEEDS_FRESH_PROCESS("SPU_LS_LOWREAD");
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
    KT_NEEDS_FRESH_PROCESS("SPU_LS_LOWREAD");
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

// Job-manager probes: a store of a job module's code base prints its load
// state; a read of the buffer-set array names the job and buffer set.
TEST(SpuDiag, TheJobManagerProbesPrintTheirLines) {
    auto ctx = kt::new_spu_context(2);
    ctx->pm_mode = 1;
    auto be = [&](uint32_t lsa, uint32_t v) {
        const uint32_t w = __builtin_bswap32(v);
        memcpy(ctx->ls + lsa, &w, 4);
    };
    be(0x12D0, 1);       // loadJobNum
    be(0x12C0, 2);       // nextLoad
    be(0x12E0, 3);       // runJobNum
    be(0xE30, 0xAABB);   // buffer set of job 1, word 0
    be(0xC00, 0x1234);   // first load command
    kt::StdCapture err(2);
    const uint32_t v[4] = {0x0000C400, 0, 0, 0};
    spu_ls_store(ctx.get(), 0x1320, v);
    uint32_t out[4];
    spu_ls_load(ctx.get(), 0xE44, out);
    std::string want = "[jm-code] codeLS=0x0C400 (page 0x31) loadJobNum=0x1 nextLoad=0x2 runJobNum=0x3\n"
                       "  bufferSetArray[job=0x1 @0xE30]: 0000AABB 00000000 00000000 00000000 00000000 00000000 "
                       "00000000 00000000\n  loadCommands[0xC00]: 00001234";
    for (int i = 1; i < 32; i++) want += " 00000000";
    want += "\n[jm-res] bufferSetArray read jobNum=1 logBufSet=5 off=0x54\n";
    EXPECT_EQ(err.take(), want);
    EXPECT_EQ(g_jm_code_probe, 1u);
    EXPECT_EQ(g_jm_read_probe, 1u);
}

TEST(SpuDiag, TheCodeWriteProbeWatchesOneImageInItsRange) {
    KT_NEEDS_FRESH_PROCESS("SPU_SMC_WATCH, SPU_SMC_LO and SPU_SMC_HI");
    kt::guest_memory_init();
    kt::set_switch("SPU_SMC_WATCH", "3");
    kt::set_switch("SPU_SMC_LO", nullptr);
    kt::set_switch("SPU_SMC_HI", nullptr);
    auto ctx = kt::new_spu_context(3);
    auto other = kt::new_spu_context(4);
    ctx->pc = 0x5000;
    const uint32_t v[4] = {0x40800003, 0, 0, 0};
    kt::StdCapture err(2);
    for (uint32_t lsa : {0x9F0u, 0xA00u, 0x36F0u, 0x3700u}) spu_ls_store(ctx.get(), lsa, v);
    spu_ls_store(other.get(), 0xA00, v);
    // A GET across the range's start writes code as a store does.
    kt::poke32(0x100010, 0x12345678);
    EXPECT_EQ(mfc_do_transfer(ctx.get(), 0x9F0, 0x100000, 32, MFC_GET), 0);
    EXPECT_EQ(err.take(), "[spu-SMC] img=3 WROTE CODE @0x00A00 (pc=0x05000) = 40800003\n"
                          "[spu-SMC] img=3 WROTE CODE @0x036F0 (pc=0x05000) = 40800003\n"
                          "[spu-SMC] img=3 WROTE CODE @0x00A00 (pc=0x05000) = 12345678\n");
    EXPECT_EQ(g_spu_smc_watch, 1);
}

TEST(SpuDiag, ThePcHistogramReportsEveryFourMillionDispatches) {
    KT_NEEDS_FRESH_PROCESS("SPU_PCHIST");
    kt::set_switch("SPU_PCHIST", "1");
    auto a = kt::new_spu_context(1);
    auto b = kt::new_spu_context(1);
    a->spu_id = 0x101;  // spu1
    b->spu_id = 3;
    kt::StdCapture err(2);
    a->pc = 0x5000;
    for (uint64_t i = 1; i < SPU_PCHIST_REPORT_EVERY - 1; i++) spu_pchist_tick(a.get());
    b->pc = 0x100;
    spu_pchist_tick(b.get());
    EXPECT_EQ(err.peek(), "");
    b->pc = 0x20000;
    spu_pchist_tick(b.get());
    EXPECT_EQ(err.take(), "[pchist] 4000000 hops\n   spu1 main=3999998\n   spu3 other=2\n");
}

TEST(SpuDiag, ThePcSamplerPrintsEachOwnedEngine) {
    KT_NEEDS_FRESH_PROCESS("SPU_PCSAMPLE");
    kt::set_switch("SPU_PCSAMPLE", "1");
    auto ctx = kt::new_spu_context(4);
    ctx->spu_id = 0x102;
    ctx->pc = 0x41234;
    ctx->gpr[0][0] = 0x2468;
    ctx->gpr[3][0] = 3;
    ctx->gpr[81][0] = 81;
    ctx->gpr[84][0] = 0x84;
    ctx->gpr[13][0] = 13;
    ctx->gpr[14][0] = 14;
    kt::StdCapture err(2);
    mfc_for(ctx.get());  // also starts the sampler's thread
    const std::string line = "[pcsample] slot=0 img=4 spu=0x102 pc=0x01234 lr=0x02468 r3=0x00000003 r81=0x00000051 "
                             "r84=0x84 r13=0x0000000D r14=0x0000000E\n";
    spu_pcsample_round();
    EXPECT_EQ(err.peek().substr(0, line.size()), line);
    // Its own rounds come each second.
    EXPECT_TRUE(err.wait_for(line + line));
    spu_mfc_release(ctx.get());
}

// The guarded word's halfwords may stay or count up by one; any other
// change is reported, for DMA puts as for atomic stores.
TEST(SpuDiag, TheLockGuardReportsOddChangesOfItsWord) {
    KT_NEEDS_FRESH_PROCESS("SPU_LOCKGUARD");
    kt::guest_memory_init();
    spu_install_vm_hooks();
    kt::set_switch("SPU_LOCKGUARD", "100010");
    kt::poke32(0x100010, 0x00010005);
    auto ctx = kt::new_spu_context(6);
    ctx->pc = 0x700;
    struct change {
        uint32_t ea, size, value;  // the value lands at the guarded word when covered
        bool report;
    };
    const change cases[] = {
        {0x100010, 4, 0x00010005, false},  // unchanged
        {0x100010, 4, 0x00020006, false},  // both count up
        {0x100000, 32, 0x00030005, true},  // first half jumps
        {0x100010, 4, 0x00010004, true},   // second half counts down
        {0x100012, 4, 0x00030003, false},  // does not cover the word
    };
    kt::StdCapture err(2);
    for (const change& c : cases) {
        uint8_t bytes[32] = {};
        const uint32_t be = __builtin_bswap32(c.value);
        if (c.ea <= 0x100010) memcpy(bytes + (0x100010 - c.ea), &be, 4);
        spu_lockguard_check(c.ea == 0x100000 ? nullptr : ctx.get(), c.ea, bytes, c.size, "PUT");
    }
    EXPECT_EQ(err.take(), "[lockguard] PUT img=-1 pc=0x00000 ea=0x00100000 size=32: 0001/0005 -> 0003/0005\n"
                          "[lockguard] PUT img=6 pc=0x00700 ea=0x00100010 size=4: 0001/0005 -> 0001/0004\n");
    // A DMA put goes past the guard on its way.
    const uint32_t v = __builtin_bswap32(0x00090005);
    memcpy(ctx->ls + 0x10, &v, 4);
    kt::StdCapture put(2);
    EXPECT_EQ(mfc_do_transfer(ctx.get(), 0x10, 0x100010, 16, 0x20), 0);
    EXPECT_EQ(put.take(), "[lockguard] PUT img=6 pc=0x00700 ea=0x00100010 size=16: 0001/0005 -> 0009/0005\n");
    EXPECT_EQ(kt::peek32(0x100010), 0x00090005u);
}

}  // namespace

namespace {
void ibranch_target(spu_context*) {}
}  // namespace

// The indirect-branch traces print their lines: SPU_IBCOV at each new LS
// page of image 3 (other images are not counted), COMPAT_POLTRACE at the
// first 8 branches to 0xA00, SPU_POLLTRACE at every 2,000,000th branch.
TEST(SpuDiag, IndirectBranchTracesPrintTheirLines) {
    KT_NEEDS_FRESH_PROCESS("SPU_IBCOV, SPU_POLLTRACE and COMPAT_POLTRACE");
    kt::set_switch("SPU_IBCOV", "1");
    kt::set_switch("SPU_POLLTRACE", "1");
    kt::set_switch("COMPAT_POLTRACE", "1");
    for (int32_t image : {3, 4}) {
        spu_begin_image(image);
        for (uint32_t pc : {0x1000u, 0x1004u, 0x3000u, 0xA00u}) spu_register_function(pc, ibranch_target);
    }
    auto img3 = kt::new_spu_context(3);
    auto img4 = kt::new_spu_context(4);
    img4->dispatch_count = 9;
    img4->gpr[3][0] = 0x33;
    img4->gpr[4][0] = 0x44;
    img4->gpr[80][0] = 0x100;
    img4->ls_ptr[0x1C3] = 0x5A;
    std::string policy;
    for (int i = 0; i < 8; i++)
        policy += "[POLTRACE] policy@0xA00 r3=00000033 r4=00000044 r80=00000100  LS[r80+0xC0]=0000005A\n";
    struct branch_case {
        spu_context* ctx;
        uint32_t pc;
        uint64_t times;
        const char* lines;
    };
    const branch_case cases[] = {
        {img3.get(), 0x1000, 1, "[ibcov3] hits=1 tgt=0x01000 pages: 0x1000\n"},
        {img3.get(), 0x1004, 1, ""},
        {img4.get(), 0x3000, 1, ""},
        {img3.get(), 0x3000, 1, "[ibcov3] hits=3 tgt=0x03000 pages: 0x1000 0x3000\n"},
        {img4.get(), 0xA00, 9, policy.c_str()},
        {img4.get(), 0x1000, SPU_IBRANCH_REPORT_EVERY - 13,
         "[ibranch] 2000000 indirect branches; current target=0x01000 run=9\n"},
    };
    for (const branch_case& c : cases) {
        SCOPED_TRACE(c.pc);
        kt::StdCapture err(2);
        for (uint64_t i = 0; i < c.times; i++) {
            c.ctx->pc = c.pc;
            spu_indirect_branch(c.ctx);
        }
        EXPECT_EQ(err.take(), c.lines);
    }
    EXPECT_EQ(g_spu_ibranch_trace, 1);
}
