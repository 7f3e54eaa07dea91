// Textures of the Metal-shaped layer: CPU round trips in every format and
// shape, views with their swizzle, release with views, libraries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mtl_kit.h"

namespace {

// Checks the texture calls by what the CPU reads back and by how many textures stay alive, then
// the creation rules for libraries, pipelines and samplers. The texture tests share a fixture with
// a device and a queue, while the later ones fetch the default device themselves. Data goes in by
// replace-region and comes out by get-bytes with the same row and image strides, so the two must
// agree on layout. The lifetime tests compare the live count with one taken at their start, and
// their order of release, finish and buffer creation is what they test.
const mtl_pixel_format k_all_formats[] = {
    MTL_PF_R8_UNORM,     MTL_PF_RG8_UNORM,     MTL_PF_RGBA8_UNORM,    MTL_PF_BGRA8_UNORM, MTL_PF_BC1_RGBA,
    MTL_PF_BC2_RGBA,     MTL_PF_BC3_RGBA,      MTL_PF_BC7_RGBA_UNORM, MTL_PF_R16_UNORM,   MTL_PF_RG16_UNORM,
    MTL_PF_RG16_FLOAT,   MTL_PF_RGBA16_FLOAT,  MTL_PF_R32_FLOAT,      MTL_PF_RGBA32_FLOAT,
    MTL_PF_DEPTH32_FLOAT_STENCIL8,
};

// The seed shifts the whole sequence, so data from the wrong level or slice does not match. Seed 0
// starts 3, 69, 134 and seed 1 starts at 12. The cast keeps the low eight bits.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)((i * 131 + seed * 17 + 7) >> 1);
    return v;
}

class MtlTexture : public kt::MetalTest {};

TEST_F(MtlTexture, ReplaceThenGetRoundTripsEveryFormatLevelAndShape) {
    for (mtl_pixel_format f : k_all_formats) {
        SCOPED_TRACE(mtl_pixel_format_name(f));
        const bool comp = mtl_pixel_format_compressed(f);
        // For a compressed format this is the size of a 4x4 block, otherwise of one texel.
        const uint32_t bpp = mtl_pixel_format_bytes(f);
        ASSERT_NE(bpp, 0u);
        struct shape {
            mtl_texture_type type;
            uint32_t depth, slices;
        } shapes[] = {{MTL_TEX_2D, 1, 1}, {MTL_TEX_CUBE, 1, 6}, {MTL_TEX_3D, 4, 1}};
        for (const shape& s : shapes) {
            SCOPED_TRACE(s.type);
            mtl_texture_desc d{};
            d.type = s.type;
            d.format = f;
            d.width = d.height = 8;
            d.depth = s.depth;
            d.mip_levels = 2;
            d.usage = MTL_USAGE_SHADER_READ;
            mtl_texture* t = mtl_device_new_texture(dev, &d);
            ASSERT_NE(t, nullptr);
            for (uint32_t level = 0; level < 2; level++) {
                // Only a 3D texture loses planes with each level: its depth of 4 gives 2 planes at
                // level 1, while a cube keeps its six slices.
                uint32_t w = 8 >> level, planes = s.type == MTL_TEX_3D ? s.depth >> level : 1;
                // Compressed sizes round up to whole blocks. At width 8 there are 2 rows of 2
                // blocks, at width 4 one row of one block. RGBA8 at width 8 has 8 rows of 32
                // bytes.
                uint32_t rows = comp ? (w + 3) / 4 : w, row = comp ? (w + 3) / 4 * bpp : w * bpp;
                std::vector<std::vector<uint8_t>> put;
                for (uint32_t slice = 0; slice < s.slices; slice++) {
                    // Level 0 uses seeds 0 to 5 and level 1 uses 7 to 12, so no two uploads to a
                    // texture share a seed.
                    put.push_back(pattern((size_t)row * rows * planes, level * 7 + slice));
                    mtl_texture_replace_region(t, {{0, 0, 0}, {w, w, planes}}, level, slice, put.back().data(), row,
                                               row * rows);
                }
                // Reading starts only after all slices of the level are written, so a write that
                // spilled into another face would show here.
                for (uint32_t slice = 0; slice < s.slices; slice++) {
                    std::vector<uint8_t> got(put[slice].size(), 0);
                    mtl_texture_get_bytes(t, got.data(), row, row * rows, {{0, 0, 0}, {w, w, planes}}, level, slice);
                    EXPECT_EQ(got, put[slice]) << "level " << level << " slice " << slice;
                }
            }
            mtl_texture_release(t);
        }
    }
}

TEST_F(MtlTexture, SubRegionsOf3DSlicesAndCubeFacesLandWhereAsked) {
    mtl_texture_desc d{};
    d.type = MTL_TEX_3D;
    d.format = MTL_PF_RGBA8_UNORM;
    d.width = d.height = 4;
    d.depth = 3;
    d.usage = MTL_USAGE_SHADER_READ;
    mtl_texture* vol = mtl_device_new_texture(dev, &d);
    ASSERT_NE(vol, nullptr);
    const uint32_t texel = 0x11223344;
    // The first triple is the origin x, y, z and the second the size, so one texel goes to column
    // 1, row 2, plane 2.
    mtl_texture_replace_region(vol, {{1, 2, 2}, {1, 1, 1}}, 0, 0, &texel, 4, 4);
    // Filled with a value the texture does not hold, so the zeros expected below must come from
    // the read.
    std::vector<uint32_t> all(4 * 4 * 3, 0xFFFFFFFF);
    mtl_texture_get_bytes(vol, all.data(), 16, 64, {{0, 0, 0}, {4, 4, 3}}, 0, 0);
    // With 16 texels a plane and 4 a row, the written texel is at 2 * 16 + 2 * 4 + 1 = 41. The
    // others must still be zero, as they were at creation.
    for (uint32_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], i == 2 * 16 + 2 * 4 + 1 ? texel : 0u) << i;

    d.type = MTL_TEX_CUBE;
    // The description is reused, so the depth of 3 from the volume has to go back to one.
    d.depth = 1;
    mtl_texture* cube = mtl_device_new_texture(dev, &d);
    ASSERT_NE(cube, nullptr);
    for (uint32_t face = 0; face < 6; face++) {
        std::vector<uint32_t> v(16, 0xA0 + face);
        // An image stride of 0 is accepted here because the region has a single plane.
        mtl_texture_replace_region(cube, {{0, 0, 0}, {4, 4, 1}}, 0, face, v.data(), 16, 0);
    }
    for (uint32_t face = 0; face < 6; face++) {
        uint32_t got = 0;
        // Reads just the last texel of the face into four bytes, so the row stride is 4 and not
        // the 16 used for writing.
        mtl_texture_get_bytes(cube, &got, 4, 0, {{3, 3, 0}, {1, 1, 1}}, 0, face);
        EXPECT_EQ(got, 0xA0 + face);
    }
    mtl_texture_release(vol);
    mtl_texture_release(cube);
}

TEST_F(MtlTexture, SwizzledViewReportsItsSwizzleAndSharesStorage) {
    // The pixel-format-view usage is needed for the BGRA view further down, not for the swizzled
    // one, which keeps the format.
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 2, 2, MTL_USAGE_SHADER_READ | MTL_USAGE_PIXEL_FORMAT_VIEW);
    const mtl_swizzle bgra = {MTL_SWZ_BLUE, MTL_SWZ_GREEN, MTL_SWZ_RED, MTL_SWZ_ONE};
    mtl_texture* v = mtl_texture_new_view(t, MTL_PF_RGBA8_UNORM, MTL_TEX_2D, 0, 1, 0, 1, bgra);
    ASSERT_NE(v, nullptr);
    mtl_swizzle got = mtl_texture_swizzle(v);
    EXPECT_EQ(memcmp(&got, &bgra, sizeof got), 0);
    got = mtl_texture_swizzle(t);
    EXPECT_EQ(memcmp(&got, &MTL_SWIZZLE_IDENTITY, sizeof got), 0) << "the source keeps the identity";
    EXPECT_EQ(mtl_texture_parent(v), t);
    kt::mtl_write(t, std::vector<uint8_t>(16, 0x5A));
    // The CPU read returns stored bytes without the swizzle: its alpha is set to one, which would
    // have read as 0xFF and not 0x5A.
    EXPECT_EQ(kt::mtl_read(v), std::vector<uint8_t>(16, 0x5A)) << "a view reads its source's storage";

    mtl_texture* as_bgra = mtl_texture_new_view(t, MTL_PF_BGRA8_UNORM, MTL_TEX_2D, 0, 1, 0, 1, MTL_SWIZZLE_IDENTITY);
    EXPECT_NE(as_bgra, nullptr) << "same texel size, pixel-format-view usage";
    // The usage would allow a new format, so the refusal comes from the texel size, one byte
    // against four.
    EXPECT_EQ(mtl_texture_new_view(t, MTL_PF_R8_UNORM, MTL_TEX_2D, 0, 1, 0, 1, MTL_SWIZZLE_IDENTITY), nullptr)
        << "another texel size";
    // Neither view is released by hand, since releasing the source takes them along.
    mtl_texture_release(t);
}

TEST_F(MtlTexture, ReleasingATextureReleasesItsViews) {
    const uint32_t before = mtl_texture_live_count();
    mtl_texture_desc d{};
    d.type = MTL_TEX_CUBE;
    d.format = MTL_PF_RGBA8_UNORM;
    d.width = d.height = 4;
    d.usage = MTL_USAGE_SHADER_READ;
    mtl_texture* cube = mtl_device_new_texture(dev, &d);
    // The last numbers pick one level from level 0 and one slice from slice 3, which turns a cube
    // face into a 2D texture.
    mtl_texture* face = mtl_texture_new_view(cube, MTL_PF_RGBA8_UNORM, MTL_TEX_2D, 0, 1, 3, 1, {});
    mtl_texture* of_face = mtl_texture_new_view(face, MTL_PF_RGBA8_UNORM, MTL_TEX_2D, 0, 1, 0, 1, {});
    ASSERT_NE(face, nullptr);
    ASSERT_NE(of_face, nullptr);
    EXPECT_EQ(mtl_texture_parent(of_face), cube) << "a view of a view belongs to the texture";
    // Both views count directly under the cube, although the second was made from the first.
    EXPECT_EQ(mtl_texture_view_count(cube), 2u);
    EXPECT_EQ(mtl_texture_live_count(), before + 3);
    mtl_texture_release(of_face);
    EXPECT_EQ(mtl_texture_view_count(cube), 1u);
    // From here on the face pointer is dead and must not be used or released.
    mtl_texture_release(cube);
    EXPECT_EQ(mtl_texture_live_count(), before) << "the face view went with its texture";
}

TEST_F(MtlTexture, ReleaseWhileABufferIsOpenWaitsForItsCompletion) {
    const uint32_t before = mtl_texture_live_count();
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 2, 2, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p = kt::mtl_clear_pass(t);
    // An empty pass is enough: naming the texture as an attachment ties it to the buffer.
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    mtl_texture_release(t);
    EXPECT_EQ(mtl_texture_live_count(), before + 1) << "recorded work still names it";
    kt::mtl_finish(cb);
    mtl_cb_release(cb);
    EXPECT_EQ(mtl_texture_live_count(), before);
}

// A buffer made after the release cannot name the texture: it does not keep
// it alive, so an engine that always holds a buffer open frees its objects.
TEST_F(MtlTexture, ReleaseWaitsOnlyForTheBuffersMadeBeforeIt) {
    const uint32_t before = mtl_texture_live_count();
    mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 2, 2, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
    mtl_command_buffer* older = mtl_queue_command_buffer(queue);
    mtl_pass_desc p = kt::mtl_clear_pass(t);
    mtl_re_end(mtl_cb_render_encoder(older, &p));
    mtl_texture_release(t);
    // The place of this line matters. Made before the release, this buffer would hold the texture
    // as well, and the count would not fall when the older one goes.
    mtl_command_buffer* newer = mtl_queue_command_buffer(queue);
    EXPECT_EQ(mtl_texture_live_count(), before + 1) << "recorded work still names it";
    kt::mtl_finish(older);
    mtl_cb_release(older);
    EXPECT_EQ(mtl_texture_live_count(), before) << "the open buffer made after the release does not hold it";
    mtl_texture* u = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 2, 2, MTL_USAGE_SHADER_READ);
    // The open buffer never names this texture, yet it delays the release. What counts is that the
    // buffer was there before the release, not what it recorded.
    mtl_texture_release(u);
    EXPECT_EQ(mtl_texture_live_count(), before + 1) << "a release while a buffer is open waits for it";
    mtl_cb_release(newer);
    EXPECT_EQ(mtl_texture_live_count(), before) << "a buffer released without a commit lets it go";
}

TEST_F(MtlTexture, CreationRefusesUnusableDescriptions) {
    mtl_texture_desc d{};
    d.format = MTL_PF_RGBA8_UNORM;
    d.width = 0;
    d.height = 4;
    EXPECT_EQ(mtl_device_new_texture(dev, &d), nullptr);
    // Each bad value is put right before the next one is tried, so every refusal has a single
    // cause.
    d.width = 4;
    d.format = (mtl_pixel_format)999;
    EXPECT_EQ(mtl_device_new_texture(dev, &d), nullptr);
    d.format = MTL_PF_RGBA8_UNORM;
    d.mip_levels = 4;
    EXPECT_EQ(mtl_device_new_texture(dev, &d), nullptr) << "a 4x4 texture has 3 levels";
    // The full chain is 4, 2, 1. That this succeeds shows the other fields were not behind the
    // refusals above.
    d.mip_levels = 3;
    mtl_texture* t = mtl_device_new_texture(dev, &d);
    EXPECT_NE(t, nullptr);
    mtl_texture_release(t);
}

TEST(MtlLibrary, ResolvesTheEntryPointsTheTextDeclares) {
    mtl_device* dev = mtl_create_system_default_device();
    // Of the names below, three count as entry points: the two with plain return types and main0,
    // whose type holds a comma and angle brackets. The commented line, the kernel without a body
    // and the static helper do not.
    const char* src = R"msl(
        #include <metal_stdlib>
        using namespace metal;
        struct VOut { float4 position [[position]]; float2 uv; };
        // fragment float4 commented_out(VOut in [[stage_in]])
        vertex VOut eng_fullscreen_vs(uint vid [[vertex_id]]) { VOut o; return o; }
        fragment float4 eng_blit_fs(VOut in [[stage_in]], texture2d<float> t [[texture(0)]]) { return 0; }
        [[kernel]] void not_a_declaration_here();
        fragment vec<float, 4> main0(VOut in [[stage_in]]) { return 0; }
        static float helper(float x) { return x; }
    )msl";
    mtl_error err{};
    mtl_library* lib = mtl_device_new_library(dev, src, &err);
    ASSERT_NE(lib, nullptr) << err.description;
    mtl_function* vs = mtl_library_new_function(lib, "eng_fullscreen_vs");
    mtl_function* fs = mtl_library_new_function(lib, "main0");
    ASSERT_NE(vs, nullptr);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(mtl_function_stage_of(vs), MTL_STAGE_VERTEX);
    EXPECT_EQ(mtl_function_stage_of(fs), MTL_STAGE_FRAGMENT);
    EXPECT_NE(mtl_library_new_function(lib, "eng_blit_fs"), nullptr);
    EXPECT_EQ(mtl_library_new_function(lib, "commented_out"), nullptr);
    EXPECT_EQ(mtl_library_new_function(lib, "helper"), nullptr) << "not an entry point";
    EXPECT_EQ(mtl_library_function_count(lib), 3u);
    mtl_function_release(vs);
    mtl_function_release(fs);
    mtl_library_release(lib);

    // Unbalanced brackets and an unclosed comment each make the whole library fail, and the first
    // must also leave a description.
    EXPECT_EQ(mtl_device_new_library(dev, "fragment float4 f( { }", &err), nullptr);
    EXPECT_NE(std::string(err.description), "");
    EXPECT_EQ(mtl_device_new_library(dev, "/* never closed", &err), nullptr);
}

TEST(MtlPipeline, RefusesAnAttributeWithoutALayoutAndFunctionsOfTheWrongStage) {
    mtl_device* dev = mtl_create_system_default_device();
    mtl_library* lib = mtl_device_new_library(
        dev, "vertex float4 v(uint i [[vertex_id]]) { return 0; } fragment float4 f() { return 0; }", nullptr);
    mtl_function* v = mtl_library_new_function(lib, "v");
    mtl_function* f = mtl_library_new_function(lib, "f");
    mtl_pipeline_desc d{};
    d.vertex = v;
    d.fragment = f;
    d.color[0].format = MTL_PF_RGBA8_UNORM;
    // The 30 is an index into layout_stride, where the entry is still zero, and that makes the
    // attribute unusable.
    d.attributes[0] = {MTL_VF_FLOAT4, 0, 30};
    mtl_error err{};
    EXPECT_EQ(mtl_device_new_pipeline(dev, &d, &err), nullptr);
    // Only the stride changes between the two attempts, so it alone decides.
    d.layout_stride[30] = 64;
    mtl_pipeline* p = mtl_device_new_pipeline(dev, &d, &err);
    EXPECT_NE(p, nullptr) << err.description;
    // The description has just been accepted, so the fragment function in the vertex place is the
    // sole reason for this refusal.
    d.vertex = f;
    EXPECT_EQ(mtl_device_new_pipeline(dev, &d, &err), nullptr);
    mtl_pipeline_release(p);
    mtl_function_release(v);
    mtl_function_release(f);
    mtl_library_release(lib);
}

TEST(MtlSampler, KeepsItsDescriptionWithAnisotropyLimited) {
    mtl_device* dev = mtl_create_system_default_device();
    // The last value, the anisotropy of 32, is the one that does not come back as given: it is cut
    // to 16.
    mtl_sampler_desc d = {MTL_FILTER_LINEAR,    MTL_FILTER_LINEAR,          MTL_MIP_LINEAR,
                          MTL_ADDRESS_REPEAT,   MTL_ADDRESS_MIRROR_REPEAT,  MTL_ADDRESS_CLAMP_TO_BORDER,
                          MTL_BORDER_OPAQUE_WHITE, 0.5f, 4.0f, 32};
    mtl_sampler* s = mtl_device_new_sampler(dev, &d);
    // A pointer is returned here, not a copy held by the test, so it is read before the sampler is
    // released.
    const mtl_sampler_desc* got = mtl_sampler_description(s);
    EXPECT_EQ(got->t, MTL_ADDRESS_MIRROR_REPEAT);
    EXPECT_EQ(got->border, MTL_BORDER_OPAQUE_WHITE);
    EXPECT_EQ(got->lod_min, 0.5f);
    EXPECT_EQ(got->lod_max, 4.0f);
    EXPECT_EQ(got->max_anisotropy, 16u);
    mtl_sampler_release(s);
}

}  // namespace
