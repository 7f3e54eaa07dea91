// The direct path's parts share these tables: recording
// (rsx_metal_direct.cpp) fills them, replay (rsx_metal_direct_replay.cpp)
// consumes them. Nothing else includes this header.
#pragma once

#include <cstdint>

#include "platform/mtl.h"
#include "runtime/rsx/metal/rsx_metal_direct.h"

constexpr uint32_t DIRECT_MAX_RECORDS = 4096;
constexpr uint32_t DIRECT_MAX_VERTS = 0x40000;
constexpr uint32_t DIRECT_VERTEX_BYTES = 256;
constexpr uint32_t DIRECT_VP_CACHE = 1024;
constexpr uint32_t DIRECT_FP_CACHE = 2048;
constexpr uint32_t DIRECT_PSO_CACHE = 2048;
constexpr uint32_t DIRECT_TEX_CACHE = 1024;
constexpr uint32_t DIRECT_SAMP_CACHE = 64;
constexpr uint32_t DIRECT_DS_CACHE = 256;
constexpr uint32_t DIRECT_VIEW_CACHE = 64;
constexpr uint32_t DIRECT_SURFACES = 32;
constexpr uint32_t DIRECT_ZETA = 16;

// Target description: primary colour offset (0: the presentation target),
// offsets B, C, D, width, height, surface format, depth offset, viewport
// x, y, width, height.
enum : uint32_t {
    TD_PRIMARY = 0,
    TD_B = 1,
    TD_C = 2,
    TD_D = 3,
    TD_WIDTH = 4,
    TD_HEIGHT = 5,
    TD_FORMAT = 6,
    TD_ZETA = 7,
    TD_VP_X = 8,
    TD_VP_Y = 9,
    TD_VP_W = 10,
    TD_VP_H = 11,
    TD_WORDS = 12,
};

struct direct_record {
    uint32_t kind;  // 0 draw, 1 clear
    // Clear.
    uint32_t clear_mask, clear_color;
    float clear_depth;
    uint8_t clear_stencil;
    // Draw.
    uint32_t first, count;
    uint64_t primitive;
    uint32_t blend_enable, blend_src, blend_dst, blend_eq, color_mask;
    uint64_t cull, winding;
    int32_t ds;
    uint32_t stencil_ref;
    int32_t vp, fp;
    uint32_t vcb, fcb, fcb_len;
    int32_t ftex[16], fsamp[16], vtex[4], vsamp[4], views[16];
    uint32_t target[TD_WORDS];
    float matrix[16];
};

struct direct_surface {
    uint32_t offset, width, height, format, uses;
    mtl_texture* tex;
};

extern rsx_metal_direct_objects s_dobj;
extern bool s_direct_on;
extern direct_record s_records[DIRECT_MAX_RECORDS];
extern uint32_t s_rec_count, s_dropped_records, s_vert_count, s_guest_draws, s_last_guest_draws;
extern uint8_t* s_cb;
extern uint32_t s_cb_used;
extern uint32_t s_clear_argb;
extern bool s_caches_full;
extern direct_surface s_surf[DIRECT_SURFACES];
extern uint32_t s_surf_count;

// Cache entries the replay reads.
mtl_function* direct_vp_function(int32_t index);
mtl_function* direct_fp_function(int32_t index);
mtl_texture* direct_texture(int32_t index);
mtl_sampler* direct_sampler(int32_t index);
mtl_depth_stencil* direct_depth_state(int32_t index);
mtl_texture* direct_view(int32_t index);
// The texture of the first surface with a texture at the offset, or null.
mtl_texture* direct_surface_texture(uint32_t offset);
// Releases every cache entry and clears the full flag; surfaces stay.
void direct_clear_caches(void);
void direct_cache_counts(uint32_t counts[7]);
// Replay state torn down at stop (pipelines, depth buffers).
void direct_replay_stop(void);
uint32_t direct_pso_count(void);
uint32_t direct_zeta_count(void);
// Frees the pipeline cache (part of clear_caches).
void direct_release_pipelines(void);

