// The colour rules, in single precision throughout, and the block walkers.
#include "title/recolor.h"

#include <cmath>

#include "runtime/core/fnv.h"
#include "title/portrait_cache.h"
#include "title/title_data.h"

namespace telvoro {
namespace {

// Recolours DXT1 and DXT5 textures by changing the two RGB565 colours stored in each block,
// without decoding texels. A walker steps over the blocks and passes each colour to a map, which
// turns it into hue, saturation and value, picks a rule by range and packs the result again. One
// map works by style number, the other by source and target attribute. Nothing marks a texture as
// done, so a second pass starts from the already shifted colours. The digest test for placeholder
// portraits is here too.
struct hsv {
    float r, g, b;  // 0..1
    float h, s, v;
};

float clamp01(float x) { return x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x; }

// e0 and e1 must differ, as their difference is the divisor. Hue 97.5 over 75 to 165 gives t =
// 0.25 and a result of 0.15625.
float smoothstep(float e0, float e1, float x) {
    const float d = e1 - e0;
    const float t = clamp01((x - e0) / d);
    return t * t * (3.0f - 2.0f * t);
}

hsv analyse(uint16_t c) {
    hsv o;
    o.r = (float)((c >> 11) & 31) / 31.0f;
    o.g = (float)((c >> 5) & 63) / 63.0f;
    o.b = (float)(c & 31) / 31.0f;
    const float mx = fmaxf(o.r, fmaxf(o.g, o.b));
    const float mn = fminf(o.r, fminf(o.g, o.b));
    const float d = mx - mn;
    o.v = mx;
    o.s = mx > 1e-6f ? d / mx : 0.0f;
    float h = 0.0f;
    // A grey keeps hue 0, which also lies in the red ranges, so the red rules below need their
    // saturation tests.
    if (d > 1e-6f) {
        if (mx == o.r) h = 60.0f * fmodf((o.g - o.b) / d, 6.0f);
        else if (mx == o.g) h = 60.0f * ((o.b - o.r) / d + 2.0f);
        else h = 60.0f * ((o.r - o.g) / d + 4.0f);
        // fmodf keeps the sign, so a red with more blue than green comes out negative: 0xF81F
        // gives -60, then 300.
        if (h < 0.0f) h += 360.0f;
    }
    o.h = h;
    return o;
}

uint32_t quant(float x, float scale) {
    if (x < 0.0f) return 0;
    // Adding a half before the cut rounds to the nearest step, so 0.5 at scale 31 gives 16. The
    // cap at 1 keeps a channel from spilling into its neighbour's bits.
    return (uint32_t)(fminf(x, 1.0f) * scale + 0.5f);
}

uint16_t pack565(float r, float g, float b) {
    return (uint16_t)(quant(r, 31.0f) << 11 | quant(g, 63.0f) << 5 | quant(b, 31.0f));
}

// The rules may scale saturation and value past 1, so both are clamped here; the hue needs no
// clamp, since hsv_to_rgb wraps it.
uint16_t shift_to(float hue, float s, float v) {
    float r, g, b;
    portrait_detail::hsv_to_rgb(hue, clamp01(s), clamp01(v), &r, &g, &b);
    return pack565(r, g, b);
}

uint16_t grey_blue(const hsv& c) {
    const float k = fminf(c.v * 0.46f, 1.0f);
    return pack565(clamp01(0.95f * k), clamp01(0.86f * k), clamp01(1.06f * k));
}

uint16_t style_map(uint16_t colour, uint32_t style) {
    if (style > 4) return colour;
    const hsv c = analyse(colour);
    if (c.v < 0.07f) return colour;
    const float H = c.h, S = c.s, V = c.v;
    const bool green = S >= 0.06f && H >= 55.0f && H <= 205.0f;
    const bool red = S >= 0.12f && (H < 45.0f || H >= 325.0f);
    switch (style) {
        case 0:
            if (green) {
                // Hue 120 gives t = 0.5, so the result has hue 209, saturation times 1.23 and an
                // unchanged value.
                const float t = smoothstep(75.0f, 165.0f, H);
                return shift_to(198.0f + 22.0f * t, S * (1.16f + 0.14f * t), V * (0.98f + 0.04f * t));
            }
            if (red) return shift_to(V > 0.55f ? 46.0f : 192.0f, fminf(S * 0.95f, 1.0f), V);
            return pack565(fminf(c.r * 0.94f, 1.0f), fminf(c.g * 0.98f, 1.0f), fminf(c.b * 1.03f, 1.0f));
        case 1:
            if (green) {
                // m follows brightness and t follows hue; with both at 1 the hue is 302,
                // saturation is scaled by 1.15 and value by 0.76.
                const float m = smoothstep(0.42f, 0.78f, V), t = smoothstep(130.0f, 175.0f, H);
                return shift_to(270.0f + 8.0f * m + 24.0f * t, S * (0.35f + 0.55f * m + 0.25f * t),
                                V * (0.38f + 0.26f * m + 0.12f * t));
            }
            if (red) return shift_to(312.0f, fminf(fmaxf(S, 0.7f), 1.0f), fminf(V * 0.95f, 1.0f));
            return grey_blue(c);
        case 2:
            if (S >= 0.08f && H >= 155.0f && H <= 265.0f) {
                const float t = smoothstep(185.0f, 225.0f, H);
                return shift_to(122.0f + 38.0f * t, S * (0.94f - 0.06f * t), V * (1.02f - 0.10f * t));
            }
            return colour;
        case 3:
            if (S < 0.08f || (H >= 90.0f && H <= 165.0f)) return colour;
            // This test has to come before the next: a bright hue from 46 up to 55 meets both and
            // belongs here, while a darker one goes on to the blue shift.
            if (V > 0.45f && H >= 46.0f && H < 90.0f)
                return shift_to(46.0f, fminf(S * 0.95f, 1.0f), fminf(V * 1.04f, 1.0f));
            if (H < 55.0f || H >= 340.0f) {
                const float m = smoothstep(0.42f, 0.82f, V);
                return shift_to(222.0f - 20.0f * m, fmaxf(S * 1.18f, 0.55f * m), V * (1.28f + 0.12f * m));
            }
            return colour;
        default: {
            if (S < 0.06f) return grey_blue(c);
            if (!(H < 70.0f || H >= 335.0f)) return colour;
            const float tv = smoothstep(0.45f, 0.82f, V), ts = smoothstep(0.35f, 0.72f, S);
            return shift_to(272.0f + 26.0f * ts, S * (0.35f + 0.5f * ts + 0.15f * tv),
                            V * (0.4f + 0.24f * tv + 0.14f * ts));
        }
    }
}

// The order matches the numbers from parse_attr_code2, and the default cases below stand for WI.
enum { FI, WA, EA, LI, DA, WI };

// v is the source brightness and o the saturation to use, which LI and DA replace with their own
// curves. LI lifts dark colours: v = 0.25 gives a value of about 0.36. A hue over 360, as FI
// reaches, is wrapped by hsv_to_rgb.
void main_rgb(uint32_t dst, float v, float o, float out[3]) {
    const float u = smoothstep(0.38f, 0.86f, v);
    float h, s, val;
    switch (dst) {
        case FI: h = 358.0f + 10.0f * u; s = o * 1.06f; val = v * 0.94f; break;
        case WA: h = 216.0f - 20.0f * u; s = o * 1.15f; val = v * 0.92f; break;
        case EA: h = 27.0f + 8.0f * u; s = o * 0.78f; val = v * 0.96f; break;
        case LI: h = 202.0f; s = 0.18f - 0.06f * u; val = 0.86f * powf(v, 0.62f); break;
        case DA: {
            const float g = smoothstep(0.62f, 0.92f, v);
            h = 264.0f + 14.0f * g; s = 0.14f + 0.44f * g; val = 0.3f * v + 0.32f * g;
            break;
        }
        default: h = 150.0f + 26.0f * u; s = o * 0.96f; val = v * 0.94f; break;
    }
    portrait_detail::hsv_to_rgb(h, clamp01(s), clamp01(val), &out[0], &out[1], &out[2]);
}

void accent_rgb(uint32_t dst, float v, float S, float out[3]) {
    float h, s, val;
    switch (dst) {
        case FI: h = 32.0f; s = fmaxf(S, 0.74f); val = v * 1.02f; break;
        case WA: h = 183.0f; s = fmaxf(S, 0.78f); val = v * 1.02f; break;
        case EA: h = 38.0f; s = fmaxf(S, 0.62f); val = v; break;
        case LI: h = 50.0f; s = fmaxf(S, 0.68f); val = 0.88f * powf(v, 0.7f); break;
        case DA: h = 268.0f; s = fmaxf(S, 0.58f); val = 0.28f + 0.52f * v; break;
        default: h = 176.0f; s = fmaxf(S, 0.66f); val = v * 1.02f; break;
    }
    portrait_detail::hsv_to_rgb(h, clamp01(s), clamp01(val), &out[0], &out[1], &out[2]);
}

// Except for near-greys going to DA or LI, the colour passes through unchanged, and the final
// blend in attr_map then gives back the input.
void neutral_rgb(uint32_t dst, const hsv& c, float out[3]) {
    if (dst == DA && c.s < 0.25f) {
        const float k = fminf(c.v * 0.36f, 1.0f);
        out[0] = clamp01(0.94f * k), out[1] = clamp01(0.88f * k), out[2] = clamp01(1.06f * k);
    } else if (dst == LI && c.s < 0.25f) {
        const float k = clamp01(0.86f * powf(c.v, 0.68f));
        out[0] = clamp01(0.95f * k), out[1] = clamp01(0.98f * k), out[2] = clamp01(1.02f * k);
    } else {
        out[0] = c.r, out[1] = c.g, out[2] = c.b;
    }
}

uint16_t attr_map(uint16_t colour, uint32_t src, uint32_t dst) {
    if (src > 5 || dst > 5 || src == dst) return colour;
    const hsv c = analyse(colour);
    const float H = c.h, S = c.s, V = c.v;
    // For DA the floor is below the smallest green step, 1/63, so black alone is turned back by
    // it.
    const float floor0 = src == DA ? 0.015f : 0.04f;
    if (V <= floor0) return colour;
    // q fades the change in above the floor, which avoids a hard edge in dark gradients: for
    // sources other than DA, V = 0.085 gives q = 0.5, halfway to the new colour.
    const float q = src == DA ? smoothstep(0.015f, 0.055f, V) : smoothstep(0.04f, 0.13f, V);
    // Vivid green is left alone for every source but WI, whose own main range, 72 to 204, covers
    // it.
    if (V >= 0.25f && src != WI && S >= 0.42f && H >= 108.0f && H <= 155.0f) return colour;
    const float o0 = fminf(fmaxf(S, 0.56f), 1.0f);
    float n[3];
    // For LI and DA sources the main colour's saturation comes from brightness, 0.62 rising to
    // 0.82, not from the source saturation.
    auto ob_of = [](float b) { return clamp01(0.62f + 0.2f * smoothstep(0.16f, 0.75f, b)); };
    // Each path either returns the input or fills n, which the blend at the end reads; a new
    // branch must do one or the other.
    switch (src) {
        case FI:
            if (S >= 0.16f && (H < 20.0f || H >= 332.0f)) main_rgb(dst, V, o0, n);
            else if (V >= 0.25f && S >= 0.28f && H >= 20.0f && H <= 66.0f) return colour;
            else neutral_rgb(dst, c, n);
            break;
        case WA:
            if (S >= 0.14f && H >= 155.0f && H <= 315.0f) main_rgb(dst, V, o0, n);
            else if (V >= 0.28f && S >= 0.28f && H >= 22.0f && H <= 66.0f) return colour;
            else if (S < 0.24f) neutral_rgb(dst, c, n);
            else if (H < 22.0f || H >= 320.0f) accent_rgb(dst, V, S, n);
            else neutral_rgb(dst, c, n);
            break;
        case EA:
            if (V >= 0.72f && S >= 0.54f && H >= 40.0f && H <= 56.0f) return colour;
            else if (S < 0.12f) neutral_rgb(dst, c, n);
            else if (H < 108.0f || H >= 338.0f) main_rgb(dst, V, o0, n);
            else neutral_rgb(dst, c, n);
            break;
        case LI: {
            if (V >= 0.28f && S >= 0.26f && H >= 30.0f && H <= 68.0f) return colour;
            const float b = clamp01(0.94f * powf(V, 1.08f));
            if (S >= 0.28f && (H >= 285.0f || H < 28.0f)) accent_rgb(dst, b, S, n);
            else main_rgb(dst, b, ob_of(b), n);
            break;
        }
        case DA: {
            if (V >= 0.28f && S >= 0.3f && H >= 32.0f && H <= 66.0f) return colour;
            // Dark values are lifted: V = 0.25 becomes about 0.50.
            const float b = clamp01(0.86f * powf(V, 0.62f) + 0.14f * smoothstep(0.015f, 0.08f, V));
            if (S >= 0.3f && V >= 0.18f && (H < 20.0f || H >= 305.0f)) accent_rgb(dst, b, S, n);
            else main_rgb(dst, b, ob_of(b), n);
            break;
        }
        default:
            if (S >= 0.12f && H >= 72.0f && H <= 204.0f) main_rgb(dst, V, o0, n);
            else if (V >= 0.28f && S >= 0.28f && H >= 22.0f && H <= 68.0f) return colour;
            else if (S < 0.24f) neutral_rgb(dst, c, n);
            else if (H < 22.0f || H >= 325.0f) accent_rgb(dst, V, S, n);
            else neutral_rgb(dst, c, n);
            break;
    }
    return pack565(c.r + (n[0] - c.r) * q, c.g + (n[1] - c.g) * q, c.b + (n[2] - c.b) * q);
}

uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Rewrites one DXT1 block's colours to (m0, m1), keeping its mode.
void store_dxt1(uint8_t* blk, uint16_t c0, uint16_t c1, uint16_t m0, uint16_t m1) {
    uint32_t idx = (uint32_t)blk[4] | (uint32_t)blk[5] << 8 | (uint32_t)blk[6] << 16 | (uint32_t)blk[7] << 24;
    // DXT1 reads the order of its two colours as the mode: first greater means four colours,
    // otherwise three plus a transparent entry. Recolouring can reverse the order, so the branches
    // restore it.
    if (c0 > c1) {
        if (m0 < m1) {
            const uint16_t t = m0;
            m0 = m1, m1 = t;
            idx ^= 0x55555555u;  // 0<->1, 2<->3
        } else if (m0 == m1) {
            // Equal colours would switch the block to the three-colour mode, where index 3 is
            // transparent, so one is moved by a step: 0x1234 twice becomes 0x1235 and 0x1234.
            // 0xFFFF cannot go up without wrapping to 0, so there the other goes down.
            if (m0 == 0xFFFF) m1 = 0xFFFE;
            else m0 = (uint16_t)(m1 + 1);
        }
    } else if (m0 > m1) {
        const uint16_t t = m0;
        m0 = m1, m1 = t;
        // 0<->1 only: a pixel whose high bit is clear flips its low bit.
        idx ^= ~(idx >> 1) & 0x55555555u;
    }
    put_le16(blk, m0);
    put_le16(blk + 2, m1);
    blk[4] = (uint8_t)idx, blk[5] = (uint8_t)(idx >> 8), blk[6] = (uint8_t)(idx >> 16), blk[7] = (uint8_t)(idx >> 24);
}

template <typename Map>
void walk_dxt1(uint8_t* data, size_t len, Map map) {
    if (!data) return;
    // A tail shorter than a block is left untouched.
    for (size_t at = 0; at + 8 <= len; at += 8) {
        uint8_t* blk = data + at;
        const uint16_t c0 = le16(blk), c1 = le16(blk + 2);
        store_dxt1(blk, c0, c1, map(c0), map(c1));
    }
}

// A DXT5 block has its colours after 8 bytes of alpha and is decoded with four colours whatever
// their order, so no swap or index change is needed.
template <typename Map>
void walk_dxt5(uint8_t* data, size_t len, Map map) {
    if (!data) return;
    for (size_t at = 0; at + 16 <= len; at += 16) {
        put_le16(data + at + 8, map(le16(data + at + 8)));
        put_le16(data + at + 10, map(le16(data + at + 10)));
    }
}

}  // namespace

uint64_t fnv1a64(const uint8_t* data, size_t len) { return ::fnv1a64(FNV64_BASIS, data, len); }

namespace portrait_detail {

uint16_t map_rgb565(uint16_t colour, uint32_t style) { return style_map(colour, style); }
uint16_t map_rgb565_attr(uint16_t colour, uint32_t src, uint32_t dst) { return attr_map(colour, src, dst); }

// s and v are expected in 0 to 1. Hue 30 with both at 1 gives c = 1, x = 0.5 and m = 0, hence 1,
// 0.5, 0.
void hsv_to_rgb(float hue, float s, float v, float* r, float* g, float* b) {
    float h = fmodf(hue, 360.0f);
    if (h < 0.0f) h += 360.0f;
    const float c = s * v;
    const float x = c * (1.0f - fabsf(fmodf(h / 60.0f, 2.0f) - 1.0f));
    const float m = v - c;
    float rr, gg, bb;
    if (h < 60.0f) rr = c, gg = x, bb = 0.0f;
    else if (h < 120.0f) rr = x, gg = c, bb = 0.0f;
    else if (h < 180.0f) rr = 0.0f, gg = c, bb = x;
    else if (h < 240.0f) rr = 0.0f, gg = x, bb = c;
    else if (h < 300.0f) rr = x, gg = 0.0f, bb = c;
    else rr = c, gg = 0.0f, bb = x;
    *r = rr + m, *g = gg + m, *b = bb + m;
}

// The size is checked before any hashing, and a digest counts only for the same texture position
// k. With an empty placeholder table, nothing is a dummy.
bool is_dummy_portrait_payload(const uint8_t* data, size_t len, uint32_t k) {
    if (k > 2 || len != kExpectedSizes[k] || !data) return false;
    const TitleData& d = title_data();
    if (d.placeholder_count == 0) return false;
    const uint64_t h = fnv1a64(data, len);
    for (size_t i = 0; i < d.placeholder_count; i++)
        if (d.placeholders[i].texture == k && d.placeholders[i].digest == h) return true;
    return false;
}

void map_dxt5_blocks(uint8_t* data, size_t len, uint32_t style) {
    walk_dxt5(data, len, [style](uint16_t c) { return style_map(c, style); });
}

}  // namespace portrait_detail

void recolor_pack3(PortraitPack3& pack, uint32_t style) {
    if (!pack.valid) return;
    for (auto& t : pack.textures) portrait_detail::map_dxt5_blocks(t.data(), t.size(), style);
}

void recolor_dxt5_rgb565_attr(uint8_t* data, size_t len, uint32_t src, uint32_t dst) {
    if (src > 5 || dst > 5 || src == dst) return;
    walk_dxt5(data, len, [src, dst](uint16_t c) { return attr_map(c, src, dst); });
}

void recolor_dxt1_rgb565(uint8_t* data, size_t len, uint32_t style) {
    walk_dxt1(data, len, [style](uint16_t c) { return style_map(c, style); });
}

void recolor_dxt1_rgb565_attr(uint8_t* data, size_t len, uint32_t src, uint32_t dst) {
    // attr_map would return each colour unchanged in these cases, so this just spares the walk.
    if (src > 5 || dst > 5 || src == dst) return;
    walk_dxt1(data, len, [src, dst](uint16_t c) { return attr_map(c, src, dst); });
}

}  // namespace telvoro
