// Presentation post-processing: FXAA at the internal resolution, the
// MetalFX spatial upscale to the drawable's size, then one present pass
// with sharpening, the colour grade and the display gamma.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/core/switches.h"
#include "runtime/hle/input/cellAvconfExt.h"
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"

namespace {

// Set at the first use and not cleared at shutdown, so the environment is read once per process.
bool s_read = false;
int32_t s_eng_fxaa = 0, s_eng_upscale = 0;
float s_eng_sharpen = 0, s_eng_grade_sat = 1, s_eng_grade_con = 1, s_eng_grade_gam = 1;

mtl_pipeline* s_eng_fxaa_pso = nullptr;
mtl_pixel_format s_eng_fxaa_pso_format = MTL_PF_INVALID;
mtl_texture* s_eng_fxaa_tex = nullptr;
mtl_fx_scaler* s_eng_mfx = nullptr;
mtl_fx_spatial_desc s_eng_mfx_desc{};
mtl_texture* s_eng_mfx_out = nullptr;
mtl_pipeline* s_eng_blit_pso = nullptr;
mtl_pixel_format s_eng_blit_pso_format = MTL_PF_INVALID;

ps3_cap s_present_fail_cap;
uint32_t s_scalers_made = 0;

// Gives a strength from 0 to 1: "0.35" stays 0.35, "2" becomes 1, and "-1" or "abc" becomes 0. The
// test is written as !(s > 0) so that NaN also ends as 0.
float sharpen_of(const char* v) {
    if (!v || !*v) return 0;
    char* end;
    const float s = strtof(v, &end);
    if (end == v || !(s > 0)) return 0;
    return s > 1 ? 1 : s;
}

void read_settings(void) {
    const char* aa = ps3_env_text("PS3_AA");
    s_eng_fxaa = aa && strcasecmp(aa, "fxaa") == 0;
    // Unset, empty, "off" and "0" are accepted silently as off; any other word but fxaa is
    // reported and leaves it off.
    if (aa && !s_eng_fxaa && strcasecmp(aa, "off") != 0 && strcmp(aa, "0") != 0 && *aa)
        fprintf(stderr, "[RSX metal] PS3_AA=%s unknown (fxaa); off\n", aa);
    s_eng_sharpen = sharpen_of(ps3_env_text("PS3_SHARPEN"));
    const char* up = ps3_env_text("PS3_UPSCALE");
    s_eng_upscale = up && strcasecmp(up, "metalfx") == 0;
    const char* g = ps3_env_text("PS3_GRADE");
    // Saturation, contrast and gamma. Any other value of the switch leaves all three at 1.
    if (g && strcasecmp(g, "vivid") == 0) {
        s_eng_grade_sat = 1.18f;
        s_eng_grade_con = 1.06f;
        s_eng_grade_gam = 1.0f;
    } else if (g && strcasecmp(g, "anime") == 0) {
        s_eng_grade_sat = 1.32f;
        s_eng_grade_con = 1.14f;
        s_eng_grade_gam = 0.94f;
    }
    fprintf(stderr, "[RSX metal] present: AA=%s upscale=%s sharpen=%.2f grade=%.2f/%.2f/%.2f\n",
            s_eng_fxaa ? "FXAA" : "off", s_eng_upscale ? "MetalFX" : "off", (double)s_eng_sharpen,
            (double)s_eng_grade_sat, (double)s_eng_grade_con, (double)s_eng_grade_gam);
}

// Returns the texture the next stage should read: its own result, or src unchanged when something
// could not be made. Callers can go on either way and must not release it.
mtl_texture* fxaa(mtl_command_buffer* cb, mtl_texture* src) {
    const mtl_pixel_format f = mtl_texture_format(src);
    const uint32_t w = mtl_texture_width(src), h = mtl_texture_height(src);
    // A render pipeline is tied to its target's pixel format, so a source in another format needs
    // a new one.
    if (!s_eng_fxaa_pso || s_eng_fxaa_pso_format != f) {
        mtl_pipeline_release(s_eng_fxaa_pso);
        mtl_error err;
        s_eng_fxaa_pso = eng_helper_pipeline("eng_fullscreen_vs", "eng_fxaa_fs", f, &err);
        s_eng_fxaa_pso_format = f;
        if (!s_eng_fxaa_pso) {
            fprintf(stderr, "[rsx engine/metal] FXAA pipeline failed (FXAA off): %s\n", err.description);
            // Switches FXAA off for the rest of the process, so a failing build is neither retried
            // nor reported each frame.
            s_eng_fxaa = 0;
            return src;
        }
    }
    // The target must match the source in size and format, so a change of internal resolution
    // replaces it here.
    if (!s_eng_fxaa_tex || mtl_texture_width(s_eng_fxaa_tex) != w || mtl_texture_height(s_eng_fxaa_tex) != h ||
        mtl_texture_format(s_eng_fxaa_tex) != f) {
        mtl_texture_release(s_eng_fxaa_tex);
        s_eng_fxaa_tex = eng_private_texture(f, w, h, 1, MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
        if (!s_eng_fxaa_tex) return src;
    }
    mtl_pass_desc pd{};
    pd.color[0] = {s_eng_fxaa_tex, 0, 0, MTL_LOAD_DONT_CARE, MTL_STORE_STORE};
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
    if (!e) return src;
    // The size of one texel in texture coordinates; for 1280x720 that is about 0.00078 by 0.00139.
    const float texel[2] = {1.0f / (float)w, 1.0f / (float)h};
    mtl_re_set_pipeline(e, s_eng_fxaa_pso);
    mtl_re_set_fragment_texture(e, src, 0);
    mtl_re_set_fragment_sampler(e, s_eng_linear_sampler, 0);
    mtl_re_set_fragment_bytes(e, texel, sizeof texel, 0);
    // Three vertices with no vertex buffer bound, so the vertex function has to derive the
    // positions from the vertex index.
    mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
    mtl_re_end(e);
    return s_eng_fxaa_tex;
}

// Like fxaa, returns src whenever the upscale cannot be done, and present_pass then does the
// scaling with its sampler.
mtl_texture* upscale(mtl_command_buffer* cb, mtl_texture* src, mtl_texture* out) {
    const uint32_t ow = mtl_texture_width(out), oh = mtl_texture_height(out);
    const uint32_t iw = mtl_texture_width(src), ih = mtl_texture_height(src);
    // Both sides must grow. 1280x720 to 1920x1080 is upscaled, while 1280x720 to 1280x1080 is
    // passed through.
    if (!(ow > iw && oh > ih) || !mtl_fx_supports_device(s_bk.dev)) return src;
    const mtl_pixel_format f = mtl_texture_format(src);
    const mtl_fx_spatial_desc want = {f, f, iw, ih, ow, oh, MTL_FX_PERCEPTUAL};
    // A scaler is made for fixed formats and sizes, so any difference from the last description
    // replaces it along with its output texture.
    if (!s_eng_mfx || memcmp(&want, &s_eng_mfx_desc, sizeof want) != 0) {
        mtl_fx_scaler_release(s_eng_mfx);
        mtl_texture_release(s_eng_mfx_out);
        s_eng_mfx_out = nullptr;
        s_eng_mfx = mtl_fx_new_spatial_scaler(s_bk.dev, &want);
        s_scalers_made += s_eng_mfx != nullptr;
        s_eng_mfx_desc = s_eng_mfx ? want : mtl_fx_spatial_desc{};
        if (s_eng_mfx)
            s_eng_mfx_out = eng_private_texture(f, ow, oh, 1, mtl_fx_output_texture_usage(s_eng_mfx) | MTL_USAGE_SHADER_READ);
    }
    if (!s_eng_mfx || !s_eng_mfx_out) return src;
    const uint32_t need = mtl_fx_color_texture_usage(s_eng_mfx);
    // All the usage bits the scaler needs must be present on the source, or the frame goes on
    // without the upscale.
    if ((mtl_texture_usage_of(src) & need) != need) return src;
    mtl_fx_set_color_texture(s_eng_mfx, src);
    mtl_fx_set_input_content_size(s_eng_mfx, iw, ih);
    mtl_fx_set_output_texture(s_eng_mfx, s_eng_mfx_out);
    // Encodes straight into the command buffer, so no render encoder may be open here; fxaa has
    // already ended its own.
    mtl_fx_encode(s_eng_mfx, cb);
    return s_eng_mfx_out;
}

void present_pass(mtl_command_buffer* cb, mtl_texture* src, mtl_texture* out) {
    const mtl_pixel_format f = mtl_texture_format(out);
    if (!s_eng_blit_pso || s_eng_blit_pso_format != f) {
        mtl_pipeline_release(s_eng_blit_pso);
        mtl_error err;
        s_eng_blit_pso = eng_helper_pipeline("eng_fullscreen_vs", "eng_present_fs", f, &err);
        // Stored as invalid on failure. The null pipeline alone is enough to cause another try at
        // the next present.
        s_eng_blit_pso_format = s_eng_blit_pso ? f : MTL_PF_INVALID;
        if (!s_eng_blit_pso) {
            // Tried again next frame; the message is capped like other repeats.
            if (ps3_cap_first(&s_present_fail_cap, 8))
                fprintf(stderr, "[rsx engine/metal] present pipeline failed: %s\n", err.description);
            return;
        }
    }
    mtl_pass_desc pd{};
    pd.color[0] = {out, 0, 0, MTL_LOAD_DONT_CARE, MTL_STORE_STORE};
    mtl_render_encoder* e = mtl_cb_render_encoder(cb, &pd);
    if (!e) return;
    const bool same = mtl_texture_width(src) == mtl_texture_width(out) &&
                      mtl_texture_height(src) == mtl_texture_height(out);
    // The order and size, eight floats or 32 bytes, must match what eng_present_fs reads at buffer
    // 0. The texel size is that of src, which may already be upscaled.
    const float params[8] = {cellAvconfExt_display_gamma(),
                             s_eng_sharpen,
                             1.0f / (float)mtl_texture_width(src),
                             1.0f / (float)mtl_texture_height(src),
                             s_eng_grade_sat,
                             s_eng_grade_con,
                             s_eng_grade_gam,
                             0.0f};
    mtl_re_set_pipeline(e, s_eng_blit_pso);
    mtl_re_set_fragment_texture(e, src, 0);
    // At equal size each output pixel falls on one texel, so point sampling copies it exactly;
    // otherwise the linear sampler smooths the scaling.
    mtl_re_set_fragment_sampler(e, same ? s_eng_point_sampler : s_eng_linear_sampler, 0);
    mtl_re_set_fragment_bytes(e, params, sizeof params, 0);
    mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
    mtl_re_end(e);
}

}  // namespace

void eng_post_options(void) {
    if (s_read) return;
    s_read = true;
    read_settings();
}

// FXAA comes first so that it works on the smaller image and the scaler gets smoothed edges. The
// present pass comes last and is the only one to write output. The work is only encoded here;
// submitting cb is left to the caller.
void eng_post_chain(mtl_command_buffer* cb, mtl_texture* source, mtl_texture* output) {
    eng_post_options();
    mtl_texture* src = source;
    if (s_eng_fxaa) src = fxaa(cb, src);
    if (s_eng_upscale) src = upscale(cb, src, output);
    present_pass(cb, src, output);
}

// Each pointer is cleared after its release, so a later eng_post_chain builds the objects anew.
// The settings and the scaler count are kept.
void eng_post_shutdown(void) {
    mtl_pipeline_release(s_eng_fxaa_pso);
    s_eng_fxaa_pso = nullptr;
    s_eng_fxaa_pso_format = MTL_PF_INVALID;
    mtl_texture_release(s_eng_fxaa_tex);
    s_eng_fxaa_tex = nullptr;
    mtl_fx_scaler_release(s_eng_mfx);
    s_eng_mfx = nullptr;
    s_eng_mfx_desc = mtl_fx_spatial_desc{};
    mtl_texture_release(s_eng_mfx_out);
    s_eng_mfx_out = nullptr;
    mtl_pipeline_release(s_eng_blit_pso);
    s_eng_blit_pso = nullptr;
    s_eng_blit_pso_format = MTL_PF_INVALID;
}

// Reads the settings first if nobody has yet. The FXAA value shows 0 once its pipeline has failed,
// whatever the switch says.
void eng_post_settings_of(eng_post_settings* out) {
    eng_post_options();
    *out = {s_eng_fxaa, s_eng_upscale, s_eng_sharpen, s_eng_grade_sat, s_eng_grade_con, s_eng_grade_gam};
}

// Counts successful creations, so a number that rises while the sizes and formats stay the same
// means the scaler is being rebuilt needlessly.
uint32_t eng_post_scalers_made(void) { return s_scalers_made; }
