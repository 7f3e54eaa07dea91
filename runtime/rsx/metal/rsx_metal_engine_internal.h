// The Metal engine's parts share these tables; nothing outside
// runtime/rsx/metal/rsx_metal_*.cpp includes this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/mtl.h"
#include "runtime/rsx/metal/rsx_metal_engine.h"

struct eng_render_state;
struct rsx_vertex_layout_plan;

constexpr uint32_t ENG_STAGE_LIMIT = 0x18000000u;  // staging bytes per frame
constexpr uint32_t ENG_STAGE_RING = 4;
constexpr uint32_t ENG_SNAP_POOL = 24;
constexpr uint32_t ENG_SAMPLERS = 256;
constexpr uint32_t ENG_VIEWS = 256;

// Objects, samplers and staging (rsx_metal_objects.cpp).
extern eng_backend_objects s_bk;
extern mtl_library* s_eng_helper_lib;
extern mtl_sampler* s_eng_point_sampler;
extern mtl_sampler* s_eng_linear_sampler;
extern uint8_t s_eng_encoding_failed;
extern int32_t s_eng_checked_completed;
extern uint8_t* s_eng_stage;
extern mtl_pipeline* s_eng_depth_pso;  // eng_fullscreen_vs + eng_depth_fs
extern uint32_t s_eng_stage_used;
extern uint32_t s_eng_stage_cap;
// The last submission whose command buffer has finished; submissions are
// numbered from 1 and finish in order (written by the completion thread).
extern std::atomic<uint64_t> s_eng_done_serial;

// The objects by handle - 1 (null: free), and how many slots are in use.
extern mtl_texture* s_eng_obj[];
extern uint32_t s_eng_obj_count;
// Moves whenever a handle may name another texture than before (a slot
// filled or freed, other backend objects): what was resolved is stale.
extern uint64_t s_eng_obj_serial;
// The live texture of a handle (retired ones included), or null.
inline mtl_texture* eng_obj_tex(uint32_t handle) {
    return handle >= 1 && handle <= s_eng_obj_count ? s_eng_obj[handle - 1] : nullptr;
}
uint32_t eng_obj_add(mtl_texture* t);
uint32_t eng_stage_reserve(uint32_t length, uint32_t* offset);
int32_t eng_sampler_slot(const eng_sampler_desc* desc);
mtl_sampler* eng_sampler_at(int32_t slot);
mtl_texture* eng_snap_pool_acquire(mtl_pixel_format f, uint32_t w, uint32_t h, uint32_t levels, uint32_t usage);
void eng_snap_pool_mark_used(uint64_t serial);
void eng_collect_retired_objects(void);
mtl_buffer* eng_readback_staging(uint64_t length);
// Reads a rectangle of level 0 of any texture, through a blit into the
// read-back buffer when its storage is private; false when that failed.
bool eng_texture_read(mtl_texture* t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, void* dst, uint32_t dst_row);
// The staging buffer of the current frame (null when none was made).
mtl_buffer* eng_stage_buffer(void);
// After a submission: `visible` hands the buffer to `cb` and moves the ring.
void eng_stage_after_submit(uint64_t serial, bool visible);
mtl_pixel_format eng_pixel_format(uint32_t code);
// A 2D texture in private storage (null without a device).
mtl_texture* eng_private_texture(mtl_pixel_format f, uint32_t w, uint32_t h, uint32_t levels, uint32_t usage);

// The slot operations of this part.
int eng_init(void*, uint32_t width, uint32_t height);
void eng_shutdown(void*);
uint32_t eng_texture_create(void*, uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                            uint32_t faces, uint32_t remap, uint32_t guest_format);
void eng_texture_upload(void*, uint32_t handle, uint32_t face, uint32_t mip, uint32_t width, uint32_t height,
                        const void* pixels, uint32_t row_bytes);
void eng_obj_release(void*, uint32_t handle);
uint32_t eng_color_target_create(void*, uint32_t format, uint32_t width, uint32_t height, const void* pixels,
                                 uint32_t row_bytes);
uint32_t eng_surface_view(void*, uint32_t handle, uint32_t remap, uint32_t guest_format);
uint32_t eng_depth_target_create(void*, uint32_t width, uint32_t height);
uint32_t eng_depth_snapshot(void*, uint32_t handle, uint32_t width, uint32_t height);
void eng_readback(void*, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height, void* dst,
                  uint32_t dst_row);
int eng_depth_readback(void*, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height, void* dst,
                       uint32_t dst_row);
int eng_stencil_readback(void*, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height, void* dst,
                         uint32_t dst_row);
uint32_t eng_color_snapshot(void*, uint32_t handle);
uint32_t eng_texture_create_3d(void*, uint32_t format, uint32_t width, uint32_t height, uint32_t depth,
                               uint32_t mips, uint32_t remap, uint32_t guest_format);
void eng_texture_upload_3d(void*, uint32_t handle, uint32_t z, uint32_t mip, uint32_t width, uint32_t height,
                           const void* texels, uint32_t row_bytes);
uint32_t eng_color_mip_snapshot(void*, uint32_t handle, uint32_t mips);
void* eng_stage_alloc(void*, uint32_t length, uint32_t* offset);

// The 16-byte slots of the vertex constant block (binding 0) a vertex
// function reads; `all` when they cannot be told or lie past the slots
// kept here (rsx_metal_vs_reads.cpp).
constexpr uint32_t ENG_VS_READ_SLOTS = 576;
struct eng_vs_reads {
    uint64_t slots[ENG_VS_READ_SLOTS / 64];
    uint8_t all;
};
eng_vs_reads eng_vs_reads_of_spirv(const uint32_t* words, size_t count);

// Pipelines and shaders (rsx_metal_pipeline.cpp).
struct eng_pipe {
    mtl_pipeline* pso;
    mtl_depth_stencil* ds;
    uint64_t cull, winding;
    float bias, slope, clamp;
    eng_vs_reads vs_reads;  // what its vertex function reads of the constant block
};
const eng_pipe* eng_pipe_at(uint32_t handle);
uint32_t eng_pipeline_create(void*, const char* vs, const char* fs, const eng_render_state* rs,
                             const rsx_vertex_layout_plan* layout, uint32_t stride, uint32_t color_format,
                             uint32_t target_count);
void eng_pipeline_release(void*, uint32_t handle);
extern const char* const k_eng_helper_msl;
// Records the SPIR-V of the helper functions' HLSL twins under
// k_eng_helper_msl, once per process (rsx_metal_twins.cpp).
void eng_helper_twins_register(void);
// A pipeline of two helper functions with one colour attachment of format
// f (null with the reason in *err).
mtl_pipeline* eng_helper_pipeline(const char* vs, const char* fs, mtl_pixel_format f, mtl_error* err);
const eng_hooks* eng_hooks_in_force(void);
uint32_t eng_vp_cb_serial(void);
void eng_pipelines_shutdown(void);
// Writes a shader text into KESTRUNE_METAL_SHADER_DUMP's folder as `name`.
void eng_dump_shader(const char* name, const char* text);
// The main0 function of a library compiled from MSL; null, with a line
// naming `label`, when the text does not compile or lacks main0.
mtl_function* eng_compile_main0(mtl_device* dev, const char* msl, const char* label);
// The RSX blend factor, blend equation, compare function and stencil
// operation words as Metal values (the direct path maps them the same way).
mtl_blend_factor eng_blend_factor(uint32_t v);
mtl_blend_op eng_blend_op(uint32_t v);
mtl_compare eng_compare_of(uint32_t func);
mtl_stencil_op eng_stencil_op(uint32_t v);
// The view swizzle of a remap word for a texture format byte.
mtl_swizzle eng_swizzle_of(uint32_t remap, uint32_t format);
// A texture address field (its low four bits) as a Metal address mode.
mtl_address_mode eng_address_mode(uint32_t wrap);
uint32_t eng_metal_pipeline_count(void);
uint32_t eng_metal_function_count(void);

// Frame recording (rsx_metal_frame.cpp).
extern eng_record s_eng_pending;
extern uint32_t s_eng_rec_count;  // draws and held records of this frame
extern uint32_t s_eng_dropped;
// Appends a record (null, counted as dropped, when the list is full).
eng_record* eng_append(void);
void eng_submit_and_wait(void*, uint32_t reason);
// The pending constants' bytes: re-staged after an internal flush.
void eng_frame_forget_constants(void);
// Submits to make room in the staging space, then stages the pending
// constants again.
void eng_flush_for_space(void);
void eng_frame_shutdown(void);
void eng_objects_stats(uint32_t* samplers, uint32_t* views);

// Post-processing (rsx_metal_post.cpp).
void eng_post_options(void);
void eng_post_chain(mtl_command_buffer* cb, mtl_texture* source, mtl_texture* output);
void eng_post_shutdown(void);
