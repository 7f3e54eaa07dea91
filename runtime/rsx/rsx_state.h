// The state record: the FIFO walker's decoded copy of the 3D state with a
// dirty flag per group, the methods whose effects the guest sees in its own
// memory (notifies, semaphore releases, the reference value), the
// direct-path backend table called at begin, clear and draw, the walker's
// bulk path for transform constants, a walker over host command words and
// the direct path's attribute fetch. Frame clock thread only; no locks.
#pragma once

#include <cstdint>

constexpr uint32_t RSX_STATE_CONSTANTS = 512;
constexpr uint32_t RSX_STATE_PROGRAM_BYTES = 16384;

struct rsx_texture_unit {
    uint32_t offset;  // bit 31 cleared
    uint32_t format, address, control0, control1, filter, image_rect, border;
    uint32_t control3;
    uint32_t dirty;
};

struct rsx_vertex_texture_unit {
    uint32_t offset;  // bit 31 cleared
    uint32_t format, address, control0, filter, image_rect, border;
    uint32_t control3;
    uint32_t dirty;
};

struct rsx_vertex_array {
    uint32_t format;
    uint32_t offset;  // location in bit 31
    uint32_t stride, size, type, frequency, enabled;
};

struct rsx_state {
    // Surface.
    uint32_t surface_format;
    uint32_t color_offset[4];
    uint32_t color_pitch[4];
    uint32_t depth_offset, depth_pitch;
    uint32_t clip_x, clip_y, clip_width, clip_height;
    uint32_t color_target;
    // Viewport.
    uint32_t viewport_x, viewport_y, viewport_width, viewport_height;
    float depth_near, depth_far;
    uint32_t scissor_x, scissor_y, scissor_width, scissor_height;
    uint32_t clear_color, clear_zstencil;
    uint32_t blend_enable, blend_src, blend_dst, blend_equation;
    uint32_t depth_test, depth_func, depth_write;
    uint32_t stencil_test, stencil_func, stencil_ref, stencil_mask;
    uint32_t stencil_fail, stencil_zfail, stencil_pass;
    uint32_t cull_enable, cull_face, front_face;
    uint32_t color_mask, color_mask_dirty;
    uint32_t alpha_test, alpha_func, alpha_ref, alpha_dirty;
    rsx_texture_unit textures[16];
    rsx_vertex_texture_unit vertex_textures[4];
    rsx_vertex_array arrays[16];
    float immediate[16][4];
    uint32_t divider_modulo_mask;
    uint32_t primitive, in_begin, begin_count;
    uint32_t index_offset, index_format;
    float viewport_offset[4], viewport_scale[4];
    uint32_t shader_program, word_1d88, shader_control, fragment_program_offset;
    uint32_t word_1ff4, word_1ff0, word_1ff8;
    uint32_t program_load_slot, program_start, constant_load_slot, program_dirty;
    uint32_t constants[RSX_STATE_CONSTANTS][4];
    // Constant change tracking since the last draw.
    uint64_t constant_changes, constant_first_change;
    uint32_t constant_lo, constant_hi, constant_range_valid;
    // Transform program, host byte order.
    uint32_t program[RSX_STATE_PROGRAM_BYTES / 4];
    uint32_t program_write_pos, program_words, program_high_water, program_changed;
    uint32_t surface_dirty, viewport_dirty, blend_dirty, depth_dirty, stencil_dirty, texture_dirty, arrays_dirty;
    uint32_t restart_enable, restart_index;
    uint32_t polygon_offset_enable, polygon_offset_scale, polygon_offset_bias;
};

// The direct-path backend table: 18 slots, the user data first; a null slot
// is skipped, slots 1 to 5 are never called.
struct rsx_backend {
    void* user;
    void* reserved[5];
    void (*set_render_target)(void* user, const rsx_state* s);
    void (*latch_viewport)(void* user, const rsx_state* s);
    void (*latch_blend)(void* user, const rsx_state* s);
    void (*latch_depth_stencil)(void* user, const rsx_state* s);
    void (*latch_color_mask)(void* user, const rsx_state* s);
    void (*latch_alpha_test)(void* user, const rsx_state* s);
    void (*latch_programs)(void* user, const rsx_state* s);
    void (*latch_vertex_arrays)(void* user, const rsx_state* s);
    void (*clear)(void* user, uint32_t mask, uint32_t color, uint32_t stencil, float depth);
    void (*draw_arrays)(void* user, uint32_t primitive, uint32_t first, uint32_t count);
    void (*draw_indexed)(void* user, uint32_t primitive, uint32_t first, uint32_t count);
    void (*bind_texture)(void* user, uint32_t unit, const rsx_texture_unit* t);
};

// The process-wide contexts and the last reference value.
extern uint32_t s_notify_ctx;
extern uint32_t s_sem_ctx;
extern uint32_t s_sem_off;
extern uint32_t g_rsx_last_reference;

void rsx_state_init(rsx_state* s);
// 0 when handled, -1 for a method it does not know.
int rsx_process_method(rsx_state* s, uint32_t method, uint32_t value);
void rsx_set_backend(const rsx_backend* table);
const rsx_backend* rsx_get_backend(void);
// A run of big-endian words from `method` (each to the next method when
// incrementing, else all to `method`), as rsx_process_method would take
// them one by one.
void rsx_process_methods_be(rsx_state* s, uint32_t method, const uint32_t* words_be, uint32_t count, int incrementing);
// The walker's bulk path: 1 when it took the big-endian words, 0 when they
// must be decoded one by one.
int rsx_write_transform_constants_be(rsx_state* s, uint32_t method, const uint32_t* words_be, uint32_t count);
// Decodes host-order method headers and data words; the data words decoded.
uint32_t rsx_process_command_buffer(rsx_state* s, const uint32_t* words, uint32_t bytes);

// Direct-path attribute fetch: the immediate value, overlaid by the array's
// element when that lies in guest memory.
void rsx_fetch_attrib(const rsx_state* s, uint32_t attribute, uint32_t index, float out[4]);
void rsx_fetch_attrib_base(const rsx_state* s, uint32_t attribute, uint32_t index, float out[4],
                           const uint8_t* base);
// Host pointer of the array's first element; null when there is none in
// guest memory.
const uint8_t* rsx_attrib_base(const rsx_state* s, uint32_t attribute);
float rsx_rd_bef(const uint8_t* p);
// A big-endian half; subnormals flush to a signed zero.
float rsx_rd_half_be(const uint8_t* p);
