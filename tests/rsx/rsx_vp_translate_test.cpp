// Vertex programs to HLSL: measuring, the input analysis, operands,
// conditional writes, the dispatch loop over blocks, the compact form and
// the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsx_prog.h"
#include "runtime/rsx/rsx_vp_translate.h"
#include "text.h"

namespace {

using kt::VpProg;

// Builds small vertex programs word by word, translates them and looks for exact pieces of the
// HLSL text in the result. ins() or mov_out() starts an instruction, the chained vp_ins methods OR
// further fields into its four words, a VpProg collects the words, and translate() turns the
// program into a string that has() searches. The translations of small programs write into this
// one buffer, so a result has to be checked or copied before the next call overwrites it. The
// branch base is also kept by the translator between calls, so a test that sets it puts it back to
// 0.
std::vector<char> g_out(512 * 1024);

// Destination fields: the vector result to o[out] (31: none) and r[temp]
// (63: none); the scalar one to r[63] (none).
struct vp_ins {
    // The four words of one instruction. The methods only OR bits in, apart from the destination
    // fields that vec() and sca() clear first, so an opcode or a condition can be set just once
    // per instruction.
    uint32_t d[4] = {0, 0, 0, 0};
    vp_ins& vec(uint32_t op, uint32_t out, uint32_t temp) {
        // ins() fills the destination fields with ones, meaning none, and ORing a number into them
        // would change nothing: 63 | 4 is still 63. They are therefore cleared before the new
        // number goes in.
        d[0] &= ~RSX_UC_VP_D0_VEC_TEMP(63);
        d[3] &= ~RSX_UC_VP_D3_OUTPUT(31);
        // An output number alone does not select the output: the VEC_OUTPUT flag goes with it, and
        // is left off for 31.
        d[0] |= RSX_UC_VP_D0_VEC_TEMP(temp) | (out != 31 ? RSX_UC_VP_D0_VEC_OUTPUT : 0);
        d[1] |= RSX_UC_VP_D1_VEC_OP(op);
        d[3] |= RSX_UC_VP_D3_OUTPUT(out) | RSX_UC_VP_D3_VEC_MASK(1, 1, 1, 1);
        return *this;
    }
    // Unlike vec(), this sets no write mask. A caller that wants the scalar result written adds
    // RSX_UC_VP_D3_SCA_MASK through or_d().
    vp_ins& sca(uint32_t op, uint32_t temp) {
        d[3] &= ~RSX_UC_VP_D3_SCA_TEMP(63);
        d[1] |= RSX_UC_VP_D1_SCA_OP(op);
        d[3] |= RSX_UC_VP_D3_SCA_TEMP(temp);
        return *this;
    }
    vp_ins& ops(uint32_t s0, uint32_t s1, uint32_t s2) {
        rsx_uc_vp_place_operands(d, s0, s1, s2);
        return *this;
    }
    vp_ins& or_d(int i, uint32_t bits) {
        d[i] |= bits;
        return *this;
    }
    vp_ins& end() { return or_d(3, RSX_UC_VP_D3_END); }
};

// Neither destination unless asked: no vector temp, no output, no scalar temp.
vp_ins ins() {
    vp_ins n;
    n.d[0] = RSX_UC_VP_D0_VEC_TEMP(63);
    n.d[3] = RSX_UC_VP_D3_OUTPUT(31) | RSX_UC_VP_D3_SCA_TEMP(63);
    return n;
}

// A complete MOV of input attribute attr to o[out], still without the end flag. The attribute
// number sits in word 1, not in the operand, so input operands of one instruction all read the
// same attribute.
vp_ins mov_out(uint32_t out, uint32_t attr) {
    vp_ins n;
    n.d[0] = RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_VEC_OUTPUT;
    n.d[1] = RSX_UC_VP_D1_VEC_OP(RSX_UC_VP_VEC_MOV) | RSX_UC_VP_D1_INPUT(attr);
    n.d[3] = RSX_UC_VP_D3_OUTPUT(out) | RSX_UC_VP_D3_SCA_TEMP(63) | RSX_UC_VP_D3_VEC_MASK(1, 1, 1, 1);
    uint32_t in = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_INPUT, 0);
    rsx_uc_vp_place_operands(n.d, in, in, in);
    return n;
}

// Returns the HLSL text, or an empty string when the translator reports a negative result. count
// receives the raw result, which on success is the number of instructions translated, up to and
// including the one with the end flag.
std::string translate(const VpProg& p, int* count = nullptr) {
    int n = rsx_vp_decompile(p.data(), p.bytes(), g_out.data(), (uint32_t)g_out.size());
    if (count) *count = n;
    return n >= 0 ? std::string(g_out.data()) : std::string();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(RsxVpTranslate, OneMovIntoThePosition) {
    VpProg p;
    p.ins(mov_out(0, 0).end().d);
    int n = 0;
    std::string s = translate(p, &n);
    ASSERT_EQ(n, 1);
    // A program without branches is a single block, so it is written as straight code with neither
    // the _pc variable nor the loop around it.
    EXPECT_FALSE(has(s, "_pc")) << s;
    EXPECT_FALSE(has(s, "[loop]"));
    EXPECT_TRUE(has(s, "    { float4 _v = (float4)((v[0]).xyzw);\n        o[0].xyzw = _v.xyzw;\n    }\n")) << s;
    EXPECT_TRUE(has(s, "    Out.pos = float4(o[0].xyz * vp_posscale.xyz + o[0].w * vp_posoffset.xyz, o[0].w);\n"));
    EXPECT_TRUE(has(s, "VSOutput main(VSInput input) {\n"));
    EXPECT_TRUE(has(s, "    float4 a15 : ATTR15;\n"));
    EXPECT_TRUE(has(s, "cbuffer VPConst : register(b0) {\n    float4 vp_c[512];\n    float4 vp_posscale;\n"
                       "    float4 vp_posoffset;\n};\n"));
    EXPECT_TRUE(has(s, "    Out.fog = o[5].xxxx;\n"));
    EXPECT_TRUE(has(s, "    Out.t8 = o[15];\n    Out.t9 = o[6];\n"));
    EXPECT_FALSE(has(s, "rsx_vtex"));
}

TEST(RsxVpTranslate, Operands) {
    // Ends the instruction and translates it as a program of its own. The instruction is taken by
    // value, so the caller's copy stays without the end flag and can be used again.
    auto one = [](vp_ins n) {
        VpProg p;
        p.ins(n.end().d);
        return translate(p);
    };
    uint32_t c = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_CONST, 0);
    // With indexing, the mask to 512 constants has to come after the address register is added, so
    // 1000 stays in the text. Without it the index is known at once and is reduced during
    // translation: 1000 & 511 = 488, as the plain case below expects.
    vp_ins indexed = ins().vec(RSX_UC_VP_VEC_MOV, 31, 4).ops(c, c, c);
    indexed.or_d(1, RSX_UC_VP_D1_CONST(1000)).or_d(3, RSX_UC_VP_D3_INDEXED).or_d(0, RSX_UC_VP_D0_ADDR_REG(1) |
                                                                                   RSX_UC_VP_D0_ADDR_SWZ(1));
    EXPECT_TRUE(has(one(indexed), "(float4)((vp_c[(1000u + a1.y) & 511u]).xyzw);\n        r[4].xyzw = _v.xyzw;\n"));
    vp_ins plain = ins().vec(RSX_UC_VP_VEC_MOV, 31, 4).ops(c, c, c).or_d(1, RSX_UC_VP_D1_CONST(1000));
    EXPECT_TRUE(has(one(plain), "(float4)((vp_c[488]).xyzw)"));
    // Swizzle, negate and absolute value; temporaries by their low five bits.
    uint32_t t = rsx_uc_vp_operand(RSX_UC_VP_TYPE_TEMP, 35, 3, 2, 1, 0, 1);
    // Register 35 becomes r[3], since 35 & 31 = 3. The absolute value flag is in word 0, apart
    // from the operand's own negate bit, and the negation is applied outside it, giving -abs().
    // The second operand has type 0 and still reads a temporary, just as type 1 does.
    vp_ins swz = ins().vec(RSX_UC_VP_VEC_MUL, 31, 1).ops(t, RSX_UC_VP_OPERAND(0, 2), 0).or_d(0, RSX_UC_VP_D0_ABS(0));
    EXPECT_TRUE(has(one(swz), "vp_mul((-abs(r[3]).wzyx),((r[2]).xyzw))")) << one(swz);
    // ADD reads operands 0 and 2; a scalar RCP reads operand 2.
    vp_ins add = ins().vec(RSX_UC_VP_VEC_ADD, 31, 1).ops(RSX_UC_VP_OPERAND(1, 5), RSX_UC_VP_OPERAND(1, 6),
                                                         RSX_UC_VP_OPERAND(1, 7));
    EXPECT_TRUE(has(one(add), "(float4)(((r[5]).xyzw)+((r[7]).xyzw))"));
    vp_ins rcp = ins().sca(RSX_UC_VP_SCA_RCP, 9).ops(0, 0, RSX_UC_VP_OPERAND(1, 7)).or_d(3, RSX_UC_VP_D3_SCA_MASK(1, 0, 0, 0));
    EXPECT_TRUE(has(one(rcp), "    { float4 _v = (float4)((1.0/((r[7]).xyzw).x));\n        r[9].x = _v.x;\n    }\n"));
    // ARL writes an address register.
    vp_ins arl = ins().vec(RSX_UC_VP_VEC_ARL, 31, 63).ops(RSX_UC_VP_OPERAND(1, 2), 0, 0).or_d(0, RSX_UC_VP_D0_ADDR_REG(1));
    EXPECT_TRUE(has(one(arl), "    { int4 _a = (int4)floor((r[2]).xyzw); a1.xyzw = _a.xyzw; }\n"));
}

TEST(RsxVpTranslate, ConditionalWrites) {
    // Copies r[1] to r[2] under condition cond on cc[1]. The swizzle is reversed, so the x
    // component is decided by cc[1].w and the w component by cc[1].x, which shows whether the
    // swizzle is followed.
    auto with_cond = [](uint32_t cond, bool write_enable) {
        vp_ins n = ins().vec(RSX_UC_VP_VEC_MOV, 31, 2).ops(RSX_UC_VP_OPERAND(1, 1), 0, 0);
        n.or_d(0, RSX_UC_VP_D0_COND(cond) | RSX_UC_VP_D0_COND_SWZ(3, 2, 1, 0) | RSX_UC_VP_D0_COND_REG(1) |
                      (write_enable ? RSX_UC_VP_D0_COND_WRITE : 0));
        VpProg p;
        p.ins(n.end().d);
        return translate(p);
    };
    // The condition is a set of bits: 1 for less, 2 for equal, 4 for greater. 0 therefore never
    // writes, though the value is still computed, 7 writes without a test, and 6 = 2 + 4 becomes
    // >=.
    std::string never = with_cond(0, true);
    EXPECT_TRUE(has(never, "    { float4 _v = (float4)((r[1]).xyzw);\n    }\n")) << never;
    EXPECT_TRUE(has(with_cond(7, true), "        r[2].xyzw = _v.xyzw;\n"));
    // Without the write enable bit the condition is ignored, and all four components are written
    // in one statement.
    EXPECT_TRUE(has(with_cond(1, false), "        r[2].xyzw = _v.xyzw;\n"));
    std::string less = with_cond(1, true);
    EXPECT_TRUE(has(less, "        if (cc[1].w < 0.0) r[2].x = _v.x;\n        if (cc[1].z < 0.0) r[2].y = _v.y;\n"
                          "        if (cc[1].y < 0.0) r[2].z = _v.z;\n        if (cc[1].x < 0.0) r[2].w = _v.w;\n"))
        << less;
    EXPECT_TRUE(has(with_cond(6, true), "if (cc[1].w >= 0.0) r[2].x = _v.x;"));
    // The condition register is updated only with both enable bits.
    vp_ins upd = ins().vec(RSX_UC_VP_VEC_MOV, 31, 2).ops(RSX_UC_VP_OPERAND(1, 1), 0, 0).or_d(0, RSX_UC_VP_D0_COND_UPDATE);
    VpProg p;
    p.ins(upd.end().d);
    EXPECT_TRUE(has(translate(p), "        cc[0].xyzw = _v.xyzw;\n"));
    // Sets just one of the two bits that make up RSX_UC_VP_D0_COND_UPDATE.
    vp_ins half = ins().vec(RSX_UC_VP_VEC_MOV, 31, 2).ops(RSX_UC_VP_OPERAND(1, 1), 0, 0).or_d(0, 1u << 14);
    VpProg q;
    q.ins(half.end().d);
    EXPECT_FALSE(has(translate(q), "cc[0].xyzw = _v"));
}

TEST(RsxVpTranslate, BranchMakesBlocks) {
    VpProg p;
    uint32_t r1 = RSX_UC_VP_OPERAND(1, 1);
    p.ins(ins().vec(RSX_UC_VP_VEC_MOV, 31, 1).ops(r1, 0, 0).d);
    p.ins(ins().vec(RSX_UC_VP_VEC_ADD, 31, 1).ops(r1, 0, r1).d);
    // Blocks begin at the program's start, after a branch and at a branch target. The branch at 2
    // goes to 5, so the six instructions form blocks at 0, 3 and 5.
    vp_ins bra = ins().sca(RSX_UC_VP_SCA_BRA, 63).or_d(0, RSX_UC_VP_D0_COND(7));
    rsx_uc_vp_place_target(bra.d, 5);
    p.ins(bra.d);
    p.ins(ins().vec(RSX_UC_VP_VEC_MOV, 31, 2).ops(r1, 0, 0).d);
    p.ins(ins().vec(RSX_UC_VP_VEC_MOV, 31, 3).ops(r1, 0, 0).d);
    p.ins(mov_out(0, 0).end().d);
    int n = 0;
    std::string s = translate(p, &n);
    ASSERT_EQ(n, 6);
    // Each block leaves the number of the next one in _pc, and -1 ends the loop. The limit of
    // 16384 rounds stops a program whose branches never reach its end.
    EXPECT_TRUE(has(s, "    int _pc = 0; int _cs[8]; int _csp = 0;\n"
                       "    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n    if (_pc == 0) {\n"))
        << s;
    EXPECT_TRUE(has(s, "    /* FLOW BRA @2 -> 5 cond=7 test=0 swz=xxxx */\n        _pc = true ? 5 : 3;\n    }\n"
                       "    if (_pc == 3) {\n"));
    // The block at 3 has no branch of its own and runs into the target at 5, so it must set _pc to
    // 5 itself.
    EXPECT_TRUE(has(s, "        r[3].xyzw = _v.xyzw;\n    }\n        _pc = 5;\n    }\n    if (_pc == 5) {\n"));
    EXPECT_TRUE(has(s, "        o[0].xyzw = _v.xyzw;\n    }\n        _pc = -1;\n    }\n    }\n    VSOutput Out;\n"));
    EXPECT_EQ(kt::count_of(s, "    if (_pc == "), 3u);

    // With a branch base, targets at or above it are taken relative to it.
    rsx_vp_set_branch_base(2);
    s = translate(p);
    // The base outlives the call, so without this reset the branch targets in later translations
    // would be shifted too.
    rsx_vp_set_branch_base(0);
    EXPECT_TRUE(has(s, "/* FLOW BRA @2 -> 3 cond=7")) << s;
    EXPECT_TRUE(has(s, "    if (_pc == 3) {\n"));
    EXPECT_FALSE(has(s, "    if (_pc == 5) {\n"));
}

TEST(RsxVpTranslate, BranchStatements) {
    // Each row is a branch at instruction 0 with target 4, followed by one MOV, so 4 is the taken
    // path and 1 the next instruction. A call stores 1 as its return point, and the min() keeps
    // _csp inside the eight entries of _cs. A return with nothing stored ends the program with -1.
    struct row {
        uint32_t op, cond;
        const char* want;
    } rows[] = {
        {RSX_UC_VP_SCA_BRA, 0, "        _pc = false ? 4 : 1;\n    }\n"},
        {RSX_UC_VP_SCA_BRA, 2, "        _pc = (cc[0].y == 0.0) ? 4 : 1;\n"},
        {RSX_UC_VP_SCA_CAL, 7,
         "        if (true) { _cs[_csp] = 1; _csp = min(_csp + 1, 7); _pc = 4; } else _pc = 1;\n"},
        {RSX_UC_VP_SCA_RET, 7,
         "        if (true) { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc = 1;\n"},
        {17, 7, "        _pc = 1; /* TODO: BRB not modelled */\n"},
    };
    for (const row& r : rows) {
        // The write enable bit is not set, yet condition 2 is still tested: a branch uses its
        // condition without it, unlike a register write. The first swizzle component is 1, so the
        // test reads cc[0].y.
        vp_ins b = ins().sca(r.op, 63).or_d(0, RSX_UC_VP_D0_COND(r.cond) | RSX_UC_VP_D0_COND_SWZ(1, 0, 0, 0));
        rsx_uc_vp_place_target(b.d, 4);
        VpProg p;
        p.ins(b.d);
        p.ins(mov_out(0, 0).end().d);
        std::string s = translate(p);
        EXPECT_TRUE(has(s, r.want)) << r.want << "\n" << s;
    }
    // A branch with a scalar write mask also leaves the skipped-op comment.
    vp_ins b = ins().sca(RSX_UC_VP_SCA_BRA, 2).or_d(3, RSX_UC_VP_D3_SCA_MASK(1, 0, 0, 0));
    VpProg p;
    p.ins(b.end().d);
    EXPECT_TRUE(has(translate(p), "    /* TODO: VP flow-control op skipped */\n"));
}

TEST(RsxVpTranslate, InputsAndCompactForm) {
    VpProg p;
    p.ins(mov_out(1, 3).d);
    uint32_t in = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_INPUT, 0);
    vp_ins mul = ins().vec(RSX_UC_VP_VEC_MUL, 0, 63).ops(in, RSX_UC_VP_OPERAND(3, 0), in).or_d(1, RSX_UC_VP_D1_INPUT(0));
    p.ins(mul.end().d);
    rsx_vp_inputs r = {};
    EXPECT_EQ(rsx_vp_analyze_inputs(p.data(), p.bytes(), &r), 2);
    // MOV reads attribute 3 and MUL attribute 0, so the mask is 8 + 1 = 9. valid tells that the
    // mask is exact.
    EXPECT_EQ(r.mask, (1u << 0) | (1u << 3));
    EXPECT_EQ(r.valid, 1u);
    int n = rsx_vp_decompile_compact_ex(p.data(), p.bytes(), 0, 0xFFFF, g_out.data(), (uint32_t)g_out.size());
    ASSERT_EQ(n, 2);
    std::string s(g_out.data());
    EXPECT_TRUE(has(s, "struct VSInput {\n    float4 a0:ATTR0;\n    float4 a3:ATTR3;\n};\n")) << s;
    EXPECT_TRUE(has(s, "    v[0]=input.a0;\n    v[3]=input.a3;\n"));
    // 0xFFF7 lacks bit 3, but the program reads attribute 3. The compact form then declares all
    // sixteen inputs instead of the two it needs.
    n = rsx_vp_decompile_compact_ex(p.data(), p.bytes(), 0, 0xFFF7, g_out.data(), (uint32_t)g_out.size());
    ASSERT_EQ(n, 2);
    s = g_out.data();
    EXPECT_EQ(kt::count_of(s, ":ATTR"), 16u);
    EXPECT_TRUE(has(s, "    v[15]=input.a15;\n"));

    // ADD reads operand 2, not 1; a scalar MOV reads operand 2.
    VpProg q;
    vp_ins add = ins().vec(RSX_UC_VP_VEC_ADD, 31, 1).ops(RSX_UC_VP_OPERAND(1, 0), in, RSX_UC_VP_OPERAND(1, 0));
    q.ins(add.or_d(1, RSX_UC_VP_D1_INPUT(5)).d);
    vp_ins sm = ins().sca(RSX_UC_VP_SCA_MOV, 1).ops(0, 0, in).or_d(3, RSX_UC_VP_D3_SCA_MASK(1, 1, 1, 1));
    q.ins(sm.or_d(1, RSX_UC_VP_D1_INPUT(7)).end().d);
    EXPECT_EQ(rsx_vp_analyze_inputs(q.data(), q.bytes(), &r), 2);
    // Attribute 5 is named only by the operand that ADD ignores, so it must not appear in the
    // mask.
    EXPECT_EQ(r.mask, 1u << 7);

    // Nothing read: the vertex id only.
    VpProg none;
    none.ins(ins().vec(RSX_UC_VP_VEC_MOV, 0, 63).ops(RSX_UC_VP_OPERAND(3, 0), 0, 0).end().d);
    ASSERT_EQ(rsx_vp_decompile_compact_ex(none.data(), none.bytes(), 0, 0xFFFF, g_out.data(), (uint32_t)g_out.size()), 1);
    EXPECT_TRUE(has(g_out.data(), "struct VSInput {\n    uint vertex_id:SV_VertexID;\n};\n"));
}

TEST(RsxVpTranslate, UnknownOpcodesAndVertexTextures) {
    VpProg p;
    p.ins(ins().vec(23, 31, 1).ops(RSX_UC_VP_OPERAND(1, 0), 0, 0).d);
    p.ins(mov_out(0, 0).end().d);
    rsx_vp_inputs r = {};
    // An unknown opcode does not make the analysis fail: it still counts both instructions. As the
    // operands it reads are not known, the mask names all sixteen attributes and valid is 0, so a
    // caller using the mask alone leaves no input out.
    EXPECT_EQ(rsx_vp_analyze_inputs(p.data(), p.bytes(), &r), 2);
    EXPECT_EQ(r.mask, 0xFFFFu);
    EXPECT_EQ(r.valid, 0u);
    EXPECT_TRUE(has(translate(p), "    /* TODO: unhandled VP vec op */\n"));
    // A scalar PSH makes the analysis unknowable too.
    VpProg q;
    q.ins(ins().sca(RSX_UC_VP_SCA_PSH, 1).or_d(3, RSX_UC_VP_D3_SCA_MASK(1, 0, 0, 0)).end().d);
    EXPECT_EQ(rsx_vp_analyze_inputs(q.data(), q.bytes(), &r), 1);
    EXPECT_EQ(r.valid, 0u);

    VpProg t;
    vp_ins txl = ins().vec(RSX_UC_VP_VEC_TXL, 1, 63).ops(RSX_UC_VP_OPERAND(1, 0), 0, 0);
    txl.or_d(2, RSX_UC_VP_D2_TXL_UNIT(1));
    t.ins(txl.end().d);
    // The third argument has one bit per texture unit. Unit 1 is enabled here and is bound to t17,
    // which is 16 + 1, and to s1. With only bit 0 set, as below, the same instruction yields zeros
    // and samples nothing.
    ASSERT_EQ(rsx_vp_decompile_ex(t.data(), t.bytes(), 1u << 1, g_out.data(), (uint32_t)g_out.size()), 1);
    std::string s(g_out.data());
    EXPECT_TRUE(has(s, "rsx_vtex1.SampleLevel(rsx_vsamp1, ((r[0]).xyzw).xy, 0.0)")) << s;
    EXPECT_TRUE(has(s, "Texture2D rsx_vtex1 : register(t17);\nSamplerState rsx_vsamp1 : register(s1);\n"));
    ASSERT_EQ(rsx_vp_decompile_ex(t.data(), t.bytes(), 1u << 0, g_out.data(), (uint32_t)g_out.size()), 1);
    EXPECT_TRUE(has(g_out.data(), "(float4)(float4(0,0,0,0))"));
}

TEST(RsxVpTranslate, SizesAndFailures) {
    VpProg p;
    for (int i = 0; i < 3; i++) p.ins(mov_out(1, 0).d);
    p.ins(mov_out(0, 0).end().d);
    // This instruction lies after the end flag, so it must not be counted: the size is 4, not 5.
    p.ins(mov_out(2, 0).d);
    EXPECT_EQ(rsx_vp_program_size_instrs(p.data(), p.bytes()), 4u);
    // An instruction takes 16 bytes, so 48 bytes hold the first three and stop short of the end
    // flag. The size is then 0, and the analysis returns -1 while still filling in the mask of all
    // attributes.
    EXPECT_EQ(rsx_vp_program_size_instrs(p.data(), 48), 0u);
    EXPECT_EQ(rsx_vp_program_size_instrs(nullptr, 64), 0u);
    rsx_vp_inputs r = {};
    EXPECT_EQ(rsx_vp_analyze_inputs(p.data(), 48, &r), -1);
    EXPECT_EQ(r.mask, 0xFFFFu);
    EXPECT_EQ(r.valid, 0u);
    EXPECT_EQ(rsx_vp_analyze_inputs(nullptr, 48, &r), -1);

    EXPECT_EQ(rsx_vp_decompile(p.data(), p.bytes(), g_out.data(), 255), -1);
    EXPECT_EQ(rsx_vp_decompile(nullptr, p.bytes(), g_out.data(), 4096), -1);
    EXPECT_EQ(rsx_vp_decompile(p.data(), p.bytes(), nullptr, 4096), -1);
    EXPECT_EQ(rsx_vp_decompile(p.data(), p.bytes(), g_out.data(), 256), -1);  // the text does not fit
    int n = 0;
    std::string whole = translate(p, &n);
    ASSERT_EQ(n, 4);
    // The output needs room for the text and its terminating zero. One byte less is a failure, not
    // a shortened text.
    std::vector<char> exact(whole.size() + 1);
    EXPECT_EQ(rsx_vp_decompile(p.data(), p.bytes(), exact.data(), (uint32_t)exact.size()), 4);
    EXPECT_EQ(rsx_vp_decompile(p.data(), p.bytes(), exact.data(), (uint32_t)exact.size() - 1), -1);

    // A body over 192 KiB fails even with room in the output: conditional
    // writes of both operations, one line per component, to three targets.
    VpProg big;
    uint32_t c = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_CONST, 0);
    for (int i = 0; i < 400; i++) {
        vp_ins n2 = ins().vec(RSX_UC_VP_VEC_MAD, 3, 4).sca(7, 5).ops(c, c, c);
        // Condition 1 needs a test for each component, which prevents the single four-component
        // write and makes the text long. 192 KiB over 400 instructions is about 492 bytes each.
        n2.d[0] |= RSX_UC_VP_D0_COND_WRITE | RSX_UC_VP_D0_COND(1) | RSX_UC_VP_D0_COND_UPDATE;
        n2.d[3] |= RSX_UC_VP_D3_SCA_MASK(1, 1, 1, 1) | RSX_UC_VP_D3_INDEXED;
        big.ins(n2.d);
    }
    big.ins(mov_out(0, 0).end().d);
    std::vector<char> huge(4 * 1024 * 1024);
    EXPECT_EQ(rsx_vp_decompile(big.data(), big.bytes(), huge.data(), (uint32_t)huge.size()), -1);
    // A shorter one of the same kind fits.
    EXPECT_EQ(rsx_vp_decompile(big.data() + 4 * 300, big.bytes() - 16 * 300, huge.data(), (uint32_t)huge.size()), 101);
}

TEST(RsxVpTranslate, Names) {
    EXPECT_STREQ(rsx_vp_vec_name(25), "TXL");
    // 23 is a gap below the last named vector opcode, 25, and 26 lies beyond it. Both give a
    // printable "?" rather than a null pointer.
    EXPECT_STREQ(rsx_vp_vec_name(23), "?");
    EXPECT_STREQ(rsx_vp_vec_name(26), "?");
    EXPECT_STREQ(rsx_vp_sca_name(20), "POP");
    EXPECT_STREQ(rsx_vp_sca_name(21), "?");
}

}  // namespace
