// How RSX textures lie in guest memory: the layout of a level, mip chains,
// cube strides, swizzled offsets, conversion of a level to host texels, and
// the remap selectors with the sRGB and signed-expansion masks. Pure
// functions; the only state is the cached TEX_RGBA switch.
#pragma once

#include <cstdint>

constexpr uint32_t RSX_TEX_MAX_LEVELS = 14;
constexpr uint32_t RSX_TEX_LINEAR = 0x20;  // format flag: pitched texture
constexpr uint32_t RSX_TEX_MASK = 0x9F;    // format bits the tables look at

struct rsx_tex_layout {
    uint32_t tex_class;
    uint32_t format;  // format & 0x9F
    uint32_t compressed;
    uint32_t swizzled;
    uint32_t bytes_per_texel;  // 0 when compressed
    uint32_t block_bytes;      // 0 unless compressed
    uint32_t row_pitch;
    uint32_t rows;  // block rows when compressed
    uint32_t size;
    uint32_t host_bytes_per_texel;  // 0 when compressed
    uint32_t host_row_bytes;
};

struct rsx_tex_level {
    uint32_t width, height, offset;
    rsx_tex_layout layout;
};

void rsx_texture_layout_pitched(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch, rsx_tex_layout* out);
void rsx_texture_layout(uint32_t format, uint32_t width, uint32_t height, rsx_tex_layout* out);
// Fills out[0..n) and answers n (0 for a zero size or null out).
uint32_t rsx_texture_mip_chain(uint32_t format, uint32_t width, uint32_t height, uint32_t levels, uint32_t pitch,
                               rsx_tex_level out[RSX_TEX_MAX_LEVELS]);
uint32_t rsx_texture_cube_face_stride(uint32_t format, uint32_t width, uint32_t height, uint32_t levels,
                                      uint32_t pitch);

uint32_t rsx_swizzle_offset(uint32_t x, uint32_t y, uint32_t log2_width, uint32_t log2_height);
uint32_t rsx_swizzle_offset_3d(uint32_t x, uint32_t y, uint32_t z, uint32_t log2_width, uint32_t log2_height,
                               uint32_t log2_depth);
uint32_t rsx_log2_ceil(uint32_t n);

// Converts one level of guest texels to host texels.
void rsx_texture_decode(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width, uint32_t height,
                        const rsx_tex_layout* layout, int keep_byte_order);
// TEX_RGBA, read once: keep 0x85 texels in guest byte order.
int rsx_texture_argb_is_rgba(void);

// Selectors for outputs A, R, G, B: 0-3 a host channel (R, G, B, A), 4 zero,
// 5 one.
void rsx_texture_component_remap(uint32_t remap, uint32_t format, uint8_t out[4]);
// Bits 0 red, 1 green, 2 blue, 3 alpha (and 4: a 16-bit format, expand only).
uint8_t rsx_texture_gamma_mask(uint32_t format, uint32_t remap, uint32_t filter, uint32_t address);
uint8_t rsx_texture_expand_mask(uint32_t format, uint32_t remap, uint32_t filter, uint32_t address);
