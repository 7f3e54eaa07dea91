/*
 * Turns a PowerPC instruction word into an operation number and answers questions about that
 * operation from one table, k_ops, expanded from the PGEN_OPS rows. The first pgen_decode call
 * builds a lookup table over the word's opcode bits, and later calls only index it. The small
 * accessors read one column of k_ops and fall back to a neutral value when the number is out of
 * range. pgen_mnemonic and pgen_mask_low_bits decode the word first and then read its operand
 * fields.
 */
#include "tools/ppu_gen/pgen_ppc.h"

#include <bit>
#include <vector>

namespace {

struct op_info {
    const char* name;
    pgen_class cls;
    uint8_t primary;
    pgen_form form;
    uint16_t xo;
    pgen_record record;
    pgen_flow_kind flow;
    pgen_gpr_writes_kind writes;
    pgen_fpr_result fpr;
};

// Indexed by pgen_op: the enum and this table expand the same rows in the same order, and the
// braces must follow the member order of op_info.
const op_info k_ops[PGEN_OP_COUNT] = {
#define PGEN_OP_INFO(e, m, c, p, f, x, r, fl, w, fp)                                                              \
    {m, PGEN_CLASS_##c, p, PGEN_FORM_##f, x, PGEN_RECORD_##r, PGEN_FLOW_##fl, PGEN_WRITES_##w, PGEN_FPR_##fp},
    PGEN_OPS(PGEN_OP_INFO)
#undef PGEN_OP_INFO
};

// The bits a form tests below the primary opcode, and its field's value
// placed in them. Every form tests only bit 20 and the low eleven bits.
struct form_bits {
    uint32_t mask, value;
};

form_bits bits_of(pgen_form f, uint32_t xo) {
    switch (f) {
    case PGEN_FORM_D: return {0, 0};
    case PGEN_FORM_DS: return {0x3, xo};
    case PGEN_FORM_SC: return {0x2, xo << 1};
    case PGEN_FORM_X: return {0x7FE, xo << 1};
    case PGEN_FORM_X0: return {0x1007FE, xo << 1};
    case PGEN_FORM_X1: return {0x1007FE, xo << 1 | 1u << 20};
    case PGEN_FORM_XO: return {0x3FE, xo << 1};
    case PGEN_FORM_XS: return {0x7FC, xo << 2};
    case PGEN_FORM_MD: return {0x1C, xo << 2};
    case PGEN_FORM_MDS: return {0x1E, xo << 1};
    case PGEN_FORM_A: return {0x3E, xo << 1};
    case PGEN_FORM_VA: return {0x3F, xo};
    case PGEN_FORM_VAH: return {0x43F, xo};
    case PGEN_FORM_VC: return {0x3FF, xo};
    case PGEN_FORM_VX: return {0x7FF, xo};
    default: return {0, 1};  // matches nothing
    }
}

// The operation of every combination of primary opcode, bit 20 and the low
// eleven bits, from the rows: of the rows that match, the one whose form
// tests the most bits.
constexpr unsigned k_key_bits = 18;
// Packs 6 + 1 + 11 bits: add, 0x7C000214, gives 31 << 12 | 0x214 = 0x1F214.
unsigned key_of(uint32_t w) { return (w >> 26) << 12 | ((w >> 20) & 1) << 11 | (w & 0x7FF); }

std::vector<uint16_t> build_decoder() {
    std::vector<uint16_t> ops(1u << k_key_bits, PGEN_OP_INVALID);
    std::vector<int> tested(1u << k_key_bits, -1);
    for (unsigned op = 0; op < PGEN_OP_COUNT; op++) {
        const op_info& r = k_ops[op];
        const form_bits b = bits_of(r.form, r.xo);
        // A value bit outside the mask can match no word; PGEN_FORM_NONE gives {0, 1}, so the
        // INVALID row is skipped here.
        if (b.value & ~b.mask) continue;
        const int n = std::popcount(b.mask);
        for (unsigned low = 0; low < 1u << 12; low++) {
            const uint32_t w = (uint32_t)r.primary << 26 | (low >> 11) << 20 | (low & 0x7FF);
            if ((w & b.mask) != b.value) continue;
            const unsigned k = key_of(w);
            // tested starts at -1 so that a D row, which tests 0 bits, still claims its keys; on a
            // tie the earlier row stays.
            if (n > tested[k]) ops[k] = (uint16_t)op, tested[k] = n;
        }
    }
    return ops;
}

}  // namespace

pgen_op pgen_decode(uint32_t w) {
    static const std::vector<uint16_t> ops = build_decoder();
    return (pgen_op)ops[key_of(w)];
}

uint32_t pgen_op_word(pgen_op op) {
    if (op >= PGEN_OP_COUNT || k_ops[op].form == PGEN_FORM_NONE) return 0;
    return (uint32_t)k_ops[op].primary << 26 | bits_of(k_ops[op].form, k_ops[op].xo).value;
}

bool pgen_vmx_compare(pgen_op op) { return op < PGEN_OP_COUNT && k_ops[op].record == PGEN_RECORD_VRC; }

pgen_class pgen_op_class(pgen_op op) { return op < PGEN_OP_COUNT ? k_ops[op].cls : PGEN_CLASS_NONE; }
const char* pgen_op_name(pgen_op op) { return op < PGEN_OP_COUNT ? k_ops[op].name : "?"; }
pgen_flow_kind pgen_op_flow(pgen_op op) { return op < PGEN_OP_COUNT ? k_ops[op].flow : PGEN_FLOW_NEXT; }
pgen_gpr_writes_kind pgen_op_writes(pgen_op op) { return op < PGEN_OP_COUNT ? k_ops[op].writes : PGEN_WRITES_NONE; }
pgen_fpr_result pgen_op_fpr(pgen_op op) { return op < PGEN_OP_COUNT ? k_ops[op].fpr : PGEN_FPR_NONE; }

std::string pgen_mnemonic(uint32_t w) {
    pgen_op op = pgen_decode(w);
    std::string m = pgen_op_name(op);
    // BO values of the pattern 1x1xx branch unconditionally: blr, 0x4E800020, has BO 20, and 20 &
    // 0x14 is 0x14.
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
    switch (k_ops[op].record) {
    case PGEN_RECORD_OE_RC:
        if (pgen_oe(w)) m += "o";
        return pgen_rc(w) ? m + "." : m;
    case PGEN_RECORD_RC: return pgen_rc(w) ? m + "." : m;
    case PGEN_RECORD_VRC: return (w & 0x400) ? m + "." : m;
    default: return m;
    }
}

bool pgen_mask_low_bits(uint32_t w, unsigned* bits, unsigned* shift) {
    unsigned n = 0, sh = 0;
    switch (pgen_decode(w)) {
    case PGEN_OP_ANDI_RC:
        n = pgen_uimm(w) == 0xFF ? 8 : pgen_uimm(w) == 0xFFFF ? 16 : 0;
        break;
    case PGEN_OP_RLWINM:
        // The mask must end sh bits above the bottom, so that no rotated-in
        // bit survives.
        sh = pgen_rb(w);
        // SH 8, MB 16, ME 23 passes, as 23 == 31 - 8, and keeps 8 bits: (uint8_t)rS << 8. A
        // wrapped mask, with MB above ME, leaves n at 0.
        if (pgen_f5(w) <= pgen_me(w) && pgen_me(w) == 31 - sh) n = pgen_me(w) - pgen_f5(w) + 1;
        break;
    case PGEN_OP_RLDIC:
        sh = pgen_sh6(w);
        // SH 3 and MB 45 keep 64 - 3 - 45 = 16 bits.
        if (pgen_mb6(w) <= 63 - sh) n = 64 - sh - pgen_mb6(w);
        break;
    case PGEN_OP_RLDICL:
        if (pgen_sh6(w) == 0) n = 64 - pgen_mb6(w);
        break;
    default: break;
    }
    // On failure neither output is written.
    if (n != 8 && n != 16) return false;
    *bits = n;
    *shift = sh;
    return true;
}
