// Metal's usage rules as the layer enforces them: each breach prints one
// "[mtl] validation: ..." line and is counted; a clean frame prints none.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit.h"
#include "mtl_kit.h"

namespace {

// Breaks usage rules one at a time and checks the message and the count each breach leaves, then
// runs a correct frame that must leave neither. A table pairs each rule with a fragment of its
// message and a function that breaks it on a fresh scene of pipelines, textures, indices and one
// command buffer. The loop captures standard error around that function alone and takes the breach
// count after it. Since the count is expected to be one each time, a table entry may break just
// one rule. Two last tests build their own textures instead of a scene.
const char* const k_src = R"msl(
vertex float4 vs(uint v [[vertex_id]]) { return 0; }
fragment float4 fs() { return 0; }
)msl";

// Objects a rule needs, made fresh for each case.
struct scene {
    mtl_device* dev;
    mtl_command_queue* queue;
    mtl_library* lib;
    mtl_pipeline* rgba_pipe;       // RGBA8 colour, no depth
    mtl_pipeline* rgba_depth_pipe; // RGBA8 colour, Depth32Float_Stencil8
    mtl_texture* target;           // 64x64 RGBA8 render target, shared
    mtl_texture* depth;            // 64x64 depth-stencil
    mtl_buffer* indices;           // 4 u32 indices
    mtl_command_buffer* cb;

    // Both pipelines come from one description, the second after the depth and stencil formats are
    // added, so they differ in nothing else. The functions can be released once the pipelines are
    // made.
    explicit scene(mtl_device* d, mtl_command_queue* q) : dev(d), queue(q) {
        lib = mtl_device_new_library(dev, k_src, nullptr);
        mtl_function* v = mtl_library_new_function(lib, "vs");
        mtl_function* f = mtl_library_new_function(lib, "fs");
        mtl_pipeline_desc pd{};
        pd.vertex = v;
        pd.fragment = f;
        pd.color[0] = {MTL_PF_RGBA8_UNORM, MTL_WRITE_ALL, false, {}, {}, {}, {}, {}, {}};
        rgba_pipe = mtl_device_new_pipeline(dev, &pd, nullptr);
        pd.depth_format = pd.stencil_format = MTL_PF_DEPTH32_FLOAT_STENCIL8;
        rgba_depth_pipe = mtl_device_new_pipeline(dev, &pd, nullptr);
        mtl_function_release(v);
        mtl_function_release(f);
        target = kt::mtl_tex2d(dev, MTL_PF_RGBA8_UNORM, 64, 64, MTL_USAGE_RENDER_TARGET | MTL_USAGE_SHADER_READ);
        depth = kt::mtl_tex2d(dev, MTL_PF_DEPTH32_FLOAT_STENCIL8, 64, 64, MTL_USAGE_RENDER_TARGET,
                              MTL_STORAGE_PRIVATE);
        const uint32_t idx[4] = {0, 1, 2, 3};
        indices = mtl_device_new_buffer(dev, idx, sizeof idx, MTL_STORAGE_SHARED);
        cb = mtl_queue_command_buffer(queue);
    }
    // The command buffer goes first, as textures released while it is open stay alive until it is
    // gone. Textures made through tex are not released here.
    ~scene() {
        mtl_cb_release(cb);
        mtl_buffer_release(indices);
        mtl_texture_release(target);
        mtl_texture_release(depth);
        mtl_pipeline_release(rgba_pipe);
        mtl_pipeline_release(rgba_depth_pipe);
        mtl_library_release(lib);
    }
    // One depth-stencil texture serves as both attachments; without it the pass has colour only.
    // The result is null when the pass is refused, otherwise the caller must end it before opening
    // another encoder.
    mtl_render_encoder* pass_on(mtl_texture* t, mtl_texture* ds = nullptr) {
        mtl_pass_desc p = kt::mtl_clear_pass(t);
        if (ds) {
            p.depth = {ds, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
            p.stencil = {ds, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
            p.clear_depth = 1.0;
        }
        return mtl_cb_render_encoder(cb, &p);
    }
    // Remembers the texture in owned, so a rule can make one in the middle of a call and keep no
    // pointer to it.
    mtl_texture* tex(mtl_pixel_format f, uint32_t w, uint32_t h, uint32_t usage,
                     mtl_storage_mode s = MTL_STORAGE_SHARED) {
        mtl_texture* t = kt::mtl_tex2d(dev, f, w, h, usage, s);
        owned.push_back(t);
        return t;
    }
    std::vector<mtl_texture*> owned;
    // To be called once for a scene, before it is destroyed: the pointers stay in the list, and a
    // second call would release them again.
    void release_owned() {
        for (mtl_texture* t : owned) mtl_texture_release(t);
    }
};

struct rule {
    const char* name;
    const char* line;  // what the line says
    // Gets the scene by reference and may use up its command buffer, which is why scenes are not
    // shared between rules.
    std::function<void(scene&)> breach;
};

const rule k_rules[] = {
    {"attachment without render-target usage", "lacks render-target usage",
     [](scene& s) { s.pass_on(s.tex(MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ)); }},
    {"sampling without shader-read usage", "without shader-read usage",
     [](scene& s) {
         // No draw follows, so binding the texture has to be enough for the report.
         mtl_render_encoder* e = s.pass_on(s.target);
         mtl_re_set_fragment_texture(e, s.tex(MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_RENDER_TARGET), 0);
         mtl_re_end(e);
     }},
    {"reformatting view without pixel-format-view", "without pixel-format-view usage",
     [](scene& s) {
         // Both formats have four bytes a texel, which leaves the missing usage as the only ground
         // for refusal.
         mtl_texture* t = s.tex(MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ);
         EXPECT_EQ(mtl_texture_new_view(t, MTL_PF_BGRA8_UNORM, MTL_TEX_2D, 0, 1, 0, 1, {}), nullptr);
     }},
    {"CPU read of a private texture", "whose storage is private",
     [](scene& s) {
         uint8_t px[4];
         mtl_texture_get_bytes(s.tex(MTL_PF_RGBA8_UNORM, 1, 1, MTL_USAGE_SHADER_READ, MTL_STORAGE_PRIVATE), px, 4,
                               0, {{0, 0, 0}, {1, 1, 1}}, 0, 0);
     }},
    {"CPU write of a framebuffer-only texture", "framebuffer-only",
     [](scene& s) {
         // Nothing is set about framebuffer-only use, so the rule relies on a new layer handing
         // out such textures by default.
         mtl_layer* l = mtl_layer_new();
         mtl_layer_set_device(l, s.dev);
         mtl_layer_set_drawable_size(l, 2, 2);
         mtl_drawable* d = mtl_layer_next_drawable(l);
         // Sixteen bytes are a full 2x2 image of four-byte texels, so the upload itself has the
         // right size.
         const uint8_t px[16] = {};
         mtl_texture_replace_region(mtl_drawable_texture(d), {{0, 0, 0}, {2, 2, 1}}, 0, 0, px, 8, 0);
         mtl_drawable_release(d);
         mtl_layer_release(l);
     }},
    {"pipeline colour format differing from the pass's", "colour attachment 0 is RGBA8Unorm, the pass's is BGRA8Unorm",
     [](scene& s) {
         // Neither the pass nor the pipeline has depth, so the colour formats are the only
         // difference.
         mtl_render_encoder* e = s.pass_on(s.tex(MTL_PF_BGRA8_UNORM, 4, 4, MTL_USAGE_RENDER_TARGET));
         mtl_re_set_pipeline(e, s.rgba_pipe);
         mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
         mtl_re_end(e);
     }},
    {"pipeline depth format differing from the pass's", "depth/stencil formats",
     [](scene& s) {
         // The reverse of the case above: colour agrees, but the pipeline expects depth and
         // stencil and the pass has none.
         mtl_render_encoder* e = s.pass_on(s.target);
         mtl_re_set_pipeline(e, s.rgba_depth_pipe);
         mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
         mtl_re_end(e);
     }},
    {"attachment smaller than the pass", "smaller than the pass's 64x64",
     [](scene& s) { s.pass_on(s.target, s.tex(MTL_PF_DEPTH32_FLOAT_STENCIL8, 32, 64, MTL_USAGE_RENDER_TARGET)); }},
    {"draw without pipeline", "draw without a render pipeline state",
     [](scene& s) {
         // The pass is valid and the draw is an ordinary triangle, so the missing pipeline is all
         // there is to report.
         mtl_render_encoder* e = s.pass_on(s.target);
         mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
         mtl_re_end(e);
     }},
    {"indices out of range", "outside index buffer",
     [](scene& s) {
         mtl_render_encoder* e = s.pass_on(s.target);
         mtl_re_set_pipeline(e, s.rgba_pipe);
         // The buffer holds 4 indices of 4 bytes, 16 in all. Three indices from offset 8 would end
         // at byte 20, while only two fit.
         mtl_re_draw_indexed(e, MTL_PRIM_TRIANGLE, 3, s.indices, 8);
         mtl_re_end(e);
     }},
    {"blit between unequal textures", "copy between unequal textures",
     [](scene& s) {
         mtl_blit_encoder* b = mtl_cb_blit_encoder(s.cb);
         // The formats agree and the widths too; only the heights, 64 and 32, differ.
         mtl_be_copy_texture(b, s.target, s.tex(MTL_PF_RGBA8_UNORM, 64, 32, MTL_USAGE_SHADER_READ));
         mtl_be_end(b);
     }},
    {"second commit", "second commit",
     [](scene& s) {
         mtl_cb_commit(s.cb);
         mtl_cb_commit(s.cb);
         // The first commit stands, so its work is waited for before the scene is taken down.
         mtl_cb_wait_until_completed(s.cb);
     }},
    {"two open encoders", "while another encoder is open",
     [](scene& s) {
         mtl_render_encoder* e = s.pass_on(s.target);
         // The refused encoder is null and needs no end, but the render encoder stays open and is
         // ended below.
         EXPECT_EQ(mtl_cb_blit_encoder(s.cb), nullptr);
         mtl_re_end(e);
     }},
};

class MtlValidation : public kt::MetalTest {};

TEST_F(MtlValidation, EachRuleBrokenOncePrintsOneLine) {
    for (const rule& r : k_rules) {
        SCOPED_TRACE(r.name);
        // Made before the capture starts, so that anything printed during set-up is not taken for
        // the rule's line.
        scene s(dev, queue);
        kt::StdCapture err(2);
        r.breach(s);
        std::string text = err.take();
        // Taking the count must also clear it, or the second rule would find two.
        EXPECT_EQ(kt::mtl_take_breaches(), 1u) << text;
        size_t at = text.find("[mtl] validation: ");
        ASSERT_NE(at, std::string::npos) << text;
        // The search resumes one character past the first prefix, so a second message anywhere
        // later is found.
        EXPECT_EQ(text.find("[mtl] validation: ", at + 1), std::string::npos) << "one line: " << text;
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        // The textures are released while the scene's buffer may still be open; its release in the
        // destructor then lets them go.
        s.release_owned();
    }
}

TEST_F(MtlValidation, ACleanFramePrintsNothing) {
    // The Vulkan executor names its device at the first commit.
    use_executor("cpu");
    scene s(dev, queue);
    kt::StdCapture err(2);
    mtl_render_encoder* e = s.pass_on(s.target, s.depth);
    // This pipeline has a depth format because the pass has a depth attachment; the other one
    // would break the format rule.
    mtl_re_set_pipeline(e, s.rgba_depth_pipe);
    mtl_re_set_fragment_texture(e, s.tex(MTL_PF_RGBA8_UNORM, 4, 4, MTL_USAGE_SHADER_READ), 0);
    mtl_re_set_viewport(e, {0, 0, 64, 64, 0, 1});
    mtl_re_set_scissor(e, {0, 0, 64, 64});
    mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
    // Four indices from offset 0 end exactly at the buffer's 16 bytes, the largest draw that is
    // still in range.
    mtl_re_draw_indexed(e, MTL_PRIM_TRIANGLE, 4, s.indices, 0);
    mtl_re_end(e);
    mtl_blit_encoder* b = mtl_cb_blit_encoder(s.cb);
    // Same format and size as the target, as the copy requires, and shared storage by default, so
    // the CPU may read it.
    mtl_texture* copy = s.tex(MTL_PF_RGBA8_UNORM, 64, 64, MTL_USAGE_SHADER_READ);
    mtl_be_copy_texture(b, s.target, copy);
    mtl_be_end(b);
    kt::mtl_finish(s.cb);
    // Done before the capture is taken, so the read is held to the rules as well.
    std::vector<uint8_t> px = kt::mtl_read(copy);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(mtl_validation_count(), 0u);
    s.release_owned();
}

// The engine's colour targets are private unless made from pixels; its
// every-120th-present frame capture reads the target's pixels on the CPU.
TEST_F(MtlValidation, ReadingThePixelsOfAPrivateColourTargetIsReported) {
    mtl_texture* target =
        kt::mtl_tex2d(dev, MTL_PF_BGRA8_UNORM, 16, 8,
                      MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET | MTL_USAGE_PIXEL_FORMAT_VIEW,
                      MTL_STORAGE_PRIVATE);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p = kt::mtl_clear_pass(target);
    mtl_re_end(mtl_cb_render_encoder(cb, &p));
    // The frame is finished before the capture begins, which leaves the read as the only call that
    // can add to the text.
    kt::mtl_finish(cb);
    kt::StdCapture err(2);
    std::vector<uint8_t> pixels(16 * 8 * 4);
    // The target was rendered to and its work is complete, so its private storage is the only
    // obstacle. The stride is 16 texels of 4 bytes.
    mtl_texture_get_bytes(target, pixels.data(), 16 * 4, 0, {{0, 0, 0}, {16, 8, 1}}, 0, 0);
    std::string text = err.take();
    EXPECT_NE(text.find("[mtl] validation: get-bytes of texture #"), std::string::npos) << text;
    EXPECT_NE(text.find("whose storage is private"), std::string::npos) << text;
    EXPECT_EQ(kt::mtl_take_breaches(), 1u);
    mtl_cb_release(cb);
    mtl_texture_release(target);
}

// The direct path falls back to the backend's depth buffer, made at the
// backend's size, for a surface when its own depth buffers are used up.
TEST_F(MtlValidation, TheBackendDepthBufferOnALargerSurfaceIsReported) {
    mtl_texture* backend_depth =
        kt::mtl_tex2d(dev, MTL_PF_DEPTH32_FLOAT_STENCIL8, 1280, 720, MTL_USAGE_RENDER_TARGET, MTL_STORAGE_PRIVATE);
    mtl_texture* surface = kt::mtl_tex2d(dev, MTL_PF_BGRA8_UNORM, 1920, 1080,
                                         MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET, MTL_STORAGE_PRIVATE);
    mtl_command_buffer* cb = mtl_queue_command_buffer(queue);
    mtl_pass_desc p{};
    // The colour attachment gives the pass its size of 1920x1080, against which the depth texture
    // is measured.
    p.color[0] = {surface, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
    p.depth = {backend_depth, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
    p.stencil = {backend_depth, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
    kt::StdCapture err(2);
    // No encoder comes back, so there is nothing to end and the buffer is released without a
    // commit.
    EXPECT_EQ(mtl_cb_render_encoder(cb, &p), nullptr);
    std::string text = err.take();
    EXPECT_NE(text.find("[mtl] validation: depth attachment texture #"), std::string::npos) << text;
    EXPECT_NE(text.find("is 1280x720, smaller than the pass's 1920x1080"), std::string::npos) << text;
    // Depth and stencil both name the small texture, yet the pass counts as one breach.
    EXPECT_EQ(kt::mtl_take_breaches(), 1u);
    mtl_cb_release(cb);
    mtl_texture_release(backend_depth);
    mtl_texture_release(surface);
}

}  // namespace
