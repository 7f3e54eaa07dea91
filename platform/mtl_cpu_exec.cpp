// The CPU executor: plays a command buffer's log on the textures' storage.
//
// It runs load and store actions, blits, copies, mipmaps, the MetalFX
// stand-in and the engine's helper shaders, which it recognises by their
// function names; every other draw is counted, not rasterised. Sampling
// reads level 0.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/mtl_internal.h"

namespace {

// Inline bytes recorded in the log, set by the two "bytes" commands. The pointer is borrowed from
// the log's byte store, and null data means that the slot uses its buffer object instead.
struct bound_buffer {
    const uint8_t* data;
    size_t length;
};

// The shader the executor plays in place of the bound pipeline. FS_NONE sends a draw to the
// counter.
enum helper_fs { FS_NONE, FS_BLIT, FS_DEPTH, FS_PACK24, FS_PRESENT, FS_FXAA };

// The bindings gathered while the log is replayed, which draws then read. Every pointer is
// borrowed from the log or the objects it names, so the struct can be reset by plain assignment.
struct cpu_state {
    const mtl_log* log;
    const mtl_pass_desc* pass;
    mtl_pipeline* pipeline;
    helper_fs helper;  // of `pipeline`, found when it is set
    // x, y, width and height in target pixels. It may be fractional, which matters for pixel
    // coverage in helper_draw.
    double vp[4];
    // x, y, width and height in whole target pixels.
    uint32_t sc[4];
    // A slot is backed by either an object in `vbuf` or inline data in `vbytes`. The bind commands
    // clear one when they set the other. The fragment arrays follow the same rule.
    mtl_buffer* vbuf[MTL_MAX_BUFFERS];
    uint64_t voff[MTL_MAX_BUFFERS];
    bound_buffer vbytes[MTL_MAX_BUFFERS];
    mtl_buffer* fbuf[MTL_MAX_BUFFERS];
    uint64_t foff[MTL_MAX_BUFFERS];
    bound_buffer fbytes[MTL_MAX_BUFFERS];
    mtl_texture* ftex[MTL_MAX_TEXTURES];
    mtl_sampler* fsamp[MTL_MAX_SAMPLERS];
};

// A bound buffer's bytes from its offset, or null when fewer than `need`.
const uint8_t* buffer_bytes(mtl_buffer* const* bufs, const uint64_t* offs, const bound_buffer* inl, uint32_t i,
                            size_t need) {
    // Inline bytes win over a buffer object, and the slot's offset is not applied to them.
    if (inl[i].data) return inl[i].length >= need ? inl[i].data : nullptr;
    mtl_buffer* b = bufs[i];
    // The offset is compared with the size first, so the unsigned subtraction cannot wrap. With 64
    // bytes, offset 48 and a need of 32, only 16 remain and the result is null.
    if (!b || offs[i] > b->data.size() || b->data.size() - offs[i] < need) return nullptr;
    return b->data.data() + offs[i];
}

// Address of one texel, or null when the texture has no plane there. x and y are not checked, so
// callers keep them inside the level. The step is one texel, so this does not address
// block-compressed formats.
uint8_t* texel_at(mtl_texture* t, uint32_t level, uint32_t slice, uint32_t x, uint32_t y) {
    uint32_t row = 0;
    uint8_t* p = mtl_texture_plane(t, level, slice, &row, nullptr);
    return p ? p + (size_t)y * row + (size_t)x * mtl_pixel_format_bytes(t->format) : nullptr;
}

// Fills the pass area of an attachment: every texel `texel`, or only its
// depth (bytes 0..3) or stencil (byte 4) part.
enum fill_part { FILL_ALL, FILL_DEPTH, FILL_STENCIL };
// Whole texels are written into the first row and copied row by row: a
// full-target load runs at every pass of every frame.
void fill(const mtl_attachment& a, uint32_t w, uint32_t h, const uint8_t* texel, fill_part part) {
    if (!w || !h) return;
    const uint32_t bpp = mtl_pixel_format_bytes(a.texture->format);
    uint8_t* first = texel_at(a.texture, a.level, a.slice, 0, 0);
    if (!first) return;
    for (uint32_t y = 0; y < h; y++) {
        uint8_t* row = texel_at(a.texture, a.level, a.slice, 0, y);
        if (!row) return;
        // Only whole texels can be copied from the first row. A depth or stencil fill has to leave
        // the other part of each texel as it was, so it goes texel by texel on every row.
        if (part == FILL_ALL && y > 0) {
            memcpy(row, first, (size_t)w * bpp);
            continue;
        }
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = row + (size_t)x * bpp;
            if (part == FILL_ALL) memcpy(p, texel, bpp);
            else if (part == FILL_DEPTH) memcpy(p, texel, 4);
            else p[4] = texel[4];
        }
    }
}

// Overwrites contents that a "don't care" action gives up, so a later read gets a fixed pattern
// instead of the old texels. The pattern is 16 bytes, the most a texel may have here.
void poison(const mtl_attachment& a, uint32_t w, uint32_t h, fill_part part) {
    uint8_t t[16];
    memset(t, MTL_POISON_BYTE, sizeof t);
    fill(a, w, h, t, part);
}

// Applies the load actions over the whole render target size, before any draw of the pass. Actions
// other than clear and don't care leave the texels alone, which is what keeps loaded contents.
void begin_pass(const mtl_pass_desc& p) {
    uint32_t w = p.render_target_width, h = p.render_target_height;
    for (uint32_t i = 0; i < MTL_MAX_COLOR_ATTACHMENTS; i++) {
        const mtl_attachment& a = p.color[i];
        if (!a.texture) continue;
        if (a.load == MTL_LOAD_CLEAR) {
            float c[4] = {(float)p.clear_color[i][0], (float)p.clear_color[i][1], (float)p.clear_color[i][2],
                          (float)p.clear_color[i][3]};
            uint8_t t[16];
            mtl_texel_encode(a.texture->format, c, t);
            fill(a, w, h, t, FILL_ALL);
        } else if (a.load == MTL_LOAD_DONT_CARE) {
            poison(a, w, h, FILL_ALL);
        }
    }
    // Depth and stencil clears share one encoded texel: the depth fill takes bytes 0..3 and the
    // stencil fill byte 4. They run separately because the two attachments can have different load
    // actions on one texture. The stencil value is cut to 8 bits, so 0x1FF clears to 0xFF.
    float ds[4] = {(float)p.clear_depth, (float)(p.clear_stencil & 0xFF), 0, 0};
    uint8_t t[16];
    mtl_texel_encode(MTL_PF_DEPTH32_FLOAT_STENCIL8, ds, t);
    if (p.depth.texture) {
        if (p.depth.load == MTL_LOAD_CLEAR) fill(p.depth, w, h, t, FILL_DEPTH);
        else if (p.depth.load == MTL_LOAD_DONT_CARE) poison(p.depth, w, h, FILL_DEPTH);
    }
    if (p.stencil.texture) {
        if (p.stencil.load == MTL_LOAD_CLEAR) fill(p.stencil, w, h, t, FILL_STENCIL);
        else if (p.stencil.load == MTL_LOAD_DONT_CARE) poison(p.stencil, w, h, FILL_STENCIL);
    }
}

// Applies the store actions after the last draw. The draws have already written to the textures,
// so storing needs no work and only don't care changes anything.
void end_pass(const mtl_pass_desc& p) {
    uint32_t w = p.render_target_width, h = p.render_target_height;
    for (const mtl_attachment& a : p.color)
        if (a.texture && a.store == MTL_STORE_DONT_CARE) poison(a, w, h, FILL_ALL);
    if (p.depth.texture && p.depth.store == MTL_STORE_DONT_CARE) poison(p.depth, w, h, FILL_DEPTH);
    if (p.stencil.texture && p.stencil.store == MTL_STORE_DONT_CARE) poison(p.stencil, w, h, FILL_STENCIL);
}

// --- Sampling ------------------------------------------------------------------------

float swz(const float c[4], uint8_t s) {
    switch (s) {
    case MTL_SWZ_ONE: return 1;
    case MTL_SWZ_RED: return c[0];
    case MTL_SWZ_GREEN: return c[1];
    case MTL_SWZ_BLUE: return c[2];
    case MTL_SWZ_ALPHA: return c[3];
    default: return 0;
    }
}

// Reads a texel of level 0, slice 0, through the texture's swizzle. When there is no plane the raw
// value is zero but is still swizzled, so a channel mapped to one reads 1. The coordinates must
// already be inside the texture.
void fetch(mtl_texture* t, uint32_t x, uint32_t y, float out[4]) {
    const uint8_t* p = texel_at(t, 0, 0, x, y);
    float raw[4] = {0, 0, 0, 0};
    if (p) mtl_texel_decode(t->format, p, raw);
    out[0] = swz(raw, t->swizzle.r);
    out[1] = swz(raw, t->swizzle.g);
    out[2] = swz(raw, t->swizzle.b);
    out[3] = swz(raw, t->swizzle.a);
}

// An integer texel coordinate under an address mode; false: the border.
bool address(int64_t i, uint32_t n, mtl_address_mode m, uint32_t* out) {
    // The size is widened to signed 64 bits so that negative coordinates stay negative in the
    // arithmetic below. It must not be zero, since the repeat modes divide by it.
    int64_t N = n;
    switch (m) {
    // The C++ remainder keeps the sign of the dividend, hence the added N and second remainder.
    // For N = 4, -1 gives -1, then 3.
    case MTL_ADDRESS_REPEAT: i = ((i % N) + N) % N; break;
    case MTL_ADDRESS_MIRROR_REPEAT: {
        // The pattern repeats every 2N texels, the second half running backwards. For N = 4,
        // coordinate 5 gives p = 5 and texel 2, while -1 gives p = 7 and texel 0.
        int64_t p = ((i % (2 * N)) + 2 * N) % (2 * N);
        i = p < N ? p : 2 * N - 1 - p;
        break;
    }
    case MTL_ADDRESS_MIRROR_CLAMP_TO_EDGE:
        // Mirrors once around zero, then clamps. For N = 4, -1 becomes 0, -2 becomes 1, and -10
        // becomes 9 and then 3.
        if (i < 0) i = -i - 1;
        i = i >= N ? N - 1 : i;
        break;
    case MTL_ADDRESS_CLAMP_TO_BORDER:
        if (i < 0 || i >= N) return false;
        break;
    default: i = i < 0 ? 0 : i >= N ? N - 1 : i; break;
    }
    *out = (uint32_t)i;
    return true;
}

// Opaque black and opaque white both have alpha 1, and only transparent black has alpha 0. The
// colour does not pass through the texture's swizzle.
void border(const mtl_sampler_desc& d, float out[4]) {
    float v = d.border == MTL_BORDER_OPAQUE_WHITE ? 1.0f : 0.0f;
    out[0] = out[1] = out[2] = v;
    out[3] = d.border == MTL_BORDER_TRANSPARENT_BLACK ? 0.0f : 1.0f;
}

void texel(mtl_texture* t, const mtl_sampler_desc& d, int64_t x, int64_t y, float out[4]) {
    uint32_t ux, uy;
    // One axis outside under a border mode is enough to give the border colour, whatever the other
    // axis does.
    if (!address(x, t->width, d.s, &ux) || !address(y, t->height, d.t, &uy)) return border(d, out);
    fetch(t, ux, uy, out);
}

// Stands in when no sampler is bound to the slot.
const mtl_sampler_desc k_default_sampler = {MTL_FILTER_NEAREST, MTL_FILTER_NEAREST, MTL_MIP_NONE,
                                            MTL_ADDRESS_CLAMP_TO_EDGE, MTL_ADDRESS_CLAMP_TO_EDGE,
                                            MTL_ADDRESS_CLAMP_TO_EDGE, MTL_BORDER_TRANSPARENT_BLACK, 0, 1000, 1};

// Samples at normalised coordinates. The magnification filter alone decides between nearest and
// bilinear, whatever the scale. An unbound texture gives zero in all four channels, alpha
// included.
void sample(mtl_texture* t, mtl_sampler* s, double u, double v, float out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!t) return;
    const mtl_sampler_desc& d = s ? s->desc : k_default_sampler;
    double x = u * t->width, y = v * t->height;
    if (d.mag_filter == MTL_FILTER_NEAREST) {
        texel(t, d, (int64_t)std::floor(x), (int64_t)std::floor(y), out);
        return;
    }
    // Texel centres lie at half coordinates, so the shift makes whole numbers fall on centres.
    // With width 4 and u = 0.5, x goes from 2 to 1.5, which mixes texels 1 and 2 equally.
    x -= 0.5;
    y -= 0.5;
    double x0 = std::floor(x), y0 = std::floor(y);
    double fx = x - x0, fy = y - y0;
    float a[4], b[4], c[4], e[4];
    // Each neighbour goes through the address modes on its own, so a sample at an edge can mix
    // with the wrapped texel or the border colour.
    texel(t, d, (int64_t)x0, (int64_t)y0, a);
    texel(t, d, (int64_t)x0 + 1, (int64_t)y0, b);
    texel(t, d, (int64_t)x0, (int64_t)y0 + 1, c);
    texel(t, d, (int64_t)x0 + 1, (int64_t)y0 + 1, e);
    for (int i = 0; i < 4; i++) {
        double top = a[i] + (b[i] - a[i]) * fx, bot = c[i] + (e[i] - c[i]) * fx;
        out[i] = (float)(top + (bot - top) * fy);
    }
}

// --- Helper shaders ---------------------------------------------------------------------

helper_fs helper_of(const mtl_pipeline* p) {
    // Both the vertex and the fragment name must match exactly. A shader renamed without a change
    // here has its draws counted instead of played.
    if (!p || (p->vertex_name != "eng_fullscreen_vs" && p->vertex_name != "eng_rect_blit_vs")) return FS_NONE;
    const std::string& f = p->fragment_name;
    if (f == "eng_blit_fs") return FS_BLIT;
    if (f == "eng_depth_fs") return FS_DEPTH;
    if (f == "eng_depth_pack24_fs") return FS_PACK24;
    if (f == "eng_present_fs") return FS_PRESENT;
    if (f == "eng_fxaa_fs") return FS_FXAA;
    return FS_NONE;
}

float clamp01(float v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

void sample01(mtl_texture* t, mtl_sampler* s, double u, double v, float out[4]) {
    sample(t, s, u, v, out);
    for (int i = 0; i < 4; i++) out[i] = clamp01(out[i]);
}

// The present pass: sharpening, grade and display gamma.
void present_fs(cpu_state& st, double u, double v, float out[4]) {
    // The neutral settings, used when slot 0 holds fewer than 32 bytes: gamma 1, no sharpening,
    // grade factors 1. copy_same_size repeats these defaults and the layout, so the two must
    // change together.
    float prm[8] = {1, 0, 0, 0, 1, 1, 1, 0};
    if (const uint8_t* p = buffer_bytes(st.fbuf, st.foff, st.fbytes, 0, 32)) memcpy(prm, p, 32);
    float gamma = prm[0], s = prm[1], dx = prm[2], dy = prm[3], sat = prm[4], con = prm[5], ggam = prm[6];
    mtl_texture* t = st.ftex[0];
    mtl_sampler* sm = st.fsamp[0];
    sample(t, sm, u, v, out);
    if (s > 0) {
        // A 3 by 3 neighbourhood stored row by row, with the centre at index 4. `dx` and `dy` are
        // steps in texture coordinates, not texels.
        float n[9][4];
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 3; i++) sample01(t, sm, u + (i - 1) * dx, v + (j - 1) * dy, n[j * 3 + i]);
        // a b cc / l e r / g h k
        for (int ch = 0; ch < 3; ch++) {
            float a = n[0][ch], b = n[1][ch], cc = n[2][ch], l = n[3][ch], e = n[4][ch], r = n[5][ch];
            float g = n[6][ch], h = n[7][ch], k = n[8][ch];
            // The minimum over the centre and its four direct neighbours is added to the minimum
            // over all nine samples, and the maxima likewise. With samples in 0..1 the sums span
            // 0..2, which is why the headroom below is `2 - mx`.
            float mn = std::fmin(std::fmin(std::fmin(l, e), std::fmin(r, b)), h);
            mn = mn + std::fmin(mn, std::fmin(std::fmin(a, cc), std::fmin(g, k)));
            float mx = std::fmax(std::fmax(std::fmax(l, e), std::fmax(r, b)), h);
            mx = mx + std::fmax(mx, std::fmax(std::fmax(a, cc), std::fmax(g, k)));
            // Sharpening is weakest where the neighbourhood is close to black or white. The floor
            // on the divisor covers an all-black area, where mn and mx are 0 and amp becomes 0.
            float amp = std::sqrt(clamp01(std::fmin(mn, 2 - mx) / std::fmax(mx, 0.0001f)));
            // At full amp the weight goes from -1/8 towards -1/5 as `s` reaches 1, so the divisor
            // `1 + 4 * w` stays at 0.2 or more. A flat area keeps its value: 0.5 with w = -0.2
            // gives (-0.4 + 0.5) / 0.2 = 0.5.
            float w = amp * (-1.0f / (8.0f + (5.0f - 8.0f) * clamp01(s)));
            out[ch] = clamp01((b * w + l * w + r * w + h * w + e) / (1 + 4 * w));
        }
    }
    if (sat != 1 || con != 1 || ggam != 1) {
        // Luma is taken before the loop starts overwriting the channels it is made from.
        float luma = out[0] * 0.2126f + out[1] * 0.7152f + out[2] * 0.0722f;
        for (int ch = 0; ch < 3; ch++) {
            // Saturation 0 gives grey and 1 leaves the colour as it is. Contrast then pivots on
            // 0.5, so a contrast of 2 moves 0.6 to 0.7.
            float c = clamp01(luma + (out[ch] - luma) * sat);
            c = clamp01((c - 0.5f) * con + 0.5f);
            if (ggam != 1) c = std::pow(std::fmax(c, 0.0f), ggam);
            out[ch] = c;
        }
    }
    // Display gamma comes last and leaves alpha alone. Negative values are raised to 0 first,
    // because a fractional power of a negative number is not a number.
    if (gamma != 1)
        for (int ch = 0; ch < 3; ch++) out[ch] = std::pow(std::fmax(out[ch], 0.0f), gamma);
}

// The weight for one channel, from the source `s` and destination `d`. Factors without a case
// count as one.
float factor(mtl_blend_factor f, const float s[4], const float d[4], int ch) {
    switch (f) {
    case MTL_BLEND_ZERO: return 0;
    case MTL_BLEND_SRC_COLOR: return s[ch];
    case MTL_BLEND_ONE_MINUS_SRC_COLOR: return 1 - s[ch];
    case MTL_BLEND_SRC_ALPHA: return s[3];
    case MTL_BLEND_ONE_MINUS_SRC_ALPHA: return 1 - s[3];
    case MTL_BLEND_DST_COLOR: return d[ch];
    case MTL_BLEND_ONE_MINUS_DST_COLOR: return 1 - d[ch];
    case MTL_BLEND_DST_ALPHA: return d[3];
    case MTL_BLEND_ONE_MINUS_DST_ALPHA: return 1 - d[3];
    case MTL_BLEND_SRC_ALPHA_SATURATED: return ch == 3 ? 1 : std::fmin(s[3], 1 - d[3]);
    default: return 1;
    }
}

float blend_op(mtl_blend_op op, float s, float d) {
    switch (op) {
    case MTL_BLEND_SUBTRACT: return s - d;
    case MTL_BLEND_REVERSE_SUBTRACT: return d - s;
    case MTL_BLEND_MIN: return std::fmin(s, d);
    case MTL_BLEND_MAX: return std::fmax(s, d);
    default: return s + d;
    }
}

// Blends and writes one texel of the attachment in place. The alpha channel uses its own factors
// and operation, separate from the colour channels.
void write_color(const mtl_attachment& a, const mtl_color_attachment_desc& cd, uint32_t x, uint32_t y,
                 const float src[4]) {
    uint8_t* p = texel_at(a.texture, a.level, a.slice, x, y);
    if (!p || cd.write_mask == MTL_WRITE_NONE) return;
    float dst[4];
    // The old texel is needed even without blending, because channels outside the write mask are
    // put back from it.
    mtl_texel_decode(a.texture->format, p, dst);
    float out[4];
    for (int ch = 0; ch < 4; ch++) {
        if (!cd.blending) {
            out[ch] = src[ch];
            continue;
        }
        bool al = ch == 3;
        float sf = factor(al ? cd.src_alpha : cd.src_rgb, src, dst, ch);
        float df = factor(al ? cd.dst_alpha : cd.dst_rgb, src, dst, ch);
        mtl_blend_op op = al ? cd.alpha_op : cd.rgb_op;
        // Minimum and maximum compare the unweighted values, so the blend factors have no effect
        // on them. The other operations weight both sides first: source 1 over destination 0 with
        // source alpha 0.25 and the usual alpha factors gives 0.25.
        out[ch] = op == MTL_BLEND_MIN || op == MTL_BLEND_MAX ? blend_op(op, src[ch], dst[ch])
                                                             : blend_op(op, src[ch] * sf, dst[ch] * df);
    }
    const uint32_t bits[4] = {MTL_WRITE_RED, MTL_WRITE_GREEN, MTL_WRITE_BLUE, MTL_WRITE_ALPHA};
    // The mask is applied after blending, so a masked alpha channel still takes part in the
    // factors of the others.
    for (int ch = 0; ch < 4; ch++)
        if (!(cd.write_mask & bits[ch])) out[ch] = dst[ch];
    mtl_texel_encode(a.texture->format, out, p);
}

// The two formats that copy_same_size can move as four bytes per texel.
bool rgba8_like(mtl_pixel_format f) { return f == MTL_PF_RGBA8_UNORM || f == MTL_PF_BGRA8_UNORM; }

// A blit or a present pass that changes nothing per texel, from a source of
// the target's size over the whole target: each texel lands on its own
// place, as the per-texel path would put it (8-bit channels decode and
// encode exactly), with red and blue exchanged between RGBA and BGRA. Every
// frame's present takes this path.
bool copy_same_size(cpu_state& st, helper_fs fs, const mtl_attachment& a, const mtl_color_attachment_desc& cd,
                    const float rect[4]) {
    // False means that nothing was written and the caller must take the per-texel path; true means
    // that the draw is finished. The sampler need not be checked: at equal size, pixel 3 samples
    // at 3.5, which is texel 3 for nearest and has no weight on its neighbours for bilinear.
    mtl_texture* src = st.ftex[0];
    const mtl_pass_desc& p = *st.pass;
    if ((fs != FS_BLIT && fs != FS_PRESENT) || !src || cd.blending || cd.write_mask != MTL_WRITE_ALL) return false;
    if (!rgba8_like(src->format) || !rgba8_like(a.texture->format)) return false;
    const mtl_swizzle& z = src->swizzle;
    if (z.r != MTL_SWZ_RED || z.g != MTL_SWZ_GREEN || z.b != MTL_SWZ_BLUE || z.a != MTL_SWZ_ALPHA) return false;
    const uint32_t w = src->width, h = src->height;
    // Any crop or flip fails this test, for example a rectangle of 0, 1, 1, 0.
    if (rect[0] != 0 || rect[1] != 0 || rect[2] != 1 || rect[3] != 1) return false;
    if (st.vp[0] != 0 || st.vp[1] != 0 || st.vp[2] != w || st.vp[3] != h) return false;
    // A scissor larger than the source is accepted, since it cuts nothing off, but its origin must
    // be zero.
    if (p.render_target_width != w || p.render_target_height != h || st.sc[0] || st.sc[1] || st.sc[2] < w ||
        st.sc[3] < h || a.texture->width < w || a.texture->height < h)
        return false;
    if (fs == FS_PRESENT) {
        float prm[8] = {1, 0, 0, 0, 1, 1, 1, 0};
        if (const uint8_t* b = buffer_bytes(st.fbuf, st.foff, st.fbytes, 0, 32)) memcpy(prm, b, 32);
        // Mirrors the conditions under which present_fs changes a colour. The sampling steps in
        // entries 2 and 3 are left out because they matter only when sharpening is on.
        if (prm[0] != 1 || prm[1] > 0 || prm[4] != 1 || prm[5] != 1 || prm[6] != 1) return false;
    }
    // Both formats passed rgba8_like, so different formats can only mean that red and blue are
    // exchanged.
    const bool swap = src->format != a.texture->format;
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t* in = texel_at(src, 0, 0, 0, y);
        uint8_t* o = texel_at(a.texture, a.level, a.slice, 0, y);
        if (!in || !o) return true;
        if (!swap) {
            memmove(o, in, (size_t)w * 4);
            continue;
        }
        for (uint32_t x = 0; x < w; x++, in += 4, o += 4) {
            const uint8_t t[4] = {in[2], in[1], in[0], in[3]};
            memcpy(o, t, 4);
        }
    }
    return true;
}

// Plays a helper draw as a loop over the pixels of the viewport, with no triangle set-up. Only
// colour attachment 0 is written, and a pass without one draws nothing.
void helper_draw(cpu_state& st, helper_fs fs) {
    const mtl_pass_desc& p = *st.pass;
    const mtl_attachment& a = p.color[0];
    if (!a.texture) return;
    const mtl_color_attachment_desc& cd = st.pipeline->desc.color[0];
    // The source area as left, top, right and bottom in texture coordinates. The whole texture is
    // used unless the rectangle shader's buffer at vertex slot 0 supplies 16 bytes.
    float rect[4] = {0, 0, 1, 1};
    if (st.pipeline->vertex_name == "eng_rect_blit_vs") {
        if (const uint8_t* r = buffer_bytes(st.vbuf, st.voff, st.vbytes, 0, 16)) memcpy(rect, r, 16);
    }
    if (copy_same_size(st, fs, a, cd, rect)) return;
    double vx = st.vp[0], vy = st.vp[1], vw = st.vp[2], vh = st.vp[3];
    // An empty or negative viewport draws nothing, which also keeps the divisions below valid.
    if (vw <= 0 || vh <= 0) return;
    // A pixel is covered when its centre lies at or after the near edge and before the far edge,
    // so viewports that touch share no pixel. With vx = 10.5 and vw = 4 this gives pixels 10 to
    // 13. The range is then cut to the scissor and target, with 64-bit sums that cannot wrap.
    int64_t x0 = std::max<int64_t>({(int64_t)std::ceil(vx - 0.5), (int64_t)st.sc[0], 0});
    int64_t y0 = std::max<int64_t>({(int64_t)std::ceil(vy - 0.5), (int64_t)st.sc[1], 0});
    int64_t x1 = std::min<int64_t>({(int64_t)std::ceil(vx + vw - 0.5), (int64_t)st.sc[0] + st.sc[2],
                                    (int64_t)p.render_target_width});
    int64_t y1 = std::min<int64_t>({(int64_t)std::ceil(vy + vh - 0.5), (int64_t)st.sc[1] + st.sc[3],
                                    (int64_t)p.render_target_height});
    mtl_texture* src = st.ftex[0];
    for (int64_t y = y0; y < y1; y++)
        for (int64_t x = x0; x < x1; x++) {
            // The pixel centre as a fraction of the viewport: pixel 1 of a viewport 4 wide at 0
            // gives 0.375. Scissoring does not shift this mapping.
            double fu = (x + 0.5 - vx) / vw, fv = (y + 0.5 - vy) / vh;
            double u = rect[0] + (rect[2] - rect[0]) * fu, v = rect[1] + (rect[3] - rect[1]) * fv;
            float out[4] = {0, 0, 0, 1};
            switch (fs) {
            case FS_BLIT:
            case FS_FXAA: sample(src, st.fsamp[0], u, v, out); break;
            case FS_DEPTH:
                if (src) {
                    // Depth is read at the pixel's own position, without the viewport mapping,
                    // source rectangle or sampler. Pixels beyond the source repeat its last column
                    // or row.
                    fetch(src, (uint32_t)std::min<int64_t>(x, src->width - 1),
                          (uint32_t)std::min<int64_t>(y, src->height - 1), out);
                }
                break;
            case FS_PACK24: {
                sample(src, st.fsamp[0], u, v, out);
                // Scales depth to 24 bits with rounding, in double so that the added half is not
                // lost. Depth 0.5 gives 0x800000, stored as red 0 (middle byte), green 0 (low
                // byte) and alpha 0x80 (high byte).
                uint32_t d24 = (uint32_t)(clamp01(out[0]) * 16777215.0 + 0.5);
                out[0] = ((d24 >> 8) & 0xFF) / 255.0f;
                out[1] = (d24 & 0xFF) / 255.0f;
                out[2] = 0;
                out[3] = ((d24 >> 16) & 0xFF) / 255.0f;
                break;
            }
            case FS_PRESENT: present_fs(st, u, v, out); break;
            default: break;
            }
            write_color(a, cd, (uint32_t)x, (uint32_t)y, out);
        }
}

// --- Blits --------------------------------------------------------------------------------

uint32_t block_rows(mtl_pixel_format f, uint32_t h) { return mtl_pixel_format_compressed(f) ? (h + 3) / 4 : h; }
// Sizes round up, so a partial block at the edge is still copied: a width of 5 takes 2 blocks.
uint32_t block_cols(mtl_pixel_format f, uint32_t w) { return mtl_pixel_format_compressed(f) ? (w + 3) / 4 : w; }
// Origins round down, so a compressed copy has to start on a multiple of 4.
uint32_t block_of(mtl_pixel_format f, uint32_t v) { return mtl_pixel_format_compressed(f) ? v / 4 : v; }

// Start of a copy row, where `row_i` counts rows of blocks for compressed formats. A 3D texture
// picks its plane from the origin's z plus `z` and ignores `slice`; other types use `slice` and
// ignore `z`.
uint8_t* plane_row(mtl_texture* t, uint32_t level, uint32_t slice, mtl_origin o, uint32_t z, uint32_t row_i) {
    uint32_t row = 0;
    uint8_t* p = mtl_texture_plane(t, level, t->type == MTL_TEX_3D ? o.z + z : slice, &row, nullptr);
    if (!p) return nullptr;
    return p + (size_t)(block_of(t->format, o.y) + row_i) * row +
           (size_t)block_of(t->format, o.x) * mtl_pixel_format_bytes(t->format);
}

void copy_texture(const mtl_blit_cmd& b) {
    uint32_t rows = block_rows(b.src->format, b.size.height);
    // The row length comes from the source format alone, so both textures must agree on block
    // shape and bytes per block. A compressed row 10 texels wide copies 3 blocks.
    size_t len = (size_t)block_cols(b.src->format, b.size.width) * mtl_pixel_format_bytes(b.src->format);
    // A depth of 0 counts as one plane.
    uint32_t planes = b.size.depth ? b.size.depth : 1;
    for (uint32_t z = 0; z < planes; z++)
        for (uint32_t y = 0; y < rows; y++) {
            uint8_t* s = plane_row(b.src, b.src_level, b.src_slice, b.src_origin, z, y);
            uint8_t* d = plane_row(b.dst, b.dst_level, b.dst_slice, b.dst_origin, z, y);
            // Source and destination may be the same texture, so a row may overlap itself; memmove
            // allows that.
            if (s && d) memmove(d, s, len);
        }
}

void texture_buffer(const mtl_blit_cmd& b, bool to_buffer) {
    // The texture is the source when filling a buffer and the destination otherwise, so level,
    // slice and origin come from the matching side of the command.
    mtl_texture* t = to_buffer ? b.src : b.dst;
    uint32_t level = to_buffer ? b.src_level : b.dst_level, slice = to_buffer ? b.src_slice : b.dst_slice;
    mtl_origin o = to_buffer ? b.src_origin : b.dst_origin;
    uint32_t rows = block_rows(t->format, b.size.height);
    uint32_t cols = block_cols(t->format, b.size.width);
    uint32_t bpp = mtl_pixel_format_bytes(t->format);
    uint32_t planes = b.size.depth ? b.size.depth : 1;
    // Without an image stride the planes follow one another directly: 256 bytes per row and 64
    // rows give 16384. For compressed formats the rows counted are rows of blocks.
    size_t image = b.bytes_per_image ? b.bytes_per_image : (size_t)b.bytes_per_row * rows;
    for (uint32_t z = 0; z < planes; z++)
        for (uint32_t y = 0; y < rows; y++) {
            uint8_t* tp = plane_row(t, level, slice, o, z, y);
            // The address is not checked against the buffer's size, so the command must describe a
            // range that fits.
            uint8_t* bp = b.buffer->data.data() + b.buffer_offset + z * image + (size_t)y * b.bytes_per_row;
            if (!tp) continue;
            if (b.option == MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL) {
                // Only the four depth bytes of each texel go out, packed together, so 100 texels
                // take 400 bytes of a buffer row. The stencil branch below packs one byte per
                // texel.
                for (uint32_t x = 0; x < cols; x++) memcpy(bp + 4 * x, tp + (size_t)bpp * x, 4);
            } else if (b.option == MTL_BLIT_STENCIL_FROM_DEPTH_STENCIL) {
                for (uint32_t x = 0; x < cols; x++) bp[x] = tp[(size_t)bpp * x + 4];
            } else if (to_buffer) {
                memcpy(bp, tp, (size_t)cols * bpp);
            } else {
                memcpy(tp, bp, (size_t)cols * bpp);
            }
        }
}

// Builds each level from the one above it, so the levels must be made in ascending order. Averages
// use decoded values without the swizzle, and a texture with a single level is left unchanged.
void mipmaps(mtl_texture* t) {
    bool vol = t->type == MTL_TEX_3D;
    for (uint32_t s = 0; s < t->slices; s++)
        for (uint32_t l = 1; l < t->levels; l++) {
            uint32_t sw = mtl_level_size(t->width, l - 1), sh = mtl_level_size(t->height, l - 1);
            uint32_t sd = vol ? mtl_level_size(t->depth, l - 1) : 1;
            uint32_t w = mtl_level_size(t->width, l), h = mtl_level_size(t->height, l);
            uint32_t d = vol ? mtl_level_size(t->depth, l) : 1;
            for (uint32_t z = 0; z < d; z++)
                for (uint32_t y = 0; y < h; y++)
                    for (uint32_t x = 0; x < w; x++) {
                        double sum[4] = {0, 0, 0, 0};
                        int n = 0;
                        for (uint32_t k = 0; k < (vol ? 2u : 1u); k++)
                            for (uint32_t j = 0; j < 2; j++)
                                for (uint32_t i = 0; i < 2; i++) {
                                    // Clamping covers a source level that is one texel wide or
                                    // high: there `2 * 0 + 1` becomes 0 and the same texel counts
                                    // twice. The sample count therefore stays at 4, or 8 for a
                                    // volume, and the average remains right.
                                    uint32_t xx = std::min(2 * x + i, sw - 1), yy = std::min(2 * y + j, sh - 1);
                                    uint32_t zz = std::min(2 * z + k, sd - 1);
                                    uint32_t row = 0;
                                    uint8_t* p = mtl_texture_plane(t, l - 1, vol ? zz : s, &row, nullptr);
                                    float c[4];
                                    mtl_texel_decode(t->format, p + (size_t)yy * row +
                                                                    (size_t)xx * mtl_pixel_format_bytes(t->format),
                                                     c);
                                    for (int ch = 0; ch < 4; ch++) sum[ch] += c[ch];
                                    n++;
                                }
                        float avg[4];
                        for (int ch = 0; ch < 4; ch++) avg[ch] = (float)(sum[ch] / n);
                        uint32_t row = 0;
                        uint8_t* p = mtl_texture_plane(t, l, vol ? z : s, &row, nullptr);
                        mtl_texel_encode(t->format, avg, p + (size_t)y * row + (size_t)x * mtl_pixel_format_bytes(t->format));
                    }
        }
}

// The scaler stand-in: bilinear with clamped edges from the input content.
void fx_scale(const mtl_blit_cmd& b) {
    mtl_texture* in = b.src;
    mtl_texture* out = b.dst;
    // The content may fill only part of the input texture. Clamping to this size rather than the
    // texture's keeps texels outside the content from blending in at its edges.
    uint32_t iw = std::min(b.size.width, in->width), ih = std::min(b.size.height, in->height);
    for (uint32_t y = 0; y < out->height; y++)
        for (uint32_t x = 0; x < out->width; x++) {
            // Maps output centres to input centres. Scaling 2 texels to 4, output 1 gives 0.25, so
            // texel 0 has weight 0.75 and texel 1 has 0.25. Output 0 gives -0.25, and both of its
            // neighbours clamp to texel 0.
            double sx = (x + 0.5) * iw / out->width - 0.5, sy = (y + 0.5) * ih / out->height - 0.5;
            double x0 = std::floor(sx), y0 = std::floor(sy), fx = sx - x0, fy = sy - y0;
            // Clamps while still in double, because converting a negative value to unsigned is
            // undefined. `n` must be at least 1, or `n - 1` wraps.
            auto cl = [](double v, uint32_t n) { return (uint32_t)(v < 0 ? 0 : v > n - 1 ? n - 1 : v); };
            float a[4], bb[4], c[4], d[4], o[4];
            fetch(in, cl(x0, iw), cl(y0, ih), a);
            fetch(in, cl(x0 + 1, iw), cl(y0, ih), bb);
            fetch(in, cl(x0, iw), cl(y0 + 1, ih), c);
            fetch(in, cl(x0 + 1, iw), cl(y0 + 1, ih), d);
            for (int ch = 0; ch < 4; ch++) {
                double top = a[ch] + (bb[ch] - a[ch]) * fx, bot = c[ch] + (d[ch] - c[ch]) * fx;
                o[ch] = (float)(top + (bot - top) * fy);
            }
            uint8_t* p = texel_at(out, 0, 0, x, y);
            if (p) mtl_texel_encode(out->format, o, p);
        }
}

}  // namespace

// Gives code outside this file the same mipmap filter that the logged blit uses, without needing a
// log.
void mtl_cpu_generate_mipmaps(mtl_texture* t) { mipmaps(t); }

// Plays the commands in recorded order. Binding commands only update the state, while pass
// boundaries, helper draws and blits touch the storage at once, so later commands see their
// results. Unknown commands are skipped and the result is always true.
bool mtl_cpu_play(void* user, const mtl_log* log, mtl_error* error) {
    cpu_state st{};
    st.log = log;
    for (uint32_t i = 0; i < log->count; i++) {
        const mtl_cmd& c = log->cmds[i];
        switch (c.op) {
        case MTL_CMD_RENDER_BEGIN: {
            mtl_pass_desc const* p = &log->passes[c.a];
            // A pass starts with no bindings from the one before. The helper is FS_NONE again, so
            // a draw before the first pipeline command is only counted. Viewport and scissor start
            // as the whole target.
            cpu_state fresh{};
            fresh.log = log;
            st = fresh;
            st.pass = p;
            st.vp[2] = p->render_target_width;
            st.vp[3] = p->render_target_height;
            st.sc[2] = p->render_target_width;
            st.sc[3] = p->render_target_height;
            begin_pass(*p);
            break;
        }
        case MTL_CMD_RENDER_END:
            if (st.pass) end_pass(*st.pass);
            // With no pass set, a draw that follows is counted instead of using the ended pass's
            // attachments.
            st.pass = nullptr;
            break;
        case MTL_CMD_PIPELINE:
            st.pipeline = (mtl_pipeline*)c.bind.obj;
            // Resolved once per pipeline change, so draws do not compare names. It must be updated
            // together with the pipeline.
            st.helper = helper_of(st.pipeline);
            break;
        case MTL_CMD_VIEWPORT:
            for (int k = 0; k < 4; k++) st.vp[k] = c.d[k];
            break;
        case MTL_CMD_SCISSOR:
            for (int k = 0; k < 4; k++) st.sc[k] = c.u[k];
            break;
        case MTL_CMD_VERTEX_BUFFER:
            st.vbuf[c.index] = (mtl_buffer*)c.bind.obj;
            st.voff[c.index] = c.bind.offset;
            // Without this, buffer_bytes would still return the slot's earlier inline bytes, as it
            // prefers them.
            st.vbytes[c.index] = {};
            break;
        // Moves the offset only; the buffer bound to the slot stays.
        case MTL_CMD_VERTEX_BUFFER_OFFSET: st.voff[c.index] = c.bind.offset; break;
        case MTL_CMD_VERTEX_BYTES:
            st.vbuf[c.index] = nullptr;
            // Here the bind offset is a position in the log's byte store, already added to the
            // pointer. The bytes must stay in place while the log plays.
            st.vbytes[c.index] = {log->bytes + c.bind.offset, c.bind.length};
            break;
        case MTL_CMD_FRAGMENT_BUFFER:
            st.fbuf[c.index] = (mtl_buffer*)c.bind.obj;
            st.foff[c.index] = c.bind.offset;
            st.fbytes[c.index] = {};
            break;
        case MTL_CMD_FRAGMENT_BUFFER_OFFSET: st.foff[c.index] = c.bind.offset; break;
        case MTL_CMD_FRAGMENT_BYTES:
            st.fbuf[c.index] = nullptr;
            st.fbytes[c.index] = {log->bytes + c.bind.offset, c.bind.length};
            break;
        case MTL_CMD_FRAGMENT_TEXTURE: st.ftex[c.index] = (mtl_texture*)c.bind.obj; break;
        case MTL_CMD_FRAGMENT_TEXTURES:
            // Fills consecutive slots from `c.index`, so the index plus the count must not exceed
            // MTL_MAX_TEXTURES.
            for (uint32_t k = 0; k < c.a; k++) st.ftex[c.index + k] = (mtl_texture*)c.objs[k];
            break;
        case MTL_CMD_FRAGMENT_SAMPLER: st.fsamp[c.index] = (mtl_sampler*)c.bind.obj; break;
        case MTL_CMD_DRAW: {
            const helper_fs fs = st.helper;
            // Only a single triangle of three vertices starting at 0 counts as a helper's
            // full-viewport draw. Any other draw with a helper pipeline is counted like the rest.
            if (st.pass && fs != FS_NONE && c.a == MTL_PRIM_TRIANGLE && c.bind.start == 0 && c.bind.count == 3)
                helper_draw(st, fs);
            else
                log->cb->counted_draws++;
            break;
        }
        // Indexed draws are counted even when a helper pipeline is bound.
        case MTL_CMD_DRAW_INDEXED: log->cb->counted_draws++; break;
        case MTL_CMD_BLIT:
        case MTL_CMD_FX_SCALE: {
            // Both commands index the same blit array, and the record's kind, not the command,
            // selects the work. No render state is read, so blits do not depend on an open pass.
            const mtl_blit_cmd& b = log->blits[c.a];
            switch (b.kind) {
            case MTL_BLIT_COPY_TEXTURE: copy_texture(b); break;
            case MTL_BLIT_TEXTURE_TO_BUFFER: texture_buffer(b, true); break;
            case MTL_BLIT_BUFFER_TO_TEXTURE: texture_buffer(b, false); break;
            case MTL_BLIT_MIPMAPS: mipmaps(b.dst); break;
            case MTL_BLIT_FX_SCALE: fx_scale(b); break;
            }
            break;
        }
        default: break;
        }
    }
    return true;
}
