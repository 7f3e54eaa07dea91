// The engine's helper shaders as the CPU executor runs them, against
// references computed here in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "mtl_kit.h"

namespace {

// The helper functions' declarations; the executor knows them by name.
const char* const k_helpers = R"msl(
#include <metal_stdlib>
using namespace metal;
struct VOut { float4 position [[position]]; float2 uv; };
vertex VOut eng_fullscreen_vs(uint vid [[vertex_id]]) { VOut o; return o; }
vertex VOut eng_rect_blit_vs(uint vid [[vertex_id]], constant float4& rect [[buffer(0)]]) { VOut o; return o; }
fragment float4 eng_blit_fs(VOut in [[stage_in]], texture2d<float> t [[texture(0)]], sampler s [[sampler(0)]]) { return t.sample(s, in.uv); }
fragment float eng_depth_fs(VOut in [[stage_in]], depth2d<float> d [[texture(0)]]) { return 0; }
fragment float4 eng_depth_pack24_fs(VOut in [[stage_in]], depth2d<float> d [[texture(0)]]) { return 0; }
fragment half4 eng_present_fs(VOut in [[stage_in]], texture2d<half> t [[texture(0)]]) { return 0; }
fragment half4 eng_fxaa_fs(VOut in [[stage_in]], texture2d<half> t [[texture(0)]]) { return 0; }
fragment float4 main0(VOut in [[stage_in]]) { return 0; }
)msl";

struct present_params {
    float gamma, sharpen, dx, dy, sat, con, ggam, pad;
};

// Each test builds a pipeline with pipe(), sources and targets with rgba() or depth_cleared(),
// runs one helper through draw() and reads the target back. The fixture owns what these make:
// TearDown releases the pipelines, samplers and library while the base fixture is still up, and
// the destructor, which gtest runs after TearDown, releases the textures. A texture a test makes
// by itself has to be pushed to texs to be released the same way.
class MtlHelpers : public kt::MetalTest {
protected:
    void SetUp() override {
        kt::mtl_use_cpu();  // the helpers as the CPU executor knows them by name
        kt::MetalTest::SetUp();
        mtl_error err{};
        lib = mtl_device_new_library(dev, k_helpers, &err);
        ASSERT_NE(lib, nullptr) << err.description;
        mtl_sampler_desc d{};
        // Both samplers come from one descriptor, so the order matters: point is made while the
        // filters are still zero, and only afterwards are they set to linear for the second.
        point = mtl_device_new_sampler(dev, &d);
        d.min_filter = d.mag_filter = MTL_FILTER_LINEAR;
        linear = mtl_device_new_sampler(dev, &d);
    }
    void TearDown() override {
        for (mtl_pipeline* p : pipes) mtl_pipeline_release(p);
        mtl_sampler_release(point);
        mtl_sampler_release(linear);
        mtl_library_release(lib);
        kt::MetalTest::TearDown();
    }

    // The functions are needed only while the pipeline is made and are released at once; the
    // pipeline goes into pipes, so a caller must not release it.
    mtl_pipeline* pipe(const char* vs, const char* fs, mtl_pixel_format f) {
        mtl_function* v = mtl_library_new_function(lib, vs);
        mtl_function* fr = mtl_library_new_function(lib, fs);
        mtl_pipeline_desc d{};
        d.vertex = v;
        d.fragment = fr;
        d.color[0].format = f;
        // The descriptor starts zeroed, so the write mask has to be set for the colour channels to
        // be written.
        d.color[0].write_mask = MTL_WRITE_ALL;
        mtl_error err{};
        mtl_pipeline* p = mtl_device_new_pipeline(dev, &d, &err);
        // An EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a
        // function that returns one.
        EXPECT_NE(p, nullptr) << err.description;
        mtl_function_release(v);
        mtl_function_release(fr);
        pipes.push_back(p);
        return p;
    }

    // One pass on `dst` drawing three vertices with the pipeline.
    uint32_t draw(mtl_pipeline* p, mtl_texture* dst, mtl_texture* src, mtl_sampler* s, const float* rect,
                  const present_params* prm) {
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc pass{};
        // The old contents need not be loaded, because the viewport set below spans the whole
        // target.
        pass.color[0] = {dst, 0, 0, MTL_LOAD_DONT_CARE, MTL_STORE_STORE};
        mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pass);
        mtl_re_set_pipeline(e, p);
        mtl_re_set_viewport(e, {0, 0, (double)mtl_texture_width(dst), (double)mtl_texture_height(dst), 0, 1});
        mtl_re_set_fragment_texture(e, src, 0);
        mtl_re_set_fragment_sampler(e, s, 0);
        // Sixteen bytes are the four floats of the rect that eng_rect_blit_vs declares at vertex
        // buffer 0. eng_fullscreen_vs declares no buffer, so its callers pass null.
        if (rect) mtl_re_set_vertex_bytes(e, rect, 16, 0);
        if (prm) mtl_re_set_fragment_bytes(e, prm, sizeof *prm, 0);
        mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
        mtl_re_end(e);
        kt::mtl_finish(cb);
        // The count is read after the wait and before the release ends the buffer's use. It stays
        // 0 for a helper the executor carries out; a draw it does not know adds one.
        uint32_t counted = mtl_cb_counted_draws(cb);
        mtl_cb_release(cb);
        return counted;
    }

    // Both usages are set so that a texture can serve as source or as target. With no pixels given
    // nothing is written, which suits a target that a draw covers completely.
    mtl_texture* rgba(uint32_t w, uint32_t h, const std::vector<uint8_t>& px = {}) {
        mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, w, h, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
        if (!px.empty()) kt::mtl_write(t, px);
        texs.push_back(t);
        return t;
    }

    // A 1x1 depth texture in private storage, which the CPU cannot write directly in Metal. A pass
    // without draws puts the value there instead, through its clear on load and its store.
    mtl_texture* depth_cleared(double d) {
        mtl_texture* t = kt::mtl_tex2d(dev, MTL_PF_DEPTH32_FLOAT_STENCIL8, 1, 1,
                                       MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET, MTL_STORAGE_PRIVATE);
        mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
        mtl_pass_desc pass{};
        pass.depth = {t, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
        pass.clear_depth = d;
        mtl_re_end(mtl_cb_render_encoder(cb, &pass));
        kt::mtl_finish(cb);
        mtl_cb_release(cb);
        texs.push_back(t);
        return t;
    }

    ~MtlHelpers() override {
        for (mtl_texture* t : texs) mtl_texture_release(t);
    }

    mtl_library* lib = nullptr;
    mtl_sampler* point = nullptr;
    mtl_sampler* linear = nullptr;
    std::vector<mtl_pipeline*> pipes;
    std::vector<mtl_texture*> texs;
};

// The standard fixes the sequence mt19937 gives for a seed, so the same seed yields the same image
// on every run and platform. Each byte is the low eight bits of one 32-bit draw.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = (uint8_t)rng();
    return v;
}

// Bilinear with clamped edges, in double, of an RGBA8 image.
double bilinear(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, double u, double v, int ch) {
    // Texel centres lie at half positions, hence the 0.5 taken off. Doubling a width of 4, target
    // column 1 has u = 1.5 / 8 = 0.1875, so x = 0.25: three quarters of texel 0 and one quarter of
    // texel 1. Column 0 gives x = -0.25, between texels -1 and 0, and both read as texel 0.
    double x = u * w - 0.5, y = v * h - 0.5;
    double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
    auto at = [&](double xx, double yy) {
        // The clamp is applied before the conversion to int, so a neighbour past an edge repeats
        // the edge texel and the index stays within the image.
        int ix = (int)std::min(std::max(xx, 0.0), (double)w - 1), iy = (int)std::min(std::max(yy, 0.0), (double)h - 1);
        return px[(iy * w + ix) * 4 + ch] / 255.0;
    };
    double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * fx;
    double bot = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * fx;
    return top + (bot - top) * fy;
}

// The rect holds the source's two corners in texture coordinates, left and top, then right and
// bottom; {0, 0, 1, 1} takes the whole image.
TEST_F(MtlHelpers, RectangleBlitIsExactAtScaleOneAndBilinearAtTwo) {
    const std::vector<uint8_t> px = noise(4 * 4 * 4, 1);
    mtl_texture* src = rgba(4, 4, px);
    mtl_pipeline* p = pipe("eng_rect_blit_vs", "eng_blit_fs", MTL_PF_RGBA8_UNORM);
    const float whole[4] = {0, 0, 1, 1};

    mtl_texture* same = rgba(4, 4);
    // Zero counted draws shows that the executor played the draw as a helper instead of merely
    // counting it.
    EXPECT_EQ(draw(p, same, src, point, whole, nullptr), 0u);
    EXPECT_EQ(kt::mtl_read(same), px);

    mtl_texture* big = rgba(8, 8);
    draw(p, big, src, linear, whole, nullptr);
    std::vector<uint8_t> got = kt::mtl_read(big);
    // One step of 8 bits is allowed, since the executor's rounding need not agree with the
    // reference computed in double.
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++)
            for (int c = 0; c < 4; c++)
                EXPECT_NEAR(got[(y * 8 + x) * 4 + c] / 255.0, bilinear(px, 4, 4, (x + 0.5) / 8, (y + 0.5) / 8, c),
                            1.0 / 255)
                    << x << "," << y << " " << c;

    // A sub-rectangle of the source: its right half, nearest.
    mtl_texture* half = rgba(2, 4);
    // From 0.5 to 1 across two columns, the centres fall at u = 0.625 and 0.875, which are texels
    // 2 and 3 of the four.
    const float right[4] = {0.5f, 0, 1, 1};
    draw(p, half, src, point, right, nullptr);
    got = kt::mtl_read(half);
    // A target row is 8 bytes and a source row 16, whose right half starts at byte 8. Row 1 of the
    // target, bytes 8 to 15, must therefore equal source bytes 24 to 31.
    for (uint32_t y = 0; y < 4; y++)
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + y * 8, got.begin() + y * 8 + 8),
                  std::vector<uint8_t>(px.begin() + y * 16 + 8, px.begin() + y * 16 + 16));
}

TEST_F(MtlHelpers, DepthPacksIntoTwentyFourBitsAcrossTheChannels) {
    mtl_pipeline* p = pipe("eng_rect_blit_vs", "eng_depth_pack24_fs", MTL_PF_RGBA8_UNORM);
    const float whole[4] = {0, 0, 1, 1};
    // Alpha carries the top byte: 0.5 * 256 = 128 is 0x80, and 0.25 gives 0x40. A depth of 1.0
    // would give 256, which no byte holds, so it is expected to saturate at 0xFF in red, green and
    // alpha. Blue is 0 in every row.
    struct row {
        double depth;
        std::vector<uint8_t> rgba;
    } rows[] = {
        {0.5, {0x00, 0x00, 0x00, 0x80}},
        {1.0, {0xFF, 0xFF, 0x00, 0xFF}},
        {0.25, {0x00, 0x00, 0x00, 0x40}},
        {0.0, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.depth);
        mtl_texture* out = rgba(1, 1);
        draw(p, out, depth_cleared(r.depth), point, whole, nullptr);
        EXPECT_EQ(kt::mtl_read(out), r.rgba);
    }
}

// 0.375 is exact in binary, so the value can pass through the clear, the depth texture and the
// float target and still be compared for equality. The shader declares no sampler, rect or
// parameters, hence the three nulls.
TEST_F(MtlHelpers, DepthResolveCopiesDepthIntoAFloatTarget) {
    mtl_pipeline* p = pipe("eng_fullscreen_vs", "eng_depth_fs", MTL_PF_R32_FLOAT);
    mtl_texture* out = kt::mtl_tex2d(dev, MTL_PF_R32_FLOAT, 1, 1, MTL_USAGE_RENDER_TARGET);
    // Made without rgba() because of its format, so it is handed to the fixture here to be
    // released.
    texs.push_back(out);
    draw(p, out, depth_cleared(0.375), nullptr, nullptr, nullptr);
    float v;
    std::vector<uint8_t> got = kt::mtl_read(out);
    // Copying the four bytes reads them as a float without an aliasing or alignment problem.
    memcpy(&v, got.data(), 4);
    EXPECT_EQ(v, 0.375f);
}

// The present shader's grade and gamma, in double.
double graded(const double c[3], int ch, double sat, double con, double ggam, double gamma) {
    // The luma weights add up to 1, so a grey keeps its value whatever the saturation. Contrast
    // then turns about 0.5, and the clamps keep the base of the powers from going negative. The
    // exponents are applied as given, not inverted: a grey of 0.5 passes saturation and contrast
    // unchanged, and gamma 2.2 takes it to about 0.218.
    double luma = c[0] * 0.2126 + c[1] * 0.7152 + c[2] * 0.0722;
    double v = std::min(std::max(luma + (c[ch] - luma) * sat, 0.0), 1.0);
    v = std::min(std::max((v - 0.5) * con + 0.5, 0.0), 1.0);
    if (ggam != 1) v = std::pow(v, ggam);
    if (gamma != 1) v = std::pow(v, gamma);
    return v;
}

TEST_F(MtlHelpers, PresentPassCopiesWithEverythingOffAndFollowsGradeAndGamma) {
    const std::vector<uint8_t> px = noise(4 * 4 * 4, 2);
    mtl_texture* src = rgba(4, 4, px);
    mtl_pipeline* p = pipe("eng_fullscreen_vs", "eng_present_fs", MTL_PF_RGBA8_UNORM);

    mtl_texture* plain = rgba(4, 4);
    // Neutral values in every stage, so the result must match the source byte for byte, alpha
    // included.
    present_params off = {1, 0, 0.25f, 0.25f, 1, 1, 1, 0};
    draw(p, plain, src, point, nullptr, &off);
    EXPECT_EQ(kt::mtl_read(plain), px);

    mtl_texture* vivid = rgba(4, 4);
    present_params vp = {2.2f, 0, 0.25f, 0.25f, 1.18f, 1.06f, 1.0f, 0};
    draw(p, vivid, src, point, nullptr, &vp);
    std::vector<uint8_t> got = kt::mtl_read(vivid);
    // The reference takes all three colour channels even for one result, because saturation mixes
    // them through luma. Alpha is outside the grade and is compared exactly.
    for (uint32_t i = 0; i < 16; i++) {
        double c[3] = {px[i * 4] / 255.0, px[i * 4 + 1] / 255.0, px[i * 4 + 2] / 255.0};
        for (int ch = 0; ch < 3; ch++)
            EXPECT_NEAR(got[i * 4 + ch] / 255.0, graded(c, ch, 1.18, 1.06, 1.0, 2.2), 1.0 / 255) << i << " " << ch;
        EXPECT_EQ(got[i * 4 + 3], px[i * 4 + 3]) << "alpha passes through";
    }
}

// A same-size blit or neutral present lands each texel on its own place,
// with red and blue exchanged into a BGRA target and the source view's
// swizzle applied.
TEST_F(MtlHelpers, SameSizeCopiesKeepEveryTexelInEitherByteOrder) {
    // Unequal sides, so that a mix-up of width and height would show in the bytes.
    const uint32_t w = 8, h = 4;
    const std::vector<uint8_t> px = noise(w * h * 4, 3);
    mtl_texture* src = rgba(w, h, px);
    // Reading through this view returns the source's blue as red and its red as blue; green and
    // alpha keep their places.
    const mtl_swizzle bgra = {MTL_SWZ_BLUE, MTL_SWZ_GREEN, MTL_SWZ_RED, MTL_SWZ_ALPHA};
    mtl_texture* swapped_view = mtl_texture_new_view(src, MTL_PF_RGBA8_UNORM, MTL_TEX_2D, 0, 1, 0, 1, bgra);
    ASSERT_NE(swapped_view, nullptr);
    const present_params off = {1, 0, 1.0f / w, 1.0f / h, 1, 1, 1, 0};
    // A swizzled view and a BGRA target each exchange red and blue once. With one of them the
    // bytes come out exchanged; with both, as in the last case, the exchanges cancel and the
    // source's order returns.
    struct Case {
        const char* name;
        const char* fs;
        bool linear_filter;
        mtl_pixel_format target;
        bool view;
        bool swap;  // red and blue exchanged in the target's bytes
    } cases[] = {
        {"present rgba", "eng_present_fs", false, MTL_PF_RGBA8_UNORM, false, false},
        {"present bgra", "eng_present_fs", false, MTL_PF_BGRA8_UNORM, false, true},
        {"blit linear rgba", "eng_blit_fs", true, MTL_PF_RGBA8_UNORM, false, false},
        {"blit point bgra", "eng_blit_fs", false, MTL_PF_BGRA8_UNORM, false, true},
        {"swizzled view into rgba", "eng_blit_fs", false, MTL_PF_RGBA8_UNORM, true, true},
        {"swizzled view into bgra", "eng_present_fs", false, MTL_PF_BGRA8_UNORM, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mtl_pipeline* p = pipe("eng_fullscreen_vs", c.fs, c.target);
        mtl_texture* dst = kt::mtl_tex2d(dev, c.target, w, h, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
        texs.push_back(dst);
        // Linear filtering can still be exact here: at equal sizes each sample falls on a texel
        // centre, for example 3.5 / 8 * 8 - 0.5 = 3, so the neighbours get no weight. Only the
        // present shader is given parameters.
        draw(p, dst, c.view ? swapped_view : src, c.linear_filter ? linear : point, nullptr,
             strcmp(c.fs, "eng_present_fs") == 0 ? &off : nullptr);
        std::vector<uint8_t> want = px;
        if (c.swap)
            for (size_t i = 0; i < want.size(); i += 4) std::swap(want[i], want[i + 2]);
        EXPECT_EQ(kt::mtl_read(dst), want);
    }
}

TEST_F(MtlHelpers, PresentPassSharpensWithTheAdaptiveKernel) {
    const std::vector<uint8_t> px = noise(4 * 4 * 4, 3);
    mtl_texture* src = rgba(4, 4, px);
    mtl_pipeline* p = pipe("eng_fullscreen_vs", "eng_present_fs", MTL_PF_RGBA8_UNORM);
    mtl_texture* out = rgba(4, 4);
    const double s = 0.6;
    // Grade and gamma are neutral, so sharpening alone accounts for the difference from the
    // source.
    present_params prm = {1, (float)s, 0.25f, 0.25f, 1, 1, 1, 0};
    draw(p, out, src, point, nullptr, &prm);
    std::vector<uint8_t> got = kt::mtl_read(out);
    // Neighbours beyond the border repeat the edge texel, so corner pixels also have a full 3x3
    // neighbourhood.
    auto at = [&](int x, int y, int ch) {
        x = std::min(std::max(x, 0), 3);
        y = std::min(std::max(y, 0), 3);
        return px[(y * 4 + x) * 4 + ch] / 255.0;
    };
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            for (int ch = 0; ch < 3; ch++) {
                // The neighbourhood by rows is a b cc, l e r, g h k, with e the pixel itself. Each
                // channel is worked out on its own.
                double a = at(x - 1, y - 1, ch), b = at(x, y - 1, ch), cc = at(x + 1, y - 1, ch);
                double l = at(x - 1, y, ch), e = at(x, y, ch), r = at(x + 1, y, ch);
                double g = at(x - 1, y + 1, ch), h = at(x, y + 1, ch), k = at(x + 1, y + 1, ch);
                // mn and mx are each a sum of two extremes, one over the cross and one over all
                // nine, so they run from 0 to 2 and the room left below white is 2 - mx. The
                // 0.0001 keeps an all-black neighbourhood from dividing by zero.
                double mn = std::min({l, e, r, b, h});
                mn += std::min(mn, std::min({a, cc, g, k}));
                double mx = std::max({l, e, r, b, h});
                mx += std::max(mx, std::max({a, cc, g, k}));
                double amp = std::sqrt(std::min(std::max(std::min(mn, 2 - mx) / std::max(mx, 0.0001), 0.0), 1.0));
                // At s = 0.6 the divisor is 8 - 1.8 = 6.2, so w is at most about 0.161 below zero
                // and 1 + 4 * w stays above 0.35. A flat area keeps its value, as the division
                // undoes the weights; if the cross holds a 0, amp is 0 and the pixel is unchanged.
                double w = amp * (-1.0 / (8 + (5 - 8) * s));
                double want = std::min(std::max((b * w + l * w + r * w + h * w + e) / (1 + 4 * w), 0.0), 1.0);
                EXPECT_NEAR(got[(y * 4 + x) * 4 + ch] / 255.0, want, 1.0 / 255) << x << "," << y << " " << ch;
            }
}

TEST_F(MtlHelpers, FxaaIsACopyAndOtherDrawsAreOnlyCounted) {
    const std::vector<uint8_t> px = noise(4 * 4 * 4, 4);
    mtl_texture* src = rgba(4, 4, px);
    mtl_texture* out = rgba(4, 4);
    draw(pipe("eng_fullscreen_vs", "eng_fxaa_fs", MTL_PF_RGBA8_UNORM), out, src, point, nullptr, nullptr);
    EXPECT_EQ(kt::mtl_read(out), px);

    mtl_texture* game = rgba(4, 4, std::vector<uint8_t>(64, 0x42));
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc pass{};
    // The contents must be loaded, since the test checks that the 0x42 bytes survive draws that
    // the executor only counts.
    pass.color[0] = {game, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pass);
    mtl_re_set_pipeline(e, pipe("eng_fullscreen_vs", "main0", MTL_PF_RGBA8_UNORM));
    mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
    mtl_re_draw(e, MTL_PRIM_TRIANGLE_STRIP, 0, 4);
    mtl_re_end(e);
    kt::mtl_finish(cb);
    // The count is of draws, not of triangles or vertices: the list of three and the strip of four
    // add one each.
    EXPECT_EQ(mtl_cb_counted_draws(cb), 2u);
    EXPECT_EQ(kt::mtl_read(game), std::vector<uint8_t>(64, 0x42));
    mtl_cb_release(cb);
}

TEST_F(MtlHelpers, ViewportAndScissorBoundTheHelperDraw) {
    // With a single white texel, every covered pixel turns white wherever it samples, so the
    // result shows coverage alone.
    mtl_texture* src = rgba(1, 1, {0xFF, 0xFF, 0xFF, 0xFF});
    mtl_texture* dst = rgba(4, 4, std::vector<uint8_t>(64, 0));
    mtl_pipeline* p = pipe("eng_fullscreen_vs", "eng_blit_fs", MTL_PF_RGBA8_UNORM);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc pass{};
    pass.color[0] = {dst, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pass);
    mtl_re_set_pipeline(e, p);
    // The viewport covers columns and rows 1 to 3, the scissor columns 0 to 2 of all rows;
    // together they leave columns 1 and 2 of rows 1 to 3. Pixel (3, 2) is cut by the scissor and
    // (2, 0) by the viewport, and both keep the loaded 0.
    mtl_re_set_viewport(e, {1, 1, 3, 3, 0, 1});
    mtl_re_set_scissor(e, {0, 0, 3, 4});
    mtl_re_set_fragment_texture(e, src, 0);
    mtl_re_set_fragment_sampler(e, point, 0);
    mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
    mtl_re_end(e);
    kt::mtl_finish(cb);
    std::vector<uint8_t> got = kt::mtl_read(dst);
    for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 4; x++)
            EXPECT_EQ(got[(y * 4 + x) * 4], x >= 1 && x < 3 && y >= 1 ? 0xFF : 0) << x << "," << y;
    mtl_cb_release(cb);
}

}  // namespace
