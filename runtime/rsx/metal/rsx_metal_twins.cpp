// HLSL twins of the built-in libraries' functions (the engine's helpers and
// the direct path's fixed-function pair), for executors that run shaders
// from SPIR-V: each is compiled by glslang once per process and its words
// are recorded under its library's MSL and the function's name
// (platform/mtl_spirv.h). They compute what the MSL computes, in single
// precision where the MSL uses half.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mtl_spirv.h"
#include "runtime/rsx/metal/rsx_metal_direct.h"
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"
#include "runtime/rsx/rsx_hlsl_msl.h"

namespace {

// Put in front of each eng_ body by register_all, so the bodies use eng_vout and eng_corner
// undeclared. eng_corner turns vertex ids 0, 1, 2 into (0,0), (2,0), (0,2); after p * 2 - 1 these
// are (-1,-1), (3,-1), (-1,3), one triangle that covers the whole target without a vertex buffer.
const char* const k_common = R"HLSL(
struct eng_vout {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
};
float2 eng_corner(uint id) { return float2((id << 1) & 2, id & 2); }
)HLSL";

// The v coordinate is flipped because clip space runs upward and texture rows run downward: the
// bottom edge (p.y = 0) gets v = 1, the top edge (p.y = 1) gets v = 0.
const char* const k_fullscreen_vs = R"HLSL(
eng_vout eng_fullscreen_vs(uint id : SV_VertexID) {
    float2 p = eng_corner(id);
    eng_vout o;
    o.position = float4(p * 2.0 - 1.0, 0.0, 1.0);
    o.uv = float2(p.x, 1.0 - p.y);
    return o;
}
)HLSL";

// rect holds the source's left, top, right and bottom in texture coordinates. The triangle's
// corners lie outside the target, so lerp extrapolates there: id 1 gets u = 2 * rect.z - rect.x,
// which interpolates to exactly rect.z at the visible right edge.
const char* const k_rect_blit_vs = R"HLSL(
cbuffer eng_rect : register(b0) { float4 rect; };
eng_vout eng_rect_blit_vs(uint id : SV_VertexID) {
    float2 p = eng_corner(id);
    eng_vout o;
    o.position = float4(p * 2.0 - 1.0, 0.0, 1.0);
    o.uv = lerp(rect.xy, rect.zw, float2(p.x, 1.0 - p.y));
    return o;
}
)HLSL";

const char* const k_blit_fs = R"HLSL(
Texture2D<float4> t : register(t0);
SamplerState s : register(s0);
float4 eng_blit_fs(eng_vout i) : SV_Target0 { return t.Sample(s, i.uv); }
)HLSL";

// Reads by pixel position, not by uv, and takes no sampler, so depth values are never filtered. A
// pixel centre such as 10.5 truncates to texel 10; the min keeps a target larger than the source
// on the last row or column instead of loading out of bounds.
const char* const k_depth_fs = R"HLSL(
Texture2D<float> d : register(t0);
float eng_depth_fs(eng_vout i) : SV_Target0 {
    uint w, h;
    d.GetDimensions(w, h);
    uint2 p = min(uint2(i.position.xy), uint2(w - 1, h - 1));
    return d.Load(int3(p, 0));
}
)HLSL";

// Splits the 24-bit depth over the channels as middle byte in red, low byte in green, zero in blue
// and high byte in alpha. Depth 0.5 gives v = 0x800000, so alpha is 128/255 and the rest 0.
// Whatever unpacks this must use the same channel order.
const char* const k_depth_pack24_fs = R"HLSL(
Texture2D<float> d : register(t0);
SamplerState s : register(s0);
float4 eng_depth_pack24_fs(eng_vout i) : SV_Target0 {
    // In single precision 1.0 * 16777215 + 0.5 rounds up to 2^24, which
    // would pack as 0: the far plane as the near one.
    uint v = min(uint(clamp(d.Sample(s, i.uv), 0.0, 1.0) * 16777215.0 + 0.5), 16777215u);
    return float4((v >> 8) & 0xFF, v & 0xFF, 0, (v >> 16) & 0xFF) / 255.0;
}
)HLSL";

// Returns the centre texel where local contrast is low; past that test range is at least 0.0833,
// so dividing by it is sound. Otherwise it picks the edge's direction and steeper side, then walks
// both ways along the edge, up to 1 + 1.5 + 8 * 2 + 4 + 8 = 30.5 texels, until the luma leaves the
// edge's average. Ends 2 and 6 texels away give an offset of 0.5 - 2/8 = 0.25 texel, used if the
// nearer end's luma changes the right way. The larger of this and the subpixel offset shifts the
// final sample; alpha stays the centre's.
const char* const k_fxaa_fs = R"HLSL(
Texture2D<float4> t : register(t0);
SamplerState s : register(s0);
cbuffer eng_fxaa_params : register(b0) { float2 texel; };
float eng_luma(float3 c) { return dot(c, float3(0.299, 0.587, 0.114)); }
float4 eng_fxaa_fs(eng_vout i) : SV_Target0 {
    static const float steps[12] = {1.0, 1.5, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 4.0, 8.0};
    float2 uv = i.uv;
    float4 m = t.Sample(s, uv);
    float lm = eng_luma(m.rgb);
    float ln = eng_luma(t.Sample(s, uv + float2(0, -texel.y)).rgb);
    float ls = eng_luma(t.Sample(s, uv + float2(0, texel.y)).rgb);
    float lw = eng_luma(t.Sample(s, uv + float2(-texel.x, 0)).rgb);
    float le = eng_luma(t.Sample(s, uv + float2(texel.x, 0)).rgb);
    float hi = max(max(max(ln, ls), max(lw, le)), lm);
    float lo = min(min(min(ln, ls), min(lw, le)), lm);
    float range = hi - lo;
    if (range < max(0.0833, hi * 0.166)) return m;
    float lnw = eng_luma(t.Sample(s, uv + float2(-texel.x, -texel.y)).rgb);
    float lne = eng_luma(t.Sample(s, uv + float2(texel.x, -texel.y)).rgb);
    float lsw = eng_luma(t.Sample(s, uv + float2(-texel.x, texel.y)).rgb);
    float lse = eng_luma(t.Sample(s, uv + float2(texel.x, texel.y)).rgb);
    // A horizontal edge: rows differ, so the second differences run down
    // the columns.
    float edge_h = abs(lnw + lsw - 2.0 * lw) + 2.0 * abs(ln + ls - 2.0 * lm) + abs(lne + lse - 2.0 * le);
    float edge_v = abs(lnw + lne - 2.0 * ln) + 2.0 * abs(lw + le - 2.0 * lm) + abs(lsw + lse - 2.0 * ls);
    bool horizontal = edge_h >= edge_v;
    float l1 = horizontal ? ln : lw, l2 = horizontal ? ls : le;
    float g1 = abs(l1 - lm), g2 = abs(l2 - lm);
    // Toward the steeper neighbour: north (west) unless south (east) is.
    float step_len = horizontal ? -texel.y : -texel.x;
    float local_luma = 0.5 * (l1 + lm);
    float gradient = 0.25 * max(g1, g2);
    if (g1 < g2) {
        step_len = -step_len;
        local_luma = 0.5 * (l2 + lm);
    }
    float2 e = uv;
    if (horizontal) e.y += step_len * 0.5; else e.x += step_len * 0.5;
    float2 off = horizontal ? float2(texel.x, 0) : float2(0, texel.y);
    float2 p1 = e - off, p2 = e + off;
    float d1 = eng_luma(t.Sample(s, p1).rgb) - local_luma, d2 = eng_luma(t.Sample(s, p2).rgb) - local_luma;
    bool done1 = abs(d1) >= gradient, done2 = abs(d2) >= gradient;
    for (int k = 1; k < 12 && !(done1 && done2); k++) {
        if (!done1) { p1 -= off * steps[k]; d1 = eng_luma(t.Sample(s, p1).rgb) - local_luma; done1 = abs(d1) >= gradient; }
        if (!done2) { p2 += off * steps[k]; d2 = eng_luma(t.Sample(s, p2).rgb) - local_luma; done2 = abs(d2) >= gradient; }
    }
    float dist1 = horizontal ? uv.x - p1.x : uv.y - p1.y;
    float dist2 = horizontal ? p2.x - uv.x : p2.y - uv.y;
    bool near1 = dist1 < dist2;
    float span = dist1 + dist2;
    float edge_off = -min(dist1, dist2) / span + 0.5;
    bool ok = ((near1 ? d1 : d2) < 0.0) != (lm < local_luma);
    edge_off = ok ? edge_off : 0.0;
    float avg = (2.0 * (ln + ls + lw + le) + lnw + lne + lsw + lse) / 12.0;
    float sub = clamp(abs(avg - lm) / range, 0.0, 1.0);
    sub = (-2.0 * sub + 3.0) * sub * sub;
    float final_off = max(edge_off, sub * sub * 0.75);
    float2 q = uv;
    if (horizontal) q.y += final_off * step_len; else q.x += final_off * step_len;
    return float4(t.Sample(s, q).rgb, m.a);
}
)HLSL";

// Sharpens, then grades, then applies gamma; sharpen 0 with the other controls at 1 returns the
// sample untouched. mn and mx each sum two minima or maxima, hence the 2.0 - mx. The weight w
// reaches at most -1/5 in size, so the divisor 1 + 4w stays at or above 0.2. The max before each
// pow keeps negative bases out. The caller's constants must follow this layout: texel at byte 8,
// saturation at 16, 32 bytes in all.
const char* const k_present_fs = R"HLSL(
Texture2D<float4> t : register(t0);
SamplerState s : register(s0);
cbuffer eng_present_params : register(b0) {
    float gamma;
    float sharpen;
    float2 texel;
    float saturation;
    float contrast;
    float grade_gamma;
    float pad;
};
float3 eng_tap(float2 uv) { return saturate(t.Sample(s, uv).rgb); }
float4 eng_present_fs(eng_vout i) : SV_Target0 {
    float4 c = t.Sample(s, i.uv);
    if (sharpen > 0.0) {
        float2 d = texel;
        float3 a = eng_tap(i.uv + float2(-d.x, -d.y));
        float3 b = eng_tap(i.uv + float2(0, -d.y));
        float3 cc = eng_tap(i.uv + float2(d.x, -d.y));
        float3 l = eng_tap(i.uv + float2(-d.x, 0));
        float3 e = saturate(c.rgb);
        float3 r = eng_tap(i.uv + float2(d.x, 0));
        float3 g = eng_tap(i.uv + float2(-d.x, d.y));
        float3 h = eng_tap(i.uv + float2(0, d.y));
        float3 k = eng_tap(i.uv + float2(d.x, d.y));
        float3 mn = min(min(min(l, e), min(r, b)), h);
        mn = mn + min(mn, min(min(a, cc), min(g, k)));
        float3 mx = max(max(max(l, e), max(r, b)), h);
        mx = mx + max(mx, max(max(a, cc), max(g, k)));
        float3 amp = sqrt(saturate(min(mn, 2.0 - mx) / max(mx, float3(0.0001, 0.0001, 0.0001))));
        float3 w = amp * (-1.0 / lerp(8.0, 5.0, saturate(sharpen)));
        c.rgb = saturate((b * w + l * w + r * w + h * w + e) / (1.0 + 4.0 * w));
    }
    if (saturation != 1.0 || contrast != 1.0 || grade_gamma != 1.0) {
        float luma = dot(c.rgb, float3(0.2126, 0.7152, 0.0722));
        c.rgb = saturate(lerp(float3(luma, luma, luma), c.rgb, saturation));
        c.rgb = saturate((c.rgb - 0.5) * contrast + 0.5);
        if (grade_gamma != 1.0) c.rgb = pow(max(c.rgb, 0.0), grade_gamma);
    }
    if (gamma != 1.0) c.rgb = pow(max(c.rgb, 0.0), gamma);
    return c;
}
)HLSL";

// The fixed-function pair: the inputs keep the MSL's attribute numbers as
// their locations; the outputs pass in declaration order, as the MSL's do.
const char* const k_ff_common = R"HLSL(
struct ff_in {
    [[vk::location(0)]] float4 position : ATTR0;
    [[vk::location(3)]] float4 color : ATTR3;
    [[vk::location(8)]] float4 texcoord : ATTR8;
};
struct ff_out {
    float4 position : SV_Position;
    float4 color : COLOR0;
    float4 texcoord : TEXCOORD0;
};
)HLSL";

// Each row is dotted with the position, so the four constants are the rows of a matrix applied to
// a column vector. Uploading columns instead would transpose the transform.
const char* const k_ff_vs = R"HLSL(
cbuffer ff_rows : register(b0) { float4 rows[4]; };
ff_out vs_main(ff_in i) {
    ff_out o;
    o.position = float4(dot(rows[0], i.position), dot(rows[1], i.position), dot(rows[2], i.position),
                        dot(rows[3], i.position));
    o.color = i.color;
    o.texcoord = i.texcoord;
    return o;
}
)HLSL";

// Takes the full ff_out so its inputs line up with the vertex stage's outputs, though just the
// colour is read.
const char* const k_ff_fs = R"HLSL(
float4 fs_main(ff_out i) : SV_Target0 { return i.color; }
)HLSL";

// One function to compile, without the shared declarations its body relies on.
struct twin {
    // Serves as the compiler's entry point and as the key the words are recorded under, so it must
    // match the function's name inside body.
    const char* name;
    // 1 for a fragment function, 0 for a vertex function.
    int fragment;
    const char* body;
};

const twin k_twins[] = {
    {"eng_fullscreen_vs", 0, k_fullscreen_vs}, {"eng_rect_blit_vs", 0, k_rect_blit_vs},
    {"eng_blit_fs", 1, k_blit_fs},             {"eng_depth_fs", 1, k_depth_fs},
    {"eng_depth_pack24_fs", 1, k_depth_pack24_fs}, {"eng_fxaa_fs", 1, k_fxaa_fs},
    {"eng_present_fs", 1, k_present_fs},
};

// Kept apart from k_twins because these are recorded under another library's source and need
// k_ff_common in front.
const twin k_ff_twins[] = {{"vs_main", 0, k_ff_vs}, {"fs_main", 1, k_ff_fs}};

// One flag for each library, so registering one set neither compiles nor blocks the other.
std::once_flag s_helpers_once, s_ff_once;

// msl is the library source the words are filed under, and common is the text the table's bodies
// need in front. N is deduced from the array, so a new table row is picked up without a count to
// maintain.
template <size_t N>
void register_all(const char* msl, const char* common, const twin (&table)[N]) {
    // Room for 16384 words, reused from twin to twin; n tells how many belong to the current one.
    std::vector<uint32_t> words(16384);
    char log[1024];
    for (const twin& t : table) {
        std::string text = std::string(common) + t.body;
        size_t n = rsx_hlsl_to_spirv(text.c_str(), t.fragment, t.name, words.data(), words.size(), log, sizeof log);
        // A zero word count means failure. The twin is reported and left unrecorded, and the rest
        // of the table still gets its turn.
        if (!n) {
            fprintf(stderr, "[rsx engine/metal] helper twin %s failed: %s\n", t.name, log);
            continue;
        }
        mtl_spirv_record_function(msl, t.name, words.data(), n);
    }
}

}  // namespace

// The first caller compiles the whole table while concurrent callers wait for it; later calls
// return at once. A twin that failed is not tried again, as the flag is set by then.
void eng_helper_twins_register(void) {
    std::call_once(s_helpers_once, [] { register_all(k_eng_helper_msl, k_common, k_twins); });
}

// Same once-per-process rule as the helpers, for the fixed-function pair.
void rsx_metal_direct_twins_register(void) {
    std::call_once(s_ff_once, [] { register_all(k_direct_ff_msl, k_ff_common, k_ff_twins); });
}
