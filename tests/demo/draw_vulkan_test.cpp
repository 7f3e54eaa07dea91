// The demo's draw road on the Vulkan executor over lavapipe, validation on:
// the pictures it presents with the register-file draw engine and, for the
// last frame, with the engine off.
#include <string>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "demo_run.h"
#include "mtl_vk_kit.h"

namespace {

using namespace demo;

struct picture {
    std::string name;
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // RGBA
    std::vector<uint8_t> at(int x, int y) const {
        const uint8_t* p = &px[(size_t(y) * w + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// The presented pictures of one run, in order.
std::vector<picture> pictures_in(const std::string& dir) {
    std::vector<picture> out;
    for (const std::string& n : frame_pictures(dir)) {
        picture p;
        p.name = n;
        int comp = 0;
        uint8_t* px = stbi_load((dir + "/" + n).c_str(), &p.w, &p.h, &comp, 4);
        if (!px) continue;
        p.px.assign(px, px + size_t(p.w) * p.h * 4);
        stbi_image_free(px);
        out.push_back(std::move(p));
    }
    return out;
}

// The road's run on lavapipe, headless, each frame written as a picture.
run_output vulkan_run(const std::string& dir, const std::string& env) {
    return run(app_command(prefs_root(), std::string("VK_ICD_FILENAMES=") + kt::k_lavapipe_icd +
                                             " KESTRUNE_MTL_EXECUTOR=vulkan KESTRUNE_VK_VALIDATION=1 "
                                             "KESTRUNE_METAL_HEADLESS=1 KESTRUNE_FRAME_PNG=" +
                                             dir + " " + env));
}

// The road's line and the Vulkan device, no validation message.
void expect_road_ran(const run_output& r) {
    EXPECT_EQ(lines_with(r.text, "[vk] device: llvmpipe").size(), 1u) << r.text;
    EXPECT_EQ(lines_with(r.text, "[mtl] validation"), std::vector<std::string>{}) << r.text;
    EXPECT_EQ(lines_with(r.text, "[demo] rsx draw:"),
              (std::vector<std::string>{"[demo] rsx draw: 8 frames of a triangle and a textured quad, reference 8"}))
        << r.text;
}

// The quad covers (960, 64)-(1216, 320), one 64 by 64 block per texel,
// texel (0, 0) top left; texel (x, y) is R 0x40 x, G 0x40 y, A 0xFF.
std::vector<uint8_t> block_centre(const picture& p, int x, int y) { return p.at(960 + 64 * x + 32, 64 + 64 * y + 32); }

// The blue that all 16 block centres show; -1 where the quad is not there
// (another road's picture), -2 where the blocks differ in blue.
int quad_blue(const picture& p) {
    if (p.w != 1280 || p.h != 720) return -1;
    const int blue = block_centre(p, 0, 0)[2];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const std::vector<uint8_t> c = block_centre(p, x, y);
            if (c[0] != 0x40 * x || c[1] != 0x40 * y || c[3] != 0xFF) return -1;
            if (c[2] != blue) return -2;
        }
    return blue;
}

// The last frame: the clear colour at (4, 4), the triangle at the centre,
// the texture's blocks on the quad.
void expect_last_frame(const picture& p, int blue) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(1280, p.w);
    ASSERT_EQ(720, p.h);
    EXPECT_EQ((std::vector<uint8_t>{0x10, 0x20, 0x30, 0xFF}), p.at(4, 4));
    EXPECT_EQ((std::vector<uint8_t>{0xE0, 0xA0, 0x40, 0xFF}), p.at(640, 360));
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ((std::vector<uint8_t>{uint8_t(0x40 * x), uint8_t(0x40 * y), uint8_t(blue), 0xFF}),
                      block_centre(p, x, y))
                << "texel " << x << "," << y;
}

// The road's frames in order: the first four sample the texture as the
// road first wrote it, blue 0x80, the rest as rewritten after frame 4, blue
// 0xC0; no frame shows two states of it.
constexpr int k_blue_before = 0x80, k_blue_after = 0xC0;
constexpr uint32_t k_frames_before = 4;

std::vector<const picture*> road_frames(const std::vector<picture>& pictures) {
    std::vector<const picture*> road;
    for (const picture& p : pictures) {
        const int blue = quad_blue(p);
        EXPECT_NE(-2, blue) << p.name << " mixes two states of the texture";
        if (blue < 0) continue;
        EXPECT_EQ(road.size() < k_frames_before ? k_blue_before : k_blue_after, blue)
            << p.name << ", road frame " << road.size() + 1;
        road.push_back(&p);
    }
    EXPECT_GE(road.size(), 8u) << "pictures of the road's frames";
    return road;
}

// The blocks frame (after the road): away from every edge, A's red where
// only A is and where A hides the farther C, B's green only where A wrote
// the stencil, C's blue outside A, the clear where B fails the stencil, and
// the DXT1 texture's level 0 (yellow) at a texel a pixel, level 2 (magenta)
// at four.
void expect_blocks_frame(const picture& p) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(1280, p.w);
    const struct {
        int x, y;
        std::vector<uint8_t> want;
        const char* what;
    } points[] = {
        {4, 4, {0x20, 0x30, 0x40, 0xFF}, "the clear"},
        {150, 300, {0xFF, 0, 0, 0xFF}, "A alone"},
        {150, 125, {0xFF, 0, 0, 0xFF}, "A over the farther C"},
        {75, 75, {0, 0, 0xFF, 0xFF}, "C outside A"},
        {400, 300, {0, 0xFF, 0, 0xFF}, "B where A wrote the stencil"},
        {600, 450, {0x20, 0x30, 0x40, 0xFF}, "B failing the stencil"},
        {832, 132, {0xFF, 0xFF, 0, 0xFF}, "level 0"},
        {908, 108, {0xFF, 0, 0xFF, 0xFF}, "level 2"},
    };
    for (const auto& pt : points) EXPECT_EQ(pt.want, p.at(pt.x, pt.y)) << pt.what;
}

// The pictures of the blocks frame: the clear colour 0x203040 at (4, 4).
std::vector<const picture*> blocks_frames(const std::vector<picture>& pictures) {
    std::vector<const picture*> out;
    for (const picture& p : pictures)
        if (p.w == 1280 && p.h == 720 && p.at(4, 4) == std::vector<uint8_t>{0x20, 0x30, 0x40, 0xFF}) out.push_back(&p);
    return out;
}

TEST_F(Demo, DrawRoadOnVulkanShowsTheTextureBeforeAndAfterItsRewrite) {
    DEMO_SKIP_UNDER_TSAN(k_pictures_outlast_waits);
    const temp_folder dir("kestrune-demo-draw-vk");
    const run_output r = vulkan_run(dir.path, "");
    EXPECT_EQ(r.status, 0) << r.text;
    expect_road_ran(r);
    EXPECT_EQ(lines_with(r.text, "[demo] rsx read-back:"),
              (std::vector<std::string>{
                  "[demo] rsx read-back: corner 0xFF102030 after the 2D copy; texture rewritten after frame 4"}))
        << r.text;
    EXPECT_NE(r.text.find("[demo] done: every check held"), std::string::npos) << r.text;
    EXPECT_EQ(lines_with(r.text, "[demo] rsx blocks:"),
              (std::vector<std::string>{"[demo] rsx blocks: a DXT1 texture of 7 levels and indexed draws with depth "
                                        "and stencil, reference 0xB1"}))
        << r.text;
    const std::vector<picture> pictures = pictures_in(dir.path);
    ASSERT_FALSE(pictures.empty()) << r.text;
    const std::vector<const picture*> road = road_frames(pictures);
    ASSERT_FALSE(road.empty()) << r.text;
    expect_last_frame(*road.back(), k_blue_after);
    const std::vector<const picture*> blocks = blocks_frames(pictures);
    ASSERT_FALSE(blocks.empty()) << "no picture of the blocks frame";
    expect_blocks_frame(*blocks.back());
}

// With the engine off, present replays the frame's records: the flips that
// follow the road's last frame draw nothing and show the clear colour, so
// the road's last frame is the last picture that shows the quad. (That path
// keeps its targets on the GPU, so the road's 2D read-back fails there.)
TEST_F(Demo, DrawRoadOnVulkanWithTheEngineOffEndsOnTheSameFrame) {
    DEMO_SKIP_UNDER_TSAN(k_pictures_outlast_waits);
    const temp_folder dir("kestrune-demo-draw-vk-off");
    const run_output r = vulkan_run(dir.path, "KESTRUNE_RSX_ENGINE=off");
    expect_road_ran(r);
    const std::vector<std::string> start = lines_with(r.text, "[RSX metal] headless on ");
    ASSERT_EQ(1u, start.size()) << r.text;
    EXPECT_TRUE(glob_match("* vtable path", start[0].c_str())) << start[0];
    const std::vector<picture> pictures = pictures_in(dir.path);
    const std::vector<const picture*> road = road_frames(pictures);
    ASSERT_FALSE(road.empty()) << r.text;
    expect_last_frame(*road.back(), k_blue_after);
}

}  // namespace
