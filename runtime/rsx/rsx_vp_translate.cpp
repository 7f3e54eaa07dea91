#include "runtime/rsx/rsx_vp_translate.h"

#include "runtime/rsx/rsx_text.h"

#include <cstring>

namespace {

// Size of the leader table. Instructions from this index on are not marked as block starts.
constexpr uint32_t kMaxInstrs = 512;
// A body that outgrows this buffer makes the translation return -1.
constexpr uint32_t kBodyCap = 192 * 1024;
constexpr uint32_t kOperandCap = 96;
constexpr uint32_t kExprCap = 640;

// Indexed by vector opcode; the case numbers in vec_expr follow the same order. 23 and 24 have no
// name here.
const char* const kVecNames[26] = {"NOP", "MOV", "MUL", "ADD", "MAD", "DP3", "DPH", "DP4", "DST",
                                   "MIN", "MAX", "SLT", "SGE", "ARL", "FRC", "FLR", "SEQ", "SFL",
                                   "SGT", "SLE", "SNE", "STR", "SSG", "?",   "?",   "TXL"};
const char* const kScaNames[21] = {"NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT", "BRA", "BRI", "CAL",
                                   "CLI", "RET", "LG2", "EX2", "SIN", "COS", "BRB", "CLB", "PSH", "POP"};
const char kLetters[4] = {'x', 'y', 'z', 'w'};

// Subtracted from branch targets, for programs whose targets count from a load address rather than
// from their own first instruction.
uint32_t s_branch_base = 0;
char s_body[kBodyCap];
// One flag per instruction, set where a block of the _pc loop must begin.
uint8_t s_leader[kMaxInstrs];

struct instr {
    uint32_t d0, d1, d2, d3;
};

instr load(const uint32_t* words, uint32_t i) { return {words[4 * i], words[4 * i + 1], words[4 * i + 2], words[4 * i + 3]}; }

uint32_t vec_op(const instr& n) { return (n.d1 >> 22) & 0x1Fu; }
uint32_t sca_op(const instr& n) { return (n.d1 >> 27) & 0x1Fu; }
uint32_t vec_mask(const instr& n) { return (n.d3 >> 13) & 0xFu; }  // bits w z y x
uint32_t sca_mask(const instr& n) { return (n.d3 >> 17) & 0xFu; }
bool is_end(const instr& n) { return n.d3 & 1u; }
// Covers BRA, BRI, CAL, CLI, RET, BRB and CLB in the name table. PSH and POP are not in it, so
// they do not split blocks.
bool is_branch(uint32_t sca) { return (sca >= 8 && sca <= 12) || sca == 17 || sca == 18; }

// Returns the 17-bit source field of operand k. Operands 0 and 2 straddle two words and are joined
// here: 9 + 8 bits and 11 + 6 bits. In the result, bits 0-1 give the kind, 2-6 the temporary
// register, 8-15 the swizzle and 16 the negation.
uint32_t operand(const instr& n, int k) {
    if (k == 0) return ((n.d2 >> 23) & 0x1FFu) | ((n.d1 & 0xFFu) << 9);
    if (k == 1) return (n.d2 >> 6) & 0x1FFFFu;
    return ((n.d3 >> 21) & 0x7FFu) | ((n.d2 & 0x3Fu) << 11);
}

// The 10-bit target is spread over three words: three low bits from d3, six from d2 and the top
// one from d0. With a base of 16, target 20 becomes instruction 4; a target below the base is left
// as it is. The bits taken from d2 and d3 overlap operand 2.
uint32_t branch_target(const instr& n) {
    uint32_t t = ((n.d2 & 0x3Fu) << 3) | (n.d3 >> 29) | (((n.d0 >> 23) & 1u) << 9);
    if (t >= s_branch_base) t -= s_branch_base;
    return t;
}

// Letters x, y, z, w of the set bits of a w-z-y-x mask.
void mask_letters(uint32_t mask_wzyx, char out[5]) {
    // The mask holds x in its highest bit, so the test runs from bit 3 down and the letters come
    // out in x, y, z, w order: 0xC gives "xy" and 0x9 gives "xw".
    int n = 0;
    for (int c = 0; c < 4; c++)
        if ((mask_wzyx >> (3 - c)) & 1) out[n++] = kLetters[c];
    out[n] = 0;
}

// Condition-swizzle letter of component c (0 x .. 3 w).
char cond_letter(const instr& n, int c) { return kLetters[(n.d0 >> (8 - 2 * c)) & 3u]; }

// The three bits stand for less, equal and greater, and combine: 3 is "<=" and 5 is "!=". 0 and 7
// have no operator, so callers deal with "never" and "always" before asking for one.
const char* cmp_op(uint32_t cond) {
    static const char* const kOps[8] = {"", "<", "==", "<=", ">", "!=", ">=", ""};
    return kOps[cond & 7];
}

void format_operand(const instr& n, int k, char* out) {
    uint32_t s = operand(n, k);
    char base[64];
    switch (s & 3u) {
    // The input register number comes from d1, not from the operand itself. All operands of an
    // instruction that read an input therefore read the same one, and the same goes for the
    // constant index below.
    case 2: rsx_text_format(base, sizeof base, "v[%u]", (n.d1 >> 8) & 0xFu); break;
    case 3: {
        uint32_t index = (n.d1 >> 12) & 0x3FFu;
        // Indexed access adds a component of a0 or a1 to the constant number. The sum is known
        // only when the shader runs, so the wrap to 512 constants is written into the generated
        // expression.
        if ((n.d3 >> 1) & 1)
            rsx_text_format(base, sizeof base, "vp_c[(%uu + a%u.%c) & 511u]", index, (n.d0 >> 24) & 1,
                            kLetters[n.d0 & 3u]);
        else
            rsx_text_format(base, sizeof base, "vp_c[%u]", index & 511u);
        break;
    }
    default: rsx_text_format(base, sizeof base, "r[%u]", (s >> 2) & 0x1Fu); break;
    }
    // The x selector sits in the highest pair of bits, so a swizzle byte of 0x1B (00 01 10 11)
    // prints as ".xyzw".
    char swz[6] = {'.', kLetters[(s >> 14) & 3u], kLetters[(s >> 12) & 3u], kLetters[(s >> 10) & 3u],
                   kLetters[(s >> 8) & 3u], 0};
    const char* neg = (s >> 16) & 1 ? "-" : "";
    // Each operand has its own absolute-value bit, from bit 21 of d0 upwards. Negation goes
    // outside it, so both together give -abs(x).
    if ((n.d0 >> (21 + k)) & 1)
        rsx_text_format(out, kOperandCap, "%sabs(%s)%s", neg, base, swz);
    else
        rsx_text_format(out, kOperandCap, "%s(%s)%s", neg, base, swz);
}

// Writes the stores from _v to one destination. Without a condition this is a single masked
// assignment. With one, each component gets its own if, because the condition swizzle can pair it
// with a different component of cc.
void emit_store_cc(rsx_text* b, const instr& n, const char* target, const char* mask) {
    uint32_t cond = (n.d0 >> 10) & 7u;
    bool conditional = ((n.d0 >> 13) & 1) && cond != 7;
    if (!conditional) {
        if (*mask) rsx_text_append(b, "        %s.%s = _v.%s;\n", target, mask, mask);
        return;
    }
    // Condition 0 is never true, so no store is emitted at all.
    if (cond == 0) return;
    for (const char* c = mask; *c; c++) {
        // 'w' comes before 'x' in the character set, so the subtraction works only for x, y and z.
        int pos = *c == 'w' ? 3 : *c - 'x';
        rsx_text_append(b, "        if (cc[%u].%c %s 0.0) %s.%c = _v.%c;\n", (n.d0 >> 25) & 1, cond_letter(n, pos),
                        cmp_op(cond), target, *c, *c);
    }
}

// Builds the right-hand side for the vector half of an instruction. Scalar results such as the dot
// products are widened by the caller's float4 cast. Opcode 13 is missing because translate_body
// writes the address register itself.
bool vec_expr(const instr& n, uint32_t vtex_mask, char* out) {
    char s0[kOperandCap], s1[kOperandCap], s2[kOperandCap];
    format_operand(n, 0, s0);
    format_operand(n, 1, s1);
    format_operand(n, 2, s2);
    switch (vec_op(n)) {
    case 1: return rsx_text_format(out, kExprCap, "%s", s0);
    case 2: return rsx_text_format(out, kExprCap, "vp_mul((%s),(%s))", s0, s1);
    // ADD takes its second term from operand 2, not operand 1. rsx_vp_analyze_inputs has to agree
    // with this choice.
    case 3: return rsx_text_format(out, kExprCap, "(%s)+(%s)", s0, s2);
    case 4: return rsx_text_format(out, kExprCap, "vp_mul((%s),(%s))+(%s)", s0, s1, s2);
    case 5: return rsx_text_format(out, kExprCap, "vp_dot3((%s),(%s))", s0, s1);
    case 6: return rsx_text_format(out, kExprCap, "(vp_dot3((%s),(%s))+(%s).w)", s0, s1, s1);
    case 7: return rsx_text_format(out, kExprCap, "vp_dot4((%s),(%s))", s0, s1);
    case 8: return rsx_text_format(out, kExprCap, "float4(1,(%s).y*(%s).y,(%s).z,(%s).w)", s0, s1, s0, s1);
    case 9: return rsx_text_format(out, kExprCap, "min((%s),(%s))", s0, s1);
    case 10: return rsx_text_format(out, kExprCap, "max((%s),(%s))", s0, s1);
    // The comparisons give 1.0 or 0.0 per component through the cast from bool.
    case 11: return rsx_text_format(out, kExprCap, "(float4)((%s)<(%s))", s0, s1);
    case 12: return rsx_text_format(out, kExprCap, "(float4)((%s)>=(%s))", s0, s1);
    case 14: return rsx_text_format(out, kExprCap, "frac(%s)", s0);
    case 15: return rsx_text_format(out, kExprCap, "floor(%s)", s0);
    case 16: return rsx_text_format(out, kExprCap, "(float4)((%s)==(%s))", s0, s1);
    case 17: return rsx_text_format(out, kExprCap, "(float4)0");
    case 18: return rsx_text_format(out, kExprCap, "(float4)((%s)>(%s))", s0, s1);
    case 19: return rsx_text_format(out, kExprCap, "(float4)((%s)<=(%s))", s0, s1);
    case 20: return rsx_text_format(out, kExprCap, "(float4)((%s)!=(%s))", s0, s1);
    case 21: return rsx_text_format(out, kExprCap, "float4(1,1,1,1)");
    case 22: return rsx_text_format(out, kExprCap, "sign(%s)", s0);
    case 25: {
        // The texture unit is read from the low bits of operand 1's register field. A unit missing
        // from vtex_mask has no texture declared, so sampling it yields zero and the shader still
        // compiles.
        uint32_t u = (n.d2 >> 8) & 3u;
        if ((vtex_mask >> u) & 1)
            return rsx_text_format(out, kExprCap, "rsx_vtex%u.SampleLevel(rsx_vsamp%u, (%s).xy, 0.0)", u, u, s0);
        return rsx_text_format(out, kExprCap, "float4(0,0,0,0)");
    }
    default: return false;
    }
}

// The scalar half reads operand 2 alone, and most opcodes use just its x component after the
// swizzle. The caller's cast copies a scalar result to all four components.
bool sca_expr(const instr& n, char* out) {
    char s[kOperandCap];
    format_operand(n, 2, s);
    switch (sca_op(n)) {
    case 1: return rsx_text_format(out, kExprCap, "%s", s);
    case 2: return rsx_text_format(out, kExprCap, "(1.0/(%s).x)", s);
    case 3: return rsx_text_format(out, kExprCap, "clamp(1.0/(%s).x, 5.42101e-20, 1.884467e19)", s);
    case 4: return rsx_text_format(out, kExprCap, "rsqrt(max(abs((%s).x), 1e-10))", s);
    // The lower bound keeps the result finite for an input of zero; the logarithms below use the
    // same bound.
    case 5:
    case 14: return rsx_text_format(out, kExprCap, "exp2((%s).x)", s);
    case 6:
    case 13: return rsx_text_format(out, kExprCap, "log2(max(abs((%s).x), 1e-10))", s);
    case 7:
        // The power y^w is written as exp2(w * log2(y)): y = 0.5 and w = 2 give exp2(-2) = 0.25.
        // The exponent is clamped to stay within ±127.996, and the z component is zero unless x is
        // positive.
        return rsx_text_format(out, kExprCap,
                               "float4(1.0, max((%s).x, 0.0), ((%s).x > 0.0) ? exp2(clamp((%s).w, -127.996, 127.996) "
                               "* log2(max((%s).y, 1e-10))) : 0.0, 1.0)",
                               s, s, s, s);
    case 15: return rsx_text_format(out, kExprCap, "sin((%s).x)", s);
    case 16: return rsx_text_format(out, kExprCap, "cos((%s).x)", s);
    default: return false;
    }
}

// A branch is one decision, so a single component is tested: the one the x position of the
// condition swizzle selects.
void branch_condition(const instr& n, char* out, uint32_t cap) {
    uint32_t cond = (n.d0 >> 10) & 7u;
    if (cond == 0)
        rsx_text_format(out, cap, "false");
    else if (cond == 7)
        rsx_text_format(out, cap, "true");
    else
        rsx_text_format(out, cap, "(cc[%u].%c %s 0.0)", (n.d0 >> 25) & 1, cond_letter(n, 0), cmp_op(cond));
}

// The body: one block per leader when the program branches. Answers the
// number of instructions translated and whether it branches.
// `outputs` gets a bit for each output register an instruction writes.
int translate_body(const uint32_t* words, uint32_t count, uint32_t vtex_mask, rsx_text* b, bool* branches,
                   uint32_t* outputs) {
    // The table is static and still holds the marks of the previous program.
    std::memset(s_leader, 0, sizeof s_leader);
    s_leader[0] = 1;
    *branches = false;
    *outputs = 0;
    // The first pass finds the block starts. It has to finish before any text is written, since a
    // later branch may jump back into code that would already have been emitted as one block.
    for (uint32_t i = 0; i < count && i < kMaxInstrs; i++) {
        instr n = load(words, i);
        if (is_branch(sca_op(n))) {
            *branches = true;
            uint32_t target = branch_target(n);
            if (target < kMaxInstrs) s_leader[target] = 1;
            // The instruction after a branch needs its own block, because an untaken branch and a
            // returning call both continue there by number.
            if (i + 1 < kMaxInstrs) s_leader[i + 1] = 1;
        }
        if (is_end(n)) break;
    }
    bool open = false;
    int translated = 0;
    for (uint32_t i = 0; i < count; i++) {
        instr n = load(words, i);
        if (*branches && i < kMaxInstrs && s_leader[i]) {
            // Falling into a new leader closes the open block and sets _pc to that leader. Blocks
            // are written in ascending order, so the next test matches at once; a backward jump
            // has to wait for the next pass of the loop.
            if (open) rsx_text_append(b, "        _pc = %d;\n    }\n", (int)i);
            rsx_text_append(b, "    if (_pc == %d) {\n", (int)i);
            open = true;
        }
        const char* sat = (n.d0 >> 26) & 1 ? " _v = saturate(_v);" : "";
        char expr[kExprCap], mask[5];
        uint32_t vop = vec_op(n);
        // The vector half produces text only when it has both a write mask and an opcode other
        // than NOP.
        if (vec_mask(n) && vop) {
            mask_letters(vec_mask(n), mask);
            // ARL writes an integer address register. The bit that chooses a0 or a1 here is the
            // same one that format_operand uses for indexed constants.
            if (vop == 13) {
                char s0[kOperandCap];
                format_operand(n, 0, s0);
                rsx_text_append(b, "    { int4 _a = (int4)floor(%s); a%u.%s = _a.%s; }\n", s0, (n.d0 >> 24) & 1, mask,
                                mask);
            } else if (vec_expr(n, vtex_mask, expr)) {
                // The result goes into _v before anything is stored. The expression is evaluated
                // once for up to three destinations, and a register that is both source and
                // destination is read in full before it changes.
                rsx_text_append(b, "    { float4 _v = (float4)(%s);%s\n", expr, sat);
                char target[16];
                // The instruction has one output field for both halves, and bit 30 of d0 gives it
                // to the vector half when set. The value 31 means no output is written.
                if ((n.d0 >> 30) & 1 && ((n.d3 >> 2) & 0x1Fu) != 31) {
                    rsx_text_format(target, sizeof target, "o[%u]", (n.d3 >> 2) & 0xFu);
                    emit_store_cc(b, n, target, mask);
                    *outputs |= 1u << ((n.d3 >> 2) & 0xFu);
                }
                // 63 in this field means no temporary register is written.
                if (((n.d0 >> 15) & 0x3Fu) != 63) {
                    rsx_text_format(target, sizeof target, "r[%u]", (n.d0 >> 15) & 0x1Fu);
                    emit_store_cc(b, n, target, mask);
                }
                if ((n.d0 >> 14) & 1 && (n.d0 >> 29) & 1) {
                    rsx_text_format(target, sizeof target, "cc[%u]", (n.d0 >> 25) & 1);
                    emit_store_cc(b, n, target, mask);
                }
                rsx_text_append(b, "    }\n");
            } else {
                rsx_text_append(b, "    /* TODO: unhandled VP vec op */\n");
            }
        }
        uint32_t sop = sca_op(n);
        // The jump is kept here and appended after the scalar half. Written earlier, it would
        // close the block before the stores of its own instruction.
        char branch[320] = "";
        if (is_branch(sop)) {
            uint32_t target = branch_target(n);
            int next = (int)i + 1;
            rsx_text_append(b, "    /* FLOW %s @%d -> %u cond=%u test=%d swz=%c%c%c%c */\n", rsx_vp_sca_name(sop), (int)i,
                            target, (n.d0 >> 10) & 7u, (int)((n.d0 >> 13) & 1), cond_letter(n, 0), cond_letter(n, 1),
                            cond_letter(n, 2), cond_letter(n, 3));
            char cond[48];
            branch_condition(n, cond, sizeof cond);
            switch (sop) {
            case 8:
            case 9: rsx_text_format(branch, sizeof branch, "        _pc = %s ? %u : %d;\n", cond, target, next); break;
            case 10:
            case 11:
                // A call saves the number of the next instruction. The stack pointer stops at 7,
                // so it stays inside the eight entries of _cs; calls nested deeper than that reuse
                // the last entry.
                rsx_text_format(branch, sizeof branch,
                                "        if (%s) { _cs[_csp] = %d; _csp = min(_csp + 1, 7); _pc = %u; } else _pc = %d;\n",
                                cond, next, target, next);
                break;
            case 12:
                // Returning with an empty stack sets _pc to -1, which ends the loop and with it
                // the program.
                rsx_text_format(branch, sizeof branch,
                                "        if (%s) { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc "
                                "= %d;\n",
                                cond, next);
                break;
            default:
                rsx_text_format(branch, sizeof branch, "        _pc = %d; /* TODO: %s not modelled */\n", next,
                                rsx_vp_sca_name(sop));
                break;
            }
        }
        if (sca_mask(n) && sop) {
            mask_letters(sca_mask(n), mask);
            if (sca_expr(n, expr)) {
                rsx_text_append(b, "    { float4 _v = (float4)(%s);%s\n", expr, sat);
                char target[16];
                if (!((n.d0 >> 30) & 1) && ((n.d3 >> 2) & 0x1Fu) != 31) {
                    rsx_text_format(target, sizeof target, "o[%u]", (n.d3 >> 2) & 0xFu);
                    emit_store_cc(b, n, target, mask);
                    *outputs |= 1u << ((n.d3 >> 2) & 0xFu);
                }
                // The scalar half has its own temporary register field in d3, so both halves can
                // write different temporaries in one instruction.
                if (((n.d3 >> 7) & 0x3Fu) != 63) {
                    rsx_text_format(target, sizeof target, "r[%u]", (n.d3 >> 7) & 0x1Fu);
                    emit_store_cc(b, n, target, mask);
                }
                rsx_text_append(b, "    }\n");
            } else {
                rsx_text_append(b, "    /* TODO: VP flow-control op skipped */\n");
            }
        }
        // The jump ends the block. The following instruction was marked as a leader in the first
        // pass, so it opens a new one.
        if (*branch) {
            rsx_text_append(b, "%s    }\n", branch);
            open = false;
        }
        translated++;
        if (is_end(n)) break;
    }
    // Reaching the end of the program inside a block must stop the loop, which runs while _pc is
    // not negative.
    if (open) rsx_text_append(b, "        _pc = -1;\n    }\n");
    return translated;
}

// Fixed text that the generated body relies on: it refers to vp_c, vp_mul and the dot products by
// these names. The multiplications go through vp_mul1 because a plain HLSL product of zero and
// infinity would be NaN.
const char kOutputAndHelpers[] =
    "struct VSOutput {\n"
    "    float4 pos : SV_Position;\n"
    "    float4 col0 : COLOR0;\n"
    "    float4 col1 : COLOR1;\n"
    "    float4 fog : FOG;\n"
    "    float4 t0 : TEXCOORD0;\n"
    "    float4 t1 : TEXCOORD1;\n"
    "    float4 t2 : TEXCOORD2;\n"
    "    float4 t3 : TEXCOORD3;\n"
    "    float4 t4 : TEXCOORD4;\n"
    "    float4 t5 : TEXCOORD5;\n"
    "    float4 t6 : TEXCOORD6;\n"
    "    float4 t7 : TEXCOORD7;\n"
    "    float4 t8 : TEXCOORD8;\n"
    "    float4 t9 : TEXCOORD9;\n"
    "    [[vk::builtin(\"PointSize\")]] float psize : PSIZE;\n"
    "};\n"
    "cbuffer VPConst : register(b0) {\n    float4 vp_c[512];\n    float4 vp_posscale;\n    float4 vp_posoffset;\n};\n"
    "// Zero times anything, infinity and NaN included, is zero.\n"
    "float vp_mul1(float a, float b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }\n"
    "float4 vp_mul(float4 a, float4 b) {\n"
    "    return float4(vp_mul1(a.x, b.x), vp_mul1(a.y, b.y), vp_mul1(a.z, b.z), vp_mul1(a.w, b.w));\n"
    "}\n"
    "float vp_dot3(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z; }\n"
    "float vp_dot4(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z + m.w; }\n";

// Every register starts with a known value. Outputs begin as (0, 0, 0, 1), so one the program
// leaves alone still has a w of 1.
const char kRegisters[] =
    "    float4 r[32]; float4 o[16];\n"
    "    [unroll] for (int _i=0;_i<32;_i++) r[_i]=(float4)0;\n"
    "    [unroll] for (int _j=0;_j<16;_j++) o[_j]=float4(0,0,0,1);\n"
    "    int4 a0 = (int4)0; int4 a1 = (int4)0;\n"
    "    float4 cc[2]; cc[0] = (float4)0; cc[1] = (float4)0;\n";

// The position offset is multiplied by w so that it survives the perspective divide: x = 2, w = 2,
// scale 1 and offset 0.5 give 3, and 3 / 2 = 1.5 is the projected 1 plus 0.5. Output 6 is passed
// on as t9 even when it also supplies the point size.
const char kEpilogue[] =
    "    VSOutput Out;\n"
    "    Out.pos = float4(o[0].xyz * vp_posscale.xyz + o[0].w * vp_posoffset.xyz, o[0].w);\n"
    "    Out.col0 = o[1];\n"
    "    Out.col1 = o[2];\n"
    "    Out.fog = o[5].xxxx;\n"
    "    Out.t0 = o[7];\n"
    "    Out.t1 = o[8];\n"
    "    Out.t2 = o[9];\n"
    "    Out.t3 = o[10];\n"
    "    Out.t4 = o[11];\n"
    "    Out.t5 = o[12];\n"
    "    Out.t6 = o[13];\n"
    "    Out.t7 = o[14];\n"
    "    Out.t8 = o[15];\n"
    "    Out.t9 = o[6];\n";

// The point size: output 6's x when the program writes output 6, else the
// point-size register the draw passes in vp_posscale.w.
const char kPointSizeWritten[] = "    Out.psize = o[6].x;\n    return Out;\n}\n";
const char kPointSizeRegister[] = "    Out.psize = vp_posscale.w;\n    return Out;\n}\n";

// compact: declare only the attributes of input_mask.
int decompile(const uint32_t* words, uint32_t length, uint32_t vtex_mask, bool compact, uint32_t input_mask,
              char* out, uint32_t capacity) {
    if (!words || !out || capacity < 256) return -1;
    rsx_text body;
    rsx_text_init(&body, s_body, kBodyCap);
    bool branches;
    uint32_t outputs;
    // length is in bytes, 16 per instruction. The body comes first because branches and outputs
    // are needed for the text around it.
    int count = translate_body(words, length / 16, vtex_mask, &body, &branches, &outputs);
    if (body.failed) return -1;

    rsx_text t;
    rsx_text_init(&t, out, capacity);
    rsx_text_append(&t, "struct VSInput {\n");
    for (uint32_t a = 0; a < 16; a++) {
        if (!compact)
            rsx_text_append(&t, "    float4 a%u : ATTR%u;\n", a, a);
        else if ((input_mask >> a) & 1)
            rsx_text_append(&t, "    float4 a%u:ATTR%u;\n", a, a);
    }
    // Keeps the input struct from being empty when no attribute is declared.
    if (compact && (input_mask & 0xFFFFu) == 0) rsx_text_append(&t, "    uint vertex_id:SV_VertexID;\n");
    rsx_text_append(&t, "};\n");
    rsx_text_append_n(&t, kOutputAndHelpers, sizeof kOutputAndHelpers - 1);
    // Declares exactly the units that vec_expr may sample, with textures starting at t16 and
    // samplers at s0.
    for (uint32_t u = 0; u < 4; u++)
        if ((vtex_mask >> u) & 1)
            rsx_text_append(&t, "Texture2D rsx_vtex%u : register(t%u);\nSamplerState rsx_vsamp%u : register(s%u);\n", u,
                            16 + u, u, u);
    rsx_text_append(&t, "VSOutput main(VSInput input) {\n");
    if (!compact) {
        rsx_text_append(&t, "    float4 v[16];\n");
        for (uint32_t a = 0; a < 16; a++) rsx_text_append(&t, "    v[%u] = input.a%u;\n", a, a);
    } else {
        // Attributes left out of the struct still exist in v as (0, 0, 0, 1), so an expression
        // that names one remains valid.
        rsx_text_append(&t, "    float4 v[16];\n    [unroll] for (int _k=0;_k<16;_k++) v[_k]=float4(0,0,0,1);\n");
        for (uint32_t a = 0; a < 16; a++)
            if ((input_mask >> a) & 1) rsx_text_append(&t, "    v[%u]=input.a%u;\n", a, a);
    }
    rsx_text_append_n(&t, kRegisters, sizeof kRegisters - 1);
    // The iteration limit of 16384 makes sure that the shader ends even if the program's own loop
    // would not.
    if (branches)
        rsx_text_append(&t,
                        "    int _pc = 0; int _cs[8]; int _csp = 0;\n"
                        "    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n");
    rsx_text_append_n(&t, s_body, body.len);
    if (branches) rsx_text_append(&t, "    }\n");
    rsx_text_append_n(&t, kEpilogue, sizeof kEpilogue - 1);
    if (outputs & (1u << 6))
        rsx_text_append_n(&t, kPointSizeWritten, sizeof kPointSizeWritten - 1);
    else
        rsx_text_append_n(&t, kPointSizeRegister, sizeof kPointSizeRegister - 1);
    // Any text that did not fit makes the result -1. Otherwise it is the number of instructions
    // translated.
    return t.failed ? -1 : count;
}

}  // namespace

// The opcode field is five bits wide and can hold values up to 31, beyond the end of the table.
const char* rsx_vp_vec_name(uint32_t opcode) { return opcode < 26 ? kVecNames[opcode] : "?"; }
const char* rsx_vp_sca_name(uint32_t opcode) { return opcode < 21 ? kScaNames[opcode] : "?"; }

// Stays in effect for later translations until it is set again.
void rsx_vp_set_branch_base(uint32_t base) { s_branch_base = base; }

// The size includes the instruction that carries the end bit. 0 means that no end bit was found
// within length.
uint32_t rsx_vp_program_size_instrs(const uint32_t* words, uint32_t length) {
    if (!words) return 0;
    for (uint32_t i = 0; i < length / 16; i++)
        if (words[4 * i + 3] & 1u) return i + 1;
    return 0;
}

// Collects the input registers a program can read, without regard to branches or conditions. The
// result is used to leave out attributes, so doubt goes the other way: an unknown opcode or a
// missing end bit reports all 16 as read and valid as 0.
int rsx_vp_analyze_inputs(const uint32_t* words, uint32_t length, rsx_vp_inputs* out) {
    if (!words || !out) return -1;
    uint32_t mask = 0, valid = 1;
    for (uint32_t i = 0; i < length / 16; i++) {
        instr n = load(words, i);
        uint32_t reads = 0;  // bits: operands 0, 1, 2
        uint32_t vop = vec_op(n), sop = sca_op(n);
        if (vec_mask(n) && vop) {
            // Each value is a set of operand bits and must match what vec_expr and the ARL case
            // print: 5 for ADD means operands 0 and 2. An operand missing here could drop an
            // attribute that the shader reads.
            switch (vop) {
            case 1: case 13: case 14: case 15: case 22: case 25: reads |= 1; break;
            case 2: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12:
            case 16: case 18: case 19: case 20: reads |= 3; break;
            case 3: reads |= 5; break;
            case 4: reads |= 7; break;
            case 17: case 21: break;
            default: valid = 0; break;
            }
        }
        if (sca_mask(n) && sop) {
            // A flow-control opcode with a scalar write mask is not in these ranges, so it makes
            // the analysis invalid.
            if ((sop >= 1 && sop <= 7) || (sop >= 13 && sop <= 16))
                reads |= 4;
            else
                valid = 0;
        }
        for (int k = 0; k < 3; k++)
            if (((reads >> k) & 1) && (operand(n, k) & 3u) == 2) mask |= 1u << ((n.d1 >> 8) & 0xFu);
        if (is_end(n)) {
            out->mask = valid ? mask : 0xFFFFu;
            out->valid = valid;
            return (int)(i + 1);
        }
    }
    out->mask = 0xFFFFu;
    out->valid = 0;
    return -1;
}

int rsx_vp_decompile(const uint32_t* words, uint32_t length, char* out, uint32_t capacity) {
    return decompile(words, length, 0, false, 0xFFFFu, out, capacity);
}

int rsx_vp_decompile_ex(const uint32_t* words, uint32_t length, uint32_t vtex_mask, char* out, uint32_t capacity) {
    return decompile(words, length, vtex_mask, false, 0xFFFFu, out, capacity);
}

// Narrows the input struct to what the program reads, but only if the analysis is valid and all of
// it is available. Reads of 0x0109 with 0x010B available declare attributes 0, 3 and 8; with
// 0x0009 available attribute 8 is missing, and all 16 are declared.
int rsx_vp_decompile_compact_ex(const uint32_t* words, uint32_t length, uint32_t vtex_mask,
                                uint32_t available_mask, char* out, uint32_t capacity) {
    rsx_vp_inputs in = {0xFFFFu, 0};
    uint32_t mask = 0xFFFFu;
    if (words && rsx_vp_analyze_inputs(words, length, &in) >= 0 && in.valid)
        mask = (in.mask & ~available_mask) ? 0xFFFFu : in.mask;
    return decompile(words, length, vtex_mask, true, mask, out, capacity);
}
