// The register-file draw engine: the RSX methods the walker routes here land
// in the embedded register file, whose sinks record batches and turn them
// into work for the backend's operations table. Off without a table.
// The frame clock thread owns the engine: it walks the FIFO into it and
// presents. The graphics library's notes from guest threads (display
// buffers, direct flips) wait in a mailbox that the owner takes in before
// it reads them; the enable rule answers any thread.
#include "runtime/rsx/metal/rsx_draw_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/switches.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_draw_batch.h"
#include "runtime/rsx/rsx_draw_coherence.h"
#include "runtime/rsx/rsx_draw_passdump.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_draw_program.h"
#include "runtime/rsx/rsx_draw_topology.h"
#include "runtime/rsx/rsx_vp_translate.h"
#include "runtime/rsx/rsx_draw_surface.h"
#include "runtime/rsx/rsx_draw_textures.h"
#include "runtime/rsx/rsx_engine_backend.h"
#include "runtime/rsx/rsx_fp_format.h"

namespace {

// Buffer ids are cut down with `& 7` in several places and each slot owns one bit of
// eng_notes::changed, so a new count has to be changed together with those masks and fit in 32
// bits.
constexpr uint32_t ENG_DISPLAY_BUFFERS = 8;
// The vertex constants, 16 bytes each, followed by two more vectors that draw_batch fills: the
// position scale at index RSX_DSP_CONSTANTS and the position offset right after it.
constexpr uint32_t ENG_VP_BLOCK_BYTES = (RSX_DSP_CONSTANTS + 2) * 16;

// `valid` is 0 for a buffer noted with a zero width or height. eng_present matches a surface by
// location and offset alone; pitch and size take no part in it.
struct eng_display_buffer {
    uint32_t valid, location, offset, pitch, width, height;
};

// reset_engine clears this with memset, so members must stay plain data. It owns vp_block and
// fp_block, which have to be freed before the reset wipes the pointers.
struct engine {
    const rsx_engine_backend* ops; // kept across shutdown
    uint32_t initialised;
    uint32_t default_width, default_height;
    rsx_dispatch regs;
    // The owner's copy, written by take_notes alone; guest threads write the one in s_notes.
    eng_display_buffer display[ENG_DISPLAY_BUFFERS];
    uint32_t display_buffer;
    uint32_t frame;
    // `draws` counts batches drawn with guest shaders since the last present, and `last_draws`
    // keeps the total of the last presented frame.
    uint32_t draws, last_draws;
    int selected;
    // Steps once for each draw that changed vp_block, even when both the constants and the
    // viewport vectors moved.
    uint32_t vp_cb_serial;
    float* vp_block;
    // The register file's constants_write_count when vp_block was last filled; a different count
    // means the constants must be copied again.
    uint32_t saved_constants_count;
    float saved_posscale[4], saved_posoffset[4];
    // Both are 0 after a reset, which makes the first draw fill the whole vertex block whatever
    // the saved values hold.
    uint8_t constants_valid, viewport_valid;
    uint8_t* fp_block;
    uint32_t fp_block_capacity;
};

engine g;

// The enable rule's answers: the forced value of the switch (read once) and
// the first answer given while a table was set.
enum : int { ENG_FORCE_UNREAD = -2, ENG_FORCE_NONE = -1, ENG_FORCE_OFF = 0, ENG_FORCE_ON = 1 };
std::atomic<int> s_forced{ENG_FORCE_UNREAD};
std::atomic<int> s_cached{-1};
std::atomic<uint32_t> s_default_on{0};
// Mirrors whether g.ops is set, so that rsx_draw_engine_enabled can answer on any thread without
// reading `g`, which belongs to the owner.
std::atomic<uint32_t> s_table_set{0};

// The notes of guest threads for the owner: display buffers by slot and the
// buffer of the last direct flip. Held only to copy a few words, so a guest
// never waits for a frame the owner records or presents.
struct eng_notes {
    std::mutex mu;
    eng_display_buffer display[ENG_DISPLAY_BUFFERS];
    uint32_t changed;  // slots of display[] not yet taken in
    uint32_t flip;
    uint32_t flip_noted;
};
eng_notes s_notes;
// Lets the owner skip the lock when nothing waits. It is raised and lowered with s_notes.mu held,
// so a note cannot slip in between the copy and the lowering and be lost.
std::atomic<uint32_t> s_notes_due{0};

// The owner takes the waiting notes into the engine.
void take_notes(void) {
    // A note that arrives just after this test is not lost, since the flag stays up until the next
    // call.
    if (!s_notes_due.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lk(s_notes.mu);
    // A slot noted several times since the last call holds just its latest values; the earlier
    // ones are never seen by the owner.
    for (uint32_t i = 0; i < ENG_DISPLAY_BUFFERS; i++)
        if (s_notes.changed & (1u << i)) g.display[i] = s_notes.display[i];
    if (s_notes.flip_noted) g.display_buffer = s_notes.flip;
    s_notes.changed = s_notes.flip_noted = 0;
    s_notes_due.store(0, std::memory_order_relaxed);
}

// Run at shutdown so that notes meant for the old engine do not reach the next one. The slots keep
// their old values, but with their bits in `changed` down they are not copied.
void clear_notes(void) {
    std::lock_guard<std::mutex> lk(s_notes.mu);
    s_notes.changed = s_notes.flip_noted = 0;
    s_notes_due.store(0, std::memory_order_relaxed);
}

// Keeps the operations table, so rsx_draw_engine_init can follow a shutdown without the backend
// being set again.
void reset_engine(void) {
    const rsx_engine_backend* ops = g.ops;
    memset(&g, 0, sizeof g);
    g.ops = ops;
}

// Lives outside `g`, so the hook survives a shutdown.
eng_readback_scaled_fn s_readback_scaled;

// Gives the value before the step: with the counter at 7 the written targets get 7 and the counter
// moves to 8, so whatever reads it afterwards gets a later generation than the targets hold.
uint64_t take_gen(void) { return __atomic_fetch_add(&g_guest_gen, 1, __ATOMIC_RELAXED); }

// Splits a depth-stencil clear word. Format 1 holds 16 bits of depth and no stencil; otherwise the
// upper 24 bits are depth and the low 8 stencil, so 0xFFFFFF05 gives depth 1.0 and stencil 5. A
// word that is zero as a whole gives depth 1.0, not 0.0.
float depth_of(uint32_t v, uint32_t depth_format, uint32_t* stencil) {
    *stencil = 0;
    if (v == 0) return 1.0f;
    if (depth_format == 1) return float(v & 0xFFFF) / 65535.0f;
    *stencil = v & 0xFF;
    return float(v >> 8) / 16777215.0f;
}

// Clears the bound targets straight through the backend, apart from the batch path. Bits 0xF0 of
// the mask select colour, bit 0 depth and bit 1 stencil. With no current colour target nothing is
// cleared, the depth buffer included.
void sink_clear(void*, rsx_dispatch* d, uint32_t mask) {
    if (!g.initialised) return;
    int targets[4];
    const uint32_t n = eng_current_target_set(d, targets);
    if (!n) return;
    const rsx_engine_backend* b = g.ops;
    if (pd_capturing()) {
        rsx_dsp_surface sf;
        rsx_dsp_get_surface(d, &sf);
        pd_note_clear(d, targets, n, eng_zdepth_get(sf.depth_main, sf.depth_offset, sf.clip_width, sf.clip_height));
    }
    if (mask & 0xF0) {
        const uint32_t c = rsx_dsp_clear_color(d);
        // The clear word has alpha in its top byte, then red, green and blue, while the backend
        // takes red first: 0xFF800000 becomes {0.502, 0, 0, 1}.
        const float rgba[4] = {float(c >> 16 & 0xFF) / 255.0f, float(c >> 8 & 0xFF) / 255.0f, float(c & 0xFF) / 255.0f,
                               float(c >> 24) / 255.0f};
        for (uint32_t i = 0; i < n; ++i) {
            eng_surface* e = eng_surface_rec(targets[i]);
            // A published portrait keeps its image: the surface moves on to a fresh target.
            if (eng_portrait_published(e->handle)) {
                // The fresh target needs none of the old pixels, because the clear below covers it
                // at once. It keeps the host size and format, so pipelines and viewports made for
                // the surface still fit.
                const uint32_t fresh = b->color_target_create(b->user, e->format, e->host_width, e->host_height, nullptr, 0);
                if (fresh) e->handle = fresh;
            }
            b->clear_color(b->user, e->handle, rgba);
        }
        // One serial and one generation for the whole set: targets cleared together count as
        // written at the same moment, with none newer than another.
        const uint64_t serial = eng_next_write_serial(), gen = take_gen();
        for (uint32_t i = 0; i < n; ++i) eng_surface_wrote(targets[i], serial, gen);
    }
    if (mask & 3) {
        rsx_dsp_surface sf;
        rsx_dsp_get_surface(d, &sf);
        const int zi = eng_zdepth_get(sf.depth_main, sf.depth_offset, sf.clip_width, sf.clip_height);
        eng_zdepth* z = eng_zdepth_rec(zi);
        // Without a depth buffer record there is nothing to clear; the colour part above has
        // already been done.
        if (!z) return;
        uint32_t stencil = 0;
        const float depth = depth_of(rsx_dsp_clear_zstencil(d), sf.depth_format, &stencil);
        b->clear_depth_stencil(b->user, z->handle, mask & 3, stencil, depth);
        // Keeps draw_batch from running its own first-use clear, which would overwrite the values
        // set here.
        z->initialised = 1;
        // A clear of stencil alone leaves the depth values standing, so neither `drawn` nor the
        // record of the last depth write moves.
        if (mask & 1) {
            // `drawn` says whether a draw has written depth since the last depth clear; draw_batch
            // raises it again.
            z->drawn = 0;
            eng_zdepth_wrote(zi, sf.depth_format, sf.depth_pitch, sf.clip_width, sf.clip_height);
        }
    }
}

void eng_present(uint32_t buffer);

// The engine primitive of an RSX primitive and whether it is drawn through
// generated triangle indices; 0 for an unknown primitive.
uint32_t engine_primitive(uint32_t p, int* candidate) {
    *candidate = p >= 5 && p <= 10;
    if (p == 1) return ENG_PRIM_POINTS;
    if (p == 2) return ENG_PRIM_LINES;
    if (p == 3 || p == 4) return ENG_PRIM_LINE_STRIP; // a line loop loses its closing segment
    // These all reach the backend as plain triangles. What sets them apart is the index list,
    // which the topology functions build from the RSX primitive, not from this answer.
    if (p >= 5 && p <= 10) return ENG_PRIM_TRIANGLES;
    return 0;
}

// Reads a register word as the bits of a float, so 0x3F800000 gives 1.0. The copy avoids reading
// an integer through a float pointer, which the language leaves undefined.
float u2f(uint32_t v) {
    float f;
    memcpy(&f, &v, 4);
    return f;
}

// Falls back to `dflt` for a register left at zero; nothing is multiplied here.
uint32_t scaled(uint32_t v, uint32_t dflt) { return v ? v : dflt; }

// The fragment program's constants of the draw being built.
rsx_fp_constant_block s_fp_constants;

// The diagnostic lists of fragment structural hashes, read once: up to 16
// comma-separated hexadecimal values each.
enum : uint32_t { ENG_LIST_SKIP, ENG_LIST_REGDUMP, ENG_LISTS };
constexpr uint32_t ENG_LIST_MAX = 16;

// `read` is set even when the switch is absent, so the environment is asked once for each list.
// `used` has meaning for the register dump alone.
struct fp_list {
    int read;
    uint32_t count;
    uint64_t hash[ENG_LIST_MAX];
    uint8_t used[ENG_LIST_MAX];
};

fp_list s_lists[ENG_LISTS];

fp_list* fp_list_get(uint32_t which) {
    fp_list* l = &s_lists[which];
    if (!l->read) {
        l->read = 1;
        const char* p =
            which == ENG_LIST_SKIP ? ps3_env_text("RSX_ENGINE_SKIP_FP") : ps3_env_text("RSX_ENGINE_REGDUMP_FP");
        // Stops at the first item that is not a hexadecimal number and at the first separator that
        // is not a comma: "12ab,7f" gives two hashes, "12ab;7f" only the first, and "12ab,,7f"
        // also only the first. Values past the sixteenth are ignored.
        while (p && *p && l->count < ENG_LIST_MAX) {
            char* end = nullptr;
            const uint64_t v = strtoull(p, &end, 16);
            if (end == p) break;
            l->hash[l->count++] = v;
            p = *end == ',' ? end + 1 : end;
            if (*end != ',') break;
        }
    }
    return l;
}

// Whether `hash` is listed; a listed hash of the register dump counts once.
bool eng_fp_listed(uint32_t which, uint64_t hash) {
    fp_list* l = fp_list_get(which);
    for (uint32_t i = 0; i < l->count; ++i) {
        if (l->hash[i] != hash) continue;
        if (which == ENG_LIST_SKIP) return true;
        // The dump prints the whole register file, so it is made for the first matching draw only,
        // while a skipped program has to match at every draw.
        if (l->used[i]) return false;
        l->used[i] = 1;
        return true;
    }
    return false;
}

void regdump(const rsx_dispatch* d, const eng_pipeline_entry* pipe) {
    fprintf(stderr, "[rsx regdump] fp %016llx pipe %u frame %u begin\n", (unsigned long long)pipe->fp_hash,
            pipe->handle, g.frame);
    // Registers holding zero are left out, and the index is printed as a byte offset, the form
    // used elsewhere here: regs[0x1D88 >> 2] appears as 0x1D88.
    for (uint32_t m = 0; m < RSX_DSP_REGS; ++m)
        if (d->regs[m]) fprintf(stderr, "[rsx regdump] 0x%04X = 0x%08X\n", m * 4, d->regs[m]);
    fprintf(stderr, "[rsx regdump] fp %016llx end\n", (unsigned long long)pipe->fp_hash);
}

ps3_cap s_cap_wpos;

// A draw whose fragment shader reads the window position.
void wpos_note(const rsx_dispatch* d, const eng_pipeline_entry* pipe, const eng_surface* first,
               const rsx_dsp_surface* sf, const float w[4]) {
    // Every guest draw that uses the window position comes through here, so the cap keeps the log
    // short.
    if (!ps3_cap_first(&s_cap_wpos, 8)) return;
    rsx_dsp_texture t[4];
    for (uint32_t u = 0; u < 4; ++u) rsx_dsp_get_texture(d, u, &t[u]);
    fprintf(stderr,
            "[RSX wpos] fp=%016llx tgt=%08x %ux%u(host %ux%u) aa=%ux%u win=%08x w=(%.4f,%.4f,%.2f,%.2f) tmask=%04x "
            "t0=%08x/%ux%u t2=%08x/%ux%u t3=%08x/%ux%u\n",
            (unsigned long long)pipe->fp_hash, first->offset, first->width, first->height, first->host_width,
            first->host_height, sf->sample_x, sf->sample_y, d->regs[0x1D88 >> 2], double(w[0]), double(w[1]),
            double(w[2]), double(w[3]), pipe->sampler_mask, t[0].offset, t[0].width, t[0].height, t[2].offset,
            t[2].width, t[2].height, t[3].offset, t[3].width, t[3].height);
}

// The draw sequence of one batch; every early return drops it silently.
void draw_batch(rsx_dispatch* d) {
    const rsx_engine_backend* b = g.ops;
    // 1. Immediate vertices stand alone.
    if (dc.immediate_count &&
        (dc.array_count || dc.index_count || dc.inline_bytes || d->inline_overflows != dc.overflow_at_begin))
        return;
    // 2. Primitive.
    int candidate = 0;
    const uint32_t prim = d->current_primitive;
    const uint32_t eprim = engine_primitive(prim, &candidate);
    if (!eprim) return;
    // Culling both faces leaves no triangle; points and lines are never culled.
    // The backend's cull modes have no such mode, so the batch ends here.
    if (eprim == ENG_PRIM_TRIANGLES && (d->regs[0x183C >> 2] & 1) && d->regs[0x1830 >> 2] == 0x408) return;
    // 3. Vertex program: from its start slot up to its end marker.
    const uint32_t vp_start = rsx_dsp_vp_start(d);
    // A start slot past 543 lies outside the 544-slot store. The pointer then falls back to slot 0
    // so that it stays valid, and the instruction count becomes 0, which selects the built-in
    // pair.
    const uint32_t* vp_words = d->transform_program + 4 * (vp_start <= 543 ? vp_start : 0);
    // The search for the end marker is held to the bytes left in the store: from slot 540 that is
    // 4 slots, or 64 bytes.
    const uint32_t vp_instrs = vp_start <= 543 ? rsx_vp_program_size_instrs(vp_words, (544 - vp_start) * 16) : 0;
    // 4. Fragment program, measured only over guest memory that is there.
    eng_fp_located fp;
    const int has_fp = eng_fragment_program(d, &fp);
    // 5. Guest shaders need both programs; otherwise the built-in pair.
    const bool guest = vp_instrs && has_fp;
    // Kept between draws, so with the built-in pair it still holds an older draw's values. That is
    // why eng_pipeline_get is given null in that case.
    static eng_shader_inputs in;
    // All sixteen vertex inputs, for the built-in pair; the lookup below narrows it for a guest
    // program. The layout is planned from this mask, so it must be final before that.
    uint32_t input_mask = 0xFFFF;
    if (guest) eng_vp_cache_lookup(vp_words, vp_instrs, &in.vp_hash, &input_mask);
    rsx_vertex_layout_plan layout;
    rsx_vertex_layout_plan_init(&layout, input_mask);
    // 6. Vertices and the draw count.
    dc_assemble(d, &layout, candidate);
    if (!dc.ok) return;
    uint32_t count = dc.vertex_count;
    uint32_t index_count = 0;
    int use_indices = 0;
    if (candidate) {
        if (prim == 5 && !dc.folded) {
            // This case is drawn straight from its vertices, so a trailing partial triangle has to
            // be cut off: 11 vertices give 9.
            count -= count % 3;
        } else {
            index_count = rsx_draw_engine_topology_index_count(prim, dc.vertex_count, dc.restarts, dc.restart_count);
            // Here `count` only serves the empty test below. The vertices an indexed draw fetches
            // are counted by dc.to_fetch in step 19.
            count = index_count;
            use_indices = 1;
        }
    }
    if (!count) return;
    // 7. State, targets, depth.
    eng_render_state rs;
    rsx_draw_engine_decode_render_state(d, &rs);
    int targets[4];
    const uint32_t n = eng_current_target_set(d, targets);
    if (!n) return;
    rsx_dsp_surface sf;
    rsx_dsp_get_surface(d, &sf);
    const eng_surface* first = eng_surface_rec(targets[0]);
    // Asks for a depth buffer at least as large as both the first target and the clip, since it is
    // bound together with that target: a 1280x720 target with a 1280x704 clip asks for 1280x720.
    const int zi = eng_zdepth_get(sf.depth_main, sf.depth_offset,
                                  first->width > sf.clip_width ? first->width : sf.clip_width,
                                  first->height > sf.clip_height ? first->height : sf.clip_height);
    eng_zdepth* z = eng_zdepth_rec(zi);
    // The pipeline's colour format is the targets' own: a target kept for a
    // rejected surface keeps its format when the format register moves.
    const uint32_t cfmt = first->format;
    // 8. Shader inputs.
    uint32_t fp_count = 0;
    if (guest) {
        eng_fp_meta meta;
        // Also fills s_fp_constants, which step 13 copies. With the built-in pair fp_count stays
        // 0, so constants left from an earlier draw are not used.
        if (!eng_fp_metadata(fp.program, fp.size, &meta, &s_fp_constants)) return;
        fp_count = s_fp_constants.count;
        in.vp = vp_words;
        in.vp_instrs = vp_instrs;
        in.fp = fp.program;
        in.fp_length = fp.size;
        in.fp_location = fp.in_main;
        in.fp_offset = rsx_dsp_fragment_program(d, nullptr);
        in.fp_hash = meta.hash;
        in.fp_constants = fp_count;
        in.shader_control = rsx_dsp_shader_control(d);
        in.srgb = rsx_fp_srgb_output_enabled(d->regs[0x1FEC >> 2], in.shader_control, rs.color_format) ? 1 : 0;
        in.vtex_mask = eng_vtex_mask();
        eng_shader_texture_inputs(d, b, &meta, &in);
    }
    // 9. Pipeline.
    const uint64_t key = guest ? eng_guest_pipeline_key(&in, &rs, &layout, cfmt, n)
                               : eng_builtin_pipeline_key(&rs, &layout, cfmt, n);
    const eng_pipeline_entry* pipe = eng_pipeline_get(b, key, guest ? &in : nullptr, &rs, &layout, cfmt, n);
    if (!pipe || !pipe->handle) return;
    // The test uses the hash kept in the pipeline entry, so a skipped program still gets its
    // pipeline built; just the draw is left out.
    if (guest && eng_fp_listed(ENG_LIST_SKIP, pipe->fp_hash)) return;
    // 10. Textures of the units the shaders sample.
    uint32_t tex[16] = {}, vtex[4] = {};
    eng_sampler_desc samplers[16] = {}, vsamplers[4] = {};
    uint32_t tex_mask = 0, vtex_mask = 0;
    if (!pipe->builtin) {
        tex_mask = sink_bind_textures(targets, n, zi, pipe->sampler_mask, tex, samplers);
        // All bits set is a refusal that drops the batch. It cannot be mistaken for a real mask,
        // as there are only 16 units.
        if (tex_mask == 0xFFFFFFFFu) return;
        vtex_mask = sink_bind_vertex_textures(eng_vtex_mask(), vtex, vsamplers);
    }
    // 11. Viewport constants.
    // w: the point size of register 0x1EE0 (1 when unset), for programs
    // that write none.
    const float point = u2f(d->regs[0x1EE0 >> 2]);
    // The comparison also turns a negative size or a NaN into 1. The scale and offset stand as
    // they are when the viewport was never set.
    float posscale[4] = {1, 1, 1, point > 0 ? point : 1.0f}, posoffset[4] = {0, 0, 0, 0};
    // The clip, within the target: a clip wider than the target it got (a
    // rejected surface keeps a smaller one) would ask the device for a
    // viewport past its limits and shrink what the guest drew onto it.
    const uint32_t cw = std::min(scaled(sf.clip_width, g.default_width), first->width);
    const uint32_t ch = std::min(scaled(sf.clip_height, g.default_height), first->height);
    rsx_dsp_viewport vp;
    rsx_dsp_get_viewport(d, &vp);
    // Tested on the raw words of x alone: when both are zero, the viewport counts as unset.
    if (vp.scale[0] || vp.offset[0]) {
        // The clip counts samples and the guest viewport counts pixels, hence the division. A clip
        // of 2560 with two samples across gives hw = 640, so a viewport scale of 640 and offset of
        // 640 become 1 and 0.
        const float hw = float(cw) / 2.0f / float(sf.sample_x), hh = float(ch) / 2.0f / float(sf.sample_y);
        posscale[0] = u2f(vp.scale[0]) / hw;
        // Window y grows downwards and clip-space y upwards, so y changes sign: with hh = 360, a
        // guest scale of -360 becomes +1.
        posscale[1] = -u2f(vp.scale[1]) / hh;
        posscale[2] = u2f(vp.scale[2]);
        posoffset[0] = (u2f(vp.offset[0]) - hw) / hw;
        posoffset[1] = -(u2f(vp.offset[1]) - hh) / hh;
        posoffset[2] = u2f(vp.offset[2]);
    }
    // 12. Vertex constant block.
    int copied = 0;
    // The constants are copied whole, and only after the guest wrote some; most of vp_block's
    // bytes lie here, and the two viewport vectors behind them are left alone.
    if (!g.constants_valid || g.saved_constants_count != d->constants_write_count) {
        memcpy(g.vp_block, d->transform_constants, sizeof d->transform_constants);
        g.saved_constants_count = d->constants_write_count;
        g.constants_valid = 1;
        copied = 1;
    }
    // Compares bits, not values, so a NaN equals itself and does not force a new serial at each
    // draw.
    if (!g.viewport_valid || memcmp(g.saved_posscale, posscale, 16) || memcmp(g.saved_posoffset, posoffset, 16)) {
        memcpy(g.saved_posscale, posscale, 16);
        memcpy(g.saved_posoffset, posoffset, 16);
        memcpy(g.vp_block + 4 * RSX_DSP_CONSTANTS, posscale, 16);
        memcpy(g.vp_block + 4 * (RSX_DSP_CONSTANTS + 1), posoffset, 16);
        g.viewport_valid = 1;
        g.vp_cb_serial++;
    } else if (copied || g.vp_cb_serial == 0) {
        g.vp_cb_serial++;
    }
    // 13. Fragment constant block: the program's constants, then the alpha
    // and window vectors.
    const uint32_t slots = fp_count > 1 ? fp_count : 1;
    const uint32_t fp_bytes = slots * 16 + 32;
    if (g.fp_block_capacity < fp_bytes) {
        // On failure the old block and its capacity remain valid, so only this batch is lost. The
        // block grows to the largest program seen and is freed at shutdown.
        void* mem = realloc(g.fp_block, fp_bytes);
        if (!mem) return;
        g.fp_block = static_cast<uint8_t*>(mem);
        g.fp_block_capacity = fp_bytes;
    }
    // Clears what an earlier, different program left, including the single slot kept when there
    // are no constants.
    memset(g.fp_block, 0, fp_bytes);
    memcpy(g.fp_block, s_fp_constants.v, size_t(fp_count) * 16);
    float wv[4];
    {
        const float alpha[4] = {rsx_fp_alpha_ref(rs.alpha_ref, rs.color_format), 0, 0, 0};
        memcpy(g.fp_block + 16 * slots, alpha, 16);
        const uint32_t win = d->regs[0x1D88 >> 2];
        const uint32_t origin = win >> 12 & 0xF, centre = win >> 16 & 0xF;
        const float c = centre == 1 ? -0.5f : 0.0f;
        // Takes host pixels back to guest pixels: a 1280-wide surface held at 2560 gives 0.5.
        const float rx = first->host_width && first->width ? float(first->width) / float(first->host_width) : 1.0f;
        const float ry = first->host_height && first->height ? float(first->height) / float(first->host_height) : 1.0f;
        wv[0] = rx / float(sf.sample_x);
        wv[1] = ry / float(sf.sample_y);
        if (origin == 1) wv[1] = -wv[1];
        // With origin 1 the y axis is flipped around the window height in the low 12 bits: a
        // register of 0x12D0 gives a y scale of -1 and an offset of 720 at one sample and no host
        // scaling, that is 720 - y. Centre 1 takes half a pixel off both axes.
        wv[2] = (origin == 1 ? float(win & 0xFFF) : 0.0f) + c;
        wv[3] = c;
        memcpy(g.fp_block + 16 * slots + 16, wv, 16);
    }
    if (guest) {
        if (pipe->uses_wpos) wpos_note(d, pipe, first, &sf, wv);
        if (eng_fp_listed(ENG_LIST_REGDUMP, pipe->fp_hash)) regdump(d, pipe);
    }
    // 14. A depth buffer is defined before its first use.
    pd_note_draw(d, targets, n, zi, &rs, pipe->handle, tex_mask);
    if (z && !z->initialised) {
        b->clear_depth_stencil(b->user, z->handle, 3, 0, 1.0f);
        z->initialised = 1;
    }
    // 15. Bind.
    uint32_t handles[4];
    for (uint32_t i = 0; i < n; ++i) handles[i] = eng_surface_rec(targets[i])->handle;
    b->bind_targets(b->user, handles, n, z ? z->handle : 0);
    b->bind_pipeline(b->user, pipe->handle);
    b->bind_vs_constants(b->user, g.vp_block, ENG_VP_BLOCK_BYTES);
    // Passes this draw's size, not the capacity, since bytes past it may belong to a larger
    // earlier program.
    b->bind_ps_constants(b->user, g.fp_block, fp_bytes);
    b->bind_textures(b->user, tex, samplers, tex_mask);
    b->bind_vertex_textures(b->user, vtex, vsamplers, vtex_mask);
    // 16. Viewport.
    const float sx = first->width && first->host_width ? float(first->host_width) / float(first->width) : 1.0f;
    const float sy = first->height && first->host_height ? float(first->host_height) / float(first->height) : 1.0f;
    b->set_viewport(b->user, 0, 0, sx * float(cw), sy * float(ch));
    // 17. Scissor.
    {
        const uint32_t h = d->regs[0x08C0 >> 2], v = d->regs[0x08C4 >> 2];
        const uint32_t fx = sf.sample_x, fy = sf.sample_y;
        uint32_t ox = 0, oy = 0, ex = first->width, ey = first->height;
        // Each register has the origin in its low half and the size in its high half. If either
        // size is zero the whole target stays open.
        if ((h >> 16) != 0 && (v >> 16) != 0 && fx && fy) {
            ox = fx * (h & 0xFFFF);
            oy = fy * (v & 0xFFFF);
            const uint32_t rx = ox + fx * (h >> 16), ry = oy + fy * (v >> 16);
            const uint32_t endx = rx < first->width ? rx : first->width, endy = ry < first->height ? ry : first->height;
            // An origin at or past the end gives an empty extent; a plain unsigned subtraction
            // would wrap to a huge one.
            ex = endx > ox ? endx - ox : 0;
            ey = endy > oy ? endy - oy : 0;
        }
        const uint32_t hw = first->host_width ? first->host_width : first->width;
        const uint32_t hh = first->host_height ? first->host_height : first->height;
        uint32_t x = uint32_t(float(ox) * sx + 0.5f), y = uint32_t(float(oy) * sy + 0.5f);
        uint32_t w = uint32_t(float(ex) * sx + 0.5f), hgt = uint32_t(float(ey) * sy + 0.5f);
        // Limits the origin first so that `hw - x` cannot wrap. The size needs its own limit
        // because both are rounded: at 1.5 times scale with a 1500-wide host, origin 1 and width
        // 999 become 2 and 1499, one pixel too far, and the width is cut to 1498.
        x = x < hw ? x : hw;
        y = y < hh ? y : hh;
        w = w < hw - x ? w : hw - x;
        hgt = hgt < hh - y ? hgt : hh - y;
        b->set_scissor(b->user, x, y, w, hgt);
    }
    // 18. Stencil reference and depth bounds.
    b->set_stencil_ref(b->user, d->regs[0x0334 >> 2] & 0xFF);
    // This slot of the table is optional; a backend without it draws with no bounds set.
    if (b->set_depth_bounds) b->set_depth_bounds(b->user, u2f(d->regs[0x0384 >> 2]), u2f(d->regs[0x0388 >> 2]));
    // 19. Draw.
    const uint32_t vcount = use_indices ? dc.to_fetch : count;
    const uint32_t stride = layout.stride;
    const uint64_t vbytes = uint64_t(vcount) * stride;
    // The indices follow the vertices in one allocation, from the next multiple of 256: 1000 bytes
    // of vertices put them at 1024. The sums are 64-bit so that they cannot wrap before the test
    // against the 32-bit size.
    const uint64_t vround = (vbytes + 255) & ~uint64_t(255);
    const uint64_t total = vround + (use_indices ? uint64_t(index_count) * 4 : 0);
    bool drawn = false;
    if (b->stage_alloc && b->draw_staged && total <= 0xFFFFFFFFull) {
        uint32_t off = 0;
        // No memory here is not an error: the batch then goes through the engine's own arrays
        // below. A failed decode does end it, as the same decode would be repeated there.
        if (uint8_t* mem = static_cast<uint8_t*>(b->stage_alloc(b->user, uint32_t(total), &off))) {
            if (!dc_decode_verts(&layout, mem)) return;
            if (use_indices)
                rsx_draw_engine_write_topology_indices(prim, dc.vertex_count, dc.restarts, dc.restart_count,
                                                       dc_remap_table(), reinterpret_cast<uint32_t*>(mem + vround));
            b->draw_staged(b->user, eprim, off, vcount, stride, use_indices ? off + uint32_t(vround) : 0,
                           use_indices ? index_count : 0);
            drawn = true;
        }
    }
    if (!drawn) {
        // The second way: vertices and indices are built in arrays owned by `dc` and handed over
        // as pointers.
        if (!dc_reserve_verts(vbytes) || !dc_decode_verts(&layout, dc.host_vertices)) return;
        if (use_indices) {
            if (!dc_reserve_indices(index_count)) return;
            rsx_draw_engine_write_topology_indices(prim, dc.vertex_count, dc.restarts, dc.restart_count,
                                                   dc_remap_table(), dc.host_indices);
        }
        b->draw(b->user, eprim, dc.host_vertices, vcount, stride, use_indices ? dc.host_indices : nullptr,
                use_indices ? index_count : 0);
    }
    // 20. Written targets.
    if (!pipe->builtin) g.draws++;
    // Marked after the draw was issued, so a batch dropped anywhere above leaves its targets'
    // write records as they were. With no colour channel written they are not marked at all.
    if (rs.color_mask) {
        const uint64_t serial = eng_next_write_serial(), gen = take_gen();
        for (uint32_t i = 0; i < n; ++i) {
            eng_surface_wrote(targets[i], serial, gen);
            eng_publish_portrait(targets[i]);
        }
    }
    // Depth reaches the buffer only when both the test and the write are on, so only then is it
    // recorded as written.
    if (z && rs.depth_test && rs.depth_write) {
        z->drawn = 1;
        eng_zdepth_wrote(zi, sf.depth_format, sf.depth_pitch, sf.clip_width, sf.clip_height);
    }
}

void sink_end(void*, rsx_dispatch* d) {
    if (!g.initialised || !dc.draw_calls || !dc.ok) return;
    draw_batch(d);
    // The end consumes the batch: another end, or ranges sent outside a
    // begin, draw nothing until the next begin.
    dc.ok = 0;
}

void sink_flip(void*, rsx_dispatch*, uint32_t buffer) {
    // Older notes are taken in first; otherwise a waiting guest flip would later replace the
    // buffer chosen by this one.
    take_notes();
    g.display_buffer = buffer & 7;
    eng_present(g.display_buffer);
}

// Shows the surface at the display buffer's location and offset, or else the first current target.
// With neither, nothing is presented, the frame number stays and the draw count runs on into the
// next present.
void eng_present(uint32_t buffer) {
    if (!g.initialised) return;
    // Refreshes the display slots for the lookup below. `buffer` came by value, so a flip noted by
    // now changes only which buffer a later rsx_draw_engine_present shows.
    take_notes();
    int sel = -1;
    if (buffer < ENG_DISPLAY_BUFFERS && g.display[buffer].valid) {
        const eng_display_buffer& db = g.display[buffer];
        for (uint32_t i = 0; i < eng_surface_count(); ++i) {
            const eng_surface* e = eng_surface_rec(int(i));
            // The first match wins, and its size is not compared with the buffer's.
            if (e->handle && e->location == db.location && e->offset == db.offset) {
                sel = int(i);
                break;
            }
        }
    }
    if (sel < 0) {
        int targets[4];
        if (eng_current_target_set(&g.regs, targets)) sel = targets[0];
    }
    if (sel < 0) return;
    const eng_surface* e = eng_surface_rec(sel);
    const uint32_t f = g.frame;
    static int s_frame_dump = -1;
    // The switch is read at the first present only; -1 stands for not yet read.
    if (s_frame_dump < 0) s_frame_dump = ps3_env_text("KESTRUNE_METAL_FRAME_DUMP") != nullptr;
    if (s_frame_dump && f % 120 == 0) {
        int targets[4];
        const uint32_t current = eng_current_target_set(&g.regs, targets) ? uint32_t(targets[0]) : 0xFFFFFFFFu;
        fprintf(stderr, "[rsx capture] frame=%u buffer=%u selected=%u current=%u draws=%u surfaces=%u\n", f, buffer,
                uint32_t(sel), current, g.draws, eng_surface_count());
        for (uint32_t i = 0; i < eng_surface_count(); ++i) {
            const eng_surface* s = eng_surface_rec(int(i));
            fprintf(stderr, "[rsx capture] surface %u loc=%u offset=%08X size=%ux%u handle=%u\n", i, s->location,
                    s->offset, s->width, s->height, s->handle);
        }
    }
    if (f == 30 || f == 60 || f == 90 || f == 120 || f == 150 || (f && f % 900 == 0))
        fprintf(stderr, "[scanout] frame=%u flip=%u target=%08x draws=%u\n", f, buffer, e->offset, g.draws);
    // Comes before the counters move, so that the dump sees the frame number and draw count of the
    // frame being shown.
    pd_present(sel, g.frame, g.draws);
    g.selected = sel;
    g.ops->present(g.ops->user, e->handle);
    g.frame++;
    eng_textures_set_frame(g.frame);
    // Moved aside before the reset, so rsx_draw_engine_guest_draws answers for a complete frame
    // while the next one is being counted.
    g.last_draws = g.draws;
    g.draws = 0;
}

// Filled by position, so the order must follow the members of rsx_dispatch_sinks. The null first
// entry is the user pointer, which the sinks defined here ignore.
const rsx_dispatch_sinks k_sinks = {
    nullptr,
    sink_clear,
    dc_sink_begin,
    sink_end,
    dc_sink_draw_arrays,
    dc_sink_draw_index,
    dc_sink_inline_array,
    sink_flip,
    dc_sink_immediate_vertex,
};

} // namespace

// A null table makes rsx_draw_engine_enabled answer 0 from then on, but an answer already
// remembered comes back when a table is set again.
void rsx_draw_engine_set_backend(const rsx_engine_backend* ops) {
    g.ops = ops;
    s_table_set.store(ops ? 1 : 0, std::memory_order_release);
}

// Has an effect only before the first answer given with a table; after that the remembered answer
// stands.
void rsx_draw_engine_set_default(uint32_t on) { s_default_on.store(on ? 1 : 0, std::memory_order_relaxed); }

int rsx_draw_engine_enabled(void) {
    int forced = s_forced.load(std::memory_order_acquire);
    if (forced == ENG_FORCE_UNREAD) {
        const char* v = ps3_env_text("KESTRUNE_RSX_ENGINE");
        // "dispatch" forces the engine on, any other text forces it off, and an absent or empty
        // switch leaves the choice to the default.
        const int read = !v || !*v ? ENG_FORCE_NONE : strcmp(v, "dispatch") == 0 ? ENG_FORCE_ON : ENG_FORCE_OFF;
        // Several threads may get here together; the first to store wins and the others load its
        // value, so all of them agree.
        s_forced.compare_exchange_strong(forced, read, std::memory_order_acq_rel);
        forced = s_forced.load(std::memory_order_acquire);
    }
    // Returns before the cache is touched, so a question asked before the backend is set does not
    // fix the answer at 0.
    if (!s_table_set.load(std::memory_order_acquire)) return 0;
    int cached = s_cached.load(std::memory_order_acquire);
    if (cached < 0) {
        const int answer = forced == ENG_FORCE_NONE ? int(s_default_on.load(std::memory_order_relaxed)) : forced;
        s_cached.compare_exchange_strong(cached, answer, std::memory_order_acq_rel);
        cached = s_cached.load(std::memory_order_acquire);
    }
    return cached;
}

// Returns 0 on success and -1 without a table, memory or a working backend. A zero size means
// 1280x720.
int rsx_draw_engine_init(uint32_t width, uint32_t height) {
    if (!g.ops) return -1;
    g.default_width = width ? width : 1280;
    g.default_height = height ? height : 720;
    g.vp_block = static_cast<float*>(calloc(1, ENG_VP_BLOCK_BYTES));
    if (!g.vp_block) return -1;
    if (g.ops->init && g.ops->init(g.ops->user, g.default_width, g.default_height) != 0) {
        // Undone so that a failed start leaves no block behind and can be tried again.
        free(g.vp_block);
        g.vp_block = nullptr;
        return -1;
    }
    rsx_dispatch_init(&g.regs, &k_sinks);
    eng_surfaces_start(g.ops, g.default_width, g.default_height);
    eng_textures_start(g.ops, &g.regs);
    pd_start(g.ops);
    eng_coherence_start(g.ops);
    // After a reset this would be 0, a real surface index; -1 says that nothing has been presented
    // yet.
    g.selected = -1;
    g.initialised = 1;
    cellGcm_replay_display_buffers_to_engine(0, 0, 0, 0, 0, 0, 0, 0);
    fprintf(stderr, "[rsx engine] register-file draw engine up (%ux%u)\n", g.default_width, g.default_height);
    return 0;
}

void rsx_draw_engine_shutdown(void) {
    if (!g.ops) return;
    const rsx_engine_backend* b = g.ops;
    // The GPU has to be done with the pipelines, textures and surfaces before they are released
    // below.
    if (g.initialised && b->submit_and_wait) b->submit_and_wait(b->user, ENG_SUBMIT_SHUTDOWN);
    if (g.initialised) {
        pd_stop();
        eng_pipelines_release_all(b);
        eng_textures_release_all();
        eng_surfaces_release_all();
        eng_coherence_stop();
    }
    // The backend closes last among these, because the releases above still work through its
    // table.
    if (g.initialised && b->shutdown) b->shutdown(b->user);
    dc_free();
    free(g.vp_block);
    free(g.fp_block);
    reset_engine();
    clear_notes();
}

void rsx_draw_engine_method(uint32_t key, uint32_t value) {
    if (!g.initialised) return;
    // Below 0xE000 the upper bits, which carry the subchannel, are dropped: 0x3D88 becomes 0x1D88.
    // Keys from 0xE000 up keep them, since they are part of the method there. Both masks clear the
    // two lowest bits.
    rsx_dispatch_method(&g.regs, key < 0xE000 ? key & 0x1FFC : key & 0xFFFC, value);
}

void rsx_draw_engine_flush(void) {
    // The slot is optional: a backend without it has nothing to wait for.
    if (g.initialised && g.ops->submit_and_wait) g.ops->submit_and_wait(g.ops->user, ENG_SUBMIT_FLUSH);
}

uint32_t rsx_draw_engine_vp_cb_serial(void) { return g.vp_cb_serial; }

// Only leaves a note, so it can be called from a guest thread; nothing is shown until the owner
// presents. Of several flips noted in between, the last one counts.
void rsx_draw_engine_note_flip(uint32_t id) {
    std::lock_guard<std::mutex> lk(s_notes.mu);
    s_notes.flip = id & 7;
    s_notes.flip_noted = 1;
    s_notes_due.store(1, std::memory_order_release);
}

void rsx_draw_engine_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                        uint32_t width, uint32_t height) {
    if (id >= ENG_DISPLAY_BUFFERS) return;
    std::lock_guard<std::mutex> lk(s_notes.mu);
    // A zero width or height stores the slot as invalid, which is how a buffer is withdrawn.
    s_notes.display[id] = eng_display_buffer{width && height ? 1u : 0u, location, offset, pitch, width, height};
    s_notes.changed |= 1u << id;
    s_notes_due.store(1, std::memory_order_release);
}

void rsx_draw_engine_present(void) {
    take_notes();
    eng_present(g.display_buffer);
}

void rsx_draw_engine_present_buffer(uint32_t buffer) {
    // Taken in before the assignment, so that a waiting flip note cannot override the buffer asked
    // for here.
    take_notes();
    g.display_buffer = buffer & 7;
    eng_present(g.display_buffer);
}

uint32_t rsx_draw_engine_guest_draws(void) { return g.last_draws; }

void rsx_draw_engine_set_readback_scaled(eng_readback_scaled_fn fn) { s_readback_scaled = fn; }

eng_readback_scaled_fn rsx_draw_engine_readback_scaled(void) { return s_readback_scaled; }

// Reads the middle pixel of the surface last presented. 0 stands for failure as well, so a fully
// transparent black pixel looks the same to the caller.
uint32_t rsx_draw_engine_readback_center(void) {
    if (!g.initialised || !g.ops->readback) return 0;
    const eng_surface* e = eng_surface_rec(g.selected);
    if (!e || !e->handle || e->format != ENG_FMT_RGBA8 || !e->width || !e->height) return 0;
    uint8_t px[4] = {};
    const uint32_t x = e->width / 2, y = e->height / 2;
    // A surface held at another size than the guest's goes through the hook, which gets both sizes
    // and guest coordinates; without a hook the answer is 0.
    if (e->host_width != e->width || e->host_height != e->height) {
        if (!s_readback_scaled ||
            s_readback_scaled(e->handle, e->host_width, e->host_height, e->width, e->height, x, y, 1, 1, px, 4) != 0)
            return 0;
    } else {
        // The recorded draws have to finish first, or the pixel could predate them.
        if (g.ops->submit_and_wait) g.ops->submit_and_wait(g.ops->user, ENG_SUBMIT_FLUSH);
        g.ops->readback(g.ops->user, e->handle, x, y, 1, 1, px, 4);
    }
    // Turns the bytes from red-first order into a word with alpha on top: 11 22 33 FF in memory
    // becomes 0xFF112233.
    return uint32_t(px[3]) << 24 | uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
}

// The texture-upload hook and the prompt generation: set on the main thread
// before the frame clock starts, read at uploads.
static std::atomic<rsx_tex_override_fn> s_tex_override{nullptr};
// Kept outside `g`, so an engine shutdown does not set the count back.
static std::atomic<uint32_t> s_prompt_gen{1};

void rsx_draw_engine_set_tex_override(rsx_tex_override_fn hook) { s_tex_override.store(hook); }

rsx_tex_override_fn rsx_draw_engine_tex_override(void) { return s_tex_override.load(); }

void rsx_draw_engine_bump_prompt_gen(void) { s_prompt_gen.fetch_add(1); }

uint32_t rsx_draw_engine_prompt_gen(void) { return s_prompt_gen.load(); }
