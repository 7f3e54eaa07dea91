// The CAMetalLayer stand-in's drawable pool and the MetalFX scaler stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "mtl_kit.h"
#include "waits.h"

namespace {

// Gives each test a fresh 8x4 layer on the fixture's device. The base SetUp has to run first
// because it provides dev, and the layer is released before the base tears down.
class MtlLayer : public kt::MetalTest {
protected:
    void SetUp() override {
        kt::MetalTest::SetUp();
        layer = mtl_layer_new();
        mtl_layer_set_device(layer, dev);
        mtl_layer_set_drawable_size(layer, 8, 4);
        // Short, because tests ask for a drawable while all three are held and wait this long for
        // the null.
        mtl_layer_set_drawable_timeout_ms(layer, 20);
    }
    void TearDown() override {
        mtl_layer_release(layer);
        kt::MetalTest::TearDown();
    }
    mtl_layer* layer = nullptr;
};

TEST_F(MtlLayer, AFourthDrawableWhileThreeAreHeldIsNone) {
    mtl_drawable* d[3];
    for (mtl_drawable*& x : d) {
        x = mtl_layer_next_drawable(layer);
        ASSERT_NE(x, nullptr);
    }
    EXPECT_NE(d[0], d[1]);
    EXPECT_NE(d[1], d[2]);
    EXPECT_EQ(mtl_layer_next_drawable(layer), nullptr) << "after the time-out";
    mtl_drawable_release(d[1]);
    // This call takes d[1] a second time, after the release above, so the loop at the end still
    // owes one release for each of the three.
    EXPECT_EQ(mtl_layer_next_drawable(layer), d[1]) << "a released drawable goes back to the pool";
    mtl_texture* t = mtl_drawable_texture(d[0]);
    EXPECT_EQ(mtl_texture_format(t), MTL_PF_BGRA8_UNORM);
    EXPECT_EQ(mtl_texture_width(t), 8u);
    EXPECT_EQ(mtl_texture_height(t), 4u);
    // The fixture never sets this property, so a layer's textures are framebuffer-only unless told
    // otherwise.
    EXPECT_TRUE(mtl_texture_framebuffer_only(t));
    for (mtl_drawable* x : d) mtl_drawable_release(x);
}

TEST_F(MtlLayer, APresentedDrawableComesBackWhenItsBufferHasCompleted) {
    mtl_drawable* d[3];
    // d[0] and d[1] stay held until the end, so d[2] is the only drawable that can come back.
    for (mtl_drawable*& x : d) x = mtl_layer_next_drawable(layer);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p = kt::mtl_clear_pass(mtl_drawable_texture(d[2]));
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    mtl_cb_present_drawable(cb, d[2]);
    // The test gives up its own hold here; what keeps the drawable out of the pool from now on is
    // the present recorded in the command buffer.
    mtl_drawable_release(d[2]);
    EXPECT_EQ(mtl_layer_next_drawable(layer), nullptr) << "still held by its uncommitted present";
    // Completion of the buffer ends the present's hold, so the next request gets d[2] without a
    // further release by the test.
    kt::mtl_finish(cb);
    EXPECT_EQ(mtl_layer_presented_count(layer), 1u);
    mtl_drawable* again = mtl_layer_next_drawable(layer);
    EXPECT_EQ(again, d[2]);
    mtl_drawable_release(again);
    mtl_drawable_release(d[0]);
    mtl_drawable_release(d[1]);
    mtl_cb_release(cb);
}

// What shows the layer gets each completed present's pixels, in present
// order, before the drawable goes back; once removed it gets none.
struct shown_frames {
    // One entry per frame, the first pixel's four bytes as a word, so the order of the entries is
    // the order of the presents. The width and height are those of the latest frame.
    std::vector<uint32_t> first_pixels;
    uint32_t width = 0, height = 0;
    bool back_in_pool = true;
    mtl_layer* layer = nullptr;
};

TEST_F(MtlLayer, TheHandlerGetsEachPresentedFrameInOrder) {
    shown_frames seen;
    seen.layer = layer;
    // A lambda without captures converts to the plain function pointer the layer takes, so the
    // record reaches it through the user pointer.
    mtl_layer_set_present_handler(layer, [](void* u, const mtl_layer_frame* f) {
        shown_frames* s = static_cast<shown_frames*>(u);
        uint32_t v;
        memcpy(&v, f->pixels, 4);
        s->first_pixels.push_back(v);
        s->width = f->width;
        s->height = f->height;
        EXPECT_EQ(f->format, MTL_PF_BGRA8_UNORM);
        // Rows may be padded, so the pitch is only bounded from below: 8 pixels of 4 bytes make at
        // least 32.
        EXPECT_GE(f->pitch, f->width * 4);
    }, &seen);
    const double colours[2][4] = {{1, 0, 0, 1}, {0, 0, 1, 1}};
    for (const auto& col : colours) {
        mtl_drawable* d = mtl_layer_next_drawable(layer);
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc p = kt::mtl_clear_pass(mtl_drawable_texture(d));
        memcpy(p.clear_color[0], col, sizeof col);
        mtl_re_end(mtl_cb_render_encoder(cb, &p));
        mtl_cb_present_drawable(cb, d);
        mtl_drawable_release(d);
        // Waiting for each buffer before the next drawable is taken completes the red frame before
        // the blue one is begun.
        kt::mtl_finish(cb);
        mtl_cb_release(cb);
    }
    // BGRA bytes: red is 0xFFFF0000 as a little-endian word, blue 0xFF0000FF.
    EXPECT_EQ(seen.first_pixels, (std::vector<uint32_t>{0xFFFF0000u, 0xFF0000FFu}));
    EXPECT_EQ(seen.width, 8u);
    EXPECT_EQ(seen.height, 4u);
    // The handler holds a pointer to a local of this test, so it has to be removed before the test
    // returns. The third present below still raises the layer's count but adds no pixel.
    mtl_layer_set_present_handler(layer, nullptr, nullptr);
    mtl_drawable* d = mtl_layer_next_drawable(layer);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p = kt::mtl_clear_pass(mtl_drawable_texture(d));
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    mtl_cb_present_drawable(cb, d);
    mtl_drawable_release(d);
    kt::mtl_finish(cb);
    mtl_cb_release(cb);
    EXPECT_EQ(seen.first_pixels.size(), 2u);
    EXPECT_EQ(mtl_layer_presented_count(layer), 3u);
}

TEST_F(MtlLayer, ANewDrawableSizeGivesTexturesOfThatSize) {
    mtl_drawable* d = mtl_layer_next_drawable(layer);
    // This leaves an 8x4 drawable in the pool, so the test also shows that one of the old size is
    // not handed out after the change.
    mtl_drawable_release(d);
    mtl_layer_set_drawable_size(layer, 16, 16);
    mtl_layer_set_framebuffer_only(layer, false);
    d = mtl_layer_next_drawable(layer);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(mtl_texture_width(mtl_drawable_texture(d)), 16u);
    EXPECT_NE(mtl_texture_usage_of(mtl_drawable_texture(d)) & MTL_USAGE_SHADER_READ, 0u);
    mtl_drawable_release(d);
}

TEST(MtlMediaClock, RunsForward) {
    double a = mtl_media_time();
    // Polled, because two readings in close succession can be equal at the clock's resolution.
    EXPECT_TRUE(kt::eventually([&] { return mtl_media_time() > a; }));
}

// Adds nothing to the base fixture; it only gives the scaler tests a suite name of their own.
class MtlScaler : public kt::MetalTest {};

TEST_F(MtlScaler, UnsupportedDeviceMakesNoScaler) {
    // The switch takes no device and so outlasts this test; it is set back at the end. The checks
    // in between are EXPECTs, which do not return on failure, so the reset is still reached.
    mtl_fx_set_device_support(false);
    EXPECT_FALSE(mtl_fx_supports_device(dev));
    mtl_fx_spatial_desc d = {MTL_PF_RGBA8_UNORM, MTL_PF_RGBA8_UNORM, 4, 4, 8, 8, MTL_FX_PERCEPTUAL};
    EXPECT_EQ(mtl_fx_new_spatial_scaler(dev, &d), nullptr);
    mtl_fx_set_device_support(true);
}

TEST_F(MtlScaler, SupportedScalerUpscalesTwiceBilinearly) {
    // Exact to half a step on the CPU only: lavapipe's linear blit is within one.
    use_executor("cpu");
    ASSERT_TRUE(mtl_fx_supports_device(dev));
    std::mt19937 rng(5);
    std::vector<uint8_t> px(4 * 4 * 4);
    for (uint8_t& b : px) b = (uint8_t)rng();
    mtl_texture* in = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
    kt::mtl_write(in, px);
    mtl_fx_spatial_desc d = {MTL_PF_RGBA8_UNORM, MTL_PF_RGBA8_UNORM, 4, 4, 8, 8, MTL_FX_PERCEPTUAL};
    mtl_fx_scaler* s = mtl_fx_new_spatial_scaler(dev, &d);
    ASSERT_NE(s, nullptr);
    // Masking with the bits the scaler asks for and comparing with the same bits shows that the
    // input has every one of them; it may have more.
    EXPECT_EQ(mtl_texture_usage_of(in) & mtl_fx_color_texture_usage(s), mtl_fx_color_texture_usage(s));
    mtl_texture* out = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 8, 8,
                                     mtl_fx_output_texture_usage(s) | MTL_USAGE_SHADER_READ);
    mtl_fx_set_color_texture(s, in);
    mtl_fx_set_input_content_size(s, 4, 4);
    mtl_fx_set_output_texture(s, out);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_fx_encode(s, cb);
    kt::mtl_finish(cb);
    std::vector<uint8_t> got = kt::mtl_read(out);
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++)
            for (int c = 0; c < 4; c++) {
                // A target centre maps to half its position, less the half texel to a source
                // centre: column 1 gives 1.5 / 2 - 0.5 = 0.25, a quarter of the way from texel 0
                // to texel 1. Column 0 gives -0.25, where the clamp in at() makes both neighbours
                // texel 0.
                double sx = (x + 0.5) / 2 - 0.5, sy = (y + 0.5) / 2 - 0.5;
                double x0 = std::floor(sx), y0 = std::floor(sy), fx = sx - x0, fy = sy - y0;
                auto at = [&](double xx, double yy) {
                    int ix = (int)std::min(std::max(xx, 0.0), 3.0), iy = (int)std::min(std::max(yy, 0.0), 3.0);
                    return px[(iy * 4 + ix) * 4 + c] / 255.0;
                };
                double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * fx;
                double bot = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * fx;
                // Rounding to the nearest byte is off by half a step at most; the 1e-9 absorbs the
                // error of the double arithmetic when a value lies right at that limit.
                EXPECT_NEAR(got[(y * 8 + x) * 4 + c] / 255.0, top + (bot - top) * fy, 0.5 / 255 + 1e-9)
                    << x << "," << y << " " << c;
            }
    mtl_cb_release(cb);
    mtl_fx_scaler_release(s);
    mtl_texture_release(in);
    mtl_texture_release(out);
}

}  // namespace
