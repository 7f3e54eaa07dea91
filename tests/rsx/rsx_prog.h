// Fragment and vertex programs for the shader tests, built with the
// microcode builder the demo guest uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "demo/rsx_ucode.h"

namespace kt {

inline uint32_t fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A temporary operand r<index> (or h<index> with half), swizzle xyzw.
inline uint32_t fp_temp(uint32_t index, bool half = false) {
    return RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_TEMP) | RSX_UC_FP_SRC_INDEX(index) | RSX_UC_FP_SWZ_XYZW |
           (half ? RSX_UC_FP_SRC_HALF : 0);
}
inline uint32_t fp_input() { return RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_INPUT) | RSX_UC_FP_SWZ_XYZW; }
inline uint32_t fp_const() { return RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_CONST) | RSX_UC_FP_SWZ_XYZW; }

// Destination word of an always-executed write to r<dst> (xyzw).
inline uint32_t fp_w0(uint32_t opcode, uint32_t dst, uint32_t extra = 0) {
    return RSX_UC_FP_OPCODE(opcode) | RSX_UC_FP_DST(dst) | RSX_UC_FP_MASK_XYZW | extra;
}

struct FpProg {
    std::vector<uint8_t> bytes;

    FpProg& ins(uint32_t w0, uint32_t w1, uint32_t w2 = 0, uint32_t w3 = 0) {
        size_t at = bytes.size();
        bytes.resize(at + 16);
        rsx_uc_fp_store_slot(bytes.data() + at, w0, w1, w2, w3);
        return *this;
    }
    // An always-executed operation: w1 gets the always condition.
    FpProg& op(uint32_t w0, uint32_t s0, uint32_t s1 = 0, uint32_t s2 = 0) {
        return ins(w0, s0 | RSX_UC_FP_EXEC_ALWAYS | RSX_UC_FP_COND_SWZ_XYZW, s1, s2);
    }
    FpProg& cst(float x, float y, float z, float w) { return cst_bits(fbits(x), fbits(y), fbits(z), fbits(w)); }
    FpProg& cst_bits(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        size_t at = bytes.size();
        bytes.resize(at + 16);
        rsx_uc_fp_store_const(bytes.data() + at, x, y, z, w);
        return *this;
    }
    FpProg& raw(void (*store)(uint8_t*)) {
        size_t at = bytes.size();
        bytes.resize(at + 16);
        store(bytes.data() + at);
        return *this;
    }
    uint32_t at() const { return (uint32_t)bytes.size(); }
    uint8_t* slot(uint32_t offset) { return bytes.data() + offset; }
    const uint8_t* data() const { return bytes.data(); }
    uint32_t size() const { return (uint32_t)bytes.size(); }
};

// Vertex program instructions as four host-order words.
struct VpProg {
    std::vector<uint32_t> words;

    VpProg& ins(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3) {
        words.insert(words.end(), {d0, d1, d2, d3});
        return *this;
    }
    VpProg& ins(const uint32_t d[4]) { return ins(d[0], d[1], d[2], d[3]); }
    uint32_t bytes() const { return (uint32_t)(words.size() * 4); }
    const uint32_t* data() const { return words.data(); }
    uint32_t count() const { return (uint32_t)(words.size() / 4); }
};

// Vertex operands: the instruction's attribute, its constant, a temporary.
inline const uint32_t k_vp_in = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_INPUT, 0);
inline const uint32_t k_vp_const = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_CONST, 0);
inline uint32_t vp_temp(uint32_t r) { return RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_TEMP, r); }

// One vector instruction: op into o[out] under a mask (bits x y z w from
// bit 3), operands s0..s2, attribute `attr` and constant `c` where operands
// take them; `d0` and `d3` add bits.
inline VpProg& vp_vec(VpProg& p, uint32_t op, uint32_t out, uint32_t mask, uint32_t attr, uint32_t c, uint32_t s0,
                      uint32_t s1, uint32_t s2, bool end = false, uint32_t d0 = 0, uint32_t d3 = 0) {
    uint32_t d[4] = {RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_VEC_OUTPUT | d0,
                     RSX_UC_VP_D1_VEC_OP(op) | RSX_UC_VP_D1_INPUT(attr) | RSX_UC_VP_D1_CONST(c), 0,
                     RSX_UC_VP_D3_OUTPUT(out) | RSX_UC_VP_D3_SCA_TEMP(63) |
                         RSX_UC_VP_D3_VEC_MASK(mask >> 3 & 1, mask >> 2 & 1, mask >> 1 & 1, mask & 1) |
                         (end ? RSX_UC_VP_D3_END : 0) | d3};
    rsx_uc_vp_place_operands(d, s0, s1, s2);
    return p.ins(d);
}

// One vertex instruction that moves input v[0] to output o[0] (xyzw),
// optionally the program's last.
inline void vp_mov_v0(uint32_t d[4], bool end = true) {
    d[0] = RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_VEC_OUTPUT;
    d[1] = RSX_UC_VP_D1_VEC_OP(RSX_UC_VP_VEC_MOV) | RSX_UC_VP_D1_INPUT(0);
    d[2] = 0;
    d[3] = RSX_UC_VP_D3_OUTPUT(0) | RSX_UC_VP_D3_SCA_TEMP(63) | RSX_UC_VP_D3_VEC_MASK(1, 1, 1, 1) |
           (end ? RSX_UC_VP_D3_END : 0u);
    const uint32_t in = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_INPUT, 0);
    rsx_uc_vp_place_operands(d, in, in, in);
}

}  // namespace kt
