// The generated-code contract's edge cases on code the generator made
// (tests/spu/fixtures/gen_edges.s and untranslatable.s, in both float
// modes), and the generator's own: regions reached only from data decoded
// as code are generated but not registered, and a polling loop stays one
// host loop.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kit.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_float.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/sys_spu.h"
#include "spu_kit.h"
#include "spu_test_images.h"

// A region the generator made outside the text (fix_gen_edges_host).
void fix_gen_edges_host_spu_func_00030000(spu_context* ctx);

namespace {

const spu_asm_program& edges() {
    static const spu_asm_program p = kt::spu_fixture_source("gen_edges");
    return p;
}

uint32_t addr(const char* label) { return kt::spu_label(edges(), label); }

// The stop service: 0x110 goes on while `resume` says so, after `on_0x110`.
bool s_resume = true;
std::function<void(spu_context*)> s_on_0x110;
int service(spu_context* ctx) {
    if (ctx->stop_code != 0x110 || !s_resume) return 0;
    if (s_on_0x110) s_on_0x110(ctx);
    ctx->status = 1;
    return 1;
}

class SpuGenEdges : public ::testing::Test {
protected:
    void SetUp() override {
        kt::spu_register_test_images([](int32_t) {});
        saved = g_spu_stop_hook;
        g_spu_stop_hook = service;
        s_resume = true;
        s_on_0x110 = nullptr;
    }
    void TearDown() override { g_spu_stop_hook = saved; }

    // A fresh context holding the image, in the image's id.
    std::unique_ptr<spu_context> context(const char* image) {
        const spu_program_image* im = kt::spu_test_image(image);
        EXPECT_NE(im, nullptr) << image;
        auto ctx = kt::new_spu_context(im ? im->id : 0);
        kt::spu_load(ctx.get(), edges());
        ctx->status = 1;
        return ctx;
    }
    // The generated region at `label`, run by the driver.
    void run(spu_context* ctx, const char* label) {
        ctx->pc = addr(label);
        spu_fn fn = spu_lookup(ctx->pc, ctx->image_id);
        ASSERT_NE(fn, nullptr) << label;
        spu_run_with_halt(fn, ctx);
    }

    spu_stop_hook_fn saved = nullptr;
};

TEST_F(SpuGenEdges, LoadsMaskTheAddressAndStoresKeepTheByteOrder) {
    for (const char* image : {"fix_gen_edges_host", "fix_gen_edges_exact"}) {
        struct {
            uint32_t r3, from;
        } loads[] = {{0x3FFFF, 0x3FFF0}, {0x40010, 0x00010}, {0x1234C, 0x12340}};
        for (auto& c : loads) {
            auto ctx = context(image);
            for (uint32_t b = 0; b < 16; b++) ctx->ls[c.from + b] = (uint8_t)(0xA0 + b);
            ctx->gpr[3][0] = c.r3;
            run(ctx.get(), "load_wrap");
            EXPECT_EQ(ctx->gpr[5][0], 0xA0A1A2A3u) << image << " " << std::hex << c.r3;
            EXPECT_EQ(ctx->gpr[5][3], 0xACADAEAFu) << image << " " << std::hex << c.r3;
        }
        auto ctx = context(image);
        const uint32_t lanes[4] = {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
        memcpy(ctx->gpr[4], lanes, 16);
        run(ctx.get(), "store_order");
        for (uint32_t b = 0; b < 16; b++) EXPECT_EQ(ctx->ls[0x2000 + b], b) << image;
    }
}

TEST_F(SpuGenEdges, IndirectBranchesQueueTheResolverUnlessTheyReturnFromACall) {
    struct {
        const char* label;
        uint32_t depth;
        bool queued;
        uint32_t int_enabled;
    } cases[] = {
        {"return_r0", 0, true, 7},
        {"return_r0", 2, false, 7},  // the callee returning: the caller's drain takes over
        {"disable_r2", 2, true, 0},  // the interrupt flag queues the resolver at any depth
    };
    for (auto& c : cases) {
        auto ctx = context("fix_gen_edges_host");
        ctx->int_enabled = 7;
        ctx->call_depth = c.depth;
        ctx->gpr[0][0] = 0x1234;
        g_spu_trampoline_fn = nullptr;
        spu_lookup(addr(c.label), ctx->image_id)(ctx.get());
        EXPECT_EQ(g_spu_trampoline_fn == spu_indirect_branch, c.queued) << c.label << " " << c.depth;
        EXPECT_EQ(ctx->int_enabled, c.int_enabled) << c.label;
        EXPECT_EQ(ctx->pc, std::string(c.label) == "return_r0" ? 0x1234u : 0x3FFF0u) << c.label;
        g_spu_trampoline_fn = nullptr;
    }
}

TEST_F(SpuGenEdges, ACallGivesBackTheCallersImageAndTheResumingStopGoesOn) {
    auto ctx = context("fix_gen_edges_host");
    const int32_t image = ctx->image_id;
    // The callee runs in another image when its stop comes back.
    s_on_0x110 = [](spu_context* c) { c->image_id = 77; };
    run(ctx.get(), "call_resume");
    EXPECT_EQ(ctx->image_id, image);
    EXPECT_EQ(ctx->status, 2);
    EXPECT_EQ(ctx->stop_code, 0x200u);
    EXPECT_EQ(ctx->gpr[0][0], addr("call_resume") + 4);

    struct {
        bool resume;
        uint32_t r5, code;
    } stops[] = {{true, 7, 0x200}, {false, 0x55, 0x110}};
    for (auto& c : stops) {
        s_on_0x110 = nullptr;
        s_resume = c.resume;
        auto r = context("fix_gen_edges_exact");
        r->gpr[5][0] = 0x55;
        run(r.get(), "resume");
        EXPECT_EQ(r->gpr[5][0], c.r5) << c.resume;
        EXPECT_EQ(r->stop_code, c.code) << c.resume;
        EXPECT_EQ(r->status, 2);
    }
}

// The polling loop: one host loop calling the channel count each round,
// `pc` untouched until it leaves.
TEST_F(SpuGenEdges, APollingLoopStaysAHostLoop) {
    auto ctx = context("fix_gen_edges_host");
    spu_ring_push(&ctx->in_mbox, 9);
    run(ctx.get(), "poll");
    EXPECT_EQ(ctx->gpr[7][0], 1u);
    EXPECT_EQ(ctx->gpr[5][0], 1u);
    std::ifstream in(std::string(KT_SPU_GENERATED) + "/fix_gen_edges_host.cpp");
    std::stringstream s;
    s << in.rdbuf();
    const std::string code = s.str();
    char fn[64], label[16];
    snprintf(fn, sizeof fn, "void fix_gen_edges_host_spu_func_%08X(spu_context* ctx) {", addr("poll"));
    snprintf(label, sizeof label, "L_%05X:", addr("poll_loop"));
    const size_t at = code.find(fn), loop = code.find(label, at), end = code.find("\n}\n", at);
    ASSERT_NE(at, std::string::npos);
    ASSERT_LT(loop, end);
    const std::string body = code.substr(loop, end - loop);
    const size_t back = body.find(std::string("goto ") + std::string(label, strlen(label) - 1) + ";");
    ASSERT_NE(back, std::string::npos) << body;
    const std::string round = body.substr(0, back);
    EXPECT_EQ(round.find("spu_rchcnt"), round.rfind("spu_rchcnt"));
    EXPECT_NE(round.find("spu_rchcnt"), std::string::npos);
    EXPECT_EQ(round.find("spu_gen_chain"), std::string::npos) << round;
}

// Exact mode computes products by the SPU's rules, calling the fix-up only
// for the lanes that need it; host mode is the host's arithmetic.
TEST_F(SpuGenEdges, ProductsInBothFloatModes) {
    struct {
        const char* image;
        uint32_t want[4];
        uint64_t fixups, lanes;
    } cases[] = {
        {"fix_gen_edges_exact", {0x7FFFFFFF, 0x40100000, 0x00000000, 0x00000000}, 1, 1},
        {"fix_gen_edges_host", {0x7F800000, 0x40100000, 0x80000000, 0x80000000}, 0, 0},
    };
    const int32_t saved_on = spu_floatfix_on;
    spu_floatfix_on = 1;
    for (auto& c : cases) {
        auto ctx = context(c.image);
        // 2^100 * 2^100, 1.5 * 1.5, -2 * +0, +0 * -0.
        const uint32_t a[4] = {0x71800000, 0x3FC00000, 0xC0000000, 0x00000000};
        const uint32_t b[4] = {0x71800000, 0x3FC00000, 0x00000000, 0x80000000};
        memcpy(ctx->gpr[3], a, 16);
        memcpy(ctx->gpr[4], b, 16);
        const uint64_t calls = spu_floatfix_vectors[1], lanes = spu_floatfix_lanes;
        run(ctx.get(), "products");
        for (int i = 0; i < 4; i++) EXPECT_EQ(ctx->gpr[5][i], c.want[i]) << c.image << " lane " << i;
        EXPECT_EQ(spu_floatfix_vectors[1] - calls, c.fixups) << c.image;
        EXPECT_EQ(spu_floatfix_lanes - lanes, c.lanes) << c.image;
    }
    spu_floatfix_on = saved_on;
}

TEST_F(SpuGenEdges, TheBranchAndLinkToTheNextWordOnlyReadsThePc) {
    auto ctx = context("fix_gen_edges_host");
    const uint32_t junk[4] = {1, 2, 3, 4};
    memcpy(ctx->gpr[6], junk, 16);
    const int32_t depth = (int32_t)ctx->call_depth;
    run(ctx.get(), "pc_read");
    EXPECT_EQ(ctx->gpr[6][0], addr("pc_next"));
    EXPECT_EQ(ctx->gpr[6][1] | ctx->gpr[6][2] | ctx->gpr[6][3], 0u);
    EXPECT_EQ((int32_t)ctx->call_depth, depth);
    EXPECT_EQ(ctx->stop_code, 0x200u);
}

TEST_F(SpuGenEdges, ATakenHaltIfReportsItsAddressAndHalts) {
    struct {
        uint32_t r3;
        int status;
        uint32_t code;
        bool line;
    } cases[] = {{5, 4, 0x77, true}, {6, 2, 0x200, false}};
    for (auto& c : cases) {
        auto ctx = context("fix_gen_edges_host");
        ctx->gpr[3][0] = c.r3;
        ctx->stop_code = 0x77;
        kt::StdCapture err(2);
        run(ctx.get(), "halt_if");
        const std::string text = err.take();
        char line[80];
        snprintf(line, sizeof line, "[spu] HALT-ASSERT heqi pc=0x%05X img=%d\n", addr("halt_if"), ctx->image_id);
        EXPECT_EQ(text.find(line) != std::string::npos, c.line) << text;
        EXPECT_EQ(ctx->status, c.status);
        EXPECT_EQ(ctx->stop_code, c.code);
    }
}

// Data decoded as code branches out of the text: the region there is
// generated, and runs, but is not registered.
TEST_F(SpuGenEdges, ARegionReachedOnlyFromDataIsGeneratedButNotRegistered) {
    auto ctx = context("fix_gen_edges_host");
    EXPECT_EQ(spu_lookup(0x30000, ctx->image_id), nullptr);
    EXPECT_NE(spu_lookup(addr("outside"), ctx->image_id), nullptr);
    ctx->pc = 0x30000;
    spu_run_with_halt(fix_gen_edges_host_spu_func_00030000, ctx.get());
    EXPECT_EQ(ctx->status, 2);  // the zero word there is a stop with code 0
    EXPECT_EQ(ctx->stop_code, 0u);
}

// An untranslatable word is reported 64 times per generated file and then
// skipped silently; another file's reports have their own count.
TEST_F(SpuGenEdges, UntranslatableWordsAreReportedSixtyFourTimesPerFile) {
    kt::StdCapture err(2);
    for (const char* image : {"fix_untranslatable_host", "fix_untranslatable_exact"}) {
        const spu_program_image* im = kt::spu_test_image(image);
        ASSERT_NE(im, nullptr);
        auto ctx = kt::new_spu_context(im->id);
        ctx->pc = 0x1000;
        ctx->status = 1;
        spu_run_with_halt(spu_lookup(0x1000, im->id), ctx.get());
        EXPECT_EQ(ctx->stop_code, 0x200u) << image;  // each word skipped
    }
    const std::string text = err.take();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("[spu] UNSUPPORTED .word at LS 0x", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 64u + 64u);
    EXPECT_NE(text.find("[spu] UNSUPPORTED .word at LS 0x01000 -- executed, result is wrong from here\n"),
              std::string::npos);
    EXPECT_EQ(text.find("[spu] UNSUPPORTED .word at LS 0x01100"), std::string::npos);  // the 65th
}

}  // namespace
