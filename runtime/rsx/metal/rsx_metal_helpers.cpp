// The Metal engine's built-in helper library: the full-screen and rectangle
// blit triangles, the depth resolve and 24-bit pack, FXAA and the present
// pass. Compiled once by eng_init with the default options.
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"

// Supplies Metal source whose two vertex functions cover the target with one oversized triangle
// and no vertex buffer: ids 0, 1 and 2 give corners (0,0), (2,0) and (0,2), so positions run from
// -1 to 3 and uv has its y flipped. The fragment functions then each do one pass. The 24-bit pack
// writes the middle byte to red, the low one to green and the high one to alpha. FXAA returns
// low-contrast pixels untouched, otherwise walks both ways along the edge and shifts one sample
// across it. Present sharpens, grades, then applies gamma, skipping a stage whose parameters are
// neutral.
const char* const k_eng_helper_msl = R"MSL(
#include <metal_stdlib>
using namespace metal;

struct eng_vout {
    float4 position [[position]];
    float2 uv;
};

static float2 eng_corner(uint id) { return float2((id << 1) & 2, id & 2); }

vertex eng_vout eng_fullscreen_vs(uint id [[vertex_id]]) {
    float2 p = eng_corner(id);
    eng_vout o;
    o.position = float4(p * 2.0 - 1.0, 0.0, 1.0);
    o.uv = float2(p.x, 1.0 - p.y);
    return o;
}

vertex eng_vout eng_rect_blit_vs(uint id [[vertex_id]], constant float4& rect [[buffer(0)]]) {
    float2 p = eng_corner(id);
    eng_vout o;
    o.position = float4(p * 2.0 - 1.0, 0.0, 1.0);
    o.uv = mix(rect.xy, rect.zw, float2(p.x, 1.0 - p.y));
    return o;
}

fragment float4 eng_blit_fs(eng_vout in [[stage_in]], texture2d<float> t [[texture(0)]],
                            sampler s [[sampler(0)]]) {
    return t.sample(s, in.uv);
}

fragment float eng_depth_fs(eng_vout in [[stage_in]], depth2d<float> d [[texture(0)]]) {
    uint2 p = min(uint2(in.position.xy), uint2(d.get_width() - 1, d.get_height() - 1));
    return d.read(p);
}

fragment float4 eng_depth_pack24_fs(eng_vout in [[stage_in]], depth2d<float> d [[texture(0)]],
                                    sampler s [[sampler(0)]]) {
    // In single precision 1.0 * 16777215 + 0.5 rounds up to 2^24, which
    // would pack as 0: the far plane as the near one.
    uint v = min(uint(clamp(d.sample(s, in.uv), 0.0, 1.0) * 16777215.0 + 0.5), 16777215u);
    return float4((v >> 8) & 0xFF, v & 0xFF, 0, (v >> 16) & 0xFF) / 255.0;
}

static half eng_luma(half3 c) { return dot(c, half3(0.299h, 0.587h, 0.114h)); }

fragment half4 eng_fxaa_fs(eng_vout in [[stage_in]], texture2d<half> t [[texture(0)]],
                           sampler s [[sampler(0)]], constant float2& texel [[buffer(0)]]) {
    const float steps[12] = {1.0, 1.5, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 4.0, 8.0};
    float2 uv = in.uv;
    half4 m = t.sample(s, uv);
    half lm = eng_luma(m.rgb);
    half ln = eng_luma(t.sample(s, uv + float2(0, -texel.y)).rgb);
    half ls = eng_luma(t.sample(s, uv + float2(0, texel.y)).rgb);
    half lw = eng_luma(t.sample(s, uv + float2(-texel.x, 0)).rgb);
    half le = eng_luma(t.sample(s, uv + float2(texel.x, 0)).rgb);
    half hi = max(max(max(ln, ls), max(lw, le)), lm);
    half lo = min(min(min(ln, ls), min(lw, le)), lm);
    half range = hi - lo;
    if (range < max(0.0833h, hi * 0.166h)) return m;
    half lnw = eng_luma(t.sample(s, uv + float2(-texel.x, -texel.y)).rgb);
    half lne = eng_luma(t.sample(s, uv + float2(texel.x, -texel.y)).rgb);
    half lsw = eng_luma(t.sample(s, uv + float2(-texel.x, texel.y)).rgb);
    half lse = eng_luma(t.sample(s, uv + float2(texel.x, texel.y)).rgb);
    // A horizontal edge: rows differ, so the second differences run down
    // the columns.
    half edge_h = abs(lnw + lsw - 2.0h * lw) + 2.0h * abs(ln + ls - 2.0h * lm) + abs(lne + lse - 2.0h * le);
    half edge_v = abs(lnw + lne - 2.0h * ln) + 2.0h * abs(lw + le - 2.0h * lm) + abs(lsw + lse - 2.0h * ls);
    bool horizontal = edge_h >= edge_v;
    half l1 = horizontal ? ln : lw, l2 = horizontal ? ls : le;
    half g1 = abs(l1 - lm), g2 = abs(l2 - lm);
    // Toward the steeper neighbour: north (west) unless south (east) is.
    float step_len = horizontal ? -texel.y : -texel.x;
    half local = 0.5h * (l1 + lm);
    half gradient = 0.25h * max(g1, g2);
    if (g1 < g2) {
        step_len = -step_len;
        local = 0.5h * (l2 + lm);
    }
    float2 e = uv;
    if (horizontal) e.y += step_len * 0.5; else e.x += step_len * 0.5;
    float2 off = horizontal ? float2(texel.x, 0) : float2(0, texel.y);
    float2 p1 = e - off, p2 = e + off;
    half d1 = eng_luma(t.sample(s, p1).rgb) - local, d2 = eng_luma(t.sample(s, p2).rgb) - local;
    bool done1 = abs(d1) >= gradient, done2 = abs(d2) >= gradient;
    for (int i = 1; i < 12 && !(done1 && done2); i++) {
        if (!done1) { p1 -= off * steps[i]; d1 = eng_luma(t.sample(s, p1).rgb) - local; done1 = abs(d1) >= gradient; }
        if (!done2) { p2 += off * steps[i]; d2 = eng_luma(t.sample(s, p2).rgb) - local; done2 = abs(d2) >= gradient; }
    }
    float dist1 = horizontal ? uv.x - p1.x : uv.y - p1.y;
    float dist2 = horizontal ? p2.x - uv.x : p2.y - uv.y;
    bool near1 = dist1 < dist2;
    float span = dist1 + dist2;
    float edge_off = -min(dist1, dist2) / span + 0.5;
    bool ok = ((near1 ? d1 : d2) < 0.0h) != (lm < local);
    edge_off = ok ? edge_off : 0.0;
    half avg = (2.0h * (ln + ls + lw + le) + lnw + lne + lsw + lse) / 12.0h;
    half sub = clamp(abs(avg - lm) / range, 0.0h, 1.0h);
    sub = (-2.0h * sub + 3.0h) * sub * sub;
    float final_off = max(edge_off, float(sub * sub * 0.75h));
    float2 q = uv;
    if (horizontal) q.y += final_off * step_len; else q.x += final_off * step_len;
    return half4(t.sample(s, q).rgb, m.a);
}

struct eng_present_params {
    float gamma;
    float sharpen;
    float2 texel;
    float saturation;
    float contrast;
    float grade_gamma;
    float pad;
};

fragment half4 eng_present_fs(eng_vout in [[stage_in]], texture2d<half> t [[texture(0)]],
                              sampler s [[sampler(0)]], constant eng_present_params& p [[buffer(0)]]) {
    half4 c = t.sample(s, in.uv);
    if (p.sharpen > 0.0) {
        float2 d = p.texel;
        half3 a = clamp(t.sample(s, in.uv + float2(-d.x, -d.y)).rgb, 0.0h, 1.0h);
        half3 b = clamp(t.sample(s, in.uv + float2(0, -d.y)).rgb, 0.0h, 1.0h);
        half3 cc = clamp(t.sample(s, in.uv + float2(d.x, -d.y)).rgb, 0.0h, 1.0h);
        half3 l = clamp(t.sample(s, in.uv + float2(-d.x, 0)).rgb, 0.0h, 1.0h);
        half3 e = clamp(c.rgb, 0.0h, 1.0h);
        half3 r = clamp(t.sample(s, in.uv + float2(d.x, 0)).rgb, 0.0h, 1.0h);
        half3 g = clamp(t.sample(s, in.uv + float2(-d.x, d.y)).rgb, 0.0h, 1.0h);
        half3 h = clamp(t.sample(s, in.uv + float2(0, d.y)).rgb, 0.0h, 1.0h);
        half3 k = clamp(t.sample(s, in.uv + float2(d.x, d.y)).rgb, 0.0h, 1.0h);
        half3 mn = min(min(min(l, e), min(r, b)), h);
        mn = mn + min(mn, min(min(a, cc), min(g, k)));
        half3 mx = max(max(max(l, e), max(r, b)), h);
        mx = mx + max(mx, max(max(a, cc), max(g, k)));
        half3 amp = sqrt(clamp(min(mn, 2.0h - mx) / max(mx, half3(0.0001h)), 0.0h, 1.0h));
        half3 w = amp * (-1.0h / mix(8.0h, 5.0h, half(clamp(p.sharpen, 0.0, 1.0))));
        c.rgb = clamp((b * w + l * w + r * w + h * w + e) / (1.0h + 4.0h * w), 0.0h, 1.0h);
    }
    if (p.saturation != 1.0 || p.contrast != 1.0 || p.grade_gamma != 1.0) {
        half luma = dot(c.rgb, half3(0.2126h, 0.7152h, 0.0722h));
        c.rgb = clamp(mix(half3(luma), c.rgb, half(p.saturation)), 0.0h, 1.0h);
        c.rgb = clamp((c.rgb - 0.5h) * half(p.contrast) + 0.5h, 0.0h, 1.0h);
        if (p.grade_gamma != 1.0) c.rgb = pow(max(c.rgb, 0.0h), half3(p.grade_gamma));
    }
    if (p.gamma != 1.0) c.rgb = pow(max(c.rgb, 0.0h), half3(p.gamma));
    return c;
}
)MSL";
