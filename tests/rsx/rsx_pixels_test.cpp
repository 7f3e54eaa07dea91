// Guest registers to pixels, the surfaces and raster state: each case a
// command stream through the FIFO walker and the whole engine on lavapipe
// with validation on, against pixels worked out here.
#include "rsx_pixels_kit.h"

namespace {

using namespace px;

const rgba k_red = {1, 0, 0, 1}, k_green = {0, 1, 0, 1}, k_blue = {0, 0, 1, 1}, k_black = {0, 0, 0, 1};
constexpr float k_8bit = 1.5f / 255;  // an 8-bit channel, to a rounding either way

// A triangle over the middle of a cleared target: the covered pixel
// centres take its interpolated colour, the rest the clear.
TEST_F(Pixels, ATriangleCoversItsPixelCentresWithItsInterpolatedColour) {
    target t;
    scene sc = begin();
    sc.surface(t).clear(0xFF102030).programs(vp_pass(), fp_colour());
    const std::vector<vertex> tri = {{-0.75f, -0.75f, 0, 1, {1, 0, 0, 1}, 0, 0, 0, 1},
                                     {0.8f, -0.6f, 0, 1, {0, 1, 0, 1}, 0, 0, 0, 1},
                                     {0.1f, 0.9f, 0, 1, {0, 0, 1, 1}, 0, 0, 0, 1}};
    sc.vertices(tri).draw(5, 0, 3);
    walk(sc);
    image want(t.w, t.h, of_argb(0xFF102030));
    model_triangles(want, tri, flat);
    expect_image(target_image(t.offset), want, 2.5f / 255, "triangle");
}

// ---- stencil ----------------------------------------------------------------

enum : uint32_t {
    SOP_ZERO = 0, SOP_KEEP = 0x1E00, SOP_REPLACE = 0x1E01, SOP_INCR = 0x1E02, SOP_DECR = 0x1E03,
    SOP_INVERT = 0x150A, SOP_INCR_WRAP = 0x8507, SOP_DECR_WRAP = 0x8508,
};

uint8_t stencil_op(uint32_t op, uint8_t s, uint8_t ref) {
    switch (op) {
    case SOP_ZERO: return 0;
    case SOP_REPLACE: return ref;
    case SOP_INCR: return s == 255 ? 255 : uint8_t(s + 1);
    case SOP_DECR: return s == 0 ? 0 : uint8_t(s - 1);
    case SOP_INVERT: return uint8_t(~s);
    case SOP_INCR_WRAP: return uint8_t(s + 1);
    case SOP_DECR_WRAP: return uint8_t(s - 1);
    default: return s;
    }
}

// Compare function 0x200 + f (never, less, equal, lequal, greater,
// notequal, gequal, always) of ref against the stored value.
bool compare(uint32_t func, uint32_t a, uint32_t b) {
    switch (func & 7) {
    case 0: return false;
    case 1: return a < b;
    case 2: return a == b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a != b;
    case 6: return a >= b;
    default: return true;
    }
}

// The stencil is cleared to s0; a rectangle over (4, 4)-(12, 12) runs the
// case's test and operations (its depth test against a cleared 1.0 fails
// at clip depth 1, passes at 0); then every pixel whose stencil equals each
// value v of `probe` is painted by a full-target draw under EQUAL v. The
// colours show where the stencil holds what the model says.
struct stencil_case {
    const char* name;
    uint32_t func, ref, fail, zfail, zpass;
    float z;  // 1: the depth test fails
    uint8_t s0 = 5, func_mask = 0xFF, write_mask = 0xFF;
};

TEST_F(Pixels, StencilOperationsAndFunctions) {
    const stencil_case cases[] = {
        {"keep", 0x207, 9, SOP_ZERO, SOP_ZERO, SOP_KEEP, 0},
        {"zero", 0x207, 9, SOP_KEEP, SOP_KEEP, SOP_ZERO, 0},
        {"replace", 0x207, 9, SOP_KEEP, SOP_KEEP, SOP_REPLACE, 0},
        {"incr at 255", 0x207, 0, SOP_KEEP, SOP_KEEP, SOP_INCR, 0, 255},
        {"decr at 0", 0x207, 0, SOP_KEEP, SOP_KEEP, SOP_DECR, 0, 0},
        {"invert", 0x207, 0, SOP_KEEP, SOP_KEEP, SOP_INVERT, 0},
        {"incr wrap", 0x207, 0, SOP_KEEP, SOP_KEEP, SOP_INCR_WRAP, 0, 255},
        {"decr wrap", 0x207, 0, SOP_KEEP, SOP_KEEP, SOP_DECR_WRAP, 0, 0},
        {"fail op", 0x200, 9, SOP_REPLACE, SOP_ZERO, SOP_ZERO, 0},
        {"depth fail op", 0x207, 9, SOP_ZERO, SOP_REPLACE, SOP_ZERO, 1},
        {"write mask", 0x207, 0xFF, SOP_KEEP, SOP_KEEP, SOP_REPLACE, 0, 0x05, 0xFF, 0x0F},
        {"less", 0x201, 4, SOP_ZERO, SOP_KEEP, SOP_REPLACE, 0},
        {"less fails", 0x201, 6, SOP_ZERO, SOP_KEEP, SOP_REPLACE, 0},
        {"equal", 0x202, 5, SOP_ZERO, SOP_KEEP, SOP_INCR, 0},
        {"lequal", 0x203, 5, SOP_ZERO, SOP_KEEP, SOP_INCR, 0},
        {"greater", 0x204, 5, SOP_ZERO, SOP_KEEP, SOP_INCR, 0},
        {"notequal", 0x205, 5, SOP_ZERO, SOP_KEEP, SOP_INCR, 0},
        {"gequal", 0x206, 6, SOP_ZERO, SOP_KEEP, SOP_INCR, 0},
        {"func mask", 0x202, 0x15, SOP_ZERO, SOP_KEEP, SOP_INCR, 0, 0x25, 0x0F},
    };
    target t;
    for (const stencil_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The model: the stencil inside and outside the rectangle.
        const bool test = compare(c.func, c.ref & c.func_mask, c.s0 & c.func_mask);
        const bool zpass = c.z < 1;
        const uint32_t op = !test ? c.fail : !zpass ? c.zfail : c.zpass;
        const uint8_t written = stencil_op(op, c.s0, uint8_t(c.ref));
        const uint8_t inside = uint8_t((written & c.write_mask) | (c.s0 & ~c.write_mask));
        scene sc = begin();
        sc.surface(t).clear(0xFF000000, 0xFFFFFF00u | c.s0).programs(vp_pass(), fp_colour());
        sc.m(0xA74, 1).m(0xA6C, 0x201).m(0xA70, 0);
        sc.m(0x328, 1).m(0x330, c.func).m(0x334, c.ref).m(0x338, c.func_mask).m(0x32C, c.write_mask);
        sc.m(0x33C, c.fail).m(0x340, c.zfail).m(0x344, c.zpass);
        std::vector<vertex> r = rect(t.w, t.h, 4, 4, 12, 12, c.z, k_red);
        sc.quads(r);
        // Probes: green where the stencil is `inside`, blue where it is s0.
        sc.m(0xA74, 0).m(0x330, 0x202).m(0x338, 0xFF).m(0x32C, 0).m(0x344, SOP_KEEP);
        sc.m(0x334, inside).quads(rect(t.w, t.h, 0, 0, 16, 16, 0, k_green));
        if (inside != c.s0) sc.m(0x334, c.s0).quads(rect(t.w, t.h, 0, 0, 16, 16, 0, k_blue));
        walk(sc);
        image want(t.w, t.h, k_black);
        for (uint32_t y = 0; y < t.h; y++)
            for (uint32_t x = 0; x < t.w; x++) {
                const bool in = x >= 4 && x < 12 && y >= 4 && y < 12;
                want.at(x, y) = in || inside == c.s0 ? k_green : k_blue;
            }
        expect_image(target_image(t.offset), want, k_8bit, c.name);
    }
}

// ---- cull and winding ----------------------------------------------------

// Two triangles, left counter-clockwise and right clockwise on screen
// (in the guest's y-up clip space), under each cull face and front face;
// 0x408 culls both. A point drawn after them is never culled.
TEST_F(Pixels, CullFacesAgainstTheFrontFaceWinding) {
    const struct {
        uint32_t cull, face, front;
    } rows[] = {{0, 0x405, 0x901}, {1, 0x405, 0x901}, {1, 0x404, 0x901}, {1, 0x405, 0x900},
                {1, 0x404, 0x900}, {1, 0x408, 0x901}, {1, 0x408, 0x900}};
    target t;
    // Left half: counter-clockwise; right half: clockwise.
    const std::vector<vertex> tris = {
        {-1, -1, 0, 1, k_red, 0, 0, 0, 1}, {0, -1, 0, 1, k_red, 0, 0, 0, 1}, {-1, 1, 0, 1, k_red, 0, 0, 0, 1},
        {0.1f, -1, 0, 1, k_green, 0, 0, 0, 1}, {0.1f, 1, 0, 1, k_green, 0, 0, 0, 1}, {1, -1, 0, 1, k_green, 0, 0, 0, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "cull " << r.cull << " face 0x" << std::hex << r.face << " front 0x"
                                        << r.front);
        scene sc = begin();
        sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp_colour());
        sc.m(0x183C, r.cull).m(0x1830, r.face).m(0x1834, r.front);
        sc.vertices(tris).draw(5, 0, 6);
        // A one-pixel point at pixel (14, 1), outside both triangles.
        sc.vertices({{14.5f / 8 - 1, 1 - 1.5f / 8, 0, 1, k_blue, 0, 0, 0, 1}}).draw(1, 0, 1);
        walk(sc);
        image want(t.w, t.h, k_black);
        want.at(14, 1) = k_blue;
        model_triangles(want, tris, [&](uint32_t, uint32_t, const float l[3], const vertex* v[3], rgba* out) {
            float a[2], b[2], c[2];
            window(float(t.w), float(t.h), *v[0], a);
            window(float(t.w), float(t.h), *v[1], b);
            window(float(t.w), float(t.h), *v[2], c);
            // Counter-clockwise in y-up clip space is clockwise in y-down
            // window space: a negative area there.
            const bool ccw = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]) < 0;
            const bool front = ccw == (r.front == 0x901);
            if (r.cull && (r.face == 0x408 || (r.face == 0x404) == front)) return false;
            return flat(0, 0, l, v, out);
        });
        expect_image(target_image(t.offset), want, k_8bit, "cull");
    }
}

// ---- polygon offset -------------------------------------------------------

// A second rectangle at the depth of the first passes LESS only when its
// offset pulls it nearer: units of the depth format's resolution, and a
// factor times the slope of a tilted one.
TEST_F(Pixels, PolygonOffsetMovesTheSecondDrawAgainstTheFirst) {
    const struct {
        const char* name;
        uint32_t enable;
        float factor, units;
        bool tilted, second_wins;
    } rows[] = {
        {"off", 0, 0, 0, false, false},
        {"units nearer", 1, 0, -200, false, true},
        {"units farther", 1, 0, 200, false, false},
        {"factor nearer on a slope", 1, -4, 0, true, true},
        {"factor farther on a slope", 1, 4, 0, true, false},
    };
    target t;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        scene sc = begin();
        sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp_colour());
        sc.m(0xA74, 1).m(0xA6C, 0x201).m(0xA70, 1);
        std::vector<vertex> first = rect(t.w, t.h, 2, 2, 14, 14, 0, k_red);
        if (r.tilted)
            for (vertex& v : first) v.z = v.x * 0.5f;  // depth 0.25 to 0.75 across
        std::vector<vertex> second = first;
        for (vertex& v : second) v.col = k_green;
        sc.quads(first);
        sc.m(0x1838, r.enable).f(0xA60, r.factor).f(0xA64, r.units).quads(second);
        walk(sc);
        image want(t.w, t.h, k_black);
        for (uint32_t y = 2; y < 14; y++)
            for (uint32_t x = 2; x < 14; x++) want.at(x, y) = r.second_wins ? k_green : k_red;
        expect_image(target_image(t.offset), want, k_8bit, r.name);
    }
}

// A shadow map's draw: colour writes off, depth written with an offset,
// whose clamp (|units| / (2^24 - 1) with no factor) bounds the move.
TEST_F(Pixels, ADepthOnlyDrawWithAnOffsetWritesItsClampedDepth) {
    target t;
    scene sc = begin();
    sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp_colour());
    sc.m(0xA74, 1).m(0xA6C, 0x207).m(0xA70, 1).m(0x324, 0);
    sc.m(0x1838, 1).f(0xA60, 0).f(0xA64, 1000).quads(rect(t.w, t.h, 0, 0, 16, 16, 0, k_red));
    walk(sc);
    uint32_t w = 0, h = 0;
    const std::vector<float> z = depth_values(t.zeta, &w, &h);
    ASSERT_EQ(z.size(), size_t(w) * h);
    const float clamp = 1000 / 16777215.0f;
    EXPECT_GT(z[0], 0.5f);
    EXPECT_LE(z[0] - 0.5f, clamp + std::ldexp(1.0f, -23));
    expect_image(target_image(t.offset), image(t.w, t.h, k_black), 0, "no colour written");
}

// ---- four targets ----------------------------------------------------------

// The 32-bit file exports targets A to D from r0, r2, r3 and r4; targets B
// to D take their channel masks from 0x370 (a nibble each: alpha, red,
// green, blue from bit 0), A from 0x324.
TEST_F(Pixels, FourTargetsTakeR0R2R3AndR4UnderTheirMasks) {
    const rgba colours[4] = {{1, 0, 0, 1}, {0, 1, 0, 0.5f}, {0, 0, 1, 1}, {0.25f, 0.5f, 0.75f, 1}};
    kt::FpProg fp;
    const uint32_t regs[4] = {0, 2, 3, 4};
    for (int k = 0; k < 4; k++) fp_mov_const(fp, regs[k], colours[k], k == 3);
    const struct {
        uint32_t mrt_mask;
        uint32_t channels[4];  // written channels of each target, bit 0 red
    } rows[] = {{0xFFF0, {0xF, 0xF, 0xF, 0xF}}, {0x0000, {0xF, 0, 0, 0}}, {0x1840, {0xF, 0x2, 0x4, 0x8}}};
    target t;
    t.count = 4;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "0x370 = 0x" << std::hex << r.mrt_mask);
        scene sc = begin();
        sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp).m(0x370, r.mrt_mask);
        sc.quads(rect(t.w, t.h, 0, 0, 8, 16, 0, k_black));
        walk(sc);
        for (uint32_t k = 0; k < 4; k++) {
            image want(t.w, t.h, k_black);
            for (uint32_t y = 0; y < t.h; y++)
                for (uint32_t x = 0; x < 8; x++)
                    for (int ch = 0; ch < 4; ch++)
                        if (r.channels[k] >> ch & 1) want.at(x, y)[ch] = colours[k][ch];
            expect_image(target_image(t.offset + k * 0x100000u), want, k_8bit, "target " + std::to_string(k));
        }
    }
}

// ---- colour and depth formats ---------------------------------------------

// Each colour format holds what the program exports to its own precision:
// R5G6B5 to 5, 6 and 5 bits, X8R8G8B8 its colour (the X byte is not a
// channel), the float formats values outside [0, 1], X32 red alone.
TEST_F(Pixels, ColourFormatsHoldTheExportToTheirPrecision) {
    const struct {
        const char* name;
        uint32_t format;
        rgba colour;
        float tolerance;
        uint32_t channels;
    } rows[] = {
        {"A8R8G8B8", CF_A8R8G8B8, {0.25f, 0.5f, 0.75f, 0.5f}, k_8bit, 0xF},
        {"X8R8G8B8", CF_X8R8G8B8, {0.25f, 0.5f, 0.75f, 0.5f}, k_8bit, 0x7},
        {"R5G6B5", CF_R5G6B5, {0.25f, 0.5f, 0.75f, 1}, 0.5f / 31 + k_8bit, 0x7},
        {"F16", CF_F16, {2.5f, -1.5f, 0.125f, 1000}, 0, 0xF},
        {"F32", CF_F32, {1e6f, -3.25f, 1.0f / 3, 0.5f}, 0, 0xF},
        {"X32", CF_X32, {-7.5f, 0, 0, 1}, 0, 0x1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        target t;
        t.color = r.format;
        t.offset = COLOR0 + 0x100000u * uint32_t(&r - rows);  // a surface of its own
        scene sc = begin();
        sc.surface(t).clear(0).programs(vp_pass(), fp_constant(r.colour)).quads(rect(t.w, t.h, 0, 0, 16, 8, 0, k_black));
        walk(sc);
        image want(t.w, t.h, {0, 0, 0, 0});
        if (r.format == CF_X32)
            for (rgba& p : want.px) p = {0, 0, 0, 1};
        for (uint32_t y = 0; y < 8; y++)
            for (uint32_t x = 0; x < t.w; x++) want.at(x, y) = r.colour;
        expect_image(target_image(t.offset), want, r.tolerance, r.name, r.channels);
    }
}

// Depth is cleared in the format's own encoding (Z16: v / 65535; Z24S8:
// (v >> 8) / 16777215) and a LESS test against it passes nearer draws only.
TEST_F(Pixels, DepthFormatsClearAndTestInTheirEncoding) {
    const struct {
        const char* name;
        uint32_t format, clear;
        float cleared;
    } rows[] = {{"Z16", ZF_Z16, 0x4000, 0x4000 / 65535.0f}, {"Z24S8", ZF_Z24S8, 0x400000u << 8, 0x400000 / 16777215.0f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        target t;
        t.depth = r.format;
        t.zeta = ZETA + 0x100000u * uint32_t(&r - rows);
        scene sc = begin();
        sc.surface(t).clear(0xFF000000, r.clear).programs(vp_pass(), fp_colour());
        sc.m(0xA74, 1).m(0xA6C, 0x201).m(0xA70, 1);
        // Clip depths -0.6 and -0.4 are window depths 0.2 and 0.3.
        sc.quads(rect(t.w, t.h, 0, 0, 8, 16, -0.6f, k_green));
        sc.quads(rect(t.w, t.h, 8, 0, 16, 16, -0.4f, k_red));
        walk(sc);
        image want(t.w, t.h, k_black);
        for (uint32_t y = 0; y < t.h; y++)
            for (uint32_t x = 0; x < 8; x++) want.at(x, y) = k_green;
        expect_image(target_image(t.offset), want, k_8bit, r.name);
        uint32_t w = 0, h = 0;
        const std::vector<float> z = depth_values(t.zeta, &w, &h);
        ASSERT_EQ(z.size(), size_t(w) * h);
        EXPECT_NEAR(z[0], 0.2f, 1e-6) << "a written depth";
        EXPECT_NEAR(z[15], r.cleared, 1e-6) << "the cleared depth where the draw failed";
    }
}

// ---- the surface kept when a new one is rejected ---------------------------

// A surface wider than the shared depth target (256 here) is drawn; then a
// clip too wide to be a surface keeps that target while the format
// register says F16 and no depth buffer can be made: the draw still lands
// on the kept target, through a pipeline of its format and a depth target
// that covers it.
TEST_F(Pixels, ARejectedSurfaceDrawsOnTheKeptTargetInItsFormat) {
    target t;
    t.w = 320;
    t.h = 8;
    scene sc = begin();
    sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp_colour()).quads(rect(t.w, t.h, 0, 0, 160, 8, 0, k_red));
    target wide = t;
    wide.w = 9000;
    wide.color = CF_F16;
    sc.surface(wide).quads(rect(t.w, t.h, -1e4f, -10, 1e4f, 10, 0, k_green));
    walk(sc);
    image want(t.w, t.h, k_green);
    expect_image(target_image(t.offset), want, k_8bit, "kept target");
}

// ---- points ---------------------------------------------------------------

// Points take the size of register 0x1EE0 unless the program writes output
// 6, whose x is then the size: squares of that many pixels round each.
TEST_F(Pixels, PointsTakeTheRegisterSizeOrTheProgramsOutput) {
    const struct {
        const char* name;
        float reg, written;  // written 0: the program writes none
    } rows[] = {{"register", 4, 0}, {"register unset is 1", 0, 0}, {"program", 1, 6}};
    target t;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kt::VpProg vp;
        vp_mov(vp, 0, 0, false);
        vp_mov(vp, 3, 1, r.written == 0);
        if (r.written) vp_mov_const(vp, 0, 6, true);
        scene sc = begin();
        sc.surface(t).clear(0xFF000000).programs(vp, fp_colour()).f(0x1EE0, r.reg);
        if (r.written) vertex_constants(sc, 0, {{r.written, 0, 0, 1}});
        // Near window positions (4, 4) and (11, 10): pixel corners for an
        // even size, centres for an odd one.
        const float size = r.written ? r.written : r.reg > 0 ? r.reg : 1;
        const float half = std::fmod(size, 2.0f) == 1 ? 0.5f : 0.0f;
        const float centres[2][2] = {{4 + half, 4 + half}, {11 + half, 10 + half}};
        std::vector<vertex> pts;
        for (const float* c : centres) pts.push_back({c[0] / 8 - 1, 1 - c[1] / 8, 0, 1, k_green, 0, 0, 0, 1});
        sc.vertices(pts).draw(1, 0, 2);
        walk(sc);
        image want(t.w, t.h, k_black);
        for (const float* c : centres)
            for (uint32_t y = 0; y < t.h; y++)
                for (uint32_t x = 0; x < t.w; x++)
                    if (std::fabs(x + 0.5f - c[0]) < size / 2 && std::fabs(y + 0.5f - c[1]) < size / 2)
                        want.at(x, y) = k_green;
        expect_image(target_image(t.offset), want, k_8bit, r.name);
    }
}

// ---- surfaces read back ---------------------------------------------------

// A swizzled 16x8 target drawn (two colours, left and right), then read as
// the swizzled texture of its address by a second draw into a linear
// target: the second shows what the first drew.
TEST_F(Pixels, ASwizzledTargetIsReadAsTheSwizzledTextureAtItsAddress) {
    target swz;
    swz.w = 16;
    swz.h = 8;
    swz.type = 2;
    target plain;
    plain.w = 16;
    plain.h = 8;
    plain.offset = COLOR0 + 0x400000u;
    scene sc = begin();
    sc.surface(swz).clear(0xFF000000).programs(vp_pass(), fp_colour());
    sc.quads(rect(16, 8, 0, 0, 8, 8, 0, k_red));
    sc.quads(rect(16, 8, 8, 0, 16, 8, 0, k_blue));
    scene::texture tx;
    tx.offset = swz.offset;
    tx.format = 0x85;
    tx.w = 16;
    tx.h = 8;
    tx.pitch = 0;
    sc.surface(plain).clear(0xFF00FF00).programs(vp_pass(), fp_texture()).tex(0, tx);
    sc.quads(rect(16, 8, 0, 0, 16, 8, 0, k_black));
    walk(sc);
    image want(16, 8);
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 16; x++) want.at(x, y) = x < 8 ? k_red : k_blue;
    expect_image(target_image(plain.offset), want, k_8bit, "swizzled target read back");
}

// Multisampled surfaces keep their samples as pixels: antialias mode 3
// doubles the width, mode 4 both sides, and the draw covers the samples'
// grid.
TEST_F(Pixels, MultisampledSurfacesHoldTheirSamplesAsPixels) {
    for (uint32_t mode : {3u, 4u}) {
        SCOPED_TRACE(mode);
        target t;
        t.w = t.h = 8;
        t.antialias = mode;
        t.offset = COLOR0 + 0x100000u * mode;
        t.zeta = ZETA + 0x100000u * mode;
        const std::vector<vertex> tri = {{-0.9f, -0.8f, 0, 1, k_green, 0, 0, 0, 1},
                                         {0.7f, -0.9f, 0, 1, k_green, 0, 0, 0, 1},
                                         {-0.2f, 0.85f, 0, 1, k_green, 0, 0, 0, 1}};
        scene sc = begin();
        sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp_colour()).vertices(tri).draw(5, 0, 3);
        walk(sc);
        image want(mode >= 3 ? 16 : 8, mode >= 4 ? 16 : 8, k_black);
        model_triangles(want, tri, flat);
        expect_image(target_image(t.offset), want, k_8bit, "samples");
    }
}

// A depth buffer drawn at 0.3 over its cleared 1.0 is written back to
// guest memory as big-endian 24-bit depths, each above the stencil the GPU
// holds there (0x5A drawn, 0x33 cleared), when a draw reads its address as
// a texture of another layout (D8R8G8B8: the bytes as alpha forced to one,
// red, green, blue).
TEST_F(Pixels, DepthIsWrittenBackToGuestMemoryWhenReadAsATexture) {
    target t;
    scene sc = begin();
    sc.surface(t).clear(0xFF000000, 0xFFFFFF33u).programs(vp_pass(), fp_colour());
    sc.m(0xA74, 1).m(0xA6C, 0x207).m(0xA70, 1);
    sc.m(0x328, 1).m(0x330, 0x207).m(0x334, 0x5A).m(0x338, 0xFF).m(0x32C, 0xFF);
    sc.m(0x33C, SOP_KEEP).m(0x340, SOP_KEEP).m(0x344, SOP_REPLACE);
    sc.quads(rect(16, 16, 0, 0, 8, 16, -0.4f, k_red));  // window depth 0.3
    sc.m(0x328, 0);
    target reader = t;
    reader.offset = COLOR0 + 0x400000u;
    reader.zeta = ZETA + 0x400000u;
    scene::texture tx;
    tx.offset = t.zeta;
    tx.format = 0xBE;  // 0x9E, linear
    tx.w = tx.h = 16;
    tx.pitch = t.zpitch();
    sc.surface(reader).clear(0xFF000000).m(0xA74, 0).programs(vp_pass(), fp_texture()).tex(0, tx);
    sc.quads(rect(16, 16, 0, 0, 16, 16, 0, k_black, 0, 0, 1, 1));
    walk(sc);
    const uint32_t near = uint32_t(0.3 * 16777215 + 0.5);
    EXPECT_EQ(kt::peek32(LOCAL + t.zeta), near << 8 | 0x5A) << "a drawn depth in guest memory";
    EXPECT_EQ(kt::peek32(LOCAL + t.zeta + 15 * 4), 0xFFFFFF33u) << "the cleared depth in guest memory";
    image want(16, 16);
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 16; x++) {
            const uint32_t v = x < 8 ? near : 0xFFFFFF;
            want.at(x, y) = {(v >> 8 & 0xFF) / 255.0f, (v & 0xFF) / 255.0f, (x < 8 ? 0x5A : 0x33) / 255.0f, 1};
        }
    expect_image(target_image(reader.offset), want, k_8bit, "depth read as a texture");
}

// A 32x8 surface of each narrow colour format is written back to guest
// memory in its own pixels (big-endian) when the 2D engine reads it as a
// 32-pixel blit source: red, blue and the green clear as the format packs
// them, and the bytes after pitch x height keep their guard pattern.
TEST_F(Pixels, NarrowSurfacesAreWrittenBackInTheirOwnPixels) {
    const struct {
        const char* name;
        uint32_t format, red, blue, green;
    } rows[] = {
        {"R5G6B5", CF_R5G6B5, 0xF800, 0x001F, 0x07E0},
        {"X1R5G5B5 X 0", CF_X1R5G5B5_Z, 0x7C00, 0x001F, 0x03E0},
        {"X1R5G5B5 X 1", CF_X1R5G5B5_O, 0xFC00, 0x801F, 0x83E0},
        {"G8B8", CF_G8B8, 0x0000, 0x00FF, 0xFF00},
        {"B8", CF_B8, 0x00, 0xFF, 0x00},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        target t;
        t.w = 64;
        t.h = 8;
        t.color = r.format;
        t.offset = COLOR0 + 0x100000u * uint32_t(&r - rows);  // a surface of its own
        const uint32_t bpp = t.bpp(), pitch = t.w * bpp, bytes = pitch * t.h, guard = 512;
        ASSERT_EQ(pitch, t.pitch());
        for (uint32_t i = 0; i < bytes + guard; i += 4) kt::poke32(LOCAL + t.offset + i, 0xA5C3A5C3u);
        scene sc = begin();
        sc.surface(t).clear(0xFF00FF00).programs(vp_pass(), fp_colour());
        sc.quads(rect(t.w, t.h, 0, 0, 32, 4, 0, k_red));
        sc.quads(rect(t.w, t.h, 32, 0, 64, 4, 0, k_blue));
        walk(sc);
        rsx_draw_engine_guest_read(0, t.offset, pitch, t.w, t.h);
        uint32_t misses = 0;
        for (uint32_t y = 0; y < t.h; y++)
            for (uint32_t x = 0; x < t.w; x++) {
                const uint32_t want = y >= 4 ? r.green : x < 32 ? r.red : r.blue;
                const uint32_t at = LOCAL + t.offset + y * pitch + bpp * x;
                const uint32_t got = bpp == 1 ? kt::peek_bytes(at, 1)[0] & 0xFFu : kt::peek16(at);
                if (got != want && misses++ < 6)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is 0x" << std::hex << got << ", want 0x" << want;
            }
        EXPECT_EQ(0u, misses) << "pixels off";
        for (uint32_t i = 0; i < guard; i += 4)
            ASSERT_EQ(0xA5C3A5C3u, kt::peek32(LOCAL + t.offset + bytes + i)) << "guard byte " << i << " past the surface";
    }
}

// A guest viewport far past the device's limits draws within them: the
// full-target quad still covers the target.
TEST_F(Pixels, AViewportPastTheDeviceLimitsStillDraws) {
    target t;
    scene sc = begin();
    sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp_colour());
    sc.run(0x200, {60000u << 16, 60000u << 16});  // a clip far larger than any viewport the device takes
    sc.quads(rect(16, 16, 0, 0, 16, 16, 0, k_green));
    walk(sc);
    expect_image(target_image(t.offset), image(16, 16, k_green), k_8bit, "huge viewport");
}

}  // namespace
