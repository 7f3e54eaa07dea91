// Texture layout and decoding.
#include "runtime/rsx/rsx_texture.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"

namespace {

// A non-zero block_bytes marks a compressed format, whose sizes per texel are 0. Elsewhere a host
// size above the guest size means that decoding widens the texel.
struct format_row {
    uint8_t tex_class, guest_bytes, host_bytes, block_bytes;
};

// f must already be masked. Classes 0 and 1 let rsx_texture_decode copy pitched rows whole, so
// they suit only texels that need no conversion. An unlisted format, 0x81 among them, counts as
// one byte per texel.
format_row format_info(uint32_t f) {
    switch (f) {
    case 0x82: case 0x83: case 0x84: case 0x97: case 0x9D: return {2, 2, 4, 0};
    case 0x85: case 0x9E: return {2, 4, 4, 0};
    case 0x86: return {3, 0, 0, 8};
    case 0x87: return {4, 0, 0, 16};
    case 0x88: return {5, 0, 0, 16};
    case 0x8B: case 0x8C: case 0x8D: return {1, 2, 2, 0};
    case 0x90: case 0x9C: return {10, 4, 4, 0};
    case 0x92: case 0x94: return {6, 2, 2, 0};
    case 0x95: return {7, 4, 4, 0};
    case 0x9A: return {9, 8, 8, 0};
    case 0x9B: return {11, 16, 16, 0};
    case 0x9F: return {8, 4, 4, 0};
    default: return {0, 1, 1, 0};
    }
}

bool pow2(uint32_t n) { return n && !(n & (n - 1)); }

// The index bits that x and y take in a swizzled level of 2^a by 2^b.
void swizzle_masks(uint32_t a, uint32_t b, uint32_t* mx, uint32_t* my) {
    *mx = *my = 0;
    if (a == 0 || b == 0) {
        // One axis has a single texel: the index is x | y.
        *mx = a ? (uint32_t)((1ull << a) - 1) : 0;
        *my = b ? (uint32_t)((1ull << b) - 1) : 0;
        return;
    }
    const uint32_t m = a < b ? a : b;
    for (uint32_t k = 0; k < m; k++) {
        *mx |= 1u << (2 * k);
        *my |= 1u << (2 * k + 1);
    }
    // The longer axis's left-over bits go above the interleaved pairs. For 8 by 4 (a = 3, b = 2)
    // the pairs give x bits 0 and 2 and y bits 1 and 3; x's third bit lands on bit 4, so mx is
    // 0x15 and my is 0x0A.
    for (uint32_t k = m; k < a; k++) *mx |= 1u << (m + k);
    for (uint32_t k = m; k < b; k++) *my |= 1u << (m + k);
}

// Scatters the low bits of v over the set bits of mask.
uint32_t deposit(uint32_t v, uint32_t mask) {
    // Each pass pairs the next bit of v with the lowest bit left in mask: v = 5 over 0x15 gives
    // 0x11. Bits of v beyond the mask's count are dropped.
    uint32_t r = 0;
    for (uint32_t bit = 1; mask; bit <<= 1) {
        const uint32_t low = mask & (0u - mask);
        if (v & bit) r |= low;
        mask &= mask - 1;
    }
    return r;
}

// The next value of a deposited counter over `mask`.
inline uint32_t deposit_next(uint32_t d, uint32_t mask) { return ((d | ~mask) + 1) & mask; }

inline uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

// Fixed-point e * 255 / 31, rounded down, and the same over 63 below. 31 gives 255 and 16 gives
// 131, where repeating the top bits would give 132.
inline uint8_t widen5(uint32_t e) { return (uint8_t)((e * 2156535u) >> 18); }
inline uint8_t widen6(uint32_t e) { return (uint8_t)((e * 4244475u) >> 20); }

void put4(uint8_t* d, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = a;
}

// Reverses each group of w bytes. n must be a multiple of w, and d must not overlap s, as source
// bytes are still read after the first writes.
void swap_each(uint8_t* d, const uint8_t* s, uint32_t n, uint32_t w) {
    for (uint32_t i = 0; i < n; i += w)
        for (uint32_t k = 0; k < w; k++) d[i + k] = s[i + w - 1 - k];
}

// Only 0x85 and 0x9E look at keep and only the default case uses host_bytes, so each other case
// must write exactly the host size that format_info lists for it.
void convert_texel(uint32_t f, uint8_t* d, const uint8_t* s, uint32_t host_bytes, int keep) {
    switch (f) {
    case 0x82: case 0x9D: {
        const uint32_t v = be16(s);
        // 0x9D shares the colour fields of 0x82 but ignores the top bit and comes out opaque.
        put4(d, widen5((v >> 10) & 31), widen5((v >> 5) & 31), widen5(v & 31),
             f == 0x9D || (v & 0x8000) ? 255 : 0);
        return;
    }
    case 0x83: {
        const uint32_t v = be16(s);
        // Multiplying by 17 repeats the nibble, so 0xA becomes 0xAA and 15 becomes 255.
        put4(d, (uint8_t)(((v >> 8) & 15) * 17), (uint8_t)(((v >> 4) & 15) * 17), (uint8_t)((v & 15) * 17),
             (uint8_t)(((v >> 12) & 15) * 17));
        return;
    }
    case 0x84: {
        const uint32_t v = be16(s);
        put4(d, widen5(v >> 11), widen6((v >> 5) & 63), widen5(v & 31), 255);
        return;
    }
    case 0x97: {
        const uint32_t v = be16(s);
        put4(d, widen5(v >> 11), widen5((v >> 6) & 31), widen5((v >> 1) & 31), (v & 1) ? 255 : 0);
        return;
    }
    case 0x85: case 0x9E:
        if (keep) memcpy(d, s, 4);
        else put4(d, s[1], s[2], s[3], s[0]);
        if (f == 0x9E) d[3] = 255;
        return;
    case 0x90: {
        // The depth is in the first three bytes and s[3] is ignored. Dividing by 2^24 - 1 maps
        // 0xFFFFFF to exactly 1.0.
        const float depth = (float)((uint32_t)s[0] << 16 | (uint32_t)s[1] << 8 | s[2]) / 16777215.0f;
        memcpy(d, &depth, 4);
        return;
    }
    case 0x9C: swap_each(d, s, 4, 4); return;
    case 0x92: case 0x94: swap_each(d, s, 2, 2); return;
    case 0x95: case 0x9F: swap_each(d, s, 4, 2); return;
    case 0x9A: swap_each(d, s, 8, 2); return;
    case 0x9B: swap_each(d, s, 16, 4); return;
    default: memcpy(d, s, host_bytes); return;
    }
}

// On a little-endian host the source bytes A, R, G, B load with A lowest. The rotation moves A to
// the top, so the word is stored as R, G, B, A, the order put4 writes.
inline uint32_t rotr8(uint32_t w) { return w >> 8 | w << 24; }

typedef uint32_t v4u __attribute__((vector_size(16)));

// 0x85 swizzled, the common case. With at least 4x2 texels the eight
// texels of a 4x2 block lie together in the source, as two 2x2 quads:
// each source row of 32 bytes gives 16 bytes of two destination rows.
void decode_argb_swizzled(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width, uint32_t height,
                          uint32_t mx, uint32_t my, int keep) {
    // The layout sets swizzled only for power-of-two sizes, so steps of 4 and 2 end exactly at the
    // edges and row1 always exists.
    if (width >= 4 && height >= 2) {
        // x bits 0 and 1 sit at index bits 0 and 2, y bit 0 at index bit 1.
        const uint32_t mx4 = mx & ~5u, my2 = my & ~2u;
        uint32_t yp = 0;
        // deposit_next sets the bits outside the mask so that a carry runs through them: under
        // mask 0x15, 0x05 is followed by 0x10. With the in-block bits removed from the masks, each
        // step moves a whole block.
        for (uint32_t y = 0; y < height; y += 2, yp = deposit_next(yp, my2)) {
            uint8_t* row0 = dst + (size_t)y * dst_pitch;
            uint8_t* row1 = row0 + dst_pitch;
            uint32_t xp = 0;
            for (uint32_t x = 0; x < width; x += 4, xp = deposit_next(xp, mx4)) {
                v4u q0, q1;
                const uint8_t* s = src + 4 * (size_t)(xp | yp);
                memcpy(&q0, s, 16);
                memcpy(&q1, s + 16, 16);
                if (!keep) {
                    q0 = q0 >> 8 | q0 << 24;
                    q1 = q1 >> 8 | q1 << 24;
                }
                // Texels 0 to 3 are the left quad and 4 to 7 the right one, upper pair first in
                // each, so 0, 1, 4, 5 form the upper row and 2, 3, 6, 7 the lower.
                const v4u r0 = __builtin_shuffle(q0, q1, (v4u){0, 1, 4, 5});
                const v4u r1 = __builtin_shuffle(q0, q1, (v4u){2, 3, 6, 7});
                memcpy(row0 + 4 * (size_t)x, &r0, 16);
                memcpy(row1 + 4 * (size_t)x, &r1, 16);
            }
        }
        return;
    }
    // Levels under 4 texels wide or only one high do not have that block pattern and go texel by
    // texel.
    uint32_t yp = 0;
    for (uint32_t y = 0; y < height; y++, yp = deposit_next(yp, my)) {
        uint8_t* row = dst + (size_t)y * dst_pitch;
        uint32_t xp = 0;
        for (uint32_t x = 0; x < width; x++, xp = deposit_next(xp, mx)) {
            uint32_t w;
            memcpy(&w, src + 4 * (size_t)(xp | yp), 4);
            if (!keep) w = rotr8(w);
            memcpy(row + 4 * (size_t)x, &w, 4);
        }
    }
}

}  // namespace

void rsx_texture_layout_pitched(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                                rsx_tex_layout* out) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    // The linear flag is 0x20 of the raw byte, which the table mask clears.
    const uint32_t f = format & RSX_TEX_MASK;
    const bool linear = (format & RSX_TEX_LINEAR) != 0;
    const format_row r = format_info(f);
    out->tex_class = r.tex_class;
    out->format = f;
    // Sizes round up to whole 4x4 blocks: 0x86 at 5 by 5 takes 16 bytes a row and 2 rows. The
    // per-texel sizes stay 0 from the memset.
    if (r.block_bytes) {
        out->compressed = 1;
        out->block_bytes = r.block_bytes;
        out->row_pitch = r.block_bytes * ((width + 3) >> 2);
        out->rows = (height + 3) >> 2;
        out->host_row_bytes = out->row_pitch;
        // host_row_bytes is set before the pitch is applied, so the decoder steps over the padding
        // in the source without copying it. A pitch smaller than the tight row is ignored.
        if (linear && pitch > out->row_pitch) out->row_pitch = pitch;
    } else {
        // Without the linear flag, a size that is not a power of two on both axes is still read
        // row by row, at the tight pitch.
        out->swizzled = !linear && pow2(width) && pow2(height);
        out->bytes_per_texel = r.guest_bytes;
        out->host_bytes_per_texel = r.host_bytes;
        out->row_pitch = width * r.guest_bytes;
        if (linear && pitch > out->row_pitch) out->row_pitch = pitch;
        out->rows = height;
        out->host_row_bytes = width * r.host_bytes;
    }
    out->size = out->rows * out->row_pitch;
}

void rsx_texture_layout(uint32_t format, uint32_t width, uint32_t height, rsx_tex_layout* out) {
    rsx_texture_layout_pitched(format, width, height, 0, out);
}

uint32_t rsx_texture_mip_chain(uint32_t format, uint32_t width, uint32_t height, uint32_t levels, uint32_t pitch,
                               rsx_tex_level out[RSX_TEX_MAX_LEVELS]) {
    if (!width || !height || !out) return 0;
    if (levels < 1) levels = 1;
    if (levels > RSX_TEX_MAX_LEVELS) levels = RSX_TEX_MAX_LEVELS;
    uint32_t n = 0, offset = 0;
    for (; n < levels; n++) {
        rsx_tex_level& l = out[n];
        l.width = width;
        l.height = height;
        l.offset = offset;
        // In a linear format every level gets the same pitch, so the rows of a small level can lie
        // as far apart as those of the first.
        rsx_texture_layout_pitched(format, width, height, pitch, &l.layout);
        offset += l.layout.size;
        // The break skips the loop's increment, so the 1 by 1 level is counted here. An 8 by 2
        // texture ends after 4 levels: 8 by 2, 4 by 1, 2 by 1 and 1 by 1.
        if (width == 1 && height == 1) {
            n++;
            break;
        }
        // A side that has reached 1 stays there while the other goes on halving.
        width = (width < 2 ? 2 : width) / 2;
        height = (height < 2 ? 2 : height) / 2;
    }
    return n;
}

uint32_t rsx_texture_cube_face_stride(uint32_t format, uint32_t width, uint32_t height, uint32_t levels,
                                      uint32_t pitch) {
    rsx_tex_level chain[RSX_TEX_MAX_LEVELS];
    const uint32_t n = rsx_texture_mip_chain(format, width, height, levels, pitch, chain);
    if (!n) return 0;
    const uint32_t end = chain[n - 1].offset + chain[n - 1].layout.size;
    // Faces start on 128-byte boundaries: 0x85 swizzled at 4 by 4 with 3 levels takes 64 + 16 + 4
    // = 84 bytes, giving a stride of 128.
    return (end + 127) & ~127u;
}

uint32_t rsx_swizzle_offset(uint32_t x, uint32_t y, uint32_t log2_width, uint32_t log2_height) {
    if (log2_width == 0 || log2_height == 0) return x | y;
    uint32_t mx, my;
    swizzle_masks(log2_width, log2_height, &mx, &my);
    // In an 8 by 4 level, x = 5 gives 0x11 and y = 2 gives 0x08, so the index is 25. Coordinate
    // bits past the level's size are dropped here, but not by the x | y return above.
    return deposit(x, mx) | deposit(y, my);
}

uint32_t rsx_swizzle_offset_3d(uint32_t x, uint32_t y, uint32_t z, uint32_t log2_width, uint32_t log2_height,
                               uint32_t log2_depth) {
    uint32_t index = 0, bit = 0;
    uint32_t a = log2_width, b = log2_height, c = log2_depth;
    // The axes take turns giving their lowest remaining bit, and one with no bits left drops out.
    // With logs 2, 1, 1 the order is x, y, z, x, so (3, 0, 1) gives 1 + 4 + 8 = 13.
    while ((a || b || c) && bit < 32) {
        if (a) {
            index |= (x & 1) << bit++;
            x >>= 1;
            a--;
        }
        if (b) {
            index |= (y & 1) << bit++;
            y >>= 1;
            b--;
        }
        if (c) {
            index |= (z & 1) << bit++;
            z >>= 1;
            c--;
        }
    }
    return index;
}

uint32_t rsx_log2_ceil(uint32_t n) {
    // 5 gives 3, while 0 and 1 both give 0. The 64-bit shift in the loop lets r reach 32 for n
    // above 2^31.
    uint32_t r = 0;
    while (r < 32 && (1ull << r) < n) r++;
    return r;
}

void rsx_texture_decode(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width, uint32_t height,
                        const rsx_tex_layout* l, int keep_byte_order) {
    if (!width || !height || !dst || !src || !l) return;
    // Blocks are copied unchanged, so l->rows counts block rows, not texel rows.
    if (l->compressed) {
        for (uint32_t r = 0; r < l->rows; r++)
            memcpy(dst + (size_t)r * dst_pitch, src + (size_t)r * l->row_pitch, l->host_row_bytes);
        return;
    }
    const uint32_t gb = l->bytes_per_texel, hb = l->host_bytes_per_texel;
    if ((l->tex_class == 0 || l->tex_class == 1) && !l->swizzled) {
        for (uint32_t r = 0; r < height; r++)
            memcpy(dst + (size_t)r * dst_pitch, src + (size_t)r * l->row_pitch, (size_t)width * gb);
        return;
    }
    // For pitched sources both masks stay 0, which keeps xp and yp at 0; the address then comes
    // from the row pitch alone.
    uint32_t mx = 0, my = 0;
    if (l->swizzled) {
        // A swizzled level has power-of-two sides, so rounding up changes nothing and the logs are
        // exact.
        const uint32_t a = rsx_log2_ceil(width), b = rsx_log2_ceil(height);
        swizzle_masks(a, b, &mx, &my);
        if (l->format == 0x85) {
            decode_argb_swizzled(dst, dst_pitch, src, width, height, mx, my, keep_byte_order);
            return;
        }
    }
    uint32_t yp = 0;
    for (uint32_t y = 0; y < height; y++, yp = deposit_next(yp, my)) {
        uint8_t* row = dst + (size_t)y * dst_pitch;
        uint32_t xp = 0;
        for (uint32_t x = 0; x < width; x++, xp = deposit_next(xp, mx)) {
            const uint8_t* s = l->swizzled ? src + (size_t)gb * (xp | yp)
                                           : src + (size_t)y * l->row_pitch + (size_t)x * gb;
            convert_texel(l->format, row + (size_t)x * hb, s, hb, keep_byte_order);
        }
    }
}

int rsx_texture_argb_is_rgba(void) {
    // The switch is read on the first call and kept, so later changes to it have no effect. Unset
    // counts as 0.
    static const int s_value = [] {
        const char* t = ps3_env_text("TEX_RGBA");
        return t ? atoi(t) : 0;
    }();
    return s_value;
}

namespace {

// A remap whose low half is 0 becomes 0xAAE4: op 2 for all four outputs and selectors 0, 1, 2, 3
// in order. Any high bits are lost with it.
uint32_t remap_word(uint32_t remap) { return (remap & 0xFFFF) ? remap : 0xAAE4u; }

}  // namespace

void rsx_texture_component_remap(uint32_t remap, uint32_t format, uint8_t out[4]) {
    uint32_t r = remap_word(remap);
    const uint32_t f = format & RSX_TEX_MASK;
    // Maps a selector to a byte of the R, G, B, A texel. Selector 0 is alpha, at byte 3, so the
    // default remap gives {3, 0, 1, 2} for outputs A, R, G, B.
    uint8_t table[4] = {3, 0, 1, 2};
    if (f == 0x8B) {
        table[0] = 1, table[1] = 0, table[2] = 1, table[3] = 0;
    } else if (f == 0x94 || f == 0x81) {
        table[0] = 5, table[1] = 0, table[2] = 0, table[3] = 0;
    }
    if (f == 0x95 || f == 0x98 || f == 0x99) {
        // These rewrites leave only selectors 1 and 2, which the table maps to components 0 and 1,
        // the two halves of a 0x95 texel. 0xE4 becomes 0x66 and reads {1, 0, 1, 0}; with high
        // remap bits set it becomes 0x56 and reads {1, 0, 0, 0}. Other selector bytes pass
        // unchanged.
        uint32_t lo = r & 0xFF;
        const bool small = r < 0x10000;
        if (lo == 0x44) lo = 0x55;
        else if (lo == 0x4E) lo = small ? 0x99 : 0xA9;
        else if (lo == 0xE4) lo = small ? 0x66 : 0x56;
        else if (lo == 0xEE) lo = 0xAA;
        r = (r & ~0xFFu) | lo;
    }
    for (uint32_t i = 0; i < 4; i++) {
        // The ops sit in bits 8 to 15 and the selectors in bits 0 to 7, two bits per output. Ops 0
        // and 1 ignore the selector and give the codes 4 and 5, which name no component.
        const uint32_t op = (r >> (8 + 2 * i)) & 3, sel = (r >> (2 * i)) & 3;
        out[i] = op == 0 ? 4 : op == 1 ? 5 : table[sel];
    }
}

namespace {

// Output i (A, R, G, B) to its mask bit.
constexpr uint8_t k_out_bit[4] = {3, 0, 1, 2};

bool signed_source(uint32_t remap, uint32_t filter, uint32_t i) {
    // This uses the selector as the guest wrote it, before the 0x95 rewrites, because the filter's
    // flags in bits 28 to 31 are indexed by selector and not by texel component.
    const uint32_t sel = (remap_word(remap) >> (2 * i)) & 3;
    return (filter >> (28 + sel)) & 1;
}

}  // namespace

uint8_t rsx_texture_gamma_mask(uint32_t format, uint32_t remap, uint32_t filter, uint32_t address) {
    const uint32_t f = format & RSX_TEX_MASK;
    const bool takes = (f >= 0x81 && f <= 0x88) || f == 0x8B || f == 0x8D || f == 0x8E || f == 0x8F || f == 0x97 ||
                       f == 0x9D || f == 0x9E;
    const uint32_t gamma = (address >> 20) & 0xF;
    if (!takes || !gamma) return 0;
    uint8_t mask = (uint8_t)gamma, sel[4];
    rsx_texture_component_remap(remap, format, sel);
    // An output loses its gamma bit when its source is signed; codes 4 and 5 have no source and
    // keep theirs. With gamma 0xF, the default remap and only filter bit 28 set on 0x85, alpha's
    // bit 3 is cleared and 0x7 remains.
    for (uint32_t i = 0; i < 4; i++)
        if (sel[i] <= 3 && signed_source(remap, filter, i)) mask &= (uint8_t)~(1u << k_out_bit[i]);
    return mask;
}

uint8_t rsx_texture_expand_mask(uint32_t format, uint32_t remap, uint32_t filter, uint32_t address) {
    const uint32_t f = format & RSX_TEX_MASK;
    const bool takes = (f >= 0x81 && f <= 0x88) || f == 0x8B || (f >= 0x8D && f <= 0x95) || f == 0x97 || f == 0x98 ||
                       f == 0x9D || f == 0x9E;
    if (!takes || !(address & 0x1000)) return 0;
    uint8_t mask = 0, sel[4];
    rsx_texture_component_remap(remap, format, sel);
    // Here an output needs a real, unsigned source to get its bit, so codes 4 and 5 stay out of
    // the mask.
    for (uint32_t i = 0; i < 4; i++)
        if (sel[i] <= 3 && !signed_source(remap, filter, i)) mask |= (uint8_t)(1u << k_out_bit[i]);
    // Among the accepted formats this matches only 0x94 and 0x95. 0x94 with the default remap and
    // no signed flags has code 5 for alpha, so its mask is 0x07 and the result 0x17.
    if (mask && (f & 0x9E) == 0x94) mask |= 0x10;
    return mask;
}
