/*
 * Turns the guest's texture registers into backend handles and sampler settings for a draw. For
 * each unit it tries the render targets at the texture's address, colour and depth, weighing write
 * serials and staleness, and otherwise uses a cache of textures decoded from guest memory. GPU
 * results that can only be read in another layout are first written back to guest memory and then
 * come through that cache. Cached entries are checked again by page state and content hashes,
 * timed by the frame number the engine sets. The state is shared without locks, and the start call
 * must come first, since lookups return 0 without it.
 */
#include "runtime/rsx/rsx_draw_textures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/fnv.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_draw_coherence.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_draw_surface.h"
#include "runtime/rsx/rsx_engine_backend.h"
#include "runtime/rsx/rsx_texture.h"

namespace {

constexpr uint32_t TEX_MAX_SIDE = 4096;
constexpr uint64_t TEX_MAX_RANGE = 0x10000000; // 256 MiB
constexpr uint32_t IDENTITY_REMAP = 0xAAE4;

// The full release zeroes this with memset, so zero must remain the empty state of each member.
struct texture_state {
    const rsx_engine_backend* ops;
    const rsx_dispatch* regs;
    // Ages are taken as unsigned differences, which stay correct when the number wraps.
    uint32_t frame;
    // Entries 0 to count - 1 are in use. None is removed singly; a full cache overwrites the least
    // recently used one.
    eng_texture_entry entries[ENG_MAX_TEXTURES];
    uint32_t count;
    // Open addressing with linear probing: a bucket holds entry index + 1, and 0 is empty. Probes
    // stop only at a match or an empty bucket, so there must be more buckets than entries.
    uint16_t buckets[ENG_TEXTURE_BUCKETS];
    uint64_t use_counter;
    // Shared by all uploads, so its contents last only until the next decoded level or slice.
    uint8_t* scratch;
    uint64_t scratch_cap;
    float* depth_rows;
    uint64_t depth_cap; // floats
    uint8_t* stencil_rows;
    uint64_t stencil_cap;
};

texture_state s;
// Lives outside the state struct, so the memset in the full release does not clear it.
uint8_t s_texhash_full_always;
ps3_cap s_cap_feedback_reject, s_cap_feedback, s_cap_shadow, s_cap_zdepth, s_cap_portrait_lookup,
    s_cap_selector_view, s_cap_portrait_sample[2];

uint64_t take_gen(void) { return __atomic_fetch_add(&g_guest_gen, 1, __ATOMIC_RELAXED); }

uint32_t base_format(uint32_t format) { return format & RSX_TEX_MASK; }
bool is_dxt(uint32_t format) {
    const uint32_t f = base_format(format);
    return f == 0x86 || f == 0x87 || f == 0x88;
}

// Host bytes of a guest range the engine reads or writes: null when it does
// not resolve, leaves the bounded guest space or is outside 1 .. 256 MiB.
uint8_t* resolve(uint32_t location, uint32_t offset, uint64_t size) {
    // The size limit also makes it harmless to narrow an accepted range to 32 bits for the hash
    // functions.
    if (!size || size > TEX_MAX_RANGE || !vm_base) return nullptr;
    // Location 1 is main memory, while the resolver's flag is set for the other kind, hence the
    // inversion.
    const uint32_t ea = cellGcmResolveLocated(location == 0, offset);
    if (!ea) return nullptr;
    // A space size of 0 means no bound is set. The 64-bit sum keeps a range near the top of the
    // address space from wrapping to a small value.
    if (ppu_vm_size && uint64_t(ea) + size > ppu_vm_size) return nullptr;
    return vm_host_range(ea, size);
}

bool grow_scratch(uint64_t bytes) {
    if (bytes <= s.scratch_cap) return true;
    if (bytes > 0xFFFFFFFFull) return false;
    void* m = realloc(s.scratch, size_t(bytes));
    // On failure the old buffer and capacity stay valid, and the caller gives up its upload.
    if (!m) return false;
    s.scratch = static_cast<uint8_t*>(m);
    s.scratch_cap = bytes;
    return true;
}

// The bytes of a texture, its mip chain beside: 0 for a size outside
// 1 .. 4096 or an empty chain.
uint64_t texel_range(uint32_t format, uint32_t width, uint32_t height, uint32_t levels, uint32_t pitch,
                     uint32_t cube, uint32_t depth, rsx_tex_level chain[RSX_TEX_MAX_LEVELS], uint32_t* count) {
    *count = 0;
    if (width < 1 || width > TEX_MAX_SIDE || height < 1 || height > TEX_MAX_SIDE) return 0;
    const uint32_t n = rsx_texture_mip_chain(format, width, height, levels, pitch, chain);
    *count = n;
    if (!n) return 0;
    // Each level of a volume has half the slices of the one before, at least 1: depth 4 with three
    // levels takes 4, 2 and 1 slices of the respective level sizes.
    if (depth >= 2 && !cube) {
        uint64_t sum = 0;
        uint32_t d = depth;
        for (uint32_t i = 0; i < n; ++i) {
            sum += uint64_t(d) * chain[i].layout.size;
            d = d > 1 ? d / 2 : 1;
        }
        return sum;
    }
    if (cube) return 6ull * rsx_texture_cube_face_stride(format, width, height, levels, pitch);
    // The end of the last level, so gaps between levels count as part of the range.
    return uint64_t(chain[n - 1].offset) + chain[n - 1].layout.size;
}

// The FNV xor and multiply, but fed with whole 64-bit words as well as bytes, so results differ
// from a bytewise FNV-1a hash.
uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * FNV64_PRIME; }

uint64_t word_at(const uint8_t* p) {
    uint64_t v;
    // Copied with memcpy because guest texels need not be aligned to 8 bytes.
    memcpy(&v, p, 8);
    return v;
}

uint64_t full_hash(const uint8_t* p, uint64_t size) {
    uint64_t h = ENG_FNV_BASIS, i = 0;
    // Whole words first, then the remaining bytes: 20 bytes are two words and four single bytes.
    for (; i + 8 <= size; i += 8) h = mix(h, word_at(p + i));
    for (; i < size; ++i) h = mix(h, p[i]);
    return h;
}

// Eight lanes, lane k mixing word k of every sample, folded at the end: the
// lanes' chains of multiplies run side by side, where one chain through all
// words would wait on each multiply in turn. The samples are 2 KiB apart,
// beyond the stride the hardware prefetches, so the loop asks ahead itself.
uint64_t sparse_hash(const uint8_t* p, uint64_t size) {
    constexpr uint64_t b = ENG_FNV_BASIS;
    // Each lane starts from its own number, so equal words in different lanes still produce
    // different lane values.
    uint64_t l0 = mix(b, 0), l1 = mix(b, 1), l2 = mix(b, 2), l3 = mix(b, 3);
    uint64_t l4 = mix(b, 4), l5 = mix(b, 5), l6 = mix(b, 6), l7 = mix(b, 7);
    constexpr uint64_t ahead = 8 * 2048;
    // Reads 64 of every 2048 bytes, so a change between samples goes unseen; check_entry therefore
    // runs the full hash as well from time to time. For 8192 bytes this is four samples, 256
    // bytes.
    for (uint64_t o = 0; o + 64 <= size; o += 2048) {
        const uint8_t* q = p + o;
        if (o + ahead + 64 <= size) __builtin_prefetch(q + ahead);
        l0 = mix(l0, word_at(q));
        l1 = mix(l1, word_at(q + 8));
        l2 = mix(l2, word_at(q + 16));
        l3 = mix(l3, word_at(q + 24));
        l4 = mix(l4, word_at(q + 32));
        l5 = mix(l5, word_at(q + 40));
        l6 = mix(l6, word_at(q + 48));
        l7 = mix(l7, word_at(q + 56));
    }
    uint64_t h = ENG_FNV_BASIS;
    for (uint64_t v : {l0, l1, l2, l3, l4, l5, l6, l7}) h = mix(h, v);
    // The last bytes are hashed separately because the stride can miss them. An input shorter than
    // 64 bytes is hashed only here.
    const uint64_t tail = size < 64 ? size : 64;
    for (uint64_t i = size - tail; i < size; ++i) h = mix(h, p[i]);
    return h;
}

// Pixel codes of the layout classes 0 to 11.
uint32_t pixel_code(uint32_t tex_class) {
    // Indexed by layout class, so the order of this table must follow the class numbers.
    static const uint32_t k_codes[12] = {ENG_FMT_R8,    ENG_FMT_RG8,     ENG_FMT_RGBA8,  ENG_FMT_BC1,
                                         ENG_FMT_BC2,   ENG_FMT_BC3,     ENG_FMT_R16,    ENG_FMT_RG16,
                                         ENG_FMT_RG16F, ENG_FMT_RGBA16F, ENG_FMT_R32F,   ENG_FMT_RGBA32F};
    return tex_class < 12 ? k_codes[tex_class] : ENG_FMT_R8;
}

void release_texture(uint32_t handle) {
    if (handle && s.ops->texture_release) s.ops->texture_release(s.ops->user, handle);
}

// The 3D path: every slice of every level through the scratch buffer.
uint32_t upload_3d(const rsx_tex_level* chain, uint32_t n, uint32_t format, uint32_t width, uint32_t height,
                   uint32_t depth, uint32_t remap, uint32_t location, uint32_t offset) {
    const rsx_engine_backend* b = s.ops;
    uint64_t range = 0;
    // Must add up to the same total as the volume branch of texel_range, which sized the range
    // used for hashing.
    for (uint32_t i = 0, d = depth; i < n; ++i, d = d > 1 ? d / 2 : 1) range += uint64_t(d) * chain[i].layout.size;
    const uint8_t* src = resolve(location, offset, range);
    if (!src) return 0;
    const uint32_t handle =
        b->texture_create_3d(b->user, pixel_code(chain[0].layout.tex_class), width, height, depth, n, remap, format);
    if (!handle) return 0;
    // Start of the current level in the source. It advances by all slices of a level, since the
    // slices of one level lie together before the next level begins.
    uint64_t base = 0;
    uint32_t d = depth;
    for (uint32_t lv = 0; lv < n; ++lv) {
        const rsx_tex_level& L = chain[lv];
        const uint64_t decoded = uint64_t(L.layout.rows) * L.layout.host_row_bytes;
        const uint64_t slice = uint64_t(L.layout.row_pitch) * L.layout.rows;
        // The buffer holds the decoded slice first and, for swizzled data, a linear copy of the
        // source slice behind it.
        if (!grow_scratch(decoded + (L.layout.swizzled ? slice : 0))) {
            // A partly filled texture is released, so the caller sees either a complete one or 0.
            release_texture(handle);
            return 0;
        }
        // Swizzled texels are put in order below, so the decoder gets a copy of the layout with
        // that flag off and does not reorder them again.
        rsx_tex_layout linear = L.layout;
        linear.swizzled = 0;
        const uint32_t bpt = L.layout.bytes_per_texel;
        const uint64_t volume = uint64_t(d) * L.layout.size;
        for (uint32_t z = 0; z < d; ++z) {
            const uint8_t* from = src + base + uint64_t(z) * L.layout.size;
            if (L.layout.swizzled) {
                uint8_t* area = s.scratch + decoded;
                // Texels skipped by the bounds test then read as zero, not as leftovers of the
                // previous slice.
                memset(area, 0, size_t(slice));
                const uint32_t lw = rsx_log2_ceil(L.width), lh = rsx_log2_ceil(L.height), ld = rsx_log2_ceil(d);
                for (uint32_t y = 0; y < L.height; ++y)
                    for (uint32_t x = 0; x < L.width; ++x) {
                        // The swizzle runs through all three axes, so the offset counts from the
                        // start of the level and not from the slice.
                        const uint64_t so = uint64_t(rsx_swizzle_offset_3d(x, y, z, lw, lh, ld)) * bpt;
                        // A depth that is no power of two leaves the box's far slices outside the level.
                        if (so + bpt <= volume)
                            memcpy(area + uint64_t(y) * L.layout.row_pitch + uint64_t(x) * bpt, src + base + so, bpt);
                    }
                from = area;
            }
            rsx_texture_decode(s.scratch, L.layout.host_row_bytes, from, L.width, L.height, &linear,
                               rsx_texture_argb_is_rgba());
            b->texture_upload_3d(b->user, handle, z, lv, L.width, L.height, s.scratch, L.layout.host_row_bytes);
        }
        base += volume;
        d = d > 1 ? d / 2 : 1;
    }
    return handle;
}

// Side of level i of a chain: max(1, side >> i).
uint32_t level_side(uint32_t side, uint32_t i) { return i < 32 && side >> i ? side >> i : 1; }

// Row bytes and rows of level i of a replacement: 4x4 blocks of 16 bytes
// when compressed, else 4-byte texels.
struct override_level {
    uint32_t width, height, row, rows;
};
// A 10x6 compressed level has 3 blocks across and 2 down, so 48 bytes per row and 2 rows;
// uncompressed it has 40 bytes per row and 6 rows.
override_level override_level_of(uint32_t width, uint32_t height, uint32_t i, int compressed) {
    const uint32_t w = level_side(width, i), h = level_side(height, i);
    return {w, h, compressed ? (w + 3) / 4 * 16 : w * 4, compressed ? (h + 3) / 4 : h};
}

// The bytes a replacement's levels take: row bytes times rows per level.
uint64_t override_bytes(uint32_t width, uint32_t height, uint32_t levels, int compressed, uint64_t limit) {
    uint64_t sum = 0;
    // Stops once the limit is passed, so a huge level count neither loops for long nor overflows
    // the sum.
    for (uint32_t i = 0; i < levels && sum <= limit; ++i) {
        const override_level L = override_level_of(width, height, i, compressed);
        sum += uint64_t(L.row) * L.rows;
    }
    return sum;
}

// The override hook's replacement of a 2D texture, or 0.
uint32_t upload_override(rsx_tex_override_fn hook, const uint8_t* texels, uint32_t format, uint32_t width,
                         uint32_t height, uint32_t pitch, uint8_t* prompt_flag) {
    // The hook reports its result through these, so their zero values make a hook that sets
    // nothing count as no replacement.
    int fmt = 0, w = 0, h = 0, levels = 0, compressed = 0, prompt = 0;
    const void* data = nullptr;
    uint64_t bytes = 0;
    void* to_free = nullptr;
    const int rc = hook(texels, width, height, format, pitch, 0, &fmt, &w, &h, &levels, &data, &bytes, &compressed,
                        &prompt, &to_free);
    uint32_t handle = 0;
    // A replacement whose levels do not fit its data is declined: the upload
    // would read past the hook's buffer.
    if (rc && data && w > 0 && h > 0 && levels > 0 &&
        override_bytes(uint32_t(w), uint32_t(h), uint32_t(levels), compressed, bytes) <= bytes) {
        *prompt_flag = prompt ? 1 : 0;
        const rsx_engine_backend* b = s.ops;
        // Created with the identity remap and a fixed format in place of the guest's, since the
        // hook's data is not in the guest's layout.
        handle = b->texture_create(b->user, uint32_t(fmt), uint32_t(w), uint32_t(h), uint32_t(levels), 1,
                                   IDENTITY_REMAP, 0x85);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; handle && i < uint32_t(levels); ++i) {
            const override_level L = override_level_of(uint32_t(w), uint32_t(h), i, compressed);
            b->texture_upload(b->user, handle, 0, i, L.width, L.height, p, L.row);
            p += uint64_t(L.row) * L.rows;
        }
    }
    // Runs after the uploads because the level data may lie in this block. It also runs for a
    // declined replacement, and free accepts null.
    free(to_free);
    return handle;
}

// All ten properties must agree, so the same bytes bound with another remap or size get an entry
// and a texture of their own.
bool same_key(const eng_texture_entry& e, uint32_t location, uint32_t offset, uint32_t format, uint32_t width,
              uint32_t height, uint32_t levels, uint32_t pitch, uint32_t cube, uint32_t remap, uint32_t depth) {
    return e.location == location && e.offset == offset && e.format == format && e.width == width &&
           e.height == height && e.levels == levels && e.pitch == pitch && e.cube == cube && e.remap == remap &&
           e.depth == depth;
}

uint32_t bucket_of(uint32_t location, uint32_t offset) {
    const uint64_t h = uint64_t(location) * 0x9E3779B97F4A7C15ull;
    // The shift leaves 12 bits, a bucket from 0 to 4095, so the table needs at least 4096 buckets.
    // Size and format are left out, so variants at one address share a probe chain.
    return uint32_t((((h >> 33) ^ offset ^ h) * 0xFF51AFD7ED558CCDull) >> 52);
}

void insert_bucket(uint32_t index) {
    const eng_texture_entry& e = s.entries[index];
    for (uint32_t b = bucket_of(e.location, e.offset);; b = (b + 1) % ENG_TEXTURE_BUCKETS)
        if (!s.buckets[b]) {
            // Stored as index + 1 to keep 0 free for empty.
            s.buckets[b] = uint16_t(index + 1);
            return;
        }
}

void rebuild_buckets(void) {
    // Eviction rebuilds the whole table, because emptying a single bucket would cut off entries
    // that were probed past it.
    memset(s.buckets, 0, sizeof s.buckets);
    for (uint32_t i = 0; i < s.count; ++i) insert_bucket(i);
}

// Sets the ages back just far enough to force both checks at the next use: at frame 1000 the last
// check becomes 968, an age of 32 where over 31 is due, and the last full hash 744, an age of 256
// where under 256 may skip. The texture itself stays until its bytes prove different.
void invalidate(eng_texture_entry& e) {
    e.guest_gen = 0;
    e.full_hash_frame = s.frame - 256;
    e.check_frame = s.frame - 32;
}

// A new upload takes the entry's place; the old texture goes.
void adopt(eng_texture_entry& e, uint32_t handle, uint8_t prompt, uint32_t prompt_gen) {
    // Only the handle and the prompt fields change hands; hashes and stamps are for the caller to
    // update.
    release_texture(e.handle);
    e.handle = handle;
    e.prompt_flag = prompt;
    e.prompt_gen = prompt_gen;
}

// A validation of a hit: the entry's bytes hashed again, uploaded anew when
// they changed.
void check_entry(eng_texture_entry& e, uint64_t range, int dirty) {
    // Taken before the bytes are read, so a guest write during the hashing is not dated as already
    // seen.
    const uint64_t g = take_gen();
    int ok = 0;
    const uint64_t sparse = eng_texture_sparse_hash(e.location, e.offset, uint32_t(range), &ok);
    if (!ok) {
        // The range cannot be read at the moment; the entry keeps its texture, and this frame
        // counts as checked.
        e.check_frame = s.frame;
        return;
    }
    uint64_t content = e.content_hash;
    // The full hash is skipped only for a range above 4096 bytes with clean pages, an unchanged
    // sparse hash and a full hash less than 256 frames old. The content hash then keeps its old
    // value and compares equal below.
    const bool skip_full = !dirty && sparse == e.sparse_hash && range > 4096 && !s_texhash_full_always &&
                           s.frame - e.full_hash_frame < 256;
    if (!skip_full) {
        content = eng_texture_content_hash(e.location, e.offset, uint32_t(range), &ok);
        if (!ok) {
            e.check_frame = s.frame;
            return;
        }
        e.full_hash_frame = s.frame;
    }
    e.sparse_hash = sparse;
    e.check_frame = s.frame;
    if (content == e.content_hash) {
        // Same bytes despite the page state: moving the generation forward lets the next dirty
        // test start from here.
        e.guest_gen = g;
        return;
    }
    // Read before the upload, so a change of generation during it still shows as a mismatch at the
    // next use.
    const uint32_t prompt_gen = rsx_draw_engine_prompt_gen();
    uint8_t prompt = 0;
    const uint32_t handle = eng_texture_upload(e.location, e.offset, e.format, e.width, e.height, e.levels, e.pitch,
                                               e.cube, e.remap, e.depth, &prompt);
    if (!handle) {
        // The old texture and its content hash stay in place, so a later full hash still finds the
        // difference and tries the upload again.
        e.guest_gen = 0;
        return;
    }
    adopt(e, handle, prompt, prompt_gen);
    e.content_hash = content;
    e.guest_gen = g;
}

// The position is the target's place in the bound list, which selects its snapshot slots in
// feedback_read.
bool is_bound_surface(int index, const int* bound, uint32_t count, uint32_t* position) {
    for (uint32_t i = 0; i < count; ++i)
        if (bound[i] == index) {
            *position = i;
            return true;
        }
    return false;
}

uint32_t view_or(uint32_t handle, uint32_t remap, uint32_t format) {
    const rsx_engine_backend* b = s.ops;
    if (b->surface_view) {
        const uint32_t v = b->surface_view(b->user, handle, remap, format);
        if (v) return v;
    }
    // Without a view the plain handle is used, and the texture's remap is not applied.
    return handle;
}

void point_sampling(eng_sampler_desc* d) {
    d->min_linear = 0;
    d->mag_linear = 0;
    d->mip_linear = 0;
    d->mipmapped = 0;
}

uint32_t shadow_snapshot(uint32_t unit, int zi, const rsx_dsp_texture& t, eng_sampler_desc* d) {
    // The sampler is changed only after a snapshot exists, so on 0 the caller can go on with the
    // unit's own filtering.
    const uint32_t snap = eng_zdepth_snapshot(zi, t.width, t.height);
    if (!snap) return 0;
    point_sampling(d);
    if (ps3_cap_first(&s_cap_shadow, 4))
        fprintf(stderr, "[RSX shadow] unit=%u wrap=(%u,%u) border=0x%08X -> bc=%u\n", unit, d->wrap_s, d->wrap_t,
                t.border, d->border);
    return snap;
}

// The buffer's pack target filled with its 24-bit depth as RGBA8, or 0.
uint32_t packed_depth(eng_zdepth* z, const rsx_dsp_texture& t, eng_sampler_desc* d) {
    const rsx_engine_backend* b = s.ops;
    // Both sides are divisors below.
    if (!z->width || !z->height) return 0;
    const uint32_t tw = t.width && t.width < z->width ? t.width : z->width;
    const uint32_t th = t.height && t.height < z->height ? t.height : z->height;
    // The part of the buffer the texture covers, in host pixels: a 640-wide texture on a 1280-wide
    // buffer held 1920 wide gives 960.
    uint32_t hw = z->host_width ? uint32_t(uint64_t(z->host_width) * tw / z->width) : tw;
    uint32_t hh = z->host_height ? uint32_t(uint64_t(z->host_height) * th / z->height) : th;
    const uint32_t maxw = z->host_width ? z->host_width : tw, maxh = z->host_height ? z->host_height : th;
    hw = hw < 1 ? 1 : hw > maxw ? maxw : hw;
    hh = hh < 1 ? 1 : hh > maxh ? maxh : hh;
    if (!z->pack_handle || z->pack_width != hw || z->pack_height != hh) {
        // Created before the old one is released, so a failure leaves the previous pack target in
        // the record.
        const uint32_t fresh = b->color_target_create(b->user, ENG_FMT_RGBA8, hw, hh, nullptr, 0);
        if (!fresh) return 0;
        release_texture(z->pack_handle);
        z->pack_handle = fresh;
        z->pack_width = hw;
        z->pack_height = hh;
        z->packed = 0;
    }
    // Cleared by each depth write, so several units or draws that sample an unchanged buffer at
    // one size share a single blit.
    if (!z->packed) {
        // The last two arguments are the fraction of the depth buffer to read: 640 of 1280 gives
        // 0.5.
        if (!b->depth_pack24_blit(b->user, z->handle, z->pack_handle, 0, 0, hw, hh, 1, 0.0f, 0.0f,
                                  float(tw) / float(z->width), float(th) / float(z->height)))
            return 0;
        z->packed = 1;
    }
    point_sampling(d);
    return view_or(z->pack_handle, t.remap & 0xFFFF, t.format);
}

// Also covers the 32-bit float formats, for which eng_surface_bpp returns 0; feedback needs their
// true size for the pitch test.
uint32_t feedback_bpp(uint32_t code) {
    switch (code) {
    case ENG_FMT_RGBA8:
    case ENG_FMT_R32F:
        return 4;
    case ENG_FMT_RGBA16F:
        return 8;
    case ENG_FMT_RGBA32F:
        return 16;
    default:
        return 0;
    }
}

// Accepts only a texture that describes the bound target exactly, in format, size and pitch,
// because the snapshot is a copy of the whole target and cannot stand in for another layout.
bool feedback_matches(const eng_surface* e, const rsx_dsp_texture& t, const rsx_dsp_surface& sf) {
    const uint32_t f = base_format(t.format);
    const bool pair = (e->format == ENG_FMT_RGBA8 && f == 0x85 && sf.color_format == 8) ||
                      (e->format == ENG_FMT_RGBA16F && f == 0x9A && sf.color_format == 11) ||
                      (e->format == ENG_FMT_R32F && f == 0x9C && sf.color_format == 13) ||
                      (e->format == ENG_FMT_RGBA32F && f == 0x9B && sf.color_format == 12);
    if (!pair || sf.surface_type != 1) return false;
    if (!(t.format & RSX_TEX_LINEAR) || t.dimension != 2 || t.cube || t.depth > 1) return false;
    // Mipmaps pass for a single case, 512x512 with 10 levels, which is the complete chain from 512
    // down to 1, and only when the backend can build the chain.
    if (t.mipmaps > 1 && !(t.width == 512 && t.height == 512 && f == 0x85 && t.mipmaps == 10 &&
                           s.ops->color_mip_snapshot))
        return false;
    if (t.width != e->width || t.height != e->height) return false;
    const uint32_t bpp = feedback_bpp(e->format);
    // A pitch of 0 means tightly packed rows on either side: a 1280-wide RGBA8 target without a
    // pitch matches a texture pitch of 5120.
    const uint32_t target_pitch = e->pitch ? e->pitch : e->width * bpp;
    const uint32_t texture_pitch = t.pitch ? t.pitch : t.width * bpp;
    return target_pitch >= e->width * bpp && texture_pitch == target_pitch;
}

// The snapshot a feedback read samples; 0 rejects the draw.
uint32_t feedback_read(uint32_t unit, eng_surface* e, uint32_t position, const rsx_dsp_texture& t,
                       const eng_sampler_desc& d, uint32_t slots[4][2]) {
    const rsx_engine_backend* b = s.ops;
    rsx_dsp_surface sf;
    rsx_dsp_get_surface(s.regs, &sf);
    const uint32_t remap = t.remap & 0xFFFF;
    uint32_t handle = 0;
    if (feedback_matches(e, t, sf)) {
        const bool mip = t.mipmaps >= 2 && d.mipmapped && d.max_lod > 0.0f && b->color_mip_snapshot;
        // One slot per bound target and per kind, plain or with mipmaps, so units reading the same
        // target in one draw share a snapshot.
        uint32_t& slot = slots[position][mip ? 1 : 0];
        if (!slot) {
            slot = mip ? b->color_mip_snapshot(b->user, e->handle, t.mipmaps) : b->color_snapshot(b->user, e->handle);
            if (slot) {
                // The record owns the latest snapshot; the previous one is released unless the
                // backend returned the same handle again.
                if (e->feedback_snapshot != slot) release_texture(e->feedback_snapshot);
                e->feedback_snapshot = slot;
                if (t.mipmaps >= 2 && ps3_cap_first(&s_cap_feedback, 4))
                    fprintf(stderr, "[RSX feedback] unit=%u offset=%08x levels=%u max_lod=%.2f window=%08x\n", unit,
                            t.offset, mip ? t.mipmaps : 1, double(d.max_lod), s.regs->regs[0x1D88 >> 2]);
            }
        }
        if (slot) {
            if (b->surface_view)
                handle = b->surface_view(b->user, slot, remap, t.format);
            else if (remap == IDENTITY_REMAP)
                handle = slot;
        }
    }
    if (!handle && ps3_cap_first(&s_cap_feedback_reject, 8))
        fprintf(stderr,
                "[rsx engine] rejected colour feedback unit %u: target %ux%u fmt%u pitch%u, texture %ux%u fmt%02X "
                "pitch%u dim%u levels%u cube%u color%u raster%u\n",
                unit, e->width, e->height, e->format, e->pitch, t.width, t.height, t.format, t.pitch, t.dimension,
                t.mipmaps, t.cube, sf.color_format, sf.surface_type);
    return handle;
}

uint32_t cached(const rsx_dsp_texture& t) {
    // The depth counts only for true volumes; elsewhere it is set to 1 so that a stray register
    // value does not split the cache key.
    const uint32_t depth = t.dimension == 3 && !t.cube ? t.depth : 1;
    return eng_texture_slot(t.main_memory, t.offset, t.format, t.width, t.height, t.mipmaps, t.pitch, t.cube, t.remap,
                            depth);
}

// Step 6: an unbound colour surface the unit names.
uint32_t unbound_surface(eng_surface* e, const rsx_dsp_texture& t) {
    const uint32_t f = base_format(t.format);
    // Formats whose texels are laid out differently from the RGBA8 target, so a view of it would
    // give wrong values; the bytes have to be read from guest memory instead.
    const bool other_layout =
        f == 0x90 || f == 0x91 || f == 0x92 || f == 0x93 || f == 0x95 || f == 0x9C || f == 0x9F;
    if (e->format == ENG_FMT_RGBA8 && other_layout) {
        // Nothing is waiting to be written back, so guest memory can be used as it is.
        if (!e->pending) return cached(t);
        if (e->pitch >= 4 * e->width && s.ops->readback) {
            // The order matters: the pixels reach guest memory, the range is reported as changed,
            // and only then does the cache look at it. The other way round the cache could return
            // the texture from before the write.
            rsx_draw_engine_guest_read(e->location, e->offset, e->pitch, e->width, e->height);
            e->pending = 0;
            eng_textures_touch(e->location, e->offset, uint64_t(e->pitch) * e->height);
            return cached(t);
        }
    }
    return view_or(e->handle, t.remap & 0xFFFF, t.format);
}

// Step 5 without a surface.
uint32_t no_surface(uint32_t unit, const rsx_dsp_texture& t, int bound_depth, eng_sampler_desc* d) {
    if (base_format(t.format) == 0x90) {
        for (uint32_t i = 0;; ++i) {
            const eng_zdepth* z = eng_zdepth_rec(int(i));
            if (!z) break;
            // The attached depth buffer is skipped, since this draw may be using it.
            if (z->location != t.main_memory || z->offset != t.offset || int(i) == bound_depth) continue;
            if (const uint32_t snap = shadow_snapshot(unit, int(i), t, d)) return snap;
            // Only the first match is tried; if it gives no snapshot, the texture comes from guest
            // memory.
            break;
        }
    }
    return cached(t);
}

bool portrait_copy(uint32_t unit, const eng_surface* e, const rsx_dsp_texture& t, uint32_t* handle) {
    const bool plain = t.dimension == 2 && !t.cube && base_format(t.format) == 0x85 && t.depth <= 1;
    // A recorded handle counts only while it holds its role, because a newer publication releases
    // the previous one.
    const bool selector = e->selector_handle && eng_portrait_published(e->selector_handle);
    const bool battle = e->battle_handle && eng_portrait_published(e->battle_handle);
    uint32_t copy = 0;
    int role = -1;
    // 2208 is the 552-pixel row at 4 bytes each, as 800 is for 200 pixels; a pitch of 0 is
    // accepted as unspecified.
    if (selector && plain && t.width == 552 && t.height == 308 && (t.pitch == 0 || t.pitch >= 2208)) {
        copy = e->selector_handle;
        role = 0;
    } else if (battle && plain && t.width == 200 && t.height == 200 &&
               (t.pitch == 0 || (t.pitch >= 800 && t.pitch % 4 == 0))) {
        copy = e->battle_handle;
        role = 1;
    }
    if (role >= 0) {
        const uint32_t remap = t.remap & 0xFFFF;
        *handle = view_or(copy, remap, t.format);
        if (ps3_cap_first(&s_cap_portrait_sample[role], 8))
            fprintf(stderr, "[RSX portrait] sample off=%08x target=%u remap=%04x unit=%u pitch=%u role=%s\n",
                    t.offset, copy, remap, unit, t.pitch, role == 0 ? "selector" : "battle");
        return true;
    }
    if (selector && !is_dxt(t.format) && ps3_cap_first(&s_cap_selector_view, 6))
        fprintf(stderr, "[RSX portrait] selector view off=%08x size=%ux%u pitch=%u fmt=%x\n", t.offset, t.width,
                t.height, t.pitch, t.format);
    return false;
}

} // namespace

void eng_textures_start(const rsx_engine_backend* ops, const rsx_dispatch* regs) {
    s.ops = ops;
    s.regs = regs;
    const char* full = ps3_env_text("KESTRUNE_ENG_TEXHASH_FULL");
    // Set to something other than empty or 0, the variable makes each entry get a full hash on its
    // first use in a frame.
    s_texhash_full_always = full && *full && strcmp(full, "0") != 0;
}

void eng_textures_release_all(void) {
    if (s.ops)
        for (uint32_t i = 0; i < s.count; ++i) release_texture(s.entries[i].handle);
    free(s.scratch);
    free(s.depth_rows);
    free(s.stencil_rows);
    // The backend and register pointers go too, so lookups and binds return 0 until the next
    // start.
    memset(&s, 0, sizeof s);
}

void eng_textures_set_frame(uint32_t frame) { s.frame = frame; }

void eng_sampler_from_words(uint32_t filter, uint32_t address, uint32_t border, uint32_t control0,
                            eng_sampler_desc* out) {
    const uint32_t min = filter >> 16 & 7, mag = filter >> 24 & 7;
    // Codes 2, 4 and 6 filter linearly within a level, 5 and 6 blend between levels, and those
    // above 2 use mipmaps at all.
    out->min_linear = min == 2 || min == 4 || min == 6;
    out->mag_linear = mag == 2;
    out->mip_linear = min == 5 || min == 6;
    out->mipmapped = min > 2;
    out->wrap_s = uint8_t(address & 0xF);
    out->wrap_t = uint8_t(address >> 8 & 0xF);
    out->wrap_r = uint8_t(address >> 16 & 0xF);
    // Reduces the border colour to three codes by the top bit of its bytes: 0xFFFFFFFF gives 2,
    // 0xFF000000 gives 1 and 0 gives 0.
    out->border = border & 0x00808080u ? 2 : border >> 31 ? 1 : 0;
    // Twelve bits with eight of fraction: 0x180 is 1.5.
    out->min_lod = float(control0 >> 19 & 0xFFF) / 256.0f;
    out->max_lod = min < 3 ? 0.0f : float(control0 >> 7 & 0xFFF) / 256.0f;
    // Keeps the range valid. A filter without mipmaps starts with a maximum of 0, which a minimum
    // of 1.0 raises to 1.0.
    if (out->max_lod < out->min_lod) out->max_lod = out->min_lod;
}

// The result 0 is not proof of failure on its own, so callers test the ok flag.
uint64_t eng_texture_content_hash(uint32_t location, uint32_t offset, uint32_t size, int* ok) {
    const uint8_t* p = resolve(location, offset, size);
    *ok = p != nullptr;
    return p ? full_hash(p, size) : 0;
}

uint64_t eng_texture_sparse_hash(uint32_t location, uint32_t offset, uint32_t size, int* ok) {
    const uint8_t* p = resolve(location, offset, size);
    *ok = p != nullptr;
    return p ? sparse_hash(p, size) : 0;
}

uint32_t eng_texture_upload(uint32_t location, uint32_t offset, uint32_t format, uint32_t width, uint32_t height,
                            uint32_t levels, uint32_t pitch, uint32_t cube, uint32_t remap, uint32_t depth,
                            uint8_t* prompt_flag) {
    *prompt_flag = 0;
    const rsx_engine_backend* b = s.ops;
    if (!b || width < 1 || width > TEX_MAX_SIDE || height < 1 || height > TEX_MAX_SIDE) return 0;
    rsx_tex_level chain[RSX_TEX_MAX_LEVELS];
    const uint32_t n = rsx_texture_mip_chain(format, width, height, levels, pitch, chain);
    if (!n || !chain[0].layout.size) return 0;
    // Volumes that are compressed, or on a backend lacking either 3D slot, fall through and are
    // uploaded as a 2D texture from their first slice.
    if (depth >= 2 && !cube && b->texture_create_3d && b->texture_upload_3d && !chain[0].layout.compressed &&
        chain[0].layout.bytes_per_texel)
        return upload_3d(chain, n, format, width, height, depth, remap, location, offset);
    const uint32_t faces = cube ? 6 : 1;
    // The distance between cube faces; 0 for other textures, which have one face.
    const uint32_t stride = cube ? rsx_texture_cube_face_stride(format, width, height, levels, pitch) : 0;
    const uint64_t range = cube ? 6ull * stride : uint64_t(chain[n - 1].offset) + chain[n - 1].layout.size;
    const uint8_t* texels = resolve(location, offset, range);
    if (!texels) return 0;
    // Cubes are not offered to the hook. If it declines, the guest's own texels are uploaded
    // below.
    if (faces == 1) {
        if (rsx_tex_override_fn hook = rsx_draw_engine_tex_override())
            if (const uint32_t h = upload_override(hook, texels, format, width, height, pitch, prompt_flag)) return h;
    }
    const uint32_t handle =
        b->texture_create(b->user, pixel_code(chain[0].layout.tex_class), width, height, n, faces, remap, format);
    if (!handle) return 0;
    for (uint32_t f = 0; f < faces; ++f)
        for (uint32_t lv = 0; lv < n; ++lv) {
            const rsx_tex_level& L = chain[lv];
            const uint8_t* src = texels + uint64_t(f) * stride + L.offset;
            // Blocks and linear texels of the first two classes need no conversion, so with equal
            // row sizes the backend can read guest memory directly. Everything else goes through
            // the decoder.
            const bool direct = (L.layout.compressed || (!L.layout.swizzled && L.layout.tex_class <= 1)) &&
                                L.layout.row_pitch == L.layout.host_row_bytes;
            if (direct) {
                b->texture_upload(b->user, handle, f, lv, L.width, L.height, src, L.layout.row_pitch);
                continue;
            }
            if (!grow_scratch(uint64_t(L.layout.rows) * L.layout.host_row_bytes)) {
                // Drops the texture with its missing levels instead of returning it half filled.
                release_texture(handle);
                return 0;
            }
            rsx_texture_decode(s.scratch, L.layout.host_row_bytes, src, L.width, L.height, &L.layout,
                               rsx_texture_argb_is_rgba());
            b->texture_upload(b->user, handle, f, lv, L.width, L.height, s.scratch, L.layout.host_row_bytes);
        }
    return handle;
}

uint32_t eng_texture_slot(uint32_t location, uint32_t offset, uint32_t format, uint32_t width, uint32_t height,
                          uint32_t levels, uint32_t pitch, uint32_t cube, uint32_t remap, uint32_t depth) {
    if (!s.ops) return 0;
    // Depths 0 and 1 become the same key.
    depth = depth > 1 ? depth : 1;
    rsx_tex_level chain[RSX_TEX_MAX_LEVELS];
    uint32_t n = 0;
    const uint64_t range = texel_range(format, width, height, levels, pitch, cube, depth, chain, &n);
    if (!range || range > TEX_MAX_RANGE) return 0;
    // Declared outside the loop because on a miss it ends at the empty bucket where the new entry
    // will go.
    uint32_t b = bucket_of(location, offset);
    for (; s.buckets[b]; b = (b + 1) % ENG_TEXTURE_BUCKETS) {
        eng_texture_entry& e = s.entries[s.buckets[b] - 1];
        if (!same_key(e, location, offset, format, width, height, levels, pitch, cube, remap, depth)) continue;
        const int dirty = eng_pages_dirty(location, offset, range, e.guest_gen);
        // The first use in a frame checks the entry if its pages are dirty or the last check is
        // over 31 frames old: one checked at frame 100 is due at 132. Later uses in the same frame
        // check again only for location 0 with dirty pages.
        const bool check = e.check_frame != s.frame
                               ? s.frame - e.check_frame > 31 || dirty || s_texhash_full_always
                               : location == 0 && dirty;
        if (check) check_entry(e, range, dirty);
        const uint32_t prompt_gen = rsx_draw_engine_prompt_gen();
        // A texture flagged by the hook follows the prompt generation, so it is uploaded again
        // when that changes even though its bytes did not.
        if (e.prompt_flag && e.prompt_gen != prompt_gen) {
            uint8_t prompt = 0;
            const uint32_t handle = eng_texture_upload(location, offset, format, width, height, levels, pitch, cube,
                                                       remap, depth, &prompt);
            if (handle) adopt(e, handle, prompt, prompt_gen);
        }
        e.use_stamp = ++s.use_counter;
        return e.handle;
    }
    // A miss: a free index, or the least recently used entry of a full cache.
    const bool evict = s.count >= ENG_MAX_TEXTURES;
    uint32_t index = s.count;
    if (evict) {
        index = 0;
        // The lowest use stamp is the least recent use, as the counter grows with each lookup that
        // gets this far.
        for (uint32_t i = 1; i < s.count; ++i)
            if (s.entries[i].use_stamp < s.entries[index].use_stamp) index = i;
    }
    const uint64_t stamp = ++s.use_counter;
    // Taken before hashing and uploading, for the same reason as in check_entry.
    const uint64_t g = take_gen();
    int ok = 0;
    const uint64_t content = eng_texture_content_hash(location, offset, uint32_t(range), &ok);
    const uint64_t sparse = eng_texture_sparse_hash(location, offset, uint32_t(range), &ok);
    const uint32_t prompt_gen = rsx_draw_engine_prompt_gen();
    uint8_t prompt = 0;
    const uint32_t handle =
        eng_texture_upload(location, offset, format, width, height, levels, pitch, cube, remap, depth, &prompt);
    // The entry to be replaced has not been touched yet, so a failed upload costs the cache
    // nothing. An unreadable range ends here too, since the upload resolves it again.
    if (!handle) return 0;
    eng_texture_entry& e = s.entries[index];
    if (evict)
        release_texture(e.handle);
    else
        s.count++;
    e = eng_texture_entry{};
    e.location = location;
    e.offset = offset;
    e.format = format;
    e.width = width;
    e.height = height;
    e.pitch = pitch;
    e.remap = remap;
    e.cube = cube;
    e.handle = handle;
    e.content_hash = content;
    e.sparse_hash = sparse;
    // Spreads the periodic full hashes: entries made in one frame get ages from 0 to 255 by index,
    // so entry 5 is due after 251 frames and not together with its neighbours.
    e.full_hash_frame = s.frame - (index & 0xFF);
    e.check_frame = s.frame;
    e.use_stamp = stamp;
    e.depth = depth;
    e.levels = levels;
    e.prompt_gen = prompt_gen;
    e.guest_gen = g;
    e.prompt_flag = prompt;
    if (evict)
        rebuild_buckets();
    else
        s.buckets[b] = uint16_t(index + 1);
    return handle;
}

void eng_texture_cache_touch(uint32_t location, uint32_t offset, uint64_t length) {
    const uint64_t lo = offset, hi = uint64_t(offset) + length;
    for (uint32_t i = 0; i < s.count; ++i) {
        eng_texture_entry& e = s.entries[i];
        if (e.location != location) continue;
        // An estimate from the top level's rows, taking 4 bytes per texel when there is no pitch.
        const uint64_t bytes = e.pitch ? uint64_t(e.pitch) * e.height : uint64_t(e.width) * e.height * 4;
        // Both ranges exclude their end, so an entry that starts exactly where the change stops is
        // left alone.
        if (e.offset < hi && lo < uint64_t(e.offset) + bytes) invalidate(e);
    }
}

// Writes a depth buffer back in the guest's layout and returns 1 only when every row was stored;
// on 0 the pending flag stays set.
int eng_zdepth_to_guest(int index) {
    const rsx_engine_backend* b = s.ops;
    eng_zdepth* z = eng_zdepth_rec(index);
    if (!b || !z || !b->depth_readback || !z->handle) return 0;
    // Limited to the area last written, which can be smaller than the buffer.
    const uint32_t width = z->width < z->written_width ? z->width : z->written_width;
    const uint32_t height = z->height < z->written_height ? z->height : z->written_height;
    if (!width || !height) return 0;
    const uint32_t bpp = z->depth_format == 1 ? 2 : 4;
    // Rows wider than the pitch would run into the next row.
    if (z->pitch < width * bpp) return 0;
    // The target is at the render scale: read it whole and sample it down to
    // guest size, so guest memory gets the whole picture, not its corner.
    const uint32_t hw = z->host_width ? z->host_width : z->width, hh = z->host_height ? z->host_height : z->height;
    const uint64_t need = uint64_t(hw) * hh;
    if (need > s.depth_cap) {
        void* m = realloc(s.depth_rows, size_t(need) * sizeof(float));
        if (!m) return 0;
        s.depth_rows = static_cast<float*>(m);
        s.depth_cap = need;
    }
    if (ps3_cap_first(&s_cap_zdepth, 8))
        fprintf(stderr, "[RSX sync] zdepth %u:%08x(p%u) %ux%u zfmt=%u\n", z->location, z->offset, z->pitch, width,
                height, z->depth_format);
    // Depth work already recorded has to finish on the GPU before the readback can see it.
    if (b->submit_and_wait) b->submit_and_wait(b->user, ENG_SUBMIT_FLUSH);
    if (b->depth_readback(b->user, z->handle, 0, 0, hw, hh, s.depth_rows, hw * 4) != 0) return 0;
    // The stencil bytes below the depths, when the backend reads them; else
    // the guest's stencil bytes stay as they are.
    const uint8_t* stencil = nullptr;
    // Only the 4-byte layout has a stencil byte.
    if (bpp == 4 && b->stencil_readback) {
        if (need > s.stencil_cap) {
            void* m = realloc(s.stencil_rows, size_t(need));
            if (!m) return 0;
            s.stencil_rows = static_cast<uint8_t*>(m);
            s.stencil_cap = need;
        }
        if (b->stencil_readback(b->user, z->handle, 0, 0, hw, hh, s.stencil_rows, hw) == 0) stencil = s.stencil_rows;
    }
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = resolve(z->location, z->offset + z->pitch * y, uint64_t(width) * bpp);
        if (!row) return 0;
        // Samples at pixel centres: from 1080 host rows to 720 guest rows, rows 0, 1 and 2 read
        // host rows 0, 2 and 3. At equal sizes each row reads itself.
        const uint32_t sy = uint32_t((uint64_t(y) * 2 + 1) * hh / (2ull * z->height));
        const uint64_t src_row = uint64_t(sy < hh ? sy : hh - 1) * hw;
        const float* src = s.depth_rows + src_row;
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t sx = uint32_t((uint64_t(x) * 2 + 1) * hw / (2ull * z->width));
            sx = sx < hw ? sx : hw - 1;
            float d = src[sx];
            d = d > 0.0f ? (d < 1.0f ? d : 1.0f) : 0.0f; // NaN gives 0
            if (bpp == 2) {
                // Rounded to the nearest step and stored high byte first: 0.5 becomes 32768, the
                // bytes 80 00.
                const uint32_t v = uint32_t(d * 65535.0f + 0.5f);
                row[2 * x] = uint8_t(v >> 8);
                row[2 * x + 1] = uint8_t(v);
            } else {
                // Needs double: for a depth of 1.0 the sum 16777215.5 has no float value and would
                // round to 16777216, which overflows 24 bits and stores 0.
                const uint32_t v = uint32_t(double(d) * 16777215.0 + 0.5);
                row[4 * x] = uint8_t(v >> 16);
                row[4 * x + 1] = uint8_t(v >> 8);
                row[4 * x + 2] = uint8_t(v);
                if (stencil) row[4 * x + 3] = stencil[src_row + sx];
            }
        }
    }
    // Cleared only after the whole area is in guest memory, and before the range is reported as
    // changed.
    z->pending = 0;
    eng_textures_touch(z->location, z->offset, uint64_t(z->pitch) * height);
    if (eng_coherence_log())
        fprintf(stderr, "[rsx engine] depth 0x%08X (%s, pitch %u) %ux%u stored to guest memory\n", z->offset,
                z->depth_format == 1 ? "Z16" : "Z24S8", z->pitch, width, height);
    return 1;
}

uint32_t eng_vtex_mask(void) {
    if (!s.regs) return 0;
    uint32_t mask = 0;
    for (uint32_t u = 0; u < 4; ++u) {
        rsx_dsp_vertex_texture t;
        rsx_dsp_get_vertex_texture(s.regs, u, &t);
        // An enabled unit with a zero side has nothing to sample and is left out.
        if (t.enabled && t.width && t.height) mask |= 1u << u;
    }
    return mask;
}

uint32_t sink_bind_vertex_textures(uint32_t unit_mask, uint32_t handles[4], eng_sampler_desc samplers[4]) {
    if (!s.regs) return 0;
    uint32_t out = 0;
    for (uint32_t u = 0; u < 4; ++u) {
        if (!(unit_mask >> u & 1)) continue;
        rsx_dsp_vertex_texture t;
        rsx_dsp_get_vertex_texture(s.regs, u, &t);
        eng_sampler_from_words(t.filter, t.address, t.border, t.control0, &samplers[u]);
        // Vertex textures come straight from guest memory through the cache, without a look at
        // render targets. A unit whose texture fails has handle 0 and is missing from the returned
        // mask.
        handles[u] = eng_texture_slot(t.main_memory, t.offset, t.format, t.width, t.height, t.mipmaps, t.pitch, 0,
                                      IDENTITY_REMAP, 1);
        if (handles[u]) out |= 1u << u;
    }
    return out;
}

// Returns the mask of enabled units among those asked for, or 0xFFFFFFFF when the draw must be
// dropped; sixteen units reach at most 0xFFFF, so the two cannot be confused. A bit can be set
// while its handle is 0. Units that are disabled or not asked for leave their outputs untouched.
uint32_t sink_bind_textures(const int* bound, uint32_t bound_count, int bound_depth, uint32_t unit_mask,
                            uint32_t handles[16], eng_sampler_desc samplers[16]) {
    if (!s.regs) return 0;
    // Shared by all units of this call, so feedback snapshots are reused within one draw and taken
    // afresh for the next.
    uint32_t slots[4][2] = {};
    uint32_t out = 0;
    for (uint32_t u = 0; u < 16; ++u) {
        if (!(unit_mask >> u & 1)) continue;
        rsx_dsp_texture t;
        rsx_dsp_get_texture(s.regs, u, &t);
        if (!t.enabled) continue;
        out |= 1u << u;
        eng_sampler_desc& d = samplers[u];
        eng_sampler_from_words(t.filter, t.address, t.border, t.control0, &d);
        const bool dxt = is_dxt(t.format);
        // 1. The first colour surface at the texture's address.
        int si = -1;
        for (uint32_t i = 0; i < eng_surface_count(); ++i) {
            const eng_surface* e = eng_surface_rec(int(i));
            if (e->handle && e->location == t.main_memory && e->offset == t.offset) {
                si = int(i);
                break;
            }
        }
        uint32_t position = 0;
        const bool bound_surface = si >= 0 && is_bound_surface(si, bound, bound_count, &position);
        eng_surface* e = eng_surface_rec(si);
        // Portrait copies and the staleness test concern unbound surfaces only; a bound one is
        // being drawn to and must go the feedback road.
        if (e && !bound_surface) {
            // 2. A published portrait copy.
            if (portrait_copy(u, e, t, &handles[u])) continue;
            // 3. DXT never reads a surface; a stale one yields to guest memory.
            const bool copy = e->handle == e->battle_handle || e->handle == e->selector_handle;
            if (dxt || (!copy && eng_color_stale(e))) e = nullptr;
        }
        if (((t.width == 200 && t.height == 200) || (t.width == 552 && t.height == 308)) && !dxt &&
            ps3_cap_first(&s_cap_portrait_lookup, 12))
            fprintf(stderr, "[RSX portrait] lookup %u:%08x pitch=%u fmt=%x surface=%d\n", t.main_memory, t.offset,
                    t.pitch, t.format, e ? si : -1);
        // 4. A depth buffer at the same address, newer than the surface.
        int zi = -1;
        if (!dxt)
            for (uint32_t i = 0;; ++i) {
                const eng_zdepth* z = eng_zdepth_rec(int(i));
                if (!z) break;
                // A write serial of 0 means the GPU has not written the buffer, so it has nothing
                // to offer.
                if (z->location == t.main_memory && z->offset == t.offset && z->write_serial && !eng_depth_stale(z)) {
                    zi = int(i);
                    break;
                }
            }
        eng_zdepth* z = eng_zdepth_rec(zi);
        bool to_cache = false, no_surf = false;
        // The depth buffer is used only if it was written after the surface; on equal serials the
        // surface wins.
        if (z && !(e && e->write_serial >= z->write_serial)) {
            const uint32_t f = base_format(t.format);
            const bool unbound_depth = zi != bound_depth;
            if (f == 0x90 && unbound_depth)
                if (const uint32_t snap = shadow_snapshot(u, zi, t, &d)) {
                    handles[u] = snap;
                    continue;
                }
            // A linear 0x85 texture over a depth buffer reads the depth bits as colour. The blit
            // does this on the GPU and saves the trip through guest memory.
            if (f == 0x85 && (t.format & RSX_TEX_LINEAR) && !t.cube && t.depth <= 1 && unbound_depth &&
                !rsx_texture_argb_is_rgba() && s.ops->depth_pack24_blit && s.ops->color_target_create && z->handle &&
                z->drawn && z->depth_format != 1)
                if (const uint32_t packed = packed_depth(z, t, &d)) {
                    handles[u] = packed;
                    continue;
                }
            if (z->pending) {
                if (eng_zdepth_to_guest(zi))
                    to_cache = true;
                else if (!(e && !bound_surface))
                    no_surf = true;
            } else {
                // The depths are not waiting to be written back, so the cache can read them from
                // guest memory.
                to_cache = true;
            }
        }
        if (to_cache) {
            handles[u] = cached(t);
            continue;
        }
        // 5. Which road the surface (or its absence) takes.
        if (e && !no_surf) {
            if (!bound_surface) {
                handles[u] = unbound_surface(e, t);
                continue;
            }
            if (s.ops->color_snapshot) {
                handles[u] = feedback_read(u, e, position, t, d, slots);
                // A single unit whose feedback cannot be matched drops the whole draw.
                if (!handles[u]) return 0xFFFFFFFFu;
                continue;
            }
        }
        // Also reached by a bound surface when the backend cannot take snapshots; the unit then
        // reads guest memory.
        handles[u] = no_surface(u, t, bound_depth, &d);
    }
    return out;
}

const eng_texture_entry* eng_texture_entry_at(uint32_t index) {
    // The pointer is for immediate use: an eviction can put another texture into the same entry.
    return index < s.count ? &s.entries[index] : nullptr;
}

uint32_t eng_texture_count(void) { return s.count; }
