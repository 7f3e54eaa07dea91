// The direct path's replay at present: the frame's records become render
// passes on the presentation target and the direct-path surfaces, with a
// pipeline per program pair, blend and target formats, and the draws'
// state, textures and constants bound as they change.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <semaphore>

#include "runtime/rsx/metal/rsx_metal_direct.h"
#include "runtime/rsx/metal/rsx_metal_direct_internal.h"
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"

namespace {

// A depth buffer kept for surface passes, keyed by depth offset and exact size, so one offset used
// at two sizes takes two entries.
struct zeta_entry {
    uint32_t offset, width, height;
    mtl_texture* tex;
};

// The key holds indices into the program caches, not the functions themselves, so an entry is
// valid only while those caches keep their contents.
struct pso_entry {
    uint64_t key[3];
    mtl_pipeline* pso;
};

zeta_entry s_zeta[DIRECT_ZETA];
uint32_t s_zeta_count;
pso_entry s_pso_cache[DIRECT_PSO_CACHE];
uint32_t s_pso_count;
// Written only by headless presents; a visible present leaves the previous value in place.
uint32_t s_last_present_bgra;
// Visible frames in flight; only one path presents at a time, so the
// direct path keeps its own count of three.
std::counting_semaphore<3> s_inflight{3};

// The mask picks what a pass clears: bit 0 depth, bit 1 stencil, any of 0xF0 colour. A mask of 0
// loads what the attachments hold.
struct clear_values {
    uint32_t mask, color;
    float depth;
    uint8_t stencil;
};

// The open pass. The two buffers last for the whole present; the rest is rewritten by begin_pass,
// because a new encoder inherits no bindings. The texture and sampler arrays mirror what the
// encoder has bound, so they must change together with it.
struct pass_state {
    mtl_render_encoder* enc;
    mtl_buffer* verts;
    mtl_buffer* consts;
    uint32_t target[TD_WORDS];
    uint32_t width, height;
    mtl_pixel_format format;
    uint32_t attachments;
    bool depth;
    mtl_texture* ftex[16];
    mtl_sampler* fsamp[16];
    mtl_texture* vtex[4];
    mtl_sampler* vsamp[4];
};

// Finds or creates the depth buffer of a surface pass. Entries are never evicted during replay;
// they live until direct_replay_stop. Null means the pass runs without depth.
mtl_texture* zeta_for(uint32_t offset, uint32_t width, uint32_t height) {
    for (uint32_t i = 0; i < s_zeta_count; i++)
        if (s_zeta[i].offset == offset && s_zeta[i].width == width && s_zeta[i].height == height) return s_zeta[i].tex;
    // With all 16 in use a pass of another size goes without depth: a
    // buffer of another size cannot be attached.
    if (s_zeta_count >= DIRECT_ZETA) return nullptr;
    const mtl_texture_desc d{MTL_TEX_2D, MTL_PF_DEPTH32_FLOAT_STENCIL8, width, height, 1, 1, MTL_USAGE_RENDER_TARGET,
                             MTL_STORAGE_PRIVATE, {}};
    mtl_texture* t = mtl_device_new_texture(s_dobj.dev, &d);
    if (!t) return nullptr;
    s_zeta[s_zeta_count++] = zeta_entry{offset, width, height, t};
    return t;
}

// Clearing happens through the load action, so a set colour bit clears the whole attachment. The
// colour is 0xAARRGGBB: 0x80FF4000 gives red 1.0, green 0.251, blue 0 and alpha 0.502.
void color_attachment(mtl_pass_desc& pd, uint32_t i, mtl_texture* t, const clear_values& c) {
    pd.color[i] = {t, 0, 0, (c.mask & 0xF0) ? MTL_LOAD_CLEAR : MTL_LOAD_LOAD, MTL_STORE_STORE};
    pd.clear_color[i][0] = ((c.color >> 16) & 0xFF) / 255.0;
    pd.clear_color[i][1] = ((c.color >> 8) & 0xFF) / 255.0;
    pd.clear_color[i][2] = (c.color & 0xFF) / 255.0;
    pd.clear_color[i][3] = (c.color >> 24) / 255.0;
}

// Opens an encoder for a target description and resets the bindings. The caller must have ended
// the previous encoder. On failure ps.enc is null, which is what present tests before ending the
// last pass.
bool begin_pass(mtl_command_buffer* cb, mtl_texture* target, const uint32_t td[TD_WORDS], const clear_values& c,
                pass_state& ps) {
    memcpy(ps.target, td, sizeof ps.target);
    // A primary offset with no surface behind it falls back to the presentation target, as offset
    // 0 does.
    mtl_texture* c0 = td[TD_PRIMARY] ? direct_surface_texture(td[TD_PRIMARY]) : nullptr;
    const bool surface = c0 != nullptr;
    if (!c0) c0 = target;
    mtl_pass_desc pd{};
    color_attachment(pd, 0, c0, c);
    const uint32_t w = mtl_texture_width(c0), h = mtl_texture_height(c0);
    uint32_t n = 1;
    for (uint32_t k = TD_B; k <= TD_D; k++) {
        mtl_texture* t = td[k] ? direct_surface_texture(td[k]) : nullptr;
        // Stops at the first missing or differently sized target, so attachments stay contiguous
        // from 0: with B absent, C and D are not attached even if they exist.
        if (!t || mtl_texture_width(t) != w || mtl_texture_height(t) != h) break;
        color_attachment(pd, n++, t, c);
    }
    mtl_texture* depth = nullptr;
    if (surface) {
        depth = w && h ? zeta_for(td[TD_ZETA], w, h) : nullptr;
    } else if (*s_dobj.depth && mtl_texture_width(*s_dobj.depth) == w && mtl_texture_height(*s_dobj.depth) == h) {
        depth = *s_dobj.depth;
    }
    if (depth) {
        pd.depth = {depth, 0, 0, (c.mask & 1) ? MTL_LOAD_CLEAR : MTL_LOAD_LOAD, MTL_STORE_STORE};
        pd.stencil = {depth, 0, 0, (c.mask & 2) ? MTL_LOAD_CLEAR : MTL_LOAD_LOAD, MTL_STORE_STORE};
        pd.clear_depth = c.depth;
        pd.clear_stencil = c.stencil;
    }
    ps.enc = mtl_cb_render_encoder(cb, &pd);
    if (!ps.enc) return false;
    ps.width = w;
    ps.height = h;
    ps.format = mtl_texture_format(c0);
    ps.attachments = n;
    ps.depth = depth != nullptr;
    // Vertices sit at index 30, which leaves 0 for the matrix or vertex constants and 1 for the
    // fragment constants.
    if (ps.verts) mtl_re_set_vertex_buffer(ps.enc, ps.verts, 0, 30);
    // Fills every slot with the placeholders, so a fixed-function draw needs no texture binds and
    // the mirrors start out true for the comparisons in draw.
    for (uint32_t j = 0; j < 16; j++) {
        mtl_re_set_fragment_texture(ps.enc, s_dobj.null_tex, j);
        mtl_re_set_fragment_sampler(ps.enc, s_dobj.default_sampler, j);
        ps.ftex[j] = s_dobj.null_tex;
        ps.fsamp[j] = s_dobj.default_sampler;
    }
    for (uint32_t j = 0; j < 4; j++) {
        // Vertex textures occupy slots 16 to 19, while their samplers use 0 to 3.
        mtl_re_set_vertex_texture(ps.enc, s_dobj.null_tex, 16 + j);
        mtl_re_set_vertex_sampler(ps.enc, s_dobj.default_sampler, j);
        ps.vtex[j] = s_dobj.null_tex;
        ps.vsamp[j] = s_dobj.default_sampler;
    }
    mtl_re_set_viewport(ps.enc, {0, 0, (double)w, (double)h, 0, 1});
    return true;
}

// Packs the enable bit at 0, source at 1 to 12, destination at 13 to 24 and equation at 25 to 27.
// Source 0x302, destination 0x303 and equation 0x8006 give 0xC606605. Disabled blending yields 0
// whatever the factors, so such draws share a pipeline.
uint64_t blend_key(const direct_record& r) {
    if (!r.blend_enable) return 0;
    return 1 | (uint64_t)(r.blend_src & 0xFFF) << 1 | (uint64_t)(r.blend_dst & 0xFFF) << 13 |
           (uint64_t)(r.blend_eq & 7) << 25;
}

// Looks up the pipeline by linear search and builds it on a miss. Null makes the caller skip the
// draw. A failed build is not stored, so a later draw with the same key tries again.
mtl_pipeline* pipeline_for(const direct_record& r, const pass_state& ps) {
    // The casts through uint32_t keep a negative program index from sign-extending over the other
    // half of the word. The attachment count is at most 4, so it stays below the depth flag at bit
    // 40.
    const uint64_t key[3] = {(uint64_t)(uint32_t)r.vp | (uint64_t)(uint32_t)r.fp << 32,
                             blend_key(r) | (uint64_t)r.color_mask << 32,
                             (uint64_t)ps.format | (uint64_t)ps.attachments << 32 | (uint64_t)ps.depth << 40};
    for (uint32_t i = 0; i < s_pso_count; i++)
        if (memcmp(s_pso_cache[i].key, key, sizeof key) == 0) return s_pso_cache[i].pso;
    if (s_pso_count >= DIRECT_PSO_CACHE) {
        // Only raises the flag: the caches cannot be emptied here, since the records still to be
        // replayed hold indices into them. Present clears them after the frame.
        s_caches_full = true;
        return nullptr;
    }
    mtl_pipeline_desc pd{};
    mtl_function* ff_vs = nullptr;
    mtl_function* ff_fs = nullptr;
    // A negative vertex program index means fixed function. That pair is created here and released
    // after the build; cached functions belong to their caches, so ff_vs and ff_fs stay null for
    // them.
    if (r.vp < 0) {
        pd.vertex = ff_vs = mtl_library_new_function(s_dobj.shader_lib, "vs_main");
        pd.fragment = ff_fs = mtl_library_new_function(s_dobj.shader_lib, "fs_main");
    } else {
        pd.vertex = direct_vp_function(r.vp);
        pd.fragment = direct_fp_function(r.fp);
    }
    // Sixteen float4 attributes, 16 bytes apart, fill the 256-byte stride exactly; attribute 8,
    // for instance, starts at byte 128.
    for (uint32_t i = 0; i < 16; i++) pd.attributes[i] = {MTL_VF_FLOAT4, 16 * i, 30};
    pd.layout_stride[30] = DIRECT_VERTEX_BYTES;
    // A pipeline's depth and stencil formats must agree with the pass's attachments, which is why
    // the depth flag is part of the key.
    if (ps.depth) pd.depth_format = pd.stencil_format = MTL_PF_DEPTH32_FLOAT_STENCIL8;
    const uint32_t m = r.color_mask;
    // The mask has one bit per byte, in ARGB order: 0x01010101 writes all channels, 0x00010101
    // leaves alpha untouched.
    const uint32_t write = (m & 0x10000 ? (uint32_t)MTL_WRITE_RED : 0u) | (m & 0x100 ? (uint32_t)MTL_WRITE_GREEN : 0u) |
                           (m & 1 ? (uint32_t)MTL_WRITE_BLUE : 0u) | (m & 0x1000000 ? (uint32_t)MTL_WRITE_ALPHA : 0u);
    for (uint32_t i = 0; i < ps.attachments; i++) {
        mtl_color_attachment_desc& c = pd.color[i];
        c.format = ps.format;
        c.write_mask = write;
        if (r.blend_enable) {
            c.blending = true;
            c.src_rgb = c.src_alpha = eng_blend_factor(r.blend_src & 0xFFFF);
            c.dst_rgb = c.dst_alpha = eng_blend_factor(r.blend_dst & 0xFFFF);
            c.rgb_op = c.alpha_op = eng_blend_op(r.blend_eq & 0xFFFF);
        }
    }
    mtl_error err{};
    mtl_pipeline* p = mtl_device_new_pipeline(s_dobj.dev, &pd, &err);
    mtl_function_release(ff_vs);
    mtl_function_release(ff_fs);
    if (!p) {
        fprintf(stderr, "[RSX metal] pipeline state failed (vs %d, fs %d): %s\n", r.vp, r.fp, err.description);
        return nullptr;
    }
    s_pso_cache[s_pso_count++] = pso_entry{{key[0], key[1], key[2]}, p};
    return p;
}

// Issues only the binds that differ from the mirror, then updates it. Neither pointer may be null
// here; the caller substitutes the placeholders.
void bind_fragment(pass_state& ps, uint32_t j, mtl_texture* t, mtl_sampler* s) {
    if (ps.ftex[j] != t) mtl_re_set_fragment_texture(ps.enc, t, j);
    if (ps.fsamp[j] != s) mtl_re_set_fragment_sampler(ps.enc, s, j);
    ps.ftex[j] = t;
    ps.fsamp[j] = s;
}

// Encodes one draw into the open pass. Pipeline, cull, depth state, viewport and scissor are set
// each time; only textures and samplers are compared with the previous draw.
void draw(pass_state& ps, const direct_record& r) {
    mtl_pipeline* p = pipeline_for(r, ps);
    if (!p) return;
    mtl_render_encoder* e = ps.enc;
    mtl_re_set_pipeline(e, p);
    mtl_re_set_cull_mode(e, (mtl_cull_mode)r.cull);
    mtl_re_set_front_facing(e, (mtl_winding)r.winding);
    mtl_depth_stencil* ds = direct_depth_state(r.ds);
    mtl_re_set_depth_stencil(e, ds ? ds : s_dobj.ds_default);
    mtl_re_set_stencil_reference(e, r.stencil_ref);
    const double x = r.target[TD_VP_X], y = r.target[TD_VP_Y], w = r.target[TD_VP_W], h = r.target[TD_VP_H];
    // The sums are in double, so large offsets cannot wrap. In a 1280x720 pass, a viewport of
    // 640x360 at (640, 360) fits, while 1920x1080 does not and is replaced by the whole target.
    const bool fits = w >= 2 && h >= 2 && x + w <= ps.width + 0.5 && y + h <= ps.height + 0.5;
    const mtl_viewport v = fits ? mtl_viewport{x, y, w, h, 0, 1} : mtl_viewport{0, 0, (double)ps.width, (double)ps.height, 0, 1};
    mtl_re_set_viewport(e, v);
    // Metal requires the scissor to lie within the render target.
    mtl_scissor sc{(uint32_t)v.x, (uint32_t)v.y, (uint32_t)v.width, (uint32_t)v.height};
    if (sc.x + sc.width > ps.width) sc.width = ps.width - sc.x;
    if (sc.y + sc.height > ps.height) sc.height = ps.height - sc.y;
    mtl_re_set_scissor(e, sc);
    if (r.vp >= 0) {
        if (ps.consts) {
            mtl_re_set_vertex_buffer(e, ps.consts, r.vcb, 0);
            mtl_re_set_fragment_buffer(e, ps.consts, r.fcb, 1);
        }
        for (uint32_t j = 0; j < 16; j++) {
            // A surface view takes precedence over the texture cache, so a draw can sample what an
            // earlier pass rendered; the placeholder comes last.
            mtl_texture* t = r.views[j] >= 0 ? direct_view(r.views[j]) : nullptr;
            if (!t) t = direct_texture(r.ftex[j]);
            mtl_sampler* s = direct_sampler(r.fsamp[j]);
            bind_fragment(ps, j, t ? t : s_dobj.null_tex, s ? s : s_dobj.default_sampler);
        }
        for (uint32_t j = 0; j < 4; j++) {
            mtl_texture* t = direct_texture(r.vtex[j]);
            mtl_sampler* s = direct_sampler(r.vsamp[j]);
            if (!t) t = s_dobj.null_tex;
            if (!s) s = s_dobj.default_sampler;
            if (ps.vtex[j] != t) mtl_re_set_vertex_texture(e, t, 16 + j);
            if (ps.vsamp[j] != s) mtl_re_set_vertex_sampler(e, s, j);
            ps.vtex[j] = t;
            ps.vsamp[j] = s;
        }
    } else {
        // The matrix takes buffer index 0, where translated programs find their constants. Each of
        // those draws sets index 0 again, so the two kinds can alternate.
        mtl_re_set_vertex_bytes(e, r.matrix, sizeof r.matrix, 0);
    }
    mtl_re_draw(e, (mtl_primitive)r.primitive, r.first, r.count);
}

// Decides whether a draw can stay in the open pass. Viewport changes need no new pass because draw
// sets the viewport itself.
bool same_targets(const uint32_t a[TD_WORDS], const uint32_t b[TD_WORDS]) {
    return a[TD_PRIMARY] == b[TD_PRIMARY] && a[TD_B] == b[TD_B] && a[TD_C] == b[TD_C] && a[TD_D] == b[TD_D];
}

// The probe argument is a flag, not an object. The slot is released last because
// direct_replay_stop takes the released slots as proof that the handlers are done.
void visible_done(void* probe, mtl_command_buffer* cb) {
    if (probe) {
        const mtl_error* err = mtl_cb_error(cb);
        fprintf(stderr, "[probe] Visible command buffer status=%ld error=%s\n", (long)mtl_cb_status_of(cb),
                err ? err->description : "none");
    }
    s_inflight.release();
}

// The centre pixel of a BGRA8 target as 0xAARRGGBB.
uint32_t center_of(mtl_texture* t) {
    uint8_t px[4] = {};
    // The region is a single pixel, hence 4 bytes per row and per image. Bytes 10 20 30 FF (hex)
    // become 0xFF302010.
    mtl_texture_get_bytes(t, px, 4, 4, {{mtl_texture_width(t) / 2, mtl_texture_height(t) / 2, 0}, {1, 1, 1}}, 0, 0);
    return uint32_t(px[3]) << 24 | uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0];
}

}  // namespace

void rsx_metal_direct_present(void) {
    if (!s_direct_on) return;
    const bool headless = s_dobj.headless != 0;
    // Blocks while three visible frames are in flight. The slot taken here must be released
    // exactly once: by the completion handler, or on the paths below that never commit a buffer.
    if (!headless) s_inflight.acquire();
    mtl_drawable* drawable = nullptr;
    mtl_texture* target = s_dobj.offscreen;
    if (!headless) {
        drawable = mtl_layer_next_drawable(s_dobj.layer);
        target = drawable ? mtl_drawable_texture(drawable) : nullptr;
        if (!target) {
            if (s_dobj.probe) fprintf(stderr, "[probe] CAMetalLayer returned no drawable\n");
            if (drawable) mtl_drawable_release(drawable);
            s_inflight.release();
            return;
        }
    }
    // Leading clears of the presentation target fold into the first pass;
    // its colour is the last of them that cleared colour.
    clear_values first{0xF3, s_clear_argb, 1.0f, 0};
    uint32_t at = 0;
    // Folding stops at the first draw or surface clear. A clear to red with depth 1.0 followed by
    // a depth-only clear to 0.5 opens the pass with red and 0.5.
    for (; at < s_rec_count && s_records[at].kind == 1 && s_records[at].target[TD_PRIMARY] == 0; at++) {
        const direct_record& r = s_records[at];
        if (r.clear_mask & 1) first.depth = r.clear_depth;
        if (r.clear_mask & 2) first.stencil = r.clear_stencil;
        if (r.clear_mask & 0xF0) first.color = r.clear_color;
    }
    pass_state ps{};
    // Each present makes its own buffers, since recording restarts at vertex 0 while the GPU may
    // still read this frame. 1000 vertices take 256,000 bytes.
    if (s_vert_count) {
        ps.verts = mtl_device_new_buffer(s_dobj.dev, mtl_buffer_contents(s_dobj.verts),
                                         (size_t)s_vert_count * DIRECT_VERTEX_BYTES, MTL_STORAGE_SHARED);
    }
    if (s_cb_used) ps.consts = mtl_device_new_buffer(s_dobj.dev, s_cb, s_cb_used, MTL_STORAGE_SHARED);
    mtl_command_buffer* cb = mtl_queue_command_buffer(s_dobj.queue);
    const uint32_t zero[TD_WORDS] = {};
    // The first pass opens even when nothing was recorded, so an empty frame still shows the clear
    // colour.
    bool open = cb && begin_pass(cb, target, zero, first, ps);
    for (; open && at < s_rec_count; at++) {
        const direct_record& r = s_records[at];
        if (r.kind == 1) {
            // A clear needs a fresh pass even on unchanged targets, as it is carried out by load
            // actions.
            mtl_re_end(ps.enc);
            ps.enc = nullptr;
            open = begin_pass(cb, target, r.target, {r.clear_mask, r.clear_color, r.clear_depth, r.clear_stencil}, ps);
            continue;
        }
        if (!same_targets(r.target, ps.target)) {
            mtl_re_end(ps.enc);
            ps.enc = nullptr;
            // Mask 0 loads the existing contents, so returning to a target continues on what was
            // drawn there.
            open = begin_pass(cb, target, r.target, {0, 0, 1.0f, 0}, ps);
            if (!open) break;
        }
        draw(ps, r);
    }
    if (ps.enc) mtl_re_end(ps.enc);
    if (cb) {
        if (drawable) mtl_cb_present_drawable(cb, drawable);
        if (headless) {
            mtl_cb_commit(cb);
            // The wait lets the centre pixel be read at the end of this function.
            mtl_cb_wait_until_completed(cb);
        } else {
            mtl_cb_add_completed_handler(cb, visible_done, s_dobj.probe ? (void*)1 : nullptr);
            mtl_cb_commit(cb);
        }
        mtl_cb_release(cb);
    } else if (!headless) {
        // No command buffer means no completion handler, so the slot is returned here.
        s_inflight.release();
    }
    if (drawable) mtl_drawable_release(drawable);
    mtl_buffer_release(ps.verts);
    mtl_buffer_release(ps.consts);
    if (s_dropped_records) {
        fprintf(stderr, "[RSX metal] dropped %u record(s) this frame (cap %d records / %u verts)\n",
                s_dropped_records, (int)DIRECT_MAX_RECORDS, DIRECT_MAX_VERTS);
        s_dropped_records = 0;
    }
    s_rec_count = s_vert_count = 0;
    s_cb_used = 0;
    s_last_guest_draws = s_guest_draws;
    s_guest_draws = 0;
    // Runs after the record count is zeroed, when no record refers to a cache index any more.
    if (s_caches_full) {
        uint32_t c[7];
        direct_cache_counts(c);
        fprintf(stderr, "[RSX metal] cache full (%u VP, %u FP, %u PSO, %u textures, %u surface views); cleared\n",
                c[0], c[1], c[2], c[3], c[6]);
        direct_clear_caches();
    }
    if (headless && s_dobj.offscreen) s_last_present_bgra = center_of(s_dobj.offscreen);
}

// Must accompany the clearing of the program caches: once index 5 is reused for another program,
// an old key would match and return the wrong pipeline.
void direct_release_pipelines(void) {
    for (uint32_t i = 0; i < s_pso_count; i++) mtl_pipeline_release(s_pso_cache[i].pso);
    s_pso_count = 0;
}

void direct_replay_stop(void) {
    // Holding all three slots proves that every visible frame has completed. They are handed back
    // so a later start can present again. Call it on the presenting thread, with no present under
    // way.
    for (int k = 0; k < 3; k++) s_inflight.acquire();
    for (int k = 0; k < 3; k++) s_inflight.release();
    for (uint32_t i = 0; i < s_zeta_count; i++) mtl_texture_release(s_zeta[i].tex);
    s_zeta_count = 0;
}

uint32_t direct_pso_count(void) { return s_pso_count; }
uint32_t direct_zeta_count(void) { return s_zeta_count; }
uint32_t rsx_metal_direct_last_present_bgra(void) { return s_last_present_bgra; }
