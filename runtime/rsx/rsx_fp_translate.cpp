/*
 * Turns RSX fragment microcode into HLSL text, one small statement block per instruction. The
 * entry points go through run, which fills a static translation record, to translate, which drives
 * the work: find_calls looks for subroutines, walk decodes slot after slot, and emit_flow or
 * emit_instruction append to a body at the start of the caller's buffer. The declarations are
 * composed last, in a static buffer, because they depend on what the body turned out to use; they
 * are then placed in front of it. The record and the static buffers are shared, so calls must not
 * overlap.
 */
#include "runtime/rsx/rsx_fp_translate.h"

#include "runtime/core/switches.h"
#include "runtime/rsx/rsx_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Register fields are six bits wide, so 48 to 63 can be encoded; register_in_range turns those
// into a failed translation.
constexpr uint32_t kRegs = 48;
// Nesting depth of IF and loop blocks. An opening beyond it is skipped and leaves a comment in the
// shader text.
constexpr uint32_t kMaxBlocks = 32;
// Sets of subroutines are bits of a uint32_t, so this must not exceed 32. The value itself, one
// past the last index, stands for the main code in current_fn.
constexpr uint32_t kMaxSubs = 16;
constexpr uint32_t kDeclCap = 32 * 1024;
// format_operand copies this many bytes to its output, whatever the length of the text, so each
// destination must be this large.
constexpr uint32_t kOperandCap = 200;
// wrap_fetch copies this many bytes back over its argument, so the buffers passed to it need the
// full size.
constexpr uint32_t kExprCap = 640;
constexpr uint32_t kStmtCap = 1200;

const char kBodyStart[] =
    "    float4 r[48]; float4 h[48];\n"
    "    [unroll] for (int _i = 0; _i < 48; _i++) { r[_i] = (float4)0; h[_i] = (float4)0; }\n"
    "    float4 cc0 = (float4)0; float4 cc1 = (float4)0;\n";
// translate requires a capacity greater than this length before it starts a body.
static_assert(sizeof kBodyStart - 1 == 171);

// Indexed by bits 28 to 30 of the third word: 2 gives " * 4.0" and 6 gives " / 4.0". Indices 0 and
// 4 leave the result unscaled.
const char* const kScale[8] = {"", " * 2.0", " * 4.0", " * 8.0", "", " / 2.0", " / 4.0", " / 8.0"};
// The r register holding each colour target. Target 1 comes from r2, because r1.z supplies the
// depth output.
const uint32_t kExportR[4] = {0, 2, 3, 4};
// The same for programs that export from h registers: target 2, for instance, is taken from h6.
const uint32_t kExportH[4] = {0, 4, 6, 8};
const char kLetters[4] = {'x', 'y', 'z', 'w'};

// Messages, each capped at 32 lines per process.
ps3_cap s_msg_layout, s_msg_fetch, s_msg_gamma, s_msg_expand, s_msg_register, s_msg_debug, s_msg_untranslated;

// Working buffers (not reentrant).
char s_decl[kDeclCap];
// Filled in buffered mode. translate uses the count the call returns; the values themselves are
// not written into the text. At 2048 entries of 16 bytes it takes a little over 32 KB, a lot for a
// stack.
rsx_fp_constant_block s_consts;

// An IF or a loop whose closing brace is still owed. Both offsets are bytes from the start of the
// program and are compared for equality with the offset of the instruction about to be emitted.
struct block {
    uint32_t end;
    uint32_t else_at;  // 0xFFFFFFFF: none
    bool loop;
};

// What the RSX_FP_DEBUG switch selects: one program by structural hash, the
// value of a register after n instructions.
struct fp_debug {
    bool on;
    // Compared with rsx_fp_structural_hash under the seed RSX_FP_HASH_SEED.
    uint64_t hash;
    // Counts non-flow instructions that added text to the body, not microcode slots.
    long count;
    char file;
    uint32_t index;
    char swizzle[8];
};

// Parses hash, count and register separated by colons, the hash in hexadecimal. "1a2b:5:h3.x"
// selects program 0x1A2B and shows h[3].x once five instructions have produced text. The result is
// written only after the whole string has been accepted, so a malformed setting leaves d
// unchanged.
bool parse_debug(const char* v, fp_debug* d) {
    if (!v) return false;
    char* end;
    unsigned long long hash = std::strtoull(v, &end, 16);
    if (end == v || *end != ':') return false;
    const char* p = end + 1;
    long count = std::strtol(p, &end, 10);
    if (end == p || *end != ':' || count < 0) return false;
    p = end + 1;
    if (*p != 'r' && *p != 'h') return false;
    char file = *p++;
    unsigned long index = std::strtoul(p, &end, 10);
    if (end == p) return false;
    p = end;
    char swz[8] = "";
    if (*p == '.') {
        // The length includes the dot and runs to the end of the string, so one to four component
        // letters are accepted and nothing may follow them.
        size_t n = std::strlen(p);
        if (n < 2 || n > 5) return false;
        for (size_t i = 1; i < n; i++)
            if (!std::strchr("xyzw", p[i])) return false;
        std::memcpy(swz, p, n + 1);
    } else if (*p) {
        return false;
    }
    d->on = true;
    d->hash = hash;
    d->count = count;
    d->file = file;
    // An index past the register file selects register 0, so that the captured expression stays
    // within the declared array.
    d->index = index < kRegs ? (uint32_t)index : 0;
    std::memcpy(d->swizzle, swz, sizeof swz);
    return true;
}

const fp_debug& debug_setting() {
    static fp_debug s_debug;
    static bool s_read = false;
    // The setting is parsed on the first call and kept; a later change of the switch has no effect
    // in the same process.
    if (!s_read) {
        s_read = true;
        if (!parse_debug(ps3_env_text("RSX_FP_DEBUG"), &s_debug)) s_debug.on = false;
    }
    return s_debug;
}

// The whole state of one translation. run clears it with memset, so the members have to stay plain
// data for which zero is a valid start.
struct translation {
    // Inputs.
    const uint8_t* program;
    // In bytes. The loops over the program test it against RSX_FP_SLOT before subtracting, because
    // a shorter unsigned length would wrap around.
    uint32_t length;
    // 0xFFFFFFFF means the value is not known; shape_of then infers the colour file from the
    // registers written.
    uint32_t control;
    // One bit per texture unit. A single bit set in either mask changes how all sixteen textures
    // are declared and named.
    uint32_t cube, volume;
    int buffered;
    const rsx_fp_shadow_desc* descs;
    const uint8_t* srgb;
    const uint8_t* expand;
    // State.
    rsx_text body;
    // One bit per texture unit, computed before the body is written. They decide which support
    // functions emit_declarations adds.
    uint32_t srgb_mask, expand_mask, bx2_mask, fetched;
    // Once set it stays set: walk stops at the next instruction and translate answers -1.
    bool failed;
    // Set when an instruction needs one of the functions in kPackFunctions, which are added as a
    // group.
    bool packs;
    bool lit, rfl;       // support functions the body calls
    bool calls;          // subroutines: the code goes into functions
    bool returned;       // the function being walked ended at a RET
    uint64_t untranslated;       // opcodes left as comments
    uint32_t untranslated_flow;  // flow-control kinds left as comments
    uint32_t subs[kMaxSubs];  // byte offsets of the called subroutines
    uint32_t sub_count;
    uint32_t current_fn;       // the subroutine being walked; kMaxSubs: the main code
    uint32_t edges[kMaxSubs];  // the subroutines each one calls
    // Bit l stands for colour target l. mark_targets sets the bits during the walks and shape_of
    // reads them afterwards.
    uint32_t marked[2];  // targets marked per file: 0 r, 1 h
    block blocks[kMaxBlocks];
    uint32_t depth;
    // The number of loops among the open blocks; a break is written only while it is above zero.
    uint32_t open_loops;
    // Numbers the loop counters _l0, _l1 and so on. walk does not reset it, so the names stay
    // distinct across functions.
    int loop_number;
    // The instruction being translated.
    uint32_t w[4];
    float k[4];
    bool has_const;
    // Position of the current constant in fp_constants, counted from the start of the program even
    // while a subroutine is being walked.
    uint32_t const_index;
};

// An HLSL texture array has a single element type, so one cube or volume unit forces separate
// declarations named rsx_tex0 to rsx_tex15. Without one, the array rsx_tex[16] is used.
bool individual(const translation& t) { return (t.cube | t.volume) != 0; }
bool shadow_unit(const translation& t, uint32_t u) { return t.descs && t.descs[u].mode != 0; }

// Combines the less, equal and greater bits into one operator: less and greater together (5) give
// "!=", equal and greater (6) give ">=". The callers deal with 0 and 7 beforehand, as no
// comparison expresses never or always.
const char* cond_op(uint32_t w1) {
    bool lt = (w1 >> 18) & 1, eq = (w1 >> 19) & 1, gt = (w1 >> 20) & 1;
    if (eq && gt) return ">=";
    if (lt && eq) return "<=";
    if (lt && gt) return "!=";
    if (gt) return ">";
    if (lt) return "<";
    return "==";
}

// The same three bits as a number: 0 never executes, 7 always does, and the values between need a
// condition register test.
uint32_t exec_bits(uint32_t w1) { return (w1 >> 18) & 7u; }

// Two bits per component from bit 21 upwards. A field of 0xE4 gives "xyzw"; 0 gives "xxxx".
void cond_swizzle(uint32_t w1, char out[5]) {
    for (int i = 0; i < 4; i++) out[i] = kLetters[(w1 >> (21 + 2 * i)) & 3u];
    out[4] = 0;
}

// A branch needs a single truth value, so only the first swizzle letter is used. Bits 4 (greater)
// with swizzle x on register 0 give "cc0.x > 0.0". Bit 31 picks the condition register.
void flow_condition(uint32_t w1, char* out, uint32_t cap) {
    uint32_t e = exec_bits(w1);
    if (e == 7) {
        rsx_text_format(out, cap, "true");
    } else if (e == 0) {
        rsx_text_format(out, cap, "false");
    } else {
        char swz[5];
        cond_swizzle(w1, swz);
        rsx_text_format(out, cap, "cc%u.%c %s 0.0", w1 >> 31, swz[0], cond_op(w1));
    }
}

// Bits 13 to 16 of the first word select the interpolated input. This field belongs to the
// instruction and not to an operand, so all operands of type 1 in one instruction read the same
// input.
void input_expr(const translation& t, char* out, uint32_t cap) {
    uint32_t index = (t.w[0] >> 13) & 0xFu;
    bool flow = rsx_fp_is_flow(t.w[2]);
    char base[80];
    switch (index) {
    case 0:
        // Buffered shaders pass the position through the fp_window transform; the call's name in
        // the body is what makes emit_declarations add that function.
        rsx_text_format(base, sizeof base, t.buffered ? "_rsx_wpos(input.position)" : "input.position");
        break;
    case 1: rsx_text_format(base, sizeof base, "saturate(input.col0)"); break;
    case 2: rsx_text_format(base, sizeof base, "saturate(input.col1)"); break;
    case 3: rsx_text_format(base, sizeof base, "input.fog"); break;
    case 14:
        rsx_text_format(base, sizeof base, "(input._rsx_front ? float4(1,1,1,1) : float4(-1,-1,-1,-1))");
        break;
    case 15: rsx_text_format(base, sizeof base, "float4(0,0,0,0)"); break;
    // Indices 4 to 13 arrive here and map to tc0 to tc9. tc8 and tc9 are declared only when the
    // body mentions one of them.
    default: rsx_text_format(base, sizeof base, "input.tc%u", index - 4); break;
    }
    // Bit 31 of the fourth word asks for a texture coordinate multiplied by the value of
    // _rsx_inv_w, a macro that hides whether position.w already holds the reciprocal.
    if (index >= 4 && index <= 13 && (t.w[3] >> 31) && !flow)
        rsx_text_format(out, cap, "(%s * _rsx_inv_w(input.position))", base);
    else
        rsx_text_format(out, cap, "%s", base);
}

// Reports through t.failed as well as the result, so a caller that only returns still stops the
// walk.
bool register_in_range(translation& t, uint32_t index) {
    if (index < kRegs) return true;
    if (ps3_cap_first(&s_msg_register, 32))
        std::fprintf(stderr, "[RSX fp] register index %u is beyond the %u registers\n", index, kRegs);
    t.failed = true;
    return false;
}

// Operand n (0 to 2) of the current instruction; checks the register index
// of a temporary only when asked, since unused operand fields carry junk.
bool format_operand(translation& t, int n, char* out, bool check) {
    // The words after the first hold operands 0, 1 and 2 in order. Each has its register type in
    // bits 0 and 1, index in bits 2 to 7, file in bit 8, swizzle in bits 9 to 16 and negation in
    // bit 17.
    uint32_t w = t.w[1 + n];
    char base[kOperandCap];
    switch (rsx_fp_reg_type(w)) {
    case 0: {
        uint32_t index = (w >> 2) & 0x3Fu;
        if (check && !register_in_range(t, index)) return false;
        rsx_text_format(base, sizeof base, "%c[%u]", (w >> 8) & 1 ? 'h' : 'r', index);
        break;
    }
    case 1: input_expr(t, base, sizeof base); break;
    default:
        // Types 2 and 3 come here. Without an inline constant the operand reads as zero. In
        // buffered mode the text names a slot and not a value, so programs differing only in
        // constant values give the same operand text.
        if (!t.has_const)
            rsx_text_format(base, sizeof base, "float4(0,0,0,0)");
        else if (t.buffered)
            rsx_text_format(base, sizeof base, "fp_constants[%u]", t.const_index);
        else
            rsx_text_format(base, sizeof base, "float4(%g,%g,%g,%g)", t.k[0], t.k[1], t.k[2], t.k[3]);
        break;
    }
    char swz[5];
    for (int i = 0; i < 4; i++) swz[i] = kLetters[(w >> (9 + 2 * i)) & 3u];
    swz[4] = 0;
    // The absolute-value flag sits at bit 29 in operand 0 and at bit 18 in operand 1; for operand
    // 2 none is decoded.
    bool abs = (n == 0 && ((w >> 29) & 1)) || (n == 1 && ((w >> 18) & 1));
    bool neg = (w >> 17) & 1;
    char a[kOperandCap], b[kOperandCap];
    if (!rsx_text_format(a, sizeof a, "(%s).%s", base, swz)) return false;
    // The absolute value is applied before the sign, so both flags together give
    // "-(abs((r[1]).xyzw))". The second buffer is needed because the text being wrapped is also
    // the input of the formatting.
    if (abs) {
        if (!rsx_text_format(b, sizeof b, "abs(%s)", a)) return false;
        std::memcpy(a, b, sizeof a);
    }
    if (neg) {
        if (!rsx_text_format(b, sizeof b, "-(%s)", a)) return false;
        std::memcpy(a, b, sizeof a);
    }
    // Copies a fixed kOperandCap bytes, as the buffers in emit_instruction are exactly that size.
    std::memcpy(out, a, kOperandCap);
    return true;
}

// Lists the components written, from bits 9 to 12 of the first word: x and z set give "xz". The
// same string is used on both sides of an assignment, so each component keeps its place.
void mask_text(uint32_t w0, char out[5]) {
    int n = 0;
    for (int i = 0; i < 4; i++)
        if ((w0 >> (9 + i)) & 1) out[n++] = kLetters[i];
    // An empty mask is written as a full one, since an empty swizzle would not be valid shader
    // text.
    if (n == 0) {
        std::memcpy(out, "xyzw", 5);
        return;
    }
    out[n] = 0;
}

// The depth-comparison functions of unit u.
void emit_shadow_functions(translation& t, rsx_text* d, uint32_t u) {
    // Indexed by the descriptor's compare value, 0 for never up to 7 for always. The sampled depth
    // is on the left of the comparison and the coordinate's z on the right.
    static const char* const kCmp[8] = {"0.0",
                                        "depth < reference",
                                        "depth == reference",
                                        "depth <= reference",
                                        "depth > reference",
                                        "depth != reference",
                                        "depth >= reference",
                                        "1.0"};
    const rsx_fp_shadow_desc& desc = t.descs[u];
    char tex[16];
    // The name must match the form emit_declarations chooses, which depends on the same
    // individual() test.
    rsx_text_format(tex, sizeof tex, individual(t) ? "rsx_tex%u" : "rsx_tex[%u]", u);
    rsx_text_append(d, "float _rsx_shadow_cmp%u(float reference, float depth) {\n    return (float)(%s);\n}\n", u,
                    kCmp[desc.compare & 7]);
    rsx_text_append(d, "float4 _rsx_shadow%u(float3 coordinate) {\n    float reference = saturate(coordinate.z);\n",
                    u);
    // The texture size is queried only when texel positions or a division by the size need it.
    bool sized = desc.bilinear || desc.unnormalized;
    if (sized)
        rsx_text_append(d, "    uint _w, _h; %s.GetDimensions(_w, _h);\n    float2 size = float2(_w, _h);\n", tex);
    // An unnormalised coordinate is in texels: x = 512 on a texture 1024 wide becomes 0.5.
    rsx_text_append(d, "    float2 uv = %s;\n", desc.unnormalized ? "coordinate.xy / size" : "coordinate.xy");
    // Compares four texels and blends the results, since blending depths first would give a
    // different answer at edges. At width 4 and uv 0.5 the position is 1.5, so base is 1 and
    // fraction 0.5: texels 1 and 2 are read at their centres, 1.5 / 4 and 2.5 / 4, and weigh the
    // same.
    if (desc.bilinear) {
        rsx_text_append(d,
                        "    float2 position = uv * size - 0.5;\n"
                        "    float2 base = floor(position);\n"
                        "    float2 fraction = position - base;\n");
        static const char* const kOffsets[4] = {"0.5, 0.5", "1.5, 0.5", "0.5, 1.5", "1.5, 1.5"};
        for (int i = 0; i < 4; i++)
            rsx_text_append(d,
                            "    float d%d = %s.SampleLevel(rsx_samp[%u], (base + float2(%s)) / size, 0.0).r;\n"
                            "    float c%d = _rsx_shadow_cmp%u(reference, d%d);\n",
                            i, tex, u, kOffsets[i], i, u, i);
        rsx_text_append(d, "    return (float4)lerp(lerp(c0, c1, fraction.x), lerp(c2, c3, fraction.x), fraction.y);\n}\n");
    } else {
        rsx_text_append(d,
                        "    return (float4)_rsx_shadow_cmp%u(reference, %s.SampleLevel(rsx_samp[%u], uv, 0.0).r);\n}\n",
                        u, tex, u);
    }
}

// Decodes sRGB to linear for the channels named in the mask, bit 0 for x up to bit 3 for w; the
// others pass unchanged.
const char kGammaInput[] =
    "float4 _rsx_gamma_input(float4 v, uint mask) {\n"
    "    float4 d = (v > 0.04045) ? pow(max((v + 0.055) / 1.055, 0), 2.4) : v / 12.92;\n"
    "    return float4((mask & 1u) != 0u ? d.x : v.x, (mask & 2u) != 0u ? d.y : v.y,\n"
    "                  (mask & 4u) != 0u ? d.z : v.z, (mask & 8u) != 0u ? d.w : v.w);\n"
    "}\n";

// Rebuilds the stored integer and reads it as signed around its midpoint: an 8-bit 128 gives 0 and
// 255 gives 1. Mask bit 4 selects the 16-bit form. The bx2 flag takes precedence and uses the
// plain v * 2 - 1 mapping.
const char kExpandInput[] =
    "float4 _rsx_expand_input(float4 v, uint mask, bool bx2) {\n"
    "    float4 e;\n"
    "    if (bx2) e = v * 2.0 - 1.0;\n"
    "    else if ((mask & 16u) != 0u) e = (floor(v * 65535.0 + 0.5) - 32768.0) / 32767.0;\n"
    "    else e = (floor(v * 255.0 + 0.5) - 128.0) / 127.0;\n"
    "    return float4((mask & 1u) != 0u ? e.x : v.x, (mask & 2u) != 0u ? e.y : v.y,\n"
    "                  (mask & 4u) != 0u ? e.z : v.z, (mask & 8u) != 0u ? e.w : v.w);\n"
    "}\n";

// Packing puts x in the lowest bits: (1, 0, 0, 1) through _rsx_pk4ub is 0xFF0000FF. Results travel
// through float registers as raw bits by asfloat and asuint. The signed unpack shifts left and
// then right to extend the sign, and its clamp maps -128 to -1 like -127.
const char kPackFunctions[] =
    "uint _rsx_pk4ub(float4 v) {\n"
    "    uint4 b = (uint4)round(saturate(v) * 255.0);\n"
    "    return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24);\n"
    "}\n"
    "float4 _rsx_up4ub(float x) {\n"
    "    uint u = asuint(x);\n"
    "    return float4(u & 255u, (u >> 8) & 255u, (u >> 16) & 255u, u >> 24) / 255.0;\n"
    "}\n"
    "uint _rsx_pk4b(float4 v) {\n"
    "    uint4 b = (uint4)(int4)round(clamp(v, -1.0, 1.0) * 127.0) & 255u;\n"
    "    return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24);\n"
    "}\n"
    "float4 _rsx_up4b(float x) {\n"
    "    int u = asint(x);\n"
    "    int4 b = int4((u << 24) >> 24, (u << 16) >> 24, (u << 8) >> 24, u >> 24);\n"
    "    return clamp(float4(b) / 127.0, -1.0, 1.0);\n"
    "}\n"
    "uint _rsx_pk2us(float4 v) {\n"
    "    uint2 s = (uint2)round(saturate(v.xy) * 65535.0);\n"
    "    return s.x | (s.y << 16);\n"
    "}\n"
    "float4 _rsx_up2us(float x) {\n"
    "    uint u = asuint(x);\n"
    "    float lo = (float)(u & 65535u), hi = (float)(u >> 16);\n"
    "    return float4(lo, hi, lo, hi) / 65535.0;\n"
    "}\n"
    "uint _rsx_pk2h(float4 v) {\n"
    "    return (f32tof16(v.x) & 65535u) | (f32tof16(v.y) << 16);\n"
    "}\n"
    "float4 _rsx_up2h(float x) {\n"
    "    uint u = asuint(x);\n"
    "    float lo = f16tof32(u & 65535u), hi = f16tof32(u >> 16);\n"
    "    return float4(lo, hi, lo, hi);\n"
    "}\n"
    "float4 _rsx_lin2srgb(float4 c) {\n"
    "    float4 cl = saturate(c);\n"
    "    return saturate((cl < 0.0031308) ? cl * 12.92 : 1.055 * pow(cl, 1.0 / 2.4) - 0.055);\n"
    "}\n"
    "float4 _rsx_srgb2lin(float4 cs) {\n"
    "    return (cs > 0.04045) ? pow(max(cs + 0.055, 0.0) / 1.055, 2.4) : cs / 12.92;\n"
    "}\n";

// LIT: (1, max(x, 0), x > 0 ? max(y, 0) ^ w : 0, 1), w within +-128 and
// 0 ^ 0 taken as 1.
const char kLitFunction[] =
    "float4 _rsx_lit(float4 s) {\n"
    "    float x = max(s.x, 0.0), y = max(s.y, 0.0), w = clamp(s.w, -127.9961, 127.9961);\n"
    "    float p = y > 0.0 ? exp2(w * log2(y)) : (w == 0.0 ? 1.0 : 0.0);\n"
    "    return float4(1.0, x, s.x > 0.0 ? p : 0.0, 1.0);\n"
    "}\n";

// RFL: b reflected about the axis a, 2 (a.b) / (a.a) a - b.
const char kRflFunction[] =
    "float4 _rsx_rfl(float4 a, float4 b) {\n"
    "    float n = dot(a.xyz, a.xyz);\n"
    "    return n > 0.0 ? (2.0 * dot(a.xyz, b.xyz) / n) * a - b : -b;\n"
    "}\n";

// The expression of a texture fetch; false when it is refused.
bool fetch_expr(translation& t, uint32_t op, const char* s0, const char* s1, const char* s2, char* out) {
    // The unit number selects both texture and sampler. Any wrapping for gamma or sign expansion
    // is left to wrap_fetch, so this yields the bare sample.
    uint32_t u = rsx_fp_tex_unit(t.w[0]);
    bool cube = (t.cube >> u) & 1, vol = (t.volume >> u) & 1;
    bool shadow = shadow_unit(t, u);
    bool ind = individual(t);
    char tex[16];
    rsx_text_format(tex, sizeof tex, ind ? "rsx_tex%u" : "rsx_tex[%u]", u);
    int ok = 1;
    switch (op) {
    case 23:
        if (shadow)
            ok = rsx_text_format(out, kExprCap, "_rsx_shadow%u((%s).xyz)", u, s0);
        else if (cube || vol)
            ok = rsx_text_format(out, kExprCap, "rsx_tex%u.Sample(rsx_samp[%u], (%s).xyz)", u, u, s0);
        else
            ok = rsx_text_format(out, kExprCap, "%s.Sample(rsx_samp[%u], (%s).xy)", tex, u, s0);
        break;
    case 24:
        // The projected comparison divides z too, so the reference depth is projected along with
        // the position.
        if (shadow)
            ok = rsx_text_format(out, kExprCap, "_rsx_shadow%u((%s).xyz / (%s).w)", u, s0, s0);
        else if (cube)
            ok = rsx_text_format(out, kExprCap, "rsx_tex%u.Sample(rsx_samp[%u], (%s).xyz)", u, u, s0);
        else if (vol)
            ok = rsx_text_format(out, kExprCap, "rsx_tex%u.Sample(rsx_samp[%u], (%s).xyz / (%s).w)", u, u, s0, s0);
        else
            ok = rsx_text_format(out, kExprCap, "%s.Sample(rsx_samp[%u], (%s).xy / (%s).w)", tex, u, s0, s0);
        break;
    case 25: {  // TXD: explicit derivatives d/dx in operand 1, d/dy in operand 2
        const char* c = (cube || vol) ? "xyz" : "xy";
        ok = rsx_text_format(out, kExprCap, "%s.SampleGrad(rsx_samp[%u], (%s).%s, (%s).%s, (%s).%s)", tex, u, s0, c,
                             s1, c, s2, c);
        break;
    }
    // The level or the bias is the x component of operand 1.
    default:  // 47 TXL, 49 TXB
        ok = rsx_text_format(out, kExprCap, "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)", tex,
                             op == 47 ? "SampleLevel" : "SampleBias", u, s0, (cube || vol) ? "xyz" : "xy", s1);
        break;
    }
    // The text did not fit in kExprCap; a truncated expression must not reach the body.
    if (!ok) {
        t.failed = true;
        return false;
    }
    return true;
}

// sRGB decoding and sign expansion of a fetch's expression. Answers false
// when the fetch is refused.
bool wrap_fetch(translation& t, uint32_t op, char* expr) {
    // Works from two per-unit bytes whose low four bits name channels, plus the instruction's own
    // bx2 flag. Gamma decoding is put innermost and sign expansion around it.
    uint32_t u = rsx_fp_tex_unit(t.w[0]);
    bool bx2 = rsx_fp_is_bx2(t.w[0]);
    uint8_t srgb = t.srgb ? t.srgb[u] : 0;
    uint8_t expand = t.expand ? t.expand[u] : 0;
    bool sampling = rsx_fp_is_sampling_fetch(op);
    char tmp[kExprCap];
    if (srgb && !bx2) {
        // A fetch form outside the sampling set fails the whole translation here, whereas the same
        // form with sign expansion is merely reported and read unexpanded below.
        if (!sampling) {
            if (ps3_cap_first(&s_msg_gamma, 32))
                std::fprintf(stderr, "[RSX fp] gamma fetch opcode %u unsupported on unit %u\n", op, u);
            t.failed = true;
            return false;
        }
        if (!rsx_text_format(tmp, sizeof tmp, "_rsx_gamma_input(%s, %uu)", expr, srgb & 0xFu)) {
            t.failed = true;
            return false;
        }
        std::memcpy(expr, tmp, kExprCap);
    }
    if (!sampling) {
        if ((bx2 || expand) && ps3_cap_first(&s_msg_expand, 32))
            std::fprintf(stderr, "[RSX fp] sign-expand fetch opcode %u unsupported on unit %u (read unexpanded)\n",
                         op, u);
        return true;
    }
    // Comparison units leave before the sign expansion is considered.
    if (shadow_unit(t, u)) return true;
    // Channels already decoded from sRGB are not expanded as well. With expand 0x1F and srgb 0x07,
    // rest is 0x18: w alone is expanded, and the 16-bit flag is kept.
    uint32_t rest = expand & 0x1Fu & ~(uint32_t)(srgb & 0xFu);
    int ok = 1;
    if (bx2)
        ok = rsx_text_format(tmp, sizeof tmp, "_rsx_expand_input(%s, %uu, %s)", expr, 15u, "true");
    else if (rest & 0xFu)
        ok = rsx_text_format(tmp, sizeof tmp, "_rsx_expand_input(%s, %uu, %s)", expr, rest, "false");
    else
        return true;
    if (!ok) {
        t.failed = true;
        return false;
    }
    std::memcpy(expr, tmp, kExprCap);
    return true;
}

// Which operands an opcode's expression reads (bits 0-2), and its format.
struct op_form {
    const char* format;
    uint8_t reads;
    // One entry per %s, so an operand may appear several times or out of order; without an 0xFF
    // the four entries are all used.
    uint8_t fills[4];  // operand per %s, 0xFF ends
    bool pack;
};

// Answers a pointer into static tables, or null when the opcode has no expression. The tables are
// indexed by the opcode minus the first one of its range, so their order matters: opcode 12 is
// kCompare[4], the "<=" form. Inserting a row would shift the meaning of those after it.
const op_form* expression_form(uint32_t op) {
    static const op_form kTwo[] = {
        {"(%s) * (%s)", 3, {0, 1, 0xFF}, false},           // 2 MUL
        {"(%s) + (%s)", 3, {0, 1, 0xFF}, false},           // 3 ADD
        {"(%s) * (%s) + (%s)", 7, {0, 1, 2, 0xFF}, false}, // 4 MAD
        {"dot((%s).xyz, (%s).xyz)", 3, {0, 1, 0xFF}, false},
        {"dot((%s), (%s))", 3, {0, 1, 0xFF}, false},
    };
    static const op_form kCompare[] = {
        {"min((%s), (%s))", 3, {0, 1, 0xFF}, false},  // 8
        {"max((%s), (%s))", 3, {0, 1, 0xFF}, false},
        {"(float4)((%s) <  (%s))", 3, {0, 1, 0xFF}, false},
        {"(float4)((%s) >= (%s))", 3, {0, 1, 0xFF}, false},
        {"(float4)((%s) <= (%s))", 3, {0, 1, 0xFF}, false},
        {"(float4)((%s) >  (%s))", 3, {0, 1, 0xFF}, false},
        {"(float4)((%s) != (%s))", 3, {0, 1, 0xFF}, false},
        {"(float4)((%s) == (%s))", 3, {0, 1, 0xFF}, false},
        {"frac(%s)", 1, {0, 0xFF}, false},   // 16
        {"floor(%s)", 1, {0, 0xFF}, false},  // 17
    };
    static const op_form kOne[] = {
        {"(1.0 / (%s).x)", 1, {0, 0xFF}, false},  // 26
        {"rsqrt(abs((%s).x))", 1, {0, 0xFF}, false},
        {"exp2((%s).x)", 1, {0, 0xFF}, false},
        {"log2((%s).x)", 1, {0, 0xFF}, false},
    };
    static const op_form kPack[] = {
        {"asfloat(_rsx_pk2h(%s))", 1, {0, 0xFF}, true},  // 36
        {"_rsx_up2h((%s).x)", 1, {0, 0xFF}, true},
        {"pow((%s).x, (%s).x)", 3, {0, 1, 0xFF}, false},
        {"asfloat(_rsx_pk4ub(%s))", 1, {0, 0xFF}, true},
        {"_rsx_up4ub((%s).x)", 1, {0, 0xFF}, true},
        {"asfloat(_rsx_pk2us(%s))", 1, {0, 0xFF}, true},
        {"_rsx_up2us((%s).x)", 1, {0, 0xFF}, true},  // 42
    };
    static const op_form kTail[] = {
        {"dot((%s).xy, (%s).xy)", 3, {0, 1, 0xFF}, false},  // 56
        {"float4(normalize((%s).xyz), 1.0)", 1, {0, 0xFF}, false},
        {"(%s) / (%s).x", 3, {0, 1, 0xFF}, false},
        {"(abs(%s) > 0.0 ? (%s) / sqrt(abs((%s).x)) : (float4)0.0)", 3, {0, 0, 1, 0xFF}, false},
        {"float4(1.0, (%s).y, (%s).y > 0.0 ? exp2((%s).w) : 0.0, 1.0)", 1, {0, 0, 0, 0xFF}, false},  // 60
    };
    static const op_form kMov = {"%s", 1, {0, 0xFF}, false};
    // DST: the distance vector (1, a.y * b.y, a.z, b.w).
    static const op_form kDst = {"float4(1.0, (%s).y * (%s).y, (%s).z, (%s).w)", 3, {0, 1, 0, 1}, false};
    // Derivatives through the shading language's own.
    static const op_form kDdx = {"ddx(%s)", 1, {0, 0xFF}, false};
    static const op_form kDdy = {"ddy(%s)", 1, {0, 0xFF}, false};
    static const op_form kLit = {"_rsx_lit(%s)", 1, {0, 0xFF}, false};
    static const op_form kStr = {"float4(1.0, 1.0, 1.0, 1.0)", 0, {0xFF}, false};
    static const op_form kSfl = {"float4(0.0, 0.0, 0.0, 0.0)", 0, {0xFF}, false};
    static const op_form kDp2a = {"(dot((%s).xy, (%s).xy) + (%s).x)", 7, {0, 1, 2, 0xFF}, false};
    static const op_form kRfl = {"_rsx_rfl((%s), (%s))", 3, {0, 1, 0xFF}, false};
    static const op_form kPk4b = {"asfloat(_rsx_pk4b(%s))", 1, {0, 0xFF}, true};
    static const op_form kUp4b = {"_rsx_up4b((%s).x)", 1, {0, 0xFF}, true};
    // The operands go in reversed, because lerp takes its weight last: the result is s0 * s1 + (1
    // - s0) * s2.
    static const op_form kLrp = {"lerp((%s), (%s), (%s))", 7, {2, 1, 0, 0xFF}, false};
    static const op_form kCos = {"cos((%s).x)", 1, {0, 0xFF}, false};
    static const op_form kSin = {"sin((%s).x)", 1, {0, 0xFF}, false};
    static const op_form kPkg = {"asfloat(_rsx_pk4ub(_rsx_lin2srgb(%s)))", 1, {0, 0xFF}, true};
    static const op_form kUpg = {"_rsx_srgb2lin(_rsx_up4ub((%s).x))", 1, {0, 0xFF}, true};
    if (op == 1) return &kMov;
    if (op == 7) return &kDst;
    if (op == 21) return &kDdx;
    if (op == 22) return &kDdy;
    if (op == 30) return &kLit;
    if (op == 32) return &kStr;
    if (op == 33) return &kSfl;
    if (op == 46) return &kDp2a;
    if (op == 54) return &kRfl;
    if (op >= 2 && op <= 6) return &kTwo[op - 2];
    if (op >= 8 && op <= 17) return &kCompare[op - 8];
    if (op == 19) return &kPk4b;
    if (op == 20) return &kUp4b;
    if (op >= 26 && op <= 29) return &kOne[op - 26];
    if (op == 31) return &kLrp;
    if (op == 34) return &kCos;
    if (op == 35) return &kSin;
    if (op >= 36 && op <= 42) return &kPack[op - 36];
    if (op == 44) return &kPkg;
    if (op == 45) return &kUpg;
    if (op >= 56 && op <= 60) return &kTail[op - 56];
    return nullptr;
}

// Records that a register serving as a colour target is a destination: h4 sets bit 1 of the h
// entry. Partial, conditional and suppressed writes count too, as the decision is made from the
// instruction and not from what happens at run time.
void mark_targets(translation& t, uint32_t file_h, uint32_t dst) {
    const uint32_t* exports = file_h ? kExportH : kExportR;
    if (dst == 0) t.marked[file_h] |= 1;
    for (int l = 1; l < 4; l++)
        if (dst == exports[l]) t.marked[file_h] |= 1u << l;
}

// Writes the expression into its destination, its condition register or
// both.
void emit_write(translation& t, const char* expr) {
    // The result goes through a local _v inside its own braces, so the name can be reused by the
    // next instruction and the operands are fully read before their register changes. Scaling
    // comes before saturation.
    uint32_t w0 = t.w[0], w1 = t.w[1];
    bool no_dest = (w0 >> 30) & 1, update = (w0 >> 8) & 1;
    // With neither a destination nor a condition update the instruction has no visible effect, and
    // no text is written.
    if (no_dest && !update) return;
    uint32_t dst = (w0 >> 1) & 0x3Fu;
    if (!no_dest && !register_in_range(t, dst)) return;
    char mask[5];
    mask_text(w0, mask);
    char file = (w0 >> 7) & 1 ? 'h' : 'r';
    const char* sat = (w0 >> 31) ? " _v = saturate(_v);" : "";
    const char* scale = kScale[(t.w[2] >> 28) & 7u];
    uint32_t exec = exec_bits(w1);
    char stmt[kStmtCap];
    bool ok;
    // The common case, an unconditional write without a condition update, fits on one line, for
    // example "{ float4 _v = (float4)((h[1]).xyzw); r[2].xy = _v.xy; }".
    if (!no_dest && exec == 7 && !update) {
        ok = rsx_text_format(stmt, sizeof stmt, "    { float4 _v = (float4)(%s)%s;%s %c[%u].%s = _v.%s; }\n", expr, scale,
                             sat, file, dst, mask, mask);
        ok = ok && rsx_text_append(&t.body, "%s", stmt);
    } else {
        ok = rsx_text_format(stmt, sizeof stmt, "    { float4 _v = (float4)(%s)%s;%s\n", expr, scale, sat) &&
             rsx_text_append(&t.body, "%s", stmt);
        if (no_dest) {
            // Bit 30 of the second word names the condition register written, while bit 31 names
            // the one tested.
            ok = ok && rsx_text_append(&t.body, "      cc%u.%s = _v.%s;\n", (w1 >> 30) & 1, mask, mask);
        } else {
            if (exec == 7) {
                ok = ok && rsx_text_append(&t.body, "      %c[%u].%s = _v.%s;\n", file, dst, mask, mask);
            } else if (exec == 0) {
                ok = ok && rsx_text_append(&t.body, "      /* exec_if=none: write suppressed */\n");
            } else {
                char swz[5];
                cond_swizzle(w1, swz);
                // The condition is evaluated per component after swizzling. A component that fails
                // is assigned its own old value, so the write needs no branch.
                ok = ok && rsx_text_append(&t.body,
                                           "      float4 _p = (float4)((cc%u).%s %s (float4)0.0);\n"
                                           "      %c[%u].%s = (_p.%s != 0.0) ? _v.%s : %c[%u].%s;\n",
                                           w1 >> 31, swz, cond_op(w1), file, dst, mask, mask, mask, file, dst, mask);
            }
            // The condition register is loaded from the destination after the write. Components
            // whose condition failed therefore pass on the register's old value and not the new
            // result.
            if (update)
                ok = ok && rsx_text_append(&t.body, "      cc%u.%s = %c[%u].%s;\n", (w1 >> 30) & 1, mask, file, dst,
                                           mask);
        }
        ok = ok && rsx_text_append(&t.body, "    }\n");
    }
    if (!ok) t.failed = true;
    // Needed even when the write was suppressed, so that the output shape follows the targets the
    // program names.
    if (!no_dest) mark_targets(t, file == 'h', dst);
}

void emit_flow(translation& t, uint32_t next) {
    // Flow instructions use the same opcode field with a numbering of their own; bit 31 of the
    // third word tells the two apart.
    uint32_t kind = rsx_fp_opcode(t.w[0]);
    char cond[64];
    flow_condition(t.w[1], cond, sizeof cond);
    if (kind == 0) {
        // Outside a loop a break would not compile, so it is dropped without text.
        if (t.open_loops) rsx_text_append(&t.body, "    if (%s) break;\n", cond);
        return;
    }
    if (kind == 2 || kind == 3 || kind == 4) {
        // Offsets are stored in 32-bit words: a field of 16 is byte 64, the fifth slot.
        uint32_t end = (t.w[3] & 0x3FFFFFFFu) * 4;
        // An end at or before the next instruction could not be met by close_blocks while moving
        // forward, and the block would stay open to the end of the walk.
        if (t.depth >= kMaxBlocks || end <= next) {
            rsx_text_append(&t.body, "    /* TODO: malformed flow-control op skipped */\n");
            return;
        }
        block& b = t.blocks[t.depth++];
        b.end = end;
        b.else_at = 0xFFFFFFFFu;
        b.loop = kind != 2;
        if (kind == 2) {
            uint32_t else_at = (t.w[2] & 0x3FFFFFFFu) * 4;
            // An else offset equal to the end means there is no else part.
            if (else_at != end) b.else_at = else_at;
            rsx_text_append(&t.body, "    if (%s) {\n", cond);
        } else {
            uint32_t w2 = t.w[2];
            // The third word packs the limit, start and step as 8-bit fields. Limit 4, start 0 and
            // step 1 give "for (int _l0 = 0; _l0 < 4; _l0 += 1)".
            uint32_t end_value = (w2 >> 2) & 0xFFu, start = (w2 >> 10) & 0xFFu, inc = (w2 >> 19) & 0xFFu;
            // A zero step would keep the loop from ending.
            if (inc == 0) inc = 1;
            int n = t.loop_number++;
            // The for is the single statement of the if, so the one brace written by close_blocks
            // ends both.
            rsx_text_append(&t.body, "    if (%s) [loop] for (int _l%d = %u; _l%d < %u; _l%d += %u) {\n", cond, n, start,
                            n, end_value, n, inc);
            t.open_loops++;
        }
        return;
    }
    if (kind == 1 && t.calls) {  // CAL: the subroutine at w2's offset, as a function
        const uint32_t target = (t.w[2] & 0x3FFFFFFFu) * 4;
        for (uint32_t i = 0; i < t.sub_count; i++)
            if (t.subs[i] == target) {
                rsx_text_append(&t.body, "    if (%s) _rsx_fp_sub%u(input);\n", cond, target / RSX_FP_SLOT);
                // Calls from the main code are not recorded, since nothing can call the main code
                // and close a cycle through it.
                if (t.current_fn < kMaxSubs) t.edges[t.current_fn] |= 1u << i;
                return;
            }
    }
    if (kind == 5 && t.calls) {  // RET: from the function; at its top level, always, it ends there
        // Under a condition or inside a block the code after it can still be reached, so there the
        // walk has to continue.
        if (exec_bits(t.w[1]) == 7 && t.depth == 0) {
            rsx_text_append(&t.body, "    return;\n");
            t.returned = true;
        } else {
            rsx_text_append(&t.body, "    if (%s) return;\n", cond);
        }
        return;
    }
    // Also reached by a call whose target find_calls did not register. The kind is remembered for
    // the summary message and the translation goes on.
    rsx_text_append(&t.body, "    /* TODO: flow-control kind %u skipped */\n", kind);
    t.untranslated_flow |= 1u << (kind & 31);
}

// Runs before each instruction. The loop closes several blocks that end at the same offset,
// innermost first; only then can the block left on top be at its else part.
void close_blocks(translation& t, uint32_t off) {
    while (t.depth && t.blocks[t.depth - 1].end == off) {
        if (t.blocks[t.depth - 1].loop) t.open_loops--;
        t.depth--;
        rsx_text_append(&t.body, "    }\n");
    }
    if (t.depth) {
        block& b = t.blocks[t.depth - 1];
        if (!b.loop && b.else_at == off) {
            rsx_text_append(&t.body, "    } else {\n");
            // Cleared so that the else is written once.
            b.else_at = 0xFFFFFFFFu;
        }
    }
}

// One non-flow instruction.
void emit_instruction(translation& t) {
    uint32_t op = rsx_fp_opcode(t.w[0]);
    // These opcodes produce no text, so they do not advance the debug count either.
    if (op == 0 || op == 61 || op == 62) return;
    char s[3][kOperandCap];
    if (op == 18) {
        uint32_t exec = exec_bits(t.w[1]);
        // A kill whose condition never holds does nothing. Between never and always, one passing
        // component is enough to discard the pixel.
        if (exec == 0) return;
        if (exec == 7) {
            rsx_text_append(&t.body, "    discard;\n");
        } else {
            char swz[5];
            cond_swizzle(t.w[1], swz);
            rsx_text_append(&t.body, "    if (any(cc%u.%s %s (float4)0)) discard;\n", t.w[1] >> 31, swz,
                            cond_op(t.w[1]));
        }
        return;
    }
    char expr[kExprCap];
    if (rsx_fp_is_sampling_fetch(op)) {
        // Only operands the opcode reads are formatted: an unused field may hold an index beyond
        // the registers, which would fail the program for no reason. Opcodes 47 and 49 also read a
        // level or bias from operand 1.
        uint8_t reads = (op == 47 || op == 49) ? 3 : 1;
        for (int n = 0; n < 2; n++)
            if (((reads >> n) & 1) && !format_operand(t, n, s[n], true)) {
                t.failed = true;
                return;
            }
        if (!fetch_expr(t, op, s[0], s[1], nullptr, expr) || !wrap_fetch(t, op, expr)) return;
        emit_write(t, expr);
        return;
    }
    if (op == 25) {
        for (int n = 0; n < 3; n++)
            if (!format_operand(t, n, s[n], true)) {
                t.failed = true;
                return;
            }
        if (!fetch_expr(t, op, s[0], s[1], s[2], expr) || !wrap_fetch(t, op, expr)) return;
        emit_write(t, expr);
        return;
    }
    const op_form* form = expression_form(op);
    if (!form) {
        if (rsx_fp_is_tex_fetch(op)) {
            // Refused on sRGB units; otherwise left as a comment.
            char none[kExprCap] = "";
            if (!wrap_fetch(t, op, none)) return;
        }
        rsx_text_append(&t.body, "    /* TODO: unhandled FP opcode 0x%02X (%s) words %08X %08X %08X %08X */\n", op,
                        rsx_fp_opcode_name(op), t.w[0], t.w[1], t.w[2], t.w[3]);
        // Remembered for the summary in translate. The destination register keeps its former
        // value.
        t.untranslated |= 1ull << op;
        return;
    }
    // Requests the support function that the expression is about to call.
    t.lit |= op == 30;
    t.rfl |= op == 54;
    for (int n = 0; n < 3; n++)
        if (((form->reads >> n) & 1) && !format_operand(t, n, s[n], true)) {
            t.failed = true;
            return;
        }
    const char* a[4] = {"", "", "", ""};
    // Places the operands in the order of the %s in the format. For opcode 31 the fills 2, 1, 0
    // put operand 2 first.
    for (int i = 0; i < 4 && form->fills[i] != 0xFF; i++) a[i] = s[form->fills[i]];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Formats with fewer than four %s ignore the spare arguments.
    bool ok = rsx_text_format(expr, sizeof expr, form->format, a[0], a[1], a[2], a[3]);
#pragma GCC diagnostic pop
    if (!ok) {
        t.failed = true;
        return;
    }
    if (form->pack) t.packs = true;
    emit_write(t, expr);
}

// What the program exports: the file of its colours, the number of
// targets, whether it writes depth.
struct output_shape {
    uint32_t file_h, targets;
    bool depth;
};

// Valid only after the walks, since it depends on the marked registers. entry_line and
// emit_outputs both call it on the same finished state, which keeps the declared structure and the
// assignments in step.
output_shape shape_of(const translation& t) {
    output_shape o;
    // Without a control value, h is chosen only if h0 was a destination and r0 was not. Otherwise
    // bit 0x40 selects r when set and h when clear.
    if (t.control == 0xFFFFFFFFu)
        o.file_h = ((t.marked[1] & 1) && !(t.marked[0] & 1)) ? 1 : 0;
    else
        o.file_h = (t.control & 0x40u) ? 0 : 1;
    const uint32_t m = t.marked[o.file_h];
    // The highest marked target sets the count. Targets 0 and 3 marked give four outputs; the two
    // between are exported from whatever their registers hold, zero if never written.
    o.targets = (m & 8) ? 4 : (m & 4) ? 3 : (m & 2) ? 2 : 1;
    o.depth = t.control != 0xFFFFFFFFu && (t.control & 0x0Eu) != 0;
    return o;
}

// The entry point's first line (and its output structure).
void entry_line(const translation& t, rsx_text* d) {
    const output_shape o = shape_of(t);
    // The plain signature is kept for a single colour without depth. The text "struct PSOutput" is
    // also what the later rewriting passes look for.
    if (o.targets == 1 && !o.depth) {
        rsx_text_append(d, "float4 main(PSInput input) : SV_TARGET {\n");
        return;
    }
    rsx_text_append(d, "struct PSOutput {\n");
    for (uint32_t l = 0; l < o.targets; l++) rsx_text_append(d, "    float4 t%u : SV_TARGET%u;\n", l, l);
    if (o.depth) rsx_text_append(d, "    float depth : SV_Depth;\n");
    rsx_text_append(d, "};\nPSOutput main(PSInput input) {\n");
}

// Copies the export registers to the outputs at the end of the entry point. A NaN differs from
// itself, so the self-comparison replaces it with zero component by component.
void emit_outputs(translation& t, rsx_text* body) {
    const output_shape o = shape_of(t);
    const char file = o.file_h ? 'h' : 'r';
    if (o.targets == 1 && !o.depth) {
        rsx_text_append(body, "    float4 _o = %c[0];\n    return (_o == _o) ? _o : (float4)0;\n}\n", file);
        return;
    }
    const uint32_t* exports = o.file_h ? kExportH : kExportR;
    rsx_text_append(body, "    PSOutput _out;\n");
    for (uint32_t l = 0; l < o.targets; l++)
        rsx_text_append(body, "    float4 _o%u = %c[%u];\n    _out.t%u = (_o%u == _o%u) ? _o%u : (float4)0;\n", l, file,
                        exports[l], l, l, l, l);
    // Depth comes from r1.z even when the colours come from the h file.
    if (o.depth) rsx_text_append(body, "    float _d = r[1].z;\n    _out.depth = (_d == _d) ? saturate(_d) : 0.0;\n");
    rsx_text_append(body, "    return _out;\n}\n");
}

// Searches the text already written, so the answer is final only once the body is complete.
bool body_has(const translation& t, const char* what) { return std::strstr(t.body.p, what) != nullptr; }

// Writes what has to stand before the body. Textures and samplers come ahead of the support
// functions that use them, because HLSL needs a name declared before its use.
void emit_declarations(translation& t, rsx_text* d, uint32_t constants) {
    rsx_text_append(d,
                    "struct PSInput {\n"
                    "    float4 position : SV_POSITION;\n"
                    "    float4 col0 : COLOR0;\n"
                    "    float4 col1 : COLOR1;\n"
                    "    float4 fog : FOG;\n");
    for (int i = 0; i < 8; i++) rsx_text_append(d, "    float4 tc%d : TEXCOORD%d;\n", i, i);
    if (body_has(t, "input.tc8") || body_has(t, "input.tc9"))
        rsx_text_append(d, "    float4 tc8:TEXCOORD8; float4 tc9:TEXCOORD9;\n");
    if (body_has(t, "input._rsx_front")) rsx_text_append(d, "    bool _rsx_front : SV_IsFrontFace;\n");
    rsx_text_append(d, "};\n");
    if (body_has(t, "_rsx_inv_w("))
        rsx_text_append(d,
                        "#ifdef RSX_FRAGCOORD_W_IS_RCP\n#define _rsx_inv_w(p) ((p).w)\n#else\n"
                        "#define _rsx_inv_w(p) (1.0 / (p).w)\n#endif\n");
    if (!individual(t)) {
        rsx_text_append(d, "Texture2D    rsx_tex[16] : register(t0);\n");
    } else {
        for (uint32_t u = 0; u < 16; u++) {
            // A unit marked both cube and volume is declared as a cube; fetch_expr gives both the
            // same three-component coordinate.
            const char* type = ((t.cube >> u) & 1) ? "TextureCube" : ((t.volume >> u) & 1) ? "Texture3D  " : "Texture2D  ";
            rsx_text_append(d, "%s rsx_tex%u : register(t%u);\n", type, u, u);
        }
    }
    rsx_text_append(d, "SamplerState rsx_samp[16] : register(s0);\n");
    if (t.buffered) {
        bool wpos = body_has(t, "_rsx_wpos(");
        // The array has at least one element, as HLSL has no empty arrays. Each entry takes 16
        // bytes, so with three constants fp_alpha lies at byte 48 and fp_window, if present, at
        // byte 64; whoever fills the buffer must follow that layout.
        rsx_text_append(d, "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[%u];\n    float4 fp_alpha;\n%s};\n",
                        constants ? constants : 1, wpos ? "    float4 fp_window;\n" : "");
        if (wpos)
            rsx_text_append(d,
                            "float4 _rsx_wpos(float4 pos) {\n"
                            "    return float4(pos.x * fp_window.x + fp_window.w, pos.y * fp_window.y + fp_window.z, "
                            "pos.zw);\n}\n");
    }
    // Only units the program samples get comparison functions, even if more descriptors are set.
    if (t.descs)
        for (uint32_t u = 0; u < 16; u++)
            if (((t.fetched >> u) & 1) && t.descs[u].mode) emit_shadow_functions(t, d, u);
    if (t.srgb_mask) rsx_text_append_n(d, kGammaInput, sizeof kGammaInput - 1);
    if (t.bx2_mask || t.expand_mask) rsx_text_append_n(d, kExpandInput, sizeof kExpandInput - 1);
    if (t.packs) rsx_text_append_n(d, kPackFunctions, sizeof kPackFunctions - 1);
    if (t.lit) rsx_text_append_n(d, kLitFunction, sizeof kLitFunction - 1);
    if (t.rfl) rsx_text_append_n(d, kRflFunction, sizeof kRflFunction - 1);
    // Without subroutines the body continues directly from this line, so it must be the last
    // declaration written.
    if (!t.calls) {
        entry_line(t, d);
        return;
    }
    // The body holds the functions, then the entry point.
    rsx_text_append(d, "static float4 r[48]; static float4 h[48];\nstatic float4 cc0; static float4 cc1;\n");
    // Prototypes let a subroutine call another whose definition comes later in the text.
    for (uint32_t i = 0; i < t.sub_count; i++)
        rsx_text_append(d, "void _rsx_fp_sub%u(PSInput input);\n", t.subs[i] / RSX_FP_SLOT);
}

// The RSX_FP_DEBUG capture of one walk.
struct walk_debug {
    bool on, captured;
    // produced counts the non-flow instructions that added text; captured_after keeps its value at
    // the moment of capture for the message.
    long produced, captured_after;
};

// Constant slots (rule A) before byte offset `at`.
uint32_t constants_before(const translation& t, uint32_t at) {
    // Gives a walk that starts in mid-program its first constant index. With constants after the
    // instructions at 0 and 48 and none after the one at 32, a subroutine at byte 80 starts at
    // index 2.
    uint32_t n = 0;
    for (uint32_t off = 0; off < at && t.length >= RSX_FP_SLOT && off <= t.length - RSX_FP_SLOT;) {
        const bool c = rsx_fp_has_const_a(t.program + off);
        n += c;
        off += c ? 2 * RSX_FP_SLOT : RSX_FP_SLOT;
    }
    return n;
}

// Translates from byte offset `start` up to the end instruction (or, in a
// function, a RET that ends it); the instructions translated, or -1 when a
// fetch is refused.
int walk(translation& t, uint32_t start, walk_debug* dbg_state) {
    const fp_debug& dbg = debug_setting();
    int count = 0;
    uint32_t off = start, consts_before = constants_before(t, start);
    // The record serves several walks, so block and return state left by the previous function is
    // cleared.
    t.depth = t.open_loops = 0;
    t.returned = false;
    while (t.length >= RSX_FP_SLOT && off <= t.length - RSX_FP_SLOT && !t.failed && !t.returned) {
        // Closing comes before the instruction is emitted, because a block's end offset names the
        // first instruction outside it.
        close_blocks(t, off);
        const uint8_t* s = t.program + off;
        for (int i = 0; i < 4; i++) t.w[i] = rsx_fp_read_word(s + 4 * i);
        t.has_const = rsx_fp_has_const_a(s);
        // Taken before the increment below, so an instruction and its own constant share the
        // index.
        t.const_index = consts_before;
        bool last = rsx_fp_is_end(t.w[0]);
        uint32_t next = off + RSX_FP_SLOT;
        std::memset(t.k, 0, sizeof t.k);
        if (t.has_const) {
            if (t.length - next >= RSX_FP_SLOT) {
                for (int c = 0; c < 4; c++) {
                    // A value such as infinity would otherwise be printed as "inf", which is not
                    // an HLSL literal.
                    uint32_t v = rsx_fp_sanitize_constant_word(rsx_fp_read_word(s + RSX_FP_SLOT + 4 * c));
                    std::memcpy(&t.k[c], &v, 4);
                }
                next += RSX_FP_SLOT;
            } else {
                last = true;  // the slot does not fit: this is the last instruction
            }
            consts_before++;
        }
        bool flow = rsx_fp_is_flow(t.w[2]);
        uint32_t op = rsx_fp_opcode(t.w[0]);
        uint32_t unit = rsx_fp_tex_unit(t.w[0]);
        // The comparison functions take a coordinate and nothing else, so fetches with
        // derivatives, a level or a bias have no way to be expressed on such a unit.
        if (t.descs && !flow && t.descs[unit].mode && rsx_fp_is_shadow_refused_fetch(op)) {
            if (ps3_cap_first(&s_msg_fetch, 32))
                std::fprintf(stderr, "[RSX fp] unsupported depth comparison fetch on texture unit %u\n", unit);
            return -1;
        }
        walk_debug* d = dbg_state;
        // The capture goes in front of the next non-flow instruction after the requested number
        // have produced text; a count of 0 shows the register before the first one.
        if (d && d->on && !d->captured && !flow && d->produced >= dbg.count) {
            rsx_text_append(&t.body, "    _rsx_dbg = (float4)((%c[%u])%s);\n", dbg.file, dbg.index, dbg.swizzle);
            d->captured = true;
            d->captured_after = d->produced;
        }
        // Comparing lengths tells whether the instruction wrote anything; opcodes that emit
        // nothing are not counted.
        uint32_t before = t.body.len;
        if (flow)
            emit_flow(t, next);
        else
            emit_instruction(t);
        if (d && !flow && t.body.len != before) d->produced++;
        count++;
        off = next;
        if (last) break;
    }
    // Blocks whose end lies at or beyond the point where the walk stopped still need their braces.
    for (; t.depth; t.depth--) rsx_text_append(&t.body, "    }\n");
    t.open_loops = 0;
    return count;
}

// Finds the program's calls and returns (rule A): with any, `calls` is
// set and the CAL targets that name an instruction of the program (other
// than the main code's first) are the subroutines.
void find_calls(translation& t) {
    // Steps over constant slots, so that data is not mistaken for instructions.
    for (uint32_t off = 0; t.length >= RSX_FP_SLOT && off <= t.length - RSX_FP_SLOT;) {
        const uint8_t* s = t.program + off;
        const uint32_t w0 = rsx_fp_read_word(s), w2 = rsx_fp_read_word(s + 8);
        const uint32_t kind = rsx_fp_opcode(w0);
        if (rsx_fp_is_flow(w2) && (kind == 1 || kind == 5)) {
            t.calls = true;
            const uint32_t target = (w2 & 0x3FFFFFFFu) * 4;
            // Offset 0 is the main code, so a call to it is not registered. A return has no target
            // at all but still forces the function form.
            bool known = kind != 1 || target == 0;
            for (uint32_t i = 0; i < t.sub_count; i++) known |= t.subs[i] == target;
            // A target that does not start an instruction, or finds the table full, is left out;
            // emit_flow then writes a comment in place of the call.
            if (!known && t.sub_count < kMaxSubs) {
                // Only an instruction's offset can be a target.
                for (uint32_t at = 0; at <= target && at <= t.length - RSX_FP_SLOT;) {
                    if (at == target) {
                        t.subs[t.sub_count++] = target;
                        break;
                    }
                    // Stepping over the constants makes the search pass a target inside a constant
                    // slot without a match.
                    at += rsx_fp_has_const_a(t.program + at) ? 2 * RSX_FP_SLOT : RSX_FP_SLOT;
                }
            }
        }
        if (rsx_fp_is_end(w0)) break;
        off += rsx_fp_has_const_a(s) ? 2 * RSX_FP_SLOT : RSX_FP_SLOT;
    }
}

// Whether subroutine i reaches itself through the calls made (which the
// shading language cannot express).
bool recurses(const translation& t, uint32_t i) {
    // Follows the calls outward from i, one bit per subroutine. If 0 calls 1 and 1 calls 0, the
    // frontier for 0 is first binary 10, then 01, which contains 0 itself. Removing the bits
    // already seen makes the search end, as each round must add a new subroutine.
    uint32_t seen = 0, frontier = t.edges[i];
    while (frontier) {
        if ((frontier >> i) & 1) return true;
        seen |= frontier;
        uint32_t next = 0;
        for (uint32_t k = 0; k < t.sub_count; k++)
            if ((frontier >> k) & 1) next |= t.edges[k];
        frontier = next & ~seen;
    }
    return false;
}

int translate(translation& t, char* out, uint32_t capacity, uint32_t* constant_count) {
    // Cleared before the first check, so an early failure reports no constants.
    if (constant_count) *constant_count = 0;
    if (!t.program || !out || capacity == 0) return -1;
    t.srgb_mask = rsx_fp_texture_gamma_units(t.program, t.length, t.srgb);
    t.expand_mask = rsx_fp_texture_expand_units(t.program, t.length, t.expand);
    t.bx2_mask = rsx_fp_texture_bx2_units(t.program, t.length);
    t.fetched = rsx_fp_texture_units(t.program, t.length);
    if (t.descs)
        for (uint32_t u = 0; u < 16; u++) {
            // Descriptors of units the program does not sample are ignored, whatever they contain.
            if (!((t.fetched >> u) & 1)) continue;
            const rsx_fp_shadow_desc& d = t.descs[u];
            if (d.mode == 0) continue;
            // Mode 2, values out of range and cube or volume units are refused up front, before
            // any text is produced.
            if (d.mode == 2 || d.compare > 7 || d.bilinear > 1 || d.unnormalized > 1 || ((t.cube | t.volume) >> u) & 1) {
                if (ps3_cap_first(&s_msg_layout, 32))
                    std::fprintf(stderr, "[RSX fp] unsupported depth comparison layout on texture unit %u\n", u);
                return -1;
            }
        }
    uint32_t constants = 0;
    if (t.buffered) {
        int32_t n = rsx_fp_collect_constants(t.program, t.length, &s_consts);
        if (n < 0) return -1;
        constants = (uint32_t)n;
        if (constant_count) *constant_count = constants;
    }
    if (capacity <= sizeof kBodyStart - 1) return -1;
    // The body is written at the start of the caller's buffer; the declarations are fitted in
    // front of it at the end.
    rsx_text_init(&t.body, out, capacity);
    find_calls(t);

    const fp_debug& dbg = debug_setting();
    walk_debug d{};
    // The hash is computed only when the switch is on. Programs with subroutines take no part in
    // the capture.
    d.on = !t.calls && dbg.on && rsx_fp_structural_hash(t.program, t.length, RSX_FP_HASH_SEED) == dbg.hash;
    int count = 0;
    if (!t.calls) {
        rsx_text_append_n(&t.body, kBodyStart, sizeof kBodyStart - 1);
        if (d.on) rsx_text_append(&t.body, "    float4 _rsx_dbg = (float4)0;\n");
        count = walk(t, 0, &d);
        if (count < 0) return -1;
        if (d.on) {
            // Overwrites both possible colour registers, so the captured value is shown whichever
            // file is exported; w is set to 1 to keep it opaque.
            if (d.captured) rsx_text_append(&t.body, "    { float4 _d = _rsx_dbg; _d.w = 1.0; r[0] = _d; h[0] = _d; }\n");
            if (ps3_cap_first(&s_msg_debug, 8))
                std::fprintf(stderr, "[RSX fp] RSX_FP_DEBUG %016llx: %c%u%s after instruction %ld%s\n",
                             (unsigned long long)dbg.hash, dbg.file, dbg.index, dbg.swizzle,
                             d.captured ? d.captured_after : dbg.count,
                             d.captured ? "" : " not reached (program is shorter)");
        }
    } else {
        // Every subroutine and the main code become functions over the
        // registers, which are globals; RET returns from them.
        for (uint32_t i = 0; i < t.sub_count && !t.failed; i++) {
            // Set before the walk, because emit_flow uses it to record which subroutine makes a
            // call.
            t.current_fn = i;
            rsx_text_append(&t.body, "void _rsx_fp_sub%u(PSInput input) {\n", t.subs[i] / RSX_FP_SLOT);
            const int n = walk(t, t.subs[i], nullptr);
            if (n < 0) return -1;
            count += n;
            rsx_text_append(&t.body, "}\n");
        }
        t.current_fn = kMaxSubs;
        rsx_text_append(&t.body, "void _rsx_fp_main(PSInput input) {\n");
        const int n = walk(t, 0, nullptr);
        if (n < 0) return -1;
        count += n;
        rsx_text_append(&t.body, "}\n");
        // Possible only now, as the edges are collected while the calls are being emitted.
        for (uint32_t i = 0; i < t.sub_count; i++)
            if (recurses(t, i)) {
                if (ps3_cap_first(&s_msg_untranslated, 32))
                    std::fprintf(stderr, "[RSX fp] program %016llx: recursive CAL to 0x%X not translated\n",
                                 (unsigned long long)rsx_fp_structural_hash(t.program, t.length, RSX_FP_HASH_SEED),
                                 t.subs[i]);
                return -1;
            }
    }
    // Reports instructions left as comments without failing: the shader is still produced, with
    // those operations absent.
    if ((t.untranslated || t.untranslated_flow) && ps3_cap_first(&s_msg_untranslated, 32)) {
        char names[640] = "";
        rsx_text list;
        rsx_text_init(&list, names, sizeof names);
        for (uint32_t op = 0; op < 64; op++)
            if ((t.untranslated >> op) & 1) rsx_text_append(&list, " 0x%02X (%s)", op, rsx_fp_opcode_name(op));
        for (uint32_t kind = 0; kind < 32; kind++)
            if ((t.untranslated_flow >> kind) & 1) rsx_text_append(&list, " flow kind %u", kind);
        std::fprintf(stderr, "[RSX fp] program %016llx: not translated:%s\n",
                     (unsigned long long)rsx_fp_structural_hash(t.program, t.length, RSX_FP_HASH_SEED), names);
    }
    if (t.failed) return -1;
    if (t.calls) {
        // The function form writes its entry line here, after the walks have marked the targets.
        // The registers are globals in this form, so the entry point clears them before it calls
        // the main code.
        entry_line(t, &t.body);
        rsx_text_append(&t.body,
                        "    [unroll] for (int _i = 0; _i < 48; _i++) { r[_i] = (float4)0; h[_i] = (float4)0; }\n"
                        "    cc0 = (float4)0; cc1 = (float4)0;\n"
                        "    _rsx_fp_main(input);\n");
    }
    emit_outputs(t, &t.body);
    // Appending may have run out of room at some earlier point; one check at the end covers all
    // appends to the body.
    if (t.body.failed) return -1;

    rsx_text decl;
    rsx_text_init(&decl, s_decl, kDeclCap);
    emit_declarations(t, &decl, constants);
    if (decl.failed) return -1;
    // The sum is formed in 64 bits so that it cannot wrap, and includes the terminating NUL.
    if ((uint64_t)decl.len + t.body.len + 1 > capacity) return -1;
    // The regions can overlap, hence memmove. It carries the body's NUL along, and the
    // declarations are then copied in without theirs.
    std::memmove(out + decl.len, out, t.body.len + 1);
    std::memcpy(out, s_decl, decl.len);
    return count;
}

// Common path of the public functions. The pointers are stored in the static record, not copied
// from, so they must stay valid until the call returns. The result is the number of instructions
// translated, or -1.
int run(const uint8_t* program, uint32_t length, uint32_t control, uint32_t cube, uint32_t volume, int buffered,
        const rsx_fp_shadow_desc* descs, const uint8_t* srgb, const uint8_t* expand, char* out, uint32_t capacity,
        uint32_t* constant_count) {
    static translation s_t;
    // Removes masks, flags and subroutines left from the previous program.
    std::memset(&s_t, 0, sizeof s_t);
    s_t.program = program;
    s_t.length = length;
    s_t.control = control;
    s_t.cube = cube;
    s_t.volume = volume;
    s_t.buffered = buffered;
    s_t.descs = descs;
    s_t.srgb = srgb;
    s_t.expand = expand;
    return translate(s_t, out, capacity, constant_count);
}

}  // namespace

// The simplest form: constants become literals in the text, textures are 2D, and fetched values
// get no comparison or gamma treatment.
int rsx_fp_decompile(const uint8_t* program, uint32_t length, uint32_t shader_control, char* out, uint32_t capacity) {
    return run(program, length, shader_control, 0, 0, 0, nullptr, nullptr, nullptr, out, capacity, nullptr);
}

// Adds cube maps, one bit per unit; constants are still literals.
int rsx_fp_decompile_ex(const uint8_t* program, uint32_t length, uint32_t shader_control, uint32_t cube_mask,
                        char* out, uint32_t capacity) {
    return run(program, length, shader_control, cube_mask, 0, 0, nullptr, nullptr, nullptr, out, capacity, nullptr);
}

// Constants are read from the PSConstants buffer, and constant_count, if given, receives how many
// the program has.
int rsx_fp_decompile_buffered_ex(const uint8_t* program, uint32_t length, uint32_t shader_control,
                                 uint32_t cube_mask, char* out, uint32_t capacity, uint32_t* constant_count) {
    return run(program, length, shader_control, cube_mask, 0, 1, nullptr, nullptr, nullptr, out, capacity,
               constant_count);
}

// Adds depth comparison; descs is indexed by texture unit, so it needs sixteen entries.
int rsx_fp_decompile_buffered_shadow_ex(const uint8_t* program, uint32_t length, uint32_t shader_control,
                                        uint32_t cube_mask, const rsx_fp_shadow_desc* descs, char* out,
                                        uint32_t capacity, uint32_t* constant_count) {
    return run(program, length, shader_control, cube_mask, 0, 1, descs, nullptr, nullptr, out, capacity,
               constant_count);
}

// Adds sRGB decoding, one byte per unit with a bit per channel, but no depth comparison.
int rsx_fp_decompile_buffered_color_ex(const uint8_t* program, uint32_t length, uint32_t shader_control,
                                       uint32_t cube_mask, const uint8_t* srgb, char* out, uint32_t capacity,
                                       uint32_t* constant_count) {
    return run(program, length, shader_control, cube_mask, 0, 1, nullptr, srgb, nullptr, out, capacity,
               constant_count);
}

// Combines depth comparison with sRGB decoding.
int rsx_fp_decompile_buffered_shadow_color_ex(const uint8_t* program, uint32_t length, uint32_t shader_control,
                                              uint32_t cube_mask, const rsx_fp_shadow_desc* descs,
                                              const uint8_t* srgb, char* out, uint32_t capacity,
                                              uint32_t* constant_count) {
    return run(program, length, shader_control, cube_mask, 0, 1, descs, srgb, nullptr, out, capacity,
               constant_count);
}

// Adds sign expansion: per unit, four channel bits and bit 4 for 16-bit data.
int rsx_fp_decompile_buffered_shadow_color_expand_ex(const uint8_t* program, uint32_t length,
                                                     uint32_t shader_control, uint32_t cube_mask,
                                                     const rsx_fp_shadow_desc* descs, const uint8_t* srgb,
                                                     const uint8_t* expand, char* out, uint32_t capacity,
                                                     uint32_t* constant_count) {
    return run(program, length, shader_control, cube_mask, 0, 1, descs, srgb, expand, out, capacity,
               constant_count);
}

// The fullest form, the one that accepts volume textures.
int rsx_fp_decompile_buffered_shadow_color_expand_vol_ex(const uint8_t* program, uint32_t length,
                                                         uint32_t shader_control, uint32_t cube_mask,
                                                         uint32_t volume_mask, const rsx_fp_shadow_desc* descs,
                                                         const uint8_t* srgb, const uint8_t* expand, char* out,
                                                         uint32_t capacity, uint32_t* constant_count) {
    return run(program, length, shader_control, cube_mask, volume_mask, 1, descs, srgb, expand, out, capacity,
               constant_count);
}
