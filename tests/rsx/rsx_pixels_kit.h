// Guest registers to pixels: command streams written with the kit's stream
// builder go through the FIFO walker, the register-file draw engine, the
// Metal engine and the Vulkan executor (lavapipe, validation on); the test
// reads the targets back and compares them with pixels it works out on its
// own (by hand or by the small reference model here), never with the
// executor's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../hle/gcm_fifo_kit.h"
#include "engine_hooks.h"
#include "metal_engine_fixture.h"
#include "mtl_vk_kit.h"
#include "platform/mtl_vk.h"
#include "rsx_prog.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_surface.h"

namespace px {

using rgba = std::array<float, 4>;

constexpr uint32_t LOCAL = 0xC0000000u;
// Local-memory places of the suite's data.
constexpr uint32_t COLOR0 = 0x00100000u;  // colour targets, 1 MiB apart
constexpr uint32_t ZETA = 0x00800000u;
constexpr uint32_t FPROG = 0x00900000u;   // fragment programs, 4 KiB apart
constexpr uint32_t VERTS = 0x00A00000u;   // vertex arrays, 64 KiB apart
constexpr uint32_t INDICES = 0x00B00000u;
constexpr uint32_t TEXTURES = 0x00C00000u;  // textures, 1 MiB apart

inline uint32_t fbits(float f) { return kt::fbits(f); }
inline float ffrom(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The half float of v, rounded to nearest (finite values in half range).
inline uint16_t half_of(float v) {
    uint32_t u = fbits(v);
    const uint32_t sign = (u >> 16) & 0x8000u;
    int e = int((u >> 23) & 0xFF) - 127 + 15;
    uint32_t m = u & 0x7FFFFFu;
    if (e <= 0) return uint16_t(sign);
    if (e >= 31) return uint16_t(sign | 0x7C00u);
    uint32_t h = sign | uint32_t(e) << 10 | m >> 13;
    if ((m & 0x1FFFu) > 0x1000u || ((m & 0x1FFFu) == 0x1000u && (h & 1))) h++;
    return uint16_t(h);
}
inline float from_half(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16, e = (h >> 10) & 0x1F, m = h & 0x3FF;
    if (e == 0) return (sign ? -1.0f : 1.0f) * std::ldexp(float(m), -24);
    if (e == 31) return ffrom(sign | 0x7F800000u | m << 13);
    return ffrom(sign | (e + 112) << 23 | m << 13);
}

// ---- the reference model --------------------------------------------------

// A w by h image of RGBA floats.
struct image {
    uint32_t w = 0, h = 0;
    std::vector<rgba> px;
    image() = default;
    image(uint32_t w_, uint32_t h_, rgba fill = {0, 0, 0, 0}) : w(w_), h(h_), px(size_t(w_) * h_, fill) {}
    rgba& at(uint32_t x, uint32_t y) { return px[size_t(y) * w + x]; }
    const rgba& at(uint32_t x, uint32_t y) const { return px[size_t(y) * w + x]; }
};

// A guest vertex: clip position and the attributes the suite's programs
// pass on (colour 0 and texture coordinate 0).
struct vertex {
    float x, y, z, w;
    rgba col;
    float s, t, r, q;
};

// Barycentric coverage of the pixel centre (px, py) of a w by h target by
// the triangle a, b, c in window coordinates (y down): weights in l[3].
inline bool covers(const float a[2], const float b[2], const float c[2], float px, float py, float l[3]) {
    const float area = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    if (area == 0) return false;
    l[0] = ((b[0] - px) * (c[1] - py) - (b[1] - py) * (c[0] - px)) / area;
    l[1] = ((c[0] - px) * (a[1] - py) - (c[1] - py) * (a[0] - px)) / area;
    l[2] = 1 - l[0] - l[1];
    return l[0] > 0 && l[1] > 0 && l[2] > 0;
}

// Window coordinates of clip (x, y) on a w by h target whose viewport
// covers it (y down).
inline void window(float w, float h, const vertex& v, float out[2]) {
    out[0] = (v.x / v.w * 0.5f + 0.5f) * w;
    out[1] = (0.5f - v.y / v.w * 0.5f) * h;
}

// An axis-aligned rectangle from pixel (x0, y0) to (x1, y1) as the four
// corners of a quad (clockwise on screen), at clip depth z with one colour.
inline std::vector<vertex> rect(uint32_t tw, uint32_t th, float x0, float y0, float x1, float y1, float z, rgba c,
                                float s0 = 0, float t0 = 0, float s1 = 1, float t1 = 1) {
    auto cx = [&](float x) { return x / float(tw) * 2 - 1; };
    auto cy = [&](float y) { return 1 - y / float(th) * 2; };
    return {{cx(x0), cy(y0), z, 1, c, s0, t0, 0, 1},
            {cx(x1), cy(y0), z, 1, c, s1, t0, 0, 1},
            {cx(x1), cy(y1), z, 1, c, s1, t1, 0, 1},
            {cx(x0), cy(y1), z, 1, c, s0, t1, 0, 1}};
}

// ---- guest programs --------------------------------------------------------

// mov o[out] <- v[in] (xyzw).
inline void vp_mov(kt::VpProg& p, uint32_t in, uint32_t out, bool last) {
    kt::vp_vec(p, RSX_UC_VP_VEC_MOV, out, 0xF, in, 0, kt::k_vp_in, 0, 0, last);
}
// mov o[out] <- c[index] (xyzw).
inline void vp_mov_const(kt::VpProg& p, uint32_t index, uint32_t out, bool last) {
    kt::vp_vec(p, RSX_UC_VP_VEC_MOV, out, 0xF, 0, index, kt::k_vp_const, 0, 0, last);
}

// The suite's vertex program: position, colour 0 and texture coordinate 0
// from attributes 0, 3 and 8.
inline kt::VpProg vp_pass() {
    kt::VpProg p;
    vp_mov(p, 0, 0, false);
    vp_mov(p, 3, 1, false);
    vp_mov(p, 8, 7, true);
    return p;
}

// A destination word for r<dst> (xyzw) with the end bit.
inline uint32_t fp_last(uint32_t op, uint32_t dst = 0, uint32_t extra = 0) {
    return kt::fp_w0(op, dst, extra | RSX_UC_FP_END);
}
inline uint32_t fp_in(uint32_t attr) { return RSX_UC_FP_INPUT(attr); }

// MOV r0 <- col0.
inline kt::FpProg fp_colour() {
    kt::FpProg p;
    p.op(fp_last(RSX_UC_FP_MOV) | fp_in(RSX_UC_FP_IN_COL0), kt::fp_input());
    return p;
}
// TEX r0 <- unit 0 at tc0.
inline kt::FpProg fp_texture(uint32_t op = RSX_UC_FP_TEX, uint32_t unit = 0) {
    kt::FpProg p;
    p.op(fp_last(op) | fp_in(RSX_UC_FP_IN_TC(0)) | RSX_UC_FP_TEX_UNIT(unit), kt::fp_input());
    return p;
}

// ---- the stream of one test ------------------------------------------------

// Surface formats of register 0x208.
enum : uint32_t {
    CF_X1R5G5B5_Z = 1,  // the X bit 0
    CF_X1R5G5B5_O = 2,  // the X bit 1
    CF_R5G6B5 = 3,
    CF_X8R8G8B8 = 5,
    CF_A8R8G8B8 = 8,
    CF_B8 = 9,
    CF_G8B8 = 10,
    CF_F16 = 11,
    CF_F32 = 12,
    CF_X32 = 13,
    ZF_Z16 = 1,
    ZF_Z24S8 = 2,
};

struct target {
    uint32_t w = 16, h = 16;
    uint32_t color = CF_A8R8G8B8, depth = ZF_Z24S8;
    uint32_t count = 1;           // colour targets, 1 to 4
    uint32_t offset = COLOR0;     // target k at offset + k MiB
    uint32_t zeta = ZETA;
    uint32_t antialias = 0;       // 0x208 bits 12-15
    uint32_t type = 1;            // 1 linear, 2 swizzled
    uint32_t bpp() const {
        switch (color) {
        case CF_B8: return 1;
        case CF_X1R5G5B5_Z: case CF_X1R5G5B5_O: case CF_R5G6B5: case CF_G8B8: return 2;
        case CF_F16: return 8;
        case CF_F32: return 16;
        default: return 4;
        }
    }
    uint32_t pitch() const { return std::max<uint32_t>(64, w * bpp() * (antialias >= 3 ? 2 : 1)); }
    uint32_t zbytes() const { return depth == ZF_Z16 ? 2 : 4; }
    uint32_t zpitch() const { return std::max<uint32_t>(64, w * zbytes() * (antialias >= 3 ? 2 : 1)); }
};

class scene {
public:
    explicit scene(kt::GcmStream s) : s_(s) {}
    kt::GcmStream& stream() { return s_; }
    scene& m(uint32_t method, uint32_t value) {
        s_.m(method, value);
        return *this;
    }
    scene& run(uint32_t method, const std::vector<uint32_t>& v) {
        s_.run(0, method, v);
        return *this;
    }
    scene& f(uint32_t method, float value) { return m(method, fbits(value)); }

    // Surface, viewport over it, scissor open.
    scene& surface(const target& t) {
        t_ = t;
        run(0x200, {t.w << 16, t.h << 16});
        m(0x208, t.color | t.depth << 5 | t.type << 8 | t.antialias << 12 |
                     (t.type == 2 ? (log2(t.w) << 16 | log2(t.h) << 24) : 0));
        static const uint32_t offs[4] = {0x210, 0x218, 0x288, 0x28C}, pitches[4] = {0x20C, 0x21C, 0x280, 0x284},
                              dmas[4] = {0x194, 0x18C, 0x1B4, 0x1B8};
        for (uint32_t k = 0; k < 4; k++) {
            m(dmas[k], 0xFEED0000u);
            m(offs[k], t.offset + k * 0x100000u);
            m(pitches[k], t.type == 2 ? 64 : t.pitch());
        }
        m(0x198, 0xFEED0000u).m(0x214, t.zeta).m(0x22C, t.zpitch());
        static const uint32_t targets[4] = {0x01, 0x13, 0x17, 0x1F};
        m(0x220, targets[t.count - 1]);
        run(0xA00, {t.w << 16, t.h << 16});
        run(0x8C0, {t.w << 16, t.h << 16});
        run(0xA20, {fbits(t.w / 2.0f), fbits(t.h / 2.0f), fbits(0.5f), 0});
        run(0xA30, {fbits(t.w / 2.0f), fbits(-(t.h / 2.0f)), fbits(0.5f), 0});
        return *this;
    }
    const target& surf() const { return t_; }

    // A colour and depth-stencil clear; mask 0xF3 clears everything.
    scene& clear(uint32_t argb, uint32_t zs = 0xFFFFFF00u, uint32_t mask = 0xF3) {
        return m(0x1D90, argb).m(0x1D8C, zs).m(0x1D94, mask);
    }

    // The vertex program at slot 0 and the fragment program in local
    // memory (its own 4 KiB, one per distinct program), shader control 0x40
    // (colours from the 32-bit registers) unless told.
    scene& programs(const kt::VpProg& vp, const kt::FpProg& fp, uint32_t control = 0x40) {
        m(0x1E9C, 0);
        for (size_t i = 0; i < vp.words.size(); i += 32)
            run(0xB80, std::vector<uint32_t>(vp.words.begin() + i, vp.words.begin() + std::min(i + 32, vp.words.size())));
        m(0x1EA0, 0);
        const uint32_t at = FPROG + 0x1000u * fp_slot_++;
        kt::poke_bytes(LOCAL + at, fp.data(), fp.size());
        m(0x8E4, at | 1).m(0x1D60, control);
        return *this;
    }

    // Vertex arrays from `verts`: position (attribute 0), colour (3) and
    // texture coordinate (8) as floats, in their own 64 KiB of local
    // memory; every other attribute off.
    scene& vertices(const std::vector<vertex>& verts) {
        const uint32_t at = VERTS + 0x10000u * vert_slot_++;
        for (size_t i = 0; i < verts.size(); i++) {
            const vertex& v = verts[i];
            const float words[12] = {v.x, v.y, v.z, v.w, v.col[0], v.col[1], v.col[2], v.col[3], v.s, v.t, v.r, v.q};
            for (int k = 0; k < 12; k++) kt::poke32(LOCAL + at + uint32_t(i) * 48 + 4 * k, fbits(words[k]));
        }
        std::vector<uint32_t> formats(16, 2), offsets(16, 0);
        formats[0] = 2 | 4u << 4 | 48u << 8;
        offsets[0] = at;
        formats[3] = 2 | 4u << 4 | 48u << 8;
        offsets[3] = at + 16;
        formats[8] = 2 | 4u << 4 | 48u << 8;
        offsets[8] = at + 32;
        run(0x1740, formats);
        run(0x1680, offsets);
        return *this;
    }

    // One batch of `count` vertices from `first`.
    scene& draw(uint32_t primitive, uint32_t first, uint32_t count) {
        m(0x1808, primitive);
        for (uint32_t done = 0; done < count; done += 256) {
            const uint32_t n = std::min<uint32_t>(256, count - done);
            m(0x1814, (n - 1) << 24 | (first + done));
        }
        return m(0x1808, 0);
    }
    // Quads of the vertex arrays, all of them.
    scene& quads(const std::vector<vertex>& verts) { return vertices(verts).draw(8, 0, uint32_t(verts.size())); }
    // A 16-bit (or 32-bit) index array in local memory and one indexed batch.
    scene& indexed(uint32_t primitive, const std::vector<uint32_t>& indices, bool is32 = false) {
        const uint32_t at = INDICES + 0x10000u * index_slot_++;
        for (size_t i = 0; i < indices.size(); i++) {
            if (is32) kt::poke32(LOCAL + at + 4 * uint32_t(i), indices[i]);
            else kt::poke16(LOCAL + at + 2 * uint32_t(i), uint16_t(indices[i]));
        }
        m(0x181C, at).m(0x1820, is32 ? 0 : 0x10);
        m(0x1808, primitive);
        m(0x1824, uint32_t(indices.size() - 1) << 24);
        return m(0x1808, 0);
    }

    // Texture unit u (fragment) or v (vertex, base 0x900) over local memory
    // at `offset`: format byte, size, levels, wrap codes, filters and remap.
    struct texture {
        uint32_t offset = TEXTURES, format = 0xA5, w = 4, h = 4, depth = 1, levels = 1, pitch = 16;
        uint32_t dimension = 2, cube = 0;
        uint32_t wrap_s = 3, wrap_t = 3, wrap_r = 3;
        uint32_t min = 1, mag = 1;  // 1 nearest, 2 linear; minifying 3 to 6 mipmapped
        uint32_t remap = 0xAAE4, address_extra = 0, control0_extra = 0, border = 0;
        uint32_t max_lod = 0x0F;  // whole levels
    };
    scene& tex(uint32_t unit, const texture& x, bool vertex = false) {
        const uint32_t base = vertex ? 0x900 + 32 * unit : 0x1A00 + 32 * unit;
        const uint32_t address = x.wrap_s | x.wrap_t << 8 | x.wrap_r << 16 | x.address_extra;
        const uint32_t control0 = 0x80000000u | (x.max_lod << 8) << 7 | x.control0_extra;
        run(base, {x.offset, 1 | x.cube << 2 | x.dimension << 4 | x.format << 8 | x.levels << 16, address, control0,
                   vertex ? x.pitch | x.depth << 20 : x.remap, x.min << 16 | x.mag << 24, x.w << 16 | x.h, x.border});
        if (!vertex) m(0x1840 + 4 * unit, x.depth << 20 | x.pitch);
        return *this;
    }

    void put() { s_.put(); }

private:
    static uint32_t log2(uint32_t v) {
        uint32_t r = 0;
        while ((1u << r) < v) r++;
        return r;
    }
    kt::GcmStream s_;
    target t_;
    uint32_t fp_slot_ = 0, vert_slot_ = 0, index_slot_ = 0;
};

// ---- the fixture --------------------------------------------------------

inline const rsx_engine_backend& engine() { return s_engine_backend; }

// Streams walked into whatever renders them, and images compared.
class Streams : public gcmkit::FifoTest {
protected:
    scene begin() { return scene(stream()); }
    // Walks what the scene wrote.
    void walk(scene& sc) {
        sc.put();
        pass();
    }
    // Every pixel of `got` within `tolerance` of `want` in the channels of
    // `mask` (bit 0 red); the first misses are named.
    static void expect_image(const image& got, const image& want, float tolerance, const std::string& what,
                             uint32_t mask = 0xF) {
        ASSERT_EQ(got.w, want.w) << what;
        ASSERT_EQ(got.h, want.h) << what;
        uint32_t misses = 0;
        for (uint32_t y = 0; y < want.h; y++)
            for (uint32_t x = 0; x < want.w; x++)
                for (int k = 0; k < 4; k++) {
                    if (!(mask >> k & 1)) continue;
                    const float g = got.at(x, y)[k], w = want.at(x, y)[k];
                    if (std::fabs(g - w) <= tolerance) continue;
                    if (misses++ < 6)
                        ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << "rgba"[k] << " is "
                                      << g << ", want " << w;
                }
        EXPECT_EQ(misses, 0u) << what << ": channels off";
    }
};

// The register-file engine over the Metal engine, headless.
class Pixels : public Streams {
protected:
    void SetUp() override {
        kt::mtl_use_vulkan();
        gcmkit::rec().keep = false;
        cellGcm_draw_engine_install(kt::draw_engine_hooks());
        FifoTest::SetUp();
        ASSERT_TRUE(mtl_vk_available());
        mtl_validation_reset();
        objs.make(true, k_present_w, k_present_h);
        rsx_draw_engine_set_backend(&engine());
        rsx_draw_engine_set_default(1);
        ASSERT_EQ(0, rsx_draw_engine_init(64, 64));
        up_ = true;
    }
    void TearDown() override {
        if (up_) rsx_draw_engine_shutdown();
        rsx_draw_engine_set_backend(nullptr);
        cellGcm_draw_engine_install(nullptr);
        objs.release();
        gcmkit::rec().keep = true;
        EXPECT_EQ(0u, mtl_validation_count()) << "Vulkan validation lines";
    }

    // The engine's colour surface at local `offset`, or null.
    static const eng_surface* surface_at(uint32_t offset) {
        for (uint32_t i = 0; i < eng_surface_count(); i++) {
            const eng_surface* e = eng_surface_rec(int(i));
            if (e->handle && e->location == 0 && e->offset == offset) return e;
        }
        return nullptr;
    }
    // The target at local `offset` as RGBA floats, read back after the
    // recorded frame has run (R32F: red, then 0, 0, 1); empty without one.
    static image target_image(uint32_t offset) {
        const eng_surface* e = surface_at(offset);
        if (!e) return {};
        const rsx_engine_backend& b = engine();
        b.submit_and_wait(b.user, ENG_SUBMIT_FLUSH);
        const uint32_t w = e->host_width, h = e->host_height;
        const uint32_t bpp = e->format == ENG_FMT_RGBA16F ? 8 : e->format == ENG_FMT_RGBA32F ? 16 : 4;
        std::vector<uint8_t> bytes(size_t(w) * h * bpp);
        b.readback(b.user, e->handle, 0, 0, w, h, bytes.data(), w * bpp);
        image out(w, h);
        for (size_t i = 0; i < size_t(w) * h; i++) {
            const uint8_t* p = &bytes[i * bpp];
            rgba& o = out.px[i];
            if (e->format == ENG_FMT_RGBA8) {
                for (int k = 0; k < 4; k++) o[k] = p[k] / 255.0f;
            } else if (e->format == ENG_FMT_RGBA16F) {
                for (int k = 0; k < 4; k++) {
                    uint16_t v;
                    std::memcpy(&v, p + 2 * k, 2);
                    o[k] = from_half(v);
                }
            } else if (e->format == ENG_FMT_RGBA32F) {
                std::memcpy(o.data(), p, 16);
            } else {
                std::memcpy(&o[0], p, 4);
                o[1] = o[2] = 0;
                o[3] = 1;
            }
        }
        return out;
    }
    // The depth buffer at local `offset`, as floats (w by h at host size).
    static std::vector<float> depth_values(uint32_t offset, uint32_t* w, uint32_t* h) {
        for (int i = 0;; i++) {
            const eng_zdepth* z = eng_zdepth_rec(i);
            if (!z) return {};
            if (!z->handle || z->location != 0 || z->offset != offset) continue;
            const rsx_engine_backend& b = engine();
            b.submit_and_wait(b.user, ENG_SUBMIT_FLUSH);
            *w = z->host_width;
            *h = z->host_height;
            std::vector<float> out(size_t(*w) * *h);
            if (b.depth_readback(b.user, z->handle, 0, 0, *w, *h, out.data(), *w * 4) != 0) return {};
            return out;
        }
    }
    // The image presented last (the offscreen BGRA8 target) as RGBA floats.
    image presented() {
        const std::vector<uint8_t> b = kt::mtl_read(objs.offscreen);
        image out(k_present_w, k_present_h);
        for (size_t i = 0; i < out.px.size(); i++)
            out.px[i] = {b[4 * i + 2] / 255.0f, b[4 * i + 1] / 255.0f, b[4 * i] / 255.0f, b[4 * i + 3] / 255.0f};
        return out;
    }

    kt::metal_engine_objects objs;
    static constexpr uint32_t k_present_w = 64, k_present_h = 64;

private:
    bool up_ = false;
};

// ---- the reference model's draws -------------------------------------------

using shader_fn = std::function<bool(uint32_t x, uint32_t y, const float l[3], const vertex* v[3], rgba* out)>;

// Each pixel of `want` whose centre a triangle of the list covers gets
// what `shade` makes of it (a false answer keeps the pixel); triangles in
// list order.
inline void model_triangles(image& want, const std::vector<vertex>& list, const shader_fn& shade) {
    for (size_t t = 0; t + 2 < list.size(); t += 3) {
        const vertex* v[3] = {&list[t], &list[t + 1], &list[t + 2]};
        float a[2], b[2], c[2];
        window(float(want.w), float(want.h), *v[0], a);
        window(float(want.w), float(want.h), *v[1], b);
        window(float(want.w), float(want.h), *v[2], c);
        for (uint32_t y = 0; y < want.h; y++)
            for (uint32_t x = 0; x < want.w; x++) {
                float l[3];
                if (!covers(a, b, c, x + 0.5f, y + 0.5f, l)) continue;
                rgba out = want.at(x, y);
                if (shade(x, y, l, v, &out)) want.at(x, y) = out;
            }
    }
}

// Quads (four corners each) as the two triangles (0, 1, 2) and (0, 2, 3).
inline std::vector<vertex> quad_triangles(const std::vector<vertex>& quads) {
    std::vector<vertex> list;
    for (size_t q = 0; q + 3 < quads.size(); q += 4)
        for (int k : {0, 1, 2, 0, 2, 3}) list.push_back(quads[q + k]);
    return list;
}

inline rgba lerp_colour(const float l[3], const vertex* v[3]) {
    rgba c;
    for (int k = 0; k < 4; k++) c[k] = l[0] * v[0]->col[k] + l[1] * v[1]->col[k] + l[2] * v[2]->col[k];
    return c;
}

// The vertex colour, clamped as the fragment program reads col0.
inline bool flat(uint32_t, uint32_t, const float l[3], const vertex* v[3], rgba* out) {
    rgba c = lerp_colour(l, v);
    for (float& k : c) k = std::clamp(k, 0.0f, 1.0f);
    *out = c;
    return true;
}

// The colour `c` as the guest packs it into 0xAARRGGBB.
inline uint32_t argb(rgba c) {
    auto b = [](float v) { return uint32_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
    return b(c[3]) << 24 | b(c[0]) << 16 | b(c[1]) << 8 | b(c[2]);
}
inline rgba of_argb(uint32_t v) {
    return {(v >> 16 & 0xFF) / 255.0f, (v >> 8 & 0xFF) / 255.0f, (v & 0xFF) / 255.0f, (v >> 24) / 255.0f};
}

}  // namespace px

namespace px {

// MOV r<dst> <- the constant (x, y, z, w), the last instruction when asked.
inline void fp_mov_const(kt::FpProg& p, uint32_t dst, rgba c, bool last) {
    p.op(kt::fp_w0(RSX_UC_FP_MOV, dst, last ? RSX_UC_FP_END : 0), kt::fp_const());
    p.cst(c[0], c[1], c[2], c[3]);
}
inline kt::FpProg fp_constant(rgba c) {
    kt::FpProg p;
    fp_mov_const(p, 0, c, true);
    return p;
}

// Vertex constants from slot `slot` on.
inline void vertex_constants(scene& sc, uint32_t slot, const std::vector<rgba>& rows) {
    for (size_t i = 0; i < rows.size(); i += 8) {
        std::vector<uint32_t> words = {slot + uint32_t(i)};
        for (size_t k = i; k < rows.size() && k < i + 8; k++)
            for (float v : rows[k]) words.push_back(fbits(v));
        sc.run(0x1EFC, words);
    }
}

}  // namespace px
