// The draw sequence over the recording backend: primitives, the pipeline
// key and table, constants, scissor and the marks a draw leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../hle/gcm_fifo_kit.h"
#include "eng_rec.h"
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

} // namespace
