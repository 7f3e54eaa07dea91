// The direct path: the Metal backend's second renderer. The state record
// calls its table at every begin, clear and draw; each draw becomes one
// fixed record holding indices into the path's caches (translated
// programs, textures, samplers, depth-stencil states, surface views),
// offsets into a per-frame constant area and a range of vertices expanded
// to 16 float4 attributes; present replays the frame's records into one
// command buffer. Everything runs on the thread that feeds the state
// record and presents; only the completion handler of a visible frame runs
// on the layer's completion thread.
#pragma once

#include <cstdint>

#include "platform/mtl.h"
#include "runtime/rsx/rsx_state.h"

// The table the backend installs with rsx_set_backend (user data null).
extern const rsx_backend s_backend_vtable;

// The fixed-function library's source: vs_main (position at attribute 0,
// colour at 3, texture coordinate at 8, a 4x4 matrix as four rows in
// buffer 0) and fs_main (the interpolated colour).
extern const char* const k_direct_ff_msl;
// Records the HLSL twins of vs_main and fs_main under k_direct_ff_msl, once
// per process, for executors that run shaders from SPIR-V
// (rsx_metal_twins.cpp).
void rsx_metal_direct_twins_register(void);

// What the backend owns and the direct path draws with. The size and the
// default depth buffer are the backend's: the path adopts a display
// buffer's size through them.
struct rsx_metal_direct_objects {
    mtl_device* dev;
    mtl_command_queue* queue;
    mtl_layer* layer;  // drawables when not headless
    int headless;
    mtl_texture* offscreen;  // the target when headless
    mtl_texture** depth;     // the default depth buffer
    uint32_t* width;
    uint32_t* height;
    mtl_texture* null_tex;
    mtl_sampler* default_sampler;
    mtl_depth_stencil* ds_default;
    mtl_buffer* verts;  // 64 MiB vertex area
    mtl_library* shader_lib;
    int guest_shaders;
    int probe;
};

// Copies the record; the path records from now on.
void rsx_metal_direct_start(const rsx_metal_direct_objects* objs);
// Replays the frame's records into the target and presents it.
void rsx_metal_direct_present(void);
// Waits for frames in flight, frees the staging areas, the caches, the
// surfaces and the depth buffers, and resets the counters; the path then
// records nothing until the next start.
void rsx_metal_direct_stop(void);

// The last colour-clear value (0xAARRGGBB), the centre pixel of the last
// headless frame (0xAARRGGBB) and the translated-shader draws of the last
// presented frame.
uint32_t rsx_metal_direct_clear_argb(void);
uint32_t rsx_metal_direct_last_present_bgra(void);
uint32_t rsx_metal_direct_last_guest_draws(void);

// What the path holds now, for tests and diagnostics.
struct rsx_metal_direct_stats {
    uint32_t records, vertices, dropped, guest_draws;
    uint32_t vp, fp, pso, textures, samplers, depth_states, views;
    uint32_t surfaces, zeta;
    uint32_t caches_full;
    uint32_t cb_used;
};
void rsx_metal_direct_get_stats(rsx_metal_direct_stats* out);

// One recorded draw as the replay sees it (index < records), or null.
struct rsx_metal_direct_draw_view {
    uint32_t kind;  // 0 draw, 1 clear
    uint32_t first, count;
    uint64_t primitive, cull, winding;
    int32_t ds, vp, fp;
    int32_t ftex[16], fsamp[16], vtex[4], views[16];
    uint32_t target[12];
    float matrix[16];
};
bool rsx_metal_direct_record_at(uint32_t index, rsx_metal_direct_draw_view* out);
// Vertex `i` of the frame's vertex area (16 float4 attributes), or null.
const float* rsx_metal_direct_vertex(uint32_t i);
