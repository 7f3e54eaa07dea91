// The draw sequence over the recording backend: primitives, the pipeline
// key and table, constants, scissor and the marks a draw leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../hle/gcm_fifo_kit.h"
#include "eng_rec.h"
#include "fresh_process.h"
#include "kit.h"
#include "rsx_prog.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_draw_surface.h"

namespace {

uint32_t fbits(float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

class DrawSequence : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        rsx_draw_engine_set_backend(&table);
        ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
        m(0x208, 8 | 2 << 5 | 1 << 8);
        m(0x200, 64u << 16);
        m(0x204, 32u << 16);
        m(0x194, 0xFEED0000);
        m(0x210, 0x100000);
        m(0x20C, 256);
        m(0x220, 1);
        m(0x198, 0xFEED0000);
        m(0x214, 0x800000);
        m(0x22C, 256);
    }
    void TearDown() override {
        rsx_draw_engine_shutdown();
        rsx_draw_engine_set_backend(nullptr);
    }
    static void m(uint32_t method, uint32_t value) { rsx_draw_engine_method(method, value); }
    static void draw(uint32_t primitive, uint32_t count, uint32_t first = 0) {
        m(0x1808, primitive);
        m(0x1814, (count - 1) << 24 | first);
        m(0x1808, 0);
    }
    size_t ops(const std::string& prefix) const { return kt::eng_rec_ops(rec, prefix).size(); }
    kt::eng_rec rec;
    rsx_engine_backend table = kt::eng_rec_table(&rec);
};

class RequiredSlotsOnly : public DrawSequence {
protected:
    void SetUp() override {
        table = kt::eng_rec_required_only(&rec);
        DrawSequence::SetUp();
    }
};

TEST_F(RequiredSlotsOnly, StillClearDrawAndPresent) {
    m(0x1D94, 0xF3);
    draw(6, 4);
    m(0x1D94, 0xF3);
    rsx_draw_engine_flush();
    rsx_draw_engine_present();
    EXPECT_EQ(std::vector<std::string>{"draw prim=4 count=4 stride=256 indices=6"}, kt::eng_rec_ops(rec, "draw "));
    EXPECT_EQ(1u, ops("present"));
    EXPECT_EQ(0u, rsx_draw_engine_readback_center()) << "no read-back slot";
    for (const char* optional : {"init", "submit", "set_depth_bounds", "depth_snapshot", "surface_upload"})
        EXPECT_EQ(0u, ops(optional)) << optional;
}

TEST_F(DrawSequence, PrimitivesReachTheBackendAsItsCodes) {
    struct Case {
        uint32_t primitive, count;
        const char* line; // null: nothing drawn
    } cases[] = {
        {1, 4, "draw prim=1 count=4 stride=256 indices=0"},
        {2, 4, "draw prim=2 count=4 stride=256 indices=0"},
        {3, 4, "draw prim=3 count=4 stride=256 indices=0"}, // a line loop draws as the strip: no closing segment
        {4, 4, "draw prim=3 count=4 stride=256 indices=0"},
        {5, 7, "draw prim=4 count=6 stride=256 indices=0"},
        {6, 5, "draw prim=4 count=5 stride=256 indices=9"},
        {8, 7, "draw prim=4 count=7 stride=256 indices=6"},
        {0, 3, nullptr}, // an end without a begin: the last batch is not drawn again
        {11, 3, nullptr},
        {0x40, 3, nullptr},
        {6, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primitive);
        rec.log.clear();
        draw(c.primitive, c.count);
        const auto drawn = kt::eng_rec_ops(rec, "draw ");
        if (c.line) {
            EXPECT_EQ(std::vector<std::string>{c.line}, drawn);
        } else {
            EXPECT_TRUE(drawn.empty());
        }
    }
}

TEST_F(DrawSequence, ImmediateVerticesWithAnArrayRangeDrawNothing) {
    m(0x1808, 5);
    for (int i = 0; i < 3; ++i) m(0x1C00 + 0xC, fbits(1.0f)); // attribute 0 w: one vertex each
    m(0x1814, 2u << 24);
    m(0x1808, 0);
    EXPECT_EQ(0u, ops("draw "));
}

TEST_F(DrawSequence, TheAlphaReferenceAndStencilReferenceShareAPipeline) {
    draw(5, 3);
    ASSERT_EQ(1u, ops("pipeline_create"));
    const std::string first = kt::eng_rec_ops(rec, "bind_pipeline").back();
    m(0x030C, 0x80); // alpha reference
    draw(5, 3);
    m(0x0334, 0x42); // stencil reference
    draw(5, 3);
    EXPECT_EQ(1u, ops("pipeline_create"));
    EXPECT_EQ("set_stencil_ref 66", kt::eng_rec_ops(rec, "set_stencil_ref").back());
    m(0x0308, 0x204); // alpha function
    draw(5, 3);
    EXPECT_EQ(2u, ops("pipeline_create"));
    EXPECT_EQ(4u, ops("draw "));
}

TEST_F(DrawSequence, AFailedPipelineIsNeverRetried) {
    rec.fail_pipeline_create = 1;
    kt::StdCapture err(2);
    draw(5, 3);
    draw(5, 3);
    rec.fail_pipeline_create = 0;
    draw(5, 3);
    EXPECT_NE(std::string::npos, err.take().find("-> FAILED (draw dropped)\n"));
    EXPECT_EQ(1u, ops("pipeline_create"));
    EXPECT_EQ(0u, ops("draw "));
}

TEST_F(DrawSequence, TheBuiltInPairIsNoGuestDraw) {
    draw(5, 3);
    rsx_draw_engine_present();
    EXPECT_EQ(0u, rsx_draw_engine_guest_draws());
    EXPECT_EQ(1u, ops("draw "));
    // The depth buffer is cleared before its first use, once.
    EXPECT_EQ(1u, ops("clear_depth_stencil"));
    draw(5, 3);
    EXPECT_EQ(1u, ops("clear_depth_stencil"));
}

TEST_F(DrawSequence, TheVertexConstantSerialMovesOnlyWithAChange) {
    draw(5, 3);
    const uint32_t s = rsx_draw_engine_vp_cb_serial();
    EXPECT_NE(0u, s);
    draw(5, 3);
    EXPECT_EQ(s, rsx_draw_engine_vp_cb_serial());
    m(0x0A20, fbits(32.0f)); // viewport offset x
    draw(5, 3);
    EXPECT_EQ(s + 1, rsx_draw_engine_vp_cb_serial());
    draw(5, 3);
    EXPECT_EQ(s + 1, rsx_draw_engine_vp_cb_serial());
}

TEST_F(DrawSequence, AScissorOfZeroSizeScissorsNothing) {
    struct Case {
        uint32_t h, v;
        const char* line;
    } cases[] = {
        {0, 0, "set_scissor 0 0 64 32"},
        {8 | 0u << 16, 4 | 10u << 16, "set_scissor 0 0 64 32"},
        {8 | 16u << 16, 4 | 10u << 16, "set_scissor 8 4 16 10"},
        {60 | 16u << 16, 30 | 10u << 16, "set_scissor 60 30 4 2"},
    };
    for (const Case& c : cases) {
        m(0x08C0, c.h);
        m(0x08C4, c.v);
        draw(5, 3);
        EXPECT_EQ(c.line, kt::eng_rec_ops(rec, "set_scissor").back());
    }
}

TEST_F(DrawSequence, AColourMaskOfZeroLeavesTheTargetsUnwritten) {
    m(0x1D94, 0xF0);
    const uint64_t cleared = eng_surface_rec(0)->write_serial;
    m(0x0324, 0);
    draw(5, 3);
    EXPECT_EQ(1u, ops("draw "));
    EXPECT_EQ(cleared, eng_surface_rec(0)->write_serial);
    m(0x0324, 0x01010101);
    draw(5, 3);
    EXPECT_GT(eng_surface_rec(0)->write_serial, cleared);
}

TEST_F(DrawSequence, The8193rdStateIsDroppedWithTwoLimitLines) {
    kt::StdCapture err(2);
    for (uint32_t i = 0; i < 8200; ++i) {
        m(0x0308, 0x10000 + i); // alpha function: a new key each time
        draw(5, 3);
    }
    const std::string out = err.take();
    size_t lines = 0;
    for (size_t at = out.find("[RSX limit] pipelines=8192\n"); at != std::string::npos;
         at = out.find("[RSX limit] pipelines=8192\n", at + 1))
        ++lines;
    EXPECT_EQ(2u, lines);
    EXPECT_EQ(8192u, eng_pipeline_count());
}

// Draws with the guest's own programs: a vertex program that moves
// attribute 0 to the position, and a fragment program that adds a constant
// to a sample of texture unit 2.
class GuestShaders : public DrawSequence {
protected:
    static constexpr uint32_t kFpOffset = 0x300000;
    void SetUp() override {
        DrawSequence::SetUp();
        vertex_program(1);
        fragment_program(0.25f);
    }
    // A program of `instrs` instructions that each move v[0] to o[0].
    static std::vector<uint32_t> vp_words(uint32_t instrs) {
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < instrs; ++i) {
            uint32_t d[4] = {RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_VEC_OUTPUT,
                             RSX_UC_VP_D1_VEC_OP(RSX_UC_VP_VEC_MOV) | RSX_UC_VP_D1_INPUT(0), 0,
                             RSX_UC_VP_D3_OUTPUT(0) | RSX_UC_VP_D3_SCA_TEMP(63) | RSX_UC_VP_D3_VEC_MASK(1, 1, 1, 1)};
            const uint32_t in = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_INPUT, 0);
            rsx_uc_vp_place_operands(d, in, in, in);
            if (i + 1 == instrs) d[3] |= RSX_UC_VP_D3_END;
            words.insert(words.end(), d, d + 4);
        }
        return words;
    }
    static std::vector<uint32_t> vertex_program(uint32_t instrs) {
        const std::vector<uint32_t> words = vp_words(instrs);
        m(0x1E9C, 0);
        for (size_t i = 0; i < words.size(); ++i) m(0x0B80 + 4 * (i & 3), words[i]);
        m(0x1EA0, 0);
        return words;
    }
    void fragment_program(float add) {
        fp_ = kt::FpProg();
        fp_.op(kt::fp_w0(RSX_UC_FP_TEX, 1, RSX_UC_FP_TEX_UNIT(2)) | RSX_UC_FP_INPUT(RSX_UC_FP_IN_TC(0)),
               kt::fp_input());
        fp_.op(kt::fp_w0(RSX_UC_FP_ADD, 0, RSX_UC_FP_END), kt::fp_temp(1), kt::fp_const()).cst(add, 0.5f, 0.75f, 1);
        const uint32_t local = cellGcmResolveLocated(1, 0);
        for (uint32_t i = 0; i < fp_.size(); ++i) kt::poke8(local + kFpOffset + i, fp_.data()[i]);
        m(0x8E4, kFpOffset | 1);
    }
    // Unit 2, which the program samples: a 4 by 4 A8R8G8B8 texture.
    static void unit2_texture() {
        m(0x1A00 + 64, 0x600000);
        m(0x1A00 + 64 + 4, 1u | 2u << 4 | 0xA5u << 8 | 1u << 16);
        m(0x1A00 + 64 + 12, 1u << 31);
        m(0x1A00 + 64 + 24, 4u << 16 | 4);
    }
    uint64_t fp_hash() const { return rsx_fp_structural_hash(fp_.data(), fp_.size(), ENG_FNV_BASIS); }
    std::vector<float> ps_constants() const {
        const auto& c = rec.draws.back().ps_constants;
        std::vector<float> f(c.size() / 4);
        memcpy(f.data(), c.data(), f.size() * 4);
        return f;
    }
    kt::FpProg fp_;
};

TEST_F(GuestShaders, AFeedbackReadThatCannotBeServedDropsTheDraw) {
    // Unit 2 samples the bound target with another pitch than the target's.
    m(0x1A00 + 64, 0x100000);
    m(0x1A00 + 64 + 4, 1u | 2u << 4 | 0xA5u << 8 | 1u << 16);
    m(0x1A00 + 64 + 12, 1u << 31);
    m(0x1A00 + 64 + 24, 64u << 16 | 32);
    m(0x1840 + 8, 512);
    kt::StdCapture err(2);
    draw(5, 3);
    EXPECT_NE(std::string::npos, err.take().find("[rsx engine] rejected colour feedback unit 2: target 64x32 fmt3 "
                                                 "pitch256, texture 64x32 fmtA5 pitch512 dim2 levels1 cube0 "
                                                 "color8 raster1\n"));
    EXPECT_EQ(0u, ops("draw "));
    EXPECT_EQ(0u, ops("bind_textures"));
}

TEST_F(GuestShaders, AreTranslatedAndCountAsGuestDraws) {
    unit2_texture();
    draw(5, 3);
    rsx_draw_engine_present();
    EXPECT_EQ(1u, rsx_draw_engine_guest_draws());
    // Only the attribute the program reads is fetched.
    EXPECT_EQ(std::vector<std::string>{"pipeline_create stride=16 fmt=3 targets=1 -> 1"},
              kt::eng_rec_ops(rec, "pipeline_create"));
    EXPECT_EQ(std::vector<std::string>{"draw prim=4 count=3 stride=16 indices=0"}, kt::eng_rec_ops(rec, "draw "));
    EXPECT_NE(std::string::npos, rec.last_vs.find("VSOutput main(")) << rec.last_vs;
    EXPECT_EQ(std::string::npos, rec.last_vs.find("ATTR1")) << "compact input";
    EXPECT_NE(std::string::npos, rec.last_fs.find("rsx_samp[2]")) << rec.last_fs;
    // The sampled unit is bound to its texture.
    EXPECT_EQ("bind_textures mask=0x4", kt::eng_rec_ops(rec, "bind_textures").back());
    EXPECT_NE(0u, rec.draws.back().textures[2]);
    EXPECT_EQ(1u, kt::eng_rec_ops(rec, "texture_create 3 4x4").size());
    // One constant, then the alpha vector, then the window vector.
    const std::vector<float> c = ps_constants();
    ASSERT_EQ(12u, c.size());
    EXPECT_EQ((std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}), std::vector<float>(c.begin(), c.begin() + 4));
    EXPECT_FLOAT_EQ(1.0f, c[8]) << "window x: guest over host width";
}

TEST_F(GuestShaders, TheFirstBuildsAreReportedWithTheirTranslations) {
    KT_NEEDS_FRESH_PROCESS("the first 32 pipeline reports");
    unit2_texture();
    kt::StdCapture err(2);
    draw(5, 3);
    EXPECT_NE(std::string::npos, err.take().find(": guest vp 1, fp 2, 1 constants, fp "));
}

TEST_F(GuestShaders, NewConstantsReuseThePipelineAndReachTheBlock) {
    draw(5, 3);
    fragment_program(2.0f);
    draw(5, 3);
    EXPECT_EQ(1u, ops("pipeline_create"));
    EXPECT_EQ(2u, ops("draw "));
    EXPECT_FLOAT_EQ(2.0f, ps_constants()[0]);
    // A vertex program of another length is another pipeline.
    vertex_program(2);
    draw(5, 3);
    EXPECT_EQ(2u, ops("pipeline_create"));
}

TEST_F(GuestShaders, AProgramOver512InstructionsDrawsUncached) {
    std::vector<uint32_t> words = vertex_program(520);
    uint64_t h1 = 0, h2 = 0;
    uint32_t mask = 0;
    eng_vp_cache_lookup(words.data(), 520, &h1, &mask);
    EXPECT_EQ(1u, mask);
    EXPECT_EQ(eng_fnv_bytes(ENG_FNV_BASIS, words.data(), 520 * 16), h1);
    draw(5, 3);
    draw(5, 3);
    EXPECT_EQ(1u, ops("pipeline_create"));
    EXPECT_EQ(2u, ops("draw "));
    // A changed word in the middle is seen at once.
    words[4 * 300] ^= 0x100;
    eng_vp_cache_lookup(words.data(), 520, &h2, &mask);
    EXPECT_NE(h1, h2);
}

TEST_F(GuestShaders, ALostProgramFallsBackToTheBuiltInPair) {
    m(0x8E4, 0);
    draw(5, 3);
    rsx_draw_engine_present();
    EXPECT_EQ(0u, rsx_draw_engine_guest_draws());
    EXPECT_EQ("bind_textures mask=0x0", kt::eng_rec_ops(rec, "bind_textures").back());
    EXPECT_EQ(std::vector<std::string>{"draw prim=4 count=3 stride=256 indices=0"}, kt::eng_rec_ops(rec, "draw "));
}

TEST_F(GuestShaders, TheSkipListDropsItsProgramsDraws) {
    KT_NEEDS_FRESH_PROCESS("RSX_ENGINE_SKIP_FP");
    char list[64];
    snprintf(list, sizeof list, "1234,%llx", (unsigned long long)fp_hash());
    kt::set_switch("RSX_ENGINE_SKIP_FP", list);
    draw(5, 3);
    EXPECT_EQ(1u, ops("pipeline_create"));
    EXPECT_EQ(0u, ops("draw "));
}

TEST_F(GuestShaders, TheRegisterDumpPrintsTheFirstDrawOnly) {
    KT_NEEDS_FRESH_PROCESS("RSX_ENGINE_REGDUMP_FP");
    char list[32];
    snprintf(list, sizeof list, "%llx", (unsigned long long)fp_hash());
    kt::set_switch("RSX_ENGINE_REGDUMP_FP", list);
    kt::StdCapture err(2);
    draw(5, 3);
    draw(5, 3);
    const std::string out = err.take();
    char begin[96];
    snprintf(begin, sizeof begin, "[rsx regdump] fp %016llx pipe 1 frame 0 begin\n", (unsigned long long)fp_hash());
    const size_t at = out.find(begin);
    ASSERT_NE(std::string::npos, at) << out;
    EXPECT_EQ(std::string::npos, out.find(begin, at + 1));
    EXPECT_NE(std::string::npos, out.find("[rsx regdump] 0x08E4 = 0x00300001\n"));
    EXPECT_EQ(2u, ops("draw "));
}

TEST_F(GuestShaders, TheShaderDumpWritesTheTextsAndTheProgram) {
    kt::TempDir dir;
    kt::set_switch("RSX_ENGINE_SHADER_DUMP", dir.path().c_str());
    draw(5, 3);
    auto slurp = [&](const char* name) {
        std::ifstream f(dir.path() + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    EXPECT_EQ(rec.last_vs, slurp("pipe1.vs.hlsl"));
    EXPECT_EQ(rec.last_fs, slurp("pipe1.ps.hlsl"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fp_.data()), fp_.size()), slurp("pipe1.fp.bin"));
    char txt[128];
    snprintf(txt, sizeof txt, "location 0 offset 0x00300000 size 48 ctrl 0x%08X\nfp %016llx\n", 0u,
             (unsigned long long)fp_hash());
    EXPECT_EQ(txt, slurp("pipe1.fp.txt"));
}

} // namespace
