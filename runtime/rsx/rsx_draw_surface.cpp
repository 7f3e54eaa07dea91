/*
 * Keeps two fixed tables of backend render targets, one for colour surfaces and one for depth
 * buffers, searched linearly by guest location and offset. A draw asks for its targets first and
 * gets table indices; after the GPU writes, the matching wrote function stamps the record with a
 * serial and a generation, and later sampling weighs those against other targets and guest memory.
 * Records are rebuilt in place and leave the tables together, so an index stays usable until the
 * full release. The backend table must be set by the start call before a lookup, since creation
 * calls through it unchecked.
 */
#include "runtime/rsx/rsx_draw_surface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_draw_coherence.h"
#include "runtime/rsx/rsx_engine_backend.h"
#include "runtime/rsx/rsx_texture.h"

namespace {

// The full release zeroes this struct with memset, so members must stay plain data for which zero
// bytes mean empty.
struct surface_cache {
    const rsx_engine_backend* ops;
    // Stand in for a width or height of 0 in lookups and for a clip size of 0 in depth writes.
    uint32_t default_width, default_height;
    eng_surface surfaces[ENG_MAX_SURFACES];
    uint32_t surface_count;
    eng_zdepth zdepths[ENG_MAX_ZDEPTHS];
    uint32_t zdepth_count;
    // Incremented before use, so the first serial handed out is 1 and 0 marks a target the GPU has
    // not written.
    uint64_t write_serial;
    // Reused for each seeding, so the pixels in it last only until the next one.
    uint8_t* seed;
    uint32_t seed_capacity;
    uint32_t created; // surfaces created, for the capped report
    // Handles holding the two portrait roles, 0 while a role is empty. A rebuilt surface must not
    // release a handle found here.
    uint32_t published_battle, published_selector;
};

surface_cache s;
ps3_cap s_cap_rejected, s_cap_surfaces, s_cap_zdepths, s_cap_portrait_battle, s_cap_portrait_selector;

// Yields the counter's value before the increment. Relaxed order is enough for distinct stamps but
// orders no other memory access.
uint64_t take_gen(void) { return __atomic_fetch_add(&g_guest_gen, 1, __ATOMIC_RELAXED); }

// Guest size times the render scale, when the scale applies to it.
void host_size(uint32_t w, uint32_t h, uint32_t* hw, uint32_t* hh) {
    const uint64_t p = eng_render_scale_pct();
    // The bound keeps a scaled side within 8192: the largest product allowed, 819249, gives
    // (819249 + 50) / 100 = 8192. If either side fails the test, both stay at guest size. At 150
    // percent, 1280x720 becomes 1920x1080.
    if (p > 100 && w >= 16 && h >= 16 && w * p < 819250 && h * p < 819250) {
        *hw = uint32_t((w * p + 50) / 100);
        *hh = uint32_t((h * p + 50) / 100);
    } else {
        *hw = w;
        *hh = h;
    }
}

// True when a reuse by containment is forbidden: a 552x308 request must not land in a larger
// surface of the same pitch, nor a smaller request in a 552x308 one, because the portrait roles
// are recognised by exact size.
bool portrait_size_rule(const eng_surface& e, uint32_t location, uint32_t width, uint32_t height) {
    if (location != 0 || e.pitch != 2560) return false;
    return (width == 552 && height == 308) || (e.width == 552 && e.height == 308);
}

// Seeds a new main-memory RGBA8 surface from guest memory; the pixels or null.
const uint8_t* seed_pixels(uint32_t offset, uint32_t width, uint32_t height, uint32_t* row_bytes) {
    if (!cellGcmResolveIO(offset)) return nullptr;
    rsx_tex_layout layout;
    rsx_texture_layout(0xA5, width, height, &layout);
    if (layout.size < 1 || layout.size > 0x10000000u || !layout.row_pitch) return nullptr;
    const uint32_t ea = cellGcmResolveLocated(0, offset);
    const uint8_t* src = ea ? vm_host_range(ea, layout.size) : nullptr;
    if (!src) return nullptr;
    // The caller has already limited both sides to 8192, so the size is at most 268435456 bytes
    // and fits the 32-bit capacity.
    const uint64_t need = uint64_t(width) * 4 * height;
    if (need > s.seed_capacity) {
        void* m = realloc(s.seed, size_t(need));
        // A failed realloc leaves the old buffer and its recorded capacity valid.
        if (!m) return nullptr;
        s.seed = static_cast<uint8_t*>(m);
        s.seed_capacity = uint32_t(need);
    }
    rsx_texture_decode(s.seed, width * 4, src, width, height, &layout, rsx_texture_argb_is_rgba());
    *row_bytes = width * 4;
    return s.seed;
}

// Handle 0 means no object, and a backend may leave the release slot empty; both are skipped here
// so callers need no tests.
void release_handle(void (*release)(void*, uint32_t), uint32_t h) {
    if (h && release) release(s.ops->user, h);
}

} // namespace

// Every guest format but the three float ones shares RGBA8, so the engine format alone cannot tell
// the guest pixel size; the record keeps the guest format for that.
uint32_t eng_color_format(uint32_t guest_format) {
    switch (guest_format) {
    case 11:
        return ENG_FMT_RGBA16F;
    case 12:
        return ENG_FMT_RGBA32F;
    case 13:
        return ENG_FMT_R32F;
    default:
        return ENG_FMT_RGBA8;
    }
}

uint32_t eng_render_scale_pct(void) {
    static int s_pct = -1;
    // Negative means not read yet. An unrecognised name gives 100 percent, and 1440p shares the
    // 200 percent of 2160p.
    if (s_pct < 0) {
        const char* v = ps3_env_text("PS3_RENDER_RESOLUTION");
        const char* name = v && *v ? v : "720p";
        s_pct = !strcmp(name, "2160p") || !strcmp(name, "1440p") ? 200 : !strcmp(name, "1080p") ? 150 : 100;
        fprintf(stderr, "[RSX scale] internal=%d%% (%s)\n", s_pct, name);
    }
    return uint32_t(s_pct);
}

void eng_surfaces_start(const rsx_engine_backend* ops, uint32_t w, uint32_t h) {
    // The pointer is stored, not the table behind it, so the backend table must outlive the
    // caches.
    s.ops = ops;
    s.default_width = w;
    s.default_height = h;
}

void eng_surfaces_release_all(void) {
    if (s.ops) {
        for (uint32_t i = 0; i < s.surface_count; ++i) {
            eng_surface& e = s.surfaces[i];
            release_handle(s.ops->texture_release, e.feedback_snapshot);
            // A published handle is often still the surface's current target; releasing it here as
            // well would free the same target twice.
            if (e.battle_handle != e.handle) release_handle(s.ops->color_target_release, e.battle_handle);
            if (e.selector_handle != e.handle) release_handle(s.ops->color_target_release, e.selector_handle);
            release_handle(s.ops->color_target_release, e.handle);
        }
        for (uint32_t i = 0; i < s.zdepth_count; ++i) {
            release_handle(s.ops->texture_release, s.zdepths[i].snapshot);
            release_handle(s.ops->texture_release, s.zdepths[i].pack_handle);
            release_handle(s.ops->depth_target_release, s.zdepths[i].handle);
        }
    }
    free(s.seed);
    // This also clears the backend pointer, so the start call must run again before the next
    // lookup.
    memset(&s, 0, sizeof s);
}

// Returns a table index, or -1. A surface at the same address is reused if it fits, otherwise its
// slot is rebuilt, so an address has at most one record. When a rebuild is refused or fails, the
// old target's index comes back with its old size and format, so callers must read the record
// instead of assuming their request was met.
int eng_surface_get(uint32_t location, uint32_t offset, uint32_t width, uint32_t height, uint32_t format,
                    uint32_t pitch) {
    if (!width) width = s.default_width;
    if (!height) height = s.default_height;
    int slot = -1;
    for (uint32_t i = 0; i < s.surface_count; ++i) {
        eng_surface& e = s.surfaces[i];
        if (e.location != location || e.offset != offset) continue;
        // The pitch is not compared here; eng_current_target_set writes the new one into the
        // record afterwards.
        if (e.format == format && e.width == width && e.height == height) return int(i);
        // A smaller request can be drawn into a corner of a larger surface if the rows line up:
        // 640x360 with pitch 5120 reuses a 1280x720 surface with pitch 5120. A pitch of 0 proves
        // nothing about the rows and is not accepted.
        if (e.format == format && pitch && pitch == e.pitch && e.width >= width && e.height >= height &&
            !portrait_size_rule(e, location, width, height))
            return int(i);
        slot = int(i);
        break;
    }
    if (width > ENG_MAX_SURFACE_SIDE || height > ENG_MAX_SURFACE_SIDE) {
        if (ps3_cap_first(&s_cap_rejected, 8))
            fprintf(stderr, "[rsx engine] rejected implausible surface 0x%X %ux%u; keeping the %s target\n", offset,
                    width, height, slot >= 0 ? "existing" : "absent");
        return slot;
    }
    const bool fresh = slot < 0;
    if (fresh) {
        if (s.surface_count >= ENG_MAX_SURFACES) {
            if (ps3_cap_first(&s_cap_surfaces, 2)) fprintf(stderr, "[RSX limit] surfaces=%u\n", s.surface_count);
            return -1;
        }
        // The count grows only after creation succeeds, so a failure leaves the table unchanged.
        slot = int(s.surface_count);
    }
    uint32_t hw, hh;
    host_size(width, height, &hw, &hh);
    uint32_t row = 0;
    const uint8_t* seed = nullptr;
    // The seed pixels are at guest size, so they fit only a target that is not scaled.
    if (hw == width && hh == height && location == 1 && format == ENG_FMT_RGBA8)
        seed = seed_pixels(offset, width, height, &row);
    eng_surface& e = s.surfaces[slot];
    const uint32_t handle = s.ops->color_target_create(s.ops->user, format, hw, hh, seed, seed ? row : 0);
    // Nothing has been released yet at this point, so an existing surface survives a failed
    // creation.
    if (!handle) return !fresh && e.handle ? slot : -1;
    if (!seed && s.ops->clear_color) {
        const float zero[4] = {0, 0, 0, 0};
        s.ops->clear_color(s.ops->user, handle, zero);
    }
    release_handle(s.ops->texture_release, e.feedback_snapshot);
    // A published target stays alive after its surface is rebuilt, because the texture code can
    // still sample it as a portrait copy.
    if (!eng_portrait_published(e.handle)) release_handle(s.ops->color_target_release, e.handle);
    // Carried over the reset below; without them the published target could not be found again,
    // either for sampling or for the final release.
    const uint32_t battle = e.battle_handle, selector = e.selector_handle;
    e = eng_surface{};
    e.location = location;
    e.offset = offset;
    e.width = width;
    e.height = height;
    e.host_width = hw;
    e.host_height = hh;
    e.pitch = pitch;
    e.format = format;
    e.handle = handle;
    e.battle_handle = battle;
    e.selector_handle = selector;
    e.generation = take_gen();
    if (fresh) s.surface_count++;
    if (s.created++ < 16)
        fprintf(stderr, "[rsx engine] surface %u:0x%08X %ux%u fmt %d%s\n", location, offset, width, height,
                int(format), seed ? " (seeded from guest memory)" : "");
    return slot;
}

// Accepts the -1 of a failed lookup. The pointer refers into the table, and a rebuild overwrites
// the record behind it.
eng_surface* eng_surface_rec(int i) { return i >= 0 && uint32_t(i) < s.surface_count ? &s.surfaces[i] : nullptr; }
uint32_t eng_surface_count(void) { return s.surface_count; }

uint32_t eng_surface_bpp(uint32_t format) {
    return format == ENG_FMT_RGBA8 ? 4 : format == ENG_FMT_RGBA16F ? 8 : 0;
}

uint32_t eng_surface_guest_bpp(const eng_surface* e) {
    if (e->format != ENG_FMT_RGBA8) return eng_surface_bpp(e->format);
    switch (e->guest_format) {
    case 1: // X1R5G5B5
    case 2:
    case 3: // R5G6B5
    case 10: // G8B8
        return 2;
    case 9: // B8
        return 1;
    default:
        return 4;
    }
}

// With a surface at 0x1000, pitch 5120, width 1280 and 4 bytes per pixel, an offset 10280 bytes
// further on gives row 2 and byte 40. The outputs are left untouched when the result is -1.
int eng_surface_at(uint32_t location, uint32_t offset, uint32_t pitch, uint32_t* x_byte, uint32_t* row) {
    int best = -1;
    if (!pitch) return best;
    for (uint32_t i = 0; i < s.surface_count; ++i) {
        const eng_surface& e = s.surfaces[i];
        const uint32_t bpp = eng_surface_guest_bpp(&e);
        if (!e.handle || e.location != location || e.offset > offset || !bpp || e.pitch != pitch) continue;
        const uint32_t d = offset - e.offset;
        // The second test rejects an address in the padding between the end of the pixels and the
        // next row.
        if (d / pitch >= e.height || d % pitch >= uint64_t(bpp) * e.width) continue;
        if (best >= 0 && s.surfaces[best].offset > e.offset) continue;
        best = int(i);
        *x_byte = d % pitch;
        *row = d / pitch;
    }
    return best;
}

uint32_t eng_current_target_set(const rsx_dispatch* d, int out[4]) {
    rsx_dsp_surface sf;
    rsx_dsp_get_surface(d, &sf);
    const uint32_t format = eng_color_format(sf.color_format);
    // The value 2 selects the second colour slot as the single target.
    const uint32_t first = sf.color_target == 2 ? 1 : 0;
    out[0] = eng_surface_get(sf.color_main[first], sf.color_offset[first], sf.clip_width, sf.clip_height, format,
                             sf.pitch[first]);
    if (out[0] < 0) return 0;
    s.surfaces[out[0]].pitch = sf.pitch[first];
    s.surfaces[out[0]].guest_format = sf.color_format;
    if (sf.color_target <= 0x12) return 1;
    const eng_surface& f = s.surfaces[out[0]];
    // The last selector value served by two, three and four targets. For 0x17 the test fails after
    // the second target and passes after the third, so three are returned.
    const uint32_t limits[3] = {0x16, 0x1E, 0xFFFFFFFF};
    uint32_t n = 1;
    for (uint32_t k = 1; k < 4; ++k) {
        // Later targets ask for the first one's recorded size, which exceeds the clip size when a
        // larger surface was reused.
        const int idx = eng_surface_get(sf.color_main[k], sf.color_offset[k], f.width, f.height, format, sf.pitch[k]);
        // One pipeline draws every target: a kept target of another format
        // ends the list.
        if (idx < 0 || s.surfaces[idx].format != f.format) return n;
        // A surface already in the list ends it, so one target is not attached twice.
        for (uint32_t j = 0; j < n; ++j)
            if (out[j] == idx) return n;
        s.surfaces[idx].pitch = sf.pitch[k];
        s.surfaces[idx].guest_format = sf.color_format;
        out[n++] = idx;
        if (sf.color_target <= limits[k - 1]) return n;
    }
    return n;
}

// Matches on location and offset alone, without format or pitch. Unlike the colour lookup, an
// oversized request gives -1 even if a buffer exists at the address.
int eng_zdepth_get(uint32_t location, uint32_t offset, uint32_t width, uint32_t height) {
    if (!width) width = s.default_width;
    if (!height) height = s.default_height;
    if (width > ENG_MAX_SURFACE_SIDE || height > ENG_MAX_SURFACE_SIDE) return -1;
    int slot = -1;
    for (uint32_t i = 0; i < s.zdepth_count; ++i) {
        eng_zdepth& z = s.zdepths[i];
        if (z.location != location || z.offset != offset) continue;
        if (z.width >= width && z.height >= height) return int(i);
        // Grows to cover both sizes, so alternating requests settle: a 640x720 buffer asked for
        // 1280x480 becomes 1280x720 and then serves either.
        width = width > z.width ? width : z.width;
        height = height > z.height ? height : z.height;
        slot = int(i);
        break;
    }
    const bool fresh = slot < 0;
    if (fresh) {
        if (s.zdepth_count >= ENG_MAX_ZDEPTHS) {
            if (ps3_cap_first(&s_cap_zdepths, 2)) fprintf(stderr, "[RSX limit] zdepths=%u\n", s.zdepth_count);
            return -1;
        }
        slot = int(s.zdepth_count);
    }
    uint32_t hw, hh;
    host_size(width, height, &hw, &hh);
    eng_zdepth& z = s.zdepths[slot];
    const uint32_t handle = s.ops->depth_target_create(s.ops->user, hw, hh);
    if (!handle) return !fresh && z.handle ? slot : -1;
    release_handle(s.ops->depth_target_release, z.handle);
    release_handle(s.ops->texture_release, z.snapshot);
    release_handle(s.ops->texture_release, z.pack_handle);
    // The reset also clears the drawn flag, so no snapshot is taken until the new buffer has been
    // drawn.
    z = eng_zdepth{};
    z.location = location;
    z.offset = offset;
    z.width = width;
    z.height = height;
    z.host_width = hw;
    z.host_height = hh;
    z.handle = handle;
    if (fresh) s.zdepth_count++;
    return slot;
}

eng_zdepth* eng_zdepth_rec(int i) { return i >= 0 && uint32_t(i) < s.zdepth_count ? &s.zdepths[i] : nullptr; }

void eng_zdepth_wrote(int index, uint32_t depth_format, uint32_t pitch, uint32_t clip_width, uint32_t clip_height) {
    eng_zdepth* z = eng_zdepth_rec(index);
    if (!z) return;
    z->write_serial = eng_next_write_serial();
    z->generation = take_gen();
    // The copies are only marked out of date; their handles stay, so the pack target can be
    // refilled and the snapshot is released when its successor exists.
    z->snapshot_valid = 0;
    z->packed = 0;
    z->pending = 1;
    z->depth_format = depth_format;
    z->pitch = pitch;
    z->written_width = clip_width ? clip_width : s.default_width;
    z->written_height = clip_height ? clip_height : s.default_height;
}

uint64_t eng_next_write_serial(void) { return ++s.write_serial; }

// Serial and generation come from the caller, so several targets of one draw can share them.
void eng_surface_wrote(int index, uint64_t serial, uint64_t generation) {
    eng_surface* e = eng_surface_rec(index);
    if (!e) return;
    e->write_serial = serial;
    e->generation = generation;
    e->pending = 1;
}

int eng_portrait_published(uint32_t handle) {
    // Without the zero test, handle 0 would match an empty role.
    return handle && (handle == s.published_battle || handle == s.published_selector);
}

// Publishing shares the surface's handle and makes no copy. The two sizes exclude each other, so
// one call fills at most one role; 800 is the 200-pixel row at 4 bytes each.
void eng_publish_portrait(int index) {
    eng_surface* e = eng_surface_rec(index);
    if (!e) return;
    const bool selector = e->width == 552 && e->height == 308 && e->pitch == 2560;
    const bool battle = e->width == 200 && e->height == 200 && (e->pitch == 0 || (e->pitch >= 800 && e->pitch % 4 == 0));
    if (!selector && !battle) return;
    if (e->location != 0 || e->format != ENG_FMT_RGBA8 || !e->handle) return;
    uint32_t& published = selector ? s.published_selector : s.published_battle;
    // Publishing the same target again must stop here, or the release below would free the handle
    // being published.
    if (published == e->handle) return;
    if (published) s.ops->color_target_release(s.ops->user, published);
    published = e->handle;
    (selector ? e->selector_handle : e->battle_handle) = e->handle;
    if (ps3_cap_first(selector ? &s_cap_portrait_selector : &s_cap_portrait_battle, 12))
        fprintf(stderr, "[RSX portrait] render off=%08x target=%u host=%ux%u pitch=%u role=%s\n", e->offset,
                e->handle, e->host_width, e->host_height, e->pitch, selector ? "selector" : "battle");
}

uint32_t eng_zdepth_snapshot(int index, uint32_t width, uint32_t height) {
    eng_zdepth* z = eng_zdepth_rec(index);
    if (!z || !z->handle || !z->drawn) return 0;
    // A requested side of 0 means the whole written side; the freshness test covers no more than
    // what was written.
    const uint32_t ww = z->written_width < width || !width ? z->written_width : width;
    const uint32_t wh = z->written_height < height || !height ? z->written_height : height;
    // Guest memory newer than the buffer: the caller reads guest memory.
    if (eng_target_stale(z->location, z->offset, z->pitch, ww * (z->depth_format == 1 ? 2 : 4), wh, z->generation))
        return 0;
    uint32_t w = width && width < z->width ? width : z->width;
    uint32_t h = height && height < z->height ? height : z->height;
    // Converts guest size to host size: 640 of a 1280-wide buffer held 1920 wide gives 960. The
    // clamps below keep the result between 1 and the host side.
    if (z->width && z->host_width) w = uint32_t(uint64_t(w) * z->host_width / z->width);
    if (z->height && z->host_height) h = uint32_t(uint64_t(h) * z->host_height / z->height);
    w = z->host_width && z->host_width < w ? z->host_width : (w ? w : 1);
    h = z->host_height && z->host_height < h ? z->host_height : (h ? h : 1);
    if (z->snapshot_valid && z->snapshot && z->snapshot_width == w && z->snapshot_height == h) return z->snapshot;
    const uint32_t snap = s.ops->depth_snapshot ? s.ops->depth_snapshot(s.ops->user, z->handle, w, h) : 0;
    if (!snap) return 0;
    // The old snapshot goes only after the new one exists.
    release_handle(s.ops->texture_release, z->snapshot);
    z->snapshot = snap;
    z->snapshot_width = w;
    z->snapshot_height = h;
    z->snapshot_valid = 1;
    return snap;
}
