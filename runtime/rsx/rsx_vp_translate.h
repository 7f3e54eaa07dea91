// RSX vertex programs (four host-order words per instruction) to HLSL
// vertex shaders with entry point main: measuring a program, finding the
// attributes it reads, and the translation, whose flow control becomes a
// dispatch loop over basic blocks driven by a program counter `_pc`.
//
// Generated interface: VSInput (a0..a15 : ATTR0..ATTR15, or in the compact
// form only the attributes read), VSOutput (pos, col0, col1, fog, t0..t9),
// the cbuffer VPConst at b0 (vp_c[512], vp_posscale, vp_posoffset) and the
// vertex textures rsx_vtex<u> at t16+u with samplers rsx_vsamp<u> at s<u>.
//
// Not reentrant: the body buffer and the leader table are process-wide.
#pragma once

#include <cstdint>

struct rsx_vp_inputs {
    uint32_t mask;   // attributes read
    uint32_t valid;  // 0 when an opcode made the mask unknowable
};

uint32_t rsx_vp_program_size_instrs(const uint32_t* words, uint32_t length);
int rsx_vp_analyze_inputs(const uint32_t* words, uint32_t length, rsx_vp_inputs* out);
int rsx_vp_decompile(const uint32_t* words, uint32_t length, char* out, uint32_t capacity);
int rsx_vp_decompile_ex(const uint32_t* words, uint32_t length, uint32_t vtex_mask, char* out, uint32_t capacity);
int rsx_vp_decompile_compact_ex(const uint32_t* words, uint32_t length, uint32_t vtex_mask,
                                uint32_t available_mask, char* out, uint32_t capacity);
// Branch targets at or above the base are taken relative to it.
void rsx_vp_set_branch_base(uint32_t base);

const char* rsx_vp_vec_name(uint32_t opcode);
const char* rsx_vp_sca_name(uint32_t opcode);
