// Texture layouts, mip chains, swizzled offsets, per-format decoding, the
// remap selectors and the two masks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/rsx/rsx_texture.h"

namespace {

TEST(RsxTextureLayout, Table) {
    // Inputs come first, then what the layout must report. In the first row 100 texels of 4 bytes
    // make a 400-byte row, and 64 rows make 25600 bytes.
    struct row {
        uint32_t format, width, height, pitch;
        uint32_t swizzled, compressed, row_pitch, rows, size, host_row;
    } rows[] = {
        {0x85, 100, 64, 0, 0, 0, 400, 64, 400 * 64, 400},        // not a power of two: linear
        {0x85, 64, 64, 0, 1, 0, 256, 64, 256 * 64, 256},
        {0x85 | 0x20, 64, 4, 512, 0, 0, 512, 4, 2048, 256},      // the given pitch is larger
        {0x85 | 0x20, 64, 4, 128, 0, 0, 256, 4, 1024, 256},      // smaller: the packed pitch
        {0x85, 64, 4, 512, 1, 0, 256, 4, 1024, 256},             // pitch ignored without the flag
        {0x86, 10, 6, 0, 0, 1, 24, 2, 48, 24},
        {0x86 | 0x20, 10, 6, 64, 0, 1, 64, 2, 128, 24},
        {0x88, 16, 16, 0, 0, 1, 64, 4, 256, 64},
        {0x82 | 0x40, 8, 8, 0, 1, 0, 16, 8, 128, 32},            // the unnormalised flag is masked
        {0x81, 3, 3, 0, 0, 0, 3, 3, 9, 3},
        {0x9B, 2, 2, 0, 1, 0, 32, 2, 64, 32},
    };
    for (const row& r : rows) {
        rsx_tex_layout l;
        rsx_texture_layout_pitched(r.format, r.width, r.height, r.pitch, &l);
        // Bits 0x20 and 0x40 are flags and not part of the format, so 0x85 | 0x20 has to come back
        // as plain 0x85.
        EXPECT_EQ(l.format, r.format & 0x9F) << std::hex << r.format;
        EXPECT_EQ(l.swizzled, r.swizzled) << std::hex << r.format << " " << std::dec << r.width;
        EXPECT_EQ(l.compressed, r.compressed) << std::hex << r.format;
        EXPECT_EQ(l.row_pitch, r.row_pitch) << std::hex << r.format << " pitch " << std::dec << r.pitch;
        EXPECT_EQ(l.rows, r.rows) << std::hex << r.format;
        EXPECT_EQ(l.size, r.size) << std::hex << r.format;
        // The host row is tightly packed and ignores the guest pitch: 64 texels of 0x85 stay 256
        // bytes under a 512-byte pitch. It can also be wider than the guest row, as 8 texels of
        // 0x82 take 16 guest bytes but 32 host bytes.
        EXPECT_EQ(l.host_row_bytes, r.host_row) << std::hex << r.format;
    }
    rsx_tex_layout l;
    // A 10x6 level is cut into 4x4 blocks, rounded up to 3 across and 2 down, so a row is 3 x 8 =
    // 24 bytes and the level 48. The per-texel sizes are 0 here, so buffers for such a level must
    // be sized from the blocks.
    rsx_texture_layout(0x86, 10, 6, &l);
    EXPECT_EQ(l.block_bytes, 8u);
    EXPECT_EQ(l.bytes_per_texel, 0u);
    EXPECT_EQ(l.host_bytes_per_texel, 0u);
    EXPECT_EQ(l.tex_class, 3u);
}

TEST(RsxTextureLayout, MipChainAndCubeStride) {
    rsx_tex_level chain[RSX_TEX_MAX_LEVELS];
    // 14 levels are asked for, but the chain ends at 1x1, which an 8x2 level reaches after four.
    ASSERT_EQ(rsx_texture_mip_chain(0x85, 8, 2, 14, 0, chain), 4u);
    // Width, height and byte offset. An offset is the sum of the levels before it at 4 bytes a
    // texel: 8x2 takes 64, 4x1 takes 16 and 2x1 takes 8, giving 64, 80 and 88. The height halves
    // to 1 and then stays there.
    const uint32_t want[4][3] = {{8, 2, 0}, {4, 1, 64}, {2, 1, 80}, {1, 1, 88}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(chain[i].width, want[i][0]);
        EXPECT_EQ(chain[i].height, want[i][1]);
        EXPECT_EQ(chain[i].offset, want[i][2]);
    }
    // A level count of 0 still yields the base level, while a zero width or a null output yields
    // no levels at all.
    EXPECT_EQ(rsx_texture_mip_chain(0x85, 8, 2, 0, 0, chain), 1u);
    EXPECT_EQ(rsx_texture_mip_chain(0x85, 0, 2, 3, 0, chain), 0u);
    EXPECT_EQ(rsx_texture_mip_chain(0x85, 8, 2, 3, 0, nullptr), 0u);
    // 92 bytes of chain round up to 128.
    EXPECT_EQ(rsx_texture_cube_face_stride(0x85, 8, 2, 14, 0), 128u);
    // One 16x16 level is 16 x 16 x 4 = 1024 bytes, which the rounding leaves as it is.
    EXPECT_EQ(rsx_texture_cube_face_stride(0x85, 16, 16, 1, 0), 1024u);
    EXPECT_EQ(rsx_texture_cube_face_stride(0x85, 0, 16, 1, 0), 0u);
}

// Bit by bit, as the layout describes it: the shorter axis interleaved,
// then the rest of the longer one.
uint32_t ref2d(uint32_t x, uint32_t y, uint32_t a, uint32_t b) {
    // An axis of one texel has 0 as its sole coordinate, so the OR is simply the other coordinate.
    if (a == 0 || b == 0) return x | y;
    uint32_t out = 0, bit = 0;
    const uint32_t m = a < b ? a : b;
    for (uint32_t k = 0; k < m; k++) {
        out |= ((x >> k) & 1) << bit++;
        out |= ((y >> k) & 1) << bit++;
    }
    // At most one of these two loops runs, because m equals the smaller exponent. The leftover
    // bits of the longer axis go above the interleaved ones in plain order.
    for (uint32_t k = m; k < a; k++) out |= ((x >> k) & 1) << bit++;
    for (uint32_t k = m; k < b; k++) out |= ((y >> k) & 1) << bit++;
    return out;
}

uint32_t ref3d(uint32_t x, uint32_t y, uint32_t z, uint32_t a, uint32_t b, uint32_t c) {
    uint32_t out = 0, bit = 0;
    // An axis drops out once its bits are used up and the remaining ones go on interleaving, so
    // three unequal axes need no separate tail loops.
    for (uint32_t k = 0; k < 32; k++) {
        if (k < a) out |= ((x >> k) & 1) << bit++;
        if (k < b) out |= ((y >> k) & 1) << bit++;
        if (k < c) out |= ((z >> k) & 1) << bit++;
    }
    return out;
}

// In an 8x2 level the offset bits from the bottom are x0, y0, x1, x2. For x = 3 and y = 1 that is
// 1 + 2 + 4 = 7.
TEST(RsxSwizzle, KnownOffset) { EXPECT_EQ(rsx_swizzle_offset(3, 1, 3, 1), 7u); }

TEST(RsxSwizzle, TwoDimensionsAgainstBitByBit) {
    // The exponents run to 11, so the levels go from 1x1 to 2048x2048 in every pairing, including
    // long thin ones in both directions.
    for (uint32_t a = 0; a <= 11; a++)
        for (uint32_t b = 0; b <= 11; b++) {
            const uint32_t w = 1u << a, h = 1u << b;
            // Every texel of small levels; a sampled lattice plus the edges of large ones.
            const uint32_t sx = w <= 64 ? 1 : w / 61 + 1, sy = h <= 64 ? 1 : h / 59 + 1;
            // The step is clamped so that the last row is visited too. With h = 128 the step is 3:
            // y runs 0, 3, ... 126, then jumps to 127 because 129 is outside, and the next step
            // ends the loop. The x loop works the same way.
            for (uint32_t y = 0; y < h; y = y + sy < h || y == h - 1 ? y + sy : h - 1)
                for (uint32_t x = 0; x < w; x = x + sx < w || x == w - 1 ? x + sx : w - 1)
                    ASSERT_EQ(rsx_swizzle_offset(x, y, a, b), ref2d(x, y, a, b))
                        << x << "," << y << " in 2^" << a << " x 2^" << b;
        }
}

TEST(RsxSwizzle, ThreeDimensionsAgainstBitByBit) {
    for (uint32_t a = 0; a <= 6; a++)
        for (uint32_t b = 0; b <= 6; b++)
            for (uint32_t c = 0; c <= 6; c++) {
                const uint32_t w = 1u << a, h = 1u << b, dpt = 1u << c;
                // Levels above 4096 texels are sampled at every seventh x and y to bound the run
                // time. An axis of 4 texels or fewer is then tested at coordinate 0 alone, and the
                // smaller levels cover it in full.
                const uint32_t step = (w * h * dpt > 4096) ? 7 : 1;
                for (uint32_t z = 0; z < dpt; z += (c > 3 ? 5 : 1))
                    for (uint32_t y = 0; y < h; y += step)
                        for (uint32_t x = 0; x < w; x += step)
                            ASSERT_EQ(rsx_swizzle_offset_3d(x, y, z, a, b, c), ref3d(x, y, z, a, b, c))
                                << x << "," << y << "," << z << " in " << a << "," << b << "," << c;
            }
    // With all exponents 0 no coordinate bit is taken, so even coordinates outside the level give
    // offset 0.
    EXPECT_EQ(rsx_swizzle_offset_3d(5, 6, 7, 0, 0, 0), 0u);
}

TEST(RsxSwizzle, Log2Ceil) {
    // Exact powers keep their exponent and anything above rounds up: 1024 gives 10, 1025 gives 11.
    // Zero is defined as 0, and the top bit alone must give 31 without overflowing.
    const uint32_t cases[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10}, {1025, 11},
                                 {0x80000000u, 31}};
    for (auto& c : cases) EXPECT_EQ(rsx_log2_ceil(c[0]), c[1]) << c[0];
}

// One texel of a 1x1 linear level.
std::vector<uint8_t> decode_one(uint32_t format, std::vector<uint8_t> guest, int keep = 0) {
    rsx_tex_layout l;
    // 1x1 is a power of two on both axes, so the 0x20 flag is what makes the level linear.
    rsx_texture_layout(format | 0x20, 1, 1, &l);
    // The 0xCC fill makes a byte the decoder failed to write show up in the comparison. The buffer
    // has at least one byte even if the layout reports no host texel size.
    std::vector<uint8_t> out(l.host_bytes_per_texel ? l.host_bytes_per_texel : 1, 0xCC);
    rsx_texture_decode(out.data(), (uint32_t)out.size(), guest.data(), 1, 1, &l, keep);
    return out;
}

// The bits are copied in the host's own byte order, which is how a decoded float is stored.
std::vector<uint8_t> float_bytes(float f) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &f, 4);
    return b;
}

// Each value computed by hand from the widening formulas: a 5-bit 16 is
// (16 x 2156535) >> 18 = 131, 31 gives 255, 1 gives 8; a 6-bit 32 is
// (32 x 4244475) >> 20 = 129.
TEST(RsxTextureDecode, OneTexelPerFormat) {
    using B = std::vector<uint8_t>;
    struct row {
        // Guest bytes are big-endian. For 0x82, C0 1F is 0xC01F: the top bit is alpha, the next
        // five bits are 16 for red, green is 0 and the low five are 31 for blue. For 0x90 the low
        // byte 0x12 does not count, so the upper 24 bits, all set, give exactly 1.0.
        uint32_t format;
        B guest, host;
    } rows[] = {
        {0x82, {0xC0, 0x1F}, {131, 0, 255, 255}},        // A1 R16 G0 B31
        {0x82, {0x04, 0x01}, {8, 0, 8, 0}},              // A0 R1 G0 B1
        {0x9D, {0x40, 0x00}, {131, 0, 0, 255}},
        {0x83, {0x12, 0x3F}, {34, 51, 255, 17}},         // A1 R2 G3 B15
        {0x84, {0x84, 0x1F}, {131, 129, 255, 255}},      // R16 G32 B31
        {0x97, {0x80, 0x03}, {131, 0, 8, 255}},          // R16 G0 B1 A1
        {0x85, {0x11, 0x22, 0x33, 0x44}, {0x22, 0x33, 0x44, 0x11}},
        {0x9E, {0x11, 0x22, 0x33, 0x44}, {0x22, 0x33, 0x44, 255}},
        {0x90, {0xFF, 0xFF, 0xFF, 0x12}, float_bytes(1.0f)},
        {0x9C, {1, 2, 3, 4}, {4, 3, 2, 1}},
        {0x92, {1, 2}, {2, 1}},
        {0x94, {1, 2}, {2, 1}},
        {0x95, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {0x9F, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {0x9A, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 4, 3, 6, 5, 8, 7}},
        {0x9B, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13}},
        {0x8B, {1, 2}, {1, 2}},
        {0x81, {0x5A}, {0x5A}},
    };
    for (const row& r : rows) EXPECT_EQ(decode_one(r.format, r.guest), r.host) << std::hex << r.format;
    // With keep set the guest's order survives, whereas the table's 0x85 row moves the leading
    // alpha byte to the end.
    EXPECT_EQ(decode_one(0x85, {0x11, 0x22, 0x33, 0x44}, 1), (B{0x11, 0x22, 0x33, 0x44}));
}

TEST(RsxTextureDecode, SwizzledAndPitchedLevelsLandInRowOrder) {
    // A 4x2 swizzled 0x85 level: the guest texel of (x, y) holds x + 16y in
    // its alpha byte.
    std::vector<uint8_t> guest(32, 0), host(4 * 2 * 20, 0xEE);
    for (uint32_t y = 0; y < 2; y++)
        for (uint32_t x = 0; x < 4; x++) guest[4 * rsx_swizzle_offset(x, y, 2, 1)] = (uint8_t)(x + 16 * y);
    rsx_tex_layout l;
    rsx_texture_layout(0x85, 4, 2, &l);
    // The guest bytes were placed by swizzled offset, so the checks below mean something only if
    // the layout is swizzled as well.
    ASSERT_EQ(l.swizzled, 1u);
    rsx_texture_decode(host.data(), 20, guest.data(), 4, 2, &l, 0);
    for (uint32_t y = 0; y < 2; y++)
        for (uint32_t x = 0; x < 4; x++) EXPECT_EQ(host[y * 20 + 4 * x + 3], x + 16 * y) << x << "," << y;
    EXPECT_EQ(host[16], 0xEE);  // the destination pitch's padding is left alone

    // A pitched 0x82 level of 2x2 with a 16-byte pitch.
    std::vector<uint8_t> g2(32, 0), h2(16, 0);
    // 0x80 is the high byte of a big-endian texel, so only the alpha bit is set. The two marked
    // texels are (0, 0) and (1, 1), the second being 16 + 2 bytes into the guest level.
    g2[0] = 0x80;
    g2[16 + 2] = 0x80;
    rsx_texture_layout_pitched(0x82 | 0x20, 2, 2, 16, &l);
    rsx_texture_decode(h2.data(), 8, g2.data(), 2, 2, &l, 0);
    // The host pitch is 8, so the alpha of (x, y) sits at 8y + 4x + 3: byte 3 for (0, 0), 7 for
    // (1, 0) and 15 for (1, 1).
    EXPECT_EQ(h2[3], 255);
    EXPECT_EQ(h2[7], 0);
    EXPECT_EQ(h2[12 + 3], 255);

    // Compressed rows are copied with their pitch.
    std::vector<uint8_t> g3(128), h3(64, 0);
    // Every guest byte holds its own offset, so a host byte tells where it was copied from.
    for (size_t i = 0; i < g3.size(); i++) g3[i] = (uint8_t)i;
    rsx_texture_layout_pitched(0x86 | 0x20, 8, 8, 64, &l);
    rsx_texture_decode(h3.data(), 16, g3.data(), 8, 8, &l, 0);
    EXPECT_EQ(h3[0], 0);
    // Two 8-byte blocks make a 16-byte host row. Host byte 16 therefore begins the second block
    // row, found at guest offset 64, and byte 31 comes from 64 + 15 = 79.
    EXPECT_EQ(h3[16], 64);
    EXPECT_EQ(h3[31], 79);
}

// Swizzled 0x85 levels of every shape against texel-by-texel reference
// decoding through the bit-by-bit offset.
TEST(RsxTextureDecode, SwizzledArgbMatchesTheReference) {
    const uint32_t sizes[][2] = {{1, 1}, {2, 2}, {4, 1}, {1, 8}, {4, 2}, {2, 4}, {8, 2},
                                 {16, 16}, {64, 4}, {4, 64}, {256, 2}, {2, 256}};
    for (auto& sz : sizes)
        for (int keep = 0; keep <= 1; keep++) {
            const uint32_t w = sz[0], h = sz[1], a = rsx_log2_ceil(w), b = rsx_log2_ceil(h);
            std::vector<uint8_t> guest(4 * w * h);
            // 37 is odd, so any 256 consecutive bytes are all different and a texel taken from a
            // nearby wrong offset is noticed.
            for (size_t i = 0; i < guest.size(); i++) guest[i] = (uint8_t)(i * 37 + 11);
            // The 8 spare bytes per row are zero in both buffers, so comparing whole buffers also
            // catches writes into the padding.
            const uint32_t pitch = 4 * w + 8;
            std::vector<uint8_t> host(pitch * h, 0), want(pitch * h, 0);
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++) {
                    const uint8_t* t = &guest[4 * ref2d(x, y, a, b)];
                    uint8_t* o = &want[y * pitch + 4 * x];
                    const uint8_t rgba[4] = {t[1], t[2], t[3], t[0]};
                    memcpy(o, keep ? t : rgba, 4);
                }
            rsx_tex_layout l;
            rsx_texture_layout(0x85, w, h, &l);
            ASSERT_EQ(l.swizzled, 1u);
            rsx_texture_decode(host.data(), pitch, guest.data(), w, h, &l, keep);
            EXPECT_EQ(host, want) << w << "x" << h << " keep " << keep;
        }
}

TEST(RsxTextureDecode, ArgbIsRgbaSwitch) {
    KT_NEEDS_FRESH_PROCESS("TEX_RGBA");
    kt::set_switch("TEX_RGBA", "1");
    EXPECT_EQ(rsx_texture_argb_is_rgba(), 1);
    // The switch acts through the keep argument: its value 1 is handed to the decoder, which then
    // leaves the four bytes in guest order.
    EXPECT_EQ(decode_one(0x85, {1, 2, 3, 4}, rsx_texture_argb_is_rgba()), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(RsxTextureDecode, ArgbIsRgbaUnset) {
    KT_NEEDS_FRESH_PROCESS("TEX_RGBA");
    kt::set_switch("TEX_RGBA", nullptr);
    EXPECT_EQ(rsx_texture_argb_is_rgba(), 0);
}

TEST(RsxTextureRemap, Selectors) {
    // The low byte of remap holds four 2-bit selectors and the next byte four 2-bit operations,
    // lowest bits first. Selector 0 maps to component 3, and 1, 2, 3 map to 0, 1, 2. So 0x1B, read
    // from the bottom as 3, 2, 1, 0, gives {2, 1, 0, 3}. Results 4 and 5 are constant zero and
    // one.
    struct row {
        uint32_t remap, format;
        uint8_t sel[4];
    } rows[] = {
        {0, 0x85, {3, 0, 1, 2}},       // the identity
        {0xAAE4, 0x85, {3, 0, 1, 2}},
        {0, 0x81, {5, 0, 0, 0}},       // one channel: alpha one
        {0, 0x8B, {1, 0, 1, 0}},
        {0x001B, 0x85, {4, 4, 4, 4}},  // operation 0: zero
        {0x551B, 0x85, {5, 5, 5, 5}},  // operation 1: one
        {0xFF1B, 0x85, {2, 1, 0, 3}},  // reversed selectors
        {0xAA44, 0x95, {0, 0, 0, 0}},  // 0x44 -> 0x55
        {0xAAE4, 0x95, {1, 0, 1, 0}},  // 0xE4 -> 0x66 below 0x10000
        {0x1AAE4, 0x95, {1, 0, 0, 0}}, // 0xE4 -> 0x56 above
    };
    for (const row& r : rows) {
        uint8_t s[4];
        rsx_texture_component_remap(r.remap, r.format, s);
        for (int i = 0; i < 4; i++) EXPECT_EQ(s[i], r.sel[i]) << std::hex << r.remap << " " << r.format << " " << i;
    }
}

TEST(RsxTextureRemap, Masks) {
    struct row {
        // The gamma field is bits 20 to 23 of address and lands in bits 0 to 3 of the mask, so
        // 0x00300000 gives 0x03. Bit 0x1000 turns expansion on. A source marked signed in the top
        // four bits of filter loses its bit in both masks, bit 3 being alpha.
        uint32_t format, remap, filter, address;
        uint8_t gamma, expand;
    } rows[] = {
        {0x85, 0, 0, 0x00F01000, 0x0F, 0x0F},
        {0x85, 0, 0x10000000, 0x00F01000, 0x07, 0x07},  // signed alpha source
        {0x85, 0, 0xF0000000, 0x00F01000, 0x00, 0x00},
        {0x85, 0, 0, 0x00300000, 0x03, 0x00},           // no expansion bit
        {0x85, 0, 0, 0x00001000, 0x00, 0x0F},           // no gamma field
        {0x8C, 0, 0, 0x00F01000, 0x00, 0x00},           // neither takes 0x8C
        {0x94, 0, 0, 0x00F01000, 0x00, 0x17},           // alpha is one; 16-bit bit set
        {0x95, 0, 0, 0x00001000, 0x00, 0x1F},
        {0x85 | 0x40 | 0x20, 0, 0, 0x00F01000, 0x0F, 0x0F},
        {0x85, 0x00E4, 0xF0000000, 0x00F01000, 0x0F, 0x00},  // constant outputs keep gamma, never expand
    };
    for (const row& r : rows) {
        // Both functions get the same four arguments, so a row also shows that one mask does not
        // depend on the other: gamma can be 0 while expansion is 0x0F.
        EXPECT_EQ(rsx_texture_gamma_mask(r.format, r.remap, r.filter, r.address), r.gamma)
            << std::hex << r.format << " " << r.filter << " " << r.address;
        EXPECT_EQ(rsx_texture_expand_mask(r.format, r.remap, r.filter, r.address), r.expand)
            << std::hex << r.format << " " << r.filter << " " << r.address;
    }
}

}  // namespace
