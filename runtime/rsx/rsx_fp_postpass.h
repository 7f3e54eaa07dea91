// Rewrites of a translated pixel shader (rsx_fp_translate.h) for render
// state outside the fragment program: unnormalised texture coordinates, an
// sRGB-encoded colour output and the alpha test. Each pass edits the
// NUL-terminated text in place within its buffer; after a failure the text
// is undefined and the caller drops it. Stateless; nothing is printed.
#pragma once

#include <cstdint>

struct rsx_fp_tex_size {
    uint32_t width, height;
};

// Number of Sample calls scaled (0 for a null text or an empty mask), -1
// when the text would outgrow the capacity.
int rsx_fp_apply_unnorm_scale(char* text, int32_t capacity, uint32_t unnorm_mask, const rsx_fp_tex_size sizes[16],
                              uint32_t cube_mask);
// 1 applied, -1 failed (also when already applied).
int rsx_fp_apply_srgb_output(char* text, uint32_t capacity);
// Alpha functions 0x200 to 0x207; 1 applied, 0 nothing to do, -1 failed.
int rsx_fp_apply_alpha_test(char* text, uint32_t capacity, uint32_t func, float reference);
int rsx_fp_apply_alpha_test_buffered(char* text, uint32_t capacity, uint32_t func);
// With quantise, the alpha is rounded to 8 bits before the comparison.
int rsx_fp_apply_alpha_test_buffered_format(char* text, uint32_t capacity, uint32_t func, int quantise);
