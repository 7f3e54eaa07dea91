// Render state, pipeline key and the pipeline table of the draw engine: a
// 64-bit key over everything that can change the shaders or the fixed
// function state, and every pipeline built for a key kept for the run
// (failed ones too, with handle 0, so they are never retried).
#pragma once

#include <cstdint>

#include "runtime/core/fnv.h"
#include "runtime/rsx/rsx_fp_format.h"
#include "runtime/rsx/rsx_fp_postpass.h"

struct rsx_dispatch;
struct rsx_engine_backend;
struct rsx_vertex_layout_plan;

struct eng_render_state {
    uint32_t alpha_test, alpha_func, alpha_ref, color_format;
    uint32_t blend, blend_src_color, blend_dst_color, blend_src_alpha, blend_dst_alpha;
    uint32_t blend_eq_color, blend_eq_alpha;
    uint32_t depth_test, depth_write, depth_func;
    uint32_t cull, cull_face, front_face;
    uint32_t color_mask, color_mask_mrt, blend_mrt, half_float;
    uint32_t stencil_test, two_sided_stencil, depth_bounds;
    uint32_t stencil_func, stencil_func_mask, stencil_write_mask;
    uint32_t stencil_fail, stencil_zfail, stencil_pass;
    uint32_t back_stencil_func, back_stencil_fail, back_stencil_zfail, back_stencil_pass;
    uint32_t poly_offset, poly_offset_factor, poly_offset_units;
};
static_assert(sizeof(eng_render_state) == 37 * 4, "eng_render_state is 37 words");

constexpr uint64_t ENG_FNV_BASIS = 0x14650FB0739D0383ull;
constexpr uint64_t ENG_FNV_PRIME = FNV64_PRIME;
constexpr uint64_t ENG_KEY_MIX = 0x9FFAAC085635BC91ull;
constexpr uint64_t ENG_BUILTIN_KEY_BASIS = 0x976EA47F863D243Cull;
constexpr uint32_t ENG_MAX_PIPELINE_ENTRIES = 8192;

uint64_t eng_fnv_bytes(uint64_t h, const void* data, uint32_t bytes);

void rsx_draw_engine_decode_render_state(const rsx_dispatch* d, eng_render_state* out);
uint64_t rsx_draw_engine_hash_render_state(const eng_render_state* rs, uint64_t seed);
// The vertex-program cache: the FNV-1a-64 hash of a program of `instrs`
// instructions and the mask of the attributes it reads (0xFFFF when that is
// unknowable). Programs above 512 instructions bypass the cache.
void eng_vp_cache_lookup(const uint32_t* program, uint32_t instrs, uint64_t* hash, uint32_t* input_mask);

// The analyses of a fragment program a draw needs, cached for programs of
// at most 4096 bytes by host address and bytes (failures too).
struct eng_fp_meta {
    uint32_t texture_units, gamma_units, expand_units;
    uint64_t hash;     // structural hash; 0 drops the draw
    int32_t constants; // result of rsx_fp_collect_constants; negative drops the draw
};
// Fills *meta and the program's constants; 0 when the draw must be dropped.
int eng_fp_metadata(const uint8_t* program, uint32_t length, eng_fp_meta* meta, rsx_fp_constant_block* constants);

// What a draw with guest shaders feeds into its pipeline key and build.
struct eng_shader_inputs {
    const uint32_t* vp;
    uint32_t vp_instrs;
    uint64_t vp_hash;
    const uint8_t* fp;
    uint32_t fp_length, fp_location, fp_offset;
    uint64_t fp_hash;
    uint32_t fp_constants; // constants collected for the draw
    uint32_t shader_control;
    uint32_t srgb;
    uint32_t gamma_kept, expand_kept; // some unit's byte is non-zero
    uint8_t gamma[16], expand[16];
    uint32_t cube_mask, volume_mask, shadow_mask;
    rsx_fp_shadow_desc shadow[16];
    uint32_t vtex_mask;
    uint32_t unnorm_mask;
    rsx_fp_tex_size sizes[16];
};
// The per-unit texture variant inputs from the texture registers, for a
// program with metadata `meta`; the 3D mask needs both 3D slots of `ops`.
void eng_shader_texture_inputs(const rsx_dispatch* d, const rsx_engine_backend* ops, const eng_fp_meta* meta,
                               eng_shader_inputs* in);
// The key of a draw with guest shaders.
uint64_t eng_guest_pipeline_key(const eng_shader_inputs* in, const eng_render_state* rs,
                                const rsx_vertex_layout_plan* layout, uint32_t color_format, uint32_t target_count);
// The key of a draw with the built-in shaders.
uint64_t eng_builtin_pipeline_key(const eng_render_state* rs, const rsx_vertex_layout_plan* layout,
                                  uint32_t color_format, uint32_t target_count);

struct eng_pipeline_entry {
    uint64_t key;
    uint32_t handle;     // 0: creation failed
    uint8_t builtin;
    uint8_t uses_wpos;
    uint16_t sampler_mask;
    uint64_t fp_hash;
};

// The entry of `key`, built on a miss from the guest's programs (`in`) or,
// with `in` null, from the built-in shaders; null when the table is full
// (the batch is dropped).
const eng_pipeline_entry* eng_pipeline_get(const rsx_engine_backend* ops, uint64_t key, const eng_shader_inputs* in,
                                           const eng_render_state* rs, const rsx_vertex_layout_plan* layout,
                                           uint32_t color_format, uint32_t target_count);
uint32_t eng_pipeline_count(void);
// Releases every pipeline and empties the table.
void eng_pipelines_release_all(const rsx_engine_backend* ops);

// The built-in shader pair (HLSL).
extern const char k_eng_builtin_vs[];
extern const char k_eng_builtin_ps[];
