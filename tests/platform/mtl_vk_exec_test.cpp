// The Vulkan executor on lavapipe: the device checks, load and store
// actions, copies, depth-aspect copies, mipmaps, the scaler stand-in, GPU
// times and completion after the fence. Draws with shaders are tested where
// the shaders are made (tests/rsx/mtl_vk_draw_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "mtl_kit.h"
#include "mtl_vk_kit.h"
#include "platform/mtl_vk.h"

namespace {

// Runs small command buffers through the Metal-style API on its Vulkan backend and compares the
// resulting bytes with values worked out by hand. Most tests follow one path: make textures or
// buffers, fill them from the CPU, encode a render pass or a blit, finish the command buffer, then
// read back and compare. The fixture selects Vulkan before the base fixture's set-up, and its
// clear helper runs a pass with no draws. The two start-up tests skip the fixture because they
// need a fresh process, where they can capture what the device prints as it comes up. Objects are
// released by hand at the end of each test.
class MtlVk : public kt::MetalTest {
protected:
    // The backend has to be chosen before the base set-up runs, since the tests take their device
    // and queue from the base fixture.
    void SetUp() override {
        kt::mtl_use_vulkan();
        kt::MetalTest::SetUp();
        ASSERT_TRUE(mtl_vk_available()) << "lavapipe is part of the build's packages";
    }
    // Runs a whole command buffer for one clear: the pass has no draws, so its load action does
    // all the work. The status is checked after the wait and before the release, while the command
    // buffer is still held.
    void clear(mtl_texture* t, double r, double g, double b, double a) {
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc p = kt::mtl_clear_pass(t, r, g, b, a);
        mtl_re_end(mtl_cb_render_encoder(cb, &p));
        kt::mtl_finish(cb);
        EXPECT_EQ(mtl_cb_status_of(cb), MTL_CB_COMPLETED);
        mtl_cb_release(cb);
    }
};

TEST_F(MtlVk, TheDeviceIsLavapipeWithEveryFeatureInUse) {
    EXPECT_NE(std::string(mtl_vk_device_name()).find("llvmpipe"), std::string::npos) << mtl_vk_device_name();
    mtl_vk_features f = mtl_vk_features_of();
    EXPECT_TRUE(f.bc);
    EXPECT_TRUE(f.mirror_clamp);
    EXPECT_TRUE(f.anisotropy);
    EXPECT_TRUE(f.timestamps);
    EXPECT_TRUE(f.depth_bias_clamp);
    EXPECT_TRUE(f.large_points);
}

TEST(MtlVkStart, TheStartLineNamesTheDevice) {
    KT_NEEDS_FRESH_PROCESS("the Vulkan device's start line");
    kt::mtl_use_vulkan();
    // Descriptor 2 is stderr. The capture has to be open before mtl_vk_available(), the call that
    // is expected to bring the device up and print.
    kt::StdCapture err(2);
    ASSERT_TRUE(mtl_vk_available());
    std::string text = err.take();
    EXPECT_NE(text.find("[vk] device: llvmpipe"), std::string::npos) << text;
    // Each fallback line begins with this prefix, so its absence means that no feature was
    // replaced.
    EXPECT_EQ(text.find("[vk] no "), std::string::npos) << text;
}

TEST(MtlVkStart, TheForcedFallbacksPrintOneLineEach) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_VK_FALLBACK");
    kt::mtl_use_vulkan();
    // The switch must be set before the first mtl_vk_available() of the process, because the
    // features are expected to be settled there.
    kt::set_switch("KESTRUNE_VK_FALLBACK", "1");
    kt::StdCapture err(2);
    ASSERT_TRUE(mtl_vk_available());
    std::string text = err.take();
    for (const char* line : {"[vk] no BC textures: blocks are decoded to RGBA8 on the CPU\n",
                             "[vk] no mirror clamp to edge: mirrored repeat instead\n",
                             "[vk] no anisotropic filtering: samplers filter without it\n",
                             "[vk] no depth bias clamp: depth biases are not clamped\n",
                             "[vk] no large points: points are one pixel\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    mtl_vk_features f = mtl_vk_features_of();
    // The joined condition is false only if all five flags are off. Timestamps are not among them,
    // as no fallback line above speaks of them.
    EXPECT_FALSE(f.bc || f.mirror_clamp || f.anisotropy || f.depth_bias_clamp || f.large_points);
}

// Clears land in the texture's own format, as the CPU reads it back.
TEST_F(MtlVk, ClearsStoreInEachColourFormat) {
    struct row {
        mtl_pixel_format f;
        // The bytes of one texel, in memory order. An 8-bit channel holds value * 255, so 0.2
        // gives 51 and 0.8 gives 204; BGRA8 swaps the first and third bytes. For R16, 0.2 * 65535
        // is 13107, or 0x3333, so both bytes are 0x33.
        std::vector<uint8_t> want;  // of (0.2, 0.4, 0.6, 0.8)
    };
    // Gives the floats' own bytes in host order, so that float formats can be compared bytewise
    // like the others.
    auto f32 = [](std::initializer_list<float> v) {
        std::vector<uint8_t> b(v.size() * 4);
        memcpy(b.data(), std::data(v), b.size());
        return b;
    };
    const row rows[] = {
        {MTL_PF_R8_UNORM, {51}},
        {MTL_PF_RG8_UNORM, {51, 102}},
        {MTL_PF_RGBA8_UNORM, {51, 102, 153, 204}},
        {MTL_PF_BGRA8_UNORM, {153, 102, 51, 204}},
        {MTL_PF_R16_UNORM, {0x33, 0x33}},
        {MTL_PF_R32_FLOAT, f32({0.2f})},
        {MTL_PF_RGBA32_FLOAT, f32({0.2f, 0.4f, 0.6f, 0.8f})},
    };
    for (const row& r : rows) {
        mtl_texture* t = kt::mtl_tex2d(dev, r.f, 3, 2, MTL_USAGE_RENDER_TARGET);
        clear(t, 0.2, 0.4, 0.6, 0.8);
        std::vector<uint8_t> got = kt::mtl_read(t);
        // The modulo repeats the one expected texel over the whole 3x2 image. Normalised formats
        // may round by one step, but float formats must store the exact bits, where being one off
        // in a byte could mean a large error.
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_NEAR(got[i], r.want[i % r.want.size()], r.f == MTL_PF_R32_FLOAT || r.f == MTL_PF_RGBA32_FLOAT ? 0 : 1)
                << mtl_pixel_format_name(r.f) << " byte " << i;
        mtl_texture_release(t);
    }
}

// A load keeps what the CPU wrote; a clear replaces it; writes made after a
// commit are seen by the next one.
TEST_F(MtlVk, LoadKeepsTheCpuContentsAndUploadsActAtOnce) {
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 2, 2, MTL_USAGE_RENDER_TARGET);
    std::vector<uint8_t> bytes(16);
    // The largest value is 15 * 13 + 1 = 196, so nothing wraps and all 16 bytes differ; a shifted
    // or swapped texel would show.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 13 + 1);
    kt::mtl_write(t, bytes);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    // A pass with load, store and no draws must leave the texture as it was, so any change in the
    // bytes comes from the load or the store itself.
    mtl_pass_desc p{};
    p.color[0] = {t, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    kt::mtl_finish(cb);
    mtl_cb_release(cb);
    EXPECT_EQ(kt::mtl_read(t), bytes);
    clear(t, 1, 0, 0, 1);
    EXPECT_EQ(kt::mtl_read(t)[0], 255);
    // 7 differs both from the 1 first written here and from the 255 left by the clear, so a stale
    // copy of either would be noticed.
    bytes[0] = 7;
    kt::mtl_write(t, bytes);
    EXPECT_EQ(kt::mtl_read(t)[0], 7) << "replace-region acts at once";
    mtl_texture_release(t);
}

// Private textures come back through a blit into a shared buffer; regions
// keep their origins.
TEST_F(MtlVk, CopiesBetweenTexturesAndBuffersKeepTheirRegions) {
    mtl_texture* a = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ);
    mtl_texture* b = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ, MTL_STORAGE_PRIVATE);
    std::vector<uint8_t> src(64);
    // Each byte equals its own offset, so texel (x, y) starts with the value (y * 4 + x) * 4 and a
    // wrong origin shows up as a wrong number.
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)i;
    kt::mtl_write(a, src);
    mtl_buffer* out = mtl_device_new_buffer(dev, nullptr, 256, MTL_STORAGE_SHARED);
    mtl_buffer* in = mtl_device_new_buffer(dev, nullptr, 64, MTL_STORAGE_SHARED);
    memset(mtl_buffer_contents(in), 0xAB, 64);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    // All three copies share one encoder, and the last reads the texture that the first two write.
    // The executor therefore has to keep their order and make each write visible to the next copy.
    mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
    mtl_be_copy_texture_region(be, a, 0, 0, {1, 1, 0}, {2, 2, 1}, b, 0, 0, {2, 0, 0});
    mtl_be_copy_buffer_to_texture(be, in, 0, 4, 0, {1, 1, 1}, b, 0, 0, {0, 3, 0});
    // Texel (x, y) of b lands at byte 32 + 16 * y + 4 * x of the buffer, so the 64 bytes of the
    // image fill offsets 32 to 95.
    mtl_be_copy_texture_to_buffer(be, b, 0, 0, {0, 0, 0}, {4, 4, 1}, out, 32, 16, 0, MTL_BLIT_NONE);
    mtl_be_end(be);
    kt::mtl_finish(cb);
    mtl_cb_release(cb);
    const uint8_t* o = (const uint8_t*)mtl_buffer_contents(out);
    // b(2, 0) = a(1, 1); b(3, 1) = a(2, 2); b(0, 3) = 0xAB; untouched texels 0.
    EXPECT_EQ(memcmp(o + 32 + 8, &src[(1 * 4 + 1) * 4], 4), 0);
    // Row 1, column 3 is at 32 + 16 + 12 = 60, and the source texel a(2, 2) starts at byte 40.
    // Together with the check before it, this covers opposite corners of the copied 2x2 block.
    EXPECT_EQ(memcmp(o + 32 + 16 + 12, &src[(2 * 4 + 2) * 4], 4), 0);
    EXPECT_EQ(o[32 + 48], 0xAB);
    // Texel b(1, 0) lies just left of the copied block, so a copy that began one column early
    // would overwrite it.
    EXPECT_EQ(o[32 + 4], 0);
    EXPECT_EQ(o[0], 0) << "bytes before the offset stay";
    mtl_buffer_release(in);
    mtl_buffer_release(out);
    mtl_texture_release(a);
    mtl_texture_release(b);
}

// Depth and stencil clear, and come back through the aspect options.
TEST_F(MtlVk, DepthAndStencilAspectsCopyApart) {
    mtl_texture* d = kt::mtl_tex2d(dev, MTL_PF_DEPTH32_FLOAT_STENCIL8, 2, 2, MTL_USAGE_RENDER_TARGET,
                                   MTL_STORAGE_PRIVATE);
    // Each aspect is packed by itself: depth takes 4 bytes a texel, so rows of 8 and 16 in all,
    // and stencil takes 1 byte, so rows of 2 and 4 in all.
    mtl_buffer* depth = mtl_device_new_buffer(dev, nullptr, 16, MTL_STORAGE_SHARED);
    mtl_buffer* sten = mtl_device_new_buffer(dev, nullptr, 4, MTL_STORAGE_SHARED);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p{};
    p.depth = {d, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
    p.stencil = {d, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
    // 0.625 is 5/8 and exact in binary, which is why the float read back can be compared for
    // equality.
    p.clear_depth = 0.625;
    p.clear_stencil = 0x5A;
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    // The blit follows the pass in the same command buffer, so it also relies on the store having
    // finished before the copies read the texture.
    mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
    mtl_be_copy_texture_to_buffer(be, d, 0, 0, {0, 0, 0}, {2, 2, 1}, depth, 0, 8, 0,
                                  MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL);
    mtl_be_copy_texture_to_buffer(be, d, 0, 0, {0, 0, 0}, {2, 2, 1}, sten, 0, 2, 0,
                                  MTL_BLIT_STENCIL_FROM_DEPTH_STENCIL);
    mtl_be_end(be);
    kt::mtl_finish(cb);
    mtl_cb_release(cb);
    float z[4];
    memcpy(z, mtl_buffer_contents(depth), 16);
    const uint8_t* s = (const uint8_t*)mtl_buffer_contents(sten);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(z[i], 0.625f);
        EXPECT_EQ(s[i], 0x5A);
    }
    mtl_buffer_release(depth);
    mtl_buffer_release(sten);
    mtl_texture_release(d);
}

// Levels below the first are the 2x2 averages of the level above.
TEST_F(MtlVk, MipmapsAverageTheLevelAbove) {
    mtl_texture_desc td{};
    td.format = MTL_PF_RGBA8_UNORM;
    td.width = td.height = 4;
    // 4x4, 2x2 and 1x1 make three levels, the full chain for this size.
    td.mip_levels = 3;
    td.usage = MTL_USAGE_SHADER_READ;
    mtl_texture* t = mtl_device_new_texture(dev, &td);
    std::vector<uint8_t> l0(64);
    // Colour is (x + 4 * y) * 16 + 4 * c, at most 15 * 16 + 8 = 248, so it fits a byte. In channel
    // 0 the first 2x2 block holds 0, 16, 64 and 80, which average to 40.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            for (int c = 0; c < 4; c++) l0[(y * 4 + x) * 4 + c] = (uint8_t)(c == 3 ? 255 : (x + y * 4) * 16 + c * 4);
    kt::mtl_write(t, l0);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
    mtl_be_generate_mipmaps(be, t);
    mtl_be_end(be);
    kt::mtl_finish(cb);
    mtl_cb_release(cb);
    uint8_t l1[16], l2[4];
    mtl_texture_get_bytes(t, l1, 8, 0, {{0, 0, 0}, {2, 2, 1}}, 1, 0);
    mtl_texture_get_bytes(t, l2, 4, 0, {{0, 0, 0}, {1, 1, 1}}, 2, 0);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++)
            for (int c = 0; c < 3; c++) {
                double sum = 0;
                for (int j = 0; j < 2; j++)
                    for (int i = 0; i < 2; i++) sum += l0[((2 * y + j) * 4 + 2 * x + i) * 4 + c];
                EXPECT_NEAR(l1[(y * 2 + x) * 4 + c], sum / 4, 1) << x << "," << y << " channel " << c;
            }
    // The last level is checked against all 16 texels of the first. In channel 0 the second level
    // averages 40, 72, 168 and 200, whose mean is 120, the same as the mean of the whole image;
    // the tolerance allows for rounding on the way.
    double all = 0;
    for (int i = 0; i < 16; i++) all += l0[i * 4];
    EXPECT_NEAR(l2[0], all / 16, 1);
    mtl_texture_release(t);
}

// The scaler stand-in: a linear blit of the input content. A two-texel
// ramp of content, doubled: texel centres fall at -0.25, 0.25, 0.75 and 1.25.
TEST_F(MtlVk, TheScalerStandInIsALinearBlitOfTheContent) {
    mtl_texture* in = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 1, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
    mtl_texture* out = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 1, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
    kt::mtl_write(in, {200, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
    mtl_fx_spatial_desc fd{MTL_PF_RGBA8_UNORM, MTL_PF_RGBA8_UNORM, 4, 1, 4, 1, MTL_FX_PERCEPTUAL};
    mtl_fx_scaler* s = mtl_fx_new_spatial_scaler(dev, &fd);
    ASSERT_NE(s, nullptr);
    mtl_fx_set_color_texture(s, in);
    mtl_fx_set_output_texture(s, out);
    // Only the left two of the input's four texels count as content, so the scale is 4 / 2 = 2
    // although both textures are the same size.
    mtl_fx_set_input_content_size(s, 2, 1);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_fx_encode(s, cb);
    kt::mtl_finish(cb);
    mtl_cb_release(cb);
    std::vector<uint8_t> got = kt::mtl_read(out);
    // Output x samples at (x + 0.5) / 2 - 0.5. At -0.25 the edge texel gives 200, at 0.25 the mix
    // is 0.75 * 200 = 150, at 0.75 it is 0.25 * 200 = 50, and at 1.25 there is only black.
    const int want[4] = {200, 150, 50, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_NEAR(got[i * 4], want[i], 2) << i;
        EXPECT_EQ(got[i * 4 + 3], 255) << i;
    }
    mtl_fx_scaler_release(s);
    mtl_texture_release(in);
    mtl_texture_release(out);
}

// Passed to the completion handler through its user pointer: the test sets the texture to read,
// and the handler fills in the byte it saw and the fact that it ran.
struct done_probe {
    mtl_texture* t;
    uint8_t seen;
    bool ran;
};

// Handlers run after the fence: they see what the GPU wrote, and the GPU
// times come from its timestamps, in order.
TEST_F(MtlVk, HandlersSeeTheResultAndTimesAreOrdered) {
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 2, 2, MTL_USAGE_RENDER_TARGET);
    // Being static, the probe stays valid even for a handler that ran after the test body had
    // returned. It is assigned separately because a static initialiser would run only once,
    // leaving old results if the test were repeated.
    static done_probe probe;
    probe = {t, 0, false};
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p = kt::mtl_clear_pass(t, 0, 1.0);
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    mtl_cb_add_completed_handler(
        cb,
        [](void* u, mtl_command_buffer*) {
            done_probe* d = (done_probe*)u;
            // Index 1 is the green byte, the channel that the pass clears to 1.0.
            d->seen = kt::mtl_read(d->t)[1];
            d->ran = true;
        },
        &probe);
    // Taken before the work is finished, so it is a lower bound for the GPU's start; the
    // comparisons below need the GPU times to be on the same clock as mtl_media_time().
    double before = mtl_media_time();
    kt::mtl_finish(cb);
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ(probe.seen, 255);
    EXPECT_GE(mtl_cb_gpu_start_time(cb), before);
    EXPECT_GE(mtl_cb_gpu_end_time(cb), mtl_cb_gpu_start_time(cb));
    EXPECT_LE(mtl_cb_gpu_end_time(cb), mtl_media_time());
    mtl_cb_release(cb);
    mtl_texture_release(t);
}

// Cube faces and 3D planes are slices of their own.
TEST_F(MtlVk, CubeFacesAndVolumePlanesClearApart) {
    mtl_texture_desc td{};
    td.type = MTL_TEX_CUBE;
    td.format = MTL_PF_RGBA8_UNORM;
    td.width = td.height = 2;
    td.usage = MTL_USAGE_RENDER_TARGET | MTL_USAGE_SHADER_READ;
    mtl_texture* cube = mtl_device_new_texture(dev, &td);
    // The descriptor is reused, so the volume keeps the cube's format, 2x2 size and usage, and
    // only its type and depth change.
    td.type = MTL_TEX_3D;
    td.depth = 3;
    mtl_texture* vol = mtl_device_new_texture(dev, &td);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    for (mtl_texture* t : {cube, vol}) {
        mtl_pass_desc p{};
        // The third field picks the cube face or the depth plane: face 4 of the cube and plane 2
        // of the volume.
        p.color[0] = {t, 0, t == cube ? 4u : 2u, MTL_LOAD_CLEAR, MTL_STORE_STORE};
        p.clear_color[0][0] = 1.0;
        mtl_re_end(mtl_cb_render_encoder(cb, &p));
    }
    kt::mtl_finish(cb);
    mtl_cb_release(cb);
    uint8_t px[16];
    for (uint32_t face = 0; face < 6; face++) {
        mtl_texture_get_bytes(cube, px, 8, 0, {{0, 0, 0}, {2, 2, 1}}, 0, face);
        // The other faces were never written and must read as 0, so a clear that spilled over or
        // hit the wrong face fails here.
        EXPECT_EQ(px[0], face == 4 ? 255 : 0) << "face " << face;
    }
    for (uint32_t z = 0; z < 3; z++) {
        // A plane is chosen by the z origin with slice 0, whereas a cube face is chosen by the
        // slice argument. The 16 is the size of one plane: 2 * 2 texels of 4 bytes.
        mtl_texture_get_bytes(vol, px, 8, 16, {{0, 0, z}, {2, 2, 1}}, 0, 0);
        EXPECT_EQ(px[0], z == 2 ? 255 : 0) << "plane " << z;
    }
    mtl_texture_release(cube);
    mtl_texture_release(vol);
}

}  // namespace
