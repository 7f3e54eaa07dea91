// The Metal engine: the draw engine's backend table (rsx_engine_backend)
// over the Metal-shaped layer (platform/mtl.h). Binds and sets fill one
// pending record; a draw is encoded at once into the frame's command buffer,
// in the open pass while its targets hold, setting only the state that
// moved; clears, blits and snapshots are held as fixed records until the
// next draw or the submission encodes them, clears folded into the load
// actions of the pass that follows. `present` or `submit_and_wait` commits
// the buffer, a present after post-processing the frame into the drawable.
//
// All state is static. The engine draws with objects the Metal backend owns
// (device, queue, layer, placeholder texture, default sampler, shared depth
// target), which it installs with eng_set_backend_objects before `init`.
// Everything but the completion handler runs on the thread that drives the
// draw engine.
#pragma once

#include <cstdint>

#include "platform/mtl.h"
#include "runtime/rsx/rsx_engine_backend.h"

// The table, user data null; the backend hands it to the draw engine.
extern const rsx_engine_backend s_engine_backend;

// What the Metal backend owns and the engine draws with.
struct eng_backend_objects {
    mtl_device* dev;
    mtl_command_queue* queue;
    mtl_layer* layer;         // drawables of a visible present
    int headless;             // presents go to `offscreen`, not the layer
    mtl_texture* offscreen;   // the output when headless
    mtl_texture* null_tex;    // bound for texture handle 0
    mtl_sampler* default_sampler;
    mtl_texture* depth;       // shared depth target of passes without one
    int guest_shaders;        // 0: every pipeline_create fails
};
// Copies the record (null: none). Before `init`, and again after `shutdown`.
void eng_set_backend_objects(const eng_backend_objects* objs);

// What the engine asks of the layers above it and of the draw engine. With
// none installed (or a slot null): the frame clock's cutscene query,
// cellAudio's host-stall pair and the draw engine's constant serial.
struct eng_hooks {
    void* user;
    int (*realtime_cutscene)(void* user);
    uint64_t (*stall_begin)(void* user);
    void (*stall_end)(void* user, uint64_t start);
    // Called first by the completion handler of every presented frame, on
    // the layer's completion thread (may be null).
    void (*on_present_completed)(void* user, uint32_t frame);
    // Moves whenever the vertex constants change; 0 means no serial.
    uint32_t (*vp_cb_serial)(void* user);
};
// Keeps the table by pointer (null: the defaults).
void eng_install_hooks(const eng_hooks* hooks);

// One recorded operation; the pending state is one of these too.
enum : uint32_t {
    ENG_REC_DRAW = 0,
    ENG_REC_CLEAR_COLOR = 1,
    ENG_REC_CLEAR_DEPTH = 2,
    ENG_REC_DEPTH_SNAPSHOT = 3,
    ENG_REC_COLOR_SNAPSHOT = 4,
    ENG_REC_BLIT = 5,
    ENG_REC_DEPTH_PACK = 6,
};
struct eng_record {
    uint32_t kind;
    uint32_t colors[4];
    uint32_t color_count;
    uint32_t depth;
    uint32_t pipeline;
    uint64_t primitive;  // mtl_primitive
    uint32_t vertex_offset, vertex_stride, vertex_count, index_offset, index_count;
    uint32_t vs_cb_offset, vs_cb_bytes, ps_cb_offset, ps_cb_bytes;
    uint32_t textures[16];
    int32_t samplers[16];  // -1: the default sampler
    uint32_t vertex_textures[4];
    int32_t vertex_samplers[4];
    float viewport[4];
    uint32_t scissor[4];
    uint32_t stencil_ref;
    float clear_rgba[4];
    uint32_t clear_flags;
    float clear_depth;
    uint8_t clear_stencil;
    uint32_t second;     // snapshot texture, blit source
    float src_rect[4];   // left, top, right, bottom
    uint32_t dst_rect[4];  // x, y, width, height
    uint8_t linear, discard;
};

// What the engine did, for the shell's statistics and for tests.
struct eng_stats {
    uint32_t passes, resolves, copies;  // of the frame encoded last
    uint32_t flush_reason;
    uint32_t records;                   // pending now
    uint32_t stage_used;                // staging bytes reserved this frame
    uint32_t visible_frames;            // frames committed for display
    uint32_t encoding_failed;
    int32_t checked_completed;
    uint32_t pipelines, functions, samplers, views;
};
void eng_get_stats(eng_stats* out);
// Frames committed for display (any thread).
uint32_t eng_present_frames(void);
// The last clear colour requested, 0xAARRGGBB.
uint32_t eng_clear_argb(void);
// Up to `cap` of the last present intervals in milliseconds, oldest first,
// and how many were stored in all (any thread).
uint32_t eng_present_intervals(double* out, uint32_t cap, uint32_t* total);
// The live texture of a handle, or null.
mtl_texture* eng_texture_of(uint32_t handle);
// The render pipeline state and depth-stencil state of a pipeline handle,
// with its cull mode, winding and depth bias, slope and clamp.
struct eng_pipeline_info {
    mtl_pipeline* pipeline;
    mtl_depth_stencil* depth_stencil;
    uint64_t cull, winding;
    float depth_bias, slope_scale, bias_clamp;
};
bool eng_pipeline_info_of(uint32_t handle, eng_pipeline_info* out);
// The post-processing settings as read (`eng_post_options`).
struct eng_post_settings {
    int32_t fxaa, upscale;
    float sharpen, saturation, contrast, grade_gamma;
};
void eng_post_settings_of(eng_post_settings* out);
// Spatial scalers made so far.
uint32_t eng_post_scalers_made(void);
// The pending state as the next draw would record it.
const eng_record* eng_pending_record(void);
// The anisotropy in force for linear mipmapped samplers (0 off).
uint32_t eng_anisotropy(void);
// The disk cache folder of translated shaders ("" without one).
const char* eng_shader_cache_dir(void);
