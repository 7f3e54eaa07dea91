// Guest registers to pixels on the direct path: with the register-file
// engine off, the FIFO walker's state record records the frame's draws and
// present replays them on the backend's target (headless, lavapipe,
// validation on); the presented picture against pixels worked out here.
#include <sys/stat.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "rsx_pixels_kit.h"
#include "runtime/rsx/metal/rsx_metal_backend.h"
#include "runtime/rsx/rsx_walker_state.h"

namespace {

using namespace px;

class DirectPixels : public Streams {
protected:
    void SetUp() override {
        kt::mtl_use_vulkan();
        kt::set_switch("KESTRUNE_RSX_ENGINE", "off");
        kt::set_switch("KESTRUNE_FRAME_PNG", dir.path().c_str());
        FifoTest::SetUp();
        gcm_state_install(rsx_walker_state_hooks());
        mtl_validation_reset();
        ASSERT_EQ(0, rsx_metal_backend_init(64, 64, nullptr));
        up_ = true;
    }
    void TearDown() override {
        if (up_) rsx_metal_backend_shutdown();
        gcm_state_install(gcmkit::recording_state());
        EXPECT_EQ(0u, mtl_validation_count()) << "Vulkan validation lines";
    }
    // The n-th presented picture, RGBA.
    image picture(uint32_t n) {
        char name[32];
        snprintf(name, sizeof name, "/frame%06u.png", n);
        int w = 0, h = 0, c = 0;
        uint8_t* bytes = stbi_load((dir.path() + name).c_str(), &w, &h, &c, 4);
        if (!bytes) return {};
        image out{uint32_t(w), uint32_t(h)};
        for (size_t i = 0; i < out.px.size(); i++)
            for (int k = 0; k < 4; k++) out.px[i][k] = bytes[4 * i + k] / 255.0f;
        stbi_image_free(bytes);
        return out;
    }
    kt::TempDir dir;
    bool up_ = false;
};

// A clear, an interpolated triangle and a nearest-sampled 4x4 texture on a
// quad, through the state record's table and the replay at present.
TEST_F(DirectPixels, AFrameOfTheDirectPathPresentsWhatTheGuestDrew) {
    target t;
    t.w = t.h = 64;
    t.offset = 0;  // display buffer 0
    std::vector<rgba> texels;
    for (uint32_t i = 0; i < 16; i++) texels.push_back({(i % 4) * 0x40 / 255.0f, (i / 4) * 0x40 / 255.0f, 0.5f, 1});
    for (uint32_t i = 0; i < 16; i++) kt::poke32(LOCAL + TEXTURES + 4 * i, argb(texels[i]));
    const std::vector<vertex> tri = {{-0.9f, -0.9f, 0, 1, {1, 0, 0, 1}, 0, 0, 0, 1},
                                     {-0.1f, -0.9f, 0, 1, {0, 1, 0, 1}, 0, 0, 0, 1},
                                     {-0.5f, 0.6f, 0, 1, {0, 0, 1, 1}, 0, 0, 0, 1}};
    const std::vector<vertex> quad = rect(64, 64, 32, 16, 64, 48, 0, {0, 0, 0, 1}, 0, 0, 1, 1);
    scene::texture tx;
    tx.format = 0xA5;
    tx.w = tx.h = 4;
    tx.pitch = 16;
    scene sc = begin();
    sc.surface(t).clear(0xFF102030).programs(vp_pass(), fp_colour()).vertices(tri).draw(5, 0, 3);
    sc.programs(vp_pass(), fp_texture()).tex(0, tx).quads(quad);
    walk(sc);
    rsx_metal_backend_present();
    const image got = picture(0);
    ASSERT_EQ(got.w, 64u);
    image want(64, 64, of_argb(0xFF102030));
    model_triangles(want, tri, flat);
    for (uint32_t y = 16; y < 48; y++)
        for (uint32_t x = 32; x < 64; x++) want.at(x, y) = texels[((y - 16) / 8) * 4 + (x - 32) / 8];
    expect_image(got, want, 2.5f / 255, "direct path");
}

}  // namespace
