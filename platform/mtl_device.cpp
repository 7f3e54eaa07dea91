// The device of the Metal-shaped layer and its immediate objects: buffers,
// textures and views, samplers, depth-stencil states, libraries and
// pipelines; validation, the op log and deferred release.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <algorithm>

#include "platform/mtl_internal.h"

// --- Shared services -----------------------------------------------------------

namespace {

// Relaxed order is enough for these counters: each is read as a plain number, and no other data is
// published through them.
std::atomic<uint32_t> s_breaches{0};
std::atomic<uint64_t> s_ids{0};
std::atomic<uint32_t> s_live_textures{0};

// Held while one log line is written, so that lines from several threads do not mix.
std::mutex s_oplog_mu;
FILE* s_oplog = nullptr;
std::once_flag s_oplog_once;

// Command buffers are numbered as they are made; an object released while
// some are live waits for every buffer made before its release (one that
// is made later cannot have recorded it).
struct grave_entry {
    // Example: released when buffers 1 to 3 have been made, the entry holds 3 and may go once
    // buffers 1, 2 and 3 are all done, even if buffer 4 is still live.
    uint64_t newest;  // the last buffer made before the release
    void (*del)(void*);
    void* obj;
};
// Guards the three variables below together. Numbering a buffer and putting it in the live set
// must be one step as seen by a release.
std::mutex s_grave_mu;
uint64_t s_buffers_made = 0;
std::set<uint64_t> s_live_buffers;
// `s_buffers_made` only grows and entries are pushed under the lock, so `newest` never falls from
// front to back and a sweep may stop at the first entry that has to wait.
std::deque<grave_entry> s_grave;  // in release order, so by `newest`

}  // namespace

// The layer sits below the runtime's switch helpers; its few switches are
// read here and listed with the others in the switch table.
const char* mtl_env_text(const char* name) { return getenv(name); }

// Ids start at 1, and buffers, textures, views, samplers, depth-stencil states, libraries and
// pipelines all draw from this one sequence, so a number in the op log names a single object.
uint64_t mtl_next_id(void) { return s_ids.fetch_add(1, std::memory_order_relaxed) + 1; }

// Reports and counts a broken usage rule but stops nothing: the caller must itself refuse the
// operation after the call. Text beyond 511 characters is cut.
void mtl_breach(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "[mtl] validation: %s\n", text);
    s_breaches.fetch_add(1, std::memory_order_relaxed);
}

uint32_t mtl_validation_count(void) { return s_breaches.load(std::memory_order_relaxed); }
void mtl_validation_reset(void) { s_breaches.store(0, std::memory_order_relaxed); }

// The switch is read once, at the first call from any thread; later changes to the environment
// have no effect. An unset or empty path means no log. An existing file is truncated.
bool mtl_oplog_on(void) {
    std::call_once(s_oplog_once, [] {
        const char* path = mtl_env_text("KESTRUNE_MTL_OPLOG");
        if (!path || !*path) return;
        s_oplog = fopen(path, "w");
        if (!s_oplog) fprintf(stderr, "[mtl] op log %s cannot be opened; no log\n", path);
    });
    return s_oplog != nullptr;
}

// Writes one line, so callers pass no newline of their own. Arguments are evaluated even when the
// log is off; a caller with costly text to build asks mtl_oplog_on first.
void mtl_oplog(const char* fmt, ...) {
    if (!mtl_oplog_on()) return;
    std::lock_guard<std::mutex> lk(s_oplog_mu);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(s_oplog, fmt, ap);
    va_end(ap);
    fputc('\n', s_oplog);
    // Flushed line by line, so the log still ends at the last logged operation if the process
    // dies.
    fflush(s_oplog);
}

// Returns the serial that must be handed to mtl_live_buffers_done exactly when the buffer can no
// longer touch any object; until then, everything released since waits.
uint64_t mtl_live_buffers_add(void) {
    std::lock_guard<std::mutex> lk(s_grave_mu);
    s_live_buffers.insert(++s_buffers_made);
    return s_buffers_made;
}

// Takes one buffer out of the live set and frees what no remaining buffer can have recorded.
// Buffers may finish in any order: if 3 ends before 2, entries with `newest` of 2 or more stay
// until 2 is done too.
void mtl_live_buffers_done(uint64_t serial) {
    std::vector<grave_entry> drop;
    {
        std::lock_guard<std::mutex> lk(s_grave_mu);
        s_live_buffers.erase(serial);
        // With no live buffer the limit is the largest value, so the whole queue empties. That is
        // why mtl_defer_delete may free at once when the live set is empty.
        const uint64_t oldest = s_live_buffers.empty() ? UINT64_MAX : *s_live_buffers.begin();
        // Strictly less: an entry whose `newest` equals the oldest live serial may still be in use
        // by that very buffer.
        while (!s_grave.empty() && s_grave.front().newest < oldest) {
            drop.push_back(s_grave.front());
            s_grave.pop_front();
        }
    }
    // Run after the lock is dropped. The mutex is not recursive, so a deleter that came back to
    // mtl_defer_delete under it would deadlock.
    for (const grave_entry& g : drop) g.del(g.obj);
}

// Takes over `obj`: it is freed either inside this call or later from whichever thread finishes
// the last buffer it waits for. The caller must not touch it after the call in either case.
void mtl_defer_delete(void (*del)(void*), void* obj) {
    {
        std::lock_guard<std::mutex> lk(s_grave_mu);
        if (!s_live_buffers.empty()) {
            s_grave.push_back({s_buffers_made, del, obj});
            return;
        }
    }
    // Also outside the lock, for the same reason as in mtl_live_buffers_done.
    del(obj);
}

// --- Device and queue ------------------------------------------------------------

mtl_device* mtl_create_system_default_device(void) {
    // One device for the whole process, built at the first call; it is not the caller's to free.
    static mtl_device dev = {"kestrune CPU device"};
    return &dev;
}

const char* mtl_device_name(const mtl_device* dev) { return dev ? dev->name : "unknown"; }

mtl_command_queue* mtl_device_new_command_queue(mtl_device* dev) {
    if (!dev) return nullptr;
    // The executor is chosen anew for each queue, at its creation.
    return new mtl_command_queue{dev, mtl_executor_choose()};
}

void mtl_command_queue_release(mtl_command_queue* q) { delete q; }

// --- Buffers ----------------------------------------------------------------------

static const char* storage_name(mtl_storage_mode m) {
    // No default case, so compilers that check enum switches can point out a new mode that has no
    // name here; a value outside the enum falls through to "?".
    switch (m) {
    case MTL_STORAGE_SHARED: return "shared";
    case MTL_STORAGE_MANAGED: return "managed";
    case MTL_STORAGE_PRIVATE: return "private";
    case MTL_STORAGE_MEMORYLESS: return "memoryless";
    }
    return "?";
}

mtl_buffer* mtl_device_new_buffer(mtl_device* dev, const void* bytes, size_t length, mtl_storage_mode storage) {
    // An empty buffer is refused, so a non-null buffer has at least one byte and
    // mtl_buffer_contents can point at it.
    if (!dev || length == 0) return nullptr;
    // The vector starts zero-filled, so a buffer made without `bytes` reads as zeros.
    mtl_buffer* b = new mtl_buffer{mtl_next_id(), storage, std::vector<uint8_t>(length)};
    if (bytes) memcpy(b->data.data(), bytes, length);
    mtl_oplog("create buffer #%llu %zu bytes %s%s", (unsigned long long)b->id, length, storage_name(storage),
              bytes ? " filled" : "");
    return b;
}

void* mtl_buffer_contents(mtl_buffer* b) {
    // All modes are backed by the same kind of memory here; null is returned to keep the API's
    // rule that the CPU has no pointer to private or memoryless storage.
    if (!b || b->storage == MTL_STORAGE_PRIVATE || b->storage == MTL_STORAGE_MEMORYLESS) return nullptr;
    return b->data.data();
}

size_t mtl_buffer_length(const mtl_buffer* b) { return b ? b->data.size() : 0; }

void mtl_buffer_release(mtl_buffer* b) {
    // The lambda captures nothing, so it converts to the plain function pointer the queue stores;
    // the cast restores the type so the right destructor runs. The other deferred releases use the
    // same form.
    if (b) mtl_defer_delete([](void* o) { delete (mtl_buffer*)o; }, b);
}

// --- Textures ---------------------------------------------------------------------

uint32_t mtl_level_size(uint32_t base, uint32_t level) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the test. Sizes halve, round down
    // and stop at 1: a base of 13 gives 13, 6, 3, 1, and then 1 for any further level.
    uint32_t v = level >= 32 ? 0 : base >> level;
    return v ? v : 1;
}

// Compressed formats are stored in blocks of 4 by 4 texels, so a "row" is then a row of blocks: a
// height of 10 takes 3 rows.
static uint32_t rows_of(mtl_pixel_format f, uint32_t h) { return mtl_pixel_format_compressed(f) ? (h + 3) / 4 : h; }
// For a compressed format the format's byte count is per block: width 10 at 16 bytes a block gives
// 3 * 16 = 48 bytes.
static uint32_t row_bytes_of(mtl_pixel_format f, uint32_t w) {
    return mtl_pixel_format_compressed(f) ? (w + 3) / 4 * mtl_pixel_format_bytes(f) : w * mtl_pixel_format_bytes(f);
}

static const char* type_name(mtl_texture_type t) {
    return t == MTL_TEX_CUBE ? "cube" : t == MTL_TEX_3D ? "3D" : "2D";
}

// All four channels at zero is taken as "not set", so a zero-filled descriptor yields the identity
// swizzle.
static bool swizzle_zero(mtl_swizzle s) { return !s.r && !s.g && !s.b && !s.a; }

static void usage_text(uint32_t u, char* out, size_t cap) {
    snprintf(out, cap, "%s%s%s%s", u & MTL_USAGE_SHADER_READ ? "shader-read," : "",
             u & MTL_USAGE_SHADER_WRITE ? "shader-write," : "", u & MTL_USAGE_RENDER_TARGET ? "render-target," : "",
             u & MTL_USAGE_PIXEL_FORMAT_VIEW ? "pixel-format-view," : "");
    // Each name carries its own comma, so the last one is cut off: "shader-read,render-target,"
    // becomes "shader-read,render-target".
    size_t n = strlen(out);
    if (n) out[n - 1] = 0;
    else snprintf(out, cap, "none");
}

// Validates the whole descriptor before allocating, so a refusal returns null with nothing to
// undo. A type of 0 means 2D, and 0 for depth or mip levels means 1.
mtl_texture* mtl_device_new_texture(mtl_device* dev, const mtl_texture_desc* d) {
    if (!dev || !d) return nullptr;
    const mtl_format_info* fi = mtl_format_find(d->format);
    mtl_texture_type type = d->type == 0 ? MTL_TEX_2D : d->type;
    if (!fi || d->width == 0 || d->height == 0) return nullptr;
    if (type != MTL_TEX_2D && type != MTL_TEX_CUBE && type != MTL_TEX_3D) return nullptr;
    // The descriptor's depth counts only for 3D; other types ignore it rather than fail.
    uint32_t depth = type == MTL_TEX_3D ? (d->depth ? d->depth : 1) : 1;
    if (type == MTL_TEX_CUBE && d->width != d->height) return nullptr;
    // These limits also bound the loop below: 16384 has 15 levels, so its shift stays far under
    // 32.
    if (d->width > 16384 || d->height > 16384 || depth > 2048) return nullptr;
    uint32_t levels = d->mip_levels ? d->mip_levels : 1;
    uint32_t largest = std::max({d->width, d->height, depth});
    // Counts the levels down to 1 by 1 by 1, from the largest side. For 256, 256 >> 8 is 1 and 256
    // >> 9 is 0, so the count ends at 9.
    uint32_t max_levels = 1;
    while (largest >> max_levels) max_levels++;
    if (levels > max_levels) return nullptr;

    mtl_texture* t = new mtl_texture{};
    s_live_textures.fetch_add(1, std::memory_order_relaxed);
    t->id = mtl_next_id();
    t->type = type;
    t->format = d->format;
    t->width = d->width;
    t->height = d->height;
    t->depth = depth;
    t->levels = levels;
    // A cube is stored as six slices; a 3D texture has one slice, and its planes are counted by
    // depth instead.
    t->slices = type == MTL_TEX_CUBE ? 6 : 1;
    t->usage = d->usage;
    t->storage = d->storage;
    t->swizzle = swizzle_zero(d->swizzle) ? MTL_SWIZZLE_IDENTITY : d->swizzle;
    t->store = new mtl_storage{};
    size_t total = 0;
    // Lays out the store level by level, with all slices or depth planes of a level side by side.
    // A 4x4 2D texture with 4 bytes a texel and 3 levels gets planes of 64, 16 and 4 bytes at
    // offsets 0, 64 and 80, 84 bytes in all. mtl_texture_plane relies on this order.
    for (uint32_t l = 0; l < levels; l++) {
        uint32_t w = mtl_level_size(t->width, l), h = mtl_level_size(t->height, l);
        // Only a 3D texture has fewer planes at smaller levels; a cube keeps its six faces at
        // every level.
        uint32_t planes = type == MTL_TEX_3D ? mtl_level_size(depth, l) : t->slices;
        uint32_t row = row_bytes_of(t->format, w);
        size_t plane = (size_t)row * rows_of(t->format, h);
        t->store->level_offset.push_back(total);
        t->store->slice_bytes.push_back(plane);
        t->store->row_bytes.push_back(row);
        total += plane * planes;
    }
    t->store->bytes.assign(total, 0);
    // Asked first to spare the work of building the usage text when there is no log.
    if (mtl_oplog_on()) {
        char u[96];
        usage_text(t->usage, u, sizeof u);
        mtl_oplog("create texture #%llu %s %s %ux%ux%u levels=%u usage=%s storage=%s", (unsigned long long)t->id,
                  type_name(type), fi->name, t->width, t->height, depth, levels, u, storage_name(t->storage));
    }
    return t;
}

mtl_texture* mtl_texture_new_view(mtl_texture* src, mtl_pixel_format format, mtl_texture_type type, uint32_t level,
                                  uint32_t levels, uint32_t slice, uint32_t slices, mtl_swizzle swizzle) {
    if (!src) return nullptr;
    const mtl_format_info* fi = mtl_format_find(format);
    if (!fi) return nullptr;
    // A view in the source's own format needs no special usage; only reinterpreting the bytes
    // does.
    if (format != src->format) {
        if (!(src->usage & MTL_USAGE_PIXEL_FORMAT_VIEW)) {
            mtl_breach("view of texture #%llu as %s without pixel-format-view usage", (unsigned long long)src->id,
                       fi->name);
            return nullptr;
        }
        // View and source share one store and its row and plane sizes, so both formats must have
        // equal bytes per texel or block and agree on being compressed. Unlike the usage error
        // this returns null without counting a breach.
        if (fi->bytes != mtl_pixel_format_bytes(src->format) ||
            fi->compressed != mtl_pixel_format_compressed(src->format))
            return nullptr;
    }
    if (type == 0) type = MTL_TEX_2D;
    if (levels == 0 || level + levels > src->levels) return nullptr;
    if (slices == 0 || slice + slices > src->slices) return nullptr;
    // 3D goes only with 3D, in both directions: the two kinds use the slice number differently
    // when a plane is looked up.
    if (src->type == MTL_TEX_3D ? type != MTL_TEX_3D : type == MTL_TEX_3D) return nullptr;
    // A cube view needs all six faces; a 2D view takes exactly one, which is how a single face of
    // a cube is reached.
    if (type == MTL_TEX_CUBE && slices != 6) return nullptr;
    if (type == MTL_TEX_2D && slices != 1) return nullptr;

    // A view of a view hangs directly on the texture that owns the bytes, so parent chains are
    // never deeper than one and `parent` is always a store owner.
    mtl_texture* root = src->parent ? src->parent : src;
    mtl_texture* v = new mtl_texture{};
    s_live_textures.fetch_add(1, std::memory_order_relaxed);
    v->id = mtl_next_id();
    v->type = type;
    v->format = format;
    // Sizes come from `src`, not from the root, because `level` counts from the first level of
    // `src`.
    v->width = mtl_level_size(src->width, level);
    v->height = mtl_level_size(src->height, level);
    v->depth = type == MTL_TEX_3D ? mtl_level_size(src->depth, level) : 1;
    v->levels = levels;
    v->slices = slices;
    // Usage, storage mode and the framebuffer-only mark are inherited, so a view cannot be used to
    // get round the checks on its source.
    v->usage = src->usage;
    v->storage = src->storage;
    v->framebuffer_only = src->framebuffer_only;
    v->swizzle = swizzle_zero(swizzle) ? MTL_SWIZZLE_IDENTITY : swizzle;
    v->parent = root;
    // Offsets add up to positions in the root's store: level 2 of a view that itself starts at
    // level 1 is root level 3.
    v->base_level = src->base_level + level;
    v->base_slice = src->base_slice + slice;
    v->store = root->store;
    // The root's list is what lets its release take the views along; mtl_texture_release removes
    // the entry when a view goes first.
    root->views.push_back(v);
    mtl_oplog("create view #%llu of #%llu %s %s levels %u+%u slices %u+%u swizzle %u%u%u%u",
              (unsigned long long)v->id, (unsigned long long)root->id, type_name(type), fi->name, level, levels, slice,
              slices, v->swizzle.r, v->swizzle.g, v->swizzle.b, v->swizzle.a);
    return v;
}

// Only a root frees the store. For a view, `parent` is tested but not followed, so it does not
// matter here whether the root still exists.
static void texture_delete(void* o) {
    mtl_texture* t = (mtl_texture*)o;
    if (!t->parent) delete t->store;
    delete t;
    s_live_textures.fetch_sub(1, std::memory_order_relaxed);
}

// Counts roots and views, including released ones that still wait for a command buffer.
uint32_t mtl_texture_live_count(void) { return s_live_textures.load(std::memory_order_relaxed); }

// Releasing a root releases its remaining views too, so their handles must not be used or released
// after it. Releasing a view leaves the root and the other views alone.
void mtl_texture_release(mtl_texture* t) {
    if (!t) return;
    if (t->parent) {
        auto& vs = t->parent->views;
        // Unlinked at once, even if the deletion is deferred; otherwise a later release of the
        // root would queue this view a second time.
        vs.erase(std::remove(vs.begin(), vs.end(), t), vs.end());
    } else {
        std::vector<mtl_texture*> views;
        views.swap(t->views);
        // Views are queued before the root, so in the release queue they come ahead of the store
        // they point into.
        for (mtl_texture* v : views) mtl_defer_delete(texture_delete, v);
    }
    // Logged before the hand-over, since `t` may be freed inside the next call.
    mtl_oplog("release texture #%llu", (unsigned long long)t->id);
    mtl_defer_delete(texture_delete, t);
}

// These getters accept null and answer with a neutral value. For a view they give the view's own
// format, size and level count, not those of its root.
mtl_pixel_format mtl_texture_format(const mtl_texture* t) { return t ? t->format : MTL_PF_INVALID; }
mtl_texture_type mtl_texture_type_of(const mtl_texture* t) { return t ? t->type : MTL_TEX_2D; }
uint32_t mtl_texture_width(const mtl_texture* t) { return t ? t->width : 0; }
uint32_t mtl_texture_height(const mtl_texture* t) { return t ? t->height : 0; }
uint32_t mtl_texture_depth(const mtl_texture* t) { return t ? t->depth : 0; }
uint32_t mtl_texture_mip_levels(const mtl_texture* t) { return t ? t->levels : 0; }
uint32_t mtl_texture_usage_of(const mtl_texture* t) { return t ? t->usage : 0; }
mtl_storage_mode mtl_texture_storage(const mtl_texture* t) { return t ? t->storage : MTL_STORAGE_SHARED; }
bool mtl_texture_framebuffer_only(const mtl_texture* t) { return t && t->framebuffer_only; }
mtl_swizzle mtl_texture_swizzle(const mtl_texture* t) { return t ? t->swizzle : MTL_SWIZZLE_IDENTITY; }
mtl_texture* mtl_texture_parent(const mtl_texture* t) { return t ? t->parent : nullptr; }
uint32_t mtl_texture_view_count(const mtl_texture* t) { return t ? (uint32_t)t->views.size() : 0; }

// Finds the first byte of one plane, with `level` and `slice` counted from the start of `t` and
// out-of-range numbers giving null. For a 3D texture `slice` is the depth plane. `row` and `plane`
// are optional outputs. Storage mode and framebuffer-only are not checked here; the CPU path does
// that in cpu_region.
uint8_t* mtl_texture_plane(mtl_texture* t, uint32_t level, uint32_t slice, uint32_t* row, size_t* plane) {
    if (!t || level >= t->levels) return nullptr;
    uint32_t planes = t->type == MTL_TEX_3D ? mtl_level_size(t->depth, level) : t->slices;
    if (slice >= planes) return nullptr;
    // The tables in the store are indexed by root level, so a view's base must be added before any
    // lookup.
    uint32_t l = t->base_level + level;
    uint32_t s = t->type == MTL_TEX_3D ? slice : t->base_slice + slice;
    mtl_storage* st = t->store;
    if (row) *row = st->row_bytes[l];
    if (plane) *plane = st->slice_bytes[l];
    // Example: face 2 of level 1 in a 4x4 cube with 4 bytes a texel. Level 0 fills 6 * 64 = 384
    // bytes and a level 1 plane is 16, so the offset is 384 + 2 * 16 = 416.
    return st->bytes.data() + st->level_offset[l] + st->slice_bytes[l] * s;
}

// Checks a CPU access and the region; the planes it covers and the rows
// and bytes of each of its rows.
static bool cpu_region(mtl_texture* t, const char* what, mtl_region r, uint32_t level, uint32_t slice,
                       uint32_t* rows, uint32_t* row_len) {
    if (!t) return false;
    if (t->framebuffer_only) {
        mtl_breach("%s of framebuffer-only texture #%llu", what, (unsigned long long)t->id);
        return false;
    }
    if (t->storage == MTL_STORAGE_PRIVATE || t->storage == MTL_STORAGE_MEMORYLESS) {
        mtl_breach("%s of texture #%llu, whose storage is %s", what, (unsigned long long)t->id,
                   storage_name(t->storage));
        return false;
    }
    // Worked out before `level` is checked, which is harmless because mtl_level_size accepts any
    // level; the check follows below.
    uint32_t w = mtl_level_size(t->width, level), h = mtl_level_size(t->height, level);
    uint32_t d = t->type == MTL_TEX_3D ? mtl_level_size(t->depth, level) : 1;
    // A region depth of 0 is read as 1, here and in cpu_transfer, which must agree on it.
    uint32_t rd = r.size.depth ? r.size.depth : 1;
    bool comp = mtl_pixel_format_compressed(t->format);
    // Compressed regions must start on a block and cover whole blocks, except where they reach the
    // edge of the level. With a level 10 texels wide, x = 8 with width 2 is accepted, while x = 4
    // with width 2 is not.
    bool aligned = !comp || ((r.origin.x | r.origin.y) % 4 == 0 &&
                             (r.size.width % 4 == 0 || r.origin.x + r.size.width == w) &&
                             (r.size.height % 4 == 0 || r.origin.y + r.size.height == h));
    // A 3D texture must be given slice 0, as its planes are picked by the region's z. The sums are
    // made in 64 bits so that a huge origin plus size cannot wrap round and pass.
    if (level >= t->levels || (t->type != MTL_TEX_3D && slice >= t->slices) ||
        (t->type == MTL_TEX_3D && slice != 0) || r.size.width == 0 || r.size.height == 0 ||
        (uint64_t)r.origin.x + r.size.width > w || (uint64_t)r.origin.y + r.size.height > h ||
        (uint64_t)r.origin.z + rd > d || !aligned) {
        mtl_breach("%s of texture #%llu outside level %u slice %u", what, (unsigned long long)t->id, level, slice);
        return false;
    }
    *rows = rows_of(t->format, r.size.height);
    *row_len = row_bytes_of(t->format, r.size.width);
    return true;
}

// Address of one row of a region that cpu_region has already accepted; the plane lookup is not
// tested for null. For compressed formats `y` counts block rows and the origin is turned into
// blocks, so x = 8 becomes block 2.
static uint8_t* region_row(mtl_texture* t, mtl_region r, uint32_t level, uint32_t slice, uint32_t z, uint32_t y) {
    uint32_t row = 0;
    uint8_t* p = mtl_texture_plane(t, level, t->type == MTL_TEX_3D ? r.origin.z + z : slice, &row, nullptr);
    bool comp = mtl_pixel_format_compressed(t->format);
    uint32_t x0 = comp ? r.origin.x / 4 : r.origin.x, y0 = comp ? r.origin.y / 4 : r.origin.y;
    return p + (size_t)(y0 + y) * row + (size_t)x0 * mtl_pixel_format_bytes(t->format);
}

// One CPU transfer between caller bytes and a region, either way.
static void cpu_transfer(mtl_texture* t, bool write, uint8_t* bytes, uint32_t bytes_per_row, uint32_t bytes_per_image,
                         mtl_region r, uint32_t level, uint32_t slice) {
    const char* what = write ? "replace-region" : "get-bytes";
    uint32_t rows, len;
    // Null bytes end the call quietly, before any rule is checked; everything cpu_region refuses
    // except a null texture is counted as a breach.
    if (!bytes || !cpu_region(t, what, r, level, slice, &rows, &len)) return;
    // The caller's rows may be longer than the data but not shorter, or neighbouring rows would
    // overlap.
    if (bytes_per_row < len) {
        mtl_breach("%s of texture #%llu with %u bytes per row, below %u", what, (unsigned long long)t->id,
                   bytes_per_row, len);
        return;
    }
    // With no image stride given, planes follow each other directly. `rows` counts block rows for
    // compressed formats, so a 16-texel-high region has 4 rows per image there.
    size_t image = bytes_per_image ? bytes_per_image : (size_t)bytes_per_row * rows;
    uint32_t planes = r.size.depth ? r.size.depth : 1;
    for (uint32_t z = 0; z < planes; z++)
        for (uint32_t y = 0; y < rows; y++) {
            // Only `len` bytes of each row are moved, so padding in the caller's memory is neither
            // read nor overwritten.
            uint8_t* mem = bytes + z * image + (size_t)y * bytes_per_row;
            uint8_t* tex = region_row(t, r, level, slice, z, y);
            memcpy(write ? tex : mem, write ? mem : tex, len);
        }
    mtl_oplog("%s texture #%llu level %u slice %u region (%u,%u,%u) %ux%ux%u", write ? "upload" : "read",
              (unsigned long long)t->id, level, slice, r.origin.x, r.origin.y, r.origin.z, r.size.width,
              r.size.height, planes);
}

void mtl_texture_replace_region(mtl_texture* t, mtl_region r, uint32_t level, uint32_t slice, const void* bytes,
                                uint32_t bytes_per_row, uint32_t bytes_per_image) {
    // Dropping the const is sound, because with `write` set cpu_transfer only reads from these
    // bytes.
    cpu_transfer(t, true, (uint8_t*)const_cast<void*>(bytes), bytes_per_row, bytes_per_image, r, level, slice);
}

void mtl_texture_get_bytes(mtl_texture* t, void* bytes, uint32_t bytes_per_row, uint32_t bytes_per_image,
                           mtl_region r, uint32_t level, uint32_t slice) {
    cpu_transfer(t, false, (uint8_t*)bytes, bytes_per_row, bytes_per_image, r, level, slice);
}

// --- Samplers and depth-stencil states -----------------------------------------------

mtl_sampler* mtl_device_new_sampler(mtl_device* dev, const mtl_sampler_desc* d) {
    if (!dev || !d) return nullptr;
    mtl_sampler* s = new mtl_sampler{mtl_next_id(), *d};
    // Both limits at zero is read as "not set" and opens the range; 1000 lies far above any level
    // a texture here can have.
    if (s->desc.lod_min == 0 && s->desc.lod_max == 0) s->desc.lod_max = 1000.0f;
    // Anisotropy ends up in 1 to 16, with 0 meaning 1. The log shows these corrected values, not
    // the ones asked for.
    if (s->desc.max_anisotropy > 16) s->desc.max_anisotropy = 16;
    if (s->desc.max_anisotropy == 0) s->desc.max_anisotropy = 1;
    mtl_oplog("create sampler #%llu min=%u mag=%u mip=%u address=%u,%u,%u border=%u lod=%g..%g aniso=%u",
              (unsigned long long)s->id, d->min_filter, d->mag_filter, d->mip_filter, d->s, d->t, d->r, d->border,
              s->desc.lod_min, s->desc.lod_max, s->desc.max_anisotropy);
    return s;
}

// Points into the sampler itself, so it is good only as long as the sampler is.
const mtl_sampler_desc* mtl_sampler_description(const mtl_sampler* s) { return s ? &s->desc : nullptr; }

void mtl_sampler_release(mtl_sampler* s) {
    if (s) mtl_defer_delete([](void* o) { delete (mtl_sampler*)o; }, s);
}

mtl_depth_stencil* mtl_device_new_depth_stencil(mtl_device* dev, const mtl_depth_stencil_desc* d) {
    if (!dev || !d) return nullptr;
    mtl_depth_stencil* s = new mtl_depth_stencil{mtl_next_id(), *d};
    mtl_oplog("create depth-stencil #%llu compare=%u write=%d stencil=%d", (unsigned long long)s->id,
              d->depth_compare, d->depth_write, d->stencil_enabled);
    return s;
}

const mtl_depth_stencil_desc* mtl_depth_stencil_description(const mtl_depth_stencil* s) {
    return s ? &s->desc : nullptr;
}

void mtl_depth_stencil_release(mtl_depth_stencil* s) {
    if (s) mtl_defer_delete([](void* o) { delete (mtl_depth_stencil*)o; }, s);
}

// --- Libraries -------------------------------------------------------------------------

static void set_error(mtl_error* e, long code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Does nothing when the caller passed no error object, so failure paths can call it without a
// test. Long text is cut to the size of the description.
static void set_error(mtl_error* e, long code, const char* fmt, ...) {
    if (!e) return;
    e->code = code;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e->description, sizeof e->description, fmt, ap);
    va_end(ap);
}

// The cast matters: isalnum is undefined for negative values, which plain char can hold for
// non-ASCII bytes.
static bool ident(char c) { return isalnum((unsigned char)c) || c == '_'; }

mtl_library* mtl_device_new_library(mtl_device* dev, const char* source, mtl_error* error) {
    // Null options mean the defaults, which here is fast math on.
    return mtl_device_new_library_with_options(dev, source, nullptr, error);
}

// Does not compile the source: it checks that brackets match and scans for entry points by
// keyword. Other mistakes in the source pass unnoticed here.
mtl_library* mtl_device_new_library_with_options(mtl_device* dev, const char* source,
                                                 const mtl_compile_options* options, mtl_error* error) {
    // Cleared first, so that a success does not leave an old error behind.
    if (error) *error = mtl_error{};
    if (!dev || !source) {
        set_error(error, 1, "no source");
        return nullptr;
    }
    // Comments and literals blanked, brackets balanced.
    std::string s = source;
    // Works on a copy and overwrites with spaces instead of erasing, so that brackets and keywords
    // in comments or strings are not seen by the passes below.
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') s[i++] = ' ';
        } else if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t e = s.find("*/", i + 2);
            if (e == std::string::npos) {
                set_error(error, 2, "unterminated comment");
                return nullptr;
            }
            // Newlines are kept because the next pass counts them for its line numbers.
            for (; i < e + 2; i++) s[i] = s[i] == '\n' ? '\n' : ' ';
            // The loop's own increment then lands on the first character after the comment.
            i--;
        } else if (s[i] == '"') {
            // An escape skips two characters, so \" does not end the literal. `e` may then run
            // past the end, hence the second bound in the blanking loop.
            size_t e = i + 1;
            while (e < s.size() && s[e] != '"' && s[e] != '\n') e += s[e] == '\\' ? 2 : 1;
            for (size_t k = i; k <= e && k < s.size(); k++) s[k] = ' ';
            i = e;
        }
    }
    // Holds the open brackets, innermost last. Each closer must match the top one, so "(]" and
    // "([)]" fail although a mere count could balance.
    std::string stack;
    int line = 1;
    for (char c : s) {
        if (c == '\n') line++;
        if (c == '(' || c == '[' || c == '{') stack.push_back(c);
        if (c == ')' || c == ']' || c == '}') {
            char open = c == ')' ? '(' : c == ']' ? '[' : '{';
            if (stack.empty() || stack.back() != open) {
                set_error(error, 3, "line %d: unbalanced '%c'", line, c);
                return nullptr;
            }
            stack.pop_back();
        }
    }
    if (!stack.empty()) {
        set_error(error, 3, "unclosed '%c' at end of source", stack.back());
        return nullptr;
    }
    mtl_library* lib = new mtl_library{mtl_next_id(), {}};
    const struct {
        const char* word;
        mtl_function_stage stage;
    } kinds[] = {{"vertex", MTL_STAGE_VERTEX}, {"fragment", MTL_STAGE_FRAGMENT}, {"kernel", MTL_STAGE_KERNEL}};
    // One pass per keyword, so the entries are ordered by stage, vertex first, and within a stage
    // by place in the source.
    for (const auto& k : kinds) {
        size_t n = strlen(k.word);
        for (size_t i = s.find(k.word); i != std::string::npos; i = s.find(k.word, i + 1)) {
            // Only the whole word counts: "vertex_id" fails on the character after it, and
            // "[[vertex" fails on the bracket before it.
            if ((i > 0 && (ident(s[i - 1]) || s[i - 1] == '[')) || (i + n < s.size() && ident(s[i + n]))) continue;
            // The first of these marks after the keyword must be "(", otherwise this is no
            // function header. The name is then read backwards from it: in "vertex VOut vs_main
            // (uint id" the space is skipped and "vs_main" is taken, whatever the return type
            // looks like.
            size_t p = s.find_first_of("(;{}", i + n);
            if (p == std::string::npos || s[p] != '(') continue;
            size_t e = p;
            while (e > i + n && isspace((unsigned char)s[e - 1])) e--;
            size_t b = e;
            while (b > i + n && ident(s[b - 1])) b--;
            if (b == e || b == i + n) continue;
            lib->entries.push_back({s.substr(b, e - b), k.stage, nullptr, !options || options->fast_math});
        }
    }
    // The full source as given, comments included, not the blanked copy. It is shared, so a
    // function copied from the library keeps the text alive after the library is deleted.
    auto text = std::make_shared<const std::string>(source);
    for (mtl_function& f : lib->entries) f.source = text;
    mtl_oplog("create library #%llu %zu function(s)%s", (unsigned long long)lib->id, lib->entries.size(),
              options && !options->fast_math ? " fast math off" : "");
    return lib;
}

// Freed at once and not deferred: mtl_library_new_function hands out copies, so none of them
// depends on the library.
void mtl_library_release(mtl_library* lib) { delete lib; }
uint32_t mtl_library_function_count(const mtl_library* lib) { return lib ? (uint32_t)lib->entries.size() : 0; }
// The string belongs to the library and dies with it.
const char* mtl_library_function_name(const mtl_library* lib, uint32_t i) {
    return lib && i < lib->entries.size() ? lib->entries[i].name.c_str() : nullptr;
}

mtl_function* mtl_library_new_function(mtl_library* lib, const char* name) {
    if (!lib || !name) return nullptr;
    // The first entry of that name wins, in the order the scan stored them. The copy is the
    // caller's to release.
    for (const mtl_function& f : lib->entries)
        if (f.name == name) return new mtl_function(f);
    return nullptr;
}

const char* mtl_function_name(const mtl_function* f) { return f ? f->name.c_str() : ""; }
mtl_function_stage mtl_function_stage_of(const mtl_function* f) { return f ? f->stage : MTL_STAGE_VERTEX; }
bool mtl_function_fast_math(const mtl_function* f) { return !f || f->fast_math; }
void mtl_function_release(mtl_function* f) { delete f; }

// --- Pipelines ---------------------------------------------------------------------------

mtl_pipeline* mtl_device_new_pipeline(mtl_device* dev, const mtl_pipeline_desc* d, mtl_error* error) {
    if (error) *error = mtl_error{};
    if (!dev || !d || !d->vertex) {
        set_error(error, 1, "no vertex function");
        return nullptr;
    }
    if (d->vertex->stage != MTL_STAGE_VERTEX) {
        set_error(error, 2, "%s is not a vertex function", d->vertex->name.c_str());
        return nullptr;
    }
    if (d->fragment && d->fragment->stage != MTL_STAGE_FRAGMENT) {
        set_error(error, 2, "%s is not a fragment function", d->fragment->name.c_str());
        return nullptr;
    }
    for (uint32_t i = 0; i < MTL_MAX_VERTEX_ATTRIBUTES; i++) {
        const mtl_vertex_attribute& a = d->attributes[i];
        // An invalid format marks an unused attribute slot, whose other fields are ignored.
        if (a.format == MTL_VF_INVALID) continue;
        // The index is tested first because it is then used to index the stride table. A stride of
        // 0 means that the buffer has no layout.
        if (a.buffer_index >= MTL_MAX_BUFFERS || d->layout_stride[a.buffer_index] == 0) {
            set_error(error, 3, "attribute %u reads buffer %u, which has no layout", i, a.buffer_index);
            return nullptr;
        }
    }
    for (const mtl_color_attachment_desc& c : d->color) {
        // Unused colour slots are skipped, and gaps between used ones are allowed.
        if (c.format == MTL_PF_INVALID) continue;
        const mtl_format_info* fi = mtl_format_find(c.format);
        // The depth-stencil format is named on its own, so it is refused as a colour whatever its
        // renderable mark says.
        if (!fi || !fi->renderable || c.format == MTL_PF_DEPTH32_FLOAT_STENCIL8) {
            set_error(error, 4, "colour format %s cannot be rendered", mtl_pixel_format_name(c.format));
            return nullptr;
        }
    }
    // Takes copies of the names and fast math marks and a share of the source text, so both
    // functions may be released straight after this call. Without a fragment function the name is
    // empty, the source is null and fast math counts as on.
    mtl_pipeline* p = new mtl_pipeline{mtl_next_id(), *d, d->vertex->name, d->fragment ? d->fragment->name : "",
                                       d->vertex->source, d->fragment ? d->fragment->source : nullptr,
                                       d->vertex->fast_math, !d->fragment || d->fragment->fast_math};
    // The functions belong to the caller; the pipeline keeps their names.
    p->desc.vertex = nullptr;
    // Cleared so that mtl_pipeline_description cannot hand out pointers to functions the caller
    // has since released.
    p->desc.fragment = nullptr;
    mtl_oplog("create pipeline #%llu vs=%s fs=%s color0=%s depth=%s", (unsigned long long)p->id,
              p->vertex_name.c_str(), p->fragment_name.c_str(), mtl_pixel_format_name(d->color[0].format),
              mtl_pixel_format_name(d->depth_format));
    return p;
}

const mtl_pipeline_desc* mtl_pipeline_description(const mtl_pipeline* p) { return p ? &p->desc : nullptr; }

void mtl_pipeline_release(mtl_pipeline* p) {
    // Deferred like the other objects, since a live command buffer may still refer to the
    // pipeline.
    if (p) mtl_defer_delete([](void* o) { delete (mtl_pipeline*)o; }, p);
}
