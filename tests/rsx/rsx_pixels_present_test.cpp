// Guest registers to pixels, the presentation: a frame drawn through the
// whole engine on lavapipe and flipped comes out of the post-processing
// chain (FXAA, the upscale to the output's size, sharpening, the colour
// grade and the display gamma) with the colours the chain's definitions
// give. The chain's settings are read once per process: this binary runs
// with all of them on.
#include "rsx_pixels_kit.h"

namespace {

using namespace px;

class Present : public Pixels {
protected:
    void SetUp() override {
        kt::set_switch("PS3_AA", "fxaa");
        kt::set_switch("PS3_UPSCALE", "metalfx");
        kt::set_switch("PS3_SHARPEN", "0.5");
        kt::set_switch("PS3_GRADE", "vivid");
        kt::set_switch("PS3_DISPLAY_GAMMA", "1.1");
        Pixels::SetUp();
    }
};

// The chain's value of a flat colour: FXAA, the upscale and sharpening keep
// a flat area as it is; the vivid grade lends saturation 1.18 round the
// luma and contrast 1.06 round a half; the display gamma raises to 1.1.
rgba chain(rgba c) {
    const float luma = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    for (int k = 0; k < 3; k++) {
        float v = std::clamp(luma + (c[k] - luma) * 1.18f, 0.0f, 1.0f);
        v = std::clamp((v - 0.5f) * 1.06f + 0.5f, 0.0f, 1.0f);
        c[k] = std::pow(v, 1.1f);
    }
    return c;
}

// A 32x32 frame of two flat halves presented at 64x64: away from the
// edge between them every output pixel is its half's colour through the
// chain.
TEST_F(Present, AFlippedFrameComesOutOfThePostChain) {
    target t;
    t.w = t.h = 32;
    ASSERT_EQ(0u, cellGcmSetDisplayBuffer(0, t.offset, t.pitch(), t.w, t.h, 0, 0, 0));
    const rgba left = {0.8f, 0.3f, 0.2f, 1}, right = {0.1f, 0.5f, 0.9f, 1};
    scene sc = begin();
    sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp_colour());
    sc.quads(rect(32, 32, 0, 0, 16, 32, 0, left)).quads(rect(32, 32, 16, 0, 32, 32, 0, right));
    sc.stream().flip_marker(0);
    walk(sc);
    rsx_draw_engine_present();
    const image got = presented();
    image want = got;
    uint32_t checked = 0;
    for (uint32_t y = 0; y < got.h; y++)
        for (uint32_t x = 0; x < got.w; x++) {
            if (x >= 26 && x < 38) continue;  // near the edge the filters blend
            // The target holds 8-bit channels; the chain starts from those.
            want.at(x, y) = chain(of_argb(argb(x < 32 ? left : right)));
            checked++;
        }
    EXPECT_EQ(checked, 52u * 64);
    expect_image(got, want, 2.5f / 255, "presented", 0x7);
}

}  // namespace
