// PowerPC instruction decoding for the generator: a word becomes one
// operation of a class, and the field accessors read its operands. Each class
// has its own emitter; the floating-point and vector operations are known to
// the decoder (so that they are reported by name when no emitter handles
// them) before they are translated.
#pragma once

#include <cstdint>
#include <string>

enum pgen_class : uint8_t {
    PGEN_CLASS_NONE,    // not an instruction the generator knows
    PGEN_CLASS_INT,     // fixed-point arithmetic, logic, shifts and rotates
    PGEN_CLASS_CR,      // compares, condition-register logic and moves
    PGEN_CLASS_MEM,     // scalar loads and stores
    PGEN_CLASS_BRANCH,  // b, bc, bclr, bcctr
    PGEN_CLASS_SYS,     // sc, special registers, time base, barriers, traps, cache
    PGEN_CLASS_FLOAT,   // scalar floating point and its loads and stores
    PGEN_CLASS_VECTOR,  // VMX and its loads and stores
    PGEN_CLASS_COUNT
};

#define PGEN_OPS(X)                                                                                              \
    X(INVALID, "?", NONE)                                                                                        \
    X(ADDI, "addi", INT) X(ADDIS, "addis", INT) X(ADDIC, "addic", INT) X(ADDIC_RC, "addic.", INT)                \
    X(SUBFIC, "subfic", INT) X(MULLI, "mulli", INT) X(ORI, "ori", INT) X(ORIS, "oris", INT)                      \
    X(XORI, "xori", INT) X(XORIS, "xoris", INT) X(ANDI_RC, "andi.", INT) X(ANDIS_RC, "andis.", INT)              \
    X(ADD, "add", INT) X(ADDC, "addc", INT) X(ADDE, "adde", INT) X(ADDME, "addme", INT) X(ADDZE, "addze", INT)   \
    X(SUBF, "subf", INT) X(SUBFC, "subfc", INT) X(SUBFE, "subfe", INT) X(SUBFME, "subfme", INT)                  \
    X(SUBFZE, "subfze", INT) X(NEG, "neg", INT) X(MULLW, "mullw", INT) X(MULHW, "mulhw", INT)                    \
    X(MULHWU, "mulhwu", INT) X(MULLD, "mulld", INT) X(MULHD, "mulhd", INT) X(MULHDU, "mulhdu", INT)              \
    X(DIVW, "divw", INT) X(DIVWU, "divwu", INT) X(DIVD, "divd", INT) X(DIVDU, "divdu", INT)                      \
    X(AND, "and", INT) X(ANDC, "andc", INT) X(OR, "or", INT) X(ORC, "orc", INT) X(XOR, "xor", INT)               \
    X(NOR, "nor", INT) X(NAND, "nand", INT) X(EQV, "eqv", INT) X(EXTSB, "extsb", INT) X(EXTSH, "extsh", INT)     \
    X(EXTSW, "extsw", INT) X(CNTLZW, "cntlzw", INT) X(CNTLZD, "cntlzd", INT) X(POPCNTB, "popcntb", INT)          \
    X(SLW, "slw", INT) X(SRW, "srw", INT) X(SRAW, "sraw", INT) X(SRAWI, "srawi", INT) X(SLD, "sld", INT)         \
    X(SRD, "srd", INT) X(SRAD, "srad", INT) X(SRADI, "sradi", INT) X(RLWINM, "rlwinm", INT)                      \
    X(RLWNM, "rlwnm", INT) X(RLWIMI, "rlwimi", INT) X(RLDICL, "rldicl", INT) X(RLDICR, "rldicr", INT)            \
    X(RLDIC, "rldic", INT) X(RLDIMI, "rldimi", INT) X(RLDCL, "rldcl", INT) X(RLDCR, "rldcr", INT)                \
    X(CMPI, "cmpi", CR) X(CMPLI, "cmpli", CR) X(CMP, "cmp", CR) X(CMPL, "cmpl", CR) X(CRAND, "crand", CR)        \
    X(CROR, "cror", CR) X(CRXOR, "crxor", CR) X(CRNAND, "crnand", CR) X(CRNOR, "crnor", CR)                      \
    X(CREQV, "creqv", CR) X(CRANDC, "crandc", CR) X(CRORC, "crorc", CR) X(MCRF, "mcrf", CR)                      \
    X(MFCR, "mfcr", CR) X(MFOCRF, "mfocrf", CR) X(MTCRF, "mtcrf", CR) X(MTOCRF, "mtocrf", CR)                    \
    X(MCRXR, "mcrxr", CR)                                                                                        \
    X(LBZ, "lbz", MEM) X(LBZU, "lbzu", MEM) X(LBZX, "lbzx", MEM) X(LBZUX, "lbzux", MEM) X(LHZ, "lhz", MEM)       \
    X(LHZU, "lhzu", MEM) X(LHZX, "lhzx", MEM) X(LHZUX, "lhzux", MEM) X(LHA, "lha", MEM) X(LHAU, "lhau", MEM)     \
    X(LHAX, "lhax", MEM) X(LHAUX, "lhaux", MEM) X(LWZ, "lwz", MEM) X(LWZU, "lwzu", MEM) X(LWZX, "lwzx", MEM)     \
    X(LWZUX, "lwzux", MEM) X(LWA, "lwa", MEM) X(LWAX, "lwax", MEM) X(LWAUX, "lwaux", MEM) X(LD, "ld", MEM)       \
    X(LDU, "ldu", MEM) X(LDX, "ldx", MEM) X(LDUX, "ldux", MEM) X(STB, "stb", MEM) X(STBU, "stbu", MEM)           \
    X(STBX, "stbx", MEM) X(STBUX, "stbux", MEM) X(STH, "sth", MEM) X(STHU, "sthu", MEM) X(STHX, "sthx", MEM)     \
    X(STHUX, "sthux", MEM) X(STW, "stw", MEM) X(STWU, "stwu", MEM) X(STWX, "stwx", MEM)                          \
    X(STWUX, "stwux", MEM) X(STD, "std", MEM) X(STDU, "stdu", MEM) X(STDX, "stdx", MEM) X(STDUX, "stdux", MEM)   \
    X(LMW, "lmw", MEM) X(STMW, "stmw", MEM) X(LHBRX, "lhbrx", MEM) X(LWBRX, "lwbrx", MEM)                        \
    X(LDBRX, "ldbrx", MEM) X(STHBRX, "sthbrx", MEM) X(STWBRX, "stwbrx", MEM) X(STDBRX, "stdbrx", MEM)            \
    X(LWARX, "lwarx", MEM) X(LDARX, "ldarx", MEM) X(STWCX, "stwcx.", MEM) X(STDCX, "stdcx.", MEM)                \
    X(LSWI, "lswi", MEM) X(LSWX, "lswx", MEM) X(STSWI, "stswi", MEM) X(STSWX, "stswx", MEM)                      \
    X(DCBZ, "dcbz", MEM)                                                                                         \
    X(B, "b", BRANCH) X(BC, "bc", BRANCH) X(BCLR, "bclr", BRANCH) X(BCCTR, "bcctr", BRANCH)                      \
    X(SC, "sc", SYS) X(MFSPR, "mfspr", SYS) X(MTSPR, "mtspr", SYS) X(MFTB, "mftb", SYS) X(SYNC, "sync", SYS)     \
    X(EIEIO, "eieio", SYS) X(ISYNC, "isync", SYS) X(TW, "tw", SYS) X(TWI, "twi", SYS) X(TD, "td", SYS)           \
    X(TDI, "tdi", SYS) X(DCBT, "dcbt", SYS) X(DCBTST, "dcbtst", SYS) X(DCBF, "dcbf", SYS)                        \
    X(DCBST, "dcbst", SYS) X(DCBI, "dcbi", SYS) X(ICBI, "icbi", SYS)                                             \
    X(LFS, "lfs", FLOAT) X(LFSU, "lfsu", FLOAT) X(LFSX, "lfsx", FLOAT) X(LFSUX, "lfsux", FLOAT)                  \
    X(LFD, "lfd", FLOAT) X(LFDU, "lfdu", FLOAT) X(LFDX, "lfdx", FLOAT) X(LFDUX, "lfdux", FLOAT)                  \
    X(STFS, "stfs", FLOAT) X(STFSU, "stfsu", FLOAT) X(STFSX, "stfsx", FLOAT) X(STFSUX, "stfsux", FLOAT)          \
    X(STFD, "stfd", FLOAT) X(STFDU, "stfdu", FLOAT) X(STFDX, "stfdx", FLOAT) X(STFDUX, "stfdux", FLOAT)          \
    X(STFIWX, "stfiwx", FLOAT) X(FP_ARITH, "fp", FLOAT)                                                          \
    X(LVX, "lvx", VECTOR) X(LVXL, "lvxl", VECTOR) X(STVX, "stvx", VECTOR) X(STVXL, "stvxl", VECTOR)              \
    X(LVEBX, "lvebx", VECTOR) X(LVEHX, "lvehx", VECTOR) X(LVEWX, "lvewx", VECTOR) X(STVEBX, "stvebx", VECTOR)    \
    X(STVEHX, "stvehx", VECTOR) X(STVEWX, "stvewx", VECTOR) X(LVSL, "lvsl", VECTOR) X(LVSR, "lvsr", VECTOR)      \
    X(LVLX, "lvlx", VECTOR) X(LVRX, "lvrx", VECTOR) X(STVLX, "stvlx", VECTOR) X(STVRX, "stvrx", VECTOR)          \
    X(LVLXL, "lvlxl", VECTOR) X(LVRXL, "lvrxl", VECTOR) X(STVLXL, "stvlxl", VECTOR)                              \
    X(STVRXL, "stvrxl", VECTOR) X(VMX_ARITH, "vmx", VECTOR)

enum pgen_op : uint16_t {
#define PGEN_OP_ENUM(e, m, c) PGEN_OP_##e,
    PGEN_OPS(PGEN_OP_ENUM)
#undef PGEN_OP_ENUM
        PGEN_OP_COUNT
};

pgen_op pgen_decode(uint32_t word);
pgen_class pgen_op_class(pgen_op op);
const char* pgen_op_name(pgen_op op);
// The assembler's name of the instruction word, for comments and reports:
// the operation's name with its link, overflow and record suffixes, and the
// common forms nop, blr, bctr and bctrl.
std::string pgen_mnemonic(uint32_t word);

// Special-purpose register numbers (the split spr field already joined).
enum : unsigned { PGEN_SPR_XER = 1, PGEN_SPR_LR = 8, PGEN_SPR_CTR = 9, PGEN_SPR_VRSAVE = 256,
                  PGEN_SPR_TBL = 268, PGEN_SPR_TBU = 269 };

// Operand fields, named by their most common use.
static inline unsigned pgen_rd(uint32_t w) { return (w >> 21) & 31; }  // rD, rS, frD, vD, BO, TO, crbD
static inline unsigned pgen_ra(uint32_t w) { return (w >> 16) & 31; }  // rA, BI, crbA
static inline unsigned pgen_rb(uint32_t w) { return (w >> 11) & 31; }  // rB, SH of the X forms, crbB, NB
static inline unsigned pgen_f5(uint32_t w) { return (w >> 6) & 31; }   // SH of rlw*, MB of rlw*, frC
static inline unsigned pgen_me(uint32_t w) { return (w >> 1) & 31; }   // ME of rlw*
static inline int64_t pgen_simm(uint32_t w) { return (int16_t)(w & 0xFFFF); }
static inline uint64_t pgen_uimm(uint32_t w) { return w & 0xFFFF; }
static inline int64_t pgen_ds(uint32_t w) { return (int16_t)(w & 0xFFFC); }
static inline bool pgen_rc(uint32_t w) { return w & 1; }
static inline bool pgen_oe(uint32_t w) { return (w >> 10) & 1; }
static inline bool pgen_lk(uint32_t w) { return w & 1; }
static inline bool pgen_aa(uint32_t w) { return (w >> 1) & 1; }
static inline unsigned pgen_crfd(uint32_t w) { return (w >> 23) & 7; }
static inline unsigned pgen_crfs(uint32_t w) { return (w >> 18) & 7; }
static inline bool pgen_cmp_l(uint32_t w) { return (w >> 21) & 1; }  // 64-bit compare
static inline unsigned pgen_fxm(uint32_t w) { return (w >> 12) & 0xFF; }
static inline unsigned pgen_spr(uint32_t w) { return ((w >> 16) & 31) | (((w >> 11) & 31) << 5); }
static inline unsigned pgen_sync_l(uint32_t w) { return (w >> 21) & 3; }
// MD and XS forms: the split 6-bit shift and mask fields.
static inline unsigned pgen_sh6(uint32_t w) { return ((w >> 11) & 31) | (((w >> 1) & 1) << 5); }
static inline unsigned pgen_mb6(uint32_t w) {
    unsigned v = (w >> 5) & 63;
    return ((v & 1) << 5) | (v >> 1);
}
// Branch displacements, sign-extended.
static inline int64_t pgen_li(uint32_t w) { return (int32_t)((w & 0x03FFFFFCu) << 6) >> 6; }
static inline int64_t pgen_bd(uint32_t w) { return (int16_t)(w & 0xFFFC); }

