// The HD texture override on the demo: with `telvoro.hdTextures` set by
// `--set`, a one-colour PNG in Documents/hd_textures named by the hash of
// the draw road's 4 by 4 quad texture replaces it at its one upload: one
// HD hit is counted and the quads of the road's first four frames (before it
// rewrites the texture) draw from the replacement. On the CPU executor,
// which rasterises no guest draw, that is followed through the renderer's op
// log; on the Vulkan executor, in the presented pictures.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "demo_run.h"
#include "mtl_vk_kit.h"

namespace {

using namespace demo;

// The name a replacement file goes by: FNV-1a 64 over the width, height
// and format (its linear and unnormalised bits cleared) as little-endian
// words, then the texel rows.
uint64_t texture_hash(uint32_t width, uint32_t height, uint32_t format, const std::vector<uint8_t>& texels) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto eat = [&h](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
    for (uint32_t w : {width, height, format & ~0x60u})
        for (int i = 0; i < 4; i++) eat(uint8_t(w >> (8 * i)));
    for (uint8_t b : texels) eat(b);
    return h;
}

std::string hex16(uint64_t v) {
    char s[17];
    snprintf(s, sizeof s, "%016llx", (unsigned long long)v);
    return s;
}

// The draw road's texture as the guest stores it: texel (x, y) is the
// big-endian word 0xFF000080 | 0x40 x << 16 | 0x40 y << 8.
std::vector<uint8_t> road_texels() {
    std::vector<uint8_t> t;
    for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 4; x++) t.insert(t.end(), {0xFF, uint8_t(0x40 * x), uint8_t(0x40 * y), 0x80});
    return t;
}

constexpr uint32_t k_road_format = 0xA5;  // A8R8G8B8, linear

// The replacement's one colour, RGBA.
constexpr uint8_t k_hd_colour[4] = {0x22, 0xCC, 0x66, 0xFF};

// A configuration with hdTextures on and Documents holding one 8 by 8 PNG
// of k_hd_colour named by the road's first texture's hash.
struct hd_setup {
    temp_folder config{"kestrune-hd-config"}, docs{"kestrune-hd-docs"}, out{"kestrune-hd-out"};
    std::string hash = hex16(texture_hash(4, 4, k_road_format, road_texels()));

    void make() {
        const run_output set = run("XDG_CONFIG_HOME=" + config.path + " " + KT_KESTRUNE + " --set hdTextures=on");
        ASSERT_EQ(set.status, 0) << set.text;
        ASSERT_TRUE(std::filesystem::create_directories(docs.path + "/hd_textures"));
        std::vector<uint8_t> png(8 * 8 * 4);
        for (size_t i = 0; i < png.size(); i++) png[i] = k_hd_colour[i % 4];
        ASSERT_NE(stbi_write_png((docs.path + "/hd_textures/" + hash + ".png").c_str(), 8, 8, 4, png.data(), 8 * 4),
                  0);
    }

    run_output run_demo(const std::string& env) const {
        return run(app_command(config.path, "KESTRUNE_METAL_HEADLESS=1 SDL_AUDIODRIVER=dummy " + env) + " --data " +
                   docs.path);
    }

    // The override's lines: on, one asset, one hit; and the demo's checks.
    void expect_one_hit(const run_output& r) const {
        EXPECT_EQ(r.status, 0) << r.text;
        EXPECT_NE(r.text.find("[tex_override] hd=on (1 assets, "), std::string::npos) << r.text;
        EXPECT_EQ(lines_with(r.text, "[tex_override] hd hit "),
                  (std::vector<std::string>{"[tex_override] hd hit 1: " + hash + " 4x4 served 8x8"}))
            << r.text;
        EXPECT_NE(r.text.find("[demo] done: every check held"), std::string::npos) << r.text;
    }
};

TEST_F(Demo, AnHdPngReplacesTheDrawRoadsTexture) {
    hd_setup hd;
    ASSERT_NO_FATAL_FAILURE(hd.make());
    const temp_folder& out = hd.out;
    const run_output r = hd.run_demo("KESTRUNE_MTL_EXECUTOR=cpu KESTRUNE_MTL_OPLOG=" + out.path + "/ops.txt");
    hd.expect_one_hit(r);

    // The replacement is the one 8 by 8 texture made; each quad (the only
    // indexed draw of six indices in the passes of the road's clear colour)
    // of the first four frames samples it.
    std::ifstream ops(out.path + "/ops.txt");
    std::string replacement, bound;
    bool road_pass = false;
    uint32_t quads = 0, from_replacement = 0;
    for (std::string l; std::getline(ops, l);) {
        if (l.rfind("create texture #", 0) == 0 && l.find(" 2D RGBA8Unorm 8x8x1 ") != std::string::npos) {
            EXPECT_EQ(replacement, "") << "a second 8x8 texture: " << l;
            replacement = l.substr(15, l.find(' ', 15) - 15);
        }
        const size_t cb_end = l.rfind("cb #", 0) == 0 ? l.find(' ', 3) : std::string::npos;
        if (cb_end == std::string::npos) continue;
        const std::string cmd = l.substr(cb_end + 1);
        if (cmd.rfind("pass begin ", 0) == 0) {
            bound.clear();
            road_pass = cmd.find(" clear=(0.0627451,0.12549,0.188235,1)") != std::string::npos;
        }
        if (cmd.rfind("state fragment texture 0 ", 0) == 0) bound = cmd.substr(25);
        if (road_pass && cmd.rfind("draw indexed primitive 3 count 6 ", 0) == 0) {
            quads++;
            from_replacement += !replacement.empty() && bound == replacement;
        }
    }
    ASSERT_NE(replacement, "") << "no 8x8 texture was made";
    EXPECT_EQ(quads, 8u);
    // The road rewrites its texels after frame 4: the new content has
    // another hash, which no file replaces.
    EXPECT_EQ(from_replacement, 4u);
}

// On lavapipe the presented pictures show it: the quad's centre has the
// replacement's colour in four of the road's frames, and its own texels once
// the road has rewritten them.
TEST_F(Demo, AnHdPngShowsInThePresentedPicturesOnVulkan) {
    DEMO_SKIP_UNDER_TSAN(k_pictures_outlast_waits);
    hd_setup hd;
    ASSERT_NO_FATAL_FAILURE(hd.make());
    const run_output r = hd.run_demo(std::string("VK_ICD_FILENAMES=") + kt::k_lavapipe_icd +
                                     " KESTRUNE_MTL_EXECUTOR=vulkan KESTRUNE_FRAME_PNG=" + hd.out.path);
    hd.expect_one_hit(r);
    uint32_t replaced = 0, own = 0;
    for (const std::string& n : frame_pictures(hd.out.path)) {
        int w = 0, h = 0, comp = 0;
        uint8_t* px = stbi_load((hd.out.path + "/" + n).c_str(), &w, &h, &comp, 4);
        ASSERT_NE(px, nullptr) << n;
        if (w == 1280 && h == 720) {
            // The quad's centre is the corner of texels (1, 1) and (2, 2):
            // take texel (2, 2)'s block centre, R 0x80 G 0x80 B 0xC0.
            const uint8_t* c = px + (size_t(64 + 64 * 2 + 32) * w + 960 + 64 * 2 + 32) * 4;
            if (memcmp(c, k_hd_colour, 4) == 0) replaced++;
            const uint8_t own_texel[4] = {0x80, 0x80, 0xC0, 0xFF};
            if (memcmp(c, own_texel, 4) == 0) own++;
        }
        stbi_image_free(px);
    }
    EXPECT_EQ(replaced, 4u) << r.text;
    EXPECT_GE(own, 1u) << "the rewritten texture is its own, no file replaces it";
}

}  // namespace
