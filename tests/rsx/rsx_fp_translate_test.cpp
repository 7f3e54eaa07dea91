// Fragment programs to HLSL: outputs by control word, constants, flow
// control, texture fetches by kind of unit, sRGB and expansion wrapping,
// writes, and the failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "rsx_prog.h"
#include "runtime/rsx/rsx_fp_translate.h"
#include "text.h"

namespace {

using kt::FpProg;
using kt::fp_const;
using kt::fp_input;
using kt::fp_temp;
using kt::fp_w0;

// Shared by the helpers below and by some tests directly. A translation overwrites what the
// previous one left, so literal() and buffered() copy the text into a std::string before
// returning.
std::vector<char> g_out(256 * 1024);

// w0 reading input attribute attr.
uint32_t with_input(uint32_t w0, uint32_t attr) { return w0 | RSX_UC_FP_INPUT(attr); }

// Outcome of one translation. count is the translator's return value: the number of instructions
// translated, or -1 on failure. text stays empty on failure, so a has() check on it cannot match
// output left from an earlier call.
struct result {
    int count;
    std::string text;
};

// Translates with constants written into the shader text. cube is a bit mask with one bit per
// texture unit. The buffer is read only when n is not negative, because a failed call promises no
// usable text.
result literal(const FpProg& p, uint32_t control, uint32_t cube = 0) {
    int n = rsx_fp_decompile_ex(p.data(), p.size(), control, cube, g_out.data(), (uint32_t)g_out.size());
    return {n, n >= 0 ? std::string(g_out.data()) : std::string()};
}

// Translates with constants in a constant buffer. cube and volume are bit masks by texture unit;
// descs, srgb and expand point to 16 entries indexed by unit, or are null for no such treatment.
// The number of constants goes to count, which is a different number from result.count, the
// instructions.
result buffered(const FpProg& p, uint32_t control, uint32_t cube = 0, uint32_t volume = 0,
                const rsx_fp_shadow_desc* descs = nullptr, const uint8_t* srgb = nullptr,
                const uint8_t* expand = nullptr, uint32_t* count = nullptr) {
    // Takes the constant count when the caller does not ask for it, so the translator is given a
    // valid pointer either way.
    uint32_t k = 0xDEAD;
    int n = rsx_fp_decompile_buffered_shadow_color_expand_vol_ex(p.data(), p.size(), control, cube, volume, descs,
                                                                 srgb, expand, g_out.data(),
                                                                 (uint32_t)g_out.size(), count ? count : &k);
    return {n, n >= 0 ? std::string(g_out.data()) : std::string()};
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// MOV r<dst> (or h<dst>), col0; end.
FpProg mov_col0(uint32_t dst, bool half = false) {
    FpProg p;
    // The instruction carries the end bit, so this is a complete program of one instruction. With
    // half set, the same register number addresses the h file instead of r, which is what the
    // output selection tests depend on.
    p.op(with_input(fp_w0(RSX_UC_FP_MOV, dst, RSX_UC_FP_END | (half ? RSX_UC_FP_DST_HALF : 0)), RSX_UC_FP_IN_COL0),
         fp_input());
    return p;
}

TEST(RsxFpTranslate, OneInstructionShader) {
    // Control 0x40 takes the colour from the r file; with that bit clear it comes from h, as the
    // next test shows.
    result r = literal(mov_col0(0), 0x40);
    ASSERT_EQ(r.count, 1);
    EXPECT_TRUE(has(r.text, "float4 main(PSInput input) : SV_TARGET {\n")) << r.text;
    // The colour input is clamped to 0..1 where it is read, not where the result is written.
    EXPECT_TRUE(has(r.text, "    { float4 _v = (float4)((saturate(input.col0)).xyzw); r[0].xyzw = _v.xyzw; }\n"));
    // A NaN compares unequal to itself, so the comparison replaces NaN components with zero and
    // leaves the others as they are.
    EXPECT_TRUE(has(r.text, "    float4 _o = r[0];\n    return (_o == _o) ? _o : (float4)0;\n}\n"));
    EXPECT_TRUE(has(r.text, "Texture2D    rsx_tex[16] : register(t0);\n"));
    EXPECT_TRUE(has(r.text, "SamplerState rsx_samp[16] : register(s0);\n"));
    // Literal constants need no buffer, and tc8 and the front-face input are declared only for
    // programs that read them. InputsAndPerspective checks the opposite case.
    EXPECT_FALSE(has(r.text, "cbuffer"));
    EXPECT_FALSE(has(r.text, "tc8"));
    EXPECT_FALSE(has(r.text, "_rsx_front"));
    // The body starts with the register files.
    EXPECT_TRUE(has(r.text, "PSInput input) : SV_TARGET {\n    float4 r[48]; float4 h[48];\n"));
}

TEST(RsxFpTranslate, OutputsByControlWord) {
    // A program writing r0, r2 and h0.
    FpProg rr;
    // r2 is written before r0, so the expected order of targets below comes from register numbers
    // and not from the order of the writes.
    rr.op(with_input(fp_w0(RSX_UC_FP_MOV, 2), RSX_UC_FP_IN_TC(0)), fp_input());
    rr.op(with_input(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), RSX_UC_FP_IN_COL0), fp_input());
    // want and not_want are substrings that must and must not occur in the text. Bit 0x40 picks
    // the r or the h file, 0x0E on top of it adds depth from r1.z, and 0xFFFFFFFF stands for an
    // unknown control word, where the file is chosen by what the program wrote. PSOutput appears
    // once there is a second target or depth; a lone colour is returned directly.
    struct row {
        FpProg program;
        uint32_t control;
        std::vector<std::string> want;
        std::vector<std::string> not_want;
    } rows[] = {
        {mov_col0(0), 0x40, {"    float4 _o = r[0];\n"}, {"PSOutput"}},
        {mov_col0(0), 0, {"    float4 _o = h[0];\n"}, {"PSOutput"}},
        {mov_col0(0), 0xFFFFFFFF, {"    float4 _o = r[0];\n"}, {}},           // r0 was written
        {mov_col0(0, true), 0xFFFFFFFF, {"    float4 _o = h[0];\n"}, {}},      // only h0 was
        {rr, 0x40,
         {"struct PSOutput {\n    float4 t0 : SV_TARGET0;\n    float4 t1 : SV_TARGET1;\n};\n"
          "PSOutput main(PSInput input) {\n",
          "    float4 _o1 = r[2];\n    _out.t1 = (_o1 == _o1) ? _o1 : (float4)0;\n", "    return _out;\n}\n"},
         {"SV_TARGET2", "SV_Depth"}},
        {rr, 0, {"    float4 _o = h[0];\n"}, {"PSOutput"}},  // r2 feeds no half-file target
        {mov_col0(0), 0x4E,
         {"    float depth : SV_Depth;\n", "    float _d = r[1].z;\n    _out.depth = (_d == _d) ? saturate(_d) : 0.0;\n",
          "    float4 _o0 = r[0];\n"},
         {"SV_TARGET1"}},
        {mov_col0(0), 0xFFFFFFFF, {}, {"SV_Depth"}},  // unknown control: no depth
    };
    for (const row& r : rows) {
        result got = literal(r.program, r.control);
        // The rows hold programs of one and of two instructions, so success is tested as at least
        // one.
        ASSERT_GE(got.count, 1) << std::hex << r.control;
        for (const std::string& w : r.want) EXPECT_TRUE(has(got.text, w)) << std::hex << r.control << "\n" << got.text;
        for (const std::string& w : r.not_want) EXPECT_FALSE(has(got.text, w)) << std::hex << r.control << " " << w;
    }
    // Half-file targets come from h0, h4, h6, h8.
    FpProg hh;
    // h8 is the fourth entry of the list above, hence _o3. Nothing writes h4, yet _o1 is still
    // expected from it: using a higher target brings in the ones below.
    hh.op(fp_w0(RSX_UC_FP_MOV, 8, RSX_UC_FP_DST_HALF), fp_input());
    hh.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_DST_HALF | RSX_UC_FP_END), fp_input());
    result got = literal(hh, 0);
    EXPECT_TRUE(has(got.text, "    float4 _o3 = h[8];\n")) << got.text;
    EXPECT_TRUE(has(got.text, "    float4 _o1 = h[4];\n"));
}

TEST(RsxFpTranslate, ConstantsLiteralAndBuffered) {
    FpProg p;
    // cst() puts the constant in the 16 bytes after its instruction, so the second instruction
    // starts at byte 32 and not 16. The values cover an integer, a fraction, a negative and one
    // that needs an exponent in the text.
    p.op(fp_w0(RSX_UC_FP_MUL, 1), fp_input(), fp_const()).cst(1, 2.5f, -3, 1e-7f);
    // The negation belongs to the operand and not to the constant, so the minus sign is expected
    // outside the swizzled value in both forms.
    p.op(fp_w0(RSX_UC_FP_ADD, 0, RSX_UC_FP_END), fp_temp(1), fp_const() | RSX_UC_FP_NEG).cst(4, 0, 0, 0);
    result lit = literal(p, 0x40);
    // The inline constants take two 16-byte slots of the program but are not counted as
    // instructions.
    ASSERT_EQ(lit.count, 2);
    EXPECT_TRUE(has(lit.text, "((input.position).xyzw) * ((float4(1,2.5,-3,1e-07)).xyzw)")) << lit.text;
    EXPECT_TRUE(has(lit.text, "-((float4(4,0,0,0)).xyzw)"));
    uint32_t count = 0;
    // The same program again: the constants become fp_constants[0] and [1] in program order. The
    // position now goes through _rsx_wpos, which is why fp_window joins the buffer layout.
    result buf = buffered(p, 0x40, 0, 0, nullptr, nullptr, nullptr, &count);
    ASSERT_EQ(buf.count, 2);
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(has(buf.text, "((_rsx_wpos(input.position)).xyzw) * ((fp_constants[0]).xyzw)")) << buf.text;
    EXPECT_TRUE(has(buf.text, "-((fp_constants[1]).xyzw)"));
    // The layout is checked as one string because the order of the members fixes their offsets,
    // and whoever fills the buffer has to agree with them.
    EXPECT_TRUE(has(buf.text,
                    "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[2];\n    float4 fp_alpha;\n"
                    "    float4 fp_window;\n};\n"));
    EXPECT_TRUE(has(buf.text, "float4 _rsx_wpos(float4 pos) {"));

    // No constants: one entry, and no window vector when the position is not read.
    result none = buffered(mov_col0(0), 0x40, 0, 0, nullptr, nullptr, nullptr, &count);
    // The reported count is 0 although the array is declared with one element, since HLSL has no
    // arrays of length zero. The declared size therefore cannot be used as the count.
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(has(none.text, "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[1];\n    float4 fp_alpha;\n};\n"))
        << none.text;
    EXPECT_FALSE(has(none.text, "_rsx_wpos"));

    // A type-3 operand without a slot reads zeros.
    FpProg three;
    // No constant follows this instruction, so there are no bytes the operand could be read from.
    three.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), RSX_UC_FP_SRC_TYPE(3) | RSX_UC_FP_SWZ_XYZW);
    EXPECT_TRUE(has(literal(three, 0x40).text, "(float4(0,0,0,0)).xyzw"));
    // A constant slot that does not fit fails the buffered collection.
    EXPECT_EQ(rsx_fp_decompile_buffered_ex(p.data(), 16, 0x40, 0, g_out.data(), (uint32_t)g_out.size(), &count), -1);
}

TEST(RsxFpTranslate, IfElseAndLoops) {
    // 0: if (cc0.x > 0) else at 32, end at 48; 16: MOV; 32: MOV; 48: MOV end.
    FpProg p;
    // Flow offsets are bytes from the start of the program, 16 per slot. The three EXEC arguments
    // enable the less, equal and greater outcomes of comparing the condition register with zero,
    // so (0, 0, 1) becomes cc0.x > 0.0.
    p.ins(RSX_UC_FP_OPCODE(RSX_UC_FP_FLOW_IF) | RSX_UC_FP_NO_DEST, RSX_UC_FP_EXEC(0, 0, 1),
          RSX_UC_FP_FLOW | RSX_UC_FP_FLOW_ELSE(32), RSX_UC_FP_FLOW_END(48));
    p.op(fp_w0(RSX_UC_FP_MOV, 1), fp_input());
    p.op(fp_w0(RSX_UC_FP_MOV, 2), fp_input());
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(1));
    result r = literal(p, 0x40);
    ASSERT_EQ(r.count, 4);
    // Matched as one block, since the position of the braces is the point: the else opens before
    // the instruction at 32 and the block closes before the one at 48.
    EXPECT_TRUE(has(r.text,
                    "    if (cc0.x > 0.0) {\n    { float4 _v = (float4)((input.position).xyzw); r[1].xyzw = _v.xyzw; }\n"
                    "    } else {\n    { float4 _v = (float4)((input.position).xyzw); r[2].xyzw = _v.xyzw; }\n    }\n"
                    "    { float4 _v = (float4)((r[1]).xyzw); r[0].xyzw = _v.xyzw; }\n"))
        << r.text;

    // An else offset equal to the end gives no else.
    FpProg q = p;
    // Rewrites the first slot of the copy only; p keeps its else. Less and equal together give <=,
    // and the test register moves the condition to cc1.
    rsx_uc_fp_store_if(q.slot(0), RSX_UC_FP_EXEC(1, 1, 0) | RSX_UC_FP_COND_TEST_REG(1), 48, 48);
    r = literal(q, 0x40);
    EXPECT_FALSE(has(r.text, "else")) << r.text;
    EXPECT_TRUE(has(r.text, "    if (cc1.x <= 0.0) {\n"));

    // A loop with a break inside; a break outside produces nothing.
    FpProg l;
    // Byte 0, before the loop. HLSL allows no break here, so the instruction has to vanish from
    // the text while still counting as translated.
    l.raw([](uint8_t* s) { rsx_uc_fp_store_break(s, RSX_UC_FP_EXEC(0, 1, 0)); });
    // Runs from 2 up to 10. The step of 0 comes out as 1, because a counter that never moves would
    // not reach the end. The end offset 80 counts the constant slot: loop at 16, ADD at 32, its
    // constant at 48, break at 64, MOV at 80.
    l.raw([](uint8_t* s) { rsx_uc_fp_store_loop(s, RSX_UC_FP_EXEC_ALWAYS, 2, 10, 0, 80); });
    l.op(fp_w0(RSX_UC_FP_ADD, 1), fp_temp(1), fp_const()).cst(1, 1, 1, 1);
    // Less and greater without equal give !=.
    l.raw([](uint8_t* s) { rsx_uc_fp_store_break(s, RSX_UC_FP_EXEC(1, 0, 1)); });
    l.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(1));
    r = literal(l, 0x40);
    ASSERT_EQ(r.count, 5);
    // One match for two break instructions: the one outside the loop left nothing.
    EXPECT_EQ(kt::count_of(r.text, "break;"), 1u) << r.text;
    EXPECT_TRUE(has(r.text, "    if (true) [loop] for (int _l0 = 2; _l0 < 10; _l0 += 1) {\n"));
    EXPECT_TRUE(has(r.text, "    if (cc0.x != 0.0) break;\n    }\n    { float4 _v = (float4)((r[1]).xyzw); r[0]"));

    // Malformed flow (end not beyond the next instruction) and an unknown
    // kind leave comments.
    FpProg m;
    // The end offset 16 is the very next instruction, so the block would enclose nothing.
    m.raw([](uint8_t* s) { rsx_uc_fp_store_if(s, RSX_UC_FP_EXEC_ALWAYS, 16, 16); });
    m.ins(RSX_UC_FP_OPCODE(7) | RSX_UC_FP_NO_DEST, RSX_UC_FP_EXEC_ALWAYS, RSX_UC_FP_FLOW, 0);
    m.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(1));
    // Captures standard error. It has to exist before the translation, whose message about kind 7
    // is read from it below.
    kt::StdCapture err(2);
    r = literal(m, 0x40);
    // Skipped instructions count too, so the count still tells how far the program was read.
    ASSERT_EQ(r.count, 3);
    EXPECT_TRUE(has(r.text, "    /* TODO: malformed flow-control op skipped */\n"));
    EXPECT_TRUE(has(r.text, "    /* TODO: flow-control kind 7 skipped */\n"));
    EXPECT_TRUE(has(err.take(), ": not translated: flow kind 7\n"));

    // A block still open at the end is closed.
    FpProg o;
    // The end lies far beyond this two-instruction program, so its offset is never reached and the
    // closing brace must come from the end of the translation. Else and end are equal, which again
    // means no else branch.
    o.raw([](uint8_t* s) { rsx_uc_fp_store_if(s, RSX_UC_FP_EXEC_ALWAYS, 512, 512); });
    o.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(1));
    r = literal(o, 0x40);
    EXPECT_TRUE(has(r.text, "    if (true) {\n    { float4 _v = (float4)((r[1]).xyzw); r[0].xyzw = _v.xyzw; }\n    }\n"));
}

TEST(RsxFpTranslate, FetchesByKindOfUnit) {
    // Builds a one-instruction fetch with tc0 as the coordinate. Operand 1 is r3, whose x is the
    // level for TXL and the bias for TXB; TEX and TXP do not use it.
    auto fetch = [](uint32_t op, uint32_t unit) {
        FpProg p;
        p.op(with_input(fp_w0(op, 0, RSX_UC_FP_END | RSX_UC_FP_TEX_UNIT(unit)), RSX_UC_FP_IN_TC(0)), fp_input(),
             fp_temp(3));
        return p;
    };
    // cube and volume are unit masks. With both zero the units share the array rsx_tex[16]. One
    // set bit for whichever unit switches to separately named textures, since elements of an HLSL
    // array share one type: cube bit 5 turns unit 1 into rsx_tex1 while it still samples as 2D
    // with xy. Projection divides by w, except for cubes, where the coordinate is a direction and
    // its length does not matter. The extra closing bracket in that row proves that no division
    // follows.
    struct row {
        uint32_t op, unit, cube, volume;
        const char* want;
    } rows[] = {
        {RSX_UC_FP_TEX, 1, 0, 0, "rsx_tex[1].Sample(rsx_samp[1], ((input.tc0).xyzw).xy)"},
        {RSX_UC_FP_TEX, 1, 1u << 1, 0, "rsx_tex1.Sample(rsx_samp[1], ((input.tc0).xyzw).xyz)"},
        {RSX_UC_FP_TEX, 2, 0, 1u << 2, "rsx_tex2.Sample(rsx_samp[2], ((input.tc0).xyzw).xyz)"},
        {RSX_UC_FP_TEX, 1, 1u << 5, 0, "rsx_tex1.Sample(rsx_samp[1], ((input.tc0).xyzw).xy)"},
        {RSX_UC_FP_TXP, 2, 0, 1u << 2, "rsx_tex2.Sample(rsx_samp[2], ((input.tc0).xyzw).xyz / ((input.tc0).xyzw).w)"},
        {RSX_UC_FP_TXP, 1, 1u << 1, 0, "rsx_tex1.Sample(rsx_samp[1], ((input.tc0).xyzw).xyz))"},
        {RSX_UC_FP_TXP, 0, 0, 0, "rsx_tex[0].Sample(rsx_samp[0], ((input.tc0).xyzw).xy / ((input.tc0).xyzw).w)"},
        {RSX_UC_FP_TXL, 3, 0, 0, "rsx_tex[3].SampleLevel(rsx_samp[3], ((input.tc0).xyzw).xy, ((r[3]).xyzw).x)"},
        {RSX_UC_FP_TXB, 3, 1u << 3, 0, "rsx_tex3.SampleBias(rsx_samp[3], ((input.tc0).xyzw).xyz, ((r[3]).xyzw).x)"},
    };
    for (const row& r : rows) {
        result got = literal(fetch(r.op, r.unit), 0x40, r.cube);
        // literal() has no volume argument, so these rows are translated again through buffered().
        // The coordinate is tc0 and not the position, so the expected text is the same in both
        // forms.
        if (r.volume) got = buffered(fetch(r.op, r.unit), 0x40, r.cube, r.volume);
        ASSERT_EQ(got.count, 1) << r.want;
        EXPECT_TRUE(has(got.text, r.want)) << r.want << "\n" << got.text;
    }
    // Declarations of individual textures.
    result got = buffered(fetch(RSX_UC_FP_TEX, 1), 0x40, 1u << 1, 1u << 2);
    EXPECT_TRUE(has(got.text, "TextureCube rsx_tex1 : register(t1);\n"));
    EXPECT_TRUE(has(got.text, "Texture3D   rsx_tex2 : register(t2);\n"));
    EXPECT_TRUE(has(got.text, "Texture2D   rsx_tex0 : register(t0);\n"));
    EXPECT_FALSE(has(got.text, "rsx_tex[16]"));
    // TXD samples with the derivatives of operands 1 and 2.
    FpProg txd;
    // The two derivatives are cut to xy, like the coordinate, because the unit is 2D.
    txd.op(with_input(fp_w0(RSX_UC_FP_TXD, 0, RSX_UC_FP_END), RSX_UC_FP_IN_TC(0)), fp_input(), fp_temp(3), fp_temp(4));
    got = literal(txd, 0x40);
    EXPECT_TRUE(has(got.text, "rsx_tex[0].SampleGrad(rsx_samp[0], ((input.tc0).xyzw).xy, ((r[3]).xyzw).xy, "
                              "((r[4]).xyzw).xy)"))
        << got.text;
}

TEST(RsxFpTranslate, DepthComparisonUnits) {
    // One entry per unit. The zeroed ones have mode 0 and ask for no comparison.
    rsx_fp_shadow_desc descs[16] = {};
    descs[0].mode = 1;
    // Compare value 3 becomes depth <= reference in the generated helper, with the stored depth on
    // the left.
    descs[0].compare = 3;
    descs[0].bilinear = 1;
    FpProg tex;
    // A comparison needs three coordinate components: a 2D position plus the reference value. That
    // is why xyz is expected below where an ordinary 2D fetch passes xy.
    tex.op(with_input(fp_w0(RSX_UC_FP_TEX, 0, RSX_UC_FP_END), RSX_UC_FP_IN_TC(1)), fp_input());
    result r = buffered(tex, 0x40, 0, 0, descs);
    ASSERT_EQ(r.count, 1);
    EXPECT_TRUE(has(r.text, "_rsx_shadow0(((input.tc1).xyzw).xyz)")) << r.text;
    EXPECT_TRUE(has(r.text, "float _rsx_shadow_cmp0(float reference, float depth) {\n    return (float)(depth <= reference);\n"));
    EXPECT_TRUE(has(r.text, "float4 _rsx_shadow0(float3 coordinate) {"));
    EXPECT_TRUE(has(r.text, "rsx_tex[0].GetDimensions(_w, _h)"));

    FpProg txl;
    // The level operand has no counterpart in the comparison helper, so the whole translation
    // fails rather than falling back to an uncompared fetch.
    txl.op(fp_w0(RSX_UC_FP_TXL, 0, RSX_UC_FP_END), fp_input(), fp_temp(1));
    kt::StdCapture err(2);
    EXPECT_EQ(buffered(txl, 0x40, 0, 0, descs).count, -1);
    EXPECT_EQ(err.take(), "[RSX fp] unsupported depth comparison fetch on texture unit 0\n");

    // Unsupported layouts of a fetched unit.
    struct row {
        // One value in each row is out of range or does not combine: mode 2, compare 8, bilinear
        // 2, and a unit that is also a cube.
        uint8_t mode, compare, bilinear;
        uint32_t cube;
    } bad[] = {{2, 1, 1, 0}, {1, 8, 0, 0}, {1, 1, 2, 0}, {1, 1, 1, 1}};
    for (const row& b : bad) {
        rsx_fp_shadow_desc d[16] = {};
        d[0].mode = b.mode;
        d[0].compare = b.compare;
        d[0].bilinear = b.bilinear;
        // A new capture for each row, so the exact comparison sees one message and none from
        // earlier rows.
        kt::StdCapture e(2);
        EXPECT_EQ(buffered(tex, 0x40, b.cube, 0, d).count, -1);
        EXPECT_EQ(e.take(), "[RSX fp] unsupported depth comparison layout on texture unit 0\n");
    }
    // A unit the program does not fetch is not checked.
    rsx_fp_shadow_desc d[16] = {};
    // Mode 2 was refused above for unit 0. This program fetches unit 0 only, so the same mode on
    // unit 5 does no harm.
    d[5].mode = 2;
    EXPECT_EQ(buffered(tex, 0x40, 0, 0, d).count, 1);
}

TEST(RsxFpTranslate, GammaAndExpansionWrapping) {
    uint8_t srgb[16] = {}, expand[16] = {};
    // Bits 0 to 2 select red, green and blue for the sRGB conversion; alpha is left out.
    srgb[1] = 0x07;
    expand[1] = 0x1F;  // 16-bit, all channels; alpha is left after the sRGB channels
    expand[2] = 0x03;
    FpProg p;
    p.op(fp_w0(RSX_UC_FP_TEX, 1, RSX_UC_FP_TEX_UNIT(1)), fp_input());
    p.op(fp_w0(RSX_UC_FP_TEX, 2, RSX_UC_FP_TEX_UNIT(2)), fp_input());
    // Same unit as the first fetch, but the instruction's own bx2 takes over: the expected text
    // has the full channel mask 15 and no gamma call, although unit 1 is marked sRGB.
    p.op(fp_w0(RSX_UC_FP_TEX, 3, RSX_UC_FP_TEX_UNIT(1) | RSX_UC_FP_BX2), fp_input());
    // The unit field is filled in on an instruction that fetches nothing, which must not cause any
    // wrapping.
    p.op(fp_w0(RSX_UC_FP_MUL, 0, RSX_UC_FP_END | RSX_UC_FP_TEX_UNIT(1)), fp_temp(1), fp_temp(2));  // no fetch
    result r = buffered(p, 0x40, 0, 0, nullptr, srgb, expand);
    ASSERT_EQ(r.count, 4);
    // The gamma conversion is the inner call. Its channels are removed from the expansion mask so
    // that they are not remapped twice: 0x1F without 0x07 is 0x18, the 24u here, which keeps alpha
    // and the 16-bit flag.
    EXPECT_TRUE(has(r.text, "(float4)(_rsx_expand_input(_rsx_gamma_input(rsx_tex[1].Sample(rsx_samp[1], "
                            "((_rsx_wpos(input.position)).xyzw).xy), 7u), 24u, false))"))
        << r.text;
    EXPECT_TRUE(has(r.text, "(float4)(_rsx_expand_input(rsx_tex[2].Sample(rsx_samp[2], ((_rsx_wpos(input.position)).xyzw).xy), 3u, false))"));
    EXPECT_TRUE(has(r.text, "(float4)(_rsx_expand_input(rsx_tex[1].Sample(rsx_samp[1], ((_rsx_wpos(input.position)).xyzw).xy), 15u, true))"));
    EXPECT_TRUE(has(r.text, "(float4)(((r[1]).xyzw) * ((r[2]).xyzw))"));
    EXPECT_TRUE(has(r.text, "float4 _rsx_gamma_input(float4 v, uint mask) {"));
    EXPECT_TRUE(has(r.text, "float4 _rsx_expand_input(float4 v, uint mask, bool bx2) {"));

    // Without sRGB or expansion bytes nothing is wrapped or declared.
    result plain = buffered(p, 0x40);
    EXPECT_FALSE(has(plain.text, "_rsx_gamma_input"));
    EXPECT_TRUE(has(plain.text, "_rsx_expand_input(")) << "bx2 still expands";

    // TXD on an sRGB unit is refused; with expansion only it warns.
    FpProg txd;
    txd.op(fp_w0(RSX_UC_FP_TXD, 0, RSX_UC_FP_END | RSX_UC_FP_TEX_UNIT(1)), fp_input());
    {
        // Skipping the gamma conversion would give wrong colours, so this case fails and returns
        // no shader.
        kt::StdCapture err(2);
        EXPECT_EQ(buffered(txd, 0x40, 0, 0, nullptr, srgb, expand).count, -1);
        EXPECT_EQ(err.take(), "[RSX fp] gamma fetch opcode 25 unsupported on unit 1\n");
    }
    {
        // The same instruction with srgb null: translation succeeds, and the message says that the
        // values are read unexpanded.
        kt::StdCapture err(2);
        EXPECT_EQ(buffered(txd, 0x40, 0, 0, nullptr, nullptr, expand).count, 1);
        EXPECT_EQ(err.take(), "[RSX fp] sign-expand fetch opcode 25 unsupported on unit 1 (read unexpanded)\n");
    }
}

TEST(RsxFpTranslate, WritesAndConditions) {
    FpProg p;
    // Partial condition, saturate, scale, mask xz.
    p.ins(RSX_UC_FP_OPCODE(RSX_UC_FP_MOV) | RSX_UC_FP_DST(1) | RSX_UC_FP_MASK(1, 0, 1, 0) | RSX_UC_FP_SAT,
          fp_temp(2) | RSX_UC_FP_EXEC(1, 0, 0) | RSX_UC_FP_COND_SWZ(1, 1, 2, 3) | RSX_UC_FP_COND_TEST_REG(1),
          RSX_UC_FP_SCALE(5));
    // Condition update without destination.
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_NO_DEST | RSX_UC_FP_SET_COND), fp_temp(2) | RSX_UC_FP_COND_UPDATE_REG(1));
    // No destination, no update: nothing.
    p.op(fp_w0(RSX_UC_FP_ADD, 0, RSX_UC_FP_NO_DEST), fp_temp(7), fp_temp(8));
    // No execute bit.
    p.ins(fp_w0(RSX_UC_FP_MOV, 3), fp_temp(2));
    // Destination and condition update; abs on operands 0 and 1.
    p.op(fp_w0(RSX_UC_FP_MAX, 4, RSX_UC_FP_SET_COND), fp_temp(2) | RSX_UC_FP_ABS0, fp_temp(3) | RSX_UC_FP_ABS1);
    // KIL in three forms.
    p.ins(RSX_UC_FP_OPCODE(RSX_UC_FP_KIL) | RSX_UC_FP_NO_DEST, RSX_UC_FP_EXEC_ALWAYS);
    // The condition is tested on four components, and one that holds is enough to discard.
    p.ins(RSX_UC_FP_OPCODE(RSX_UC_FP_KIL) | RSX_UC_FP_NO_DEST, RSX_UC_FP_EXEC(0, 0, 1) | RSX_UC_FP_COND_SWZ_XYZW);
    // None of the outcomes is enabled, so this one can never discard. It accounts for the count of
    // two discards from three KIL instructions at the end.
    p.ins(RSX_UC_FP_OPCODE(RSX_UC_FP_KIL) | RSX_UC_FP_NO_DEST, 0);
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(1));
    result r = literal(p, 0x40);
    // Nine instructions, including the ADD and the last KIL that produce no effect.
    ASSERT_EQ(r.count, 9);
    // The first entry fixes the order of a write: scale, then saturate, then a choice per
    // component in which those failing the condition keep their old value. Without a destination
    // the condition register takes _v directly; with one it is read back from the register just
    // written.
    const char* want[] = {
        "    { float4 _v = (float4)((r[2]).xyzw) / 2.0; _v = saturate(_v);\n"
        "      float4 _p = (float4)((cc1).yyzw < (float4)0.0);\n"
        "      r[1].xz = (_p.xz != 0.0) ? _v.xz : r[1].xz;\n    }\n",
        "    { float4 _v = (float4)((r[2]).xyzw);\n      cc1.xyzw = _v.xyzw;\n    }\n",
        "    { float4 _v = (float4)((r[2]).xyzw);\n      /* exec_if=none: write suppressed */\n    }\n",
        "    { float4 _v = (float4)(max((abs((r[2]).xyzw)), (abs((r[3]).xyzw))));\n"
        "      r[4].xyzw = _v.xyzw;\n      cc0.xyzw = r[4].xyzw;\n    }\n",
        "    discard;\n",
        "    if (any(cc0.xyzw > (float4)0)) discard;\n",
    };
    for (const char* w : want) EXPECT_TRUE(has(r.text, w)) << w << "\n" << r.text;
    // r7 is an operand of the ADD without destination, so its absence shows that the whole
    // expression was dropped.
    EXPECT_FALSE(has(r.text, "r[7]"));
    EXPECT_EQ(kt::count_of(r.text, "discard"), 2u);
}

TEST(RsxFpTranslate, InputsAndPerspective) {
    FpProg p;
    // The perspective flag sits in the last instruction word, passed here as the third operand. It
    // multiplies the input by the inverse w of the position.
    p.op(with_input(fp_w0(RSX_UC_FP_MOV, 1), RSX_UC_FP_IN_TC(8)), fp_input(), 0, RSX_UC_FP_PERSPECTIVE);
    // The facing input is a bool in HLSL. The program sees it as a vector of 1 for front and -1
    // for back.
    p.op(with_input(fp_w0(RSX_UC_FP_ADD, 1), RSX_UC_FP_IN_FACE), fp_temp(1), fp_input());
    p.op(with_input(fp_w0(RSX_UC_FP_ADD, 0, RSX_UC_FP_END), RSX_UC_FP_IN_FOG), fp_temp(1), fp_input());
    result r = literal(p, 0x40);
    ASSERT_EQ(r.count, 3);
    EXPECT_TRUE(has(r.text, "((input.tc8 * _rsx_inv_w(input.position))).xyzw")) << r.text;
    EXPECT_TRUE(has(r.text, "((input._rsx_front ? float4(1,1,1,1) : float4(-1,-1,-1,-1))).xyzw"));
    EXPECT_TRUE(has(r.text, "(input.fog).xyzw"));
    // Reading tc8 alone declares tc9 too, so the two always enter the input structure together.
    EXPECT_TRUE(has(r.text, "    float4 tc8:TEXCOORD8; float4 tc9:TEXCOORD9;\n    bool _rsx_front : SV_IsFrontFace;\n};\n"));
    // Backends differ in whether the position's w is already a reciprocal. The macro hides this:
    // the including side defines RSX_FRAGCOORD_W_IS_RCP when no division is wanted.
    EXPECT_TRUE(has(r.text, "#ifdef RSX_FRAGCOORD_W_IS_RCP\n#define _rsx_inv_w(p) ((p).w)\n#else\n"
                            "#define _rsx_inv_w(p) (1.0 / (p).w)\n#endif\n"));
}

TEST(RsxFpTranslate, ExpressionsAndPackFunctions) {
    // pack tells whether the pack helpers must be present. Operands are r1, r2, r3 in order, so
    // the rows show where each lands. LRP is the one that reverses them: lerp(r3, r2, r1) uses r1
    // as the weight, so r1 = 0 gives r3 and r1 = 1 gives r2. DIV divides by the x of its second
    // operand alone.
    struct row {
        uint32_t op;
        const char* want;
        bool pack;
    } rows[] = {
        {RSX_UC_FP_MAD, "((r[1]).xyzw) * ((r[2]).xyzw) + ((r[3]).xyzw)", false},
        {RSX_UC_FP_LRP, "lerp(((r[3]).xyzw), ((r[2]).xyzw), ((r[1]).xyzw))", false},
        {RSX_UC_FP_DP3, "dot(((r[1]).xyzw).xyz, ((r[2]).xyzw).xyz)", false},
        {RSX_UC_FP_DIV, "((r[1]).xyzw) / ((r[2]).xyzw).x", false},
        {RSX_UC_FP_PK4UB, "asfloat(_rsx_pk4ub((r[1]).xyzw))", true},
        {RSX_UC_FP_UPG, "_rsx_srgb2lin(_rsx_up4ub(((r[1]).xyzw).x))", true},
        {RSX_UC_FP_DDX, "ddx((r[1]).xyzw)", false},
        {RSX_UC_FP_DDY, "ddy((r[1]).xyzw)", false},
        {RSX_UC_FP_DST, "float4(1.0, ((r[1]).xyzw).y * ((r[2]).xyzw).y, ((r[1]).xyzw).z, ((r[2]).xyzw).w)", false},
        {RSX_UC_FP_LIT, "_rsx_lit((r[1]).xyzw)", false},
        {RSX_UC_FP_STR, "(float4)(float4(1.0, 1.0, 1.0, 1.0))", false},
        {RSX_UC_FP_SFL, "(float4)(float4(0.0, 0.0, 0.0, 0.0))", false},
        {RSX_UC_FP_DP2A, "(dot(((r[1]).xyzw).xy, ((r[2]).xyzw).xy) + ((r[3]).xyzw).x)", false},
        {RSX_UC_FP_RFL, "_rsx_rfl(((r[1]).xyzw), ((r[2]).xyzw))", false},
    };
    for (const row& r : rows) {
        FpProg p;
        p.op(fp_w0(r.op, 0, RSX_UC_FP_END), fp_temp(1), fp_temp(2), fp_temp(3));
        result got = literal(p, 0x40);
        ASSERT_EQ(got.count, 1) << r.want;
        EXPECT_TRUE(has(got.text, r.want)) << r.want << "\n" << got.text;
        // Helpers are emitted on demand. The pack functions come as a group, so UPG, which only
        // unpacks, brings in _rsx_pk4ub as well.
        EXPECT_EQ(has(got.text, "uint _rsx_pk4ub(float4 v)"), r.pack) << r.want;
        EXPECT_EQ(has(got.text, "float4 _rsx_lit(float4 s) {"), r.op == RSX_UC_FP_LIT) << r.want;
        EXPECT_EQ(has(got.text, "float4 _rsx_rfl(float4 a, float4 b) {"), r.op == RSX_UC_FP_RFL) << r.want;
    }
    // An opcode without a meaning stays a comment and is named in one line
    // for the program.
    FpProg p;
    // Two unknown opcodes in one program, decimal 43 and 55, reported as 0x2B and 0x37. They must
    // share a single message line, which the count below checks.
    p.op(fp_w0(43, 0), fp_temp(1)).op(fp_w0(55, 0, RSX_UC_FP_END), fp_temp(1));
    kt::StdCapture err(2);
    result got = literal(p, 0x40);
    EXPECT_TRUE(has(got.text, "    /* TODO: unhandled FP opcode 0x2B (?) words ")) << got.text;
    const std::string text = err.take();
    EXPECT_EQ(kt::count_of(text, "[RSX fp] program "), 1u) << text;
    EXPECT_TRUE(has(text, ": not translated: 0x2B (?) 0x37 (?)\n")) << text;
}

// Subroutines become functions over global registers: the main code
// calls them, a RET at a function's top level ends it, one under a
// condition returns when it holds.
TEST(RsxFpTranslate, CallsAndReturnsBecomeFunctions) {
    FpProg p;
    // The target is byte 48, slot 3 when divided by 16, and that gives the name _rsx_fp_sub3.
    p.raw([](uint8_t* s) { rsx_uc_fp_store_cal(s, RSX_UC_FP_EXEC_ALWAYS, 48); });       // 0
    p.op(fp_w0(RSX_UC_FP_MOV, 0), fp_temp(1));                                          // 16
    // Ends the main code without the end bit. Translation must go on past it, because the
    // subroutine lies behind.
    p.raw([](uint8_t* s) { rsx_uc_fp_store_ret(s, RSX_UC_FP_EXEC_ALWAYS, 0); });         // 32
    p.op(fp_w0(RSX_UC_FP_ADD, 1), fp_temp(1), fp_const()).cst(0.25f, 0, 0, 0);          // 48: the subroutine
    p.raw([](uint8_t* s) { rsx_uc_fp_store_ret(s, RSX_UC_FP_EXEC(0, 0, 1), 0); });       // 80
    p.op(fp_w0(RSX_UC_FP_ADD, 1), fp_temp(1), fp_const()).cst(0.5f, 0, 0, 0);           // 96
    // Carries the end bit, so the program ends here and not at the earlier returns.
    p.raw([](uint8_t* s) { rsx_uc_fp_store_ret(s, RSX_UC_FP_EXEC_ALWAYS, 1); });         // 128
    result r = literal(p, 0x40);
    ASSERT_GT(r.count, 0) << r.text;
    // Registers are static globals because the generated functions must see each other's writes.
    // The prototype precedes the bodies, so a function can be called before its definition. The
    // entry point only forwards to _rsx_fp_main and then reads the outputs.
    for (const char* want : {"static float4 r[48]; static float4 h[48];\n", "void _rsx_fp_sub3(PSInput input);\n",
                             "void _rsx_fp_sub3(PSInput input) {\n", "    if (cc0.x > 0.0) return;\n",
                             "void _rsx_fp_main(PSInput input) {\n    if (true) _rsx_fp_sub3(input);\n",
                             "r[0].xyzw = _v.xyzw; }\n    return;\n}\n", "    _rsx_fp_main(input);\n"})
        EXPECT_TRUE(has(r.text, want)) << want << "\n" << r.text;
    EXPECT_FALSE(has(r.text, "    float4 r[48]; float4 h[48];\n")) << "no registers of the entry's own";
    // A subroutine that calls itself cannot be expressed.
    FpProg q;
    // The entry calls byte 32, and the code there calls byte 32 again. HLSL has no recursion, so
    // even a conditional self-call makes the translation fail.
    q.raw([](uint8_t* s) { rsx_uc_fp_store_cal(s, RSX_UC_FP_EXEC_ALWAYS, 32); });
    q.raw([](uint8_t* s) { rsx_uc_fp_store_ret(s, RSX_UC_FP_EXEC_ALWAYS, 0); });
    q.raw([](uint8_t* s) { rsx_uc_fp_store_cal(s, RSX_UC_FP_EXEC(0, 0, 1), 32); });
    q.raw([](uint8_t* s) { rsx_uc_fp_store_ret(s, RSX_UC_FP_EXEC_ALWAYS, 1); });
    kt::StdCapture err(2);
    EXPECT_EQ(literal(q, 0x40).count, -1);
    EXPECT_TRUE(has(err.take(), ": recursive CAL to 0x20 not translated\n"));
}

TEST(RsxFpTranslate, Failures) {
    FpProg p = mov_col0(0);
    char small[172];
    EXPECT_EQ(rsx_fp_decompile(nullptr, 16, 0x40, g_out.data(), 4096), -1);
    EXPECT_EQ(rsx_fp_decompile(p.data(), p.size(), 0x40, nullptr, 4096), -1);
    // A capacity of zero leaves no room even for the terminator.
    EXPECT_EQ(rsx_fp_decompile(p.data(), p.size(), 0x40, small, 0), -1);
    EXPECT_EQ(rsx_fp_decompile(p.data(), p.size(), 0x40, small, 171), -1);
    EXPECT_EQ(rsx_fp_decompile(p.data(), p.size(), 0x40, small, 172), -1);  // the rest does not fit
    // Fits exactly: the text and its NUL.
    ASSERT_EQ(literal(p, 0x40).count, 1);
    std::string whole = literal(p, 0x40).text;
    // One byte more than the text, for the NUL. This capacity succeeds and one less fails, which
    // pins the limit from both sides.
    std::vector<char> exact(whole.size() + 1);
    EXPECT_EQ(rsx_fp_decompile(p.data(), p.size(), 0x40, exact.data(), (uint32_t)exact.size()), 1);
    EXPECT_EQ(std::string(exact.data()), whole);
    EXPECT_EQ(rsx_fp_decompile(p.data(), p.size(), 0x40, exact.data(), (uint32_t)exact.size() - 1), -1);

    // Shorter than one instruction: an empty body, count 0.
    EXPECT_EQ(rsx_fp_decompile(p.data(), 15, 0x40, g_out.data(), 4096), 0);
    // No end instruction: up to the last whole instruction.
    FpProg two;
    two.op(fp_w0(RSX_UC_FP_MOV, 1), fp_input()).op(fp_w0(RSX_UC_FP_MOV, 0), fp_temp(1));
    // Neither instruction has the end bit. The size given is 40 bytes: two whole instructions and
    // 8 bytes over, which do not make a third.
    EXPECT_EQ(rsx_fp_decompile(two.data(), two.size() + 8, 0x40, g_out.data(), 65536), 2);
}

TEST(RsxFpTranslate, RegistersBeyondTheFilesFail) {
    struct row {
        FpProg program;
        int count;
    } rows[3];
    // Both files hold 48 registers, so 47 is the last valid index. The rows try an operand just
    // past the end, a destination of 63, and the last valid index in both places.
    rows[0].program.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(48));
    rows[0].count = -1;
    rows[1].program.op(fp_w0(RSX_UC_FP_MOV, 63, RSX_UC_FP_END), fp_temp(1));
    rows[1].count = -1;
    // An operand the opcode does not read may hold any index.
    rows[2].program.op(fp_w0(RSX_UC_FP_MOV, 47, RSX_UC_FP_END), fp_temp(47), fp_temp(60), fp_temp(61));
    rows[2].count = 1;
    for (const row& r : rows) {
        kt::StdCapture err(2);
        EXPECT_EQ(literal(r.program, 0x40).count, r.count);
        std::string text = err.take();
        if (r.count < 0) {
            EXPECT_TRUE(has(text, "[RSX fp] register index ")) << text;
        } else {
            // A valid program must also be silent.
            EXPECT_EQ(text, "");
        }
    }
}

TEST(RsxFpTranslate, DebugSwitchCapturesARegister) {
    // Keeps the switch away from translations made by other tests in the same process.
    KT_NEEDS_FRESH_PROCESS("RSX_FP_DEBUG");
    FpProg p;
    p.op(fp_w0(RSX_UC_FP_MOV, 3), fp_input());
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(1));
    // The switch selects a program by this hash, so it has to be computed from the same bytes that
    // are translated below.
    uint64_t hash = rsx_fp_structural_hash(p.data(), p.size(), RSX_FP_HASH_SEED);
    // The fields are program hash, instruction number and register with components. Instructions
    // count from 1 here: the capture is expected right after the first MOV, the one that writes
    // r3.
    kt::set_switch("RSX_FP_DEBUG", kt::format("%llx:1:r3.xy", (unsigned long long)hash).c_str());
    kt::StdCapture err(2);
    result r = literal(p, 0x40);
    ASSERT_EQ(r.count, 2);
    EXPECT_TRUE(has(r.text, "    float4 _rsx_dbg = (float4)0;\n")) << r.text;
    EXPECT_TRUE(has(r.text, "r[3].xyzw = _v.xyzw; }\n    _rsx_dbg = (float4)((r[3]).xy);\n"));
    // The captured value replaces r0 and h0 before the outputs are read, so it shows whichever
    // file the control word selects. Its w is forced to 1.
    EXPECT_TRUE(has(r.text, "    { float4 _d = _rsx_dbg; _d.w = 1.0; r[0] = _d; h[0] = _d; }\n    PSOutput _out;\n"));
    EXPECT_EQ(err.take(), kt::format("[RSX fp] RSX_FP_DEBUG %016llx: r3.xy after instruction 1\n",
                                     (unsigned long long)hash));
    // Another program is translated as usual.
    EXPECT_FALSE(has(literal(mov_col0(0), 0x40).text, "_rsx_dbg"));
}

}  // namespace
