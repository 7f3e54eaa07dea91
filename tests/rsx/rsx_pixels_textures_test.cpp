// Guest registers to pixels, the textures: mipmaps and their level of
// detail, linear and anisotropic filtering, every wrap mode, DXT1/3/5,
// swizzled, cube, 3D, depth-comparison and sRGB textures, surfaces read as
// textures (swizzled targets, depth written back to guest memory); each a
// command stream through the whole engine on lavapipe against texels
// worked out here.
#include "guest_rules.h"
#include "rsx_pixels_kit.h"

#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>

namespace {

using namespace px;
using kt::fp_input;

const rgba k_black = {0, 0, 0, 1};
constexpr float k_8bit = 1.5f / 255;

// Guest texels of A8R8G8B8 at `offset`: big-endian 0xAARRGGBB words.
void put_argb(uint32_t offset, const std::vector<rgba>& texels) {
    for (size_t i = 0; i < texels.size(); i++) kt::poke32(LOCAL + offset + 4 * uint32_t(i), argb(texels[i]));
}

// The colour of texel (x, y) of the suite's textures: every texel its own.
rgba texel_colour(uint32_t x, uint32_t y) {
    return {(x * 37 % 256) / 255.0f, (y * 53 % 256) / 255.0f, ((x + y) * 29 % 256) / 255.0f, 1};
}

class Textures : public Pixels {
protected:
    void SetUp() override {
        // Anisotropy applies to mipmapped, linearly minified samplers only;
        // it is read once, so every case of the binary runs with it.
        kt::set_switch("PS3_ANISO", "16");
        Pixels::SetUp();
    }
    // `quads` (tc0 the texture coordinate) drawn over a w by h RGBA8 target
    // through TEX on unit 0 (`fp` when given), the unit set as `tx`.
    image sample(const scene::texture& tx, const std::vector<vertex>& quads, uint32_t w, uint32_t h,
                 const kt::FpProg* fp = nullptr, uint32_t color = CF_A8R8G8B8) {
        target t;
        t.w = w;
        t.h = h;
        t.color = color;
        t.offset = COLOR0 + 0x100000u * slot_++;
        scene sc = begin();
        sc.surface(t).clear(0xFF000000).programs(vp_pass(), fp ? *fp : fp_texture()).tex(0, tx).quads(quads);
        walk(sc);
        return target_image(t.offset);
    }
    uint32_t slot_ = 0;
};

// A quad over pixels (x0, y0)-(x1, y1) of a w by h target, its texture
// coordinates s0..s1 across and t0..t1 down (r at every corner).
std::vector<vertex> textured(uint32_t w, uint32_t h, float x0, float y0, float x1, float y1, float s0, float t0,
                             float s1, float t1, float r = 0) {
    std::vector<vertex> q = rect(w, h, x0, y0, x1, y1, 0, k_black, s0, t0, s1, t1);
    for (vertex& v : q) v.r = r;
    return q;
}

// ---- levels and filters -------------------------------------------------------

// Five levels of a 16x16 texture, each one solid colour.
const rgba k_level[5] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {1, 0, 1, 1}};

scene::texture levels_texture() {
    uint32_t at = TEXTURES;
    for (uint32_t level = 0, side = 16; level < 5; level++, side /= 2) {
        put_argb(at, std::vector<rgba>(side * side, k_level[level]));
        at += 4 * side * side;
    }
    scene::texture tx;
    tx.format = 0x85;  // swizzled: the levels packed one after the other
    tx.w = tx.h = 16;
    tx.levels = 5;
    tx.pitch = 0;
    tx.min = 3;  // nearest within the nearest level
    return tx;
}

// The whole texture over squares of 16, 8, 4, 2 and 1 pixels: one texel a
// pixel is level 0, two level 1 and so on; the maximum level of detail
// (control 0 bits 7-18, in 1/256) clamps the choice.
TEST_F(Textures, MipmapsTakeTheLevelOfDetailOfTheirFootprint) {
    for (uint32_t max_lod : {0x0Fu, 0x01u}) {
        SCOPED_TRACE(max_lod);
        scene::texture tx = levels_texture();
        tx.max_lod = max_lod;
        std::vector<vertex> quads;
        const uint32_t size[5] = {16, 8, 4, 2, 1}, x0[5] = {0, 16, 24, 28, 30};
        for (int k = 0; k < 5; k++)
            for (const vertex& v : textured(32, 16, float(x0[k]), 0, float(x0[k] + size[k]), float(size[k]), 0, 0, 1, 1))
                quads.push_back(v);
        const image got = sample(tx, quads, 32, 16);
        image want(32, 16, k_black);
        for (int k = 0; k < 5; k++)
            for (uint32_t y = 0; y < size[k]; y++)
                for (uint32_t x = 0; x < size[k]; x++)
                    want.at(x0[k] + x, y) = k_level[std::min<uint32_t>(uint32_t(k), max_lod)];
        expect_image(got, want, k_8bit, "levels");
    }
}

// Squeezed 8:1 across (16 texels over 2 pixels, 16 over 16 down): without
// anisotropy the level of detail is log2 8 = 3, with 16x anisotropy the
// smaller footprint, 1 texel, keeps level 0. Trilinear filtering.
TEST_F(Textures, AnisotropyKeepsTheLevelOfTheSmallerFootprint) {
    scene::texture tx = levels_texture();
    tx.min = 6;
    tx.mag = 2;
    const image got = sample(tx, textured(16, 16, 0, 0, 2, 16, 0, 0, 1, 1), 16, 16);
    image want(16, 16, k_black);
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 2; x++) want.at(x, y) = k_level[0];
    expect_image(got, want, k_8bit, "anisotropic");
}

// A 2x2 texture magnified over 8x8 pixels: linear filtering weighs the four
// nearest texel centres (clamped to the edge), nearest takes one.
TEST_F(Textures, LinearAndNearestMagnification) {
    const std::vector<rgba> texels = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
    put_argb(TEXTURES, texels);
    for (uint32_t mag : {1u, 2u}) {
        SCOPED_TRACE(mag);
        scene::texture tx;
        tx.format = 0xA5;
        tx.w = tx.h = 2;
        tx.pitch = 8;
        tx.min = tx.mag = mag;
        const image got = sample(tx, textured(8, 8, 0, 0, 8, 8, 0, 0, 1, 1), 8, 8);
        image want(8, 8);
        for (uint32_t y = 0; y < 8; y++)
            for (uint32_t x = 0; x < 8; x++) {
                const float u = (x + 0.5f) / 8 * 2 - 0.5f, v = (y + 0.5f) / 8 * 2 - 0.5f;
                if (mag == 1) {
                    want.at(x, y) = texels[(y / 4) * 2 + x / 4];
                    continue;
                }
                const float cu = std::clamp(u, 0.0f, 1.0f), cv = std::clamp(v, 0.0f, 1.0f);
                for (int k = 0; k < 4; k++)
                    want.at(x, y)[k] = (texels[0][k] * (1 - cu) + texels[1][k] * cu) * (1 - cv) +
                                       (texels[2][k] * (1 - cu) + texels[3][k] * cu) * cv;
            }
        expect_image(got, want, 2.5f / 255, mag == 1 ? "nearest" : "linear");
    }
}

// ---- wrap modes -----------------------------------------------------------

using kt::guest_wrap;

// A 4x1 texture over 10 pixels, u from -0.75 to 1.75 (each pixel inside
// one texel), under wrap codes 1 to 8; the border is transparent black.
TEST_F(Textures, EveryWrapModeAddressesItsTexel) {
    const std::vector<rgba> texels = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
    put_argb(TEXTURES, texels);
    for (uint32_t code = 1; code <= 8; code++) {
        SCOPED_TRACE(code);
        scene::texture tx;
        tx.format = 0xA5;
        tx.w = 4;
        tx.h = 1;
        tx.pitch = 16;
        tx.wrap_s = code;
        const image got = sample(tx, textured(10, 1, 0, 0, 10, 1, -0.75f, 0.5f, 1.75f, 0.5f), 10, 1);
        image want(10, 1);
        for (uint32_t x = 0; x < 10; x++) {
            const int i = guest_wrap(code, -0.75 + 0.25 * (x + 0.5));
            want.at(x, 0) = i < 0 ? rgba{0, 0, 0, 0} : texels[size_t(i)];
        }
        expect_image(got, want, k_8bit, "wrap");
    }
}

// ---- compressed, swizzled, cube, 3D -------------------------------------------

// One DXT colour endpoint pair and indices, decoded as the format says.
void decode_colours(const uint8_t* b, bool four_colour_only, rgba out[16], bool* has_transparent) {
    auto c565 = [](uint16_t v) {
        return rgba{((v >> 11) & 31) * 255 / 31 / 255.0f, ((v >> 5) & 63) * 255 / 63 / 255.0f,
                    (v & 31) * 255 / 31 / 255.0f, 1};
    };
    const uint16_t c0 = uint16_t(b[0] | b[1] << 8), c1 = uint16_t(b[2] | b[3] << 8);
    rgba p[4] = {c565(c0), c565(c1), {}, {}};
    const bool four = four_colour_only || c0 > c1;
    for (int k = 0; k < 3; k++) {
        p[2][k] = four ? (2 * p[0][k] + p[1][k]) / 3 : (p[0][k] + p[1][k]) / 2;
        p[3][k] = four ? (p[0][k] + 2 * p[1][k]) / 3 : 0;
    }
    p[2][3] = 1;
    p[3][3] = four ? 1 : 0;
    *has_transparent = !four;
    const uint32_t idx = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    for (int i = 0; i < 16; i++) out[i] = p[(idx >> (2 * i)) & 3];
}

// The 16 texels of a DXT1 (8 bytes), DXT3 or DXT5 (16 bytes) block.
void decode_block(uint32_t format, const uint8_t* b, rgba out[16]) {
    bool transparent;
    decode_colours(format == 0x86 ? b : b + 8, format != 0x86, out, &transparent);
    if (format == 0x87)
        for (int i = 0; i < 16; i++) out[i][3] = ((b[i / 2] >> (4 * (i & 1))) & 15) / 15.0f;
    if (format == 0x88) {
        const float a0 = b[0] / 255.0f, a1 = b[1] / 255.0f;
        float a[8] = {a0, a1};
        for (int k = 1; k < 7; k++)
            a[k + 1] = b[0] > b[1] ? ((7 - k) * a0 + k * a1) / 7 : k < 5 ? ((5 - k) * a0 + k * a1) / 5 : k == 5 ? 0 : 1;
        uint64_t bits = 0;
        for (int k = 0; k < 6; k++) bits |= uint64_t(b[2 + k]) << (8 * k);
        for (int i = 0; i < 16; i++) out[i][3] = a[(bits >> (3 * i)) & 7];
    }
}

// An 8x8 image compressed by stb_dxt into each format, sampled nearest one
// texel a pixel: the pixels are the blocks' own decode.
TEST_F(Textures, DxtBlocksSampleAsTheirDecode) {
    uint8_t rgba8[64 * 4];
    for (uint32_t i = 0; i < 64; i++) {
        const rgba c = texel_colour(i % 8 * 9, i / 8 * 5);
        for (int k = 0; k < 3; k++) rgba8[4 * i + k] = uint8_t(c[k] * 255);
        rgba8[4 * i + 3] = uint8_t(i * 4);
    }
    for (uint32_t format : {0x86u, 0x87u, 0x88u}) {
        SCOPED_TRACE(format);
        const uint32_t block_bytes = format == 0x86 ? 8 : 16;
        std::vector<uint8_t> blocks;
        for (uint32_t by = 0; by < 2; by++)
            for (uint32_t bx = 0; bx < 2; bx++) {
                uint8_t src[64], out[16];
                for (uint32_t y = 0; y < 4; y++)
                    std::memcpy(src + 16 * y, rgba8 + 4 * ((by * 4 + y) * 8 + bx * 4), 16);
                stb_compress_dxt_block(out, src, format != 0x86, STB_DXT_HIGHQUAL);
                if (format == 0x87) {
                    // Explicit alpha: 4 bits a texel.
                    uint8_t alpha[8];
                    for (int i = 0; i < 16; i += 2) alpha[i / 2] = uint8_t(src[4 * i + 3] >> 4 | (src[4 * i + 7] >> 4) << 4);
                    std::memcpy(out, alpha, 8);
                }
                blocks.insert(blocks.end(), out, out + block_bytes);
            }
        kt::poke_bytes(LOCAL + TEXTURES, blocks.data(), blocks.size());
        scene::texture tx;
        tx.format = format;
        tx.w = tx.h = 8;
        tx.pitch = 0;
        const image got = sample(tx, textured(8, 8, 0, 0, 8, 8, 0, 0, 1, 1), 8, 8);
        image want(8, 8);
        for (uint32_t b = 0; b < 4; b++) {
            rgba texels[16];
            decode_block(format, blocks.data() + b * block_bytes, texels);
            for (int i = 0; i < 16; i++) want.at((b % 2) * 4 + i % 4, (b / 2) * 4 + i / 4) = texels[i];
        }
        expect_image(got, want, 2.5f / 255, "DXT");
    }
}

// An 8x4 swizzled texture: texel (x, y) at its interleaved index.
TEST_F(Textures, SwizzledTexelsLieAtTheirInterleavedIndex) {
    std::vector<rgba> texels(32);
    for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 8; x++) texels[kt::interleaved(x, y, 3, 2)] = texel_colour(x, y);
    put_argb(TEXTURES, texels);
    scene::texture tx;
    tx.format = 0x85;
    tx.w = 8;
    tx.h = 4;
    tx.pitch = 0;
    const image got = sample(tx, textured(8, 4, 0, 0, 8, 4, 0, 0, 1, 1), 8, 4);
    image want(8, 4);
    for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 8; x++) want.at(x, y) = texel_colour(x, y);
    expect_image(got, want, k_8bit, "swizzled");
}

// A cube of six solid 4x4 faces (+x, -x, +y, -y, +z, -z, each 128 bytes
// apart) read at the six axis directions.
TEST_F(Textures, CubeFacesAreReadAtTheirAxes) {
    const rgba faces[6] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}};
    for (uint32_t f = 0; f < 6; f++) put_argb(TEXTURES + 128 * f, std::vector<rgba>(16, faces[f]));
    const float dirs[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    std::vector<vertex> quads;
    for (uint32_t f = 0; f < 6; f++)
        for (vertex v : rect(6, 1, float(f), 0, float(f + 1), 1, 0, k_black)) {
            v.s = dirs[f][0], v.t = dirs[f][1], v.r = dirs[f][2];
            quads.push_back(v);
        }
    scene::texture tx;
    tx.format = 0x85;
    tx.w = tx.h = 4;
    tx.pitch = 0;
    tx.cube = 1;
    const image got = sample(tx, quads, 6, 1);
    image want(6, 1);
    for (uint32_t f = 0; f < 6; f++) want.at(f, 0) = faces[f];
    expect_image(got, want, k_8bit, "cube");
}

// A linear 2x2x2 volume: each pixel reads the texel whose centre its
// (s, t, r) names.
TEST_F(Textures, VolumeTexelsAreReadAtTheirCentres) {
    std::vector<rgba> texels;
    for (uint32_t z = 0; z < 2; z++)
        for (uint32_t y = 0; y < 2; y++)
            for (uint32_t x = 0; x < 2; x++) texels.push_back(texel_colour(x + 4 * z, y + 8 * z));
    put_argb(TEXTURES, texels);
    std::vector<vertex> quads;
    for (uint32_t i = 0; i < 8; i++)
        for (vertex v : rect(8, 1, float(i), 0, float(i + 1), 1, 0, k_black)) {
            v.s = 0.25f + 0.5f * (i & 1), v.t = 0.25f + 0.5f * (i >> 1 & 1), v.r = 0.25f + 0.5f * (i >> 2);
            quads.push_back(v);
        }
    scene::texture tx;
    tx.format = 0xA5;
    tx.w = tx.h = 2;
    tx.depth = 2;
    tx.pitch = 8;
    tx.dimension = 3;
    const image got = sample(tx, quads, 8, 1);
    image want(8, 1);
    for (uint32_t i = 0; i < 8; i++) want.at(i, 0) = texels[i];
    expect_image(got, want, k_8bit, "volume");
}

// ---- depth comparison, sRGB ---------------------------------------------------

// A 4x1 depth texture (24-bit depths, big-endian, stencil byte below)
// compared with tc0's r under function 1: 1 where the stored depth is below
// r (the texel on the left of the comparison), else 0.
TEST_F(Textures, DepthComparisonComparesTheCoordinatesDepth) {
    const float depth[4] = {0.1f, 0.4f, 0.6f, 0.9f};
    for (uint32_t i = 0; i < 4; i++)
        kt::poke32(LOCAL + TEXTURES + 4 * i, uint32_t(std::lround(depth[i] * 16777215)) << 8);
    scene::texture tx;
    tx.format = 0xB0;  // 0x90 (24-bit depth), linear
    tx.w = 4;
    tx.h = 1;
    tx.pitch = 16;
    tx.address_extra = 1u << 28;  // compare function 1
    std::vector<vertex> quads;
    for (uint32_t i = 0; i < 8; i++)  // two pixels a texel, r 0.25 then 0.75
        for (vertex v : textured(8, 1, float(i), 0, float(i + 1), 1, (i / 2 + 0.5f) / 4, 0.5f, (i / 2 + 0.5f) / 4,
                                 0.5f, i % 2 ? 0.75f : 0.25f))
            quads.push_back(v);
    const image got = sample(tx, quads, 8, 1);
    image want(8, 1);
    for (uint32_t i = 0; i < 8; i++) {
        const float r = i % 2 ? 0.75f : 0.25f;
        const float c = depth[i / 2] < r ? 1.0f : 0.0f;
        want.at(i, 0) = {c, c, c, c};
    }
    expect_image(got, want, k_8bit, "comparison");
}

// sRGB decoding of the channels of the gamma field (address bits 20-23:
// red, green, blue; alpha stays linear).
TEST_F(Textures, SrgbTexelsAreDecodedToLinear) {
    const std::vector<rgba> texels = {{0.2f, 0.5f, 0.8f, 0.5f}, {0.04f, 0.0f, 1.0f, 0.25f}};
    put_argb(TEXTURES, texels);
    scene::texture tx;
    tx.format = 0xA5;
    tx.w = 2;
    tx.h = 1;
    tx.pitch = 8;
    tx.address_extra = 0x7u << 20;
    const image got = sample(tx, textured(2, 1, 0, 0, 2, 1, 0, 0.5f, 1, 0.5f), 2, 1, nullptr, CF_F32);
    image want(2, 1);
    auto linear = [](float c) { return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f; };
    for (uint32_t x = 0; x < 2; x++) {
        const rgba q = of_argb(argb(texels[x]));  // the stored bytes
        want.at(x, 0) = {linear(q[0]), linear(q[1]), linear(q[2]), q[3]};
    }
    expect_image(got, want, 1e-3f, "sRGB");
}

}  // namespace
