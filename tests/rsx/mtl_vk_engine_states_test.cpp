// The Metal engine's mapping of RSX codes, drawn on the Vulkan executor
// (lavapipe, validation on): the wrap codes of its samplers, the depth
// functions and the cull faces with the front-face windings of its
// pipelines, each against the guest's meaning of the code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "guest_rules.h"
#include "kit.h"
#include "metal_engine_fixture.h"
#include "mtl_kit.h"
#include "mtl_vk_kit.h"
#include "platform/mtl_vk.h"

namespace {

const rsx_engine_backend& B = s_engine_backend;

// Attribute 0 is the clip position.
const char* const k_vs = R"(
struct VIn { float4 p : TEXCOORD0; };
struct VOut { float4 p : SV_Position; };
VOut main(VIn i) { VOut o; o.p = i.p; return o; }
)";

// Each test runs the same cycle: begin() clears and binds the targets, the test binds a pipeline
// and whatever textures it needs, triangle() or fullscreen() draws, and pixels() submits the work,
// waits for it and hands back the bytes to compare. Depth is not cleared by begin(), so a test
// that uses it clears it itself.
class VkEngine : public kt::MetalTest {
protected:
    // An ASSERT that fails here leaves SetUp early, yet gtest still calls TearDown. Setting
    // started last, after init has returned 0, keeps shutdown from running on an engine that never
    // came up.
    void SetUp() override {
        kt::mtl_use_vulkan();
        kt::MetalTest::SetUp();
        ASSERT_TRUE(mtl_vk_available());
        objs.make(true);
        ASSERT_EQ(0, B.init(B.user, 64, 64));
        started = true;
    }
    // Undoes SetUp in reverse: the engine shuts down while objs still exists, and the base fixture
    // goes last.
    void TearDown() override {
        if (started) B.shutdown(B.user);
        objs.release();
        kt::MetalTest::TearDown();
    }
    // The stride of 16 is one float4 position, the layout triangle() fills. The check is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value, so a failed
    // create returns 0 and the test carries on.
    uint32_t pipeline(const eng_render_state& rs, const char* fs) {
        rsx_vertex_layout_plan plan{};
        plan.count = 1;
        uint32_t p = B.pipeline_create(B.user, k_vs, fs, &rs, &plan, 16, ENG_FMT_RGBA8, 1);
        EXPECT_NE(p, 0u);
        return p;
    }
    // One triangle of three clip positions at depth z.
    static void triangle(const float xy[6], float z) {
        // With w at 1 the perspective divide changes nothing, so z reaches the depth test as
        // given.
        float v[12];
        for (int i = 0; i < 3; i++) {
            v[i * 4] = xy[i * 2];
            v[i * 4 + 1] = xy[i * 2 + 1];
            v[i * 4 + 2] = z;
            v[i * 4 + 3] = 1;
        }
        B.draw(B.user, ENG_PRIM_TRIANGLES, v, 3, 16, nullptr, 0);
    }
    static void fullscreen(float z) {
        // One oversized triangle covers the whole viewport: its long edge is the line x + y = 2,
        // which touches the clip square only at the corner (1, 1).
        const float xy[6] = {-1, -1, 3, -1, -1, 3};
        triangle(xy, z);
    }
    std::vector<uint8_t> pixels(uint32_t handle, uint32_t w, uint32_t h) {
        // The draws have to be finished before the target is read. The 0xEE fill (238) matches
        // none of the values the tests expect, so bytes the readback leaves unwritten show up as a
        // mismatch.
        B.submit_and_wait(B.user, ENG_SUBMIT_FLUSH);
        std::vector<uint8_t> px((size_t)w * h * 4, 0xEE);
        B.readback(B.user, handle, 0, 0, w, h, px.data(), w * 4);
        return px;
    }
    // Clearing to zero makes a red byte of 0 mean that nothing was drawn. Tests without a depth
    // target pass 0 for depth.
    void begin(uint32_t target, uint32_t depth, uint32_t w, uint32_t h) {
        const float clear[4] = {0, 0, 0, 0};
        B.clear_color(B.user, target, clear);
        B.bind_targets(B.user, &target, 1, depth);
        B.set_viewport(B.user, 0, 0, (float)w, (float)h);
    }
    kt::metal_engine_objects objs;
    bool started = false;
};

const char* const k_fs_red = R"(
float4 main() : SV_Target0 { return float4(1, 0, 0, 1); }
)";

// Pixel i of an 11-wide target samples u = -0.75 + 0.25 i (a little inside
// the texel) of a 4x1 texture whose texels are grey 10, 20, 30, 40.
const char* const k_fs_wrap = R"(
Texture2D t : register(t0);
SamplerState s : register(s0);
float4 main(float4 pos : SV_Position) : SV_Target0 {
    float u = -0.75 + 0.25 * floor(pos.x) + 1.0 / 32.0;
    return t.Sample(s, float2(u, 0.5));
}
)";

using kt::guest_wrap;

TEST_F(VkEngine, WrapCodesOneToEightFromMinusThreeQuartersToOneAndThreeQuarters) {
    uint32_t tex = B.texture_create(B.user, ENG_FMT_RGBA8, 4, 1, 1, 1, 0xAAE4, 0x85);
    ASSERT_NE(tex, 0u);
    const uint8_t texels[16] = {10, 10, 10, 10, 20, 20, 20, 20, 30, 30, 30, 30, 40, 40, 40, 40};
    B.texture_upload(B.user, tex, 0, 0, 4, 1, texels, 16);
    uint32_t c = B.color_target_create(B.user, ENG_FMT_RGBA8, 11, 1, nullptr, 0);
    eng_render_state rs = kt::plain_state();
    uint32_t p = pipeline(rs, k_fs_wrap);
    const uint8_t borders[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 255}, {255, 255, 255, 255}};
    for (uint8_t code = 1; code <= 8; code++)
        for (uint8_t border = 0; border < (code == 4 ? 3 : 1); border++) {
            eng_sampler_desc sd[16] = {};
            sd[0].wrap_s = sd[0].wrap_t = sd[0].wrap_r = code;
            sd[0].border = border;
            uint32_t handles[16] = {tex};
            begin(c, 0, 11, 1);
            B.bind_pipeline(B.user, p);
            B.bind_textures(B.user, handles, sd, 1);
            fullscreen(0.5f);
            std::vector<uint8_t> px = pixels(c, 11, 1);
            for (int i = 0; i < 11; i++) {
                // This must stay the same formula as in k_fs_wrap. Pixel 0 gives -0.71875, pixel 3
                // gives 0.03125 (texel 0) and pixel 10 gives 1.78125. The 1/32 is an eighth of a
                // texel, which keeps u off the texel edges where rounding could pick either
                // neighbour.
                double u = -0.75 + 0.25 * i + 1.0 / 32.0;
                int k = guest_wrap(code, u);
                for (int ch = 0; ch < 4; ch++) {
                    // A negative k means the border colour. Otherwise k is a texel index, so k = 2
                    // expects 30. The texels hold their grey in alpha too, so one formula serves
                    // all four channels, and borders 0 and 1 differ in alpha alone.
                    int want = k < 0 ? borders[border][ch] : 10 * (k + 1);
                    EXPECT_EQ(px[i * 4 + ch], want) << "wrap " << (int)code << " border " << (int)border << " u " << u;
                }
            }
        }
    B.texture_release(B.user, tex);
    B.color_target_release(B.user, c);
}

const char* const k_fs_sample = R"(
Texture2D t : register(t0);
SamplerState s : register(s0);
float4 main() : SV_Target0 { return t.Sample(s, float2(0.5, 0.5)); }
)";

// A texture released after a frame and its handle given to a new texture:
// the next frame's draw samples the new one, whether the handle is bound
// again or stays bound from before.
TEST_F(VkEngine, AReleasedHandleGivenToANewTextureSamplesTheNewOne) {
    // Red and blue are swapped between the two colours, so sampling the old texture cannot pass
    // for the new one.
    const uint8_t first[4] = {200, 10, 10, 255}, second[4] = {10, 10, 200, 255};
    uint32_t c = B.color_target_create(B.user, ENG_FMT_RGBA8, 1, 1, nullptr, 0);
    uint32_t p = pipeline(kt::plain_state(), k_fs_sample);
    for (bool bind_again : {true, false}) {
        uint32_t tex = B.texture_create(B.user, ENG_FMT_RGBA8, 1, 1, 1, 1, 0xAAE4, 0x85);
        ASSERT_NE(tex, 0u);
        B.texture_upload(B.user, tex, 0, 0, 1, 1, first, 4);
        eng_sampler_desc sd[16] = {};
        uint32_t handles[16] = {tex};
        begin(c, 0, 1, 1);
        B.bind_pipeline(B.user, p);
        B.bind_textures(B.user, handles, sd, 1);
        fullscreen(0.5f);
        EXPECT_EQ(pixels(c, 1, 1), std::vector<uint8_t>(first, first + 4)) << "bind again " << bind_again;
        B.texture_release(B.user, tex);
        uint32_t reused = B.texture_create(B.user, ENG_FMT_RGBA8, 1, 1, 1, 1, 0xAAE4, 0x85);
        // The rest of the round depends on this: handles still holds the old number, and it names
        // the new texture only if the two are equal.
        ASSERT_EQ(reused, tex) << "the freed handle is given out again";
        B.texture_upload(B.user, reused, 0, 0, 1, 1, second, 4);
        begin(c, 0, 1, 1);
        B.bind_pipeline(B.user, p);
        // In the second round nothing is bound here, so the draw relies on the binding left by the
        // first frame.
        if (bind_again) B.bind_textures(B.user, handles, sd, 1);
        fullscreen(0.5f);
        EXPECT_EQ(pixels(c, 1, 1), std::vector<uint8_t>(second, second + 4)) << "bind again " << bind_again;
        uint32_t none[16] = {};
        // Binds a count of 0 before the release, so the handle is not left bound going into the
        // next round.
        B.bind_textures(B.user, none, sd, 0);
        B.texture_release(B.user, reused);
    }
    B.color_target_release(B.user, c);
}

// Against a depth cleared to 0.5, at three depths; a passing draw writes
// red and its depth.
TEST_F(VkEngine, DepthFunctionsTwoHundredToTwoHundredSeven) {
    uint32_t c = B.color_target_create(B.user, ENG_FMT_RGBA8, 2, 2, nullptr, 0);
    uint32_t d = B.depth_target_create(B.user, 2, 2);
    for (uint32_t func = 0x200; func <= 0x207; func++) {
        eng_render_state rs = kt::plain_state();
        rs.depth_test = 1;
        rs.depth_write = 1;
        rs.depth_func = func;
        uint32_t p = pipeline(rs, k_fs_red);
        for (float z : {0.25f, 0.5f, 0.75f}) {
            // These three depths are exact in binary floating point, so comparing with == is
            // reliable. The table is indexed by func - 0x200: for 0x203 at 0.5, lt is false and eq
            // is true, so the draw passes; at 0.75 both are false and it fails.
            const bool lt = z < 0.5f, eq = z == 0.5f, gt = z > 0.5f;
            const bool want[8] = {false, lt, eq, lt || eq, gt, !eq, gt || eq, true};
            // Needed before every draw, since a passing draw has replaced the depth with its own
            // z.
            B.clear_depth_stencil(B.user, d, 3, 0, 0.5f);
            begin(c, d, 2, 2);
            B.bind_pipeline(B.user, p);
            fullscreen(z);
            std::vector<uint8_t> px = pixels(c, 2, 2);
            float depth[4] = {};
            // Comes after pixels(), which has already submitted the frame and waited for it. The
            // row pitch of 8 is two floats.
            ASSERT_EQ(0, B.depth_readback(B.user, d, 0, 0, 2, 2, depth, 8));
            const bool pass = want[func - 0x200];
            EXPECT_EQ(px[0], pass ? 255 : 0) << std::hex << "func 0x" << func << " at " << z;
            // A rejected draw must leave the cleared 0.5. At z = 0.5 both outcomes give the same
            // depth, so there only the colour check tells them apart.
            EXPECT_EQ(depth[3], pass ? z : 0.5f) << std::hex << "func 0x" << func << " at " << z;
        }
    }
    B.color_target_release(B.user, c);
    B.depth_target_release(B.user, d);
}

// A triangle counter-clockwise in the guest's (y-up) coordinates under
// each cull face and front face: 0x408, front and back, culls the front
// faces only.
TEST_F(VkEngine, CullFacesWithTheFrontFaceWindings) {
    struct row {
        uint32_t cull, face, front;
        bool drawn;
    };
    // The triangle is front-facing under 0x901 and back-facing under 0x900. So 0x404, which culls
    // front faces, drops it under 0x901 and keeps it under 0x900, while 0x405 does the opposite.
    // The 0x408 rows expect the same results as the 0x404 rows.
    const row rows[] = {
        {0, 0x405, 0x901, true},       {0, 0x404, 0x900, true},       {1, 0x404, 0x901, false},
        {1, 0x404, 0x900, true},       {1, 0x405, 0x901, true},       {1, 0x405, 0x900, false},
        {1, 0x408, 0x901, false},      {1, 0x408, 0x900, true},
    };
    // The edges from the first corner are (4, 0) and (0, 4). Their cross product is +16, which is
    // counter-clockwise with y up. The triangle also covers the whole target, so the first pixel
    // alone shows whether it was drawn.
    const float ccw[6] = {-1, -1, 3, -1, -1, 3};
    uint32_t c = B.color_target_create(B.user, ENG_FMT_RGBA8, 2, 2, nullptr, 0);
    for (const row& r : rows) {
        eng_render_state rs = kt::plain_state();
        rs.cull = r.cull;
        rs.cull_face = r.face;
        rs.front_face = r.front;
        // Cull state is part of the render state given at pipeline creation, so each row needs its
        // own pipeline.
        uint32_t p = pipeline(rs, k_fs_red);
        begin(c, 0, 2, 2);
        B.bind_pipeline(B.user, p);
        triangle(ccw, 0.5f);
        std::vector<uint8_t> px = pixels(c, 2, 2);
        EXPECT_EQ(px[0], r.drawn ? 255 : 0) << std::hex << "cull " << r.cull << " face 0x" << r.face << " front 0x"
                                           << r.front;
    }
    B.color_target_release(B.user, c);
}

}  // namespace
