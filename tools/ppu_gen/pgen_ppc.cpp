#include "tools/ppu_gen/pgen_ppc.h"

namespace {

struct op_info {
    const char* name;
    pgen_class cls;
};

const op_info k_ops[PGEN_OP_COUNT] = {
#define PGEN_OP_INFO(e, m, c) {m, PGEN_CLASS_##c},
    PGEN_OPS(PGEN_OP_INFO)
#undef PGEN_OP_INFO
};

// Primary opcode 31, the XO forms: nine-bit extended opcode, OE in bit 21.
pgen_op decode_31_xo(unsigned xo9) {
    switch (xo9) {
    case 266: return PGEN_OP_ADD;
    case 10: return PGEN_OP_ADDC;
    case 138: return PGEN_OP_ADDE;
    case 234: return PGEN_OP_ADDME;
    case 202: return PGEN_OP_ADDZE;
    case 40: return PGEN_OP_SUBF;
    case 8: return PGEN_OP_SUBFC;
    case 136: return PGEN_OP_SUBFE;
    case 232: return PGEN_OP_SUBFME;
    case 200: return PGEN_OP_SUBFZE;
    case 104: return PGEN_OP_NEG;
    case 235: return PGEN_OP_MULLW;
    case 233: return PGEN_OP_MULLD;
    case 491: return PGEN_OP_DIVW;
    case 459: return PGEN_OP_DIVWU;
    case 489: return PGEN_OP_DIVD;
    case 457: return PGEN_OP_DIVDU;
    default: return PGEN_OP_INVALID;
    }
}

pgen_op decode_31(uint32_t w) {
    unsigned xo = (w >> 1) & 0x3FF;
    switch (xo) {
    // The high-word multiplies have no OE bit.
    case 75: return PGEN_OP_MULHW;
    case 11: return PGEN_OP_MULHWU;
    case 73: return PGEN_OP_MULHD;
    case 9: return PGEN_OP_MULHDU;
    case 0: return PGEN_OP_CMP;
    case 32: return PGEN_OP_CMPL;
    case 4: return PGEN_OP_TW;
    case 68: return PGEN_OP_TD;
    case 19: return (w >> 20) & 1 ? PGEN_OP_MFOCRF : PGEN_OP_MFCR;
    case 144: return (w >> 20) & 1 ? PGEN_OP_MTOCRF : PGEN_OP_MTCRF;
    case 512: return PGEN_OP_MCRXR;
    case 339: return PGEN_OP_MFSPR;
    case 467: return PGEN_OP_MTSPR;
    case 371: return PGEN_OP_MFTB;
    case 598: return PGEN_OP_SYNC;
    case 854: return PGEN_OP_EIEIO;
    case 28: return PGEN_OP_AND;
    case 60: return PGEN_OP_ANDC;
    case 444: return PGEN_OP_OR;
    case 412: return PGEN_OP_ORC;
    case 316: return PGEN_OP_XOR;
    case 124: return PGEN_OP_NOR;
    case 476: return PGEN_OP_NAND;
    case 284: return PGEN_OP_EQV;
    case 954: return PGEN_OP_EXTSB;
    case 922: return PGEN_OP_EXTSH;
    case 986: return PGEN_OP_EXTSW;
    case 26: return PGEN_OP_CNTLZW;
    case 58: return PGEN_OP_CNTLZD;
    case 122: return PGEN_OP_POPCNTB;
    case 24: return PGEN_OP_SLW;
    case 536: return PGEN_OP_SRW;
    case 792: return PGEN_OP_SRAW;
    case 824: return PGEN_OP_SRAWI;
    case 27: return PGEN_OP_SLD;
    case 539: return PGEN_OP_SRD;
    case 794: return PGEN_OP_SRAD;
    case 826:
    case 827: return PGEN_OP_SRADI;
    case 87: return PGEN_OP_LBZX;
    case 119: return PGEN_OP_LBZUX;
    case 279: return PGEN_OP_LHZX;
    case 311: return PGEN_OP_LHZUX;
    case 343: return PGEN_OP_LHAX;
    case 375: return PGEN_OP_LHAUX;
    case 23: return PGEN_OP_LWZX;
    case 55: return PGEN_OP_LWZUX;
    case 341: return PGEN_OP_LWAX;
    case 373: return PGEN_OP_LWAUX;
    case 21: return PGEN_OP_LDX;
    case 53: return PGEN_OP_LDUX;
    case 215: return PGEN_OP_STBX;
    case 247: return PGEN_OP_STBUX;
    case 407: return PGEN_OP_STHX;
    case 439: return PGEN_OP_STHUX;
    case 151: return PGEN_OP_STWX;
    case 183: return PGEN_OP_STWUX;
    case 149: return PGEN_OP_STDX;
    case 181: return PGEN_OP_STDUX;
    case 790: return PGEN_OP_LHBRX;
    case 534: return PGEN_OP_LWBRX;
    case 532: return PGEN_OP_LDBRX;
    case 918: return PGEN_OP_STHBRX;
    case 662: return PGEN_OP_STWBRX;
    case 660: return PGEN_OP_STDBRX;
    case 20: return PGEN_OP_LWARX;
    case 84: return PGEN_OP_LDARX;
    case 150: return PGEN_OP_STWCX;
    case 214: return PGEN_OP_STDCX;
    case 597: return PGEN_OP_LSWI;
    case 533: return PGEN_OP_LSWX;
    case 725: return PGEN_OP_STSWI;
    case 661: return PGEN_OP_STSWX;
    case 1014: return PGEN_OP_DCBZ;
    case 278: return PGEN_OP_DCBT;
    case 246: return PGEN_OP_DCBTST;
    case 86: return PGEN_OP_DCBF;
    case 54: return PGEN_OP_DCBST;
    case 470: return PGEN_OP_DCBI;
    case 982: return PGEN_OP_ICBI;
    case 535: return PGEN_OP_LFSX;
    case 567: return PGEN_OP_LFSUX;
    case 599: return PGEN_OP_LFDX;
    case 631: return PGEN_OP_LFDUX;
    case 663: return PGEN_OP_STFSX;
    case 695: return PGEN_OP_STFSUX;
    case 727: return PGEN_OP_STFDX;
    case 759: return PGEN_OP_STFDUX;
    case 983: return PGEN_OP_STFIWX;
    case 103: return PGEN_OP_LVX;
    case 359: return PGEN_OP_LVXL;
    case 231: return PGEN_OP_STVX;
    case 487: return PGEN_OP_STVXL;
    case 7: return PGEN_OP_LVEBX;
    case 39: return PGEN_OP_LVEHX;
    case 71: return PGEN_OP_LVEWX;
    case 135: return PGEN_OP_STVEBX;
    case 167: return PGEN_OP_STVEHX;
    case 199: return PGEN_OP_STVEWX;
    case 6: return PGEN_OP_LVSL;
    case 38: return PGEN_OP_LVSR;
    case 519: return PGEN_OP_LVLX;
    case 551: return PGEN_OP_LVRX;
    case 647: return PGEN_OP_STVLX;
    case 679: return PGEN_OP_STVRX;
    case 775: return PGEN_OP_LVLXL;
    case 807: return PGEN_OP_LVRXL;
    case 903: return PGEN_OP_STVLXL;
    case 935: return PGEN_OP_STVRXL;
    default: return decode_31_xo(xo & 0x1FF);
    }
}

pgen_op decode_19(uint32_t w) {
    switch ((w >> 1) & 0x3FF) {
    case 0: return PGEN_OP_MCRF;
    case 16: return PGEN_OP_BCLR;
    case 528: return PGEN_OP_BCCTR;
    case 33: return PGEN_OP_CRNOR;
    case 129: return PGEN_OP_CRANDC;
    case 150: return PGEN_OP_ISYNC;
    case 193: return PGEN_OP_CRXOR;
    case 225: return PGEN_OP_CRNAND;
    case 257: return PGEN_OP_CRAND;
    case 289: return PGEN_OP_CREQV;
    case 417: return PGEN_OP_CRORC;
    case 449: return PGEN_OP_CROR;
    default: return PGEN_OP_INVALID;
    }
}

pgen_op decode_30(uint32_t w) {
    switch ((w >> 2) & 7) {
    case 0: return PGEN_OP_RLDICL;
    case 1: return PGEN_OP_RLDICR;
    case 2: return PGEN_OP_RLDIC;
    case 3: return PGEN_OP_RLDIMI;
    case 4: return (w >> 1) & 1 ? PGEN_OP_RLDCR : PGEN_OP_RLDCL;
    default: return PGEN_OP_INVALID;
    }
}

}  // namespace

pgen_op pgen_decode(uint32_t w) {
    switch (w >> 26) {
    case 2: return PGEN_OP_TDI;
    case 3: return PGEN_OP_TWI;
    case 4: return PGEN_OP_VMX_ARITH;
    case 7: return PGEN_OP_MULLI;
    case 8: return PGEN_OP_SUBFIC;
    case 10: return PGEN_OP_CMPLI;
    case 11: return PGEN_OP_CMPI;
    case 12: return PGEN_OP_ADDIC;
    case 13: return PGEN_OP_ADDIC_RC;
    case 14: return PGEN_OP_ADDI;
    case 15: return PGEN_OP_ADDIS;
    case 16: return PGEN_OP_BC;
    case 17: return (w & 2) ? PGEN_OP_SC : PGEN_OP_INVALID;
    case 18: return PGEN_OP_B;
    case 19: return decode_19(w);
    case 20: return PGEN_OP_RLWIMI;
    case 21: return PGEN_OP_RLWINM;
    case 23: return PGEN_OP_RLWNM;
    case 24: return PGEN_OP_ORI;
    case 25: return PGEN_OP_ORIS;
    case 26: return PGEN_OP_XORI;
    case 27: return PGEN_OP_XORIS;
    case 28: return PGEN_OP_ANDI_RC;
    case 29: return PGEN_OP_ANDIS_RC;
    case 30: return decode_30(w);
    case 31: return decode_31(w);
    case 32: return PGEN_OP_LWZ;
    case 33: return PGEN_OP_LWZU;
    case 34: return PGEN_OP_LBZ;
    case 35: return PGEN_OP_LBZU;
    case 36: return PGEN_OP_STW;
    case 37: return PGEN_OP_STWU;
    case 38: return PGEN_OP_STB;
    case 39: return PGEN_OP_STBU;
    case 40: return PGEN_OP_LHZ;
    case 41: return PGEN_OP_LHZU;
    case 42: return PGEN_OP_LHA;
    case 43: return PGEN_OP_LHAU;
    case 44: return PGEN_OP_STH;
    case 45: return PGEN_OP_STHU;
    case 46: return PGEN_OP_LMW;
    case 47: return PGEN_OP_STMW;
    case 48: return PGEN_OP_LFS;
    case 49: return PGEN_OP_LFSU;
    case 50: return PGEN_OP_LFD;
    case 51: return PGEN_OP_LFDU;
    case 52: return PGEN_OP_STFS;
    case 53: return PGEN_OP_STFSU;
    case 54: return PGEN_OP_STFD;
    case 55: return PGEN_OP_STFDU;
    case 58:
        switch (w & 3) {
        case 0: return PGEN_OP_LD;
        case 1: return PGEN_OP_LDU;
        case 2: return PGEN_OP_LWA;
        default: return PGEN_OP_INVALID;
        }
    case 59:
    case 63: return PGEN_OP_FP_ARITH;
    case 62:
        switch (w & 3) {
        case 0: return PGEN_OP_STD;
        case 1: return PGEN_OP_STDU;
        default: return PGEN_OP_INVALID;
        }
    default: return PGEN_OP_INVALID;
    }
}

pgen_class pgen_op_class(pgen_op op) { return op < PGEN_OP_COUNT ? k_ops[op].cls : PGEN_CLASS_NONE; }
const char* pgen_op_name(pgen_op op) { return op < PGEN_OP_COUNT ? k_ops[op].name : "?"; }

std::string pgen_mnemonic(uint32_t w) {
    pgen_op op = pgen_decode(w);
    std::string m = pgen_op_name(op);
    const bool always = (pgen_rd(w) & 0x14) == 0x14;
    switch (op) {
    case PGEN_OP_ORI:
        if (w == 0x60000000u) return "nop";
        break;
    case PGEN_OP_B:
    case PGEN_OP_BC: return m + (pgen_lk(w) ? "l" : "") + (pgen_aa(w) ? "a" : "");
    case PGEN_OP_BCLR: return std::string(always ? "blr" : "bclr") + (pgen_lk(w) ? "l" : "");
    case PGEN_OP_BCCTR: return std::string(always ? "bctr" : "bcctr") + (pgen_lk(w) ? "l" : "");
    default: break;
    }
    if (pgen_op_class(op) != PGEN_CLASS_INT) return m;
    const unsigned primary = w >> 26;
    // The XO forms carry OE; the rotates and the forms of primary 31 carry
    // Rc, while in the other primaries the low bit belongs to the immediate.
    bool xo_form = op == PGEN_OP_ADD || op == PGEN_OP_ADDC || op == PGEN_OP_ADDE || op == PGEN_OP_ADDME ||
                   op == PGEN_OP_ADDZE || op == PGEN_OP_SUBF || op == PGEN_OP_SUBFC || op == PGEN_OP_SUBFE ||
                   op == PGEN_OP_SUBFME || op == PGEN_OP_SUBFZE || op == PGEN_OP_NEG || op == PGEN_OP_MULLW ||
                   op == PGEN_OP_MULLD || op == PGEN_OP_DIVW || op == PGEN_OP_DIVWU || op == PGEN_OP_DIVD ||
                   op == PGEN_OP_DIVDU;
    if (xo_form && pgen_oe(w)) m += "o";
    bool has_rc = primary == 20 || primary == 21 || primary == 23 || primary == 30 || primary == 31;
    if (has_rc && pgen_rc(w)) m += ".";
    return m;
}
