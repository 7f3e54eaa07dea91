/*
 * Backs a draw-engine table with plain memory, so a test can drive the table and then inspect what
 * happened. Each op gets the eng_rec through its user pointer and writes one log line, even when
 * it then ignores the call. Bind and set ops mostly change the pending state, which a draw copies
 * whole into the draw list. Clears and releases are queued instead, and apply_pending carries them
 * out when a submit or present comes. Draws, clears, snapshots and blits share one record budget
 * per frame, which that same step resets. The functions at the end build the table and read the
 * results back out.
 */
#include "eng_rec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kt {
namespace {

// The ops take an untyped pointer; it must be the eng_rec that eng_rec_table stored as the table's
// user.
eng_rec* R(void* u) { return static_cast<eng_rec*>(u); }

void logf(eng_rec* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A line longer than 255 characters is cut, since vsnprintf stops at the buffer's size.
void logf(eng_rec* r, const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    r->log.emplace_back(line);
}

// Handle 0 and numbers past the table are never live, so this check must come before indexing
// objects with a caller's handle. A released handle stays live until apply_pending resets its
// slot.
bool live(const eng_rec* r, uint32_t h) {
    return h >= 1 && h <= ENG_MAX_OBJECTS && r->objects[h].kind != ENG_OBJ_NONE;
}

// Gives out a handle, or 0 when the table is full. Freed handles are used before new ones. Only
// textures, colour targets and depth targets get storage here; views and snapshots start with
// empty vectors.
uint32_t alloc_obj(eng_rec* r, eng_obj_kind kind, uint32_t format, uint32_t w, uint32_t h) {
    uint32_t handle = 0;
    if (!r->free_list.empty()) {
        handle = r->free_list.back();
        r->free_list.pop_back();
    } else if (r->next_handle <= ENG_MAX_OBJECTS) {
        handle = r->next_handle++;
    } else {
        return 0;
    }
    eng_obj& o = r->objects[handle];
    // Clears whatever the slot held before, so a reused handle starts from defaults.
    o = eng_obj{};
    o.kind = kind;
    o.format = format;
    o.width = w;
    o.height = h;
    // Widening to size_t before multiplying keeps large sizes from wrapping at 32 bits. A 4x2
    // target gets 32 zero bytes.
    if (kind == ENG_OBJ_COLOR || kind == ENG_OBJ_TEXTURE) o.pixels.assign(size_t(w) * h * 4, 0);
    if (kind == ENG_OBJ_DEPTH) {
        o.depth.assign(size_t(w) * h, 0.0f);
        o.stencil.assign(size_t(w) * h, 0);
    }
    return handle;
}

// Shared by the three object release ops. The object keeps its contents for now, so clears already
// queued for it still find it.
void release(eng_rec* r, uint32_t h, const char* what) {
    logf(r, "%s %u", what, h);
    if (!live(r, h)) return;
    // A second release in the same frame must not queue the handle twice: it would enter the free
    // list twice and later be given to two objects.
    if (std::find(r->pending_free.begin(), r->pending_free.end(), h) == r->pending_free.end())
        r->pending_free.push_back(h);
}

// A recording operation: false when the frame's record list is full.
bool record(eng_rec* r) {
    // Calls past the limit are only counted; apply_pending moves the count to dropped_reports.
    if (r->records >= ENG_MAX_RECORDS) {
        r->dropped++;
        return false;
    }
    r->records++;
    return true;
}

// Ends the frame: runs queued clears, closes the record counts, then frees handles. Clears go
// first because a target cleared and released in the same frame must still be live when its clear
// runs.
void apply_pending(eng_rec* r) {
    // Runs in recorded order, so the last clear of a target wins.
    for (const eng_rec::clear_rec& c : r->clears) {
        if (!live(r, c.handle)) continue;
        eng_obj& o = r->objects[c.handle];
        if (c.color) {
            uint8_t px[4];
            for (int i = 0; i < 4; ++i) {
                // Clamps to 0..1 and rounds to the nearest byte: 0.5 gives 127.5 + 0.5, stored as
                // 128, and 2.0 gives 255.
                float v = std::min(1.0f, std::max(0.0f, c.rgba[i]));
                px[i] = uint8_t(v * 255.0f + 0.5f);
            }
            // An object without pixel storage has size 0, so the loop does nothing.
            for (size_t i = 0; i + 4 <= o.pixels.size(); i += 4) std::memcpy(&o.pixels[i], px, 4);
        } else {
            // Bit 1 selects depth and bit 2 stencil; flags of 3 clear both, and an unselected
            // plane keeps its values.
            if (c.flags & 1) std::fill(o.depth.begin(), o.depth.end(), c.depth);
            if (c.flags & 2) std::fill(o.stencil.begin(), o.stencil.end(), uint8_t(c.stencil));
        }
    }
    r->clears.clear();
    if (r->dropped) r->dropped_reports.push_back(r->dropped);
    r->dropped = 0;
    r->records = 0;
    // Releases take effect now that no record holds their handles.
    for (uint32_t h : r->pending_free) {
        // Resetting the kind to none makes the handle dead before it becomes reusable. Releasing 3
        // and then 5 means the next allocation returns 5.
        r->objects[h] = eng_obj{};
        r->free_list.push_back(h);
    }
    r->pending_free.clear();
}

int op_init(void* u, uint32_t w, uint32_t h) {
    eng_rec* r = R(u);
    logf(r, "init %ux%u", w, h);
    r->init_width = w;
    r->init_height = h;
    // The test sets init_result beforehand to choose whether start-up appears to succeed.
    return r->init_result;
}
void op_shutdown(void* u) { logf(R(u), "shutdown"); }
void op_submit_and_wait(void* u, uint32_t reason) {
    eng_rec* r = R(u);
    logf(r, "submit_and_wait %u", reason);
    r->submits++;
    apply_pending(r);
}
uint32_t op_texture_create(void* u, uint32_t fmt, uint32_t w, uint32_t h, uint32_t mips, uint32_t faces,
                           uint32_t remap, uint32_t gfmt) {
    eng_rec* r = R(u);
    // A zero width or height returns 0 without using up a handle. Mips, faces and remap appear
    // only in the log.
    uint32_t handle = (w && h) ? alloc_obj(r, ENG_OBJ_TEXTURE, fmt, w, h) : 0;
    logf(r, "texture_create %u %ux%u mips=%u faces=%u remap=0x%X fmt=0x%X -> %u", fmt, w, h, mips, faces, remap,
         gfmt, handle);
    return handle;
}
void op_texture_upload(void* u, uint32_t h, uint32_t face, uint32_t mip, uint32_t w, uint32_t hh, const void* px,
                       uint32_t row) {
    eng_rec* r = R(u);
    logf(r, "texture_upload %u face=%u mip=%u %ux%u row=%u", h, face, mip, w, hh, row);
    // An object holds a single image, so only face 0 of mip 0 is stored; other uploads leave just
    // their log line.
    if (!px || !row || !live(r, h) || mip || face) return;
    eng_obj& o = r->objects[h];
    // Rows stop at the smaller height, and each row's bytes at the smallest of source pitch,
    // upload width and object width, so a wide upload can't spill into the next row. With w=2 and
    // row=16, 8 bytes per row are copied.
    for (uint32_t y = 0; y < std::min(hh, o.height); ++y)
        std::memcpy(&o.pixels[size_t(y) * o.width * 4], static_cast<const uint8_t*>(px) + size_t(y) * row,
                    std::min<size_t>(row, size_t(std::min(w, o.width)) * 4));
}
void op_texture_release(void* u, uint32_t h) { release(R(u), h, "texture_release"); }
uint32_t op_color_target_create(void* u, uint32_t fmt, uint32_t w, uint32_t h, const void* px, uint32_t row) {
    eng_rec* r = R(u);
    uint32_t handle = (w && h) ? alloc_obj(r, ENG_OBJ_COLOR, fmt, w, h) : 0;
    logf(r, "color_target_create %u %ux%u pixels=%d -> %u", fmt, w, h, px && row ? 1 : 0, handle);
    // Starting pixels are optional. A pitch shorter than w * 4 leaves the rest of each row at
    // zero.
    if (handle && px && row) {
        eng_obj& o = r->objects[handle];
        for (uint32_t y = 0; y < h; ++y)
            std::memcpy(&o.pixels[size_t(y) * w * 4], static_cast<const uint8_t*>(px) + size_t(y) * row,
                        std::min<size_t>(row, size_t(w) * 4));
    }
    return handle;
}
void op_color_target_release(void* u, uint32_t h) { release(R(u), h, "color_target_release"); }
void op_surface_upload(void* u, uint32_t h, uint32_t x, uint32_t y, uint32_t w, uint32_t hh, const void* px,
                       uint32_t row) {
    eng_rec* r = R(u);
    logf(r, "surface_upload %u %u,%u %ux%u", h, x, y, w, hh);
    if (!px || !row || !live(r, h)) return;
    eng_obj& o = r->objects[h];
    // Clips at the right and bottom edges: an upload 4 wide at x=6 into a target 8 wide writes
    // only columns 6 and 7. The pixels are written at once, not queued like clears.
    for (uint32_t j = 0; j < hh && y + j < o.height; ++j)
        for (uint32_t i = 0; i < w && x + i < o.width; ++i)
            std::memcpy(&o.pixels[(size_t(y + j) * o.width + x + i) * 4],
                        static_cast<const uint8_t*>(px) + size_t(j) * row + size_t(i) * 4, 4);
}
uint32_t op_surface_view(void* u, uint32_t h, uint32_t remap, uint32_t gfmt) {
    eng_rec* r = R(u);
    uint32_t out = 0;
    if (live(r, h)) {
        // This format with either remap needs no separate view, so the surface's own handle comes
        // back. Releasing that result therefore releases the surface itself.
        if (gfmt == 0x85 && (remap == 0 || remap == 0xAAE4)) {
            out = h;
        } else {
            const eng_obj& src = r->objects[h];
            // A view has no pixels of its own; it remembers its source in `of`, which op_readback
            // follows. The size is filled in afterwards from the source.
            out = alloc_obj(r, ENG_OBJ_VIEW, src.format, 0, 0);
            if (out) {
                r->objects[out].of = h;
                r->objects[out].width = src.width;
                r->objects[out].height = src.height;
            }
        }
    }
    logf(r, "surface_view %u remap=0x%X fmt=0x%X -> %u", h, remap, gfmt, out);
    return out;
}
uint32_t op_depth_target_create(void* u, uint32_t w, uint32_t h) {
    eng_rec* r = R(u);
    uint32_t handle = (w && h) ? alloc_obj(r, ENG_OBJ_DEPTH, 0, w, h) : 0;
    logf(r, "depth_target_create %ux%u -> %u", w, h, handle);
    return handle;
}
void op_depth_target_release(void* u, uint32_t h) { release(R(u), h, "depth_target_release"); }
uint32_t op_depth_snapshot(void* u, uint32_t h, uint32_t w, uint32_t hh) {
    eng_rec* r = R(u);
    // Liveness is tested before record, so a dead handle uses no record. The snapshot gets a size
    // and format but no depth values.
    uint32_t out = live(r, h) && record(r) ? alloc_obj(r, ENG_OBJ_SNAPSHOT, ENG_FMT_R32F, w, hh) : 0;
    logf(r, "depth_snapshot %u %ux%u -> %u", h, w, hh, out);
    return out;
}
uint32_t op_pipeline_create(void* u, const char* vs, const char* fs, const eng_render_state*,
                            const rsx_vertex_layout_plan*, uint32_t stride, uint32_t cfmt, uint32_t targets) {
    eng_rec* r = R(u);
    uint32_t p = 0;
    // Saved before the failure test, so a test can read the shader texts even when creation is
    // made to fail.
    r->last_vs = vs ? vs : "";
    r->last_fs = fs ? fs : "";
    // A forced failure or a missing shader text returns 0 and takes no pipeline number.
    if (!r->fail_pipeline_create && vs && fs) {
        if (!r->free_pipelines.empty()) {
            p = r->free_pipelines.back();
            r->free_pipelines.pop_back();
        } else if (r->next_pipeline <= ENG_MAX_PIPELINES) {
            p = r->next_pipeline++;
        }
        if (p) r->pipelines++;
    }
    logf(r, "pipeline_create stride=%u fmt=%u targets=%u -> %u", stride, cfmt, targets, p);
    return p;
}
void op_pipeline_release(void* u, uint32_t p) {
    eng_rec* r = R(u);
    logf(r, "pipeline_release %u", p);
    // Unlike objects, a pipeline number is free for reuse at once, without waiting for a
    // submission.
    if (p && p <= ENG_MAX_PIPELINES && r->pipelines) {
        r->pipelines--;
        r->free_pipelines.push_back(p);
    }
}
void op_bind_targets(void* u, const uint32_t* colors, uint32_t count, uint32_t depth) {
    eng_rec* r = R(u);
    // Keeps at most four colour handles, whatever count says.
    r->pending.colors.assign(colors, colors + std::min(count, 4u));
    r->pending.depth = depth;
    std::string line = "bind_targets";
    for (uint32_t c : r->pending.colors) line += " " + std::to_string(c);
    line += " depth=" + std::to_string(depth);
    r->log.push_back(line);
}
void op_bind_pipeline(void* u, uint32_t p) {
    R(u)->pending.pipeline = p;
    logf(R(u), "bind_pipeline %u", p);
}
void op_bind_vs_constants(void* u, const void* data, uint32_t n) {
    eng_rec* r = R(u);
    // Null data empties the stored constants, whatever n says; the log still shows n.
    r->pending.vs_constants.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + (data ? n : 0));
    logf(r, "bind_vs_constants %u", n);
}
void op_bind_ps_constants(void* u, const void* data, uint32_t n) {
    eng_rec* r = R(u);
    r->pending.ps_constants.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + (data ? n : 0));
    logf(r, "bind_ps_constants %u", n);
}
void op_bind_textures(void* u, const uint32_t* h16, const eng_sampler_desc*, uint32_t mask) {
    eng_rec* r = R(u);
    // Slots outside the mask become 0 rather than keeping an older handle. A mask of 0x5 keeps
    // entries 0 and 2.
    for (int i = 0; i < 16; ++i) r->pending.textures[i] = (mask >> i & 1) && h16 ? h16[i] : 0;
    r->pending.texture_mask = mask;
    logf(r, "bind_textures mask=0x%X", mask);
}
void op_bind_vertex_textures(void* u, const uint32_t*, const eng_sampler_desc*, uint32_t mask) {
    // Only the mask is kept; the handles and samplers are not stored.
    R(u)->pending.vertex_texture_mask = mask;
    logf(R(u), "bind_vertex_textures mask=0x%X", mask);
}
void op_set_viewport(void* u, float x, float y, float w, float h) {
    eng_rec* r = R(u);
    r->pending.viewport[0] = x;
    r->pending.viewport[1] = y;
    r->pending.viewport[2] = w;
    r->pending.viewport[3] = h;
    logf(r, "set_viewport %g %g %g %g", double(x), double(y), double(w), double(h));
}
void op_set_scissor(void* u, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    eng_rec* r = R(u);
    // An empty rectangle is logged but leaves the previous scissor in force for later draws.
    if (w && h) {
        r->pending.scissor[0] = x;
        r->pending.scissor[1] = y;
        r->pending.scissor[2] = w;
        r->pending.scissor[3] = h;
    }
    logf(r, "set_scissor %u %u %u %u", x, y, w, h);
}
void op_set_stencil_ref(void* u, uint32_t ref) {
    R(u)->pending.stencil_ref = ref;
    logf(R(u), "set_stencil_ref %u", ref);
}
void op_set_depth_bounds(void* u, float mn, float mx) { logf(R(u), "set_depth_bounds %g %g", double(mn), double(mx)); }
void op_draw(void* u, uint32_t prim, const void* v, uint32_t count, uint32_t stride, const uint32_t* idx,
             uint32_t nidx) {
    eng_rec* r = R(u);
    logf(r, "draw prim=%u count=%u stride=%u indices=%u", prim, count, stride, idx ? nidx : 0);
    // The order matters: a draw with no vertices or no stride returns before record, so it takes
    // nothing from the frame's budget.
    if (!count || !stride || !record(r)) return;
    // Copies the whole pending state, so later binds don't alter this draw. The pending state is
    // not reset and carries over to the next draw.
    eng_draw d = r->pending;
    d.primitive = prim;
    d.count = count;
    d.stride = stride;
    // Copies count * stride bytes, 48 for 3 vertices of 16 bytes, so the recorded draw doesn't
    // depend on the caller's buffer afterwards.
    if (v) d.vertices.assign(static_cast<const uint8_t*>(v), static_cast<const uint8_t*>(v) + size_t(count) * stride);
    if (idx) d.indices.assign(idx, idx + nidx);
    r->draws.push_back(std::move(d));
}
void op_clear_color(void* u, uint32_t h, const float rgba[4]) {
    eng_rec* r = R(u);
    logf(r, "clear_color %u %g %g %g %g", h, double(rgba[0]), double(rgba[1]), double(rgba[2]), double(rgba[3]));
    // With the record list full, the clear is dropped and the image never changes.
    if (!record(r)) return;
    eng_rec::clear_rec c{h, 0, 0, {rgba[0], rgba[1], rgba[2], rgba[3]}, 0.0f, true};
    r->clears.push_back(c);
}
void op_clear_depth_stencil(void* u, uint32_t h, uint32_t flags, uint32_t stencil, float depth) {
    eng_rec* r = R(u);
    // Only the low 8 bits of the stencil value count, in the log as in the queued clear: 0x1FF
    // becomes 0xFF.
    logf(r, "clear_depth_stencil %u flags=%u stencil=%u depth=%g", h, flags, stencil & 0xFF, double(depth));
    if (!record(r)) return;
    eng_rec::clear_rec c{h, flags, stencil & 0xFF, {0, 0, 0, 0}, depth, false};
    r->clears.push_back(c);
}
void op_present(void* u, uint32_t h) {
    eng_rec* r = R(u);
    logf(r, "present %u", h);
    r->presents++;
    // Must be read before apply_pending, which may free this very handle. Presenting a dead handle
    // stores 0.
    r->last_present = live(r, h) ? h : 0;
    apply_pending(r);
}
void op_readback(void* u, uint32_t h, uint32_t x, uint32_t y, uint32_t w, uint32_t hh, void* dst, uint32_t row) {
    eng_rec* r = R(u);
    logf(r, "readback %u %u,%u %ux%u", h, x, y, w, hh);
    if (!live(r, h) || !dst) return;
    // A view is read through to its source object. The pixels are those of the last submission
    // plus direct uploads; clears still queued don't show.
    const eng_obj& o = r->objects[r->objects[h].kind == ENG_OBJ_VIEW ? r->objects[h].of : h];
    for (uint32_t j = 0; j < hh && y + j < o.height; ++j)
        for (uint32_t i = 0; i < w && x + i < o.width; ++i)
            std::memcpy(static_cast<uint8_t*>(dst) + size_t(j) * row + size_t(i) * 4,
                        &o.pixels[(size_t(y + j) * o.width + x + i) * 4], 4);
}
int op_depth_readback(void* u, uint32_t h, uint32_t x, uint32_t y, uint32_t w, uint32_t hh, void* dst, uint32_t row) {
    eng_rec* r = R(u);
    logf(r, "depth_readback %u %u,%u %ux%u", h, x, y, w, hh);
    // Returns -1 for a handle that is not a live depth target or for a null destination. Clipped
    // pixels leave their place in dst untouched and still return 0.
    if (!live(r, h) || r->objects[h].kind != ENG_OBJ_DEPTH || !dst) return -1;
    const eng_obj& o = r->objects[h];
    for (uint32_t j = 0; j < hh && y + j < o.height; ++j)
        for (uint32_t i = 0; i < w && x + i < o.width; ++i)
            std::memcpy(static_cast<uint8_t*>(dst) + size_t(j) * row + size_t(i) * 4,
                        &o.depth[size_t(y + j) * o.width + x + i], 4);
    return 0;
}
uint32_t op_color_mip_snapshot(void* u, uint32_t h, uint32_t mips) {
    eng_rec* r = R(u);
    uint32_t out = 0;
    if (live(r, h) && record(r)) {
        // The source is copied, and its pixels with it, so later uploads or clears on h leave the
        // snapshot as it was. The mip count is only logged.
        const eng_obj src = r->objects[h];
        out = alloc_obj(r, ENG_OBJ_SNAPSHOT, src.format, src.width, src.height);
        if (out) r->objects[out].pixels = src.pixels;
    }
    logf(r, "color_mip_snapshot %u mips=%u -> %u", h, mips, out);
    return out;
}
// Logged as color_mip_snapshot with mips=1, so a log search must use that name.
uint32_t op_color_snapshot(void* u, uint32_t h) { return op_color_mip_snapshot(u, h, 1); }
uint32_t op_texture_create_3d(void* u, uint32_t fmt, uint32_t w, uint32_t h, uint32_t d, uint32_t mips,
                              uint32_t remap, uint32_t gfmt) {
    eng_rec* r = R(u);
    // Storage covers one w by h slice; d only has to be non-zero and is otherwise just logged.
    uint32_t handle = (w && h && d) ? alloc_obj(r, ENG_OBJ_TEXTURE, fmt, w, h) : 0;
    logf(r, "texture_create_3d %u %ux%ux%u mips=%u remap=0x%X fmt=0x%X -> %u", fmt, w, h, d, mips, remap, gfmt,
         handle);
    return handle;
}
void op_texture_upload_3d(void* u, uint32_t h, uint32_t z, uint32_t mip, uint32_t w, uint32_t hh, const void*,
                          uint32_t row) {
    logf(R(u), "texture_upload_3d %u z=%u mip=%u %ux%u row=%u", h, z, mip, w, hh, row);
}
uint32_t op_surface_blit(void* u, uint32_t src, uint32_t dst, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                         uint32_t linear, float, float, float, float, uint32_t discard) {
    eng_rec* r = R(u);
    logf(r, "surface_blit %u -> %u %u,%u %ux%u linear=%u discard=%u", src, dst, x, y, w, h, linear, discard);
    // No pixels are copied. The result is 1 when both handles are live and the frame still has
    // room for a record, else 0.
    return live(r, src) && live(r, dst) && record(r) ? 1 : 0;
}
uint32_t op_depth_pack24_blit(void* u, uint32_t src, uint32_t dst, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                              uint32_t discard, float, float, float, float) {
    eng_rec* r = R(u);
    logf(r, "depth_pack24_blit %u -> %u %u,%u %ux%u discard=%u", src, dst, x, y, w, h, discard);
    return live(r, src) && live(r, dst) && record(r) ? 1 : 0;
}

} // namespace

rsx_engine_backend eng_rec_table(eng_rec* rec) {
    // Value-initialised, so a slot not assigned below stays null. The table keeps only the
    // pointer, so rec must outlive it and stay at the same address.
    rsx_engine_backend t{};
    t.user = rec;
    t.init = op_init;
    t.shutdown = op_shutdown;
    t.submit_and_wait = op_submit_and_wait;
    t.texture_create = op_texture_create;
    t.texture_upload = op_texture_upload;
    t.texture_release = op_texture_release;
    t.color_target_create = op_color_target_create;
    t.color_target_release = op_color_target_release;
    t.surface_upload = op_surface_upload;
    t.surface_view = op_surface_view;
    t.depth_target_create = op_depth_target_create;
    t.depth_target_release = op_depth_target_release;
    t.depth_snapshot = op_depth_snapshot;
    t.pipeline_create = op_pipeline_create;
    t.pipeline_release = op_pipeline_release;
    t.bind_targets = op_bind_targets;
    t.bind_pipeline = op_bind_pipeline;
    t.bind_vs_constants = op_bind_vs_constants;
    t.bind_ps_constants = op_bind_ps_constants;
    t.bind_textures = op_bind_textures;
    t.bind_vertex_textures = op_bind_vertex_textures;
    t.set_viewport = op_set_viewport;
    t.set_scissor = op_set_scissor;
    t.set_stencil_ref = op_set_stencil_ref;
    t.set_depth_bounds = op_set_depth_bounds;
    t.draw = op_draw;
    t.clear_color = op_clear_color;
    t.clear_depth_stencil = op_clear_depth_stencil;
    t.present = op_present;
    t.readback = op_readback;
    t.depth_readback = op_depth_readback;
    t.color_snapshot = op_color_snapshot;
    t.texture_create_3d = op_texture_create_3d;
    t.texture_upload_3d = op_texture_upload_3d;
    t.color_mip_snapshot = op_color_mip_snapshot;
    t.surface_blit = op_surface_blit;
    t.depth_pack24_blit = op_depth_pack24_blit;
    // Slots 38 and 39 stay empty: every draw goes through `draw`, whose
    // copies the tests read.
    return t;
}

rsx_engine_backend eng_rec_required_only(eng_rec* rec) {
    // Starts from the full table and removes slots, so the required ones behave the same in both.
    // Without submit_and_wait, present is the only op left that applies clears and releases.
    rsx_engine_backend t = eng_rec_table(rec);
    t.init = nullptr;
    t.shutdown = nullptr;
    t.submit_and_wait = nullptr;
    t.surface_upload = nullptr;
    t.depth_snapshot = nullptr;
    t.set_depth_bounds = nullptr;
    t.readback = nullptr;
    t.depth_readback = nullptr;
    t.color_snapshot = nullptr;
    t.texture_create_3d = nullptr;
    t.texture_upload_3d = nullptr;
    t.color_mip_snapshot = nullptr;
    t.surface_blit = nullptr;
    t.depth_pack24_blit = nullptr;
    t.stage_alloc = nullptr;
    t.draw_staged = nullptr;
    return t;
}

// Matches by prefix only, so "texture_create" also finds texture_create_3d lines; a trailing space
// narrows it. Lines come back in call order, and an empty prefix returns the whole log.
std::vector<std::string> eng_rec_ops(const eng_rec& rec, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : rec.log)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

// Returns 0 for a bad handle, a position outside the image or an object without pixels, which
// looks the same as a pixel of four zero bytes. Views are not followed to their source.
uint32_t eng_rec_argb(const eng_rec& rec, uint32_t h, uint32_t x, uint32_t y) {
    if (h < 1 || h > ENG_MAX_OBJECTS) return 0;
    const eng_obj& o = rec.objects[h];
    if (x >= o.width || y >= o.height || o.pixels.empty()) return 0;
    const uint8_t* p = &o.pixels[(size_t(y) * o.width + x) * 4];
    // Alpha is the fourth byte in memory but the top byte of the result: bytes 11 22 33 FF give
    // 0xFF112233.
    return uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

} // namespace kt
