// Guest registers to pixels, the programs and the vertices: fragment
// instructions (the derivatives, TXD, LIT, DST, STR, SFL, DP2A, RFL, packs,
// KIL), flow control and half registers in fragment and vertex programs,
// vertex textures, every vertex attribute format, inline and immediate
// vertices; each a command stream through the whole engine on lavapipe,
// against values worked out here.
#include "rsx_pixels_kit.h"

namespace {

using namespace px;
using kt::fp_const;
using kt::fp_input;
using kt::fp_temp;
using kt::fp_w0;

constexpr uint32_t W = 8, H = 8;
const rgba k_black = {0, 0, 0, 1};

// tc0 at pixel (x, y): (x + 0.5) / 8 * 2 - 0.5 across, (y + 0.5) / 8 - 0.25
// down, 0.75 and 1: affine, so exact on both triangles of the quad.
rgba tc_at(uint32_t x, uint32_t y) { return {(x + 0.5f) / 4 - 0.5f, (y + 0.5f) / 8 - 0.25f, 0.75f, 1}; }

std::vector<vertex> full_quad() {
    std::vector<vertex> q = rect(W, H, 0, 0, float(W), float(H), 0, k_black);
    const float xs[4] = {0, W, W, 0}, ys[4] = {0, 0, H, H};
    for (int k = 0; k < 4; k++) {
        q[k].s = xs[k] / 4 - 0.5f;
        q[k].t = ys[k] / 8 - 0.25f;
        q[k].r = 0.75f;
        q[k].q = 1;
    }
    return q;
}

// An 8x8 F32 target of its own (the n-th).
target f32_target(uint32_t n) {
    target t;
    t.w = W;
    t.h = H;
    t.color = CF_F32;
    t.offset = COLOR0 + 0x100000u * n;
    return t;
}

class Programs : public Pixels {
protected:
    // `fp` over an 8x8 F32 target, tc0 as tc_at; control 0x40 unless told.
    image run(const kt::FpProg& fp, uint32_t control = 0x40,
              const std::function<void(scene&)>& more = nullptr) {
        const target t = f32_target(slot_++);
        scene sc = begin();
        sc.surface(t).clear(0).programs(vp_pass(), fp, control);
        if (more) more(sc);
        sc.quads(full_quad());
        walk(sc);
        return target_image(t.offset);
    }
    image model(const std::function<rgba(const rgba& tc)>& f) {
        image want(W, H);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) want.at(x, y) = f(tc_at(x, y));
        return want;
    }
    uint32_t slot_ = 0;
};

uint32_t tc_in() { return fp_in(RSX_UC_FP_IN_TC(0)); }

// The fragment program that moves tc0 to the colour.
kt::FpProg fp_tc0() {
    kt::FpProg fp;
    fp.op(fp_last(RSX_UC_FP_MOV) | tc_in(), fp_input());
    return fp;
}

// One instruction on tc0 (and a constant) into r0.
kt::FpProg one(uint32_t op, uint32_t s1 = 0, uint32_t s2 = 0, rgba k = {0, 0, 0, 0}) {
    kt::FpProg p;
    p.op(fp_last(op) | tc_in(), fp_input(), s1, s2);
    if (s1 == fp_const() || s2 == fp_const()) p.cst(k[0], k[1], k[2], k[3]);
    return p;
}

// LIT of tc0.xyzz.
kt::FpProg lit() {
    kt::FpProg p;
    p.op(fp_last(RSX_UC_FP_LIT) | tc_in(), RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_INPUT) | RSX_UC_FP_SWZ(0, 1, 2, 2));
    return p;
}

// ---- the instructions that translated to nothing before ----------------

TEST_F(Programs, DstLitStrSflDp2aAndRflFollowTheirDefinitions) {
    const rgba k = {2, 3, -4, 5};
    const struct {
        const char* name;
        kt::FpProg fp;
        std::function<rgba(const rgba&)> f;
    } rows[] = {
        {"DST", one(RSX_UC_FP_DST, fp_const(), 0, k), [&](const rgba& a) { return rgba{1, a[1] * k[1], a[2], k[3]}; }},
        {"LIT", lit(),
         [](const rgba& a) {
             // x the diffuse, y the specular base, w (tc0's z, 0.75) its power.
             const float x = std::max(a[0], 0.0f), y = std::max(a[1], 0.0f);
             const float spec = a[0] > 0 ? (y > 0 ? std::pow(y, a[2]) : 0.0f) : 0.0f;
             return rgba{1, x, spec, 1};
         }},
        {"STR", one(RSX_UC_FP_STR), [](const rgba&) { return rgba{1, 1, 1, 1}; }},
        {"SFL", one(RSX_UC_FP_SFL), [](const rgba&) { return rgba{0, 0, 0, 0}; }},
        {"DP2A", one(RSX_UC_FP_DP2A, fp_const(), fp_const(), k),
         [&](const rgba& a) {
             const float v = a[0] * k[0] + a[1] * k[1] + k[0];
             return rgba{v, v, v, v};
         }},
        {"RFL", one(RSX_UC_FP_RFL, fp_const(), 0, k),
         [&](const rgba& b) {
             // tc0 is the axis, the constant the vector reflected about it.
             const float ab = b[0] * k[0] + b[1] * k[1] + b[2] * k[2], aa = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
             const float s = 2 * ab / aa;
             return rgba{s * b[0] - k[0], s * b[1] - k[1], s * b[2] - k[2], s * b[3] - k[3]};
         }},
    };
    for (const auto& r : rows) expect_image(run(r.fp), model(r.f), 2e-5f, r.name);
}

// Derivatives through the shading language's own: tc0 grows by 1/4 a
// pixel across and 1/8 down.
TEST_F(Programs, DdxAndDdyAreTheSlopesOfTheirOperand) {
    expect_image(run(one(RSX_UC_FP_DDX)), model([](const rgba&) { return rgba{0.25f, 0, 0, 0}; }), 1e-6f, "DDX");
    expect_image(run(one(RSX_UC_FP_DDY)), model([](const rgba&) { return rgba{0, 0.125f, 0, 0}; }), 1e-6f, "DDY");
}

// TXD's explicit derivatives pick the level: a 16x16 texture whose five
// levels are solid colours, sampled nearest within the nearest level, with
// derivatives of 2^k texels a pixel, reads level k.
TEST_F(Programs, TxdTakesItsLevelFromTheDerivativesItIsGiven) {
    const rgba level_colour[5] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {1, 0, 1, 1}};
    uint32_t at = TEXTURES;
    for (uint32_t level = 0, side = 16; level < 5; level++, side /= 2)
        for (uint32_t i = 0; i < side * side; i++, at += 4) kt::poke32(LOCAL + at, argb(level_colour[level]));
    scene::texture tx;
    tx.w = tx.h = 16;
    tx.pitch = 64;
    tx.levels = 5;
    tx.format = 0x85;  // A8R8G8B8 swizzled (a square power of two: the same bytes for a solid level)
    tx.min = 3;        // nearest within the nearest level
    for (uint32_t k = 0; k < 5; k++) {
        kt::FpProg p;
        const float d = float(1u << k) / 16;
        p.op(fp_last(RSX_UC_FP_TXD) | tc_in() | RSX_UC_FP_TEX_UNIT(0), fp_input(), fp_const(), fp_const());
        p.cst(d, 0, 0, 0);
        const image got = run(p, 0x40, [&](scene& sc) { sc.tex(0, tx); });
        expect_image(got, model([&](const rgba&) { return level_colour[k]; }), 1e-6f, "level " + std::to_string(k));
    }
}

// ---- KIL, flow control, half registers --------------------------------------

// The condition register from tc0 - 0.25 (x < 0.25 on the left): KIL where
// it is below zero, IF/ELSE on it, a counted loop of three additions with a
// break after two on the right, a subroutine called under it.
TEST_F(Programs, KilIfElseLoopsBreaksAndSubroutinesFollowTheCondition) {
    auto set_cc = [](kt::FpProg& p) {
        // cc0 = tc0 - (0.25, 0.25, 0.25, 0.25), written to r5 too.
        p.op(fp_w0(RSX_UC_FP_ADD, 5, RSX_UC_FP_SET_COND) | tc_in(), fp_input(), fp_const())
            .cst(-0.25f, -0.25f, -0.25f, -0.25f);
    };
    const rgba one_ = {1, 1, 1, 1};
    auto left = [](const rgba& tc) { return tc[0] < 0.25f; };
    {
        SCOPED_TRACE("KIL");
        kt::FpProg p;
        set_cc(p);
        p.ins(fp_w0(RSX_UC_FP_KIL, 0, RSX_UC_FP_NO_DEST), RSX_UC_FP_EXEC(1, 0, 0) | RSX_UC_FP_COND_SWZ(0, 0, 0, 0));
        fp_mov_const(p, 0, one_, true);
        expect_image(run(p), model([&](const rgba& tc) { return left(tc) ? rgba{0, 0, 0, 0} : one_; }), 0, "KIL");
    }
    {
        SCOPED_TRACE("IF/ELSE");
        kt::FpProg p;
        set_cc(p);                                   // 0, 16: constant
        const uint32_t if_at = p.at();               // 32
        p.raw([](uint8_t*) {});
        fp_mov_const(p, 0, {1, 0, 0, 1}, false);     // 48
        fp_mov_const(p, 0, {0, 1, 0, 1}, false);     // 80: else
        p.op(fp_w0(RSX_UC_FP_MOV, 1) | tc_in(), fp_input());  // 112: end
        p.op(fp_last(RSX_UC_FP_ADD), fp_temp(0), fp_temp(1));
        rsx_uc_fp_store_if(p.slot(if_at), RSX_UC_FP_EXEC(0, 1, 1) | RSX_UC_FP_COND_SWZ(0, 0, 0, 0), 80, 112);
        expect_image(run(p),
                     model([&](const rgba& tc) {
                         const rgba c = left(tc) ? rgba{0, 1, 0, 1} : rgba{1, 0, 0, 1};
                         return rgba{c[0] + tc[0], c[1] + tc[1], c[2] + tc[2], c[3] + tc[3]};
                     }),
                     1e-6f, "IF/ELSE");
    }
    {
        SCOPED_TRACE("loop and break");
        kt::FpProg p;
        set_cc(p);                                        // 0, 16
        fp_mov_const(p, 0, {0, 0, 0, 0}, false);           // 32, 48
        const uint32_t loop_at = p.at();                  // 64
        p.raw([](uint8_t*) {});
        p.op(fp_w0(RSX_UC_FP_ADD, 0), fp_temp(0), fp_const()).cst(0.25f, 0.25f, 0.25f, 0.25f);  // 80, 96
        // Leave after the second round where cc0.x > 0 (the right).
        p.op(fp_w0(RSX_UC_FP_ADD, 6, RSX_UC_FP_SET_COND), fp_temp(0), fp_const()).cst(-0.5f, 0, 0, 0);  // 112, 128
        p.raw([](uint8_t* s) { rsx_uc_fp_store_break(s, RSX_UC_FP_EXEC(0, 1, 1) | RSX_UC_FP_COND_SWZ(0, 0, 0, 0)); });
        p.op(fp_last(RSX_UC_FP_MOV), fp_temp(0));         // 160: after the loop
        rsx_uc_fp_store_loop(p.slot(loop_at), RSX_UC_FP_EXEC_ALWAYS, 0, 3, 1, 160);
        // The break tests cc0, rewritten by the ADD into r6: r0.x - 0.5 >= 0
        // after two rounds everywhere, so every pixel stops at two.
        expect_image(run(p), model([&](const rgba&) { return rgba{0.5f, 0.5f, 0.5f, 0.5f}; }), 1e-6f, "loop");
    }
    {
        SCOPED_TRACE("CAL/RET");
        kt::FpProg p;
        set_cc(p);                                                                   // 0, 16
        fp_mov_const(p, 0, {0, 0, 0, 1}, false);                                     // 32, 48
        p.raw([](uint8_t* s) {                                                       // 64: on the right
            rsx_uc_fp_store_cal(s, RSX_UC_FP_EXEC(0, 1, 1) | RSX_UC_FP_COND_SWZ(0, 0, 0, 0), 128);
        });
        p.op(fp_w0(RSX_UC_FP_ADD, 0), fp_temp(0), fp_const()).cst(0, 0, 0.5f, 0);    // 80, 96
        p.raw([](uint8_t* s) { rsx_uc_fp_store_ret(s, RSX_UC_FP_EXEC_ALWAYS, 0); });  // 112: the main code ends
        p.op(fp_w0(RSX_UC_FP_ADD, 0), fp_temp(0), fp_const()).cst(0.5f, 0, 0, 0);    // 128, 144: the subroutine
        p.op(fp_w0(RSX_UC_FP_ADD, 6, RSX_UC_FP_SET_COND) | tc_in(), fp_input(), fp_const())
            .cst(-0.5f, -0.5f, -0.5f, -0.5f);                                        // 160, 176
        p.raw([](uint8_t* s) {                                                       // 192: back where x > 0.5
            rsx_uc_fp_store_ret(s, RSX_UC_FP_EXEC(0, 0, 1) | RSX_UC_FP_COND_SWZ(0, 0, 0, 0), 0);
        });
        p.op(fp_w0(RSX_UC_FP_ADD, 0), fp_temp(0), fp_const()).cst(0, 0.5f, 0, 0);    // 208, 224
        p.raw([](uint8_t* s) { rsx_uc_fp_store_ret(s, RSX_UC_FP_EXEC_ALWAYS, 1); });  // 240
        expect_image(run(p),
                     model([&](const rgba& tc) {
                         if (left(tc)) return rgba{0, 0, 0.5f, 1};
                         return tc[0] > 0.5f ? rgba{0.5f, 0, 0.5f, 1} : rgba{0.5f, 0.5f, 0.5f, 1};
                     }),
                     1e-6f, "CAL/RET");
    }
}

// The half file: with control bit 0x40 clear the colour is h0, whatever r0
// holds; its values are half floats.
TEST_F(Programs, TheHalfFileExportsH0) {
    kt::FpProg p;
    fp_mov_const(p, 0, {9, 9, 9, 9}, false);
    p.op(fp_last(RSX_UC_FP_MUL, 0, RSX_UC_FP_DST_HALF) | tc_in(), fp_input(), fp_const()).cst(1.0f / 3, 1, 1, 1);
    expect_image(run(p, 0x00),
                 model([](const rgba& tc) {
                     return rgba{from_half(half_of(tc[0] / 3)), from_half(half_of(tc[1])), from_half(half_of(tc[2])),
                                 1};
                 }),
                 1e-3f, "h0");
}

// Packs and their unpacks over tc0: each round trip returns the value to
// its format's precision (PK4UB saturates, PK4B clamps to [-1, 1]).
TEST_F(Programs, PacksAndUnpacksRoundTripToTheirPrecision) {
    const struct {
        const char* name;
        uint32_t pack, unpack;
        std::function<rgba(const rgba&)> f;
    } rows[] = {
        {"4UB", RSX_UC_FP_PK4UB, RSX_UC_FP_UP4UB,
         [](const rgba& v) {
             rgba o;
             for (int k = 0; k < 4; k++) o[k] = std::round(std::clamp(v[k], 0.0f, 1.0f) * 255) / 255;
             return o;
         }},
        {"4B", RSX_UC_FP_PK4B, RSX_UC_FP_UP4B,
         [](const rgba& v) {
             rgba o;
             for (int k = 0; k < 4; k++) o[k] = std::round(std::clamp(v[k], -1.0f, 1.0f) * 127) / 127;
             return o;
         }},
        {"2US", RSX_UC_FP_PK2US, RSX_UC_FP_UP2US,
         [](const rgba& v) {
             const float x = std::round(std::clamp(v[0], 0.0f, 1.0f) * 65535) / 65535,
                         y = std::round(std::clamp(v[1], 0.0f, 1.0f) * 65535) / 65535;
             return rgba{x, y, x, y};
         }},
        {"2H", RSX_UC_FP_PK2H, RSX_UC_FP_UP2H,
         [](const rgba& v) {
             const float x = from_half(half_of(v[0])), y = from_half(half_of(v[1]));
             return rgba{x, y, x, y};
         }},
    };
    for (const auto& r : rows) {
        kt::FpProg p;
        p.op(fp_w0(r.pack, 1) | tc_in(), fp_input());
        p.op(fp_last(r.unpack), fp_temp(1));
        expect_image(run(p), model(r.f), 1e-6f, r.name);
    }
}

// ---- vertex programs, vertex textures ------------------------------------

using kt::k_vp_const;
using kt::k_vp_in;
using kt::vp_temp;
using kt::vp_vec;

// A vector op into r<r> instead of an output.
void to_temp(kt::VpProg& p, uint32_t op, uint32_t r, uint32_t c, uint32_t s0, uint32_t s2, uint32_t d0 = 0) {
    vp_vec(p, op, 31, 0xF, 0, c, s0, 0, s2);
    uint32_t& w0 = p.words[p.words.size() - 4];
    w0 = (w0 & ~(RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_VEC_OUTPUT)) | RSX_UC_VP_D0_VEC_TEMP(r) | d0;
}

// A scalar flow instruction (BRA, CAL, RET) to `target` under cc.x > 0, or
// always (cond 7).
void vp_flow(kt::VpProg& p, uint32_t op, uint32_t target, uint32_t cond) {
    uint32_t d[4] = {RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_COND(cond) | RSX_UC_VP_D0_COND_SWZ(0, 0, 0, 0),
                     RSX_UC_VP_D1_SCA_OP(op), 0, RSX_UC_VP_D3_OUTPUT(31) | RSX_UC_VP_D3_SCA_TEMP(63)};
    rsx_uc_vp_place_target(d, target);
    p.ins(d);
}

// The program's tc0 (output 7) over an F32 target, the fragment program
// moving it to the colour.
class VertexPrograms : public Programs {
protected:
    image run_vp(const kt::VpProg& vp, const std::vector<rgba>& constants,
                 const std::function<void(scene&)>& more = nullptr) {
        const target t = f32_target(slot_++);
        scene sc = begin();
        sc.surface(t).clear(0).programs(vp, fp_tc0());
        vertex_constants(sc, 0, constants);
        if (more) more(sc);
        sc.quads(full_quad());
        walk(sc);
        return target_image(t.offset);
    }
};

// BRA loops while the counter from c[1].x stays above zero, adding c[2]
// each round; CAL calls a subroutine that adds c[3] and RETs.
TEST_F(VertexPrograms, BranchesLoopsAndCallsFollowTheConditionRegister) {
    kt::VpProg p;
    const uint32_t r1 = 1, r2 = 2;
    to_temp(p, RSX_UC_VP_VEC_MOV, r1, 0, k_vp_const, 0);                                // 0: r1 = c[0] (zero)
    to_temp(p, RSX_UC_VP_VEC_MOV, r2, 1, k_vp_const, 0);                                // 1: r2 = c[1]
    to_temp(p, RSX_UC_VP_VEC_ADD, r1, 2, vp_temp(r1), k_vp_const);                      // 2: r1 += c[2]
    to_temp(p, RSX_UC_VP_VEC_ADD, r2, 4, vp_temp(r2), k_vp_const, RSX_UC_VP_D0_COND_UPDATE);  // 3: cc = r2 -= 1
    vp_flow(p, RSX_UC_VP_SCA_BRA, 2, 4);                                                 // 4: back to 2 while > 0
    vp_flow(p, RSX_UC_VP_SCA_CAL, 9, 7);                                                 // 5: call 9
    vp_vec(p, RSX_UC_VP_VEC_MOV, 0, 0xF, 0, 0, k_vp_in, 0, 0);                           // 6: position
    vp_vec(p, RSX_UC_VP_VEC_MOV, 7, 0xF, 0, 0, vp_temp(r1), 0, 0);                       // 7: tc0 = r1
    vp_flow(p, RSX_UC_VP_SCA_BRA, 11, 7);                                                // 8: to the end
    to_temp(p, RSX_UC_VP_VEC_ADD, r1, 3, vp_temp(r1), k_vp_const);                      // 9: r1 += c[3]
    vp_flow(p, RSX_UC_VP_SCA_RET, 0, 7);                                                 // 10: back
    vp_vec(p, RSX_UC_VP_VEC_MOV, 1, 0xF, 0, 0, k_vp_in, 0, 0, true);                     // 11: the end
    const rgba step = {0.25f, 0.125f, -0.5f, 1}, called = {10, 20, 30, 40};
    for (float count : {1.0f, 3.0f}) {
        SCOPED_TRACE(count);
        const image got = run_vp(p, {{0, 0, 0, 0}, {count, 0, 0, 0}, step, called, {-1, -1, -1, -1}});
        expect_image(got, model([&](const rgba&) {
                         rgba v;
                         for (int k = 0; k < 4; k++) v[k] = count * step[k] + called[k];
                         return v;
                     }),
                     1e-5f, "loop and call");
    }
}

// TXL on vertex texture 0 (a 2x2 four-float texture): the left quad's
// corners read texel (0, 0), the right quad's texel (1, 1).
TEST_F(VertexPrograms, VertexTexturesAreReadAtTheirTexels) {
    const rgba texels[4] = {{0.5f, -2, 3, 1}, {7, 8, 9, 10}, {-1, -1, -1, -1}, {100, 0.25f, -0.125f, 2}};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++) kt::poke32(LOCAL + TEXTURES + 16 * i + 4 * k, fbits(texels[i][k]));
    kt::VpProg p;
    vp_vec(p, RSX_UC_VP_VEC_MOV, 0, 0xF, 0, 0, k_vp_in, 0, 0);
    vp_vec(p, RSX_UC_VP_VEC_TXL, 7, 0xF, 8, 0, k_vp_in, 0, 0, true, 0, 0);
    p.words[p.words.size() - 2] |= RSX_UC_VP_D2_TXL_UNIT(0);
    scene::texture tx;
    tx.format = 0xBB;  // W32Z32Y32X32 float, linear
    tx.w = tx.h = 2;
    tx.pitch = 32;
    const target t = f32_target(0);
    scene sc = begin();
    sc.surface(t).clear(0).programs(p, fp_tc0()).tex(0, tx, true);
    std::vector<vertex> quads = rect(W, H, 0, 0, 4, 8, 0, k_black);
    const std::vector<vertex> right = rect(W, H, 4, 0, 8, 8, 0, k_black);
    for (vertex& v : quads) v.s = 0.25f, v.t = 0.25f;
    for (vertex v : right) {
        v.s = v.t = 0.75f;
        quads.push_back(v);
    }
    sc.quads(quads);
    walk(sc);
    image want(W, H);
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) want.at(x, y) = x < 4 ? texels[0] : texels[3];
    expect_image(target_image(t.offset), want, 0, "vertex texture");
}

// tc0 = c[a] + c[b] (c[b] through a0.x when `relative`, a0.x = c[0].x).
kt::VpProg vp_sum_of_constants(uint32_t a, uint32_t b, bool relative) {
    kt::VpProg p;
    const uint32_t r1 = 1;
    if (relative) vp_vec(p, RSX_UC_VP_VEC_ARL, 31, 0x8, 0, 0, k_vp_const, 0, 0);  // a0.x = c[0].x
    to_temp(p, RSX_UC_VP_VEC_MOV, r1, a, k_vp_const, 0);
    to_temp(p, RSX_UC_VP_VEC_ADD, r1, b, vp_temp(r1), k_vp_const,
            relative ? RSX_UC_VP_D0_ADDR_REG(0) | RSX_UC_VP_D0_ADDR_SWZ(0) : 0);
    if (relative) p.words[p.words.size() - 1] |= RSX_UC_VP_D3_INDEXED;
    vp_vec(p, RSX_UC_VP_VEC_MOV, 0, 0xF, 0, 0, k_vp_in, 0, 0);
    vp_vec(p, RSX_UC_VP_VEC_MOV, 7, 0xF, 0, 0, vp_temp(r1), 0, 0, true);
    return p;
}

// Two draws of a frame, each after a change of the constants it reads or a
// change of program: each half shows the sum its own draw read, from high
// slots, through the address register, and after a program switch that
// keeps the constants.
TEST_F(VertexPrograms, EachDrawReadsTheConstantsInForceAtIt) {
    struct step {
        uint32_t a, b;
        bool relative;
        std::vector<std::pair<uint32_t, rgba>> constants;  // written before the draw
    };
    struct frame_case {
        const char* name;
        step left, right;
        rgba want_left, want_right;
    };
    const rgba one = {1, 2, 3, 4}, two = {10, 20, 30, 40}, three = {100, 200, 300, 400}, four = {-1, -2, -3, -4};
    const frame_case cases[] = {
        {"high slots, changed between the draws",
         {300, 511, false, {{300, one}, {511, two}}},
         {300, 511, false, {{300, three}, {511, four}}},
         {11, 22, 33, 44},
         {99, 198, 297, 396}},
        {"through the address register",
         {5, 400, true, {{0, {3, 0, 0, 0}}, {5, one}, {403, two}, {407, four}}},
         {5, 400, true, {{0, {7, 0, 0, 0}}, {5, three}}},
         {11, 22, 33, 44},
         {99, 198, 297, 396}},
        {"another program, the same constants",
         {300, 301, false, {{300, one}, {301, two}, {450, three}, {451, four}}},
         {450, 451, false, {}},
         {11, 22, 33, 44},
         {99, 198, 297, 396}},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.name);
        const target t = f32_target(slot_++);
        scene sc = begin();
        sc.surface(t).clear(0);
        const step* steps[2] = {&c.left, &c.right};
        for (int half = 0; half < 2; half++) {
            const step& s = *steps[half];
            sc.programs(vp_sum_of_constants(s.a, s.b, s.relative), fp_tc0());
            for (const auto& [slot, v] : s.constants) vertex_constants(sc, slot, {v});
            sc.quads(rect(W, H, half ? W / 2.0f : 0, 0, half ? W : W / 2.0f, H, 0, k_black));
        }
        walk(sc);
        image want(W, H);
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++) want.at(x, y) = x < W / 2 ? c.want_left : c.want_right;
        expect_image(target_image(t.offset), want, 0, c.name);
    }
}

// ---- vertex attributes ------------------------------------------------------

// Every element type of attribute 8 (tc0), read big-endian: the
// normalised ones scaled, the integer ones as they are, the components
// past the size (0, 0, 0, 1).
TEST_F(VertexPrograms, EveryAttributeFormatDecodesAsItsTypeSays) {
    auto be16 = [](std::vector<uint8_t>& b, uint16_t v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    };
    auto be32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int k = 3; k >= 0; k--) b.push_back(uint8_t(v >> (8 * k)));
    };
    const struct {
        const char* name;
        uint32_t type, size;
        std::vector<uint8_t> bytes;
        rgba want;
    } rows[] = {
        {"S1 normalised x4", 1, 4, {}, {1, -1, 16384 / 32767.0f, 0}},
        {"float x1", 2, 1, {}, {-2.5f, 0, 0, 1}},
        {"float x3", 2, 3, {}, {1.5f, 2.5f, -3.5f, 1}},
        {"half x4", 3, 4, {}, {1, -2, 0.5f, 65504}},
        {"UB normalised x4", 4, 4, {255, 0, 128, 1}, {1, 0, 128 / 255.0f, 1 / 255.0f}},
        {"S32K x2", 5, 2, {}, {300, -7, 0, 1}},
        {"CMP", 6, 1, {}, {1, -1024 / 1023.0f, 256 / 511.0f, 1}},
        {"UB256 x4", 7, 4, {3, 200, 0, 255}, {3, 200, 0, 255}},
    };
    std::vector<std::vector<uint8_t>> data;
    for (const auto& r : rows) {
        std::vector<uint8_t> b = r.bytes;
        if (r.type == 1)
            for (uint16_t v : {uint16_t(32767), uint16_t(-32767), uint16_t(16384), uint16_t(0)}) be16(b, v);
        if (r.type == 2)
            for (uint32_t i = 0; i < r.size; i++) be32(b, fbits(r.want[i]));
        if (r.type == 3)
            for (uint16_t v : {uint16_t(0x3C00), uint16_t(0xC000), uint16_t(0x3800), uint16_t(0x7BFF)}) be16(b, v);
        if (r.type == 5)
            for (uint16_t v : {uint16_t(300), uint16_t(-7)}) be16(b, v);
        if (r.type == 6) be32(b, 0x3FFu | 0x400u << 11 | 0x100u << 22);
        data.push_back(b);
    }
    for (size_t i = 0; i < std::size(rows); i++) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.name);
        // tc0 of each of the four corners from its own 16 bytes.
        const uint32_t at = VERTS + 0x80000u + 0x100u * uint32_t(i);
        for (uint32_t v = 0; v < 4; v++) kt::poke_bytes(LOCAL + at + 16 * v, data[i].data(), data[i].size());
        const target t = f32_target(uint32_t(i));
        scene sc = begin();
        sc.surface(t).clear(0).programs(vp_pass(), fp_tc0()).vertices(full_quad());
        sc.m(0x1740 + 4 * 8, r.type | r.size << 4 | 16u << 8).m(0x1680 + 4 * 8, at).draw(8, 0, 4);
        walk(sc);
        expect_image(target_image(t.offset), model([&](const rgba&) { return r.want; }), 1e-6f, r.name);
    }
}

// Inline vertices (method 0x1818) laid out by the array formats, and
// immediate vertices (the position's last component emits one): both draw
// their quads in their colours.
TEST_F(Programs, InlineAndImmediateVerticesDraw) {
    target t;
    t.w = t.h = 16;
    const std::vector<vertex> left = rect(16, 16, 0, 0, 8, 16, 0, {0.25f, 0.5f, 0.75f, 1});
    const std::vector<vertex> right = rect(16, 16, 8, 0, 16, 16, 0, {1, 0, 0.5f, 1});
    scene sc = begin();
    sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp_colour());
    // Inline: attributes 0 and 3 of four floats each, 32 bytes a vertex.
    std::vector<uint32_t> formats(16, 2), words;
    formats[0] = formats[3] = 2 | 4u << 4 | 32u << 8;
    sc.run(0x1740, formats);
    for (const vertex& v : left)
        for (float f : {v.x, v.y, v.z, v.w, v.col[0], v.col[1], v.col[2], v.col[3]}) words.push_back(fbits(f));
    sc.m(0x1808, 8);
    sc.stream().run(0, 0x1818, words, false);
    sc.m(0x1808, 0);
    // Immediate: colour (attribute 3) then position (attribute 0), four
    // floats each.
    sc.m(0x1808, 8);
    for (const vertex& v : right) {
        sc.run(0x1C30, {fbits(v.col[0]), fbits(v.col[1]), fbits(v.col[2]), fbits(v.col[3])});
        sc.run(0x1C00, {fbits(v.x), fbits(v.y), fbits(v.z), fbits(v.w)});
    }
    sc.m(0x1808, 0);
    walk(sc);
    image want(16, 16);
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 16; x++) want.at(x, y) = x < 8 ? left[0].col : right[0].col;
    expect_image(target_image(t.offset), want, 1.5f / 255, "inline and immediate");
}

}  // namespace
