#include "runtime/rsx/rsx_draw_pipeline.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_engine_backend.h"
#include "runtime/rsx/rsx_vertex.h"

const char k_eng_builtin_vs[] = R"(cbuffer VPConst : register(b0) {
    float4 vp_c[512];
    float4 vp_posscale;
    float4 vp_posoffset;
};
struct VSIn {
    float4 a0 : ATTR0; float4 a1 : ATTR1; float4 a2 : ATTR2; float4 a3 : ATTR3;
    float4 a4 : ATTR4; float4 a5 : ATTR5; float4 a6 : ATTR6; float4 a7 : ATTR7;
    float4 a8 : ATTR8; float4 a9 : ATTR9; float4 a10 : ATTR10; float4 a11 : ATTR11;
    float4 a12 : ATTR12; float4 a13 : ATTR13; float4 a14 : ATTR14; float4 a15 : ATTR15;
};
struct VSOut {
    float4 pos : SV_Position;
    float4 col0 : COLOR0;
    float4 col1 : COLOR1;
    float4 fog : FOG;
    float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
    float4 tc4 : TEXCOORD4; float4 tc5 : TEXCOORD5; float4 tc6 : TEXCOORD6; float4 tc7 : TEXCOORD7;
    float4 tc8 : TEXCOORD8; float4 tc9 : TEXCOORD9;
};
VSOut main(VSIn i) {
    VSOut o = (VSOut)0;
    float4 p = float4(dot(vp_c[0], i.a0), dot(vp_c[1], i.a0), dot(vp_c[2], i.a0), dot(vp_c[3], i.a0));
    bool identity = all(vp_c[0] == 0) && all(vp_c[1] == 0) && all(vp_c[2] == 0) && all(vp_c[3] == 0);
    if (identity) p = i.a0;
    o.pos = float4(p.xyz * vp_posscale.xyz + p.w * vp_posoffset.xyz, p.w);
    o.col0 = i.a3;
    o.col1 = float4(0, 0, 0, 1);
    o.tc0 = i.a8;
    return o;
}
)";

const char k_eng_builtin_ps[] = R"(struct PSIn {
    float4 pos : SV_POSITION;
    float4 col0 : COLOR0;
    float4 col1 : COLOR1;
    float4 fog : FOG;
    float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
    float4 tc4 : TEXCOORD4; float4 tc5 : TEXCOORD5; float4 tc6 : TEXCOORD6; float4 tc7 : TEXCOORD7;
};
float4 main(PSIn i) : SV_TARGET {
    return i.col0;
}
)";

namespace {

struct pipeline_table {
    eng_pipeline_entry entries[ENG_MAX_PIPELINE_ENTRIES];
    uint32_t count;
    uint16_t heads[16384];
};

pipeline_table s_pipes;
ps3_cap s_cap_limit, s_cap_builds;

uint32_t reg(const rsx_dispatch* d, uint32_t m) { return d->regs[m >> 2]; }

} // namespace

uint64_t eng_fnv_bytes(uint64_t h, const void* data, uint32_t bytes) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * ENG_FNV_PRIME;
    return h;
}

void rsx_draw_engine_decode_render_state(const rsx_dispatch* d, eng_render_state* o) {
    o->alpha_test = reg(d, 0x0304) & 1;
    o->alpha_func = reg(d, 0x0308);
    o->alpha_ref = reg(d, 0x030C);
    o->color_format = reg(d, 0x0208) & 0x1F;
    o->blend = reg(d, 0x0310) & 1;
    o->blend_src_color = reg(d, 0x0314) & 0xFFFF;
    o->blend_dst_color = reg(d, 0x0318) & 0xFFFF;
    o->blend_src_alpha = reg(d, 0x0314) >> 16;
    o->blend_dst_alpha = reg(d, 0x0318) >> 16;
    o->blend_eq_color = reg(d, 0x0320) & 0xFFFF;
    o->blend_eq_alpha = reg(d, 0x0320) >> 16;
    o->depth_test = reg(d, 0x0A74) & 1;
    o->depth_write = reg(d, 0x0A70) & 1;
    o->depth_func = reg(d, 0x0A6C);
    o->cull = reg(d, 0x183C) & 1;
    o->cull_face = reg(d, 0x1830);
    o->front_face = reg(d, 0x1834);
    o->color_mask = reg(d, 0x0324);
    o->color_mask_mrt = reg(d, 0x0370) & 0xFFF0;
    o->blend_mrt = reg(d, 0x036C) & 0x000E;
    o->half_float = o->color_format == 11;
    o->stencil_test = reg(d, 0x0328) & 1;
    o->two_sided_stencil = reg(d, 0x0348) & 1;
    o->depth_bounds = reg(d, 0x0380) & 1;
    o->stencil_func = reg(d, 0x0330);
    o->stencil_func_mask = reg(d, 0x0338) & 0xFF;
    o->stencil_write_mask = reg(d, 0x032C) & 0xFF;
    o->stencil_fail = reg(d, 0x033C);
    o->stencil_zfail = reg(d, 0x0340);
    o->stencil_pass = reg(d, 0x0344);
    o->back_stencil_func = reg(d, 0x0350);
    o->back_stencil_fail = reg(d, 0x035C);
    o->back_stencil_zfail = reg(d, 0x0360);
    o->back_stencil_pass = reg(d, 0x0364);
    o->poly_offset = reg(d, 0x1838) & 1;
    o->poly_offset_factor = o->poly_offset ? reg(d, 0x0A60) : 0;
    o->poly_offset_units = o->poly_offset ? reg(d, 0x0A64) : 0;
}

uint64_t rsx_draw_engine_hash_render_state(const eng_render_state* rs, uint64_t seed) {
    // Little-endian words; the alpha reference and colour format (bytes 8
    // to 15) reach the shader through constants and stay out of the key.
    uint8_t b[sizeof(eng_render_state)];
    const uint32_t* w = &rs->alpha_test;
    for (uint32_t i = 0; i < 37; ++i)
        for (uint32_t k = 0; k < 4; ++k) b[4 * i + k] = uint8_t(w[i] >> (8 * k));
    uint64_t h = eng_fnv_bytes(seed, b, 8);
    h = eng_fnv_bytes(h, b + 16, 76);
    h = eng_fnv_bytes(h, b + 96, 40);
    h = eng_fnv_bytes(h, b + 92, 4);
    return eng_fnv_bytes(h, b + 136, 12);
}

namespace {

uint64_t mix(uint64_t h, uint32_t v) { return (h ^ v) * ENG_KEY_MIX; }

uint64_t fnv_u32(uint64_t h, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return eng_fnv_bytes(h, b, 4);
}

} // namespace

uint64_t eng_builtin_pipeline_key(const eng_render_state* rs, const rsx_vertex_layout_plan* layout,
                                  uint32_t color_format, uint32_t target_count) {
    uint64_t h = ENG_BUILTIN_KEY_BASIS;
    h = fnv_u32(h, layout->mask);
    h = fnv_u32(h, layout->stride);
    h = mix(h, color_format);
    h = mix(h, target_count);
    return rsx_draw_engine_hash_render_state(rs, h);
}

const eng_pipeline_entry* eng_pipeline_builtin(const rsx_engine_backend* ops, uint64_t key, const eng_render_state* rs,
                                               const rsx_vertex_layout_plan* layout, uint32_t color_format,
                                               uint32_t target_count) {
    uint32_t b = uint32_t(key ^ (key >> 32)) & 0x3FFF;
    while (s_pipes.heads[b]) {
        const eng_pipeline_entry& e = s_pipes.entries[s_pipes.heads[b] - 1];
        if (e.key == key) return &e;
        b = (b + 1) & 0x3FFF;
    }
    if (s_pipes.count >= ENG_MAX_PIPELINE_ENTRIES) {
        if (ps3_cap_first(&s_cap_limit, 2)) fprintf(stderr, "[RSX limit] pipelines=%u\n", s_pipes.count);
        return nullptr;
    }
    const uint32_t handle =
        ops->pipeline_create(ops->user, k_eng_builtin_vs, k_eng_builtin_ps, rs, layout, layout->stride, color_format,
                             target_count);
    if (ps3_cap_first(&s_cap_builds, 32))
        fprintf(stderr, "[rsx engine] pipeline %016llx: %s vp %d, fp %d, %u constants, fp %016llx -> %s\n",
                (unsigned long long)key, "built-in", 1, 1, 0u, 0ull, handle ? "ok" : "FAILED (draw dropped)");
    eng_pipeline_entry& e = s_pipes.entries[s_pipes.count];
    e = eng_pipeline_entry{key, handle, 1, 0, 0xFFFF, 0};
    s_pipes.heads[b] = uint16_t(++s_pipes.count);
    return &e;
}

uint32_t eng_pipeline_count(void) { return s_pipes.count; }

void eng_pipelines_release_all(const rsx_engine_backend* ops) {
    for (uint32_t i = 0; i < s_pipes.count; ++i)
        if (s_pipes.entries[i].handle && ops) ops->pipeline_release(ops->user, s_pipes.entries[i].handle);
    memset(&s_pipes, 0, sizeof s_pipes);
}
