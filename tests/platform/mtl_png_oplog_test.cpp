// PNG files of textures, and the op log of immediate operations and
// recorded commands.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "mtl_kit.h"
#include "text.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

// Writes textures to PNG files and reads them back through two separate decoders, then runs one
// small frame with the op log switched on and searches the log for its lines. The PNG half builds
// the same texels twice, in BGRA order for upload and in RGBA order as the expected answer. The
// log half creates, uploads, draws, blits and reads in that order, and only then loads the whole
// log file and looks for fragments of lines. The log checks do not depend on object numbers or on
// the order of lines.
class MtlPng : public kt::MetalTest {};

TEST_F(MtlPng, BgraTextureDecodesToTheSameRgbaByStbAndPngtopam) {
    std::vector<uint8_t> bgra(4 * 4 * 4), rgba(4 * 4 * 4);
    for (uint32_t i = 0; i < 16; i++) {
        // All four channels differ from one another in every texel, so a swap of any two shows.
        // Texel 1, for example, has r 16, g 246, b 8 and a 201.
        uint8_t r = (uint8_t)(i * 16), g = (uint8_t)(255 - i * 9), b = (uint8_t)(i * 5 + 3), a = (uint8_t)(200 + i);
        bgra[i * 4 + 0] = b;
        bgra[i * 4 + 1] = g;
        bgra[i * 4 + 2] = r;
        bgra[i * 4 + 3] = a;
        rgba[i * 4 + 0] = r;
        rgba[i * 4 + 1] = g;
        rgba[i * 4 + 2] = b;
        rgba[i * 4 + 3] = a;
    }
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_BGRA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ);
    kt::mtl_write(t, bgra);
    kt::TempDir dir;
    const std::string path = dir.path() + "/tex.png";
    ASSERT_TRUE(mtl_texture_write_png(t, path.c_str()));

    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load(path.c_str(), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 4);
    // The 64 bytes are 16 texels of four bytes, as the last argument of stbi_load asks for four
    // channels whatever the file holds.
    EXPECT_EQ(std::vector<uint8_t>(px, px + 64), rgba);
    stbi_image_free(px);

    // pngtopam writes the colour as a P6 image and the alpha as a P5 one.
    std::string rgb = kt::command_output("pngtopam '" + path + "' 2>/dev/null");
    // With -alphapam the output carries colour and alpha together, four bytes a texel, which is
    // why alpha is read at i * 4 + 3 below.
    std::string alpha = kt::command_output("pngtopam -alphapam '" + path + "' 2>/dev/null");
    const std::string head = "P6\n4 4\n255\n";
    ASSERT_EQ(rgb.substr(0, head.size()), head) << "is pngtopam installed?";
    // 48 is 16 texels of three bytes, with nothing after them.
    ASSERT_EQ(rgb.size(), head.size() + 48);
    size_t alpha_at = alpha.find("ENDHDR\n");
    ASSERT_NE(alpha_at, std::string::npos) << alpha;
    // Seven is the length of ENDHDR and its newline, so the string now starts at the first texel.
    alpha = alpha.substr(alpha_at + 7);
    ASSERT_GE(alpha.size(), 64u);
    for (uint32_t i = 0; i < 16; i++) {
        for (int c = 0; c < 3; c++) EXPECT_EQ((uint8_t)rgb[head.size() + i * 3 + c], rgba[i * 4 + c]) << i;
        EXPECT_EQ((uint8_t)alpha[i * 4 + 3], rgba[i * 4 + 3]) << i;
    }

    // A half-float format is refused with false rather than converted.
    mtl_texture* other = kt::mtl_tex2d(dev, MTL_PF_RGBA16_FLOAT, 2, 2, MTL_USAGE_SHADER_READ);
    EXPECT_FALSE(mtl_texture_write_png(other, (dir.path() + "/no.png").c_str()));
    mtl_texture_release(other);
    mtl_texture_release(t);
}

// A file that cannot be opened gives an empty list, so a missing log fails the searches rather
// than this function.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The part must lie within one line, and any line will do: neither order nor repetition is
// checked.
bool has(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

class MtlOpLog : public kt::MetalTest {};

TEST_F(MtlOpLog, EachOperationAndRecordedCommandWritesALine) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_MTL_OPLOG");
    kt::TempDir dir;
    const std::string path = dir.path() + "/ops.log";
    // Set before the first texture is made, since its create line is among those looked for.
    kt::set_switch("KESTRUNE_MTL_OPLOG", path.c_str());
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 2, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
    mtl_texture* d = kt::mtl_tex2d(dev, MTL_PF_DEPTH32_FLOAT_STENCIL8, 4, 2, MTL_USAGE_RENDER_TARGET,
                                   MTL_STORAGE_PRIVATE);
    kt::mtl_write(t, std::vector<uint8_t>(32, 1));
    mtl_library* lib =
        mtl_device_new_library(dev, "vertex float4 v() { return 0; } fragment float4 f() { return 0; }", nullptr);
    mtl_function* v = mtl_library_new_function(lib, "v");
    mtl_function* f = mtl_library_new_function(lib, "f");
    mtl_pipeline_desc pd{};
    pd.vertex = v;
    pd.fragment = f;
    pd.color[0].format = MTL_PF_RGBA8_UNORM;
    pd.depth_format = pd.stencil_format = MTL_PF_DEPTH32_FLOAT_STENCIL8;
    mtl_pipeline* p = mtl_device_new_pipeline(dev, &pd, nullptr);

    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc pass = kt::mtl_clear_pass(t, 1, 0, 0, 1);
    // Depth and stencil share a texture but have different load and store actions, so the expected
    // "clear/dont-care" can only come from the depth attachment.
    pass.depth = {d, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_DONT_CARE};
    pass.stencil = {d, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
    pass.clear_depth = 0.5;
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pass);
    mtl_re_set_pipeline(e, p);
    mtl_re_set_viewport(e, {0, 0, 4, 2, 0, 1});
    mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
    mtl_re_end(e);
    // The render encoder has to be ended first, because a command buffer takes one open encoder at
    // a time.
    mtl_blit_encoder* b = mtl_cb_blit_encoder(cb);
    mtl_be_generate_mipmaps(b, t);
    mtl_be_end(b);
    kt::mtl_finish(cb);
    // The pixels are dropped; the call is here for its "read texture" line.
    kt::mtl_read(t);

    // The log is read while the objects are still alive, so the lines must have reached the file
    // by now.
    std::vector<std::string> lines = lines_of(path);
    EXPECT_TRUE(has(lines, "create texture #")) << path;
    EXPECT_TRUE(has(lines, "2D RGBA8Unorm 4x2x1 levels=1 usage=shader-read,render-target storage=shared"));
    EXPECT_TRUE(has(lines, "upload texture #"));
    EXPECT_TRUE(has(lines, "create pipeline #"));
    EXPECT_TRUE(has(lines, "pass begin 4x2 color0=#"));
    EXPECT_TRUE(has(lines, "RGBA8Unorm 4x2 level 0 slice 0 clear/store clear=(1,0,0,1)"));
    EXPECT_TRUE(has(lines, "Depth32Float_Stencil8 4x2 clear/dont-care clear=0.5"));
    EXPECT_TRUE(has(lines, "state pipeline #"));
    EXPECT_TRUE(has(lines, "state viewport 0 0 4 2"));
    EXPECT_TRUE(has(lines, "draw primitive 3 start 0 count 3"));
    EXPECT_TRUE(has(lines, "blit mipmaps"));
    EXPECT_TRUE(has(lines, "commit cb #"));
    EXPECT_TRUE(has(lines, "read texture #"));
    mtl_cb_release(cb);
    mtl_pipeline_release(p);
    mtl_function_release(v);
    mtl_function_release(f);
    mtl_library_release(lib);
    mtl_texture_release(t);
    mtl_texture_release(d);
}

}  // namespace
