// The SPU instruction set as one table: every instruction's mnemonic,
// encoding form, opcode, what kind of instruction it is and, for those that
// only compute a register, the operation (runtime/spu/spu_ops.h) and the
// operands it takes. The interpreter, the assembler (tools/spu_asm) and the
// generator (tools/spu_gen) all read it.
//
// Adding an instruction takes its row below and, for a PURE or FLOAT row,
// its operation spu_op_<fn> in spu_ops.h: the interpreter, the assembler
// and the generator take it from there. Rows of the other kinds are the
// control-flow, memory and channel instructions, which each of them handles
// by kind.
//
// The rows are in alphabetical order of mnemonic: the operation numbers
// (spu_op, 1 to 199; 0 is an undecodable word) follow it.
#pragma once

#include <array>
#include <cstdint>

// Encoding forms: the opcode's width and the operands' syntax and fields.
// Fields: RT = bits 0-6, RA = bits 7-13, RB = bits 14-20; in the
// four-operand form RC = bits 0-6 and RT = bits 21-27.
enum spu_form : uint8_t {
    SPU_F_RR,         // rt, ra, rb (11-bit opcode)
    SPU_F_RR_TA,      // rt, ra
    SPU_F_RR_AB,      // ra, rb (halts)
    SPU_F_NONE,       // no operands
    SPU_F_STOP,       // 14-bit code
    SPU_F_STOPD,      // up to three registers
    SPU_F_CH_READ,    // rt, channel (rdch, rchcnt, mfspr)
    SPU_F_CH_WRITE,   // channel, rt (wrch, mtspr)
    SPU_F_RT,         // rt (fscrrd)
    SPU_F_RA,         // ra (fscrwr)
    SPU_F_BI,         // ra, with the interrupt flags
    SPU_F_IRET,       // optional ra, with the flags
    SPU_F_BRANCH_TA,  // rt, ra, with the flags (bisl, bisled, biz, binz, bihz, bihnz)
    SPU_F_HBR,        // branch instruction, ra
    SPU_F_RRR,        // rt, ra, rb, rc (4-bit opcode)
    SPU_F_RI7,        // rt, ra, i7 (11-bit opcode)
    SPU_F_RI7_ADDR,   // rt, i7(ra)
    SPU_F_RI8,        // rt, ra, i8 (10-bit opcode)
    SPU_F_RI10,       // rt, ra, i10 (8-bit opcode)
    SPU_F_RI10_MEM,   // rt, offset(ra), the offset a multiple of 16
    SPU_F_RI10_HALT,  // ra, i10
    SPU_F_RI16_IMM,   // rt, i16 (9-bit opcode)
    SPU_F_RI16_REL,   // rt, target (relative)
    SPU_F_RI16_ABS,   // rt, target (absolute)
    SPU_F_RI16_BR,    // target (relative)
    SPU_F_RI16_BRA,   // target (absolute)
    SPU_F_RI18,       // rt, i18 (7-bit opcode)
    SPU_F_HBRA,       // branch instruction, target (absolute)
    SPU_F_HBRR,       // branch instruction, target (relative)
};

// The opcode's width in bits: it is the word's top bits.
constexpr int spu_form_opcode_bits(spu_form f) {
    switch (f) {
    case SPU_F_RRR: return 4;
    case SPU_F_RI18:
    case SPU_F_HBRA:
    case SPU_F_HBRR: return 7;
    case SPU_F_RI10:
    case SPU_F_RI10_MEM:
    case SPU_F_RI10_HALT: return 8;
    case SPU_F_RI16_IMM:
    case SPU_F_RI16_REL:
    case SPU_F_RI16_ABS:
    case SPU_F_RI16_BR:
    case SPU_F_RI16_BRA: return 9;
    case SPU_F_RI8: return 10;
    default: return 11;
    }
}

// What an instruction is.
enum spu_kind : uint8_t {
    SPU_K_PURE,    // rt (rt of bits 21-27 in the RRR form) = spu_op_<fn>(operands)
    SPU_K_FLOAT,   // the same, with a host-mode operation spu_op_<fn>_host beside it
    SPU_K_LOAD,    // lqd, lqx, lqa, lqr
    SPU_K_STORE,   // stqd, stqx, stqa, stqr
    SPU_K_HALT,    // halt when spu_op_<fn>(operands) holds
    SPU_K_BR,      // br, bra
    SPU_K_BRC,     // brz, brnz, brhz, brhnz: taken when spu_op_<fn>(rt) holds
    SPU_K_CALL,    // brsl, brasl
    SPU_K_BI,      // bi
    SPU_K_BIC,     // biz, binz, bihz, bihnz: taken when spu_op_<fn>(rt) holds
    SPU_K_BISL,    // bisl
    SPU_K_BISLED,  // bisled
    SPU_K_IRET,    // iret
    SPU_K_RDCH,
    SPU_K_WRCH,
    SPU_K_RCHCNT,
    SPU_K_STOP,
    SPU_K_STOPD,
    SPU_K_SYNC,  // sync, dsync
    SPU_K_NOP,   // hints, nop, lnop, and the control registers' writes
};

// The operands of a PURE, FLOAT or HALT row's operation, in call order.
// A is ra, B rb, C rc, T rt (read before the result is written); I10W,
// I10H and I10B are the sign-extended 10-bit immediate in every word,
// halfword or byte of a second operand (the immediate forms are their
// register forms), I7W and I7H the sign-extended 7-bit one, U7W the
// 7-bit one unsigned; U7, I8, I16 and I18 are passed as numbers.
enum spu_shape : uint8_t {
    SPU_S_NONE,
    SPU_S_A,
    SPU_S_AB,
    SPU_S_ABC,
    SPU_S_ABT,
    SPU_S_A_I10W,
    SPU_S_A_I10H,
    SPU_S_A_I10B,
    SPU_S_A_I7W,
    SPU_S_A_I7H,
    SPU_S_A_U7W,
    SPU_S_A_U7,
    SPU_S_A_I8,
    SPU_S_T_I16,
    SPU_S_I16,
    SPU_S_I18,
    SPU_S_T,
};

// X(mnemonic, form, opcode, kind, operation, operands)
#define SPU_ISA(X)                                   \
    X(a, RR, 0x0C0, PURE, a, AB)                     \
    X(absdb, RR, 0x053, PURE, absdb, AB)             \
    X(addx, RR, 0x340, PURE, addx, ABT)              \
    X(ah, RR, 0x0C8, PURE, ah, AB)                   \
    X(ahi, RI10, 0x1D, PURE, ah, A_I10H)             \
    X(ai, RI10, 0x1C, PURE, a, A_I10W)               \
    X(and, RR, 0x0C1, PURE, and, AB)                 \
    X(andbi, RI10, 0x16, PURE, and, A_I10B)          \
    X(andc, RR, 0x2C1, PURE, andc, AB)               \
    X(andhi, RI10, 0x15, PURE, and, A_I10H)          \
    X(andi, RI10, 0x14, PURE, and, A_I10W)           \
    X(avgb, RR, 0x0D3, PURE, avgb, AB)               \
    X(bg, RR, 0x042, PURE, bg, AB)                   \
    X(bgx, RR, 0x343, PURE, bgx, ABT)                \
    X(bi, BI, 0x1A8, BI, none, NONE)                 \
    X(bihnz, BRANCH_TA, 0x12B, BIC, hnz, T)          \
    X(bihz, BRANCH_TA, 0x12A, BIC, hz, T)            \
    X(binz, BRANCH_TA, 0x129, BIC, nz, T)            \
    X(bisl, BRANCH_TA, 0x1A9, BISL, none, NONE)      \
    X(bisled, BRANCH_TA, 0x1AB, BISLED, none, NONE)  \
    X(biz, BRANCH_TA, 0x128, BIC, z, T)              \
    X(br, RI16_BR, 0x064, BR, none, NONE)            \
    X(bra, RI16_BRA, 0x060, BR, none, NONE)          \
    X(brasl, RI16_ABS, 0x062, CALL, none, NONE)      \
    X(brhnz, RI16_REL, 0x046, BRC, hnz, T)           \
    X(brhz, RI16_REL, 0x044, BRC, hz, T)             \
    X(brnz, RI16_REL, 0x042, BRC, nz, T)             \
    X(brsl, RI16_REL, 0x066, CALL, none, NONE)       \
    X(brz, RI16_REL, 0x040, BRC, z, T)               \
    X(cbd, RI7_ADDR, 0x1F4, PURE, cbx, A_U7W)        \
    X(cbx, RR, 0x1D4, PURE, cbx, AB)                 \
    X(cdd, RI7_ADDR, 0x1F7, PURE, cdx, A_U7W)        \
    X(cdx, RR, 0x1D7, PURE, cdx, AB)                 \
    X(ceq, RR, 0x3C0, PURE, ceq, AB)                 \
    X(ceqb, RR, 0x3D0, PURE, ceqb, AB)               \
    X(ceqbi, RI10, 0x7E, PURE, ceqb, A_I10B)         \
    X(ceqh, RR, 0x3C8, PURE, ceqh, AB)               \
    X(ceqhi, RI10, 0x7D, PURE, ceqh, A_I10H)         \
    X(ceqi, RI10, 0x7C, PURE, ceq, A_I10W)           \
    X(cflts, RI8, 0x1D8, PURE, cflts, A_I8)          \
    X(cfltu, RI8, 0x1D9, PURE, cfltu, A_I8)          \
    X(cg, RR, 0x0C2, PURE, cg, AB)                   \
    X(cgt, RR, 0x240, PURE, cgt, AB)                 \
    X(cgtb, RR, 0x250, PURE, cgtb, AB)               \
    X(cgtbi, RI10, 0x4E, PURE, cgtb, A_I10B)         \
    X(cgth, RR, 0x248, PURE, cgth, AB)               \
    X(cgthi, RI10, 0x4D, PURE, cgth, A_I10H)         \
    X(cgti, RI10, 0x4C, PURE, cgt, A_I10W)           \
    X(cgx, RR, 0x342, PURE, cgx, ABT)                \
    X(chd, RI7_ADDR, 0x1F5, PURE, chx, A_U7W)        \
    X(chx, RR, 0x1D5, PURE, chx, AB)                 \
    X(clgt, RR, 0x2C0, PURE, clgt, AB)               \
    X(clgtb, RR, 0x2D0, PURE, clgtb, AB)             \
    X(clgtbi, RI10, 0x5E, PURE, clgtb, A_I10B)       \
    X(clgth, RR, 0x2C8, PURE, clgth, AB)             \
    X(clgthi, RI10, 0x5D, PURE, clgth, A_I10H)       \
    X(clgti, RI10, 0x5C, PURE, clgt, A_I10W)         \
    X(clz, RR_TA, 0x2A5, PURE, clz, A)               \
    X(cntb, RR_TA, 0x2B4, PURE, cntb, A)             \
    X(csflt, RI8, 0x1DA, FLOAT, csflt, A_I8)         \
    X(cuflt, RI8, 0x1DB, PURE, cuflt, A_I8)          \
    X(cwd, RI7_ADDR, 0x1F6, PURE, cwx, A_U7W)        \
    X(cwx, RR, 0x1D6, PURE, cwx, AB)                 \
    X(dfa, RR, 0x2CC, PURE, dfa, AB)                 \
    X(dfceq, RR, 0x3C3, PURE, dfceq, AB)             \
    X(dfcgt, RR, 0x2C3, PURE, dfcgt, AB)             \
    X(dfcmeq, RR, 0x3CB, PURE, dfcmeq, AB)           \
    X(dfcmgt, RR, 0x2CB, PURE, dfcmgt, AB)           \
    X(dfm, RR, 0x2CE, PURE, dfm, AB)                 \
    X(dfma, RR, 0x35C, PURE, dfma, ABT)              \
    X(dfms, RR, 0x35D, PURE, dfms, ABT)              \
    X(dfnma, RR, 0x35F, PURE, dfnma, ABT)            \
    X(dfnms, RR, 0x35E, PURE, dfnms, ABT)            \
    X(dfs, RR, 0x2CD, PURE, dfs, AB)                 \
    X(dftsv, RI7, 0x3BF, PURE, dftsv, A_U7)          \
    X(dsync, NONE, 0x003, SYNC, none, NONE)          \
    X(eqv, RR, 0x249, PURE, eqv, AB)                 \
    X(fa, RR, 0x2C4, FLOAT, fa, AB)                  \
    X(fceq, RR, 0x3C2, PURE, fceq, AB)               \
    X(fcgt, RR, 0x2C2, PURE, fcgt, AB)               \
    X(fcmeq, RR, 0x3CA, PURE, fcmeq, AB)             \
    X(fcmgt, RR, 0x2CA, PURE, fcmgt, AB)             \
    X(fesd, RR_TA, 0x3B8, PURE, fesd, A)             \
    X(fi, RR, 0x3D4, PURE, fi, AB)                   \
    X(fm, RR, 0x2C6, FLOAT, fm, AB)                  \
    X(fma, RRR, 0xE, FLOAT, fma, ABC)                \
    X(fms, RRR, 0xF, FLOAT, fms, ABC)                \
    X(fnms, RRR, 0xD, FLOAT, fnms, ABC)              \
    X(frds, RR_TA, 0x3B9, PURE, frds, A)             \
    X(frest, RR_TA, 0x1B8, PURE, frest, A)           \
    X(frsqest, RR_TA, 0x1B9, PURE, frsqest, A)       \
    X(fs, RR, 0x2C5, FLOAT, fs, AB)                  \
    X(fscrrd, RT, 0x398, PURE, zero, NONE)           \
    X(fscrwr, RA, 0x3BA, NOP, none, NONE)            \
    X(fsm, RR_TA, 0x1B4, PURE, fsm, A)               \
    X(fsmb, RR_TA, 0x1B6, PURE, fsmb, A)             \
    X(fsmbi, RI16_IMM, 0x065, PURE, fsmbi, I16)      \
    X(fsmh, RR_TA, 0x1B5, PURE, fsmh, A)             \
    X(gb, RR_TA, 0x1B0, PURE, gb, A)                 \
    X(gbb, RR_TA, 0x1B2, PURE, gbb, A)               \
    X(gbh, RR_TA, 0x1B1, PURE, gbh, A)               \
    X(hbr, HBR, 0x1AC, NOP, none, NONE)              \
    X(hbra, HBRA, 0x08, NOP, none, NONE)             \
    X(hbrr, HBRR, 0x09, NOP, none, NONE)             \
    X(heq, RR_AB, 0x3D8, HALT, heq, AB)              \
    X(heqi, RI10_HALT, 0x7F, HALT, heq, A_I10W)      \
    X(hgt, RR_AB, 0x258, HALT, hgt, AB)              \
    X(hgti, RI10_HALT, 0x4F, HALT, hgt, A_I10W)      \
    X(hlgt, RR_AB, 0x2D8, HALT, hlgt, AB)            \
    X(hlgti, RI10_HALT, 0x5F, HALT, hlgt, A_I10W)    \
    X(il, RI16_IMM, 0x081, PURE, il, I16)            \
    X(ila, RI18, 0x21, PURE, ila, I18)               \
    X(ilh, RI16_IMM, 0x083, PURE, ilh, I16)          \
    X(ilhu, RI16_IMM, 0x082, PURE, ilhu, I16)        \
    X(iohl, RI16_IMM, 0x0C1, PURE, iohl, T_I16)      \
    X(iret, IRET, 0x1AA, IRET, none, NONE)           \
    X(lnop, NONE, 0x001, NOP, none, NONE)            \
    X(lqa, RI16_ABS, 0x061, LOAD, none, NONE)        \
    X(lqd, RI10_MEM, 0x34, LOAD, none, NONE)         \
    X(lqr, RI16_REL, 0x067, LOAD, none, NONE)        \
    X(lqx, RR, 0x1C4, LOAD, none, NONE)              \
    X(mfspr, CH_READ, 0x00C, PURE, zero, NONE)       \
    X(mpy, RR, 0x3C4, PURE, mpy, AB)                 \
    X(mpya, RRR, 0xC, PURE, mpya, ABC)               \
    X(mpyh, RR, 0x3C5, PURE, mpyh, AB)               \
    X(mpyhh, RR, 0x3C6, PURE, mpyhh, AB)             \
    X(mpyhha, RR, 0x346, PURE, mpyhha, ABT)          \
    X(mpyhhau, RR, 0x34E, PURE, mpyhhau, ABT)        \
    X(mpyhhu, RR, 0x3CE, PURE, mpyhhu, AB)           \
    X(mpyi, RI10, 0x74, PURE, mpy, A_I10W)           \
    X(mpys, RR, 0x3C7, PURE, mpys, AB)               \
    X(mpyu, RR, 0x3CC, PURE, mpyu, AB)               \
    X(mpyui, RI10, 0x75, PURE, mpyu, A_I10W)         \
    X(mtspr, CH_WRITE, 0x10C, NOP, none, NONE)       \
    X(nand, RR, 0x0C9, PURE, nand, AB)               \
    X(nop, NONE, 0x201, NOP, none, NONE)             \
    X(nor, RR, 0x049, PURE, nor, AB)                 \
    X(or, RR, 0x041, PURE, or, AB)                   \
    X(orbi, RI10, 0x06, PURE, or, A_I10B)            \
    X(orc, RR, 0x2C9, PURE, orc, AB)                 \
    X(orhi, RI10, 0x05, PURE, or, A_I10H)            \
    X(ori, RI10, 0x04, PURE, or, A_I10W)             \
    X(orx, RR_TA, 0x1F0, PURE, orx, A)               \
    X(rchcnt, CH_READ, 0x00F, RCHCNT, none, NONE)    \
    X(rdch, CH_READ, 0x00D, RDCH, none, NONE)        \
    X(rot, RR, 0x058, PURE, rot, AB)                 \
    X(roth, RR, 0x05C, PURE, roth, AB)               \
    X(rothi, RI7, 0x07C, PURE, roth, A_I7H)          \
    X(rothm, RR, 0x05D, PURE, rothm, AB)             \
    X(rothmi, RI7, 0x07D, PURE, rothm, A_I7H)        \
    X(roti, RI7, 0x078, PURE, rot, A_I7W)            \
    X(rotm, RR, 0x059, PURE, rotm, AB)               \
    X(rotma, RR, 0x05A, PURE, rotma, AB)             \
    X(rotmah, RR, 0x05E, PURE, rotmah, AB)           \
    X(rotmahi, RI7, 0x07E, PURE, rotmah, A_I7H)      \
    X(rotmai, RI7, 0x07A, PURE, rotma, A_I7W)        \
    X(rotmi, RI7, 0x079, PURE, rotm, A_I7W)          \
    X(rotqbi, RR, 0x1D8, PURE, rotqbi, AB)           \
    X(rotqbii, RI7, 0x1F8, PURE, rotqbi, A_I7W)      \
    X(rotqby, RR, 0x1DC, PURE, rotqby, AB)           \
    X(rotqbybi, RR, 0x1CC, PURE, rotqbybi, AB)       \
    X(rotqbyi, RI7, 0x1FC, PURE, rotqby, A_I7W)      \
    X(rotqmbi, RR, 0x1D9, PURE, rotqmbi, AB)         \
    X(rotqmbii, RI7, 0x1F9, PURE, rotqmbi, A_I7W)    \
    X(rotqmby, RR, 0x1DD, PURE, rotqmby, AB)         \
    X(rotqmbybi, RR, 0x1CD, PURE, rotqmbybi, AB)     \
    X(rotqmbyi, RI7, 0x1FD, PURE, rotqmby, A_I7W)    \
    X(selb, RRR, 0x8, PURE, selb, ABC)               \
    X(sf, RR, 0x040, PURE, sf, AB)                   \
    X(sfh, RR, 0x048, PURE, sfh, AB)                 \
    X(sfhi, RI10, 0x0D, PURE, sfh, A_I10H)           \
    X(sfi, RI10, 0x0C, PURE, sf, A_I10W)             \
    X(sfx, RR, 0x341, PURE, sfx, ABT)                \
    X(shl, RR, 0x05B, PURE, shl, AB)                 \
    X(shlh, RR, 0x05F, PURE, shlh, AB)               \
    X(shlhi, RI7, 0x07F, PURE, shlh, A_I7H)          \
    X(shli, RI7, 0x07B, PURE, shl, A_I7W)            \
    X(shlqbi, RR, 0x1DB, PURE, shlqbi, AB)           \
    X(shlqbii, RI7, 0x1FB, PURE, shlqbi, A_I7W)      \
    X(shlqby, RR, 0x1DF, PURE, shlqby, AB)           \
    X(shlqbybi, RR, 0x1CF, PURE, shlqbybi, AB)       \
    X(shlqbyi, RI7, 0x1FF, PURE, shlqby, A_I7W)      \
    X(shufb, RRR, 0xB, PURE, shufb, ABC)             \
    X(stop, STOP, 0x000, STOP, none, NONE)           \
    X(stopd, STOPD, 0x140, STOPD, none, NONE)        \
    X(stqa, RI16_ABS, 0x041, STORE, none, NONE)      \
    X(stqd, RI10_MEM, 0x24, STORE, none, NONE)       \
    X(stqr, RI16_REL, 0x047, STORE, none, NONE)      \
    X(stqx, RR, 0x144, STORE, none, NONE)            \
    X(sumb, RR, 0x253, PURE, sumb, AB)               \
    X(sync, NONE, 0x002, SYNC, none, NONE)           \
    X(wrch, CH_WRITE, 0x10D, WRCH, none, NONE)       \
    X(xor, RR, 0x241, PURE, xor, AB)                 \
    X(xorbi, RI10, 0x46, PURE, xor, A_I10B)          \
    X(xorhi, RI10, 0x45, PURE, xor, A_I10H)          \
    X(xori, RI10, 0x44, PURE, xor, A_I10W)           \
    X(xsbh, RR_TA, 0x2B6, PURE, xsbh, A)             \
    X(xshw, RR_TA, 0x2AE, PURE, xshw, A)             \
    X(xswd, RR_TA, 0x2A6, PURE, xswd, A)

// The operation numbers: 0 an undecodable word (".word"), then the rows.
enum spu_op : uint8_t {
    SPU_OP_word = 0,
#define SPU_ISA_ENUM(name, form, op, kind, fn, shape) SPU_OP_##name,
    SPU_ISA(SPU_ISA_ENUM)
#undef SPU_ISA_ENUM
    SPU_OP_COUNT
};
static_assert(SPU_OP_COUNT == 200);

// One row as data.
struct spu_isa_row {
    const char* name;
    spu_form form;
    uint32_t opcode;
    spu_kind kind;
    const char* fn;
    spu_shape shape;
};

// Indexed by operation number (row 0 is the undecodable word).
inline constexpr spu_isa_row spu_isa_rows[SPU_OP_COUNT] = {
    {".word", SPU_F_NONE, 0, SPU_K_NOP, "none", SPU_S_NONE},
#define SPU_ISA_ROW(name, form, op, kind, fn, shape) \
    {#name, SPU_F_##form, op, SPU_K_##kind, #fn, SPU_S_##shape},
    SPU_ISA(SPU_ISA_ROW)
#undef SPU_ISA_ROW
};

// The word with every operand field zero and the mask of those fields.
constexpr uint32_t spu_isa_base_word(const spu_isa_row& r) {
    return r.opcode << (32 - spu_form_opcode_bits(r.form));
}
constexpr uint32_t spu_isa_operand_mask(const spu_isa_row& r) {
    return (1u << (32 - spu_form_opcode_bits(r.form))) - 1;
}

namespace spu_isa_detail {

// Every opcode lies in the word's top 11 bits: an instruction with a
// shorter opcode owns the whole range of 11-bit prefixes that begin with
// it. Building the table fails to compile when two rows claim one prefix.
consteval std::array<uint8_t, 2048> decode_table() {
    std::array<uint8_t, 2048> t{};
    for (int op = 1; op < SPU_OP_COUNT; op++) {
        const spu_isa_row& r = spu_isa_rows[op];
        const int shift = 11 - spu_form_opcode_bits(r.form);
        for (uint32_t k = r.opcode << shift; k < (r.opcode + 1) << shift; k++) {
            if (t[k] != 0) throw "two instructions share an opcode";
            t[k] = (uint8_t)op;
        }
    }
    return t;
}

}  // namespace spu_isa_detail

inline constexpr std::array<uint8_t, 2048> spu_isa_decode_table = spu_isa_detail::decode_table();

// The operation of an instruction word, 0 when it has none.
constexpr int spu_isa_decode(uint32_t word) { return spu_isa_decode_table[word >> 21]; }

// Fields and immediates of a word.
constexpr uint32_t spu_isa_rt(uint32_t w) { return w & 0x7F; }
constexpr uint32_t spu_isa_ra(uint32_t w) { return (w >> 7) & 0x7F; }
constexpr uint32_t spu_isa_rb(uint32_t w) { return (w >> 14) & 0x7F; }
constexpr uint32_t spu_isa_rc(uint32_t w) { return w & 0x7F; }
constexpr uint32_t spu_isa_rt4(uint32_t w) { return (w >> 21) & 0x7F; }
constexpr int32_t spu_isa_sext(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }
constexpr uint32_t spu_isa_u7(uint32_t w) { return (w >> 14) & 0x7F; }
constexpr int32_t spu_isa_i7(uint32_t w) { return spu_isa_sext((w >> 14) & 0x7F, 7); }
constexpr uint32_t spu_isa_i8(uint32_t w) { return (w >> 14) & 0xFF; }
constexpr int32_t spu_isa_i10(uint32_t w) { return spu_isa_sext((w >> 14) & 0x3FF, 10); }
constexpr uint32_t spu_isa_i16(uint32_t w) { return (w >> 7) & 0xFFFF; }
constexpr uint32_t spu_isa_i18(uint32_t w) { return (w >> 7) & 0x3FFFF; }
constexpr uint32_t spu_isa_stop_code(uint32_t w) { return w & 0x3FFF; }
// The result register: rt, or bits 21-27 in the four-operand form.
constexpr uint32_t spu_isa_dest(const spu_isa_row& r, uint32_t w) {
    return r.form == SPU_F_RRR ? spu_isa_rt4(w) : spu_isa_rt(w);
}
// Branch and load/store targets of the 16-bit forms (word offsets),
// relative to the instruction at pc or absolute, in the 18-bit LS.
constexpr uint32_t spu_isa_rel_target(uint32_t pc, uint32_t w) {
    return (pc + ((uint32_t)spu_isa_sext(spu_isa_i16(w), 16) << 2)) & 0x3FFFC;
}
constexpr uint32_t spu_isa_abs_target(uint32_t w) {
    return ((uint32_t)spu_isa_sext(spu_isa_i16(w), 16) << 2) & 0x3FFFC;
}
// The 16-bit form's target for the instruction's row: relative or absolute.
constexpr uint32_t spu_isa_target16(const spu_isa_row& r, uint32_t pc, uint32_t w) {
    return r.form == SPU_F_RI16_ABS || r.form == SPU_F_RI16_BRA ? spu_isa_abs_target(w) : spu_isa_rel_target(pc, w);
}
// The interrupt-enable and -disable flags of the indirect branches.
constexpr uint32_t SPU_ISA_FLAG_E = 0x00040000;
constexpr uint32_t SPU_ISA_FLAG_D = 0x00080000;
