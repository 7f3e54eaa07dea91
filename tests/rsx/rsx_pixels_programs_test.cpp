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

class Programs : public Pixels {
protected:
    // `fp` over an 8x8 F32 target, tc0 as tc_at; control 0x40 unless told.
    image run(const kt::FpProg& fp, uint32_t control = 0x40,
              const std::function<void(scene&)>& more = nullptr) {
        target t;
        t.w = W;
        t.h = H;
        t.color = CF_F32;
        t.offset = COLOR0 + 0x100000u * slot_++;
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

}  // namespace
