// The register file: the draw engine's picture of the RSX 3D class. One
// 32-bit register per method offset with a write counter each, the transform
// program and constants, the inline-array buffer, and the sink table the
// trigger methods call. Owned and driven by the frame clock thread; no locks.
#pragma once

#include <cstdint>

constexpr uint32_t RSX_DSP_REGS = 0x4000;
constexpr uint32_t RSX_DSP_PROGRAM_WORDS = 2176;  // 544 instructions of four words
constexpr uint32_t RSX_DSP_CONSTANTS = 512;
constexpr uint32_t RSX_DSP_INLINE_BYTES = 65536;

struct rsx_dispatch;

// The sinks of the trigger methods; each gets the user data first, the
// register file second. A null slot is skipped.
struct rsx_dispatch_sinks {
    void* user;
    void (*sink_clear)(void* user, rsx_dispatch* d, uint32_t value);
    void (*sink_begin)(void* user, rsx_dispatch* d, uint32_t primitive);
    void (*sink_end)(void* user, rsx_dispatch* d);
    void (*sink_draw_arrays)(void* user, rsx_dispatch* d, uint32_t first, uint32_t count);
    void (*sink_draw_index)(void* user, rsx_dispatch* d, uint32_t first, uint32_t count);
    void (*sink_inline_array)(void* user, rsx_dispatch* d, const uint8_t* data, uint32_t bytes);
    void (*sink_flip)(void* user, rsx_dispatch* d, uint32_t value);
    void (*sink_immediate_vertex)(void* user, rsx_dispatch* d, uint32_t value);
};

struct rsx_dispatch {
    uint32_t regs[RSX_DSP_REGS];  // register of method m: regs[m / 4]
    uint32_t transform_program[RSX_DSP_PROGRAM_WORDS];
    uint32_t transform_constants[RSX_DSP_CONSTANTS][4];
    uint32_t constants_write_count;
    rsx_dispatch_sinks sinks;
    uint32_t in_begin;
    uint32_t current_primitive;
    uint32_t inline_bytes;
    uint32_t inline_overflows;
    uint32_t write_counts[RSX_DSP_REGS];
    uint8_t inline_buffer[RSX_DSP_INLINE_BYTES];
};

// Decoded records (all fields 32-bit).
struct rsx_dsp_surface {
    uint32_t color_format, depth_format, surface_type;
    uint32_t clip_x, clip_y, clip_width, clip_height;
    uint32_t color_offset[4];
    uint32_t pitch[4];
    uint32_t color_main[4];
    uint32_t color_target;
    uint32_t depth_offset, depth_pitch, depth_main;
    uint32_t antialias, sample_x, sample_y;
};

struct rsx_dsp_viewport {
    uint32_t x, width, y, height;
    uint32_t scale[4];   // float bits
    uint32_t offset[4];  // float bits
};

struct rsx_dsp_vertex_attr {
    uint32_t type, size, stride, frequency, offset, location;
};

struct rsx_dsp_texture {
    uint32_t enabled, offset, main_memory, format, dimension, cube, mipmaps;
    uint32_t width, height, pitch, depth;
    uint32_t address, remap, filter, control0, border;
};

struct rsx_dsp_vertex_texture {
    uint32_t enabled, offset, main_memory, format, dimension, cube, mipmaps;
    uint32_t width, height, pitch, depth;
    uint32_t address, filter, control0, border;
};

struct rsx_dsp_index_array {
    uint32_t offset, location, is32;
};

// Resets everything to zero, copies the sinks in (all null without them)
// and sets the colour mask, front face and depth-stencil clear registers.
void rsx_dispatch_init(rsx_dispatch* d, const rsx_dispatch_sinks* sinks);
// One method write (offsets 0x0000 to 0x1FFC and the flip methods).
void rsx_dispatch_method(rsx_dispatch* d, uint32_t method, uint32_t value);

// Snapshot copies; the count is clipped to the array. Write counters are
// left alone; the constants seed counts once.
void rsx_dispatch_seed_registers(rsx_dispatch* d, const uint32_t* words, uint32_t count);
void rsx_dispatch_seed_transform_program(rsx_dispatch* d, const uint32_t* words, uint32_t count);
void rsx_dispatch_seed_transform_constants(rsx_dispatch* d, const uint32_t* words, uint32_t count);

uint32_t rsx_dsp_clear_color(const rsx_dispatch* d);
uint32_t rsx_dsp_clear_zstencil(const rsx_dispatch* d);
uint32_t rsx_dsp_vertex_data_base_offset(const rsx_dispatch* d);
uint32_t rsx_dsp_vertex_data_base_index(const rsx_dispatch* d);
uint32_t rsx_dsp_shader_control(const rsx_dispatch* d);
uint32_t rsx_dsp_vp_start(const rsx_dispatch* d);
uint32_t rsx_dsp_restart_index(const rsx_dispatch* d);
// Fragment program offset; *in_main (when given) is 1 for main memory.
uint32_t rsx_dsp_fragment_program(const rsx_dispatch* d, uint32_t* in_main);
uint32_t rsx_dsp_restart_index_enabled(const rsx_dispatch* d, uint32_t indices_are_32bit);
// The immediate value of an attribute; (0, 0, 0, 1.0) when unset.
void rsx_dsp_vertex_default(const rsx_dispatch* d, uint32_t attribute, float out[4]);

void rsx_dsp_get_surface(const rsx_dispatch* d, rsx_dsp_surface* out);
void rsx_dsp_get_viewport(const rsx_dispatch* d, rsx_dsp_viewport* out);
void rsx_dsp_get_vertex_attr(const rsx_dispatch* d, uint32_t attribute, rsx_dsp_vertex_attr* out);
void rsx_dsp_get_texture(const rsx_dispatch* d, uint32_t unit, rsx_dsp_texture* out);
void rsx_dsp_get_vertex_texture(const rsx_dispatch* d, uint32_t unit, rsx_dsp_vertex_texture* out);
void rsx_dsp_get_index_array(const rsx_dispatch* d, rsx_dsp_index_array* out);
