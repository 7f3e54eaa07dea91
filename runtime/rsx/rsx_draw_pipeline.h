// Render state, pipeline key and the pipeline table of the draw engine: a
// 64-bit key over everything that can change the shaders or the fixed
// function state, and every pipeline built for a key kept for the run
// (failed ones too, with handle 0, so they are never retried).
#pragma once

#include <cstdint>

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
constexpr uint64_t ENG_FNV_PRIME = 0x100000001B3ull;
constexpr uint64_t ENG_KEY_MIX = 0x9FFAAC085635BC91ull;
constexpr uint64_t ENG_BUILTIN_KEY_BASIS = 0x976EA47F863D243Cull;
constexpr uint32_t ENG_MAX_PIPELINE_ENTRIES = 8192;

uint64_t eng_fnv_bytes(uint64_t h, const void* data, uint32_t bytes);

void rsx_draw_engine_decode_render_state(const rsx_dispatch* d, eng_render_state* out);
uint64_t rsx_draw_engine_hash_render_state(const eng_render_state* rs, uint64_t seed);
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

// The entry of `key`, built with the built-in shaders on a miss; null when
// the table is full (the batch is dropped).
const eng_pipeline_entry* eng_pipeline_builtin(const rsx_engine_backend* ops, uint64_t key, const eng_render_state* rs,
                                               const rsx_vertex_layout_plan* layout, uint32_t color_format,
                                               uint32_t target_count);
uint32_t eng_pipeline_count(void);
// Releases every pipeline and empties the table.
void eng_pipelines_release_all(const rsx_engine_backend* ops);

// The built-in shader pair (HLSL).
extern const char k_eng_builtin_vs[];
extern const char k_eng_builtin_ps[];
