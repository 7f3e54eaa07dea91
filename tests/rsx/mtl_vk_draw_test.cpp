// Draws through the Metal-shaped layer on its Vulkan executor (lavapipe,
// validation on), with shaders made by the shader path: HLSL to MSL, the
// SPIR-V beside it. Blending, depth, stencil, culling and winding, depth
// bias, scissor, masks, four targets, samplers and BC blocks, each against
// a reference computed here.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>

#include "fresh_process.h"
#include "kit.h"
#include "mtl_kit.h"
#include "mtl_vk_kit.h"
#include "platform/mtl_vk.h"
#include "rsx_prog.h"
#include "runtime/rsx/rsx_fp_postpass.h"
#include "runtime/rsx/rsx_fp_translate.h"
#include "runtime/rsx/rsx_hlsl_msl.h"
#include "runtime/rsx/rsx_vp_translate.h"

namespace {

// Position and colour per vertex, as the vertex shader reads them.
const char* const k_vs = R"(
struct VOut { float4 pos : SV_Position; float4 col : TEXCOORD0; };
VOut main(float4 p : POSITION0, float4 c : COLOR0) { VOut o; o.pos = p; o.col = c; return o; }
)";
// Hands the interpolated colour through untouched. triangle() gives its three vertices one colour,
// so each covered pixel holds exactly that colour. The TEXCOORD0 input has to match the semantic
// that k_vs writes.
const char* const k_fs_color = R"(
float4 main(float4 pos : SV_Position, float4 col : TEXCOORD0) : SV_Target0 { return col; }
)";

// Interleaved vertex of 32 bytes, position at byte 0 and colour at byte 16. desc() writes that 16
// by hand and takes the stride from sizeof, so a changed layout here needs the offset changed
// there too.
struct vtx {
    float p[4], c[4];
};

const float k_red[4] = {1, 0, 0, 1};
const float k_green[4] = {0, 1, 0, 1};

// Base fixture of the draws. function(), pipe() and target() note each object they make in a
// vector, and TearDown releases them, so a test does not release those itself. Samplers, buffers
// and depth-stencil states are in no vector; whoever makes one releases it.
class VkDraw : public kt::MetalTest {
protected:
    void SetUp() override {
        // The Vulkan executor is chosen before the base SetUp runs, ahead of the first use of the
        // inherited dev and queue.
        kt::mtl_use_vulkan();
        kt::MetalTest::SetUp();
        // A failed ASSERT leaves SetUp here, before a shader is compiled. GoogleTest then skips
        // the test body but still runs TearDown, which finds the vectors empty.
        ASSERT_TRUE(mtl_vk_available());
        vs = function(k_vs, 0);
        fs_color = function(k_fs_color, 1);
    }
    // Releases users before what they were made from: pipelines, then functions, then libraries.
    // The base TearDown comes last because these objects belong to its device.
    void TearDown() override {
        for (mtl_pipeline* p : pipes) mtl_pipeline_release(p);
        for (mtl_function* f : funcs) mtl_function_release(f);
        for (mtl_library* l : libs) mtl_library_release(l);
        for (mtl_texture* t : texes) mtl_texture_release(t);
        kt::MetalTest::TearDown();
    }

    // Takes HLSL through MSL text and a library to a function object. The checks are EXPECTs
    // because ASSERT only works in functions that return void, so after a failure the following
    // steps still run and add their own messages.
    mtl_function* function(const char* hlsl, int fragment, bool fast_math = true) {
        // The converter is told both capacities. The MSL has to fit in 256 KiB, and the log of 4
        // KiB is what the test prints when the conversion does not return 0.
        std::vector<char> msl(256 * 1024), log(4096);
        int r = rsx_hlsl_to_msl(hlsl, fragment, msl.data(), (uint32_t)msl.size(), log.data(), (uint32_t)log.size());
        EXPECT_EQ(r, 0) << log.data();
        mtl_error err{};
        const mtl_compile_options options{fast_math};
        mtl_library* lib = mtl_device_new_library_with_options(dev, msl.data(), &options, &err);
        EXPECT_NE(lib, nullptr) << err.description;
        libs.push_back(lib);
        // The HLSL entry point is called main, but the function in the library is looked up as
        // main0, for vertex and fragment shaders alike.
        mtl_function* f = mtl_library_new_function(lib, "main0");
        EXPECT_NE(f, nullptr);
        funcs.push_back(f);
        return f;
    }

    // The common pipeline: the fixture's vertex shader, one colour target with all channels
    // written, no blending. Tests change the returned struct before they pass it to pipe().
    mtl_pipeline_desc desc(mtl_function* fs, mtl_pixel_format color = MTL_PF_RGBA8_UNORM,
                           mtl_pixel_format depth = MTL_PF_INVALID) {
        mtl_pipeline_desc d{};
        d.vertex = vs;
        d.fragment = fs;
        // Attribute 0 is the position and attribute 1 the colour, in the order k_vs declares them.
        // Both read from buffer 0, where triangle() puts its vertices; the 16 is the size of the
        // four position floats.
        d.attributes[0] = {MTL_VF_FLOAT4, 0, 0};
        d.attributes[1] = {MTL_VF_FLOAT4, 16, 0};
        d.layout_stride[0] = sizeof(vtx);
        d.color[0].format = color;
        d.color[0].write_mask = MTL_WRITE_ALL;
        // One argument sets both formats, so a caller passes a combined depth and stencil format,
        // or leaves MTL_PF_INVALID for a pipeline with neither.
        d.depth_format = d.stencil_format = depth;
        return d;
    }
    mtl_pipeline* pipe(const mtl_pipeline_desc& d) {
        mtl_error err{};
        mtl_pipeline* p = mtl_device_new_pipeline(dev, &d, &err);
        EXPECT_NE(p, nullptr) << err.description;
        pipes.push_back(p);
        return p;
    }
    // Shader read is asked for beside render target usage. The texture stays alive until TearDown,
    // so a test may read it after its command buffer is gone.
    mtl_texture* target(mtl_pixel_format f, uint32_t w, uint32_t h) {
        mtl_texture* t = kt::mtl_tex2d(dev, f, w, h, MTL_USAGE_RENDER_TARGET | MTL_USAGE_SHADER_READ);
        texes.push_back(t);
        return t;
    }
    // Three vertices of one colour at depth z.
    static void triangle(mtl_render_encoder* e, const float xy[6], float z, const float c[4]) {
        vtx v[3];
        for (int i = 0; i < 3; i++) {
            // With w = 1 the clip coordinates are also the normalised ones, so xy and z can be
            // given directly as positions on the target and depth values.
            v[i] = {{xy[2 * i], xy[2 * i + 1], z, 1}, {c[0], c[1], c[2], c[3]}};
        }
        // Slot 0 matches the buffer index and the stride that desc() sets up. A pipeline that
        // moves its vertices to another slot, as the vertex program tests do, cannot use this
        // helper.
        mtl_re_set_vertex_bytes(e, v, sizeof v, 0);
        mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
    }
    // One oversized triangle instead of two: its long edge is x + y = 2, which only touches the
    // corner (1, 1), so the whole square from -1 to 1 is covered and no inner diagonal runs
    // through the pixels.
    static void fullscreen(mtl_render_encoder* e, float z, const float c[4]) {
        const float xy[6] = {-1, -1, 3, -1, -1, 3};
        triangle(e, xy, z, c);
    }
    static mtl_pass_desc pass(mtl_texture* t, double r = 0, double g = 0, double b = 0, double a = 0) {
        return kt::mtl_clear_pass(t, r, g, b, a);
    }
    // Reinterprets the texture's raw bytes as floats, so it only makes sense for 32-bit float
    // formats: four values a pixel for RGBA32F, one for R32F. memcpy avoids reading bytes through
    // a float pointer.
    std::vector<float> floats(mtl_texture* t) {
        std::vector<uint8_t> b = kt::mtl_read(t);
        std::vector<float> f(b.size() / 4);
        memcpy(f.data(), b.data(), b.size());
        return f;
    }
    // A full-screen draw into a new w by h RGBA8 target that samples `tex`
    // through a sampler of `sd`, with `bytes` at fragment buffer 0.
    std::vector<uint8_t> sampled(mtl_function* fs, uint32_t w, uint32_t h, mtl_texture* tex,
                                 const mtl_sampler_desc& sd, const void* bytes = nullptr, size_t length = 0) {
        mtl_texture* t = target(MTL_PF_RGBA8_UNORM, w, h);
        mtl_pipeline* p = pipe(desc(fs));
        mtl_sampler* s = mtl_device_new_sampler(dev, &sd);
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc pd = pass(t);
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
        mtl_re_set_pipeline(e, p);
        mtl_re_set_fragment_texture(e, tex, 0);
        mtl_re_set_fragment_sampler(e, s, 0);
        // With no bytes given, fragment buffer 0 stays unset, so a shader that declares a constant
        // buffer there needs the last two arguments.
        if (bytes) mtl_re_set_fragment_bytes(e, bytes, length, 0);
        // The red is only a filler for the vertex colour; the shaders passed here take their
        // result from the texture.
        fullscreen(e, 0.5f, k_red);
        mtl_re_end(e);
        finish(cb);
        // Released after finish(), when the command buffer that uses the sampler has completed.
        mtl_sampler_release(s);
        return kt::mtl_read(t);
    }
    // Ends the life of a command buffer: runs it, expects it to complete, releases it. The caller
    // must not touch cb afterwards; a test that wants to query it calls kt::mtl_finish and
    // releases it on its own.
    void finish(mtl_command_buffer* cb) {
        kt::mtl_finish(cb);
        // Status and error are read before the release. The error may be null, hence the empty
        // string in the message.
        EXPECT_EQ(mtl_cb_status_of(cb), MTL_CB_COMPLETED)
            << (mtl_cb_error(cb) ? mtl_cb_error(cb)->description : "");
        mtl_cb_release(cb);
    }

    mtl_function* vs = nullptr;
    mtl_function* fs_color = nullptr;
    std::vector<mtl_library*> libs;
    std::vector<mtl_function*> funcs;
    std::vector<mtl_pipeline*> pipes;
    std::vector<mtl_texture*> texes;
};

// Clip space is y-up: a triangle above the middle lands in the top rows.
TEST_F(VkDraw, ClipSpaceIsYUpAndTheDrawCoversWhatItShould) {
    mtl_texture* t = target(MTL_PF_RGBA8_UNORM, 4, 4);
    mtl_pipeline* p = pipe(desc(fs_color));
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc pd = pass(t, 0, 0, 1, 1);
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
    mtl_re_set_pipeline(e, p);
    // The long edge is x + y = 3, which is still at x = 2 where y reaches 1, so the triangle spans
    // the full width. Row centres lie at y = 0.75, 0.25, -0.25 and -0.75, and the first two are
    // inside.
    const float top[6] = {-1, 0, 3, 0, -1, 4};  // y from 0 to 1: the top half
    triangle(e, top, 0.5f, k_red);
    mtl_re_end(e);
    // finish() would release cb, and the draw count below is still to be read from it.
    kt::mtl_finish(cb);
    EXPECT_EQ(mtl_cb_counted_draws(cb), 0u) << "rasterised, not counted";
    mtl_cb_release(cb);
    std::vector<uint8_t> px = kt::mtl_read(t);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            // Row 0 is the top row. A pixel is either the red of the draw or the blue of the
            // clear, so checking channels 0 and 2 tells the two apart and catches a flipped image.
            const uint8_t* q = &px[(y * 4 + x) * 4];
            EXPECT_EQ(q[0], y < 2 ? 255 : 0) << x << "," << y;
            EXPECT_EQ(q[2], y < 2 ? 0 : 255) << x << "," << y;
        }
}

// With fast math off a multiply is not fused into the subtraction after it:
// x * x - fl(x * x) is exactly 0 (fused, it would be the product's rounding
// error, 2^-24 for x = 1 + 2^-12). The module the executor decorates for it
// passes validation and draws; the option stays with each function.
TEST_F(VkDraw, FastMathOffKeepsTheProductRoundedBeforeTheSubtraction) {
    // The factors come from a constant buffer, so the shader compiler cannot work the expression
    // out beforehand and the multiply and subtract really run on the device.
    const char* hlsl = R"(
cbuffer C : register(b0) { float4 k; };
float4 main(float4 pos : SV_Position) : SV_Target0 { return float4(k.x * k.y - k.z, 0, 0, 1); }
)";
    const float x = 1.0f + 1.0f / 4096.0f;
    // Exactly, x * x is 1 + 2^-11 + 2^-24. Floats just above 1 are 2^-23 apart, so this is a tie
    // and rounds to the even neighbour 1 + 2^-11, which leaves the 2^-24. The volatile store makes
    // sure the host keeps the rounded float.
    volatile float product = x * x;  // rounded to float here
    const float k[4] = {x, x, product, 0};
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast math" : "fast math off");
        mtl_function* fs = function(hlsl, 1, fast);
        EXPECT_EQ(mtl_function_fast_math(fs), fast);
        mtl_texture* t = target(MTL_PF_R32_FLOAT, 1, 1);
        mtl_pipeline* p = pipe(desc(fs, MTL_PF_R32_FLOAT));
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        // Clearing to 1 makes a draw that wrote nothing visible, since the expected result is 0.
        mtl_pass_desc pd = pass(t, 1, 1, 1, 1);
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
        mtl_re_set_pipeline(e, p);
        mtl_re_set_fragment_bytes(e, k, sizeof k, 0);
        fullscreen(e, 0.5f, k_red);
        mtl_re_end(e);
        finish(cb);
        // With fast math the compiler may fuse or not, so both results are allowed there and only
        // the compile and the draw are checked.
        if (!fast) {
            EXPECT_EQ(floats(t)[0], 0.0f);
        }
    }
}

// A viewport of no width covers nothing (Vulkan refuses one); the next
// viewport draws again.
TEST_F(VkDraw, AViewportOfNoAreaDrawsNothing) {
    mtl_texture* t = target(MTL_PF_RGBA8_UNORM, 4, 4);
    mtl_pipeline* p = pipe(desc(fs_color));
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc pd = pass(t);
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
    mtl_re_set_pipeline(e, p);
    // The red draw must leave no pixel. If this viewport were ignored and the earlier full one
    // kept, columns 2 and 3 would stay red, because the green draw covers columns 0 and 1 only.
    mtl_re_set_viewport(e, {0, 0, 0, 4, 0, 1});
    fullscreen(e, 0.5f, k_red);
    mtl_re_set_viewport(e, {0, 0, 2, 4, 0, 1});
    fullscreen(e, 0.5f, k_green);
    mtl_re_end(e);
    finish(cb);
    // Both viewports run over the full height of 4, so the first row is enough to tell the columns
    // apart.
    std::vector<uint8_t> px = kt::mtl_read(t);
    for (int x = 0; x < 4; x++) {
        EXPECT_EQ(px[x * 4 + 0], 0) << x;
        EXPECT_EQ(px[x * 4 + 1], x < 2 ? 255 : 0) << x;
    }
}

// One row of the blend table. The test applies the same factors and operation to colour and alpha.
struct blend_case {
    mtl_blend_factor src, dst;
    mtl_blend_op op;
};

// Reference value of one factor for channel ch, with s the source and d the destination colour.
// For ch = 3 the colour factors read alpha, and the saturated factor is 1; for the other channels
// here it is min(0.75, 1 - 0.5) = 0.5.
float factor(mtl_blend_factor f, const float* s, const float* d, int ch) {
    switch (f) {
    case MTL_BLEND_ZERO: return 0;
    case MTL_BLEND_ONE: return 1;
    case MTL_BLEND_SRC_COLOR: return s[ch];
    case MTL_BLEND_ONE_MINUS_SRC_COLOR: return 1 - s[ch];
    case MTL_BLEND_SRC_ALPHA: return s[3];
    case MTL_BLEND_ONE_MINUS_SRC_ALPHA: return 1 - s[3];
    case MTL_BLEND_DST_COLOR: return d[ch];
    case MTL_BLEND_ONE_MINUS_DST_COLOR: return 1 - d[ch];
    case MTL_BLEND_DST_ALPHA: return d[3];
    case MTL_BLEND_ONE_MINUS_DST_ALPHA: return 1 - d[3];
    case MTL_BLEND_SRC_ALPHA_SATURATED: return ch == 3 ? 1 : std::fmin(s[3], 1 - d[3]);
    }
    // Reached only for a factor the switch does not list. The table below uses none, so a new row
    // with another factor needs a case here first, or its reference would silently be 0.
    return 0;
}

// Every factor and equation over a known destination.
TEST_F(VkDraw, BlendFactorsAndEquationsOverAKnownDestination) {
    // MIN and MAX are given ZERO factors on purpose: the factors play no part in these two
    // operations, and if they were multiplied in, the result would be 0 instead of the smaller or
    // larger input.
    const blend_case cases[] = {
        {MTL_BLEND_ONE, MTL_BLEND_ZERO, MTL_BLEND_ADD},
        {MTL_BLEND_SRC_ALPHA, MTL_BLEND_ONE_MINUS_SRC_ALPHA, MTL_BLEND_ADD},
        {MTL_BLEND_DST_COLOR, MTL_BLEND_ZERO, MTL_BLEND_ADD},
        {MTL_BLEND_SRC_COLOR, MTL_BLEND_ONE_MINUS_SRC_COLOR, MTL_BLEND_ADD},
        {MTL_BLEND_ONE_MINUS_DST_COLOR, MTL_BLEND_DST_ALPHA, MTL_BLEND_ADD},
        {MTL_BLEND_ONE_MINUS_DST_ALPHA, MTL_BLEND_ONE, MTL_BLEND_ADD},
        {MTL_BLEND_SRC_ALPHA_SATURATED, MTL_BLEND_ONE, MTL_BLEND_ADD},
        {MTL_BLEND_ONE, MTL_BLEND_ONE, MTL_BLEND_SUBTRACT},
        {MTL_BLEND_ONE, MTL_BLEND_SRC_ALPHA, MTL_BLEND_REVERSE_SUBTRACT},
        {MTL_BLEND_ZERO, MTL_BLEND_ZERO, MTL_BLEND_MIN},
        {MTL_BLEND_ZERO, MTL_BLEND_ZERO, MTL_BLEND_MAX},
    };
    // All values are exact in binary. In the source-alpha row, red becomes 0.5 * 0.75 + 0.25 *
    // 0.25 = 0.4375.
    const float dst[4] = {0.25f, 0.5f, 0.75f, 0.5f};
    const float src[4] = {0.5f, 0.125f, 1.0f, 0.75f};
    // A float target keeps results outside 0 to 1. The subtract row gives 0.125 - 0.5 = -0.375 in
    // green, which an RGBA8 target would clamp to 0.
    mtl_texture* t = target(MTL_PF_RGBA32_FLOAT, 2, 2);
    for (const blend_case& c : cases) {
        mtl_pipeline_desc d = desc(fs_color, MTL_PF_RGBA32_FLOAT);
        d.color[0].blending = true;
        d.color[0].src_rgb = d.color[0].src_alpha = c.src;
        d.color[0].dst_rgb = d.color[0].dst_alpha = c.dst;
        d.color[0].rgb_op = d.color[0].alpha_op = c.op;
        mtl_pipeline* p = pipe(d);
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        // The clear puts the known destination back for each case, so the cases share one texture
        // without seeing each other's results.
        mtl_pass_desc pd = pass(t, dst[0], dst[1], dst[2], dst[3]);
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
        mtl_re_set_pipeline(e, p);
        fullscreen(e, 0.5f, src);
        mtl_re_end(e);
        finish(cb);
        std::vector<float> got = floats(t);
        for (int ch = 0; ch < 4; ch++) {
            float s = src[ch] * factor(c.src, src, dst, ch), dd = dst[ch] * factor(c.dst, src, dst, ch);
            // Subtract is source minus destination and reverse subtract the other way round. The
            // last two branches take the plain colours, not s and dd, which already carry the
            // factors.
            float want = c.op == MTL_BLEND_ADD               ? s + dd
                         : c.op == MTL_BLEND_SUBTRACT        ? s - dd
                         : c.op == MTL_BLEND_REVERSE_SUBTRACT ? dd - s
                         : c.op == MTL_BLEND_MIN             ? std::fmin(src[ch], dst[ch])
                                                             : std::fmax(src[ch], dst[ch]);
            // Only the first pixel is compared; the draw gives all four the same colour.
            EXPECT_NEAR(got[ch], want, 1e-5) << "factors " << c.src << "/" << c.dst << " op " << c.op << " ch " << ch;
        }
    }
}

// Each compare function against a cleared depth of 0.5, at three depths;
// a passing draw writes its depth.
TEST_F(VkDraw, DepthCompareFunctions) {
    mtl_texture* t = target(MTL_PF_RGBA8_UNORM, 2, 2);
    mtl_texture* z = target(MTL_PF_DEPTH32_FLOAT_STENCIL8, 2, 2);
    // Room for the 2x2 depths as floats: two rows of 8 bytes.
    mtl_buffer* out = mtl_device_new_buffer(dev, nullptr, 16, MTL_STORAGE_SHARED);
    mtl_pipeline* p = pipe(desc(fs_color, MTL_PF_RGBA8_UNORM, MTL_PF_DEPTH32_FLOAT_STENCIL8));
    // Steps through the compare functions by number, which relies on the enumerators from NEVER to
    // ALWAYS following one another.
    for (uint32_t cmp = MTL_COMPARE_NEVER; cmp <= MTL_COMPARE_ALWAYS; cmp++) {
        mtl_depth_stencil_desc dd{};
        dd.depth_compare = (mtl_compare)cmp;
        dd.depth_write = true;
        mtl_depth_stencil* ds = mtl_device_new_depth_stencil(dev, &dd);
        for (float depth : {0.25f, 0.5f, 0.75f}) {
            // The incoming depth stands on the left of the comparison and the stored 0.5 on the
            // right. NEVER matches no term and so expects no draw. The three depths are exact in
            // binary, so == is reliable.
            bool pass_want = cmp == MTL_COMPARE_ALWAYS || (cmp == MTL_COMPARE_LESS && depth < 0.5f) ||
                             (cmp == MTL_COMPARE_EQUAL && depth == 0.5f) ||
                             (cmp == MTL_COMPARE_LESS_EQUAL && depth <= 0.5f) ||
                             (cmp == MTL_COMPARE_GREATER && depth > 0.5f) ||
                             (cmp == MTL_COMPARE_NOT_EQUAL && depth != 0.5f) ||
                             (cmp == MTL_COMPARE_GREATER_EQUAL && depth >= 0.5f);
            mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
            mtl_pass_desc pd = pass(t);
            pd.depth = {z, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
            // The texture holds both depth and stencil and the pipeline names it for both, so it
            // is attached twice though only depth is tested.
            pd.stencil = {z, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
            pd.clear_depth = 0.5;
            mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
            mtl_re_set_pipeline(e, p);
            mtl_re_set_depth_stencil(e, ds);
            fullscreen(e, depth, k_green);
            mtl_re_end(e);
            // The copy is recorded in the same command buffer, after the render encoder has ended,
            // so it reads the depth the draw left behind.
            mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
            mtl_be_copy_texture_to_buffer(be, z, 0, 0, {0, 0, 0}, {2, 2, 1}, out, 0, 8, 0,
                                          MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL);
            mtl_be_end(be);
            finish(cb);
            float zv;
            memcpy(&zv, mtl_buffer_contents(out), 4);
            EXPECT_EQ(kt::mtl_read(t)[1], pass_want ? 255 : 0) << "compare " << cmp << " at " << depth;
            // A failing draw must leave the cleared 0.5. At depth 0.5 the stored value is the same
            // either way, and there the colour check above is what shows whether the draw passed.
            EXPECT_EQ(zv, pass_want ? depth : 0.5f) << "compare " << cmp << " at " << depth;
        }
        mtl_depth_stencil_release(ds);
    }
    mtl_buffer_release(out);
}

// Stencil operations on a cleared 5, and a failing compare that keeps the
// colour.
TEST_F(VkDraw, StencilReplaceIncrementInvert) {
    struct row {
        mtl_compare cmp;
        mtl_stencil_op op;
        uint32_t ref;
        uint8_t want;
        bool drawn;
    };
    // Each row starts from 5: the clamped increment gives 6, the inversion 255 - 5 = 250, the
    // wrapping decrement 4. EQUAL with reference 7 fails, so the replace does not happen, 5 stays
    // and no colour is written; with reference 5 it passes and gives 6.
    const row rows[] = {
        {MTL_COMPARE_ALWAYS, MTL_STENCIL_REPLACE, 9, 9, true},
        {MTL_COMPARE_ALWAYS, MTL_STENCIL_INCREMENT_CLAMP, 0, 6, true},
        {MTL_COMPARE_ALWAYS, MTL_STENCIL_INVERT, 0, 250, true},
        {MTL_COMPARE_ALWAYS, MTL_STENCIL_DECREMENT_WRAP, 0, 4, true},
        {MTL_COMPARE_ALWAYS, MTL_STENCIL_ZERO, 0, 0, true},
        {MTL_COMPARE_EQUAL, MTL_STENCIL_REPLACE, 7, 5, false},
        {MTL_COMPARE_EQUAL, MTL_STENCIL_INCREMENT_WRAP, 5, 6, true},
    };
    mtl_texture* t = target(MTL_PF_RGBA8_UNORM, 2, 2);
    mtl_texture* z = target(MTL_PF_DEPTH32_FLOAT_STENCIL8, 2, 2);
    mtl_buffer* out = mtl_device_new_buffer(dev, nullptr, 4, MTL_STORAGE_SHARED);
    mtl_pipeline* p = pipe(desc(fs_color, MTL_PF_RGBA8_UNORM, MTL_PF_DEPTH32_FLOAT_STENCIL8));
    for (const row& r : rows) {
        mtl_depth_stencil_desc dd{};
        // Depth passes in each row and is not written, so the stencil compare alone decides
        // whether the draw appears.
        dd.depth_compare = MTL_COMPARE_ALWAYS;
        dd.stencil_enabled = true;
        // The operation under test is the one for a passed test; the two failure operations keep
        // the value. Both masks take all eight bits, so compare and write see the full stencil
        // byte.
        dd.front = {r.cmp, MTL_STENCIL_KEEP, MTL_STENCIL_KEEP, r.op, 0xFF, 0xFF};
        // Both faces get the same state, so the winding of the triangle has no influence on the
        // result.
        dd.back = dd.front;
        mtl_depth_stencil* ds = mtl_device_new_depth_stencil(dev, &dd);
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc pd = pass(t);
        pd.depth = {z, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
        pd.stencil = {z, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
        pd.clear_depth = 1;
        pd.clear_stencil = 5;
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
        mtl_re_set_pipeline(e, p);
        mtl_re_set_depth_stencil(e, ds);
        mtl_re_set_stencil_reference(e, r.ref);
        fullscreen(e, 0.5f, k_green);
        mtl_re_end(e);
        mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
        // One stencil byte a texel, so two bytes a row and four in all, where the depth copy needs
        // four times as much.
        mtl_be_copy_texture_to_buffer(be, z, 0, 0, {0, 0, 0}, {2, 2, 1}, out, 0, 2, 0,
                                      MTL_BLIT_STENCIL_FROM_DEPTH_STENCIL);
        mtl_be_end(be);
        finish(cb);
        // Looks at the last of the four bytes, texel (1, 1).
        EXPECT_EQ(((const uint8_t*)mtl_buffer_contents(out))[3], r.want) << "op " << r.op << " ref " << r.ref;
        EXPECT_EQ(kt::mtl_read(t)[1], r.drawn ? 255 : 0) << "op " << r.op;
        mtl_depth_stencil_release(ds);
    }
    mtl_buffer_release(out);
}

// A triangle counter-clockwise in clip coordinates, under each cull mode
// and front-facing winding.
TEST_F(VkDraw, CullModesAgainstTheFrontFacingWinding) {
    struct row {
        mtl_cull_mode cull;
        mtl_winding front;
        bool drawn;
    };
    // Without culling the winding does not matter. With it, the triangle is front-facing exactly
    // when front is counter-clockwise, so BACK drops it under a clockwise front and FRONT under a
    // counter-clockwise one.
    const row rows[] = {
        {MTL_CULL_NONE, MTL_WINDING_CLOCKWISE, true},         {MTL_CULL_NONE, MTL_WINDING_COUNTER_CLOCKWISE, true},
        {MTL_CULL_BACK, MTL_WINDING_COUNTER_CLOCKWISE, true}, {MTL_CULL_BACK, MTL_WINDING_CLOCKWISE, false},
        {MTL_CULL_FRONT, MTL_WINDING_COUNTER_CLOCKWISE, false}, {MTL_CULL_FRONT, MTL_WINDING_CLOCKWISE, true},
    };
    // Counter-clockwise with y pointing up. If y were flipped on the way to the target without the
    // winding being flipped too, the four culling rows would all come out reversed.
    const float ccw[6] = {-1, -1, 3, -1, -1, 3};
    mtl_texture* t = target(MTL_PF_RGBA8_UNORM, 2, 2);
    mtl_pipeline* p = pipe(desc(fs_color));
    for (const row& r : rows) {
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc pd = pass(t);
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
        mtl_re_set_pipeline(e, p);
        mtl_re_set_cull_mode(e, r.cull);
        mtl_re_set_front_facing(e, r.front);
        triangle(e, ccw, 0.5f, k_red);
        mtl_re_end(e);
        finish(cb);
        EXPECT_EQ(kt::mtl_read(t)[0], r.drawn ? 255 : 0) << "cull " << r.cull << " front " << r.front;
    }
}

// The bias moves the stored depth by its constant in units of the depth
// format's resolution at the primitive's depth (2^-24 in [0.5, 1); a driver
// may take the next exponent up or down), and a clamp limits it: 1000 units
// would move it by about 6e-5, a clamp of 1e-5 stops it there. The clamped
// draw writes depth only, as a shadow map does.
TEST_F(VkDraw, DepthBiasMovesTheStoredDepthUpToItsClamp) {
    // Bounds for the stored depth minus 0.5. At 2^-24 a unit, 1000 units are about 6e-5; the
    // bounds allow a quarter to four times that. The clamped row must move by at least one 2^-24
    // and may pass the clamp by one rounding step of 2^-23.
    const struct {
        float bias, clamp;
        float lo, hi;  // the move of the stored depth
    } rows[] = {
        {0, 0, 0, 0},
        {1000, 0, 1000 * std::ldexp(1.0f, -26), 1000 * std::ldexp(1.0f, -22)},
        {1000, 1e-5f, std::ldexp(1.0f, -24), 1e-5f + std::ldexp(1.0f, -23)},
    };
    mtl_texture* t = target(MTL_PF_RGBA8_UNORM, 2, 2);
    mtl_texture* z = target(MTL_PF_DEPTH32_FLOAT_STENCIL8, 2, 2);
    mtl_buffer* out = mtl_device_new_buffer(dev, nullptr, 16, MTL_STORAGE_SHARED);
    mtl_pipeline_desc d = desc(fs_color, MTL_PF_RGBA8_UNORM, MTL_PF_DEPTH32_FLOAT_STENCIL8);
    mtl_pipeline* p = pipe(d);
    // Changed after the first pipeline was made from the same description, so only the second one
    // writes no colour.
    d.color[0].write_mask = 0;
    mtl_pipeline* depth_only = pipe(d);
    mtl_depth_stencil_desc dd{};
    dd.depth_compare = MTL_COMPARE_ALWAYS;
    dd.depth_write = true;
    mtl_depth_stencil* ds = mtl_device_new_depth_stencil(dev, &dd);
    for (const auto& r : rows) {
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc pd = pass(t);
        pd.depth = {z, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
        pd.stencil = pd.depth;
        // Clearing to 1 and comparing with ALWAYS means that the value read back comes from the
        // draw; without a draw it would be 1 and miss the bounds.
        pd.clear_depth = 1;
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
        // The row with a clamp uses the pipeline without colour writes. Colour is not checked in
        // this test at all.
        mtl_re_set_pipeline(e, r.clamp ? depth_only : p);
        mtl_re_set_depth_stencil(e, ds);
        // The middle argument is the slope factor, left at 0: the full-screen triangle has one
        // depth throughout, so only the constant bias counts. A clamp of 0 means no limit, as the
        // second row expects.
        mtl_re_set_depth_bias(e, r.bias, 0, r.clamp);
        fullscreen(e, 0.5f, k_green);
        mtl_re_end(e);
        mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
        mtl_be_copy_texture_to_buffer(be, z, 0, 0, {0, 0, 0}, {2, 2, 1}, out, 0, 8, 0,
                                      MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL);
        mtl_be_end(be);
        finish(cb);
        float got;
        memcpy(&got, mtl_buffer_contents(out), 4);
        EXPECT_GE(got - 0.5f, r.lo) << "bias " << r.bias << " clamp " << r.clamp;
        EXPECT_LE(got - 0.5f, r.hi) << "bias " << r.bias << " clamp " << r.clamp;
    }
    mtl_depth_stencil_release(ds);
    mtl_buffer_release(out);
}

// A viewport past the device's largest is clamped to it (the clamped one
// still covers the target) and depths outside [0, 1] to that range.
TEST_F(VkDraw, AViewportPastTheDeviceLimitsIsClampedToThem) {
    mtl_texture* t = target(MTL_PF_RGBA8_UNORM, 4, 4);
    mtl_pipeline* p = pipe(desc(fs_color));
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc pd = pass(t);
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
    mtl_re_set_pipeline(e, p);
    // The target is the top left corner of a huge viewport, and the triangle fills the viewport,
    // so each of the 16 pixels is covered before and after clamping. A depth of 0.5 maps to -1 + 3
    // * 0.5 = 0.5, the same as with the range 0 to 1.
    mtl_re_set_viewport(e, {0, 0, 1e6, 1e6, -1, 2});
    fullscreen(e, 0.5f, k_green);
    mtl_re_end(e);
    finish(cb);
    std::vector<uint8_t> px = kt::mtl_read(t);
    for (int i = 0; i < 16; i++) EXPECT_EQ(px[i * 4 + 1], 255) << i;
}

// Scissor, write mask and four targets in one pass.
TEST_F(VkDraw, ScissorMaskAndFourTargets) {
    // Each target gets something different, so swapped attachments show: the colour itself, its
    // channels rotated, a constant grey, and a yellow whose green is masked out below.
    const char* fs4 = R"(
struct FOut { float4 c0 : SV_Target0; float4 c1 : SV_Target1; float4 c2 : SV_Target2; float4 c3 : SV_Target3; };
FOut main(float4 pos : SV_Position, float4 col : TEXCOORD0) {
    FOut o; o.c0 = col; o.c1 = col.gbra; o.c2 = float4(0.5, 0.5, 0.5, 0.5); o.c3 = float4(1, 1, 0, 1); return o; }
)";
    mtl_function* fs = function(fs4, 1);
    mtl_texture* ts[4];
    // Filled by hand because pass() describes a single target. The zeroed struct also makes the
    // clear colours 0, which the check outside the scissor expects.
    mtl_pass_desc pd{};
    mtl_pipeline_desc d = desc(fs);
    for (int i = 0; i < 4; i++) {
        ts[i] = target(MTL_PF_RGBA8_UNORM, 4, 4);
        pd.color[i] = {ts[i], 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
        d.color[i].format = MTL_PF_RGBA8_UNORM;
        d.color[i].write_mask = MTL_WRITE_ALL;
    }
    // The shader writes (1, 1, 0, 1) here. With green masked the clear's 0 remains, hence {255, 0,
    // 0, 255} below.
    d.color[3].write_mask = MTL_WRITE_RED | MTL_WRITE_ALPHA;
    mtl_pipeline* p = pipe(d);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
    mtl_re_set_pipeline(e, p);
    // Start at column 1, row 2, two wide and one high: of the 16 pixels only (1, 2) and (2, 2) may
    // be drawn.
    mtl_re_set_scissor(e, {1, 2, 2, 1});
    const float c[4] = {1, 0.5f, 0, 1};
    fullscreen(e, 0.5f, c);
    mtl_re_end(e);
    finish(cb);
    // The colour (1, 0.5, 0, 1) read as gbra gives (0.5, 0, 1, 1), the second entry. A half lies
    // at 127.5 of 255 and may round either way, which the tolerance of 1 allows.
    const uint8_t want[4][4] = {{255, 128, 0, 255}, {128, 0, 255, 255}, {128, 128, 128, 128}, {255, 0, 0, 255}};
    for (int i = 0; i < 4; i++) {
        std::vector<uint8_t> px = kt::mtl_read(ts[i]);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                bool in = x >= 1 && x < 3 && y == 2;
                for (int ch = 0; ch < 4; ch++)
                    EXPECT_NEAR(px[(y * 4 + x) * 4 + ch], in ? want[i][ch] : 0, 1)
                        << "target " << i << " at " << x << "," << y << " ch " << ch;
            }
    }
}

// --- Samplers ------------------------------------------------------------------

// Pixel i of an 11-wide target samples u = -0.75 + 0.25 i (a little inside
// the texel) of a 4x1 texture whose red channel is 10, 20, 30, 40.
const char* const k_fs_wrap = R"(
Texture2D t : register(t0);
SamplerState s : register(s0);
float4 main(float4 pos : SV_Position, float4 col : TEXCOORD0) : SV_Target0 {
    float u = -0.75 + 0.25 * floor(pos.x) + 1.0 / 32.0;
    return t.Sample(s, float2(u, 0.5));
}
)";

// The texel a mode addresses at u, or -1 for the border.
int wrap_ref(mtl_address_mode m, double u) {
    // Texel index before any wrapping. The eleven samples give -3 to 7: pixel 0 has u = -0.71875,
    // so u * 4 = -2.875 and floor makes it -3. Plain truncation would give -2.
    int i = (int)std::floor(u * 4), n = 4;
    switch (m) {
    // In C++ the remainder of a negative number is negative, so n is added before the second one:
    // -3 % 4 = -3, plus 4 is 1.
    case MTL_ADDRESS_REPEAT: return ((i % n) + n) % n;
    case MTL_ADDRESS_MIRROR_REPEAT: {
        // The pattern repeats after 2n = 8 texels, the second half running backwards: -3 becomes
        // 5, and 8 - 1 - 5 = 2.
        int p = ((i % (2 * n)) + 2 * n) % (2 * n);
        return p < n ? p : 2 * n - 1 - p;
    }
    case MTL_ADDRESS_MIRROR_CLAMP_TO_EDGE:
        // Mirrors once around 0, so that -1 becomes 0 and -3 becomes 2, and then holds the last
        // texel beyond the far edge.
        if (i < 0) i = -i - 1;
        return i >= n ? n - 1 : i;
    case MTL_ADDRESS_CLAMP_TO_BORDER: return i < 0 || i >= n ? -1 : i;
    // Clamp to edge: anything below the texture reads texel 0, anything above it the last one.
    default: return i < 0 ? 0 : i >= n ? n - 1 : i;
    }
}

class VkSampling : public VkDraw {
protected:
    // The 11 samples of a sampler over the 4x1 texture, as RGBA8.
    std::vector<uint8_t> wrap_row(const mtl_sampler_desc& sd) {
        // Shader and texture are made at the first call and kept for the rest of the test, as
        // check_wrap() runs many times. Both are also in the release vectors, so these members
        // only point at them.
        if (!fs_wrap) fs_wrap = function(k_fs_wrap, 1);
        if (!src) {
            src = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 1, MTL_USAGE_SHADER_READ);
            texes.push_back(src);
            // Red tells which texel was read. Green, blue and alpha stay the same in the whole
            // texture, so a border colour differs from a texel in more than one channel.
            kt::mtl_write(src, {10, 1, 2, 255, 20, 1, 2, 255, 30, 1, 2, 255, 40, 1, 2, 255});
        }
        return sampled(fs_wrap, 11, 1, src, sd);
    }
    // Compares pixels first to last, both included, with wrap_ref(). The range lets a caller leave
    // out coordinates where a replacement mode is allowed to differ.
    void check_wrap(mtl_address_mode m, mtl_border_color border, int first, int last) {
        mtl_sampler_desc sd{};
        // Only s matters here: the shader samples at v = 0.5, inside the texture. The filters stay
        // at the zeroed default, and the exact comparison below holds only if that is nearest.
        sd.s = sd.t = m;
        sd.border = border;
        std::vector<uint8_t> px = wrap_row(sd);
        // Indexed by the border enumerator itself, so the rows have to stay in the order
        // transparent black, opaque black, opaque white.
        const uint8_t b[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 255}, {255, 255, 255, 255}};
        for (int i = first; i <= last; i++) {
            double u = -0.75 + 0.25 * i + 1.0 / 32.0;
            int k = wrap_ref(m, u);
            // Texel k holds 10 * (k + 1) in red. For the border, k = -1 gives 0 here and the whole
            // colour is replaced in the next step.
            uint8_t want[4] = {(uint8_t)(10 * (k + 1)), 1, 2, 255};
            if (k < 0) memcpy(want, b[border], 4);
            for (int ch = 0; ch < 4; ch++)
                EXPECT_EQ(px[i * 4 + ch], want[ch]) << "mode " << m << " border " << border << " u " << u;
        }
    }
    mtl_function* fs_wrap = nullptr;
    mtl_texture* src = nullptr;
};

TEST_F(VkSampling, AddressModesFromMinusThreeQuartersToOneAndThreeQuarters) {
    for (mtl_address_mode m : {MTL_ADDRESS_CLAMP_TO_EDGE, MTL_ADDRESS_MIRROR_CLAMP_TO_EDGE, MTL_ADDRESS_REPEAT,
                               MTL_ADDRESS_MIRROR_REPEAT})
        check_wrap(m, MTL_BORDER_TRANSPARENT_BLACK, 0, 10);
    // Pixel i reads texel i - 3, so pixels 0 to 2 and 7 to 10 show the border and 3 to 6 the
    // texture.
    for (mtl_border_color b : {MTL_BORDER_TRANSPARENT_BLACK, MTL_BORDER_OPAQUE_BLACK, MTL_BORDER_OPAQUE_WHITE})
        check_wrap(MTL_ADDRESS_CLAMP_TO_BORDER, b, 0, 10);
}

// The device checks as a device without the features would answer them.
class VkSamplingFallback : public VkSampling {
protected:
    // The fresh process check comes first and the switch is set before the base SetUp picks the
    // Vulkan executor, so the reduced feature answers are in force from the start.
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("KESTRUNE_VK_FALLBACK");
        kt::set_switch("KESTRUNE_VK_FALLBACK", "1");
        VkSampling::SetUp();
    }
};

// Mirrored repeat stands in for mirror clamp: equal within [-1, 1].
TEST_F(VkSamplingFallback, TheMirrorClampFallbackIsEqualWithinMinusOneToOne) {
    // Makes sure the fallback is really in use. With the native mode the check below would pass as
    // well and prove nothing.
    ASSERT_FALSE(mtl_vk_features_of().mirror_clamp);
    // Pixels 0 to 6 are texels -3 to 3, where both modes agree. Further out they part: texel 5
    // mirrors back to 2 with repeat but is held at 3 by the clamp.
    check_wrap(MTL_ADDRESS_MIRROR_CLAMP_TO_EDGE, MTL_BORDER_TRANSPARENT_BLACK, 0, 6);
}

// Level 0 red, level 1 green: the clamps pick the level.
TEST_F(VkSampling, LodClampsPickTheLevel) {
    const char* fs_lod = R"(
Texture2D t : register(t0);
SamplerState s : register(s0);
cbuffer C : register(b0) { float4 lod; };
float4 main(float4 pos : SV_Position, float4 col : TEXCOORD0) : SV_Target0 {
    return t.SampleLevel(s, float2(0.5, 0.5), lod.x);
}
)";
    // The level comes from the constant buffer through SampleLevel, so the result depends on lod
    // and the sampler's clamps, not on how large the target is.
    mtl_function* fs = function(fs_lod, 1);
    mtl_texture_desc td{};
    td.format = MTL_PF_RGBA8_UNORM;
    td.width = td.height = 4;
    td.mip_levels = 2;
    td.usage = MTL_USAGE_SHADER_READ;
    mtl_texture* tex = mtl_device_new_texture(dev, &td);
    texes.push_back(tex);
    // Sizes of the two levels: 4 * 4 * 4 = 64 bytes for the first and 2 * 2 * 4 = 16 for the
    // second, which is why the uploads use rows of 16 and 8 bytes.
    std::vector<uint8_t> red(64), green(16);
    for (int i = 0; i < 16; i++) red[i * 4] = red[i * 4 + 3] = 255;
    for (int i = 0; i < 4; i++) green[i * 4 + 1] = green[i * 4 + 3] = 255;
    mtl_texture_replace_region(tex, {{0, 0, 0}, {4, 4, 1}}, 0, 0, red.data(), 16, 0);
    mtl_texture_replace_region(tex, {{0, 0, 0}, {2, 2, 1}}, 1, 0, green.data(), 8, 0);
    struct row {
        float lod_min, lod_max, lod;
        bool green;
    };
    // The second row shows that an lod_max of 0 is taken as no limit: level 1 is still reached. In
    // the third the minimum lifts 0 to level 1; in the last the maximum cuts 1 down to 0.25, which
    // rounds to level 0.
    const row rows[] = {{0, 0, 0, false}, {0, 0, 1, true}, {1, 1000, 0, true}, {0, 0.25f, 1, false}};
    for (const row& r : rows) {
        mtl_sampler_desc sd{};
        // Nearest picks a single level, so a pixel is purely red or purely green and never a mix.
        sd.mip_filter = MTL_MIP_NEAREST;
        sd.lod_min = r.lod_min;
        sd.lod_max = r.lod_max;
        const float lod[4] = {r.lod, 0, 0, 0};
        std::vector<uint8_t> px = sampled(fs, 1, 1, tex, sd, lod, sizeof lod);
        EXPECT_EQ(px[1], r.green ? 255 : 0) << "clamp " << r.lod_min << ".." << r.lod_max << " lod " << r.lod;
        EXPECT_EQ(px[0], r.green ? 0 : 255);
    }
}

// --- BC blocks ---------------------------------------------------------------------

// The test's own decode of a BC1 colour block (four-colour or three-colour
// mode by the endpoint order) and a BC3 alpha block.
void rgb565(uint16_t c, int out[3]) {
    // Scales five or six bits to 255 and drops the fraction: 16 becomes 4080 / 31 = 131. A decoder
    // that rounds or repeats bits gets 132, which the tolerance in check_block() accepts.
    out[0] = ((c >> 11) & 31) * 255 / 31;
    out[1] = ((c >> 5) & 63) * 255 / 63;
    out[2] = (c & 31) * 255 / 31;
}
void decode_color(const uint8_t* b, bool bc1, uint8_t px[16][4]) {
    // The two endpoints are stored low byte first, in the first four of the block's eight bytes.
    // Their order is compared as raw 16-bit numbers, before they are expanded.
    uint16_t c0 = (uint16_t)(b[0] | b[1] << 8), c1 = (uint16_t)(b[2] | b[3] << 8);
    int p[4][4];
    rgb565(c0, p[0]);
    rgb565(c1, p[1]);
    // Only a BC1 block can select the three-colour mode, by c0 <= c1. The colour half of a BC3
    // block is read as four colours whatever the order.
    bool four = !bc1 || c0 > c1;
    for (int ch = 0; ch < 3; ch++) {
        // For endpoints 255 and 0 the four-colour mode gives 170 and 85 between them. The
        // three-colour mode has a single midpoint, 127, and makes entry 3 black with alpha 0.
        p[2][ch] = four ? (2 * p[0][ch] + p[1][ch]) / 3 : (p[0][ch] + p[1][ch]) / 2;
        p[3][ch] = four ? (p[0][ch] + 2 * p[1][ch]) / 3 : 0;
    }
    p[0][3] = p[1][3] = p[2][3] = 255;
    p[3][3] = four ? 255 : 0;
    for (int i = 0; i < 16; i++) {
        // Two bits a texel, one byte a row, leftmost texel in the lowest bits: texel 6 is in byte
        // b[5], shifted by 4.
        int k = (b[4 + i / 4] >> (2 * (i % 4))) & 3;
        for (int ch = 0; ch < 4; ch++) px[i][ch] = (uint8_t)p[k][ch];
    }
}
// Writes alpha only, so it has to follow decode_color(), which fills all four channels and would
// overwrite it.
void decode_alpha(const uint8_t* b, uint8_t px[16][4]) {
    int a[8] = {b[0], b[1]};
    // With b[0] > b[1] there are six steps between the endpoints, the first (6 * b[0] + b[1]) / 7.
    // Otherwise there are four, the first (4 * b[0] + b[1]) / 5, and entries 6 and 7 are 0 and
    // 255.
    for (int i = 2; i < 8; i++)
        a[i] = b[0] > b[1] ? ((8 - i) * b[0] + (i - 1) * b[1]) / 7
                           : (i < 6 ? ((6 - i) * b[0] + (i - 1) * b[1]) / 5 : (i == 6 ? 0 : 255));
    // The 48 index bits are gathered into one number because three-bit fields cross byte borders:
    // texel 5 takes bits 15 to 17, the top bit of one byte and two of the next.
    uint64_t bits = 0;
    for (int i = 0; i < 6; i++) bits |= (uint64_t)b[2 + i] << (8 * i);
    for (int i = 0; i < 16; i++) px[i][3] = (uint8_t)a[(bits >> (3 * i)) & 7];
}

class VkBlocks : public VkDraw {
protected:
    // A 4x4 block of the pattern sampled nearest at each texel centre.
    void check_block(mtl_pixel_format f) {
        uint8_t rgba[64];
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                uint8_t* p = &rgba[(y * 4 + x) * 4];
                // Each channel runs its own way over the block, so swapped axes or channels show.
                // The values stay in range: blue goes from 200 down to 80, alpha from 255 down to
                // 75.
                p[0] = (uint8_t)(x * 80);
                p[1] = (uint8_t)(y * 80);
                p[2] = (uint8_t)(200 - x * 40);
                p[3] = (uint8_t)(255 - (x + y) * 30);
            }
        bool bc3 = f == MTL_PF_BC3_RGBA;
        uint8_t block[16];
        // stb writes 8 bytes without alpha and 16 with it, the alpha block first. That is why the
        // colour half of BC3 is decoded from block + 8.
        stb_compress_dxt_block(block, rgba, bc3 ? 1 : 0, STB_DXT_HIGHQUAL);
        uint8_t want[16][4];
        // The reference is decoded from the compressed block, not taken from the pattern, so the
        // loss of the compression does not enter the comparison.
        decode_color(bc3 ? block + 8 : block, !bc3, want);
        if (bc3) decode_alpha(block, want);
        // pos.xy lies at pixel centres, so dividing by 4 gives 0.125, 0.375 and so on: the centres
        // of the 4x4 texture's texels.
        const char* fs_fetch = R"(
Texture2D t : register(t0);
SamplerState s : register(s0);
float4 main(float4 pos : SV_Position, float4 col : TEXCOORD0) : SV_Target0 { return t.Sample(s, pos.xy / 4.0); }
)";
        mtl_function* fs = function(fs_fetch, 1);
        mtl_texture* tex = kt::mtl_tex2d(dev, f, 4, 4, MTL_USAGE_SHADER_READ);
        texes.push_back(tex);
        // The row length is that of a row of blocks. The texture is one block wide, so it is 16
        // bytes for BC3 and 8 for BC1.
        mtl_texture_replace_region(tex, {{0, 0, 0}, {4, 4, 1}}, 0, 0, block, bc3 ? 16 : 8, 0);
        std::vector<uint8_t> px = sampled(fs, 4, 4, tex, mtl_sampler_desc{});
        // A decoder may round the interpolated colours by one.
        for (int i = 0; i < 16; i++)
            for (int ch = 0; ch < 4; ch++)
                EXPECT_NEAR(px[i * 4 + ch], want[i][ch], 1) << mtl_pixel_format_name(f) << " texel " << i << " ch " << ch;
    }
};

TEST_F(VkBlocks, Bc1AndBc3BlocksSampleAsTheirDecode) {
    check_block(MTL_PF_BC1_RGBA);
    check_block(MTL_PF_BC3_RGBA);
}

class VkBlocksFallback : public VkBlocks {
protected:
    // Same order as in the sampler fallback: process check, switch, and only then the base SetUp.
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("KESTRUNE_VK_FALLBACK");
        kt::set_switch("KESTRUNE_VK_FALLBACK", "1");
        VkBlocks::SetUp();
    }
};

TEST_F(VkBlocksFallback, TheCpuDecodeFallbackGivesTheSamePixels) {
    // Without this the blocks could be sampled by the device itself and the CPU decode would go
    // untested.
    ASSERT_FALSE(mtl_vk_features_of().bc);
    check_block(MTL_PF_BC1_RGBA);
    check_block(MTL_PF_BC3_RGBA);
}

// --- Fragment programs from the microcode builder ----------------------------------

// The vertex side of the fragment programs' interface: col0 from the
// vertex, tc0 the texture coordinate of the full-screen triangle.
const char* const k_vs_fp = R"(
struct VOut {
    float4 position : SV_POSITION; float4 col0 : COLOR0; float4 col1 : COLOR1; float4 fog : FOG;
    float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
    float4 tc4 : TEXCOORD4; float4 tc5 : TEXCOORD5; float4 tc6 : TEXCOORD6; float4 tc7 : TEXCOORD7;
};
VOut main(float4 p : POSITION0, float4 c : COLOR0) {
    VOut o = (VOut)0; o.position = p; o.col0 = c; o.tc0 = float4(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5, 0, 1); return o;
}
)";

// Runs fragment microcode: program() turns it into HLSL and a function, draw() renders with that
// function and reads back floats, and run() joins the two with the standard colour. Tests that
// need other vertices or another vertex shader call program() and draw() themselves.
class VkFragmentPrograms : public VkDraw {
protected:
    // The program's r0, drawn full-screen into a w by h RGBA32F target with
    // col0 = (0.25, 0.5, 0.75, 1), texture 0 bound when given.
    // `post` rewrites the HLSL first (a post-pass).
    std::vector<float> run(const kt::FpProg& prog, uint32_t w = 2, uint32_t h = 2, mtl_texture* tex = nullptr,
                           const std::function<void(char*, uint32_t)>& post = nullptr) {
        return draw(program(prog, 0, post), w, h, tex, [](mtl_render_encoder* e) {
            // Tests that compute references from col0 repeat these four numbers, so a change here
            // has to be made there too.
            const float col[4] = {0.25f, 0.5f, 0.75f, 1.0f};
            fullscreen(e, 0.5f, col);
        });
    }
    // cube_mask has one bit for each texture unit that holds a cube map; bit 0 stands for texture
    // 0. A result of 0 or less from the translation counts as a failure.
    mtl_function* program(const kt::FpProg& prog, uint32_t cube_mask = 0,
                          const std::function<void(char*, uint32_t)>& post = nullptr) {
        std::vector<char> hlsl(256 * 1024);
        EXPECT_GT(rsx_fp_decompile_ex(prog.data(), prog.size(), 0x40, cube_mask, hlsl.data(), (uint32_t)hlsl.size()),
                  0);
        // The post-pass edits the text in place and is given the full capacity, so it may lengthen
        // the shader up to the buffer's size. It has to run before the text is compiled.
        if (post) post(hlsl.data(), (uint32_t)hlsl.size());
        return function(hlsl.data(), 1);
    }
    // `fs` over the vertices `vertices` draws, with the vertex shader of
    // the fragment programs' interface (or `vs_text`).
    std::vector<float> draw(mtl_function* fs, uint32_t w, uint32_t h, mtl_texture* tex,
                            const std::function<void(mtl_render_encoder*)>& vertices, const char* vs_text = k_vs_fp) {
        // The last vertex shader is kept and recognised by the address of its text, not its
        // content. A caller must therefore not reuse one buffer for different shaders. A replaced
        // function stays in funcs until TearDown.
        if (!vs_fp || vs_text != vs_fp_text) {
            vs_fp = function(vs_text, 0);
            vs_fp_text = vs_text;
        }
        mtl_pipeline_desc d = desc(fs, MTL_PF_RGBA32_FLOAT);
        d.vertex = vs_fp;
        mtl_pipeline* p = pipe(d);
        // A float target lets programs return negative values and values above 1, which several of
        // the tests expect.
        mtl_texture* t = target(MTL_PF_RGBA32_FLOAT, w, h);
        mtl_sampler_desc sd{};
        mtl_sampler* s = mtl_device_new_sampler(dev, &sd);
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc pd = pass(t);
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
        mtl_re_set_pipeline(e, p);
        // Texture and sampler are bound together or not at all; the programs drawn without one do
        // not sample.
        if (tex) {
            mtl_re_set_fragment_texture(e, tex, 0);
            mtl_re_set_fragment_sampler(e, s, 0);
        }
        vertices(e);
        mtl_re_end(e);
        finish(cb);
        mtl_sampler_release(s);
        return floats(t);
    }
    mtl_function* vs_fp = nullptr;
    const char* vs_fp_text = nullptr;
};

using kt::fp_const;
using kt::fp_input;
using kt::fp_w0;

// First word of an instruction that writes r0 and reads col0. It carries the end flag, so it fits
// only the last instruction of a program.
uint32_t col0_w0(uint32_t op) { return fp_w0(op, 0, RSX_UC_FP_END) | RSX_UC_FP_INPUT(RSX_UC_FP_IN_COL0); }

// Arithmetic on col0 with a constant (2, 0.5, 0.125, -1), each against its
// formula.
TEST_F(VkFragmentPrograms, ArithmeticOnTheColourAndAConstant) {
    // c repeats the colour that run() puts in col0. The factors in k are exact in binary; DP4 adds
    // up to 0.5 + 0.25 + 0.09375 - 1 = -0.15625.
    const float c[4] = {0.25f, 0.5f, 0.75f, 1.0f}, k[4] = {2, 0.5f, 0.125f, -1};
    struct row {
        const char* name;
        uint32_t op;
        int sources;  // 1: col0; 2: col0, k; 3: col0, col0, k
        float want[4];
    };
    float dp4 = c[0] * k[0] + c[1] * k[1] + c[2] * k[2] + c[3] * k[3];
    const row rows[] = {
        {"MOV", RSX_UC_FP_MOV, 1, {c[0], c[1], c[2], c[3]}},
        {"MUL", RSX_UC_FP_MUL, 2, {c[0] * k[0], c[1] * k[1], c[2] * k[2], c[3] * k[3]}},
        {"ADD", RSX_UC_FP_ADD, 2, {c[0] + k[0], c[1] + k[1], c[2] + k[2], c[3] + k[3]}},
        {"MAD", RSX_UC_FP_MAD, 3, {c[0] * c[0] + k[0], c[1] * c[1] + k[1], c[2] * c[2] + k[2], c[3] * c[3] + k[3]}},
        {"DP4", RSX_UC_FP_DP4, 2, {dp4, dp4, dp4, dp4}},
        {"MIN", RSX_UC_FP_MIN, 2, {0.25f, 0.5f, 0.125f, -1}},
        {"MAX", RSX_UC_FP_MAX, 2, {2, 0.5f, 0.75f, 1}},
    };
    for (const row& r : rows) {
        kt::FpProg p;
        if (r.sources == 1) p.op(col0_w0(r.op), fp_input());
        else if (r.sources == 2) p.op(col0_w0(r.op), fp_input(), fp_const());
        else p.op(col0_w0(r.op), fp_input(), fp_input(), fp_const());
        // The constant is stored right behind the instruction that reads it, so cst() must follow
        // its op() before another instruction is added. MOV reads no constant and gets none.
        if (r.sources > 1) p.cst(k[0], k[1], k[2], k[3]);
        std::vector<float> got = run(p);
        for (int ch = 0; ch < 4; ch++) EXPECT_NEAR(got[ch], r.want[ch], 1e-6) << r.name << " ch " << ch;
    }
}

// Comparisons of col0 with 0.5 in every lane, DP3, and the one-source
// operations on a constant (the scalar ones read its x).
TEST_F(VkFragmentPrograms, ComparisonsAndOneSourceOperations) {
    // Opcodes the builder does not name.
    enum : uint32_t { SLT = 0x0A, SGE = 0x0B, SLE = 0x0C, SGT = 0x0D, SNE = 0x0E, SEQ = 0x0F, FRC = 0x10,
                      FLR = 0x11, RSQ = 0x1B, EX2 = 0x1C, LG2 = 0x1D };
    struct row {
        const char* name;
        uint32_t op;
        bool with_col0;
        float k[4], want[4];
    };
    // The lane where col0 is exactly 0.5 tells SLT from SLE and SGE from SGT. DP3 leaves w out:
    // 0.5 + 0.25 + 0.09375 = 0.84375. FRC is x minus its floor, so -0.25 gives 0.75. The 9s would
    // spoil a scalar result that read another lane than x.
    const row rows[] = {
        {"SLT", SLT, true, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 0, 0}},
        {"SGE", SGE, true, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 1, 1, 1}},
        {"SLE", SLE, true, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 1, 0, 0}},
        {"SGT", SGT, true, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 1, 1}},
        {"SNE", SNE, true, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 1, 1}},
        {"SEQ", SEQ, true, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 1, 0, 0}},
        {"DP3", RSX_UC_FP_DP3, true, {2, 0.5f, 0.125f, -1}, {0.84375f, 0.84375f, 0.84375f, 0.84375f}},
        {"FRC", FRC, false, {1.5f, -1.5f, 2.25f, -0.25f}, {0.5f, 0.5f, 0.25f, 0.75f}},
        {"FLR", FLR, false, {1.5f, -1.5f, 2.25f, -0.25f}, {1, -2, 2, -1}},
        {"RCP", RSX_UC_FP_RCP, false, {4, 9, 9, 9}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"RSQ", RSQ, false, {16, 9, 9, 9}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"EX2", EX2, false, {3, 9, 9, 9}, {8, 8, 8, 8}},
        {"LG2", LG2, false, {8, 9, 9, 9}, {3, 3, 3, 3}},
    };
    for (const row& r : rows) {
        kt::FpProg p;
        if (r.with_col0) p.op(col0_w0(r.op), fp_input(), fp_const());
        else p.op(fp_w0(r.op, 0, RSX_UC_FP_END), fp_const());
        p.cst(r.k[0], r.k[1], r.k[2], r.k[3]);
        std::vector<float> got = run(p);
        for (int ch = 0; ch < 4; ch++) EXPECT_NEAR(got[ch], r.want[ch], 1e-5) << r.name << " ch " << ch;
    }
}

// Packing into one lane and unpacking it again: PK4UB/UP4UB exact,
// PK2H/UP2H to the nearest half (ties to even).
TEST_F(VkFragmentPrograms, PackAndUnpackRoundTrip) {
    const float k[4] = {0.1f, 0.6f, -0.5f, 1.5f};
    struct row {
        const char* name;
        uint32_t pack, unpack;
        float want[4];
    };
    // The byte reference clamps first: -0.5 becomes 0 and 1.5 becomes 1, while 0.6 is stored as
    // 153.
    auto unorm = [](float v) { return std::round(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f) / 255.0f; };
    // Going through _Float16 rounds to the nearest half, ties to even, so the unpacked value can
    // be compared exactly.
    auto half = [](float v) { return (float)(_Float16)v; };
    const row rows[] = {
        {"PK4UB/UP4UB", RSX_UC_FP_PK4UB, RSX_UC_FP_UP4UB, {unorm(k[0]), unorm(k[1]), unorm(k[2]), unorm(k[3])}},
        {"PK2H/UP2H", RSX_UC_FP_PK2H, RSX_UC_FP_UP2H, {half(k[0]), half(k[1]), half(k[0]), half(k[1])}},
    };
    for (const row& r : rows) {
        kt::FpProg p;
        // The packed value goes to r1, and this instruction has no end flag. The unpack reads r1,
        // writes r0 and ends the program.
        p.op(fp_w0(r.pack, 1), fp_const());
        p.cst(k[0], k[1], k[2], k[3]);
        p.op(fp_w0(r.unpack, 0, RSX_UC_FP_END), kt::fp_temp(1));
        std::vector<float> got = run(p);
        // Bytes come back as the byte over 255, which may differ in the last bit.
        for (int ch = 0; ch < 4; ch++)
            EXPECT_NEAR(got[ch], r.want[ch], r.pack == RSX_UC_FP_PK4UB ? 1e-6 : 0.0) << r.name << " ch " << ch;
    }
}

// The sRGB output pass encodes within 1/255; alpha function 0x204
// (greater) discards alpha at or below its reference.
TEST_F(VkFragmentPrograms, SrgbOutputAndTheAlphaTest) {
    const float k[4] = {0.5f, 0.2f, 0.9f, 0.25f};
    kt::FpProg p;
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_const());
    p.cst(k[0], k[1], k[2], k[3]);
    // The pass answers 1 when it has rewritten the text; otherwise the comparison would run on an
    // unencoded colour.
    std::vector<float> got = run(p, 2, 2, nullptr, [](char* text, uint32_t cap) {
        EXPECT_EQ(rsx_fp_apply_srgb_output(text, cap), 1);
    });
    for (int ch = 0; ch < 3; ch++) {
        // The sRGB curve, linear near black and a power above 0.0031308. All three channels are on
        // the power part: 0.5 encodes to about 0.735.
        double c = k[ch], want = c < 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
        EXPECT_NEAR(got[ch], want, 1.0 / 255) << "ch " << ch;
    }
    // Alpha is not encoded and keeps its 0.25.
    EXPECT_NEAR(got[3], k[3], 1.0 / 255);
    for (float alpha : {0.25f, 0.5f, 0.75f}) {
        kt::FpProg a;
        a.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_const());
        a.cst(1, 1, 1, alpha);
        std::vector<float> px = run(a, 2, 2, nullptr, [](char* text, uint32_t cap) {
            EXPECT_EQ(rsx_fp_apply_alpha_test(text, cap, 0x204, 0.5f), 1);
        });
        // At exactly 0.5 "greater" is false, so that pixel is discarded like the one at 0.25 and
        // shows the cleared 0.
        EXPECT_EQ(px[3], alpha > 0.5f ? alpha : 0.0f) << "alpha " << alpha;
    }
}

// KIL discards: the target keeps its clear.
TEST_F(VkFragmentPrograms, KilDiscardsThePixel) {
    kt::FpProg p;
    // KIL has no destination and no end flag, so the MOV after it is still part of the program.
    // Without the discard the MOV's colour, non-zero in all channels, would be in the target.
    p.op(fp_w0(RSX_UC_FP_KIL, 0, RSX_UC_FP_NO_DEST), fp_input());
    p.op(col0_w0(RSX_UC_FP_MOV), fp_input());
    std::vector<float> got = run(p);
    for (float v : got) EXPECT_EQ(v, 0.0f);
}

// A 4x4 texture whose texel (x, y) is 0x40 x, 0x40 y, 0xC0, 0xFF.
std::vector<uint8_t> texel_grid() {
    std::vector<uint8_t> px(64);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            uint8_t* q = &px[(y * 4 + x) * 4];
            // The largest value is 0x40 * 3 = 192, so nothing overflows the byte, and red and
            // green together name the texel.
            q[0] = (uint8_t)(0x40 * x);
            q[1] = (uint8_t)(0x40 * y);
            q[2] = 0xC0;
            q[3] = 0xFF;
        }
    return px;
}

// TEX at nearest is exact on a 4x4 texture: each pixel of a 4x4 target
// reads its own texel, (0, 0) at the top left. TXP divides by tc0.w first:
// with tc0 scaled by two, w included, it reads the same texels.
TEST_F(VkFragmentPrograms, TexAtNearestIsExactOnAFourByFourTextureAndTxpDividesByW) {
    // Doubles the whole coordinate, w included. TXP gets (2u, 2v, 0, 2) and divides back to (u,
    // v); without the division it would sample at twice the coordinate and read other texels.
    const char* vs_scaled = R"(
struct VOut {
    float4 position : SV_POSITION; float4 col0 : COLOR0; float4 col1 : COLOR1; float4 fog : FOG;
    float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
    float4 tc4 : TEXCOORD4; float4 tc5 : TEXCOORD5; float4 tc6 : TEXCOORD6; float4 tc7 : TEXCOORD7;
};
VOut main(float4 p : POSITION0, float4 c : COLOR0) {
    VOut o = (VOut)0; o.position = p; o.col0 = c; o.tc0 = 2 * float4(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5, 0, 1);
    return o;
}
)";
    mtl_texture* tex = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ);
    texes.push_back(tex);
    const std::vector<uint8_t> px = texel_grid();
    kt::mtl_write(tex, px);
    struct row {
        const char* name;
        uint32_t op;
        const char* vs_text;
    };
    const row rows[] = {{"TEX", RSX_UC_FP_TEX, k_vs_fp}, {"TXP", RSX_UC_FP_TXP, vs_scaled}};
    for (const row& r : rows) {
        kt::FpProg p;
        // The input field of the first word selects tc0. The red passed as vertex colour below
        // lands in col0, which this program does not read.
        p.op(fp_w0(r.op, 0, RSX_UC_FP_END) | RSX_UC_FP_INPUT(RSX_UC_FP_IN_TC(0)), fp_input());
        std::vector<float> got = draw(program(p), 4, 4, tex, [](mtl_render_encoder* e) {
            fullscreen(e, 0.5f, k_red);
        }, r.vs_text);
        for (int i = 0; i < 16; i++)
            for (int ch = 0; ch < 4; ch++)
                EXPECT_NEAR(got[i * 4 + ch] * 255.0f, px[i * 4 + ch], 1e-3) << r.name << " texel " << i << " ch " << ch;
    }
}

// An input read with the perspective flag is multiplied by 1/w, which the
// fragment position carries in its w: with clip w = 2 a texture coordinate
// of (4, 2, 6, 8) reads (2, 1, 3, 4) everywhere.
TEST_F(VkFragmentPrograms, APerspectiveInputIsScaledByTheReciprocalOfClipW) {
    // Position and w are both doubled, so the triangle covers the same pixels as with w = 1. tc0
    // is the same at all vertices, so interpolation cannot change it and the factor of 1/2 is the
    // whole effect.
    const char* vs_w2 = R"(
struct VOut {
    float4 position : SV_POSITION; float4 col0 : COLOR0; float4 col1 : COLOR1; float4 fog : FOG;
    float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
    float4 tc4 : TEXCOORD4; float4 tc5 : TEXCOORD5; float4 tc6 : TEXCOORD6; float4 tc7 : TEXCOORD7;
};
VOut main(float4 p : POSITION0, float4 c : COLOR0) {
    VOut o = (VOut)0; o.position = float4(p.xyz * 2, 2); o.col0 = c; o.tc0 = float4(4, 2, 6, 8); return o;
}
)";
    kt::FpProg p;
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END) | RSX_UC_FP_INPUT(RSX_UC_FP_IN_TC(0)), fp_input(), 0,
         RSX_UC_FP_PERSPECTIVE);
    std::vector<float> got = draw(program(p), 2, 2, nullptr, [](mtl_render_encoder* e) {
        fullscreen(e, 0.25f, k_red);
    }, vs_w2);
    const float want[4] = {2, 1, 3, 4};
    for (int i = 0; i < 4; i++)
        for (int ch = 0; ch < 4; ch++) EXPECT_NEAR(got[i * 4 + ch], want[ch], 1e-4) << "pixel " << i << " ch " << ch;
}

// The face and face coordinates a direction selects: the major axis, then
// (sc, tc) by the cube table, s = (sc / |ma| + 1) / 2.
void cube_select(const float d[3], int* face, float* s, float* t) {
    // On equal magnitudes x wins over y and y over z. The direction must not be zero, as ma
    // divides below. For (1, 0.5, -0.5) the face is 0, sc = 0.5 and tc = -0.5, which gives s =
    // 0.75 and t = 0.25.
    float ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]), sc, tc, ma;
    if (ax >= ay && ax >= az) {
        *face = d[0] > 0 ? 0 : 1;
        sc = d[0] > 0 ? -d[2] : d[2];
        tc = -d[1];
        ma = ax;
    } else if (ay >= az) {
        *face = d[1] > 0 ? 2 : 3;
        sc = d[0];
        tc = d[1] > 0 ? d[2] : -d[2];
        ma = ay;
    } else {
        *face = d[2] > 0 ? 4 : 5;
        sc = d[2] > 0 ? d[0] : -d[0];
        tc = -d[1];
        ma = az;
    }
    *s = (sc / ma + 1) / 2;
    *t = (tc / ma + 1) / 2;
}

// Cube TEX with the direction in tc0 (col0 is clamped): a 2x12 target,
// two rows a face, each 2x2 block sweeping one face's quadrants; each
// pixel reads the texel the cube table selects. Texel (i, j) of face f is
// 0x20 f + 0x10, 0x40 i + 0x20, 0x40 j + 0x20, 0xFF.
TEST_F(VkFragmentPrograms, CubeTexSelectsTheFaceAndTexelOfTheDirection) {
    mtl_texture_desc td{};
    td.type = MTL_TEX_CUBE;
    td.format = MTL_PF_RGBA8_UNORM;
    td.width = td.height = 2;
    td.usage = MTL_USAGE_SHADER_READ;
    mtl_texture* cube = mtl_device_new_texture(dev, &td);
    // Fatal, since the uploads below need the texture.
    ASSERT_NE(cube, nullptr);
    texes.push_back(cube);
    auto texel = [](int f, int i, int j, int ch) {
        // Red names the face, green the column and blue the row, so a wrong channel tells which
        // part of the selection failed. The highest red is 0x20 * 5 + 0x10 = 0xB0.
        const int v[4] = {0x20 * f + 0x10, 0x40 * i + 0x20, 0x40 * j + 0x20, 0xFF};
        return v[ch];
    };
    for (int f = 0; f < 6; f++) {
        uint8_t face[16];
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 2; i++)
                for (int ch = 0; ch < 4; ch++) face[(j * 2 + i) * 4 + ch] = (uint8_t)texel(f, i, j, ch);
        mtl_texture_replace_region(cube, {{0, 0, 0}, {2, 2, 1}}, 0, (uint32_t)f, face, 8, 0);
    }
    // Block f's direction at local (a, b) in [-1, 1], a across and b down:
    // the major axis of face f with a and b on the other two.
    auto direction = [](int f, float a, float b, float d[3]) {
        // Built as the inverse of cube_select(): on each face sc comes out as a and tc as b, so s
        // = (a + 1) / 2 and t = (b + 1) / 2. A changed sign here would have to match that table.
        const float dirs[6][3] = {{1, -b, -a}, {-1, -b, a}, {a, 1, b}, {a, -1, -b}, {a, -b, 1}, {-a, -b, -1}};
        memcpy(d, dirs[f], sizeof dirs[f]);
    };
    const char* vs_direction = R"(
struct VOut {
    float4 position : SV_POSITION; float4 col0 : COLOR0; float4 col1 : COLOR1; float4 fog : FOG;
    float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
    float4 tc4 : TEXCOORD4; float4 tc5 : TEXCOORD5; float4 tc6 : TEXCOORD6; float4 tc7 : TEXCOORD7;
};
VOut main(float4 p : POSITION0, float4 c : COLOR0) { VOut o = (VOut)0; o.position = p; o.tc0 = c; return o; }
)";
    kt::FpProg p;
    p.op(fp_w0(RSX_UC_FP_TEX, 0, RSX_UC_FP_END) | RSX_UC_FP_INPUT(RSX_UC_FP_IN_TC(0)), fp_input());
    // Bit 0 of the mask tells the translator that texture 0 is a cube, so the program samples it
    // with a direction.
    std::vector<float> got = draw(program(p, 1u << 0), 2, 12, cube, [&](mtl_render_encoder* e) {
        std::vector<vtx> v;
        for (int f = 0; f < 6; f++) {
            // The height of 2 in clip space is split into six bands of 1/3, two of the twelve rows
            // each. Face 0 gets the topmost, from 1 to 2/3.
            float top = 1 - f / 3.0f, bottom = 1 - (f + 1) / 3.0f;
            // Two triangles a face. The second number is b, which runs downwards, so -1 goes to
            // the top edge of the band.
            const float corners[6][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, -1}, {1, 1}, {-1, 1}};
            for (const auto& c : corners) {
                vtx q{{c[0], c[1] < 0 ? top : bottom, 0.5f, 1}, {0, 0, 0, 1}};
                // Overwrites the first three floats of the colour, which vs_direction passes on as
                // tc0; the w of 1 stays.
                direction(f, c[0], c[1], q.c);
                v.push_back(q);
            }
        }
        mtl_re_set_vertex_bytes(e, v.data(), v.size() * sizeof(vtx), 0);
        mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, (uint32_t)v.size());
    }, vs_direction);
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 2; x++) {
            float d[3], s, t;
            int face;
            // Repeats on the host what interpolation gives at the pixel centre, a and b each -0.5
            // or 0.5. Pixel (1, 0) is face 0 with (1, 0.5, -0.5), so s = 0.75 and t = 0.25, texel
            // (1, 0): 0x10, 0x60, 0x20, 0xFF.
            direction(y / 2, x - 0.5f, y % 2 - 0.5f, d);
            cube_select(d, &face, &s, &t);
            for (int ch = 0; ch < 4; ch++)
                EXPECT_NEAR(got[(y * 2 + x) * 4 + ch] * 255.0f, texel(face, (int)(s * 2), (int)(t * 2), ch), 1e-3)
                    << "pixel " << x << "," << y << " ch " << ch;
        }
}

// --- Vertex programs from the microcode builder -------------------------------------

// The fragment side of the vertex programs' interface: col0 out.
const char* const k_fs_vp = R"(
struct PSIn {
    float4 pos : SV_Position; float4 col0 : COLOR0; float4 col1 : COLOR1; float4 fog : FOG;
    float4 t0 : TEXCOORD0; float4 t1 : TEXCOORD1; float4 t2 : TEXCOORD2; float4 t3 : TEXCOORD3; float4 t4 : TEXCOORD4;
    float4 t5 : TEXCOORD5; float4 t6 : TEXCOORD6; float4 t7 : TEXCOORD7; float4 t8 : TEXCOORD8; float4 t9 : TEXCOORD9;
};
float4 main(PSIn input) : SV_Target0 { return input.col0; }
)";

// Runs vertex microcode: the translated program replaces the fixture's vertex shader, its
// constants go into a buffer of their own, and a plain fragment shader returns col0 so that the
// result can be read from the target.
class VkVertexPrograms : public VkDraw {
protected:
    // The program drawn over the full-screen triangle into a w by h RGBA32F
    // target, attribute 0 the position and attribute 1 `colour`, with
    // vp_c[i] = `rows`[i] and vp_posscale 1; answers col0 per pixel.
    std::vector<float> run(const kt::VpProg& p, const std::vector<std::array<float, 4>>& rows, const float colour[4],
                           uint32_t w, uint32_t h) {
        std::vector<char> hlsl(512 * 1024);
        EXPECT_GT(rsx_vp_decompile_compact_ex(p.data(), p.bytes(), 0, 0x3, hlsl.data(), (uint32_t)hlsl.size()), 0);
        if (!vp_fs) vp_fs = function(k_fs_vp, 1);
        mtl_pipeline_desc d = desc(vp_fs, MTL_PF_RGBA32_FLOAT);
        // Compiled anew for each run, as each call may bring another program; only the fragment
        // shader is kept between calls.
        d.vertex = function(hlsl.data(), 0);
        // Vertex buffer 0 holds the program's constants, so the vertices move to slot 1, and the
        // stride with them. The vertex bytes below have to be set at that same slot.
        d.attributes[0].buffer_index = d.attributes[1].buffer_index = 1;
        d.layout_stride[0] = 0;
        d.layout_stride[1] = sizeof(vtx);
        mtl_pipeline* pl = pipe(d);
        // vp_c[512], vp_posscale, vp_posoffset.
        std::vector<float> k(514 * 4, 0.0f);
        // rows fills vp_c from index 0 and the rest stays zero. It must not have more than 512
        // entries, or it would run into the scale and offset behind.
        for (size_t r = 0; r < rows.size(); r++)
            for (int c = 0; c < 4; c++) k[r * 4 + c] = rows[r][c];
        // Row 512 is the position scale, set to 1. Row 513, the offset, keeps its zeros, so the
        // program's position reaches the rasteriser unchanged.
        for (int c = 0; c < 4; c++) k[512 * 4 + c] = 1;
        mtl_buffer* consts = mtl_device_new_buffer(dev, k.data(), k.size() * 4, MTL_STORAGE_SHARED);
        mtl_texture* t = target(MTL_PF_RGBA32_FLOAT, w, h);
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc pd = pass(t);
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
        mtl_re_set_pipeline(e, pl);
        mtl_re_set_vertex_buffer(e, consts, 0, 0);
        vtx v[3];
        const float xy[6] = {-1, -1, 3, -1, -1, 3};
        for (int i = 0; i < 3; i++)
            v[i] = {{xy[2 * i], xy[2 * i + 1], 0.5f, 1}, {colour[0], colour[1], colour[2], colour[3]}};
        mtl_re_set_vertex_bytes(e, v, sizeof v, 1);
        mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
        mtl_re_end(e);
        finish(cb);
        // Only after finish() has completed the draw that reads the constants.
        mtl_buffer_release(consts);
        return floats(t);
    }
    mtl_function* vp_fs = nullptr;
};

using kt::k_vp_const;
using kt::k_vp_in;
using kt::vp_temp;
using kt::vp_vec;

// DP4 rows into the position (x scaled by a half: the left half only),
// MAD of the colour with a constant into col0, and col0.w from the colour's
// zero w times infinity, which is 0.
TEST_F(VkVertexPrograms, TransformsAndZeroTimesInfinity) {
    kt::VpProg p;
    // One dot product for each position component: the mask 8 >> row writes x, y, z, w in turn,
    // and vp_c[row] is the matrix row.
    for (uint32_t row = 0; row < 4; row++) vp_vec(p, RSX_UC_VP_VEC_DP4, 0, 8 >> row, 0, row, k_vp_in, k_vp_const, 0);
    // Mask 0xE is x, y and z of col0. The w is left to the next instruction, which alone writes
    // it.
    vp_vec(p, RSX_UC_VP_VEC_MAD, 1, 0xE, 1, 4, k_vp_in, k_vp_const, k_vp_const);
    // In IEEE arithmetic 0 * infinity is NaN, and that would fail the comparison below. The
    // trailing true marks the last instruction of the program.
    vp_vec(p, RSX_UC_VP_VEC_MUL, 1, 0x1, 1, 5, k_vp_in, k_vp_const, 0, true);
    const std::vector<std::array<float, 4>> rows = {{0.5f, 0, 0, -0.5f}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1},
                                                    {0.5f, 0.25f, 0.125f, 0},
                                                    {INFINITY, INFINITY, INFINITY, INFINITY}};
    const float colour[4] = {0.5f, 1, 0.25f, 0};
    std::vector<float> got = run(p, rows, colour, 4, 2);
    // x' = 0.5 x - 0.5: the corners (-1, -1), (1, -1), (-1, 3), whose long
    // edge is x = 1 - (y + 1) / 2 (y up).
    const float want[4] = {0.5f * 0.5f + 0.5f, 1 * 0.25f + 0.25f, 0.25f * 0.125f + 0.125f, 0};
    int covered = 0;
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++) {
            float px = (x + 0.5f) / 2 - 1, py = 1 - (y + 0.5f);
            // Strictly less: one centre in each row lies exactly on the long edge, x = 0.25 above
            // and x = 0.75 below, and the fill rule leaves pixels on such a right-hand edge
            // uncovered.
            bool in = px < 1 - (py + 1) / 2;
            covered += in;
            for (int ch = 0; ch < 4; ch++)
                EXPECT_NEAR(got[(y * 4 + x) * 4 + ch], in ? want[ch] : 0.0f, 1e-6) << x << "," << y << " ch " << ch;
        }
    // Two pixels in the upper row and three in the lower. This checks the reference itself, so a
    // slip in the edge formula cannot go unnoticed.
    EXPECT_EQ(covered, 5);
}

// ARL takes the floor of the colour's x into a0.x; col0 reads
// vp_c[4 + a0.x], where vp_c[i] = (i, 2 i, -i, 1).
TEST_F(VkVertexPrograms, ArlIndexesTheConstant) {
    kt::VpProg p;
    // Writes only the x of address register 0; 31 in place of an output number means that no
    // output is written.
    vp_vec(p, RSX_UC_VP_VEC_ARL, 31, 0x8, 1, 0, k_vp_in, 0, 0, false, RSX_UC_VP_D0_ADDR_REG(0));
    vp_vec(p, RSX_UC_VP_VEC_MOV, 0, 0xF, 0, 0, k_vp_in, 0, 0);
    // The constant number 4 is the base and the indexed flag adds a0.x to it. This last
    // instruction writes all of col0.
    vp_vec(p, RSX_UC_VP_VEC_MOV, 1, 0xF, 0, 4, k_vp_const, 0, 0, true,
           RSX_UC_VP_D0_ADDR_REG(0) | RSX_UC_VP_D0_ADDR_SWZ(0), RSX_UC_VP_D3_INDEXED);
    std::vector<std::array<float, 4>> rows;
    for (int i = 0; i < 8; i++) rows.push_back({(float)i, 2.0f * i, -(float)i, 1});
    // The indices floor to 0, 2, -2 and 3, so rows 4, 6, 2 and 7 of the eight are read. -1.5 tells
    // floor from truncation, which would give -1 and row 3.
    for (float index : {0.0f, 2.5f, -1.5f, 3.0f}) {
        const float colour[4] = {index, 0, 0, 0};
        std::vector<float> got = run(p, rows, colour, 2, 2);
        const std::array<float, 4>& want = rows[(size_t)(4 + (int)std::floor(index))];
        for (int i = 0; i < 4; i++)
            for (int ch = 0; ch < 4; ch++)
                EXPECT_EQ(got[i * 4 + ch], want[ch]) << "index " << index << " pixel " << i << " ch " << ch;
    }
}

// A BRA loop: r1 += vp_c[2] while the counter r2, from vp_c[1].x down by
// one, stays above zero; col0 is r1, the step times the count.
TEST_F(VkVertexPrograms, BraLoopsWhileTheConditionHolds) {
    kt::VpProg p;
    const uint32_t r1 = 1, r2 = 2;
    // A vector op into r<r> instead of an output.
    auto to_temp = [&](uint32_t op, uint32_t r, uint32_t c, uint32_t s0, uint32_t s2, uint32_t d0 = 0) {
        vp_vec(p, op, 31, 0xF, 0, c, s0, 0, s2);
        // First word of the instruction just added, four words from the end. The reference is used
        // at once, before another instruction can grow the vector and move its storage.
        uint32_t& w0 = p.words[p.words.size() - 4];
        // Clears the temporary's number and the output flag that vp_vec() had set, then puts in
        // register r and any extra bits, such as the condition update.
        w0 = (w0 & ~(RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_VEC_OUTPUT)) | RSX_UC_VP_D0_VEC_TEMP(r) | d0;
    };
    to_temp(RSX_UC_VP_VEC_MOV, r1, 0, k_vp_const, 0);                       // 0: r1 = vp_c[0] (zero)
    to_temp(RSX_UC_VP_VEC_MOV, r2, 1, k_vp_const, 0);                       // 1: r2 = vp_c[1]
    to_temp(RSX_UC_VP_VEC_ADD, r1, 2, vp_temp(r1), k_vp_const);             // 2: r1 += vp_c[2]
    to_temp(RSX_UC_VP_VEC_ADD, r2, 3, vp_temp(r2), k_vp_const, RSX_UC_VP_D0_COND_UPDATE);  // 3: cc = r2 -= 1
    // The condition is tested on x in all four lanes. 63 and 31 stand in the destination fields
    // because a branch writes neither a register nor an output.
    uint32_t bra[4] = {RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_COND(4) | RSX_UC_VP_D0_COND_SWZ(0, 0, 0, 0),
                       RSX_UC_VP_D1_SCA_OP(RSX_UC_VP_SCA_BRA), 0,
                       RSX_UC_VP_D3_OUTPUT(31) | RSX_UC_VP_D3_SCA_TEMP(63)};
    // The target is counted in instructions, not words: 2 is the first ADD. Adding an instruction
    // ahead of the loop means changing this number.
    rsx_uc_vp_place_target(bra, 2);  // 4: back to 2 while cc.x > 0
    p.ins(bra);
    vp_vec(p, RSX_UC_VP_VEC_MOV, 0, 0xF, 0, 0, k_vp_in, 0, 0);
    vp_vec(p, RSX_UC_VP_VEC_MOV, 1, 0xF, 0, 0, vp_temp(r1), 0, 0, true);
    const std::array<float, 4> step = {0.25f, 0.125f, -0.5f, 1};
    // With 3 the counter goes 2, 1, 0 and the branch is taken twice, so the step is added three
    // times. The test comes at the end of the loop, so the body runs at least once and a count of
    // 0 would still add one step.
    for (float count : {1.0f, 3.0f, 5.0f}) {
        const float colour[4] = {0, 0, 0, 0};
        std::vector<float> got = run(p, {{0, 0, 0, 0}, {count, 0, 0, 0}, step, {-1, -1, -1, -1}}, colour, 2, 2);
        // Exact equality works because the steps are powers of two and the counts small, so no sum
        // is rounded.
        for (int i = 0; i < 4; i++)
            for (int ch = 0; ch < 4; ch++)
                EXPECT_EQ(got[i * 4 + ch], count * step[ch]) << "count " << count << " pixel " << i << " ch " << ch;
    }
}

}  // namespace
