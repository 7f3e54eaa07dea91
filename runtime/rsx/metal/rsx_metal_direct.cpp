// The direct path's table and recording: surfaces, caches of translated
// programs, textures, samplers, depth-stencil states and surface views,
// and one record per clear and draw with its vertices expanded to the
// fixed 256-byte layout.
#include "runtime/rsx/metal/rsx_metal_direct.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "runtime/core/fnv.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_metal_direct_internal.h"
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"
#include "runtime/rsx/rsx_fp_format.h"
#include "runtime/rsx/rsx_fp_postpass.h"
#include "runtime/rsx/rsx_fp_translate.h"
#include "runtime/rsx/rsx_hlsl_msl.h"
#include "runtime/rsx/rsx_texture.h"
#include "runtime/rsx/rsx_vertex.h"
#include "runtime/rsx/rsx_vp_translate.h"

// Turns the clears and draws of the state record into a list that present can replay. The table's
// latch calls only keep a pointer to the state; a draw call then resolves its target, programs,
// constants, textures, samplers, vertices and depth state at once. A record names these by cache
// slot or offset, with -1 for none, and the direct_ functions near the end turn slots back into
// objects. Counters, caches and scratch buffers are plain statics without a lock, so only one
// thread at a time may record. Nothing is recorded before rsx_metal_direct_start or after
// rsx_metal_direct_stop.
const char* const k_direct_ff_msl = R"MSL(
#include <metal_stdlib>
using namespace metal;

struct ff_in {
    float4 position [[attribute(0)]];
    float4 color [[attribute(3)]];
    float4 texcoord [[attribute(8)]];
};

struct ff_out {
    float4 position [[position]];
    float4 color;
    float4 texcoord;
};

vertex ff_out vs_main(ff_in in [[stage_in]], constant float4* rows [[buffer(0)]]) {
    ff_out o;
    o.position = float4(dot(rows[0], in.position), dot(rows[1], in.position), dot(rows[2], in.position),
                        dot(rows[3], in.position));
    o.color = in.color;
    o.texcoord = in.texcoord;
    return o;
}

fragment float4 fs_main(ff_out in [[stage_in]]) { return in.color; }
)MSL";

rsx_metal_direct_objects s_dobj;
bool s_direct_on;
// Entries below s_rec_count are valid. A draw fills the entry at s_rec_count and moves the count
// only at its end, so a draw that is given up leaves no record behind.
direct_record s_records[DIRECT_MAX_RECORDS];
uint32_t s_rec_count, s_dropped_records, s_vert_count, s_guest_draws, s_last_guest_draws;
// The constant blocks of the recorded draws, one after another. Growing may move the memory, so
// records keep offsets into it and never pointers.
uint8_t* s_cb;
uint32_t s_cb_used;
uint32_t s_clear_argb;
// Set when a lookup misses in a cache that has no free slot. It stays set until
// direct_clear_caches and is reported with the statistics.
bool s_caches_full;
direct_surface s_surf[DIRECT_SURFACES];
uint32_t s_surf_count;

namespace {

constexpr uint32_t k_cb_first = 0x400000;
constexpr uint32_t k_cb_limit = 0xFFFFFFF;
constexpr uint32_t k_text_cap = 0x80000;
constexpr uint32_t k_msg_cap = 8192;
constexpr uint32_t k_fp_bytes = 4096;
constexpr uint32_t k_vcb_bytes = 8224;
// 33 * 256, the first multiple of 256 past the 8224 bytes of the vertex block. As a draw's area
// starts on a multiple of 256 too, both of its blocks are aligned alike.
constexpr uint32_t k_fcb_at = 8448;
constexpr uint64_t k_fp_mix = 0x9FFAAC085635BC91ull;

struct vp_entry {
    uint32_t key;
    mtl_function* fn;
};
struct fp_entry {
    uint64_t key;
    mtl_function* fn;
    // The number of constants the translated program expects; stage_constants refuses a draw whose
    // collected count differs.
    uint32_t constants;
};
// All fields except hash and tex identify the texture. The hash tells whether the texels under
// that identity have changed since the upload.
struct tex_entry {
    uint32_t addr, width, height, format, remap, control3, hash;
    mtl_texture* tex;
};
struct samp_entry {
    uint64_t key;
    mtl_sampler* s;
};
// Compared with memcmp, so it must not contain padding: four bytes and six words make the 28 bytes
// asserted below. A new field has to keep it that way.
struct ds_key {
    uint8_t depth_test, depth_write, stencil_test, zero;
    uint32_t depth_func, stencil_func, stencil_mask, fail, zfail, pass;
};
static_assert(sizeof(ds_key) == 28, "the depth-stencil key is 28 bytes");
struct ds_entry {
    ds_key key;
    mtl_depth_stencil* s;
};
// surface is a slot of s_surf; ~0 marks a view whose surface texture was replaced.
struct view_entry {
    uint32_t surface, surface_format, remap, tex_format;
    mtl_texture* view;
};

vp_entry s_vp_cache[DIRECT_VP_CACHE];
uint32_t s_vp_count;
fp_entry s_fp_cache[DIRECT_FP_CACHE];
uint32_t s_fp_count;
tex_entry s_tex_cache[DIRECT_TEX_CACHE];
uint32_t s_tex_count;
samp_entry s_samp_cache[DIRECT_SAMP_CACHE];
uint32_t s_samp_count;
ds_entry s_ds_cache[DIRECT_DS_CACHE];
uint32_t s_ds_count;
view_entry s_rtview[DIRECT_VIEW_CACHE];
uint32_t s_view_count;

// A pointer and not a copy: each draw reads the fields as they are at the moment of the draw.
const rsx_state* s_state;
uint32_t s_cb_cap;
uint8_t* s_tex_staging;
size_t s_tex_staging_cap;
uint32_t s_surface_lines, s_texture_lines, s_fp_lines, s_vp_lines;
bool s_own_target_said;

char s_text[k_text_cap];
char s_msl_text[k_text_cap];
char s_msg[k_msg_cap];
rsx_fp_constant_block s_consts;

// --- Shader functions -----------------------------------------------------

// The HLSL in s_text through MSL to a function; `name` is the dump files'
// stem, `label` the messages' subject.
mtl_function* translate(int stage, const char* name, const char* label) {
    char file[64];
    snprintf(file, sizeof file, "%s.hlsl", name);
    // Dumped before the translation, so the text of a program that fails to translate can still be
    // read.
    eng_dump_shader(file, s_text);
    if (rsx_hlsl_to_msl(s_text, stage, s_msl_text, k_text_cap, s_msg, k_msg_cap) != 0) {
        fprintf(stderr, "[RSX metal] %s: %s\n", label, s_msg);
        return nullptr;
    }
    snprintf(file, sizeof file, "%s.msl", name);
    eng_dump_shader(file, s_msl_text);
    return eng_compile_main0(s_dobj.dev, s_msl_text, label);
}

// --- Surfaces ---------------------------------------------------------------

mtl_pixel_format surface_format_of(uint32_t format_word) {
    switch (format_word & 0x1F) {
    case 11: return MTL_PF_RGBA16_FLOAT;
    case 12: return MTL_PF_RGBA32_FLOAT;
    case 13: return MTL_PF_R32_FLOAT;
    default: return MTL_PF_BGRA8_UNORM;
    }
}

// Views of a surface's old texture go with it.
void forget_views_of(uint32_t surface) {
    for (uint32_t i = 0; i < s_view_count; i++)
        if (s_rtview[i].surface == surface && s_rtview[i].view) {
            mtl_texture_release(s_rtview[i].view);
            s_rtview[i].view = nullptr;
            // The slot is not reused, but as no surface has this number it never matches again,
            // and a record that holds the slot finds no view.
            s_rtview[i].surface = ~0u;
        }
}

// Finds or makes the texture for a colour offset and answers its slot, or -1 when the table is
// full. An offset keeps its slot for the whole run; when its size or format changes only the
// texture is replaced, and what was drawn into the old one is gone. Width or height 0 stands for
// the backend's current size.
int32_t surface_get(uint32_t offset, uint32_t width, uint32_t height, uint32_t format_word) {
    const mtl_pixel_format pf = surface_format_of(format_word);
    if (!width) width = *s_dobj.width;
    if (!height) height = *s_dobj.height;
    uint32_t slot = DIRECT_SURFACES;
    for (uint32_t i = 0; i < s_surf_count; i++)
        if (s_surf[i].offset == offset) {
            slot = i;
            break;
        }
    if (slot < DIRECT_SURFACES) {
        direct_surface& s = s_surf[slot];
        if (s.tex && mtl_texture_width(s.tex) == width && mtl_texture_height(s.tex) == height &&
            mtl_texture_format(s.tex) == pf) {
            s.uses++;
            return (int32_t)slot;
        }
    } else {
        if (s_surf_count >= DIRECT_SURFACES) return -1;
        slot = s_surf_count++;
        s_surf[slot] = direct_surface{offset, 0, 0, 0, 0, nullptr};
    }
    direct_surface& s = s_surf[slot];
    // The views were made from the old texture, so they are dropped before it is released.
    forget_views_of(slot);
    mtl_texture_release(s.tex);
    const mtl_texture_desc d{MTL_TEX_2D, pf, width, height, 1, 1,
                             MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET | MTL_USAGE_PIXEL_FORMAT_VIEW,
                             MTL_STORAGE_PRIVATE, {}};
    // If this fails tex stays null: surface_index then passes the surface over, and the next
    // surface_get for the offset tries again.
    s.tex = mtl_device_new_texture(s_dobj.dev, &d);
    s.width = width;
    s.height = height;
    s.format = format_word;
    s.uses++;
    if (s_surface_lines < 16) {
        s_surface_lines++;
        fprintf(stderr, "[RSX metal] surface 0x%08X %ux%u fmt 0x%02X -> %s\n", offset, width, height,
                format_word & 0x1F, s.tex ? "ok" : "FAILED");
    }
    return (int32_t)slot;
}

// Offset 0 means no surface, so a zero target word never matches anything.
int32_t surface_index(uint32_t offset) {
    if (!offset) return -1;
    for (uint32_t i = 0; i < s_surf_count; i++)
        if (s_surf[i].offset == offset && s_surf[i].tex) return (int32_t)i;
    return -1;
}

bool is_display(uint32_t offset) { return cellGcmOffsetIsDisplay(offset, 0, 0, 0, 0, 0, 0, 0) != 0; }

uint32_t primary_offset(const rsx_state* st) {
    return st->color_target == 2 ? st->color_offset[1] : st->color_offset[0];
}

// Fills the target words of a record and makes sure the surfaces behind them exist. A primary that
// is a display buffer is written as 0, which stands for the backend's own target, and no surfaces
// are made then. Without a state all words are 0.
void target_for(const rsx_state* st, uint32_t out[TD_WORDS]) {
    memset(out, 0, TD_WORDS * sizeof out[0]);
    if (!st) return;
    const uint32_t ct = st->color_target;
    const uint32_t primary = primary_offset(st);
    const bool display = is_display(primary);
    out[TD_PRIMARY] = display ? 0 : primary;
    // The target code decides how many further colour offsets count: 0x13 adds the second, 0x17
    // the third as well, and 0x1F all four.
    out[TD_B] = ct > 0x12 ? st->color_offset[1] : 0;
    out[TD_C] = ct > 0x16 ? st->color_offset[2] : 0;
    out[TD_D] = ct > 0x1E ? st->color_offset[3] : 0;
    const bool sized = st->clip_width >= 16 && st->clip_width <= 2048 && st->clip_height >= 16 &&
                       st->clip_height <= 2048;
    // A clip size outside 16 to 2048 leaves both words 0, and surface_get then uses the backend's
    // size.
    if (!display && sized) {
        out[TD_WIDTH] = st->clip_width;
        out[TD_HEIGHT] = st->clip_height;
    }
    out[TD_FORMAT] = st->surface_format;
    out[TD_ZETA] = st->depth_offset;
    out[TD_VP_X] = st->viewport_x;
    out[TD_VP_Y] = st->viewport_y;
    out[TD_VP_W] = st->viewport_width;
    out[TD_VP_H] = st->viewport_height;
    if (!out[TD_PRIMARY]) return;
    // Made now, at the draw that renders into them, so that a later draw sampling one of these
    // offsets finds the surface and not guest memory.
    for (uint32_t k = TD_PRIMARY; k <= TD_D; k++)
        if (out[k]) surface_get(out[k], out[TD_WIDTH], out[TD_HEIGHT], out[TD_FORMAT]);
}

// --- Textures ---------------------------------------------------------------

mtl_pixel_format texture_format_of(uint32_t tex_class) {
    switch (tex_class) {
    case 1: return MTL_PF_RG8_UNORM;
    case 2: return MTL_PF_RGBA8_UNORM;
    case 3: return MTL_PF_BC1_RGBA;
    case 4: return MTL_PF_BC2_RGBA;
    case 5: return MTL_PF_BC3_RGBA;
    case 6: return MTL_PF_R16_UNORM;
    case 7: return MTL_PF_RG16_UNORM;
    case 8: return MTL_PF_RG16_FLOAT;
    case 9: return MTL_PF_RGBA16_FLOAT;
    case 10: return MTL_PF_R32_FLOAT;
    case 11: return MTL_PF_RGBA32_FLOAT;
    default: return MTL_PF_R8_UNORM;
    }
}

// The buffer only grows and is kept from one upload to the next. When realloc fails the old buffer
// and its size stay valid.
bool staging_fits(size_t n) {
    if (n <= s_tex_staging_cap) return true;
    uint8_t* p = (uint8_t*)realloc(s_tex_staging, n);
    if (!p) return false;
    s_tex_staging = p;
    s_tex_staging_cap = n;
    return true;
}

// A texture of every level (and face) of the guest texels at `src`, which
// hold `size` readable bytes.
mtl_texture* upload_texture(const uint8_t* src, uint32_t size, uint32_t fmt, uint32_t width, uint32_t height,
                            uint32_t levels, uint32_t pitch, bool cube, uint32_t remap) {
    // Each level of each face is decoded into the staging buffer and copied from there into the
    // texture. On any failure the half-filled texture is released and null returned, so callers
    // never see an incomplete one.
    rsx_tex_level chain[RSX_TEX_MAX_LEVELS];
    const uint32_t n = rsx_texture_mip_chain(fmt, width, height, levels, pitch, chain);
    if (!n || !chain[0].layout.size) return nullptr;
    const uint32_t faces = cube ? 6 : 1;
    const uint32_t face_stride = cube ? rsx_texture_cube_face_stride(fmt, width, height, levels, pitch) : 0;
    const mtl_texture_desc d{cube ? MTL_TEX_CUBE : MTL_TEX_2D, texture_format_of(chain[0].layout.tex_class), width,
                             height, 1, n, MTL_USAGE_SHADER_READ, MTL_STORAGE_SHARED, eng_swizzle_of(remap, fmt)};
    mtl_texture* t = mtl_device_new_texture(s_dobj.dev, &d);
    if (!t) return nullptr;
    for (uint32_t f = 0; f < faces; f++) {
        for (uint32_t l = 0; l < n; l++) {
            const rsx_tex_level& lv = chain[l];
            // Faces lie one stride apart, each with its own chain: with a stride of 0x1000, face 2
            // and a level offset of 0x400 give 0x2400. The sum is 64 bits wide, so the size test
            // below cannot be fooled by a wrap.
            const uint64_t at = (uint64_t)f * face_stride + lv.offset;
            const uint32_t row = lv.layout.host_row_bytes;
            const size_t bytes = (size_t)row * lv.layout.rows;
            // The source is checked before it is read. The 1 for an empty level makes sure that a
            // staging buffer exists at all.
            if (at + lv.layout.size > size || !staging_fits(bytes ? bytes : 1)) {
                mtl_texture_release(t);
                return nullptr;
            }
            rsx_texture_decode(s_tex_staging, row, src + at, lv.width, lv.height, &lv.layout,
                               rsx_texture_argb_is_rgba());
            mtl_texture_replace_region(t, {{0, 0, 0}, {lv.width, lv.height, 1}}, l, f, s_tex_staging, row, 0);
        }
    }
    return t;
}

// About 1024 words of the texels, whatever their size.
uint32_t sampled_hash(const uint8_t* p, uint32_t size) {
    // Up to 4096 bytes every word is read; above that the step grows with the size. A 1 MiB
    // texture gives a step of 1024 and 1024 words.
    const uint32_t step = size <= 4096 ? 4 : size >> 10;
    uint32_t h = FNV32_BASIS;
    for (uint64_t at = 0; at + 4 <= size; at += step) {
        uint32_t w;
        memcpy(&w, p + at, 4);
        h = (h ^ w) * FNV32_PRIME;
    }
    return h;
}

struct tex_fields {
    uint32_t offset, format, control0, remap, image_rect, control3;
};

// Finds or uploads the texture a unit describes and answers its cache slot. It gives -1 for a unit
// that is off, a size outside 1 to 4096, an address that does not resolve, texels outside guest
// memory, a full cache or a failed upload.
int32_t tex_slot_for(const tex_fields& u) {
    if (!(u.control0 >> 31) || !vm_base) return -1;
    // Width is the upper half and height the lower: 0x02000100 is 512 by 256.
    const uint32_t width = u.image_rect >> 16, height = u.image_rect & 0xFFFF;
    if (width < 1 || width > 4096 || height < 1 || height > 4096) return -1;
    const uint32_t addr = cellGcmResolveLocated((u.format & 3) == 1, u.offset);
    if (addr == 0xFFFFFFFFu || !addr) return -1;
    // The cube bit counts only for square images; any other is taken as a 2D texture.
    const bool cube = (u.format & 4) && width == height;
    const uint32_t fmt = (u.format >> 8) & 0xFF, levels = u.format >> 16, pitch = u.control3 & 0xFFFFF;
    uint32_t size;
    if (cube) {
        size = 6 * rsx_texture_cube_face_stride(fmt, width, height, levels, pitch);
    } else {
        rsx_tex_level chain[RSX_TEX_MAX_LEVELS];
        const uint32_t n = rsx_texture_mip_chain(fmt, width, height, levels, pitch, chain);
        // The last level ends the chain, so its offset plus its size is the size of the whole.
        size = n ? chain[n - 1].offset + chain[n - 1].layout.size : 0;
    }
    if (!size) return -1;
    // The whole chain must be guest memory: its hash and upload read all of it.
    const uint8_t* src = vm_host_range(addr, size);
    if (!src) return -1;
    // Taken at each use, since the guest may rewrite texels in place without changing any field of
    // the unit.
    const uint32_t hash = sampled_hash(src, size);
    for (uint32_t i = 0; i < s_tex_count; i++) {
        tex_entry& e = s_tex_cache[i];
        if (e.addr != addr || e.width != width || e.height != height || e.format != u.format ||
            e.remap != u.remap || e.control3 != u.control3)
            continue;
        if (e.hash != hash) {
            // The new texture is made before the old one is released. If that fails this draw goes
            // without, and because the old hash stays the next use tries again.
            mtl_texture* t = upload_texture(src, size, fmt, width, height, levels, pitch, cube, u.remap);
            if (!t) return -1;
            mtl_texture_release(e.tex);
            e.tex = t;
            e.hash = hash;
        }
        return e.tex ? (int32_t)i : -1;
    }
    if (s_tex_count >= DIRECT_TEX_CACHE) {
        s_caches_full = true;
        return -1;
    }
    mtl_texture* t = upload_texture(src, size, fmt, width, height, levels, pitch, cube, u.remap);
    if (s_texture_lines < 16) {
        s_texture_lines++;
        fprintf(stderr, "[RSX metal] texture %ux%u fmt 0x%02X %u level(s)%s at 0x%08X (%s) -> %s\n", width, height,
                fmt, levels ? levels : 1, cube ? " cube" : "", addr, (u.format & 3) == 1 ? "local" : "main",
                t ? "ok" : "FAILED");
    }
    const uint32_t i = s_tex_count++;
    // A failed upload is stored too, with a null texture: the same texels are then not decoded
    // again for every draw, only once their hash changes.
    s_tex_cache[i] = tex_entry{addr, width, height, u.format, u.remap, u.control3, hash, t};
    return t ? (int32_t)i : -1;
}

// Codes up to 2 use the base level alone, 3 and 4 the nearest level, 5 and 6 blend between levels.
mtl_mip_filter mip_filter_of(uint32_t min) {
    if (min <= 2) return MTL_MIP_NONE;
    return min == 5 || min == 6 ? MTL_MIP_LINEAR : MTL_MIP_NEAREST;
}

int32_t samp_slot_for(uint32_t filter, uint32_t address, uint32_t control0) {
    const uint32_t min = (filter >> 16) & 7, mag = (filter >> 24) & 7;
    // Packs only the bits that shape the sampler: the two filters in bits 0 to 5, the three
    // address modes in 6 to 9, 14 to 17 and 22 to 25, and bits 7 to 30 of control0, the level
    // limits among them, from 26 on. The parts do not overlap, so equal keys mean equal samplers.
    // Any further field used below has to enter the key as well.
    const uint64_t key = (uint64_t)min | (uint64_t)mag << 3 | (uint64_t)((address << 6) & 0x3C3C3C0u) |
                         (uint64_t)((control0 >> 7) & 0xFFFFFF) << 26;
    for (uint32_t i = 0; i < s_samp_count; i++)
        if (s_samp_cache[i].key == key) return s_samp_cache[i].s ? (int32_t)i : -1;
    if (s_samp_count >= DIRECT_SAMP_CACHE) return -1;
    mtl_sampler_desc sd{};
    sd.min_filter = min == 2 || min == 4 || min == 6 ? MTL_FILTER_LINEAR : MTL_FILTER_NEAREST;
    sd.mag_filter = mag == 2 ? MTL_FILTER_LINEAR : MTL_FILTER_NEAREST;
    sd.mip_filter = mip_filter_of(min);
    // The limits are 12-bit numbers with 8 fraction bits: 0x180 is 1.5.
    sd.lod_min = (float)((control0 >> 19) & 0xFFF) / 256.0f;
    sd.lod_max = min > 2 ? (float)((control0 >> 7) & 0xFFF) / 256.0f : 0.0f;
    // Keeps the range in order. Without mip levels the upper limit starts at 0, so a lower limit
    // of 1.5 raises it to 1.5.
    if (sd.lod_max < sd.lod_min) sd.lod_max = sd.lod_min;
    sd.s = eng_address_mode(address & 0xF);
    sd.t = eng_address_mode((address >> 8) & 0xF);
    sd.r = eng_address_mode((address >> 16) & 0xF);
    sd.border = MTL_BORDER_TRANSPARENT_BLACK;
    mtl_sampler* s = mtl_device_new_sampler(s_dobj.dev, &sd);
    const uint32_t i = s_samp_count++;
    // A failure is kept as a null sampler and answers -1 from then on, without another attempt.
    s_samp_cache[i] = samp_entry{key, s};
    return s ? (int32_t)i : -1;
}

mtl_swizzle view_swizzle(uint32_t remap, uint32_t format_word) {
    // Drops the bits 0x20 and 0x40 of the format byte, so that 0xA5 and 0x85 give the same
    // swizzle.
    return eng_swizzle_of(remap, (format_word >> 8) & 0x9F);
}

// A view of surface `surface` as the unit samples it; -1 when the cache is full.
int32_t view_slot_for(uint32_t surface, uint32_t remap, uint32_t tex_format) {
    // The surface must have a texture, which callers ensure by taking the slot from surface_index.
    // The view keeps the surface's own pixel format; only the channel order follows the unit's
    // remap and format.
    const direct_surface& s = s_surf[surface];
    for (uint32_t i = 0; i < s_view_count; i++) {
        const view_entry& v = s_rtview[i];
        if (v.surface == surface && v.surface_format == s.format && v.remap == remap && v.tex_format == tex_format)
            return (int32_t)i;
    }
    if (s_view_count >= DIRECT_VIEW_CACHE) {
        s_caches_full = true;
        return -1;
    }
    mtl_texture* view = mtl_texture_new_view(s.tex, mtl_texture_format(s.tex), MTL_TEX_2D, 0, 1, 0, 1,
                                             view_swizzle(remap, tex_format));
    const uint32_t i = s_view_count++;
    s_rtview[i] = view_entry{surface, s.format, remap, tex_format, view};
    return (int32_t)i;
}

// --- Programs ---------------------------------------------------------------

// Fragment-program analysis of one draw.
struct fp_info {
    const uint8_t* program;  // null: the draw uses the fixed-function shaders
    uint32_t shadow_mask;    // units with depth comparison: a failure drops the draw
    int32_t index;           // cache entry, -1 none
};

bool unit_enabled(const rsx_texture_unit& t) { return (t.control0 >> 31) != 0; }

uint32_t shadow_units(const rsx_state* st, const uint8_t* program, uint32_t length, rsx_fp_shadow_desc descs[16]) {
    // Fills one descriptor for each unit the program samples and returns a bit for each that
    // compares depth. If the program samples units 0 and 2 and only unit 2 compares, the result is
    // 4. Descriptors of the other units stay zero, which keeps the program key stable, as all 16
    // are hashed.
    memset(descs, 0, 16 * sizeof descs[0]);
    const uint32_t units = rsx_fp_texture_units(program, length);
    uint32_t t = 0;
    for (uint32_t u = 0; u < 16; u++) {
        if (!(units >> u & 1)) continue;
        const rsx_texture_unit& x = st->textures[u];
        rsx_fp_shadow_desc_from_texture(&descs[u], (x.format >> 8) & 0xFF, (x.format >> 4) & 0xF, (x.format >> 2) & 1,
                                        x.format >> 16, x.filter, x.address, x.control0);
        if (descs[u].mode) t |= 1u << u;
    }
    return t;
}

// A program the guest placed near the end of guest memory is read only as
// far as memory goes: enough to know whether it compares depth.
uint32_t partial_shadow_units(const rsx_state* st, uint32_t ea) {
    const uint64_t limit = vm_limit();
    if (ea >= limit) return 0;
    const uint64_t avail = limit - ea < k_fp_bytes ? limit - ea : k_fp_bytes;
    const uint8_t* p = vm_host_range(ea, avail);
    if (!p) return 0;
    rsx_fp_shadow_desc descs[16];
    return shadow_units(st, p, (uint32_t)avail, descs);
}

// Finds or translates the fragment program of a draw. program and index are set only when a
// compiled function exists. shadow_mask is filled even when translation fails, because record_draw
// must then drop the draw: the built-in shaders do not compare depth.
fp_info fragment_program(const rsx_state* st) {
    fp_info r{nullptr, 0, -1};
    if (!vm_base || !st->shader_program) return r;
    const uint32_t sp = st->shader_program;
    // The low two bits give the location, 1 for local memory, and are no part of the offset.
    const uint32_t ea = cellGcmResolveLocated((sp & 3) == 1, sp & ~3u);
    const uint8_t* prog = ea ? vm_host_range(ea, k_fp_bytes) : nullptr;
    if (!prog) {
        if (ea) r.shadow_mask = partial_shadow_units(st, ea);
        return r;
    }
    const uint64_t hash = rsx_fp_structural_hash(prog, k_fp_bytes, RSX_FP_HASH_SEED);
    if (!hash) return r;
    uint32_t cube = 0;
    for (uint32_t u = 0; u < 16; u++) {
        const rsx_texture_unit& t = st->textures[u];
        const uint32_t w = t.image_rect >> 16, h = t.image_rect & 0xFFFF;
        if (unit_enabled(t) && (t.format & 4) && w == h && w >= 1) cube |= 1u << u;
    }
    rsx_fp_shadow_desc descs[16];
    const uint32_t t = shadow_units(st, prog, k_fp_bytes, descs);
    r.shadow_mask = t;
    // 0x207 is the function that always passes; such a test is treated as switched off and shares
    // its program with draws that have none.
    const bool alpha_on = st->alpha_test && st->alpha_func != 0x207;
    const uint32_t u = alpha_on ? st->alpha_func : 0;
    // The key covers what changes the generated text: the control bits, the code, the alpha
    // function, the cube units and the depth comparisons. The alpha reference is missing on
    // purpose, as it travels in the constant block and may change with every draw.
    uint64_t k = ((uint64_t)(st->shader_control & 0x4E) ^ hash) * k_fp_mix;
    k = (k ^ (alpha_on ? 1u : 0u)) * k_fp_mix;
    k = fnv1a64(k, &u, 4);
    k = fnv1a64(k, &cube, 4);
    if (t) {
        k = fnv1a64(k, &t, 4);
        k = fnv1a64(k, descs, sizeof descs);
    }
    for (uint32_t i = 0; i < s_fp_count; i++)
        if (s_fp_cache[i].key == k) {
            // Known to have failed before: it is not translated again, and the draw falls back or
            // is dropped as at the first time.
            if (!s_fp_cache[i].fn) return r;
            r.program = prog;
            r.index = (int32_t)i;
            return r;
        }
    if (s_fp_count >= DIRECT_FP_CACHE) {
        s_caches_full = true;
        return r;
    }
    uint32_t nconst = 0;
    int n = rsx_fp_decompile_buffered_shadow_ex(prog, k_fp_bytes, st->shader_control, cube, t ? descs : nullptr,
                                                s_text, k_text_cap, &nconst);
    if (alpha_on && n > 0 && rsx_fp_apply_alpha_test_buffered(s_text, k_text_cap, st->alpha_func) < 0) n = -1;
    mtl_function* fn = nullptr;
    if (n < 1) {
        fprintf(stderr, "[RSX metal] fragment program %016llX: decompile failed (%d)\n", (unsigned long long)k, n);
    } else {
        char name[32], label[64];
        snprintf(name, sizeof name, "fp_%016llx", (unsigned long long)k);
        snprintf(label, sizeof label, "fragment program %016llX", (unsigned long long)k);
        fn = translate(1, name, label);
    }
    if (s_fp_lines < 32) {
        s_fp_lines++;
        fprintf(stderr, "[RSX metal] fragment program %016llX: %d instrs, %u constants -> %s\n",
                (unsigned long long)k, n, nconst,
                fn ? "ok" : t ? "FAILED (depth comparison draw rejected)" : "FAILED (built-in shader instead)");
    }
    const uint32_t i = s_fp_count++;
    // Stored with a null function as well, so that a bad program costs one translation and one
    // message.
    s_fp_cache[i] = fp_entry{k, fn, nconst};
    if (!fn) return r;
    r.program = prog;
    r.index = (int32_t)i;
    return r;
}

// Finds or translates the vertex program and answers its slot, or -1 when there is none, it failed
// or the cache is full. Instructions are 16 bytes, so fewer than 16 loaded bytes hold no program.
int32_t vertex_program(const rsx_state* st) {
    const uint32_t loaded = st->program_high_water < RSX_STATE_PROGRAM_BYTES ? st->program_high_water
                                                                              : RSX_STATE_PROGRAM_BYTES;
    if (loaded <= 15) return -1;
    uint64_t start = (uint64_t)st->program_start * 16;
    // A start past the loaded part falls back to the first instruction. With 320 bytes loaded,
    // start 10 is byte 160 and is kept, while start 20 is byte 320 and becomes 0.
    if (start >= loaded) start = 0;
    const uint8_t* base = (const uint8_t*)st->program + start;
    const uint32_t avail = loaded - (uint32_t)start;
    uint32_t length = rsx_vp_program_size_instrs((const uint32_t*)base, avail) * 16;
    if (!length) length = avail;
    uint32_t vtex = 0;
    for (uint32_t u = 0; u < 4; u++)
        if (st->vertex_textures[u].control0 >> 31) vtex |= 1u << u;
    uint32_t key = fnv1a32(FNV32_BASIS, base, length);
    // The units that are on change the translated text, so the same code with other vertex
    // textures needs an entry of its own.
    key ^= vtex * 0x9E3779B9u;
    for (uint32_t i = 0; i < s_vp_count; i++)
        if (s_vp_cache[i].key == key) return s_vp_cache[i].fn ? (int32_t)i : -1;
    if (s_vp_count >= DIRECT_VP_CACHE) {
        s_caches_full = true;
        return -1;
    }
    const int n = rsx_vp_decompile_ex((const uint32_t*)base, length, vtex, s_text, k_text_cap);
    char label[64];
    snprintf(label, sizeof label, "vertex program %08X", key);
    mtl_function* fn = nullptr;
    if (n < 1) {
        fprintf(stderr, "[RSX metal] %s: decompile failed (%d)\n", label, n);
    } else {
        char name[32];
        snprintf(name, sizeof name, "vp_%08x", key);
        fn = translate(0, name, label);
    }
    if (s_vp_lines < 32) {
        s_vp_lines++;
        fprintf(stderr, "[RSX metal] vertex program %08X: %d instrs -> %s\n", key, n,
                fn ? "ok" : "FAILED (built-in shader instead)");
    }
    const uint32_t i = s_vp_count++;
    s_vp_cache[i] = vp_entry{key, fn};
    return fn ? (int32_t)i : -1;
}

// Makes the constant area at least end bytes long by doubling from 4 MiB: for 0x900000 the
// capacity goes from 0x400000 through 0x800000 to 0x1000000. It never passes k_cb_limit. Pointers
// taken earlier into s_cb may be stale afterwards.
bool cb_fits(uint64_t end) {
    if (end <= s_cb_cap && s_cb) return true;
    if (end > k_cb_limit) return false;
    uint64_t cap = s_cb_cap ? s_cb_cap : k_cb_first;
    while (cap < end) cap *= 2;
    if (cap > k_cb_limit) cap = k_cb_limit;
    uint8_t* p = (uint8_t*)realloc(s_cb, cap);
    if (!p) return false;
    s_cb = p;
    s_cb_cap = (uint32_t)cap;
    return true;
}

// The vertex and fragment constant blocks of a draw; false when the
// program's constants or the area fail.
bool stage_constants(const rsx_state* st, const uint8_t* fprog, uint32_t nconst, direct_record& r) {
    const int32_t got = rsx_fp_collect_constants(fprog, k_fp_bytes, &s_consts);
    // The shader was built for nconst constants, and the values after them are placed by that
    // number, so another count would misplace them.
    if (got < 0 || (uint32_t)got != nconst) return false;
    const uint32_t o = (s_cb_used + 255) & ~255u;
    // Room for at least one constant, then 32 bytes of extra values: 3 constants give 80 bytes,
    // none gives 48.
    const uint32_t flen = (nconst ? nconst : 1) * 16 + 32;
    if (!cb_fits((uint64_t)o + k_fcb_at + flen)) return false;
    // Taken only after cb_fits, which may have moved the area.
    uint8_t* v = s_cb + o;
    memcpy(v, st->constants, sizeof st->constants);
    // A z scale of 0 would flatten all depths to one value, so it is replaced by scale 1 and
    // offset 0. x and y are passed as identity.
    const bool zs = st->viewport_scale[2] != 0.0f;
    const float tail[8] = {1, 1, zs ? st->viewport_scale[2] : 1.0f, 1, 0, 0, zs ? st->viewport_offset[2] : 0.0f, 0};
    memcpy(v + sizeof st->constants, tail, sizeof tail);
    uint8_t* f = s_cb + o + k_fcb_at;
    memset(f, 0, flen);
    memcpy(f, s_consts.v, (size_t)nconst * 16);
    float* extra = (float*)(f + (nconst ? nconst : 1) * 16);
    extra[0] = rsx_fp_alpha_ref(st->alpha_ref, st->surface_format & 0x1F);
    const uint32_t w = st->word_1d88;
    const bool bottom = ((w >> 12) & 0xF) == 1;
    // For a word with 1 in bits 12 to 15, 1 in bits 16 to 19 and 720 in the low 12 bits, the last
    // four values become 1, -1, 719.5 and -0.5. With those bits clear they are 1, 1, 0 and 0.
    const float oc = ((w >> 16) & 0xF) == 1 ? -0.5f : 0.0f;
    extra[4] = 1.0f;
    extra[5] = bottom ? -1.0f : 1.0f;
    extra[6] = (bottom ? (float)(w & 0xFFF) : 0.0f) + oc;
    extra[7] = oc;
    // Moved only here, so a draw refused above takes no space.
    s_cb_used = o + k_fcb_at + flen;
    r.vcb = o;
    r.fcb = o + k_fcb_at;
    r.fcb_len = flen;
    return true;
}

// --- Depth-stencil states ------------------------------------------------------

int32_t depth_state_for(const rsx_state* st) {
    // Starts zeroed so that the unused byte is the same in every key; memcmp would otherwise miss
    // equal states.
    ds_key k{};
    k.depth_test = st->depth_test ? 1 : 0;
    k.depth_write = st->depth_write ? 1 : 0;
    k.stencil_test = st->stencil_test ? 1 : 0;
    k.depth_func = st->depth_func;
    k.stencil_func = st->stencil_func;
    k.stencil_mask = st->stencil_mask;
    k.fail = st->stencil_fail;
    k.zfail = st->stencil_zfail;
    k.pass = st->stencil_pass;
    for (uint32_t i = 0; i < s_ds_count; i++)
        if (memcmp(&s_ds_cache[i].key, &k, sizeof k) == 0) return s_ds_cache[i].s ? (int32_t)i : -1;
    if (s_ds_count >= DIRECT_DS_CACHE) {
        s_caches_full = true;
        return -1;
    }
    mtl_depth_stencil_desc d{};
    d.depth_compare = k.depth_test ? eng_compare_of(k.depth_func) : MTL_COMPARE_ALWAYS;
    // Without the depth test nothing is written either, whatever the write flag says.
    d.depth_write = k.depth_test && k.depth_write;
    if (k.stencil_test) {
        d.stencil_enabled = true;
        d.front = {eng_compare_of(k.stencil_func), eng_stencil_op(k.fail), eng_stencil_op(k.zfail),
                   eng_stencil_op(k.pass), k.stencil_mask & 0xFF, 0xFF};
        // One set of stencil fields serves both faces.
        d.back = d.front;
    }
    mtl_depth_stencil* s = mtl_device_new_depth_stencil(s_dobj.dev, &d);
    // Not stored, so the next draw with this state tries again.
    if (!s) return -1;
    const uint32_t i = s_ds_count++;
    s_ds_cache[i] = ds_entry{k, s};
    return (int32_t)i;
}

// --- Vertices -------------------------------------------------------------------

typedef uint32_t (*vertex_resolver)(const rsx_state* st, uint32_t first, uint32_t i);

uint32_t linear_index(const rsx_state*, uint32_t first, uint32_t i) { return first + i; }

// Reads one index from guest memory, big-endian, 2 bytes wide when the format nibble is 1 and 4
// otherwise: the bytes 01 02 give 258. The position is computed in 64 bits so that it cannot wrap
// into other memory. An index that cannot be read counts as 0.
uint32_t indexed_index(const rsx_state* st, uint32_t first, uint32_t i) {
    const uint32_t ea = cellGcmResolveOffset(st->index_offset);
    const uint32_t bytes = ((st->index_format >> 4) & 0xF) == 1 ? 2 : 4;
    if (!ea) return 0;
    const uint8_t* p = vm_host_range((uint64_t)ea + (uint64_t)(first + (uint64_t)i) * bytes, bytes);
    if (!p) return 0;
    return bytes == 2 ? (uint32_t)p[0] << 8 | p[1] : (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The draw-relative vertex of expanded position j, or false past the end.
struct expansion {
    uint32_t count;
    uint32_t (*at)(uint32_t j);
};

// Triangle t of a fan is 0, t + 1, t + 2: positions 3, 4 and 5 give vertices 0, 2 and 3.
uint32_t fan_at(uint32_t j) {
    const uint32_t t = j / 3, c = j % 3;
    return c == 0 ? 0 : t + c;
}
// Two triangles per quad that share the diagonal: the second quad becomes 4, 5, 6 and 4, 6, 7.
uint32_t quad_at(uint32_t j) {
    static const uint8_t k[6] = {0, 1, 2, 0, 2, 3};
    return (j / 6) * 4 + k[j % 6];
}
// Each further pair of vertices adds one quad: the first is 0, 1, 2 and 1, 3, 2, the second 2, 3,
// 4 and 3, 5, 4. Both triangles of a quad turn the same way, which culling relies on.
uint32_t strip_at(uint32_t j) {
    static const uint8_t k[6] = {0, 1, 2, 1, 3, 2};
    return (j / 6) * 2 + k[j % 6];
}
uint32_t plain_at(uint32_t j) { return j; }

// Metal has no fans, quads or quad strips, so these become triangle lists. Incomplete rests are
// cut off: 7 vertices as quads give 6 positions, 5 as a quad strip also 6, and 2 as a fan none.
expansion expand(uint32_t primitive, uint32_t count) {
    switch (primitive) {
    case 7:
    case 10: return {count >= 3 ? 3 * (count - 2) : 0, fan_at};
    case 8: return {count >= 4 ? 6 * (count / 4) : 0, quad_at};
    case 9: return {count >= 4 ? 6 * ((count - 2) / 2) : 0, strip_at};
    default: return {count, plain_at};
    }
}

uint64_t metal_primitive(uint32_t primitive) {
    switch (primitive) {
    case 1: return MTL_PRIM_POINT;
    case 2: return MTL_PRIM_LINE;
    case 3:
    case 4: return MTL_PRIM_LINE_STRIP;
    case 6: return MTL_PRIM_TRIANGLE_STRIP;
    // Besides plain triangles this takes the kinds 7 to 10, which expand has already turned into
    // lists.
    default: return MTL_PRIM_TRIANGLE;
    }
}

// A big-endian float4 element as host floats.
inline void load_be_f32x4(float* dst, const uint8_t* src) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128((const __m128i*)src);
    // Two steps reverse each word: the bytes 01 02 03 04 become 03 04 01 02 by swapping halves,
    // then 04 03 02 01 by swapping the bytes of each half.
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    _mm_storeu_si128((__m128i*)dst, v);
#else
    uint32_t w[4];
    memcpy(w, src, 16);
    for (uint32_t k = 0; k < 4; k++) w[k] = __builtin_bswap32(w[k]);
    memcpy(dst, w, 16);
#endif
}

// How one attribute of a draw is fetched.
enum attr_kind : uint8_t { ATTR_IMMEDIATE, ATTR_F32X4, ATTR_GENERAL };
struct attr_plan {
    attr_kind kind;
    const uint8_t* base;  // element 0 (ATTR_F32X4)
    uint32_t stride;
};

// The attributes of a draw that are plain copies: for each vertex, element
// `index` of each source array, byte-swapped into its slot.
struct fast_rows {
    float* out;
    const uint32_t* indices;
    uint32_t n, count;
    const uint8_t* src[16];
    uint32_t stride[16];
    uint32_t dst[16];
};

void copy_fast_rows_plain(const fast_rows& r) {
    float* v = r.out;
    for (uint32_t j = 0; j < r.n; j++, v += DIRECT_VERTEX_BYTES / 4) {
        // size_t makes the product with the stride 64 bits wide on 64-bit hosts, so a large index
        // does not wrap.
        const size_t index = r.indices[j];
        for (uint32_t k = 0; k < r.count; k++) load_be_f32x4(v + r.dst[k], r.src[k] + r.stride[k] * index);
    }
}

#if defined(__x86_64__)
// One byte shuffle a element where the processor has it.
__attribute__((target("ssse3"))) void copy_fast_rows_ssse3(const fast_rows& r) {
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    float* v = r.out;
    for (uint32_t j = 0; j < r.n; j++, v += DIRECT_VERTEX_BYTES / 4) {
        const size_t index = r.indices[j];
        for (uint32_t k = 0; k < r.count; k++) {
            const __m128i e = _mm_loadu_si128((const __m128i*)(r.src[k] + r.stride[k] * index));
            _mm_storeu_si128((__m128i*)(v + r.dst[k]), _mm_shuffle_epi8(e, swap));
        }
    }
}
#endif

void copy_fast_rows(const fast_rows& r) {
#if defined(__x86_64__)
    // The other function may run only where the processor has SSSE3. The test is made once, at the
    // first call.
    static const bool s_ssse3 = __builtin_cpu_supports("ssse3");
    if (s_ssse3) return copy_fast_rows_ssse3(r);
#endif
    copy_fast_rows_plain(r);
}

// One list reused by every draw: what resolve_indices returns is valid only until its next call.
uint32_t* s_index_scratch;
uint32_t s_index_scratch_cap;

// The draw's vertex indices in expanded order; null when the scratch list
// cannot hold them.
const uint32_t* resolve_indices(const rsx_state* st, const expansion& x, uint32_t first, vertex_resolver resolve,
                                uint32_t n, uint32_t* lo, uint32_t* hi) {
    if (n > s_index_scratch_cap) {
        uint32_t* p = (uint32_t*)realloc(s_index_scratch, (size_t)n * 4);
        if (!p) return nullptr;
        s_index_scratch = p;
        s_index_scratch_cap = n;
    }
    uint32_t mn = ~0u, mx = 0;
    // The common case of consecutive vertices needs no call per vertex. n is at least 1 here, as
    // fetch_vertices returns early otherwise, so n - 1 cannot wrap.
    if (resolve == linear_index && x.at == plain_at) {
        for (uint32_t j = 0; j < n; j++) s_index_scratch[j] = first + j;
        mn = first;
        mx = first + n - 1;
    } else {
        for (uint32_t j = 0; j < n; j++) {
            const uint32_t index = resolve(st, first, x.at(j));
            s_index_scratch[j] = index;
            mn = index < mn ? index : mn;
            mx = index > mx ? index : mx;
        }
    }
    *lo = mn;
    *hi = mx;
    return s_index_scratch;
}

// Arrays of four big-endian floats whose elements for indices lo to hi all
// lie in guest memory are copied without a test per element; every other
// array goes through the state record's fetch, element by element.
void plan_attributes(const rsx_state* st, uint32_t lo, uint32_t hi, attr_plan plan[16]) {
    static const bool s_nofetch = PS3_SWITCH("PS3_CANARY_NOFETCH");
    for (uint32_t a = 0; a < 16; a++) {
        const rsx_vertex_array& arr = st->arrays[a];
        attr_plan& p = plan[a];
        p = attr_plan{ATTR_GENERAL, nullptr, arr.stride};
        // An array that is off, or has stride 0, gives every vertex the attribute's immediate
        // value.
        if (!arr.enabled || !arr.stride || s_nofetch || !vm_base) {
            p.kind = ATTR_IMMEDIATE;
            continue;
        }
        // Local memory is contiguous; main memory goes page by page through
        // the IO map, element by element.
        const bool local = (arr.offset >> 31) == 0;
        if (!local || arr.type != RSX_VTX_F32 || arr.size != 4 || arr.frequency > 1) continue;
        const uint8_t* base = rsx_attrib_base(st, a);
        // The last element must resolve to the address that plain stepping from element 0 reaches;
        // if it does not, the array is not one contiguous run and stays with the fetch per
        // element.
        const uint64_t ea = base ? vm_guest_addr(base) : ~0ull;
        const uint64_t last = (uint64_t)arr.stride * hi + (arr.offset & 0x7FFFFFFF);
        if (ea == ~0ull || last > 0xFFFFFFFFull || cellGcmResolveLocated(1, (uint32_t)last) != ea + (uint64_t)arr.stride * hi)
            continue;
        // Only lo to hi has to be readable. For stride 32 and indices 10 to 12 that is 2 * 32 + 16
        // = 80 bytes, starting 320 bytes after the base.
        const uint64_t span = (uint64_t)arr.stride * (hi - lo) + 16;
        if (vm_host_range(ea + (uint64_t)arr.stride * lo, span)) {
            p.kind = ATTR_F32X4;
            p.base = base;
        }
    }
}

// Vertices of the draw into the vertex area; the number fetched.
uint32_t fetch_vertices(const rsx_state* st, uint32_t primitive, uint32_t first, uint32_t count,
                        vertex_resolver resolve) {
    // Expands the draw, finds its index range, plans each attribute by that range and writes whole
    // vertices behind those already in the buffer. The answer is 0 when nothing could be fetched,
    // and s_vert_count is then unchanged.
    const expansion x = expand(primitive, count);
    float* area = (float*)mtl_buffer_contents(s_dobj.verts);
    if (!area || !x.count || s_vert_count >= DIRECT_MAX_VERTS) return 0;
    const uint32_t room = DIRECT_MAX_VERTS - s_vert_count;
    // A draw that does not fit is cut to the room left; the record takes its count from the
    // returned number.
    const uint32_t n = x.count < room ? x.count : room;
    uint32_t lo = 0, hi = 0;
    const uint32_t* indices = resolve_indices(st, x, first, resolve, n, &lo, &hi);
    if (!indices) return 0;
    attr_plan plan[16];
    plan_attributes(st, lo, hi, plan);
    // The plain copies first, in one tight loop per vertex.
    uint8_t fast[16], other[16];
    uint32_t nfast = 0, nother = 0;
    for (uint32_t a = 0; a < 16; a++) {
        if (plan[a].kind == ATTR_F32X4) fast[nfast++] = (uint8_t)a;
        else other[nother++] = (uint8_t)a;
    }
    fast_rows rows{area + (size_t)s_vert_count * (DIRECT_VERTEX_BYTES / 4), indices, n, nfast, {}, {}, {}};
    for (uint32_t k = 0; k < nfast; k++) {
        rows.src[k] = plan[fast[k]].base;
        rows.stride[k] = plan[fast[k]].stride;
        // Counted in floats: attribute 3 starts at float 12, which is byte 48 of the vertex.
        rows.dst[k] = 4 * fast[k];
    }
    if (nfast) copy_fast_rows(rows);
    float* v = rows.out;
    // A second pass over the same vertices fills the slots the fast copy left out, so together the
    // two passes write all 16 attributes.
    for (uint32_t j = 0; nother && j < n; j++, v += DIRECT_VERTEX_BYTES / 4) {
        for (uint32_t k = 0; k < nother; k++) {
            const uint32_t at = other[k];
            if (plan[at].kind == ATTR_IMMEDIATE) memcpy(v + 4 * at, st->immediate[at], 16);
            else rsx_fetch_attrib(st, at, indices[j], v + 4 * at);
        }
    }
    s_vert_count += n;
    return n;
}

// --- Recording -------------------------------------------------------------------

void record_draw(const rsx_state* st, uint32_t primitive, uint32_t first, uint32_t count, vertex_resolver resolve) {
    // Builds one record step by step and publishes it at the end. Dropped draws are counted when
    // the list is full, when a program that compares depth cannot be used, or when no vertex was
    // fetched.
    if (!count || !st || !s_direct_on || !s_dobj.verts) return;
    if (s_rec_count >= DIRECT_MAX_RECORDS) {
        s_dropped_records++;
        return;
    }
    direct_record& r = s_records[s_rec_count];
    memset(&r, 0, sizeof r);
    // Bytes of 0xFF make every slot number -1, which means nothing is bound.
    memset(r.ftex, 0xFF, sizeof r.ftex);
    memset(r.fsamp, 0xFF, sizeof r.fsamp);
    memset(r.vtex, 0xFF, sizeof r.vtex);
    memset(r.vsamp, 0xFF, sizeof r.vsamp);
    memset(r.views, 0xFF, sizeof r.views);
    r.ds = r.vp = r.fp = -1;
    // Done before any early return below, so the surfaces of the target exist even when the draw
    // itself is not recorded.
    target_for(st, r.target);
    // Culling both faces leaves no triangle; points and lines are never
    // culled. Metal has no such cull mode, so nothing is recorded.
    if (st->cull_enable && st->cull_face == 0x408 && primitive >= 5) return;
    bool guest = false;
    if (s_dobj.guest_shaders) {
        const fp_info fp = fragment_program(st);
        int32_t vp = -1;
        if (fp.program) vp = vertex_program(st);
        // All three parts must succeed for the guest's shaders to be used; otherwise the draw goes
        // on with the built-in pair, unless its program compares depth.
        if (fp.program && vp >= 0 && stage_constants(st, fp.program, s_fp_cache[fp.index].constants, r)) {
            r.vp = vp;
            r.fp = fp.index;
            guest = true;
        } else if (fp.shadow_mask) {
            s_dropped_records++;
            return;
        }
    }
    if (guest) {
        for (uint32_t u = 0; u < 16; u++) {
            const rsx_texture_unit& t = st->textures[u];
            if (!unit_enabled(t)) continue;
            // Surfaces are looked up before guest memory: an offset that has been rendered to is
            // sampled from the surface's texture, as the drawn pixels are there and not in guest
            // memory.
            const int32_t surf = surface_index(t.offset);
            if (surf >= 0) {
                r.fsamp[u] = samp_slot_for(t.filter, t.address, t.control0);
                bool own = false;
                // A texture cannot be read while the pass draws into it, so such a unit gets
                // neither view nor texture.
                for (uint32_t k = TD_PRIMARY; k <= TD_D; k++) own |= r.target[k] == t.offset;
                if (own) {
                    if (!s_own_target_said) {
                        s_own_target_said = true;
                        fprintf(stderr,
                                "[RSX metal] unit %u samples the surface the pass draws into (0x%08X); reading the "
                                "zero texture\n",
                                u, t.offset);
                    }
                } else {
                    r.views[u] = view_slot_for((uint32_t)surf, t.control1, t.format);
                }
                continue;
            }
            r.ftex[u] = tex_slot_for({t.offset, t.format, t.control0, t.control1, t.image_rect, t.control3});
            r.fsamp[u] = samp_slot_for(t.filter, t.address, t.control0);
        }
        for (uint32_t u = 0; u < 4; u++) {
            const rsx_vertex_texture_unit& t = st->vertex_textures[u];
            if (!(t.control0 >> 31)) continue;
            r.vtex[u] = tex_slot_for({t.offset, t.format, t.control0, 0, t.image_rect, t.control3});
            r.vsamp[u] = samp_slot_for(t.filter, t.address, t.control0);
        }
    }
    const uint32_t start = s_vert_count;
    // Fetched after the programs and constants are settled, so a draw dropped above takes no space
    // in the vertex buffer.
    const uint32_t fetched = fetch_vertices(st, primitive, first, count, resolve);
    if (!fetched) {
        s_dropped_records++;
        return;
    }
    r.kind = 0;
    r.first = start;
    r.count = fetched;
    r.primitive = metal_primitive(primitive);
    r.blend_enable = st->blend_enable;
    r.blend_src = st->blend_src;
    r.blend_dst = st->blend_dst;
    r.blend_eq = st->blend_equation;
    r.color_mask = st->color_mask;
    r.ds = depth_state_for(st);
    r.stencil_ref = st->stencil_ref;
    r.cull = !st->cull_enable ? MTL_CULL_NONE
             : st->cull_face == 0x404 || st->cull_face == 0x408 ? MTL_CULL_FRONT
                                                                : MTL_CULL_BACK;
    r.winding = st->front_face == 0x901 ? MTL_WINDING_COUNTER_CLOCKWISE : MTL_WINDING_CLOCKWISE;
    // The first four constants are taken as the rows of the built-in shader's matrix. If all are
    // zero every vertex would collapse to one point, so the identity is used, with ones at 0, 5,
    // 10 and 15.
    bool zero = true;
    for (uint32_t i = 0; i < 16; i++) {
        r.matrix[i] = std::bit_cast<float>(st->constants[i / 4][i % 4]);
        zero &= st->constants[i / 4][i % 4] == 0;
    }
    if (zero)
        for (uint32_t i = 0; i < 16; i++) r.matrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
    // From here on the record is valid for replay.
    s_rec_count++;
    if (guest) s_guest_draws++;
}

// Keeps the state pointer and follows the guest's display size. Only a display buffer as primary
// target changes the backend's size; offscreen targets have surfaces of their own. The drawable
// and the depth buffer are resized along with it.
void mtl_set_render_target(void*, const rsx_state* st) {
    s_state = st;
    if (!st || !s_direct_on) return;
    const uint32_t w = st->clip_width, h = st->clip_height;
    if (!is_display(primary_offset(st)) || !w || !h || (w == *s_dobj.width && h == *s_dobj.height)) return;
    *s_dobj.width = w;
    *s_dobj.height = h;
    if (s_dobj.layer && !s_dobj.headless) mtl_layer_set_drawable_size(s_dobj.layer, w, h);
    if (!*s_dobj.depth) return;
    const mtl_texture_desc d{MTL_TEX_2D, MTL_PF_DEPTH32_FLOAT_STENCIL8, w, h, 1, 1, MTL_USAGE_RENDER_TARGET,
                             MTL_STORAGE_PRIVATE, {}};
    // The new buffer is made first, so there is still a depth buffer to bind if this fails.
    mtl_texture* t = mtl_device_new_texture(s_dobj.dev, &d);
    if (!t) {
        fprintf(stderr, "[RSX metal] depth/stencil resize to %ux%u failed; the old buffer stays bound\n", w, h);
        return;
    }
    mtl_texture_release(*s_dobj.depth);
    *s_dobj.depth = t;
}

// Nothing is copied: the draws read every field themselves, so all latch entries of the table can
// share this function.
void mtl_latch_state(void*, const rsx_state* st) {
    if (st) s_state = st;
}

void mtl_clear(void*, uint32_t mask, uint32_t color, uint32_t stencil, float depth) {
    // The colour is remembered even while recording is off, for rsx_metal_direct_clear_argb.
    if (mask & 0xF0) s_clear_argb = color;
    // A clear with neither a colour bit in 0xF0 nor one of the two lowest bits has nothing to do
    // and takes no record.
    if (!(mask & 0xF3) || !s_direct_on) return;
    if (s_rec_count >= DIRECT_MAX_RECORDS) {
        s_dropped_records++;
        return;
    }
    direct_record& r = s_records[s_rec_count++];
    memset(&r, 0, sizeof r);
    r.kind = 1;
    r.clear_mask = mask;
    r.clear_color = color;
    r.clear_depth = depth;
    r.clear_stencil = (uint8_t)stencil;
    target_for(s_state, r.target);
}

void mtl_draw_arrays(void*, uint32_t primitive, uint32_t first, uint32_t count) {
    record_draw(s_state, primitive, first, count, linear_index);
}

void mtl_draw_indexed(void*, uint32_t primitive, uint32_t first, uint32_t count) {
    record_draw(s_state, primitive, first, count, indexed_index);
}

}  // namespace

// Entries not named here stay null.
const rsx_backend s_backend_vtable = [] {
    rsx_backend b = {};
    b.set_render_target = mtl_set_render_target;
    b.latch_viewport = b.latch_blend = b.latch_depth_stencil = b.latch_color_mask = b.latch_alpha_test =
        b.latch_programs = b.latch_vertex_arrays = mtl_latch_state;
    b.clear = mtl_clear;
    b.draw_arrays = mtl_draw_arrays;
    b.draw_indexed = mtl_draw_indexed;
    return b;
}();

// This and the next functions turn a record's slot into its object. The test covers -1 as well as
// slots beyond the current count, and both give null.
mtl_function* direct_vp_function(int32_t i) {
    return i >= 0 && (uint32_t)i < s_vp_count ? s_vp_cache[i].fn : nullptr;
}
mtl_function* direct_fp_function(int32_t i) {
    return i >= 0 && (uint32_t)i < s_fp_count ? s_fp_cache[i].fn : nullptr;
}
mtl_texture* direct_texture(int32_t i) { return i >= 0 && (uint32_t)i < s_tex_count ? s_tex_cache[i].tex : nullptr; }
mtl_sampler* direct_sampler(int32_t i) { return i >= 0 && (uint32_t)i < s_samp_count ? s_samp_cache[i].s : nullptr; }
mtl_depth_stencil* direct_depth_state(int32_t i) {
    return i >= 0 && (uint32_t)i < s_ds_count ? s_ds_cache[i].s : nullptr;
}
mtl_texture* direct_view(int32_t i) { return i >= 0 && (uint32_t)i < s_view_count ? s_rtview[i].view : nullptr; }

mtl_texture* direct_surface_texture(uint32_t offset) {
    const int32_t i = surface_index(offset);
    return i >= 0 ? s_surf[i].tex : nullptr;
}

// Records keep slot numbers, and after this call the same numbers are given to new objects, so
// records made before must not be replayed afterwards.
void direct_clear_caches(void) {
    for (uint32_t i = 0; i < s_vp_count; i++) mtl_function_release(s_vp_cache[i].fn);
    for (uint32_t i = 0; i < s_fp_count; i++) mtl_function_release(s_fp_cache[i].fn);
    for (uint32_t i = 0; i < s_tex_count; i++) mtl_texture_release(s_tex_cache[i].tex);
    for (uint32_t i = 0; i < s_samp_count; i++) mtl_sampler_release(s_samp_cache[i].s);
    for (uint32_t i = 0; i < s_ds_count; i++) mtl_depth_stencil_release(s_ds_cache[i].s);
    for (uint32_t i = 0; i < s_view_count; i++) mtl_texture_release(s_rtview[i].view);
    direct_release_pipelines();
    s_vp_count = s_fp_count = s_tex_count = s_samp_count = s_ds_count = s_view_count = 0;
    s_caches_full = false;
}

// The order is a contract with rsx_metal_direct_get_stats, which copies the seven counts by
// position.
void direct_cache_counts(uint32_t c[7]) {
    c[0] = s_vp_count;
    c[1] = s_fp_count;
    c[2] = direct_pso_count();
    c[3] = s_tex_count;
    c[4] = s_samp_count;
    c[5] = s_ds_count;
    c[6] = s_view_count;
}

void rsx_metal_direct_start(const rsx_metal_direct_objects* objs) {
    s_dobj = *objs;
    s_direct_on = true;
}

// Also called when the direct path was never started; replay is stopped only if it was. Replay
// goes first, as it uses the caches and surfaces released below, and the borrowed objects are
// forgotten last. The backend's own objects are not released here.
void rsx_metal_direct_stop(void) {
    if (s_direct_on) direct_replay_stop();
    s_direct_on = false;
    direct_clear_caches();
    for (uint32_t i = 0; i < s_surf_count; i++) mtl_texture_release(s_surf[i].tex);
    s_surf_count = 0;
    free(s_cb);
    s_cb = nullptr;
    s_cb_cap = s_cb_used = 0;
    free(s_tex_staging);
    s_tex_staging = nullptr;
    s_tex_staging_cap = 0;
    free(s_index_scratch);
    s_index_scratch = nullptr;
    s_index_scratch_cap = 0;
    s_rec_count = s_vert_count = s_dropped_records = s_guest_draws = 0;
    s_state = nullptr;
    s_dobj = rsx_metal_direct_objects{};
}

uint32_t rsx_metal_direct_clear_argb(void) { return s_clear_argb; }
uint32_t rsx_metal_direct_last_guest_draws(void) { return s_last_guest_draws; }

void rsx_metal_direct_get_stats(rsx_metal_direct_stats* out) {
    uint32_t c[7];
    direct_cache_counts(c);
    *out = rsx_metal_direct_stats{s_rec_count, s_vert_count, s_dropped_records, s_guest_draws, c[0], c[1], c[2],
                                  c[3], c[4], c[5], c[6], s_surf_count, direct_zeta_count(),
                                  s_caches_full ? 1u : 0u, s_cb_used};
}

// Copies one record for inspection; false past the end of the list, with out left untouched.
bool rsx_metal_direct_record_at(uint32_t index, rsx_metal_direct_draw_view* out) {
    if (index >= s_rec_count) return false;
    const direct_record& r = s_records[index];
    out->kind = r.kind;
    out->first = r.first;
    out->count = r.count;
    out->primitive = r.primitive;
    out->cull = r.cull;
    out->winding = r.winding;
    out->ds = r.ds;
    out->vp = r.vp;
    out->fp = r.fp;
    memcpy(out->ftex, r.ftex, sizeof r.ftex);
    memcpy(out->fsamp, r.fsamp, sizeof r.fsamp);
    memcpy(out->vtex, r.vtex, sizeof r.vtex);
    memcpy(out->views, r.views, sizeof r.views);
    memcpy(out->target, r.target, sizeof r.target);
    memcpy(out->matrix, r.matrix, sizeof r.matrix);
    return true;
}

// The buffer is addressed in floats, 64 for each 256-byte vertex: vertex 2 starts at float 128.
const float* rsx_metal_direct_vertex(uint32_t i) {
    if (i >= s_vert_count || !s_dobj.verts) return nullptr;
    const float* area = (const float*)mtl_buffer_contents(s_dobj.verts);
    return area ? area + (size_t)i * (DIRECT_VERTEX_BYTES / 4) : nullptr;
}
