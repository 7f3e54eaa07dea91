// The helper library's HLSL twins on the Vulkan executor (lavapipe,
// validation on) against the CPU executor's forms of the same functions:
// every draw plays once on each executor and the two targets are compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kit.h"
#include "mtl_kit.h"
#include "mtl_vk_kit.h"
#include "platform/mtl_vk.h"
#include "runtime/rsx/metal/rsx_metal_direct.h"
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"

namespace {

// Plays each commit on the executor the test names.
const mtl_executor* s_target = nullptr;
// Looks up s_target when a commit plays, not when the device is made, so one device can run the
// same draw on two executors in turn. s_target starts out null, so it has to be set before any
// command buffer plays.
bool play_on_target(void*, const mtl_log* log, mtl_error* error) { return s_target->play(s_target->user, log, error); }
const mtl_executor k_switchable = {nullptr, "twins", play_on_target};

// fs has no default and must be set before a draw. The two vectors stay empty for functions that
// take no constants, and draw_on binds them only when they hold data.
struct draw_args {
    const char* vs = "eng_fullscreen_vs";
    const char* fs;
    mtl_pixel_format format = MTL_PF_RGBA8_UNORM;
    uint32_t w = 8, h = 8;
    mtl_texture* src = nullptr;
    mtl_sampler* sampler = nullptr;
    std::vector<float> fragment_bytes;
    std::vector<float> rect;  // the rectangle blit's source coordinates
};

// Fixture with one device, one helper library and two samplers shared by both executors. draw_on
// plays a draw on one executor and reads the target back; check_twin does that for each and
// compares. Textures made through texture() or depth_texture() belong to the fixture.
class VkTwins : public kt::MetalTest {
protected:
    // The switchable executor is registered and then selected by its name, "twins", before the
    // base SetUp runs; dev is first used after that. The helper twins are registered before the
    // helper library is built.
    void SetUp() override {
        kt::mtl_use_vulkan();
        ASSERT_TRUE(mtl_executor_register(&k_switchable));
        kt::set_switch("KESTRUNE_MTL_EXECUTOR", "twins");
        kt::MetalTest::SetUp();
        ASSERT_TRUE(mtl_vk_available());
        eng_helper_twins_register();
        mtl_error err{};
        lib = mtl_device_new_library(dev, k_eng_helper_msl, &err);
        ASSERT_NE(lib, nullptr) << err.description;
        // One descriptor serves both samplers: the first is made while the filter fields are still
        // zero, the second after min and mag are set to linear. Clamping makes taps beyond the
        // border read the edge texel.
        mtl_sampler_desc d{};
        d.s = d.t = d.r = MTL_ADDRESS_CLAMP_TO_EDGE;
        point = mtl_device_new_sampler(dev, &d);
        d.min_filter = d.mag_filter = MTL_FILTER_LINEAR;
        linear = mtl_device_new_sampler(dev, &d);
    }
    // GoogleTest runs this even when an ASSERT has stopped SetUp early, so the members can still
    // hold their initial null here. What was made from dev goes before the base TearDown.
    void TearDown() override {
        mtl_sampler_release(point);
        mtl_sampler_release(linear);
        for (mtl_texture* t : texes) mtl_texture_release(t);
        mtl_library_release(lib);
        kt::MetalTest::TearDown();
    }

    // The fixture keeps the texture until TearDown, so a test may overwrite draw_args::src between
    // draws and must not release it itself.
    mtl_texture* texture(mtl_pixel_format f, uint32_t w, uint32_t h, const std::vector<uint8_t>& bytes) {
        mtl_texture* t = kt::mtl_tex2d(dev, f, w, h, MTL_USAGE_SHADER_READ);
        kt::mtl_write(t, bytes);
        texes.push_back(t);
        return t;
    }

    // The target of one helper draw on the executor named.
    std::vector<uint8_t> draw_on(const char* executor, const draw_args& a) {
        // Set ahead of the command buffer and left in place through the readback. Everything else
        // in the draw is the same for both executors, so a difference between two targets comes
        // from the executor.
        s_target = mtl_executor_named(executor);
        EXPECT_NE(s_target, nullptr) << executor;
        mtl_texture* t = kt::mtl_tex2d(dev, a.format, a.w, a.h, MTL_USAGE_RENDER_TARGET | MTL_USAGE_SHADER_READ);
        mtl_pipeline_desc pd{};
        pd.vertex = mtl_library_new_function(lib, a.vs);
        pd.fragment = mtl_library_new_function(lib, a.fs);
        pd.color[0].format = a.format;
        pd.color[0].write_mask = MTL_WRITE_ALL;
        mtl_error err{};
        mtl_pipeline* p = mtl_device_new_pipeline(dev, &pd, &err);
        EXPECT_NE(p, nullptr) << err.description;
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc pass = kt::mtl_clear_pass(t);
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pass);
        mtl_re_set_pipeline(e, p);
        mtl_re_set_fragment_texture(e, a.src, 0);
        mtl_re_set_fragment_sampler(e, a.sampler, 0);
        // Sizes are in bytes, four per float: the eight present parameters make 32, the two FXAA
        // ones 8. The rectangle also goes to index 0, but of the vertex stage, so the two do not
        // collide.
        if (!a.fragment_bytes.empty())
            mtl_re_set_fragment_bytes(e, a.fragment_bytes.data(), a.fragment_bytes.size() * 4, 0);
        if (!a.rect.empty()) mtl_re_set_vertex_bytes(e, a.rect.data(), a.rect.size() * 4, 0);
        // No vertex buffer is bound, so the helper vertex functions have to make their own
        // positions, and one triangle has to cover the whole target.
        mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
        mtl_re_end(e);
        kt::mtl_finish(cb);
        // EXPECT, because ASSERT returns without a value and compiles only in void functions.
        // After a failure the function therefore goes on to the readback and the releases.
        EXPECT_EQ(mtl_cb_status_of(cb), MTL_CB_COMPLETED)
            << executor << ": " << (mtl_cb_error(cb) ? mtl_cb_error(cb)->description : "");
        mtl_cb_release(cb);
        std::vector<uint8_t> out = kt::mtl_read(t);
        mtl_pipeline_release(p);
        mtl_function_release(pd.vertex);
        mtl_function_release(pd.fragment);
        mtl_texture_release(t);
        return out;
    }

    // Both executors' targets; RGBA8 within `tol` steps, R32F exact.
    std::vector<uint8_t> check_twin(const draw_args& a, int tol, const char* what) {
        // The CPU form is drawn first and the Vulkan one second. The Vulkan bytes are the ones
        // returned, so whatever a test checks afterwards is the GPU's result.
        std::vector<uint8_t> cpu = draw_on("cpu", a), vk = draw_on("vulkan", a);
        EXPECT_EQ(cpu.size(), vk.size());
        // Floats are compared as raw bytes and tol is not used: a step in one byte of a float says
        // nothing about how far apart two values are.
        if (a.format == MTL_PF_R32_FLOAT) {
            EXPECT_EQ(cpu, vk) << what;
            return vk;
        }
        // A size mismatch above is reported but does not stop the function, hence both bounds.
        // Each byte is one channel: byte 22 is pixel 5, channel 2.
        for (size_t i = 0; i < cpu.size() && i < vk.size(); i++)
            EXPECT_NEAR(vk[i], cpu[i], tol) << what << ": pixel " << i / 4 << " channel " << i % 4;
        return vk;
    }

    // The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on every
    // platform and a failing pixel can be reproduced.
    std::vector<uint8_t> noise(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (uint8_t& b : v) b = (uint8_t)rng();
        return v;
    }

    // Depth values spread over [0, 1] with stencil bytes beside them.
    mtl_texture* depth_texture(uint32_t w, uint32_t h) {
        // Eight bytes a pixel: the depth float in bytes 0 to 3, the stencil in byte 4, the last
        // three left zero.
        std::vector<uint8_t> px((size_t)w * h * 8);
        for (uint32_t i = 0; i < w * h; i++) {
            // Dividing by w * h - 1 puts exactly 0.0 in the first pixel and 1.0 in the last, 15 /
            // 15 for a 4 by 4 texture. At least two pixels are needed, or this is 0 / 0.
            float d = (float)i / (float)(w * h - 1);
            // Needs more precision than 8 or 16 bits give, so a depth that went through a narrower
            // format would come back changed.
            if (i == 5) d = 0.123456789f;
            memcpy(&px[i * 8], &d, 4);
            px[i * 8 + 4] = (uint8_t)(i * 7);
        }
        return texture(MTL_PF_DEPTH32_FLOAT_STENCIL8, w, h, px);
    }

    mtl_library* lib = nullptr;
    mtl_sampler* point = nullptr;
    mtl_sampler* linear = nullptr;
    std::vector<mtl_texture*> texes;
};

TEST_F(VkTwins, BlitsCopyAtOneToOneAndScaleBilinearly) {
    draw_args a;
    a.fs = "eng_blit_fs";
    // Source and target are both 8 by 8, so each pixel centre falls on a texel centre and the
    // point blit must return the source byte for byte.
    a.src = texture(MTL_PF_RGBA8_UNORM, 8, 8, noise(8 * 8 * 4, 1));
    a.sampler = point;
    std::vector<uint8_t> copy = check_twin(a, 0, "full-screen point blit");
    EXPECT_EQ(copy, kt::mtl_read(a.src));
    a.vs = "eng_rect_blit_vs";
    a.rect = {0.25f, 0.125f, 0.75f, 0.875f};
    check_twin(a, 0, "rectangle point blit");
    // At 16 by 16 the samples fall between texels, and the precision of the filter weights is up
    // to the implementation, so one step of difference is allowed.
    a.sampler = linear;
    a.w = a.h = 16;
    check_twin(a, 1, "rectangle linear blit");
}

TEST_F(VkTwins, DepthResolveAndPackReadTheDepthAspect) {
    draw_args a;
    a.src = depth_texture(4, 4);
    a.sampler = point;
    a.w = a.h = 4;
    a.fs = "eng_depth_fs";
    a.format = MTL_PF_R32_FLOAT;
    std::vector<uint8_t> r = check_twin(a, 0, "depth resolve");
    // Pixel 5 starts at byte 20. Comparing with the literal too catches the case where both
    // executors lose the same bits, which comparing them with each other cannot show.
    float d5;
    memcpy(&d5, &r[5 * 4], 4);
    EXPECT_EQ(d5, 0.123456789f);
    a.fs = "eng_depth_pack24_fs";
    a.format = MTL_PF_RGBA8_UNORM;
    a.vs = "eng_rect_blit_vs";
    a.rect = {0, 0, 1, 1};
    // Single precision on the GPU: the 24-bit values within one step of the
    // CPU form's, depth 1.0 included.
    std::vector<uint8_t> cpu = draw_on("cpu", a), vk = draw_on("vulkan", a);
    ASSERT_EQ(cpu.size(), vk.size());
    // Alpha holds the high byte, red the middle one and green the low one. They are joined before
    // comparing because one step can carry: 0x00FFFF and 0x010000 are neighbours, yet their green
    // bytes are 255 apart and would fail a per-channel check.
    auto value = [](const uint8_t* q) { return (int)(q[3] << 16 | q[0] << 8 | q[1]); };
    for (size_t i = 0; i < cpu.size() / 4; i++) {
        EXPECT_NEAR(value(&vk[i * 4]), value(&cpu[i * 4]), 1) << "pixel " << i;
        EXPECT_EQ(vk[i * 4 + 2], 0) << "pixel " << i;
    }
    // No tolerance at the two ends. Scaling 1.0 by 2^24 would give 0x1000000, whose low 24 bits
    // are zero, so the deepest value could turn into the nearest.
    EXPECT_EQ(value(&vk[15 * 4]), 0xFFFFFF) << "depth 1.0";
    EXPECT_EQ(value(&vk[0]), 0) << "depth 0.0";
}

// The present parameters: display gamma, sharpen, texel size, saturation,
// contrast, grade gamma, padding.
TEST_F(VkTwins, PresentPassSharpensGradesAndAppliesTheGamma) {
    struct row {
        const char* what;
        float gamma, sharpen, sat, con, ggam;
    };
    const row rows[] = {
        {"plain copy", 1, 0, 1, 1, 1},
        {"sharpen 0.6", 1, 0.6f, 1, 1, 1},
        {"sharpen 1", 1, 1, 1, 1, 1},
        {"vivid", 1, 0, 1.18f, 1.06f, 1},
        {"anime and gamma 2.2", 2.2f, 0, 1.32f, 1.14f, 0.94f},
        {"everything", 1.8f, 0.4f, 1.32f, 1.14f, 0.94f},
    };
    draw_args a;
    a.fs = "eng_present_fs";
    a.src = texture(MTL_PF_RGBA8_UNORM, 8, 8, noise(8 * 8 * 4, 2));
    a.sampler = point;
    for (const row& r : rows) {
        // The two 1 / 8 entries are the texel size of the 8 by 8 source and have to follow it if
        // its size changes.
        a.fragment_bytes = {r.gamma, r.sharpen, 1 / 8.0f, 1 / 8.0f, r.sat, r.con, r.ggam, 0};
        std::vector<uint8_t> out = check_twin(a, 1, r.what);
        // Only the "plain copy" row gets here. check_twin allows one step, but with each stage
        // neutral the pass must return the source unchanged.
        if (r.gamma == 1 && r.sharpen == 0 && r.sat == 1) {
            EXPECT_EQ(out, kt::mtl_read(a.src));
        }
    }
}

// Where the luma range is below the threshold FXAA is the CPU form's copy;
// a lone bright pixel is blended with its neighbour above by the sub-pixel
// shift (three quarters of a texel), which the copy does not do.
TEST_F(VkTwins, FxaaKeepsFlatAreasAndBlendsALonePixel) {
    const uint32_t n = 8;
    std::vector<uint8_t> px(n * n * 4);
    for (uint32_t y = 0; y < n; y++)
        for (uint32_t x = 0; x < n; x++) {
            uint8_t* q = &px[(y * n + x) * 4];
            uint8_t v = x < n / 2 ? 40 : 44;  // below the edge threshold
            q[0] = q[1] = q[2] = v;
            // Alpha runs from 100 to 163 and differs in every pixel, so a sample taken from
            // another pixel shows even where the colour is flat.
            q[3] = (uint8_t)(100 + x + n * y);
        }
    draw_args a;
    a.fs = "eng_fxaa_fs";
    a.src = texture(MTL_PF_RGBA8_UNORM, n, n, px);
    a.sampler = linear;
    a.fragment_bytes = {1.0f / n, 1.0f / n};
    std::vector<uint8_t> flat = check_twin(a, 0, "FXAA below the threshold");
    EXPECT_EQ(flat, px);

    // Index 36 is the pixel at (4, 4). Only the colour is rewritten; alpha keeps its gradient for
    // the check below.
    for (uint32_t i = 0; i < n * n; i++) px[i * 4] = px[i * 4 + 1] = px[i * 4 + 2] = i == 4 * n + 4 ? 255 : 0;
    a.src = texture(MTL_PF_RGBA8_UNORM, n, n, px);
    std::vector<uint8_t> vk = draw_on("vulkan", a);
    for (uint32_t y = 0; y < n; y++)
        for (uint32_t x = 0; x < n; x++) {
            const uint8_t* q = &vk[(y * n + x) * 4];
            const uint8_t* s = &px[(y * n + x) * 4];
            EXPECT_EQ(q[3], s[3]) << "the unshifted sample's alpha at " << x << "," << y;
            // Cast before subtracting, since 3 - 4 would wrap in unsigned arithmetic. A distance
            // of at most 1 covers the bright pixel and its four direct neighbours, which are left
            // out of the no-edge check.
            int dx = (int)x - 4, dy = (int)y - 4;
            if (std::abs(dx) + std::abs(dy) > 1) {
                EXPECT_EQ(q[0], s[0]) << "no edge at " << x << "," << y;
            }
        }
    // Three quarters of a texel towards black leaves 0.25 * 255 = 63.75 from the linear sampler.
    EXPECT_NEAR(vk[(4 * n + 4) * 4], 64, 2) << "a quarter of the bright pixel stays";
}

// A horizontal edge, black above white, one row lower from x = 16 on. The
// white pixel just below the edge, three pixels before the step, takes part
// of the black above it: the search runs along the edge and ends at the
// step. Searching across the edge instead, or stepping away from the black,
// leaves it white.
TEST_F(VkTwins, FxaaBlendsAcrossAStraightEdgeNearItsStep) {
    const uint32_t w = 32, h = 16;
    std::vector<uint8_t> px(w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* q = &px[(y * w + x) * 4];
            q[0] = q[1] = q[2] = y < (x < 16 ? 8u : 9u) ? 0 : 255;
            q[3] = 255;
        }
    draw_args a;
    a.fs = "eng_fxaa_fs";
    a.src = texture(MTL_PF_RGBA8_UNORM, w, h, px);
    a.sampler = linear;
    // The target matches the source so that pixels sit on texels. Width and height differ, so
    // exchanged texel sizes would move the taps.
    a.w = w;
    a.h = h;
    a.fragment_bytes = {1.0f / w, 1.0f / h};
    const std::vector<uint8_t> vk = draw_on("vulkan", a);
    const uint8_t below = vk[(8 * w + 13) * 4];
    EXPECT_GT(below, 100) << "mostly white still";
    EXPECT_LT(below, 220) << "blended with the black above";
    EXPECT_LT(vk[(7 * w + 13) * 4], 32) << "the black above stays nearly black";
    EXPECT_EQ(vk[(2 * w + 13) * 4], 0) << "far from the edge";
}

// The fixed-function pair on the Vulkan executor against its CPU form: each
// pixel centre clearly inside or outside the triangle that `rows` makes of
// the vertices, inside ones in the perspective-correct mix of the vertex
// colours. Vertices are laid out as the direct path lays them: 16 float4
// attributes in a 256-byte record at buffer 30.
TEST_F(VkTwins, FixedFunctionTransformsByRowsAndInterpolatesColour) {
    struct vert {
        float pos[4], color[4];
    };
    struct row {
        const char* what;
        float rows[16];
        vert v[3];
    };
    // In the second case clip x is y + 0.1 and clip y is x - 0.2, so (-0.7, -0.5) lands at (-0.4,
    // -0.9); read as columns, the triangle would be elsewhere. In the third, w is z + 1, giving 3,
    // 1 and 1.5, and the first vertex lands at x = -1.5 / 3 = -0.5.
    const row cases[] = {
        {"identity, three colours",
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
         {{{-0.8f, -0.8f, 0, 1}, {1, 0, 0, 1}}, {{0.9f, -0.6f, 0, 1}, {0, 1, 0, 0.5f}}, {{-0.2f, 0.9f, 0, 1}, {0, 0, 1, 0}}}},
        {"x and y swapped and moved (rows, not columns)",
         {0, 1, 0, 0.1f, 1, 0, 0, -0.2f, 0, 0, 1, 0, 0, 0, 0, 1},
         {{{-0.7f, -0.5f, 0.25f, 1}, {0.2f, 0.4f, 0.6f, 1}}, {{0.8f, -0.9f, 0.25f, 1}, {0.2f, 0.4f, 0.6f, 1}},
          {{0.3f, 0.6f, 0.25f, 1}, {0.9f, 0.1f, 0.3f, 1}}}},
        {"w from z: perspective-correct colours",
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.25f, 0, 0, 0, 1, 1},
         {{{-1.5f, -1.5f, 2, 1}, {1, 1, 1, 1}}, {{1.8f, -0.3f, 0, 1}, {0, 0, 0, 1}}, {{-0.2f, 0.9f, 0.5f, 1}, {1, 0, 0, 1}}}},
    };
    rsx_metal_direct_twins_register();
    mtl_error err{};
    mtl_library* ff = mtl_device_new_library(dev, k_direct_ff_msl, &err);
    ASSERT_NE(ff, nullptr) << err.description;
    const uint32_t n = 32;
    for (const row& c : cases) {
        SCOPED_TRACE(c.what);
        // 64 floats make the 256-byte record. The position is attribute 0 and the colour attribute
        // 3, floats 12 to 15.
        std::vector<float> verts(3 * 64, 0.0f);
        float clip[3][4];
        for (int k = 0; k < 3; k++) {
            memcpy(&verts[k * 64 + 0], c.v[k].pos, 16);
            memcpy(&verts[k * 64 + 12], c.v[k].color, 16);
            for (int j = 0; j < 4; j++) verts[k * 64 + 32 + j] = 9.0f;  // a texture coordinate nothing reads
            for (int r = 0; r < 4; r++) {
                // Clip component r is row r times the position, worked out apart from the shader
                // so that the expected pixels do not rest on the code under test.
                clip[k][r] = 0;
                for (int j = 0; j < 4; j++) clip[k][r] += c.rows[r * 4 + j] * c.v[k].pos[j];
            }
        }
        mtl_buffer* vb = mtl_device_new_buffer(dev, verts.data(), verts.size() * 4, MTL_STORAGE_SHARED);
        mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, n, n, MTL_USAGE_RENDER_TARGET | MTL_USAGE_SHADER_READ);
        mtl_pipeline_desc pd{};
        pd.vertex = mtl_library_new_function(ff, "vs_main");
        pd.fragment = mtl_library_new_function(ff, "fs_main");
        for (uint32_t i = 0; i < 16; i++) pd.attributes[i] = {MTL_VF_FLOAT4, 16 * i, 30};
        pd.layout_stride[30] = 256;
        pd.color[0].format = MTL_PF_RGBA8_UNORM;
        pd.color[0].write_mask = MTL_WRITE_ALL;
        mtl_pipeline* p = mtl_device_new_pipeline(dev, &pd, &err);
        ASSERT_NE(p, nullptr) << err.description;
        s_target = mtl_executor_named("vulkan");
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        // Cleared to zero in all channels, so a pixel the triangle did not touch reads as four
        // zero bytes.
        mtl_pass_desc pass = kt::mtl_clear_pass(t, 0, 0, 0, 0);
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pass);
        mtl_re_set_pipeline(e, p);
        mtl_re_set_vertex_buffer(e, vb, 0, 30);
        mtl_re_set_vertex_bytes(e, c.rows, sizeof c.rows, 0);
        mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
        mtl_re_end(e);
        kt::mtl_finish(cb);
        ASSERT_EQ(mtl_cb_status_of(cb), MTL_CB_COMPLETED) << (mtl_cb_error(cb) ? mtl_cb_error(cb)->description : "");
        mtl_cb_release(cb);
        std::vector<uint8_t> px = kt::mtl_read(t);

        // Screen positions (y up, as Metal's clip space has it) and the
        // barycentric weights of each pixel centre.
        float sx[3], sy[3];
        for (int k = 0; k < 3; k++) {
            sx[k] = clip[k][0] / clip[k][3];
            sy[k] = clip[k][1] / clip[k][3];
        }
        // Twice the signed area. The weights are divided by it, so its sign cancels and they are
        // positive inside for either winding.
        const float area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
        uint32_t inside = 0, outside = 0;
        for (uint32_t y = 0; y < n; y++)
            for (uint32_t x = 0; x < n; x++) {
                // Row 0 is the top, so y is flipped: pixel (0, 0) has its centre at (-0.96875,
                // 0.96875).
                const float px_x = ((float)x + 0.5f) / (float)n * 2 - 1, px_y = 1 - ((float)y + 0.5f) / (float)n * 2;
                float b[3];
                for (int k = 0; k < 3; k++) {
                    const int i = (k + 1) % 3, j = (k + 2) % 3;
                    // Measured from the edge opposite vertex k: 1 at that vertex, 0 on the edge,
                    // negative beyond it.
                    b[k] = ((sx[j] - sx[i]) * (px_y - sy[i]) - (px_x - sx[i]) * (sy[j] - sy[i])) / area;
                }
                const uint8_t* q = &px[(y * n + x) * 4];
                // Pixels whose smallest weight lies within 0.05 of zero are not checked, because
                // coverage right at an edge depends on how the rasteriser rounds positions.
                const float lo = std::min(b[0], std::min(b[1], b[2]));
                if (lo < -0.05f) {
                    outside++;
                    EXPECT_EQ(q[0] | q[1] | q[2] | q[3], 0) << "outside at " << x << "," << y;
                } else if (lo > 0.05f) {
                    inside++;
                    float wsum = 0, col[4] = {0, 0, 0, 0};
                    for (int k = 0; k < 3; k++) {
                        // Dividing by w makes the mix perspective-correct. In the third case,
                        // halfway on screen between the first two vertices, the weights are 0.5 /
                        // 3 and 0.5 / 1, so the first colour's share is a quarter, not half.
                        const float wk = b[k] / clip[k][3];
                        wsum += wk;
                        for (int ch = 0; ch < 4; ch++) col[ch] += wk * c.v[k].color[ch];
                    }
                    for (int ch = 0; ch < 4; ch++)
                        EXPECT_NEAR(q[ch], col[ch] / wsum * 255.0f, 1.0) << "channel " << ch << " at " << x << "," << y;
                }
            }
        // Keeps the case from passing with hardly a pixel checked, as when the triangle misses the
        // target.
        EXPECT_GT(inside, 40u);
        EXPECT_GT(outside, 40u);
        mtl_pipeline_release(p);
        mtl_function_release(pd.vertex);
        mtl_function_release(pd.fragment);
        mtl_texture_release(t);
        mtl_buffer_release(vb);
    }
    mtl_library_release(ff);
}

// Guest programs are compiled with fast math off; a text that does not
// compile or has no main0 gives no function and its line.
TEST_F(VkTwins, GuestProgramsCompileWithFastMathOff) {
    mtl_function* guest = eng_compile_main0(dev, "fragment float4 main0() { return float4(0); }", "fp#1");
    ASSERT_NE(guest, nullptr);
    EXPECT_FALSE(mtl_function_fast_math(guest));
    mtl_function_release(guest);
    // Captures descriptor 2, standard error, from here on. The first text lacks its closing brace;
    // the second compiles but names its function differently.
    kt::StdCapture err(2);
    EXPECT_EQ(eng_compile_main0(dev, "fragment float4 main0() { return float4(0); ", "fp#2"), nullptr);
    EXPECT_EQ(eng_compile_main0(dev, "fragment float4 other() { return float4(0); }", "fp#3"), nullptr);
    const std::string log = err.take();
    // The compiler's own message follows this prefix and can vary, so only the prefix is matched;
    // the fp#3 line is matched to its newline.
    EXPECT_NE(log.find("[RSX metal] fp#2: MSL compile failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("[RSX metal] fp#3: no main0 in the compiled MSL\n"), std::string::npos) << log;
}

}  // namespace
