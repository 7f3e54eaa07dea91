/* RSX microcode builder: the fields of vertex-program words d0 to d3 and of
 * fragment-program slots, named as the translators read them. Freestanding C
 * (only <stdint.h>), so that both the host tests and the PowerPC demo guest
 * build their programs with it.
 *
 * Fragment slots are stored as the RSX reads them: each 32-bit word is kept
 * big-endian with its two 16-bit halves exchanged (rsx_uc_fp_store_word). */
#ifndef KESTRUNE_RSX_UCODE_H
#define KESTRUNE_RSX_UCODE_H

#include <stdint.h>

/* ---- Fragment programs ------------------------------------------------ */

/* Destination word w0. */
#define RSX_UC_FP_END 0x1u
#define RSX_UC_FP_DST(index) (((uint32_t)(index) & 0x3Fu) << 1)
#define RSX_UC_FP_DST_HALF (1u << 7)
#define RSX_UC_FP_SET_COND (1u << 8)
#define RSX_UC_FP_MASK(x, y, z, w) \
    ((((uint32_t)(x) & 1u) << 9) | (((uint32_t)(y) & 1u) << 10) | (((uint32_t)(z) & 1u) << 11) | \
     (((uint32_t)(w) & 1u) << 12))
#define RSX_UC_FP_MASK_XYZW RSX_UC_FP_MASK(1, 1, 1, 1)
#define RSX_UC_FP_INPUT(attr) (((uint32_t)(attr) & 0xFu) << 13)
#define RSX_UC_FP_TEX_UNIT(unit) (((uint32_t)(unit) & 0xFu) << 17)
#define RSX_UC_FP_BX2 (1u << 21)
#define RSX_UC_FP_OPCODE(op) (((uint32_t)(op) & 0x3Fu) << 24)
#define RSX_UC_FP_NO_DEST (1u << 30)
#define RSX_UC_FP_SAT (1u << 31)

/* Input attributes (w0 bits 13-16). */
#define RSX_UC_FP_IN_POSITION 0u
#define RSX_UC_FP_IN_COL0 1u
#define RSX_UC_FP_IN_COL1 2u
#define RSX_UC_FP_IN_FOG 3u
#define RSX_UC_FP_IN_TC(n) (4u + (uint32_t)(n)) /* tc0..tc9 */
#define RSX_UC_FP_IN_FACE 14u

/* Operand words w1, w2, w3, common fields. */
#define RSX_UC_FP_TYPE_TEMP 0u
#define RSX_UC_FP_TYPE_INPUT 1u
#define RSX_UC_FP_TYPE_CONST 2u
#define RSX_UC_FP_TYPE_CONST_LIKE 3u
#define RSX_UC_FP_SRC_TYPE(t) ((uint32_t)(t) & 3u)
#define RSX_UC_FP_SRC_INDEX(i) (((uint32_t)(i) & 0x3Fu) << 2)
#define RSX_UC_FP_SRC_HALF (1u << 8)
#define RSX_UC_FP_SWZ(x, y, z, w) \
    ((((uint32_t)(x) & 3u) << 9) | (((uint32_t)(y) & 3u) << 11) | (((uint32_t)(z) & 3u) << 13) | \
     (((uint32_t)(w) & 3u) << 15))
#define RSX_UC_FP_SWZ_XYZW RSX_UC_FP_SWZ(0, 1, 2, 3)
#define RSX_UC_FP_NEG (1u << 17)

/* Further fields of w1 (operand 0). */
#define RSX_UC_FP_EXEC(lt, eq, gt) \
    ((((uint32_t)(lt) & 1u) << 18) | (((uint32_t)(eq) & 1u) << 19) | (((uint32_t)(gt) & 1u) << 20))
#define RSX_UC_FP_EXEC_ALWAYS RSX_UC_FP_EXEC(1, 1, 1)
#define RSX_UC_FP_COND_SWZ(x, y, z, w) \
    ((((uint32_t)(x) & 3u) << 21) | (((uint32_t)(y) & 3u) << 23) | (((uint32_t)(z) & 3u) << 25) | \
     (((uint32_t)(w) & 3u) << 27))
#define RSX_UC_FP_COND_SWZ_XYZW RSX_UC_FP_COND_SWZ(0, 1, 2, 3)
#define RSX_UC_FP_ABS0 (1u << 29)
#define RSX_UC_FP_COND_UPDATE_REG(r) (((uint32_t)(r) & 1u) << 30)
#define RSX_UC_FP_COND_TEST_REG(r) (((uint32_t)(r) & 1u) << 31)

/* Further fields of w2 (operand 1). */
#define RSX_UC_FP_ABS1 (1u << 18)
#define RSX_UC_FP_SCALE(s) (((uint32_t)(s) & 7u) << 28)
#define RSX_UC_FP_FLOW (1u << 31)

/* Further field of w3 (operand 2). */
#define RSX_UC_FP_PERSPECTIVE (1u << 31)

/* Flow-control kinds (opcode field of a flow-control instruction). */
#define RSX_UC_FP_FLOW_BREAK 0u
#define RSX_UC_FP_FLOW_IF 2u
#define RSX_UC_FP_FLOW_LOOP 3u
#define RSX_UC_FP_FLOW_REP 4u
#define RSX_UC_FP_FLOW_CAL 1u
#define RSX_UC_FP_FLOW_RET 5u
/* w2 of an if: byte offset of its else part; w3: where the block ends. */
#define RSX_UC_FP_FLOW_ELSE(byte_offset) (((uint32_t)(byte_offset) >> 2) & 0x3FFFFFFFu)
#define RSX_UC_FP_FLOW_END(byte_offset) (((uint32_t)(byte_offset) >> 2) & 0x3FFFFFFFu)
/* w2 of a counted loop. */
#define RSX_UC_FP_LOOP_COUNTS(start, end, increment) \
    ((((uint32_t)(end) & 0xFFu) << 2) | (((uint32_t)(start) & 0xFFu) << 10) | \
     (((uint32_t)(increment) & 0xFFu) << 19))

/* Opcodes the tests and the demo use. */
enum {
    RSX_UC_FP_NOP = 0, RSX_UC_FP_MOV = 1, RSX_UC_FP_MUL = 2, RSX_UC_FP_ADD = 3, RSX_UC_FP_MAD = 4,
    RSX_UC_FP_DP3 = 5, RSX_UC_FP_DP4 = 6, RSX_UC_FP_DST = 7, RSX_UC_FP_MIN = 8, RSX_UC_FP_MAX = 9,
    RSX_UC_FP_SLT = 10, RSX_UC_FP_SGE = 11, RSX_UC_FP_FRC = 16, RSX_UC_FP_FLR = 17, RSX_UC_FP_KIL = 18,
    RSX_UC_FP_PK4B = 19, RSX_UC_FP_UP4B = 20, RSX_UC_FP_DDX = 21, RSX_UC_FP_DDY = 22, RSX_UC_FP_TEX = 23,
    RSX_UC_FP_TXP = 24, RSX_UC_FP_TXD = 25, RSX_UC_FP_RCP = 26, RSX_UC_FP_LIT = 30, RSX_UC_FP_LRP = 31,
    RSX_UC_FP_STR = 32, RSX_UC_FP_SFL = 33, RSX_UC_FP_PK2H = 36, RSX_UC_FP_UP2H = 37,
    RSX_UC_FP_PK4UB = 39, RSX_UC_FP_UP4UB = 40, RSX_UC_FP_PK2US = 41, RSX_UC_FP_UP2US = 42,
    RSX_UC_FP_PKG = 44, RSX_UC_FP_UPG = 45, RSX_UC_FP_DP2A = 46, RSX_UC_FP_TXL = 47, RSX_UC_FP_TXB = 49,
    RSX_UC_FP_RFL = 54, RSX_UC_FP_DIV = 58,
};

/* Writes one word in its stored form: bytes b0 b1 b2 b3 such that the RSX
 * reads (b2 << 24) | (b3 << 16) | (b0 << 8) | b1. */
static inline void rsx_uc_fp_store_word(uint8_t* dst, uint32_t word) {
    dst[0] = (uint8_t)(word >> 8);
    dst[1] = (uint8_t)word;
    dst[2] = (uint8_t)(word >> 24);
    dst[3] = (uint8_t)(word >> 16);
}

/* One 16-byte instruction slot. */
static inline void rsx_uc_fp_store_slot(uint8_t* dst, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    rsx_uc_fp_store_word(dst, w0);
    rsx_uc_fp_store_word(dst + 4, w1);
    rsx_uc_fp_store_word(dst + 8, w2);
    rsx_uc_fp_store_word(dst + 12, w3);
}

/* One 16-byte constant slot: the bit patterns of four floats x, y, z, w. */
static inline void rsx_uc_fp_store_const(uint8_t* dst, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    rsx_uc_fp_store_slot(dst, x, y, z, w);
}

/* A flow-control if: condition from w1's execute bits; the else part starts
 * at byte else_at and the block ends at byte end_at. */
static inline void rsx_uc_fp_store_if(uint8_t* dst, uint32_t w1_condition, uint32_t else_at, uint32_t end_at) {
    rsx_uc_fp_store_slot(dst, RSX_UC_FP_OPCODE(RSX_UC_FP_FLOW_IF) | RSX_UC_FP_NO_DEST, w1_condition,
                         RSX_UC_FP_FLOW | RSX_UC_FP_FLOW_ELSE(else_at), RSX_UC_FP_FLOW_END(end_at));
}

/* A counted loop (kind 3) from start to end by increment, ending at end_at. */
static inline void rsx_uc_fp_store_loop(uint8_t* dst, uint32_t w1_condition, uint32_t start, uint32_t end,
                                        uint32_t increment, uint32_t end_at) {
    rsx_uc_fp_store_slot(dst, RSX_UC_FP_OPCODE(RSX_UC_FP_FLOW_LOOP) | RSX_UC_FP_NO_DEST, w1_condition,
                         RSX_UC_FP_FLOW | RSX_UC_FP_LOOP_COUNTS(start, end, increment),
                         RSX_UC_FP_FLOW_END(end_at));
}

/* A call of the subroutine at byte call_at, and a return, under w1's
 * condition. */
static inline void rsx_uc_fp_store_cal(uint8_t* dst, uint32_t w1_condition, uint32_t call_at) {
    rsx_uc_fp_store_slot(dst, RSX_UC_FP_OPCODE(RSX_UC_FP_FLOW_CAL) | RSX_UC_FP_NO_DEST, w1_condition,
                         RSX_UC_FP_FLOW | RSX_UC_FP_FLOW_ELSE(call_at), 0);
}
static inline void rsx_uc_fp_store_ret(uint8_t* dst, uint32_t w1_condition, int last) {
    rsx_uc_fp_store_slot(dst, RSX_UC_FP_OPCODE(RSX_UC_FP_FLOW_RET) | RSX_UC_FP_NO_DEST | (last ? RSX_UC_FP_END : 0u),
                         w1_condition, RSX_UC_FP_FLOW, 0);
}

/* A break under w1's condition. */
static inline void rsx_uc_fp_store_break(uint8_t* dst, uint32_t w1_condition) {
    rsx_uc_fp_store_slot(dst, RSX_UC_FP_OPCODE(RSX_UC_FP_FLOW_BREAK) | RSX_UC_FP_NO_DEST, w1_condition,
                         RSX_UC_FP_FLOW, 0);
}

/* ---- Vertex programs -------------------------------------------------- */

/* d0 */
#define RSX_UC_VP_D0_ADDR_SWZ(c) ((uint32_t)(c) & 3u) /* component of the address register */
#define RSX_UC_VP_D0_COND_SWZ(x, y, z, w) \
    ((((uint32_t)(w) & 3u) << 2) | (((uint32_t)(z) & 3u) << 4) | (((uint32_t)(y) & 3u) << 6) | \
     (((uint32_t)(x) & 3u) << 8))
#define RSX_UC_VP_D0_COND(c) (((uint32_t)(c) & 7u) << 10) /* bit 0 less, 1 equal, 2 greater */
#define RSX_UC_VP_D0_COND_WRITE (1u << 13)
#define RSX_UC_VP_D0_COND_UPDATE ((1u << 14) | (1u << 29)) /* both enable bits */
#define RSX_UC_VP_D0_VEC_TEMP(r) (((uint32_t)(r) & 0x3Fu) << 15)  /* 63: none */
#define RSX_UC_VP_D0_ABS(n) (1u << (21 + (n)))
#define RSX_UC_VP_D0_ADDR_REG(a) (((uint32_t)(a) & 1u) << 24)
#define RSX_UC_VP_D0_COND_REG(c) (((uint32_t)(c) & 1u) << 25)
#define RSX_UC_VP_D0_SAT (1u << 26)
#define RSX_UC_VP_D0_VEC_OUTPUT (1u << 30)

/* d1 */
#define RSX_UC_VP_D1_INPUT(attr) (((uint32_t)(attr) & 0xFu) << 8)
#define RSX_UC_VP_D1_CONST(index) (((uint32_t)(index) & 0x3FFu) << 12)
#define RSX_UC_VP_D1_VEC_OP(op) (((uint32_t)(op) & 0x1Fu) << 22)
#define RSX_UC_VP_D1_SCA_OP(op) (((uint32_t)(op) & 0x1Fu) << 27)

/* d3 */
#define RSX_UC_VP_D3_END 0x1u
#define RSX_UC_VP_D3_INDEXED (1u << 1)
#define RSX_UC_VP_D3_OUTPUT(o) (((uint32_t)(o) & 0x1Fu) << 2) /* 31: none */
#define RSX_UC_VP_D3_SCA_TEMP(r) (((uint32_t)(r) & 0x3Fu) << 7) /* 63: none */
#define RSX_UC_VP_D3_VEC_MASK(x, y, z, w) \
    ((((uint32_t)(w) & 1u) << 13) | (((uint32_t)(z) & 1u) << 14) | (((uint32_t)(y) & 1u) << 15) | \
     (((uint32_t)(x) & 1u) << 16))
#define RSX_UC_VP_D3_SCA_MASK(x, y, z, w) \
    ((((uint32_t)(w) & 1u) << 17) | (((uint32_t)(z) & 1u) << 18) | (((uint32_t)(y) & 1u) << 19) | \
     (((uint32_t)(x) & 1u) << 20))

/* A 17-bit operand: register type (1 temporary, 2 input, 3 constant),
 * temporary index, swizzle x y z w, negate. */
#define RSX_UC_VP_TYPE_TEMP 1u
#define RSX_UC_VP_TYPE_INPUT 2u
#define RSX_UC_VP_TYPE_CONST 3u
static inline uint32_t rsx_uc_vp_operand(uint32_t type, uint32_t temp, uint32_t sx, uint32_t sy, uint32_t sz,
                                         uint32_t sw, uint32_t negate) {
    return (type & 3u) | ((temp & 0x3Fu) << 2) | ((sw & 3u) << 8) | ((sz & 3u) << 10) | ((sy & 3u) << 12) |
           ((sx & 3u) << 14) | ((negate & 1u) << 16);
}
#define RSX_UC_VP_OPERAND(type, temp) rsx_uc_vp_operand((type), (temp), 0, 1, 2, 3, 0)

/* Places operands 0, 1 and 2 in their split fields of d1, d2 and d3. */
static inline void rsx_uc_vp_place_operands(uint32_t d[4], uint32_t s0, uint32_t s1, uint32_t s2) {
    d[1] |= (s0 >> 9) & 0xFFu;
    d[2] |= ((s0 & 0x1FFu) << 23) | ((s1 & 0x1FFFFu) << 6) | ((s2 >> 11) & 0x3Fu);
    d[3] |= (s2 & 0x7FFu) << 21;
}

/* A branch target (10 bits) in its split fields of d0, d2 and d3. */
static inline void rsx_uc_vp_place_target(uint32_t d[4], uint32_t target) {
    d[0] |= ((target >> 9) & 1u) << 23;
    d[2] |= (target >> 3) & 0x3Fu;
    d[3] |= (target & 7u) << 29;
}

/* The texture unit of a vertex TXL (d2 bits 8-9, inside operand 1). */
#define RSX_UC_VP_D2_TXL_UNIT(u) (((uint32_t)(u) & 3u) << 8)

enum {
    RSX_UC_VP_VEC_NOP = 0, RSX_UC_VP_VEC_MOV = 1, RSX_UC_VP_VEC_MUL = 2, RSX_UC_VP_VEC_ADD = 3,
    RSX_UC_VP_VEC_MAD = 4, RSX_UC_VP_VEC_DP3 = 5, RSX_UC_VP_VEC_DP4 = 7, RSX_UC_VP_VEC_ARL = 13,
    RSX_UC_VP_VEC_TXL = 25,
    RSX_UC_VP_SCA_NOP = 0, RSX_UC_VP_SCA_MOV = 1, RSX_UC_VP_SCA_RCP = 2, RSX_UC_VP_SCA_BRA = 8,
    RSX_UC_VP_SCA_CAL = 10, RSX_UC_VP_SCA_RET = 12, RSX_UC_VP_SCA_PSH = 19,
};

#endif /* KESTRUNE_RSX_UCODE_H */
