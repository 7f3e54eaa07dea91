// The register-file draw engine: the RSX methods the walker routes here land
// in the embedded register file, whose sinks record batches and turn them
// into work for the backend's operations table. Off without a table.
// Frame clock thread only.
#include "runtime/rsx/metal/rsx_draw_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_draw_batch.h"
#include "runtime/rsx/rsx_draw_passdump.h"
#include "runtime/rsx/rsx_draw_surface.h"
#include "runtime/rsx/rsx_engine_backend.h"

namespace {

constexpr uint32_t ENG_DISPLAY_BUFFERS = 8;
constexpr uint32_t ENG_VP_BLOCK_BYTES = (RSX_DSP_CONSTANTS + 2) * 16;

struct eng_display_buffer {
    uint32_t valid, location, offset, pitch, width, height;
};

struct engine {
    const rsx_engine_backend* ops; // kept across shutdown
    uint32_t initialised;
    uint32_t default_on;
    uint32_t default_width, default_height;
    rsx_dispatch regs;
    eng_display_buffer display[ENG_DISPLAY_BUFFERS];
    uint32_t display_buffer;
    uint32_t frame;
    uint32_t draws, last_draws;
    int selected;
    uint32_t vp_cb_serial;
    float* vp_block;
};

engine g;

// The enable rule's answers: the forced value of the switch (read once) and
// the first answer given while a table was set.
enum : int { ENG_FORCE_UNREAD = -2, ENG_FORCE_NONE = -1, ENG_FORCE_OFF = 0, ENG_FORCE_ON = 1 };
int s_forced = ENG_FORCE_UNREAD;
int s_cached = -1;
uint8_t s_texhash_full_always;

void reset_engine(void) {
    const rsx_engine_backend* ops = g.ops;
    memset(&g, 0, sizeof g);
    g.ops = ops;
}

eng_readback_scaled_fn s_readback_scaled;

uint64_t take_gen(void) { return __atomic_fetch_add(&g_guest_gen, 1, __ATOMIC_RELAXED); }

float depth_of(uint32_t v, uint32_t depth_format, uint32_t* stencil) {
    *stencil = 0;
    if (v == 0) return 1.0f;
    if (depth_format == 1) return float(v & 0xFFFF) / 65535.0f;
    *stencil = v & 0xFF;
    return float(v >> 8) / 16777215.0f;
}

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
        const float rgba[4] = {float(c >> 16 & 0xFF) / 255.0f, float(c >> 8 & 0xFF) / 255.0f, float(c & 0xFF) / 255.0f,
                               float(c >> 24) / 255.0f};
        for (uint32_t i = 0; i < n; ++i) {
            eng_surface* e = eng_surface_rec(targets[i]);
            // A published portrait keeps its image: the surface moves on to a fresh target.
            if (eng_portrait_published(e->handle)) {
                const uint32_t fresh = b->color_target_create(b->user, e->format, e->host_width, e->host_height, nullptr, 0);
                if (fresh) e->handle = fresh;
            }
            b->clear_color(b->user, e->handle, rgba);
        }
        const uint64_t serial = eng_next_write_serial(), gen = take_gen();
        for (uint32_t i = 0; i < n; ++i) eng_surface_wrote(targets[i], serial, gen);
    }
    if (mask & 3) {
        rsx_dsp_surface sf;
        rsx_dsp_get_surface(d, &sf);
        const int zi = eng_zdepth_get(sf.depth_main, sf.depth_offset, sf.clip_width, sf.clip_height);
        eng_zdepth* z = eng_zdepth_rec(zi);
        if (!z) return;
        uint32_t stencil = 0;
        const float depth = depth_of(rsx_dsp_clear_zstencil(d), sf.depth_format, &stencil);
        b->clear_depth_stencil(b->user, z->handle, mask & 3, stencil, depth);
        z->initialised = 1;
        if (mask & 1) {
            z->drawn = 0;
            eng_zdepth_wrote(zi, sf.depth_format, sf.depth_pitch, sf.clip_width, sf.clip_height);
        }
    }
}

void eng_present(uint32_t buffer);

void sink_flip(void*, rsx_dispatch*, uint32_t buffer) {
    g.display_buffer = buffer & 7;
    eng_present(g.display_buffer);
}

void eng_present(uint32_t buffer) {
    if (!g.initialised) return;
    int sel = -1;
    if (buffer < ENG_DISPLAY_BUFFERS && g.display[buffer].valid) {
        const eng_display_buffer& db = g.display[buffer];
        for (uint32_t i = 0; i < eng_surface_count(); ++i) {
            const eng_surface* e = eng_surface_rec(int(i));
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
    if (f == 30 || f == 60 || f == 90 || f == 120 || f == 150 || (f && f % 900 == 0))
        fprintf(stderr, "[scanout] frame=%u flip=%u target=%08x draws=%u\n", f, buffer, e->offset, g.draws);
    pd_present(sel, g.frame, g.draws);
    g.selected = sel;
    g.ops->present(g.ops->user, e->handle);
    g.frame++;
    g.last_draws = g.draws;
    g.draws = 0;
}

const rsx_dispatch_sinks k_sinks = {
    nullptr,
    sink_clear,
    dc_sink_begin,
    nullptr, // end
    dc_sink_draw_arrays,
    dc_sink_draw_index,
    dc_sink_inline_array,
    sink_flip,
    dc_sink_immediate_vertex,
};

} // namespace

void rsx_draw_engine_set_backend(const rsx_engine_backend* ops) { g.ops = ops; }

void rsx_draw_engine_set_default(uint32_t on) { g.default_on = on ? 1 : 0; }

int rsx_draw_engine_enabled(void) {
    if (s_forced == ENG_FORCE_UNREAD) {
        const char* v = ps3_env_text("KESTRUNE_RSX_ENGINE");
        s_forced = !v || !*v ? ENG_FORCE_NONE : strcmp(v, "dispatch") == 0 ? ENG_FORCE_ON : ENG_FORCE_OFF;
    }
    if (!g.ops) return 0;
    if (s_cached < 0) s_cached = s_forced == ENG_FORCE_NONE ? int(g.default_on) : s_forced;
    return s_cached;
}

int rsx_draw_engine_init(uint32_t width, uint32_t height) {
    if (!g.ops) return -1;
    g.default_width = width ? width : 1280;
    g.default_height = height ? height : 720;
    const char* full = ps3_env_text("KESTRUNE_ENG_TEXHASH_FULL");
    s_texhash_full_always = full && *full && strcmp(full, "0") != 0;
    g.vp_block = static_cast<float*>(calloc(1, ENG_VP_BLOCK_BYTES));
    if (!g.vp_block) return -1;
    if (g.ops->init && g.ops->init(g.ops->user, g.default_width, g.default_height) != 0) {
        free(g.vp_block);
        g.vp_block = nullptr;
        return -1;
    }
    rsx_dispatch_init(&g.regs, &k_sinks);
    eng_surfaces_start(g.ops, g.default_width, g.default_height);
    pd_start(g.ops);
    g.selected = -1;
    g.initialised = 1;
    cellGcm_replay_display_buffers_to_engine(0, 0, 0, 0, 0, 0, 0, 0);
    fprintf(stderr, "[rsx engine] register-file draw engine up (%ux%u)\n", g.default_width, g.default_height);
    return 0;
}

void rsx_draw_engine_shutdown(void) {
    if (!g.ops) return;
    const rsx_engine_backend* b = g.ops;
    if (g.initialised && b->submit_and_wait) b->submit_and_wait(b->user, ENG_SUBMIT_SHUTDOWN);
    if (g.initialised) {
        pd_stop();
        eng_surfaces_release_all();
    }
    if (g.initialised && b->shutdown) b->shutdown(b->user);
    dc_free();
    free(g.vp_block);
    reset_engine();
}

void rsx_draw_engine_method(uint32_t key, uint32_t value) {
    if (!g.initialised) return;
    rsx_dispatch_method(&g.regs, key < 0xE000 ? key & 0x1FFC : key & 0xFFFC, value);
}

void rsx_draw_engine_flush(void) {
    // The slot is optional: a backend without it has nothing to wait for.
    if (g.initialised && g.ops->submit_and_wait) g.ops->submit_and_wait(g.ops->user, ENG_SUBMIT_FLUSH);
}

uint32_t rsx_draw_engine_vp_cb_serial(void) { return g.vp_cb_serial; }

void rsx_draw_engine_note_flip(uint32_t id) { g.display_buffer = id & 7; }

void rsx_draw_engine_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                        uint32_t width, uint32_t height) {
    if (id >= ENG_DISPLAY_BUFFERS) return;
    g.display[id] = eng_display_buffer{width && height ? 1u : 0u, location, offset, pitch, width, height};
}

void rsx_draw_engine_present(void) { eng_present(g.display_buffer); }

void rsx_draw_engine_present_buffer(uint32_t buffer) {
    g.display_buffer = buffer & 7;
    eng_present(g.display_buffer);
}

uint32_t rsx_draw_engine_guest_draws(void) { return g.last_draws; }

void rsx_draw_engine_set_readback_scaled(eng_readback_scaled_fn fn) { s_readback_scaled = fn; }

uint32_t rsx_draw_engine_readback_center(void) {
    if (!g.initialised || !g.ops->readback) return 0;
    const eng_surface* e = eng_surface_rec(g.selected);
    if (!e || !e->handle || e->format != ENG_FMT_RGBA8 || !e->width || !e->height) return 0;
    uint8_t px[4] = {};
    const uint32_t x = e->width / 2, y = e->height / 2;
    if (e->host_width != e->width || e->host_height != e->height) {
        if (!s_readback_scaled ||
            s_readback_scaled(e->handle, e->host_width, e->host_height, e->width, e->height, x, y, 1, 1, px, 4) != 0)
            return 0;
    } else {
        if (g.ops->submit_and_wait) g.ops->submit_and_wait(g.ops->user, ENG_SUBMIT_FLUSH);
        g.ops->readback(g.ops->user, e->handle, x, y, 1, 1, px, 4);
    }
    return uint32_t(px[3]) << 24 | uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
}
