/*
 * Turns RSX registers and guest shader programs into backend pipelines and finds them again by a
 * 64-bit key. For a guest draw, the two program caches supply hashes and metadata,
 * eng_shader_texture_inputs adds what the bound textures demand of the shader, and
 * eng_guest_pipeline_key folds it all together. eng_pipeline_get then returns the entry with that
 * key, or translates the programs to HLSL and builds one. A hit compares nothing but the key, so
 * whatever changes the shader text or the fixed state has to go into it. Tables, caches and text
 * buffers are static and shared by all calls.
 */
#include "runtime/rsx/rsx_draw_pipeline.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/fnv.h"
#include "runtime/core/switches.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_engine_backend.h"
#include "runtime/rsx/rsx_fp_translate.h"
#include "runtime/rsx/rsx_texture.h"
#include "runtime/rsx/rsx_vertex.h"
#include "runtime/rsx/rsx_vp_translate.h"

// Vertex shader for draws without guest programs. It transforms a0 by the rows vp_c[0] to vp_c[3],
// or takes it as it is when all four are zero, since a zero matrix would collapse every vertex.
// The offset is multiplied by w so that it still has its full size after the perspective divide.
// Colour comes from a3, the first texture coordinate from a8 and the point size from
// vp_posscale.w.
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
    [[vk::builtin("PointSize")]] float psize : PSIZE;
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
    o.psize = vp_posscale.w;
    return o;
}
)";

// Outputs the interpolated vertex colour without sampling a texture.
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

// Entries are only appended until the release, so pointers to them stay valid that long. heads is
// an open-addressed hash table of entry index + 1; 0 marks a free slot, which makes a zeroed table
// an empty one.
struct pipeline_table {
    eng_pipeline_entry entries[ENG_MAX_PIPELINE_ENTRIES];
    uint32_t count;
    uint16_t heads[16384];
};

pipeline_table s_pipes;
// Limit how often the two messages in eng_pipeline_get are printed.
ps3_cap s_cap_limit, s_cap_builds;

uint32_t reg(const rsx_dispatch* d, uint32_t m) { return d->regs[m >> 2]; }

} // namespace

uint64_t eng_fnv_bytes(uint64_t h, const void* data, uint32_t bytes) {
    return fnv1a64(h, data, bytes);
}

// Reads the registers behind the pipeline. Enable bits are masked so that stray bits don't give
// equal states different keys; functions and operations stay as raw register values for the
// backend to interpret.
void rsx_draw_engine_decode_render_state(const rsx_dispatch* d, eng_render_state* o) {
    o->alpha_test = reg(d, 0x0304) & 1;
    o->alpha_func = reg(d, 0x0308);
    o->alpha_ref = reg(d, 0x030C);
    o->color_format = reg(d, 0x0208) & 0x1F;
    o->blend = reg(d, 0x0310) & 1;
    // Blend registers hold the colour part in the low half and the alpha part in the high half:
    // 0x00010302 gives colour 0x0302 and alpha 1.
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
    // Keeps bits 4 to 15; bits 0 to 3 are dropped, as are bits other than 1 to 3 of the blend
    // register below.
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
    // Values left over while the offset is disabled are zeroed, or they would split one pipeline
    // into several keys.
    o->poly_offset_factor = o->poly_offset ? reg(d, 0x0A60) : 0;
    o->poly_offset_units = o->poly_offset ? reg(d, 0x0A64) : 0;
}

uint64_t rsx_draw_engine_hash_render_state(const eng_render_state* rs, uint64_t seed) {
    // Little-endian words; the alpha reference and colour format (bytes 8
    // to 15) reach the shader through constants and stay out of the key.
    uint8_t b[sizeof(eng_render_state)];
    // Walks the struct as 37 consecutive 32-bit words, so alpha_test has to stay its first member
    // and no padding may come between the fields. A new field needs this count and the byte ranges
    // below extended, or states that differ only there share a pipeline.
    const uint32_t* w = &rs->alpha_test;
    for (uint32_t i = 0; i < 37; ++i)
        for (uint32_t k = 0; k < 4; ++k) b[4 * i + k] = uint8_t(w[i] >> (8 * k));
    // The ranges cover 0-7, 16-91, 96-135, 92-95 and 136-147: each of the 148 bytes once, except 8
    // to 15.
    uint64_t h = eng_fnv_bytes(seed, b, 8);
    h = eng_fnv_bytes(h, b + 16, 76);
    h = eng_fnv_bytes(h, b + 96, 40);
    h = eng_fnv_bytes(h, b + 92, 4);
    return eng_fnv_bytes(h, b + 136, 12);
}

namespace {

// Takes the word in one step, where fnv_u32 goes byte by byte. The two give different results for
// the same value, so swapping them changes the key.
uint64_t mix(uint64_t h, uint32_t v) { return (h ^ v) * ENG_KEY_MIX; }

// Splits the value by shifts, so the hash doesn't depend on the byte order of the host.
uint64_t fnv_u32(uint64_t h, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return eng_fnv_bytes(h, b, 4);
}

} // namespace

namespace {

// Steps of the key every draw shares: the vertex layout, the colour format
// and target count, then the render state.
uint64_t key_tail(uint64_t h, const eng_render_state* rs, const rsx_vertex_layout_plan* layout,
                  uint32_t color_format, uint32_t target_count) {
    // Of the layout plan only the mask and stride count; plans that differ elsewhere share a
    // pipeline.
    h = fnv_u32(h, layout->mask);
    h = fnv_u32(h, layout->stride);
    h = mix(h, color_format);
    h = mix(h, target_count);
    return rsx_draw_engine_hash_render_state(rs, h);
}

uint64_t fnv_u64(uint64_t h, uint64_t v) {
    h = fnv_u32(h, uint32_t(v));
    return fnv_u32(h, uint32_t(v >> 32));
}

// Vertex-program cache.
constexpr uint32_t VP_CACHE_ENTRIES = 32;
// Room for 512 instructions of 16 bytes. Longer programs are analysed anew at each lookup.
constexpr uint32_t VP_CACHE_BYTES = 8192;

// The first and last words let most mismatches fail before the full memcmp. An unused entry has
// length 0 and can't match, since lookups with length 0 don't get this far.
struct eng_vp_cache_entry {
    uint64_t hash;
    uint32_t length, first, last, input_mask;
    uint8_t bytes[VP_CACHE_BYTES];
};

eng_vp_cache_entry s_vp_cache[VP_CACHE_ENTRIES];
// The entry used last, which is tried first, and a running counter that picks the entry to
// replace.
uint32_t s_vp_cache_last, s_vp_cache_next;

// The length is in bytes and must not be 0, or the index of the last word would wrap around.
bool vp_entry_matches(const eng_vp_cache_entry& e, const uint32_t* program, uint32_t length) {
    return e.length == length && e.first == program[0] && e.last == program[length / 4 - 1] &&
           memcmp(e.bytes, program, length) == 0;
}

void vp_analyse(const uint32_t* program, uint32_t instrs, uint64_t* hash, uint32_t* mask) {
    const uint32_t length = 16 * instrs;
    *hash = eng_fnv_bytes(ENG_FNV_BASIS, program, length);
    // If the analysis stops before the last instruction or finds no input, the mask falls back to
    // all 16 attributes, so that none the program may read is missing.
    rsx_vp_inputs in{};
    const int n = rsx_vp_analyze_inputs(program, length, &in);
    *mask = n == int(instrs) && in.mask ? in.mask : 0xFFFF;
}

// Fragment-program metadata cache.
constexpr uint32_t FP_CACHE_ENTRIES = 256;
constexpr uint32_t FP_CACHE_BYTES = 4096;

// Found by the program's address, but with a copy of its bytes, so that a program rewritten in
// place is noticed.
struct eng_fp_meta_entry {
    const uint8_t* program;
    uint32_t length;
    eng_fp_meta meta;
    rsx_fp_constant_block constants;
    uint8_t bytes[FP_CACHE_BYTES];
};

eng_fp_meta_entry s_fp_meta_cache[FP_CACHE_ENTRIES];

void fp_analyse(const uint8_t* program, uint32_t length, eng_fp_meta* m, rsx_fp_constant_block* constants) {
    uint8_t all[16];
    // Asks about all 16 units. The result then depends on the program alone and can be cached;
    // eng_shader_texture_inputs applies the state of the bound textures at each draw.
    memset(all, 1, sizeof all);
    m->texture_units = rsx_fp_texture_units(program, length);
    m->gamma_units = rsx_fp_texture_gamma_units(program, length, all);
    m->expand_units = rsx_fp_texture_expand_units(program, length, all);
    m->hash = rsx_fp_structural_hash(program, length, ENG_FNV_BASIS);
    // Negative on failure, which eng_fp_metadata reports as an unusable program.
    m->constants = rsx_fp_collect_constants(program, length, constants);
}

// The shader texts of the pipeline being built.
char s_vs_hlsl[0x40000];
// Overwritten by the next build, so the dump and the text searches in eng_pipeline_get have to run
// before that.
char s_ps_hlsl[0x40000];

// Bit n for every "rsx_samp[n]" with n below 16.
uint16_t sampler_mask_of(const char* text) {
    uint16_t mask = 0;
    for (const char* p = strstr(text, "rsx_samp["); p; p = strstr(p + 1, "rsx_samp[")) {
        const char* q = p + 9;
        // Skips an index that is not a literal number.
        if (*q < '0' || *q > '9') continue;
        uint32_t n = 0;
        while (*q >= '0' && *q <= '9' && n < 16) n = n * 10 + uint32_t(*q++ - '0');
        // The digit loop above stops as soon as n reaches 16, so a long number can't overflow:
        // "160" stops at 16 and is ignored.
        if (n < 16) mask |= uint16_t(1u << n);
    }
    return mask;
}

void write_file(const char* dir, uint32_t handle, const char* suffix, const void* data, size_t bytes) {
    char path[1200];
    snprintf(path, sizeof path, "%s/pipe%u.%s", dir, handle, suffix);
    if (FILE* f = fopen(path, "wb")) {
        fwrite(data, 1, bytes, f);
        fclose(f);
    }
}

// Runs for failed builds too. Those all have handle 0, so each overwrites the pipe0 files of the
// one before. A null `in` means the built-in shaders, which have no guest program to write.
void shader_dump(uint32_t handle, const eng_shader_inputs* in) {
    const char* dir = ps3_env_text("RSX_ENGINE_SHADER_DUMP");
    if (!dir || !*dir) return;
    write_file(dir, handle, "vs.hlsl", s_vs_hlsl, strlen(s_vs_hlsl));
    write_file(dir, handle, "ps.hlsl", s_ps_hlsl, strlen(s_ps_hlsl));
    if (!in) return;
    write_file(dir, handle, "fp.bin", in->fp, in->fp_length);
    char text[160];
    const int n = snprintf(text, sizeof text, "location %u offset 0x%08X size %u ctrl 0x%08X\nfp %016llx\n",
                           in->fp_location, in->fp_offset, in->fp_length, in->shader_control,
                           (unsigned long long)in->fp_hash);
    write_file(dir, handle, "fp.txt", text, size_t(n));
}

// Translates the guest's programs into the text buffers; the two results.
void translate(const eng_shader_inputs* in, const eng_render_state* rs, const rsx_vertex_layout_plan* layout, int* vr,
               int* fr, uint32_t* constants) {
    *vr = rsx_vp_decompile_compact_ex(in->vp, 16 * in->vp_instrs, in->vtex_mask, layout->mask, s_vs_hlsl,
                                      sizeof s_vs_hlsl);
    *fr = rsx_fp_decompile_buffered_shadow_color_expand_vol_ex(
        in->fp, in->fp_length, in->shader_control, in->cube_mask, in->volume_mask,
        in->shadow_mask ? in->shadow : nullptr, in->gamma, in->expand_kept ? in->expand : nullptr, s_ps_hlsl,
        sizeof s_ps_hlsl, constants);
    // The count found here has to agree with the one the inputs were prepared with; otherwise
    // shader and constant data would not match, and the build counts as failed.
    if (*fr > 0 && *constants != in->fp_constants) *fr = -1;
    if (*fr <= 0) return;
    // Each condition rewrites the text as a side effect. Success makes it false and leads on to
    // the next rewrite; a failure sets -1 and skips the rest.
    if (rsx_fp_apply_unnorm_scale(s_ps_hlsl, sizeof s_ps_hlsl, in->unnorm_mask, in->sizes, in->cube_mask) < 0)
        *fr = -1;
    else if (in->srgb && rsx_fp_apply_srgb_output(s_ps_hlsl, sizeof s_ps_hlsl) < 0)
        *fr = -1;
    else if (rs->alpha_test) {
        // The format picks the code here, though the render state hash leaves it out. The
        // color_format given to the key functions therefore has to tell formats 11, 12 and 13 from
        // the others. The comparison function is compiled in and does count in the hash.
        const uint32_t f = rs->color_format;
        const int fixed_point = f != 11 && f != 12 && f != 13;
        if (rsx_fp_apply_alpha_test_buffered_format(s_ps_hlsl, sizeof s_ps_hlsl, rs->alpha_func, fixed_point) < 0)
            *fr = -1;
    }
}

} // namespace

// Gives the hash and input mask of a vertex program, from the cache when the same bytes were seen
// before. An empty program yields hash 0 and mask 0xFFFF. Either output pointer may be null.
void eng_vp_cache_lookup(const uint32_t* program, uint32_t instrs, uint64_t* hash, uint32_t* input_mask) {
    uint64_t h = 0;
    uint32_t mask = 0xFFFF;
    const uint32_t length = 16 * instrs;
    if (!length || length > VP_CACHE_BYTES) {
        if (length) vp_analyse(program, instrs, &h, &mask);
    } else {
        int hit = -1;
        // Consecutive draws often use the same program, so the last entry is tried before the full
        // scan.
        if (vp_entry_matches(s_vp_cache[s_vp_cache_last], program, length)) hit = int(s_vp_cache_last);
        for (uint32_t i = 0; hit < 0 && i < VP_CACHE_ENTRIES; ++i)
            if (i != s_vp_cache_last && vp_entry_matches(s_vp_cache[i], program, length)) hit = int(i);
        if (hit < 0) {
            // Replaces entries in turn; the mask works because the entry count is a power of two.
            // The 33rd new program takes the place of the first.
            hit = int(s_vp_cache_next++ & (VP_CACHE_ENTRIES - 1));
            eng_vp_cache_entry& e = s_vp_cache[hit];
            vp_analyse(program, instrs, &e.hash, &e.input_mask);
            e.length = length;
            e.first = program[0];
            e.last = program[length / 4 - 1];
            memcpy(e.bytes, program, length);
        }
        s_vp_cache_last = uint32_t(hit);
        h = s_vp_cache[hit].hash;
        mask = s_vp_cache[hit].input_mask;
    }
    if (hash) *hash = h;
    if (input_mask) *input_mask = mask;
}

// Returns 1 when the program can be used, that is, when its constants could be collected and its
// hash is not 0. A result of 0 may leave `constants` unfilled.
int eng_fp_metadata(const uint8_t* program, uint32_t length, eng_fp_meta* meta, rsx_fp_constant_block* constants) {
    if (length > FP_CACHE_BYTES) {
        fp_analyse(program, length, meta, constants);
    } else {
        // Each program has exactly one possible slot: address 0x1230 with length 0x40 gives 0x123
        // ^ 0x40 = 0x163, so slot 0x63. Programs that share a slot replace each other, which costs
        // a new analysis but gives no wrong result.
        eng_fp_meta_entry& e = s_fp_meta_cache[(length ^ uint32_t(uintptr_t(program) >> 4)) & (FP_CACHE_ENTRIES - 1)];
        if (e.program != program || e.length != length || memcmp(e.bytes, program, length) != 0) {
            fp_analyse(program, length, &e.meta, &e.constants);
            e.program = program;
            e.length = length;
            memcpy(e.bytes, program, length);
        }
        *meta = e.meta;
        // Copies only the constants in use, and none from a failed analysis, whose count may mean
        // nothing.
        if (e.meta.constants >= 0 && e.meta.hash) {
            constants->count = e.constants.count;
            memcpy(constants->v, e.constants.v, size_t(e.constants.count) * sizeof e.constants.v[0]);
        }
    }
    return meta->constants >= 0 && meta->hash != 0;
}

void eng_shader_texture_inputs(const rsx_dispatch* d, const rsx_engine_backend* ops, const eng_fp_meta* meta,
                               eng_shader_inputs* in) {
    // Without both 3D functions in the backend no unit is marked as a volume.
    const bool has_3d = ops->texture_create_3d && ops->texture_upload_3d;
    in->cube_mask = in->volume_mask = in->shadow_mask = in->unnorm_mask = 0;
    in->gamma_kept = in->expand_kept = 0;
    // The key hashes these arrays whole, so values left from an earlier draw would give equal
    // draws different keys.
    memset(in->gamma, 0, sizeof in->gamma);
    memset(in->expand, 0, sizeof in->expand);
    memset(in->shadow, 0, sizeof in->shadow);
    memset(in->sizes, 0, sizeof in->sizes);
    for (uint32_t u = 0; u < 16; ++u) {
        rsx_dsp_texture t;
        rsx_dsp_get_texture(d, u, &t);
        const uint32_t bit = 1u << u;
        const bool sampled = meta->texture_units & bit;
        // Cube and volume bits follow the texture state alone, whether or not the program samples
        // the unit. A cube needs square, non-zero faces and is never also a volume.
        if (t.enabled && t.cube && t.width == t.height && t.width) in->cube_mask |= bit;
        if (t.enabled && has_3d && t.dimension == 3 && t.depth > 1 && !t.cube && t.width && t.height)
            in->volume_mask |= bit;
        if (sampled) {
            // Looks only at whether the program samples the unit, not at the enable bit; a mode of
            // 0 means no shadow comparison.
            rsx_fp_shadow_desc_from_texture(&in->shadow[u], t.format, t.dimension, t.cube, t.mipmaps, t.filter,
                                            t.address, t.control0);
            if (in->shadow[u].mode) in->shadow_mask |= bit;
        }
        if (t.enabled && sampled) {
            if (meta->gamma_units & bit) in->gamma[u] = rsx_texture_gamma_mask(t.format, t.remap, t.filter, t.address);
            if (meta->expand_units & bit)
                in->expand[u] = rsx_texture_expand_mask(t.format, t.remap, t.filter, t.address);
            // Note whether any unit has a non-zero mask, so that the key can leave out arrays of
            // zeros.
            in->gamma_kept |= in->gamma[u] != 0;
            in->expand_kept |= in->expand[u] != 0;
        }
        // Format bit 0x40 marks coordinates in texels, which the shader scales by the texture
        // size. Shadow units are left out here.
        if (t.enabled && !(in->shadow_mask & bit) && (t.format & 0x40) && t.width && t.height) {
            in->unnorm_mask |= bit;
            in->sizes[u] = rsx_fp_tex_size{t.width, t.height};
        }
    }
}

// Folds everything translate depends on into the key. Optional parts go in only when present, and
// the order of the steps is part of the result.
uint64_t eng_guest_pipeline_key(const eng_shader_inputs* in, const eng_render_state* rs,
                                const rsx_vertex_layout_plan* layout, uint32_t color_format, uint32_t target_count) {
    uint64_t h = fnv_u64(ENG_FNV_BASIS, in->vp_hash);
    h = fnv_u64(h, in->fp_hash);
    // Bits 1, 2, 3 and 6 only; programs that differ in other control bits share a pipeline.
    h = mix(h, in->shader_control & 0x4E);
    if (in->srgb) h = mix(h, 1);
    if (in->gamma_kept) h = eng_fnv_bytes(h, in->gamma, 16);
    if (in->expand_kept) h = eng_fnv_bytes(h, in->expand, 16);
    h = fnv_u32(h, in->cube_mask);
    if (in->volume_mask) h = fnv_u32(h, in->volume_mask);
    if (in->shadow_mask) {
        h = fnv_u32(h, in->shadow_mask);
        h = eng_fnv_bytes(h, in->shadow, sizeof in->shadow);
    }
    h = mix(h, in->vtex_mask);
    h = fnv_u32(h, in->unnorm_mask);
    if (in->unnorm_mask)
        for (uint32_t u = 0; u < 16; ++u) {
            const bool on = in->unnorm_mask >> u & 1;
            // Sizes end up in the shader text, so the same program with a 512x512 and a 256x256
            // texture of this kind needs two pipelines. Other units count as 0.
            h = fnv_u32(h, on ? in->sizes[u].width : 0);
            h = fnv_u32(h, on ? in->sizes[u].height : 0);
        }
    return key_tail(h, rs, layout, color_format, target_count);
}

// Starts from a basis of its own, to keep built-in pipelines apart from guest ones with the same
// state.
uint64_t eng_builtin_pipeline_key(const eng_render_state* rs, const rsx_vertex_layout_plan* layout,
                                  uint32_t color_format, uint32_t target_count) {
    return key_tail(ENG_BUILTIN_KEY_BASIS, rs, layout, color_format, target_count);
}

// Returns null only when the table is full. A failed build is stored too, with handle 0, so that
// it isn't translated again at every draw; callers have to check the handle.
const eng_pipeline_entry* eng_pipeline_get(const rsx_engine_backend* ops, uint64_t key, const eng_shader_inputs* in,
                                           const eng_render_state* rs, const rsx_vertex_layout_plan* layout,
                                           uint32_t color_format, uint32_t target_count) {
    // Folds both halves of the key into 14 bits: 0x0000000100004002 gives 0x4003, so slot 3. The
    // probe ends only at a free slot, so ENG_MAX_PIPELINE_ENTRIES has to stay below 16384.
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
    // The built-in shaders need no translation and count as successful.
    int vr = 1, fr = 1;
    uint32_t constants = 0;
    if (in) {
        translate(in, rs, layout, &vr, &fr, &constants);
    } else {
        snprintf(s_vs_hlsl, sizeof s_vs_hlsl, "%s", k_eng_builtin_vs);
        snprintf(s_ps_hlsl, sizeof s_ps_hlsl, "%s", k_eng_builtin_ps);
    }
    const uint32_t handle = vr >= 1 && fr >= 1 ? ops->pipeline_create(ops->user, s_vs_hlsl, s_ps_hlsl, rs, layout,
                                                                      layout->stride, color_format, target_count)
                                               : 0;
    const uint64_t fp_hash = in ? rsx_fp_structural_hash(in->fp, in->fp_length, ENG_FNV_BASIS) : 0;
    shader_dump(handle, in);
    if (ps3_cap_first(&s_cap_builds, 32))
        fprintf(stderr, "[rsx engine] pipeline %016llx: %s vp %d, fp %d, %u constants, fp %016llx -> %s\n",
                (unsigned long long)key, in ? "guest" : "built-in", vr, fr, constants, (unsigned long long)fp_hash,
                handle ? "ok" : "FAILED (draw dropped)");
    eng_pipeline_entry& e = s_pipes.entries[s_pipes.count];
    // The window position flag and the sampler mask are read from the final text, after all
    // rewrites, so they reflect what the shader really uses. Built-in entries get a full sampler
    // mask.
    e = eng_pipeline_entry{key, handle, uint8_t(in ? 0 : 1),
                           uint8_t(in && handle && strstr(s_ps_hlsl, "_rsx_wpos(") ? 1 : 0),
                           uint16_t(in ? sampler_mask_of(s_ps_hlsl) : 0xFFFF), fp_hash};
    // b is still the free slot where the probe ended. The count is raised first, because heads
    // stores index + 1.
    s_pipes.heads[b] = uint16_t(++s_pipes.count);
    return &e;
}

uint32_t eng_pipeline_count(void) { return s_pipes.count; }

// Entries returned earlier are invalid after this. With a null `ops` the table is emptied without
// releasing the handles. The program caches stay, as they hold no backend objects.
void eng_pipelines_release_all(const rsx_engine_backend* ops) {
    for (uint32_t i = 0; i < s_pipes.count; ++i)
        if (s_pipes.entries[i].handle && ops) ops->pipeline_release(ops->user, s_pipes.entries[i].handle);
    memset(&s_pipes, 0, sizeof s_pipes);
}
