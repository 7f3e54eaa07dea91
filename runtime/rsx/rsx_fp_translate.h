// RSX fragment programs to HLSL pixel shaders (entry point main), one
// statement group per guest instruction with structured flow control.
//
// Every form returns the number of instructions translated (flow control
// included) or -1; the text goes NUL-terminated into the caller's buffer
// and is undefined after a failure. Messages ("[RSX fp] ...") go to
// standard error, each for its first 32 occurrences.
//
// Generated interface: PSInput (position, col0, col1, fog, tc0..tc7, then
// tc8, tc9 and _rsx_front only when read); textures t0..t15 as the array
// rsx_tex[16] or, with a cube or volume mask, one by one as rsx_tex<u>;
// samplers rsx_samp[16] at s0; in buffered mode the cbuffer PSConstants at
// b1 (fp_constants[max(1, n)], fp_alpha, and fp_window when the window
// position is read); one float4 SV_TARGET or PSOutput with t0..t3 and depth.
//
// Not reentrant: the declarations and the constants use process-wide
// working buffers.
#pragma once

#include <cstdint>

#include "runtime/rsx/rsx_fp_format.h"

int rsx_fp_decompile(const uint8_t* program, uint32_t length, uint32_t shader_control, char* out, uint32_t capacity);
int rsx_fp_decompile_ex(const uint8_t* program, uint32_t length, uint32_t shader_control, uint32_t cube_mask,
                        char* out, uint32_t capacity);
int rsx_fp_decompile_buffered_ex(const uint8_t* program, uint32_t length, uint32_t shader_control,
                                 uint32_t cube_mask, char* out, uint32_t capacity, uint32_t* constant_count);
int rsx_fp_decompile_buffered_shadow_ex(const uint8_t* program, uint32_t length, uint32_t shader_control,
                                        uint32_t cube_mask, const rsx_fp_shadow_desc* descs, char* out,
                                        uint32_t capacity, uint32_t* constant_count);
int rsx_fp_decompile_buffered_color_ex(const uint8_t* program, uint32_t length, uint32_t shader_control,
                                       uint32_t cube_mask, const uint8_t* srgb, char* out, uint32_t capacity,
                                       uint32_t* constant_count);
int rsx_fp_decompile_buffered_shadow_color_ex(const uint8_t* program, uint32_t length, uint32_t shader_control,
                                              uint32_t cube_mask, const rsx_fp_shadow_desc* descs,
                                              const uint8_t* srgb, char* out, uint32_t capacity,
                                              uint32_t* constant_count);
int rsx_fp_decompile_buffered_shadow_color_expand_ex(const uint8_t* program, uint32_t length,
                                                     uint32_t shader_control, uint32_t cube_mask,
                                                     const rsx_fp_shadow_desc* descs, const uint8_t* srgb,
                                                     const uint8_t* expand, char* out, uint32_t capacity,
                                                     uint32_t* constant_count);
int rsx_fp_decompile_buffered_shadow_color_expand_vol_ex(const uint8_t* program, uint32_t length,
                                                         uint32_t shader_control, uint32_t cube_mask,
                                                         uint32_t volume_mask, const rsx_fp_shadow_desc* descs,
                                                         const uint8_t* srgb, const uint8_t* expand, char* out,
                                                         uint32_t capacity, uint32_t* constant_count);
