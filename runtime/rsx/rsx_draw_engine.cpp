// The register-file draw engine: the RSX methods the walker routes here land
// in the embedded register file, whose sinks record batches and turn them
// into work for the backend's operations table. Off without a table.
// Frame clock thread only.
#include "runtime/rsx/metal/rsx_draw_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_draw_batch.h"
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

const rsx_dispatch_sinks k_sinks = {
    nullptr,
    nullptr, // clear
    dc_sink_begin,
    nullptr, // end
    dc_sink_draw_arrays,
    dc_sink_draw_index,
    dc_sink_inline_array,
    nullptr, // flip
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
    g.initialised = 1;
    cellGcm_replay_display_buffers_to_engine(0, 0, 0, 0, 0, 0, 0, 0);
    fprintf(stderr, "[rsx engine] register-file draw engine up (%ux%u)\n", g.default_width, g.default_height);
    return 0;
}

void rsx_draw_engine_shutdown(void) {
    if (!g.ops) return;
    const rsx_engine_backend* b = g.ops;
    if (g.initialised && b->submit_and_wait) b->submit_and_wait(b->user, ENG_SUBMIT_SHUTDOWN);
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
    g.display[id] = eng_display_buffer{1, location, offset, pitch, width, height};
}
