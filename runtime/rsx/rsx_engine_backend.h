// The draw engine's GPU backend: one table of plain function pointers in a
// fixed slot order. The engine never talks to a GPU API itself; a backend
// fills this table and hands it over with rsx_draw_engine_set_backend.
//
// Conventions every backend keeps:
// - Object handles are u32 from 1; 0 means none or failure. Textures, colour
//   and depth targets, views and snapshots share one space of at most
//   ENG_MAX_OBJECTS live objects; pipelines have their own of at most
//   ENG_MAX_PIPELINES. A released handle is handed out again only after the
//   release has taken effect at the next submission (last freed, first reused).
// - Binds and sets change a pending state only; draws, clears, snapshots and
//   blits append a record that captures the pending state. Nothing recorded
//   reaches the GPU before `present` or `submit_and_wait`. At most
//   ENG_MAX_RECORDS records are held per frame; later ones are dropped,
//   counted and reported at the next submission.
// - Creates, uploads, views, pipeline creation and read-backs act at once.
// - Data pointers are consumed during the call.
// - Slots marked optional may be null; callers test them and skip the call
//   or fall back to a CPU path.
#pragma once

#include <cstdint>

struct rsx_vertex_layout_plan;
struct eng_render_state;

enum : uint32_t {
    ENG_MAX_OBJECTS = 8192,
    ENG_MAX_PIPELINES = 4096,
    ENG_MAX_RECORDS = 16384,
};

// Engine texture format codes; 1 and every value outside 2..13 is R8.
enum : uint32_t {
    ENG_FMT_R8 = 1,
    ENG_FMT_RG8 = 2,
    ENG_FMT_RGBA8 = 3,
    ENG_FMT_BC1 = 4,
    ENG_FMT_BC2 = 5,
    ENG_FMT_BC3 = 6,
    ENG_FMT_BC7 = 7,
    ENG_FMT_R16 = 8,
    ENG_FMT_RG16 = 9,
    ENG_FMT_RG16F = 10,
    ENG_FMT_RGBA16F = 11,
    ENG_FMT_R32F = 12,
    ENG_FMT_RGBA32F = 13,
};

// Primitive codes of `draw` and `draw_staged`; others draw as triangles.
enum : uint32_t {
    ENG_PRIM_POINTS = 1,
    ENG_PRIM_LINES = 2,
    ENG_PRIM_LINE_STRIP = 3,
    ENG_PRIM_TRIANGLES = 4,
    ENG_PRIM_TRIANGLE_STRIP = 5,
};

// Reasons given to `submit_and_wait` (only traced).
enum : uint32_t {
    ENG_SUBMIT_FLUSH = 1,
    ENG_SUBMIT_SHUTDOWN = 2,
};

// Sampler description, 16 bytes.
struct eng_sampler_desc {
    uint8_t min_linear;
    uint8_t mag_linear;
    uint8_t mip_linear;
    uint8_t mipmapped;
    uint8_t wrap_s;
    uint8_t wrap_t;
    uint8_t wrap_r;
    uint8_t border; // 0 transparent black, 1 opaque black, 2 opaque white
    float min_lod;
    float max_lod;
};
static_assert(sizeof(eng_sampler_desc) == 16, "eng_sampler_desc is 16 bytes");

struct rsx_engine_backend {
    void* user;                                                                      // 0
    int (*init)(void* user, uint32_t width, uint32_t height);                        // 1 optional
    void (*shutdown)(void* user);                                                    // 2 optional
    void (*submit_and_wait)(void* user, uint32_t reason);                            // 3 optional; required with 30 or 31
    uint32_t (*texture_create)(void* user, uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                               uint32_t faces, uint32_t remap, uint32_t guest_format); // 4
    void (*texture_upload)(void* user, uint32_t handle, uint32_t face, uint32_t mip, uint32_t width,
                           uint32_t height, const void* pixels, uint32_t row_bytes); // 5
    void (*texture_release)(void* user, uint32_t handle);                            // 6
    uint32_t (*color_target_create)(void* user, uint32_t format, uint32_t width, uint32_t height,
                                    const void* pixels, uint32_t row_bytes); // 7
    void (*color_target_release)(void* user, uint32_t handle);            // 8
    void (*surface_upload)(void* user, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                           const void* rgba8, uint32_t row_bytes);                          // 9 optional
    uint32_t (*surface_view)(void* user, uint32_t handle, uint32_t remap, uint32_t guest_format); // 10
    uint32_t (*depth_target_create)(void* user, uint32_t width, uint32_t height);                // 11
    void (*depth_target_release)(void* user, uint32_t handle);                                   // 12
    uint32_t (*depth_snapshot)(void* user, uint32_t handle, uint32_t width, uint32_t height);     // 13 optional
    uint32_t (*pipeline_create)(void* user, const char* vs, const char* fs, const eng_render_state* rs,
                                const rsx_vertex_layout_plan* layout, uint32_t stride, uint32_t color_format,
                                uint32_t target_count); // 14
    void (*pipeline_release)(void* user, uint32_t pipeline); // 15
    void (*bind_targets)(void* user, const uint32_t* colors, uint32_t count, uint32_t depth); // 16
    void (*bind_pipeline)(void* user, uint32_t pipeline);                                      // 17
    void (*bind_vs_constants)(void* user, const void* data, uint32_t bytes);                  // 18
    void (*bind_ps_constants)(void* user, const void* data, uint32_t bytes);                  // 19
    void (*bind_textures)(void* user, const uint32_t* handles16, const eng_sampler_desc* samplers16,
                          uint32_t mask); // 20
    void (*bind_vertex_textures)(void* user, const uint32_t* handles4, const eng_sampler_desc* samplers4,
                                 uint32_t mask);                                              // 21
    void (*set_viewport)(void* user, float x, float y, float width, float height);            // 22
    void (*set_scissor)(void* user, uint32_t x, uint32_t y, uint32_t width, uint32_t height); // 23
    void (*set_stencil_ref)(void* user, uint32_t ref);                                        // 24
    void (*set_depth_bounds)(void* user, float min, float max);                               // 25 optional
    void (*draw)(void* user, uint32_t primitive, const void* vertices, uint32_t count, uint32_t stride,
                 const uint32_t* indices, uint32_t index_count);                           // 26
    void (*clear_color)(void* user, uint32_t handle, const float rgba[4]);                 // 27
    void (*clear_depth_stencil)(void* user, uint32_t handle, uint32_t flags, uint32_t stencil, float depth); // 28
    void (*present)(void* user, uint32_t handle);                                           // 29
    void (*readback)(void* user, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                     void* dst, uint32_t dst_row_bytes); // 30 optional
    int (*depth_readback)(void* user, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                          void* dst, uint32_t dst_row_bytes); // 31 optional
    uint32_t (*color_snapshot)(void* user, uint32_t handle); // 32 optional
    uint32_t (*texture_create_3d)(void* user, uint32_t format, uint32_t width, uint32_t height, uint32_t depth,
                                  uint32_t mips, uint32_t remap, uint32_t guest_format); // 33 optional
    void (*texture_upload_3d)(void* user, uint32_t handle, uint32_t z, uint32_t mip, uint32_t width,
                              uint32_t height, const void* texels, uint32_t row_bytes); // 34 optional
    uint32_t (*color_mip_snapshot)(void* user, uint32_t handle, uint32_t mips);         // 35 optional
    uint32_t (*surface_blit)(void* user, uint32_t src, uint32_t dst, uint32_t x, uint32_t y, uint32_t width,
                             uint32_t height, uint32_t linear, float left, float top, float right, float bottom,
                             uint32_t discard); // 36 optional
    uint32_t (*depth_pack24_blit)(void* user, uint32_t src, uint32_t dst, uint32_t x, uint32_t y, uint32_t width,
                                  uint32_t height, uint32_t discard, float left, float top, float right,
                                  float bottom); // 37 optional
    void* (*stage_alloc)(void* user, uint32_t bytes, uint32_t* out_offset); // 38 optional, with 39
    void (*draw_staged)(void* user, uint32_t primitive, uint32_t vertex_offset, uint32_t count, uint32_t stride,
                        uint32_t index_offset, uint32_t index_count); // 39 optional, with 38
    int (*stencil_readback)(void* user, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                            void* dst, uint32_t dst_row_bytes); // 40 optional: one byte per pixel
};
static_assert(sizeof(rsx_engine_backend) == 41 * sizeof(void*), "rsx_engine_backend has 41 slots");
