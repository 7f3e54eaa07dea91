// The Metal engine's resources: start-up and shutdown, the handle table with
// deferred release, textures, targets, views, snapshots, read-backs, the
// sampler cache and the per-frame staging ring.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"
#include "runtime/rsx/rsx_texture.h"

// Keeps GPU resources behind integer handles, where a handle is a table slot plus one and 0 means
// failure. Releasing a handle only marks it; the texture goes once no records are pending, because
// records name textures by handle. Snapshots append a record and draw their textures from a pool
// that reuses one only after the submission that last used it has completed. Staging memory
// follows the same serials: reservations fill the current ring buffer, and a submission takes that
// buffer over and moves the ring on. The backend objects must be set before eng_init, which needs
// the device.
eng_backend_objects s_bk{};
mtl_library* s_eng_helper_lib = nullptr;
mtl_sampler* s_eng_point_sampler = nullptr;
mtl_sampler* s_eng_linear_sampler = nullptr;
uint8_t s_eng_encoding_failed = 0;
// While this is zero, depth and stencil read-backs return -1. Shutdown sets it back to zero;
// eng_init leaves it alone.
int32_t s_eng_checked_completed = 0;
// CPU address of the current ring buffer. It is null from a submission that took the buffer until
// the next reservation.
uint8_t* s_eng_stage = nullptr;
// Built by the first depth snapshot and kept until shutdown.
mtl_pipeline* s_eng_depth_pso = nullptr;
// End of the last reservation, not rounded; the next one starts at the following multiple of 256.
uint32_t s_eng_stage_used = 0;
// Zero here makes the next reservation go through the ring, which is how a fresh buffer is picked
// up after a submission.
uint32_t s_eng_stage_cap = 0;
// Highest submission serial known to be complete. Waiters sleep on this value, so whoever advances
// it must also notify.
std::atomic<uint64_t> s_eng_done_serial{0};

// Handle h lives at index h - 1. A collected slot holds null until it is handed out again.
mtl_texture* s_eng_obj[ENG_MAX_OBJECTS];
// Slots ever handed out, including those now free. It falls only at shutdown, so loops over the
// table must skip nulls.
uint32_t s_eng_obj_count = 0;
// Raised whenever a handle may resolve to another texture: on add, on collection, at shutdown and
// when the backend objects change. A lookup remembered under an older value may be stale.
uint64_t s_eng_obj_serial = 1;

namespace {

// A stack of free slot indices; the slot freed last is reused first.
uint32_t s_eng_obj_free[ENG_MAX_OBJECTS];
uint32_t s_eng_obj_free_count = 0;
// Set from release until collection. The texture stays in the table meanwhile, so pending records
// can still resolve the handle.
uint8_t s_eng_obj_retired[ENG_MAX_OBJECTS];

// One cached swizzled view. Both source and view are handles, and the other two fields complete
// the lookup key.
struct eng_view {
    uint32_t source, remap, format, view;
};
eng_view s_eng_view[ENG_VIEWS];
// Entries stay packed from index 0; a removal moves the last one into the gap, so indices are not
// stable.
uint32_t s_eng_view_count = 0;

// A pooled snapshot texture and the shape it was made with. The pool owns the texture while the
// handle table merely borrows it, so the code that releases table entries first checks whether the
// pool has the pointer.
struct eng_snap {
    mtl_texture* tex;
    uint64_t last_serial;  // submission that used it last (0 none)
    mtl_pixel_format format;
    uint32_t width, height, levels;
    uint32_t usage;
    // Set when the texture is acquired and cleared when its handle is collected or could not be
    // made. A clear flag alone does not allow reuse: last_serial must be complete too.
    uint8_t in_use;
};
eng_snap s_eng_snap_pool[ENG_SNAP_POOL];

// A sampler and the packed description that identifies it. Entries are not moved or evicted before
// shutdown, so the index can serve as a lasting slot number.
struct eng_samp {
    uint64_t key;
    mtl_sampler* sampler;
};
eng_samp s_eng_samp[ENG_SAMPLERS];
uint32_t s_eng_samp_count = 0;
uint64_t s_eng_samp_mru_key = 0;
// Slot of the most recent hit, or -1 when the two remembered descriptions must not be trusted.
int32_t s_eng_samp_mru_slot = -1;
// The description of the most recent hit: the same bytes need no key.
eng_sampler_desc s_eng_samp_mru_desc;

mtl_buffer* s_eng_stage_buf[ENG_STAGE_RING];
// The submission that may still be reading the buffer of the same index; 0 means there is none to
// wait for.
uint64_t s_eng_stage_owner[ENG_STAGE_RING];  // submission serials
uint32_t s_eng_stage_ring_idx = 0;

// Shared by all read-backs that go through a blit, so its contents last only until the next one.
mtl_buffer* s_eng_readback_buf = nullptr;


// Ring buffers grow in whole steps of 4 MiB, so that small increases do not each need a new
// buffer.
constexpr uint32_t ENG_STAGE_STEP = 4u << 20;

// Rounds up to a multiple of 256: 0 stays 0 and 257 becomes 512. Values above 0xFFFFFF00 would
// wrap to 0; the staging offset passed in is bounded by ENG_STAGE_LIMIT.
uint32_t align256(uint32_t v) { return (v + 255u) & ~255u; }

// True for a retired handle too, until it is collected. Code that must refuse those has to test
// s_eng_obj_retired as well.
bool live(uint32_t h) { return h >= 1 && h <= s_eng_obj_count && s_eng_obj[h - 1]; }

mtl_swizzle swizzle_of(uint32_t remap, uint32_t format) {
    uint8_t sel[4];
    // The mask drops bits 0x20 and 0x40 of the format, so 0xA5 is looked up as 0x85.
    rsx_texture_component_remap(remap, format & 0x9F, sel);
    // Selectors 0 to 3 pick a channel and 5 gives one; 4 and anything unexpected give zero.
    auto map = [](uint8_t s) -> uint8_t {
        switch (s) {
        case 0: return MTL_SWZ_RED;
        case 1: return MTL_SWZ_GREEN;
        case 2: return MTL_SWZ_BLUE;
        case 3: return MTL_SWZ_ALPHA;
        case 5: return MTL_SWZ_ONE;
        default: return MTL_SWZ_ZERO;
        }
    };
    // The selectors come alpha, red, green, blue.
    return mtl_swizzle{map(sel[1]), map(sel[2]), map(sel[3]), map(sel[0])};
}

// The anisotropy PS3_ANISO asks for, read once (0 off).
uint32_t aniso_setting(void) {
    // The static initialiser runs once, so the message is printed at most once and later changes
    // to the variable have no effect.
    static const uint32_t s_aniso = [] {
        const char* v = ps3_env_text("PS3_ANISO");
        if (!v || !*v) return 0u;
        // Text that is not a number parses as 0 and so means off, as does 1; 32 is cut to 16.
        long n = strtol(v, nullptr, 10);
        if (n < 2) return 0u;
        if (n > 16) n = 16;
        fprintf(stderr, "[RSX metal] anisotropic filtering %dx (PS3_ANISO)\n", (int)n);
        return (uint32_t)n;
    }();
    return s_aniso;
}

// Packs a level of detail into 16 bits with 8 of them for the fraction: 1.5 becomes 384. The mask
// keeps the field from spilling into its neighbours in the sampler key.
uint64_t lod_bits(float lod) {
    double v = (double)lod * 256.0;
    // Written as a negated test so that NaN ends up at 0 along with zero and negative values.
    if (!(v > 0)) return 0;
    // Converting a double beyond the range of uint32_t is undefined, hence the clamp before the
    // cast.
    if (v >= 4294967295.0) v = 4294967295.0;
    return (uint64_t)((uint32_t)v & 0xFFFFu);
}

// Looks at the low four bits only. Wrap codes without a case of their own clamp to the edge.
mtl_address_mode address_of(uint8_t wrap) {
    switch (wrap & 0xF) {
    case 1: return MTL_ADDRESS_REPEAT;
    case 2: return MTL_ADDRESS_MIRROR_REPEAT;
    case 4: return MTL_ADDRESS_CLAMP_TO_BORDER;
    case 6:
    case 7:
    case 8: return MTL_ADDRESS_MIRROR_CLAMP_TO_EDGE;
    default: return MTL_ADDRESS_CLAMP_TO_EDGE;
    }
}

// Serial 0 counts as done from the start, which lets a pool entry that was never submitted be
// reused.
bool serial_done(uint64_t serial) { return serial <= s_eng_done_serial.load(std::memory_order_acquire); }

// Blocks until the given submission has completed. The atomic wait returns on any change of the
// counter, which may still be short of the target, so the loop checks again. A serial that never
// completes would block for good.
void wait_serial(uint64_t serial) {
    for (uint64_t d = s_eng_done_serial.load(std::memory_order_acquire); d < serial;
         d = s_eng_done_serial.load(std::memory_order_acquire))
        s_eng_done_serial.wait(d, std::memory_order_acquire);
}

// A pool texture that got no handle is free again at once.
void snap_pool_give_back(mtl_texture* t) {
    // A null texture matches just the empty entries, whose flag is already clear.
    for (eng_snap& p : s_eng_snap_pool)
        if (p.tex == t) p.in_use = 0;
}

// Marks the handle and, through recursion, the views made from it. The texture itself is left for
// eng_collect_retired_objects. A second release of the same handle returns at once, so its slot
// cannot reach the free stack twice.
void obj_release(uint32_t h) {
    if (!live(h) || s_eng_obj_retired[h - 1]) return;
    s_eng_obj_retired[h - 1] = 1;
    for (uint32_t i = 0; i < s_eng_view_count;) {
        if (s_eng_view[i].source == h) {
            uint32_t v = s_eng_view[i].view;
            // The entry is removed before the recursive call, so that call sees a consistent list
            // and cannot meet this view again.
            s_eng_view[i] = s_eng_view[--s_eng_view_count];
            obj_release(v);
            i = 0;  // the recursion may have moved entries
        } else {
            i++;
        }
    }
}

}  // namespace

// With no records pending the texture is released right here; otherwise the mark waits for a later
// collection.
void eng_obj_release(void*, uint32_t handle) {
    obj_release(handle);
    eng_collect_retired_objects();
}

// Common path of the create functions that take a format code. A level count of 0 becomes 1, and
// the caller owns the result.
static mtl_texture* new_texture(mtl_texture_type type, uint32_t code, uint32_t w, uint32_t h, uint32_t d,
                         uint32_t levels, uint32_t usage, mtl_storage_mode storage, mtl_swizzle swz) {
    mtl_texture_desc desc{};
    desc.type = type;
    desc.format = eng_pixel_format(code);
    desc.width = w;
    desc.height = h;
    desc.depth = d;
    desc.mip_levels = levels < 1 ? 1 : levels;
    desc.usage = usage;
    desc.storage = storage;
    desc.swizzle = swz;
    return mtl_device_new_texture(s_bk.dev, &desc);
}

// Only a face count of exactly 6 makes a cube; any other gives a plain 2D texture. Storage is
// shared because the upload writes the texels from the CPU. The guest's channel order is built
// into the texture's own swizzle, so sampling needs no extra view.
uint32_t eng_texture_create(void*, uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                            uint32_t faces, uint32_t remap, uint32_t guest_format) {
    if (!s_bk.dev || !width || !height) return 0;
    return eng_obj_add(new_texture(faces == 6 ? MTL_TEX_CUBE : MTL_TEX_2D, format, width, height, 1, mips,
                                   MTL_USAGE_SHADER_READ, MTL_STORAGE_SHARED, swizzle_of(remap, guest_format)));
}

uint32_t eng_texture_create_3d(void*, uint32_t format, uint32_t width, uint32_t height, uint32_t depth,
                               uint32_t mips, uint32_t remap, uint32_t guest_format) {
    if (!s_bk.dev || !width || !height || !depth) return 0;
    return eng_obj_add(new_texture(MTL_TEX_3D, format, width, height, depth, mips, MTL_USAGE_SHADER_READ,
                                   MTL_STORAGE_SHARED, swizzle_of(remap, guest_format)));
}

// Fills one mip of one face from its origin. The CPU copies during the call and no record is
// appended, so the write is not ordered with the draws already recorded.
void eng_texture_upload(void*, uint32_t handle, uint32_t face, uint32_t mip, uint32_t width, uint32_t height,
                        const void* pixels, uint32_t row_bytes) {
    if (!pixels || !row_bytes || !live(handle)) return;
    mtl_texture_replace_region(s_eng_obj[handle - 1], {{0, 0, 0}, {width, height, 1}}, mip, face, pixels,
                               row_bytes, 0);
}

// Writes a single slice; a volume needs one call for each z of each mip.
void eng_texture_upload_3d(void*, uint32_t handle, uint32_t z, uint32_t mip, uint32_t width, uint32_t height,
                           const void* texels, uint32_t row_bytes) {
    if (!texels || !row_bytes || !live(handle)) return;
    mtl_texture_replace_region(s_eng_obj[handle - 1], {{0, 0, z}, {width, height, 1}}, mip, 0, texels,
                               row_bytes, row_bytes * height);
}

// With initial pixels the target gets shared storage so the CPU can fill it, otherwise private
// storage. That choice later decides whether eng_texture_read copies directly or goes through a
// blit.
uint32_t eng_color_target_create(void*, uint32_t format, uint32_t width, uint32_t height, const void* pixels,
                                 uint32_t row_bytes) {
    if (!s_bk.dev || !width || !height) return 0;
    const bool fill = pixels && row_bytes;
    mtl_texture* t = new_texture(MTL_TEX_2D, format, width, height, 1, 1,
                                 MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET | MTL_USAGE_PIXEL_FORMAT_VIEW,
                                 fill ? MTL_STORAGE_SHARED : MTL_STORAGE_PRIVATE, MTL_SWIZZLE_IDENTITY);
    if (t && fill) mtl_texture_replace_region(t, {{0, 0, 0}, {width, height, 1}}, 0, 0, pixels, row_bytes, 0);
    return eng_obj_add(t);
}

// The format is fixed because the depth and stencil read-backs accept no other.
uint32_t eng_depth_target_create(void*, uint32_t width, uint32_t height) {
    if (!s_bk.dev || !width || !height) return 0;
    return eng_obj_add(eng_private_texture(MTL_PF_DEPTH32_FLOAT_STENCIL8, width, height, 1,
                                           MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET));
}

// Finds or makes a view of the surface with the guest's channel order. Views take handles of their
// own and are retired with their source, so the caller need not track them.
uint32_t eng_surface_view(void*, uint32_t handle, uint32_t remap, uint32_t guest_format) {
    if (!live(handle)) return 0;
    // This format with either remap needs no reordering, so the surface itself is returned. The
    // result is therefore not always a separate handle, and releasing it would release the
    // surface.
    if ((guest_format & 0x9F) == 0x85 && (remap == 0 || remap == 0xAAE4)) return handle;
    for (uint32_t i = 0; i < s_eng_view_count; i++) {
        const eng_view& v = s_eng_view[i];
        if (v.source == handle && v.remap == remap && v.format == guest_format) return v.view;
    }
    // Tested before the view is made, so there is nothing to undo.
    if (s_eng_view_count >= ENG_VIEWS) return 0;
    mtl_texture* t = s_eng_obj[handle - 1];
    mtl_texture* view = mtl_texture_new_view(t, mtl_texture_format(t), MTL_TEX_2D, 0, mtl_texture_mip_levels(t), 0,
                                             1, swizzle_of(remap, guest_format));
    uint32_t vh = eng_obj_add(view);
    if (!vh) return 0;
    // Cached only once the view has a handle. When the table was full, eng_obj_add has already
    // released the view.
    s_eng_view[s_eng_view_count++] = {handle, remap, guest_format, vh};
    return vh;
}

// Reserves a texture and records a depth copy into it. The handle is valid on return, but the
// texels exist only once the record has been carried out.
uint32_t eng_depth_snapshot(void*, uint32_t handle, uint32_t width, uint32_t height) {
    if (!live(handle) || !s_eng_helper_lib) return 0;
    // Checked before a texture is taken from the pool, so a full record list leaves nothing to
    // give back.
    if (s_eng_rec_count >= ENG_MAX_RECORDS) {
        s_eng_dropped++;
        return 0;
    }
    // A failed build leaves the pointer null, so the next snapshot tries again.
    if (!s_eng_depth_pso) {
        mtl_error err;
        s_eng_depth_pso = eng_helper_pipeline("eng_fullscreen_vs", "eng_depth_fs", MTL_PF_R32_FLOAT, &err);
        if (!s_eng_depth_pso) {
            fprintf(stderr, "[rsx engine/metal] depth resolve pipeline failed: %s\n", err.description);
            return 0;
        }
    }
    mtl_texture* t = eng_snap_pool_acquire(MTL_PF_R32_FLOAT, width, height, 1,
                                           MTL_USAGE_SHADER_READ | MTL_USAGE_RENDER_TARGET);
    uint32_t snap = eng_obj_add(t);
    if (!snap) {
        // eng_obj_add does not release a pooled texture when the table is full. Without this call
        // the entry would stay marked in use and be lost to later snapshots.
        snap_pool_give_back(t);
        return 0;
    }
    eng_record* r = eng_append();
    if (!r) return 0;
    r->kind = ENG_REC_DEPTH_SNAPSHOT;
    // The source goes in depth and the destination in second.
    r->depth = handle;
    r->second = snap;
    return snap;
}

// Records a copy of a 2D colour surface in its own format and size, with room for the requested
// mips. Refusals are added to s_eng_dropped, and a mip count of 0 is treated as 1 by the pool.
uint32_t eng_color_mip_snapshot(void*, uint32_t handle, uint32_t mips) {
    mtl_texture* src = live(handle) ? s_eng_obj[handle - 1] : nullptr;
    if (!src || mtl_texture_type_of(src) != MTL_TEX_2D || s_eng_rec_count >= ENG_MAX_RECORDS) {
        s_eng_dropped++;
        return 0;
    }
    mtl_texture* t = eng_snap_pool_acquire(mtl_texture_format(src), mtl_texture_width(src), mtl_texture_height(src),
                                           mips, MTL_USAGE_SHADER_READ | MTL_USAGE_PIXEL_FORMAT_VIEW);
    uint32_t snap = eng_obj_add(t);
    if (!snap) {
        snap_pool_give_back(t);
        s_eng_dropped++;
        return 0;
    }
    eng_record* r = eng_append();
    if (!r) return 0;
    r->kind = ENG_REC_COLOR_SNAPSHOT;
    r->colors[0] = handle;
    r->color_count = 1;
    r->second = snap;
    return snap;
}

uint32_t eng_color_snapshot(void* u, uint32_t handle) { return eng_color_mip_snapshot(u, handle, 1); }

// Texel size used to lay out rows when a private texture is read back. RGBA8 and R32 float fall
// under the default of 4.
static uint32_t readback_bpp(mtl_pixel_format f) {
    switch (f) {
    case MTL_PF_R8_UNORM: return 1;
    case MTL_PF_RG8_UNORM: return 2;
    case MTL_PF_RGBA16_FLOAT: return 8;
    case MTL_PF_RGBA32_FLOAT: return 16;
    default: return 4;
    }
}

// Copies `rows` rows of `row_bytes` from the read-back buffer after a blit
// that `encode` records; false when the GPU did not complete it.
static bool blit_to_readback(mtl_texture* t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t staging_row,
                      mtl_blit_option option) {
    // The blit gets its own command buffer and the CPU waits for it, so it sees work already
    // committed to the queue but not records still waiting to be encoded. The read-back buffer
    // must have been sized by eng_readback_staging beforehand.
    mtl_command_buffer* cb = mtl_queue_command_buffer(s_bk.queue);
    if (!cb) return false;
    mtl_blit_encoder* be = mtl_cb_blit_encoder(cb);
    if (!be) {
        mtl_cb_release(cb);
        return false;
    }
    mtl_be_copy_texture_to_buffer(be, t, 0, 0, {x, y, 0}, {w, h, 1}, s_eng_readback_buf, 0, staging_row,
                                  staging_row * h, option);
    mtl_be_end(be);
    mtl_cb_commit(cb);
    mtl_cb_wait_until_completed(cb);
    // Both the status and the error are checked, so the caller never copies out bytes from a blit
    // that failed.
    bool ok = mtl_cb_status_of(cb) == MTL_CB_COMPLETED && !mtl_cb_error(cb);
    mtl_cb_release(cb);
    return ok;
}

// Drops the padding of the staging rows: only row_bytes are written per row, and the rest of each
// destination row is left as it was. The offsets are computed in size_t because a row index times
// a stride can exceed 32 bits.
static void copy_rows(void* dst, uint32_t dst_row, const uint8_t* src, uint32_t src_row, uint32_t row_bytes,
               uint32_t rows) {
    for (uint32_t r = 0; r < rows; r++)
        memcpy((uint8_t*)dst + (size_t)r * dst_row, src + (size_t)r * src_row, row_bytes);
}

// Bad arguments, dead handles and rectangles outside the texture return without touching dst.
void eng_readback(void*, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height, void* dst,
                  uint32_t dst_row) {
    if (!width || !height || !dst || !dst_row || !live(handle)) return;
    mtl_texture* t = s_eng_obj[handle - 1];
    const uint32_t tw = mtl_texture_width(t), th = mtl_texture_height(t);
    // Compared as differences: x + width could wrap.
    if (x > tw || width > tw - x || y > th || height > th - y) return;
    // Asked once, so the start and end of the span agree even if tracing is switched during the
    // read.
    const bool traced = ps3_ftrace_armed();
    const uint64_t start = traced ? ps3_ftrace_now_ns() : 0;
    eng_texture_read(t, x, y, width, height, dst, dst_row);
    if (traced) ps3_ft_span(PS3_FT_MTL_READBACK, width, height, start, ps3_ftrace_now_ns());
}

// Reads the top level by one of two routes: shared textures are copied by the CPU directly,
// private ones pass through a blit and the staging buffer. The rectangle is not checked here;
// eng_readback does that for handles.
bool eng_texture_read(mtl_texture* t, uint32_t x, uint32_t y, uint32_t width, uint32_t height, void* dst,
                      uint32_t dst_row) {
    if (mtl_texture_storage(t) != MTL_STORAGE_PRIVATE) {
        if ((uint64_t)dst_row < (uint64_t)width * mtl_pixel_format_bytes(mtl_texture_format(t))) return false;
        mtl_texture_get_bytes(t, dst, dst_row, 0, {{x, y, 0}, {width, height, 1}}, 0, 0);
        return true;
    }
    const uint64_t row_bytes = (uint64_t)width * readback_bpp(mtl_texture_format(t));
    if (dst_row < row_bytes) return false;
    // Staging rows are padded to 256 bytes: 100 texels of 4 bytes take 400, so each row occupies
    // 512.
    const uint64_t staging_row = (row_bytes + 255) & ~255ull;
    // The blit takes its sizes as 32-bit values, so a larger total is refused before the casts
    // could cut it.
    if (staging_row * height > 0xFFFFFFFFull || !eng_readback_staging(staging_row * height)) return false;
    if (!blit_to_readback(t, x, y, width, height, (uint32_t)staging_row, MTL_BLIT_NONE)) return false;
    copy_rows(dst, dst_row, (const uint8_t*)mtl_buffer_contents(s_eng_readback_buf), (uint32_t)staging_row,
              (uint32_t)row_bytes, height);
    return true;
}

// One aspect of a depth target, `bytes` per texel: the depth floats or the
// stencil bytes.
static int read_depth_aspect(uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height, void* dst,
                             uint32_t dst_row, mtl_blit_option option, uint32_t bytes) {
    // Returns 0 on success and -1 for any refusal or failure. Unlike eng_readback, it also turns
    // away a handle that is retired but not yet collected.
    if (!width || !height || !dst || !s_bk.dev || !s_bk.queue) return -1;
    if (!live(handle) || s_eng_obj_retired[handle - 1]) return -1;
    mtl_texture* t = s_eng_obj[handle - 1];
    if (mtl_texture_format(t) != MTL_PF_DEPTH32_FLOAT_STENCIL8 || mtl_texture_type_of(t) != MTL_TEX_2D) return -1;
    const uint32_t tw = mtl_texture_width(t), th = mtl_texture_height(t);
    // The origin is tested first, so the subtractions cannot wrap. The width bound keeps width
    // times 4 within 32 bits for the row copy below.
    if (x >= tw || y >= th || width > tw - x || height > th - y || width >= (1u << 30)) return -1;
    if ((uint64_t)dst_row < (uint64_t)width * bytes) return -1;
    const uint64_t staging_row = ((uint64_t)width * bytes + 255) & ~255ull;
    mtl_buffer* b = eng_readback_staging(staging_row * height);
    if (!b || !mtl_buffer_contents(b) || !s_eng_checked_completed) return -1;
    if (!blit_to_readback(t, x, y, width, height, (uint32_t)staging_row, option)) return -1;
    copy_rows(dst, dst_row, (const uint8_t*)mtl_buffer_contents(b), (uint32_t)staging_row, width * bytes, height);
    return 0;
}

// Delivers one 32-bit float per texel, so dst_row must be at least four times the width.
int eng_depth_readback(void*, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height, void* dst,
                       uint32_t dst_row) {
    return read_depth_aspect(handle, x, y, width, height, dst, dst_row, MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL, 4);
}

// Delivers one byte per texel.
int eng_stencil_readback(void*, uint32_t handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height, void* dst,
                         uint32_t dst_row) {
    return read_depth_aspect(handle, x, y, width, height, dst, dst_row, MTL_BLIT_STENCIL_FROM_DEPTH_STENCIL, 1);
}

// Hands out staging memory for the caller to fill. The offset stays good until the submission, but
// the pointer only until the next reservation, which may move everything to a larger buffer. A
// length of 0 reserves nothing and returns the current base, which can be null.
void* eng_stage_alloc(void*, uint32_t length, uint32_t* out) {
    if (length == 0) {
        if (out) *out = 0;
        return s_eng_stage;
    }
    // Refuses here so that eng_stage_reserve does not flush from within this call, which would end
    // the frame that earlier offsets belong to.
    if ((uint64_t)align256(s_eng_stage_used) + length > ENG_STAGE_LIMIT) return nullptr;
    uint32_t off = 0;
    if (!eng_stage_reserve(length, &off)) return nullptr;
    if (out) *out = off;
    return s_eng_stage + off;
}

// Returns 0 when the helper library and both samplers exist, otherwise -1. Whatever was made
// before a failure stays in the globals, where eng_shutdown releases it.
int eng_init(void*, uint32_t, uint32_t) {
    s_eng_encoding_failed = 0;
    s_eng_samp_mru_slot = -1;
    if (!s_bk.dev) return -1;
    mtl_error err{};
    eng_helper_twins_register();
    s_eng_helper_lib = mtl_device_new_library(s_bk.dev, k_eng_helper_msl, &err);
    if (!s_eng_helper_lib) {
        fprintf(stderr, "[rsx engine/metal] helper shader compile failed: %s\n", err.description);
        return -1;
    }
    mtl_sampler_desc sd{};
    sd.min_filter = sd.mag_filter = MTL_FILTER_NEAREST;
    sd.s = sd.t = sd.r = MTL_ADDRESS_CLAMP_TO_EDGE;
    s_eng_point_sampler = mtl_device_new_sampler(s_bk.dev, &sd);
    sd.min_filter = sd.mag_filter = MTL_FILTER_LINEAR;
    s_eng_linear_sampler = mtl_device_new_sampler(s_bk.dev, &sd);
    return s_eng_point_sampler && s_eng_linear_sampler ? 0 : -1;
}

// Releases everything and returns the tables to their starting state. Table textures go before the
// pool, and ring buffers only after their last submission has completed.
void eng_shutdown(void*) {
    eng_frame_shutdown();
    // Views first: releasing a texture takes its views with it.
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t i = 0; i < s_eng_obj_count; i++) {
            mtl_texture* t = s_eng_obj[i];
            // The first pass takes textures that have a parent, the second the rest.
            if (!t || (pass == 0) != (mtl_texture_parent(t) != nullptr)) continue;
            bool pooled = false;
            // Pooled textures are skipped here and released once by the pool loop below; doing
            // both would release them twice.
            for (const eng_snap& p : s_eng_snap_pool) pooled |= p.tex == t;
            if (!pooled) mtl_texture_release(t);
            s_eng_obj[i] = nullptr;
        }
    s_eng_obj_serial++;
    for (eng_snap& p : s_eng_snap_pool) {
        mtl_texture_release(p.tex);
        p = eng_snap{};
    }
    s_eng_obj_count = s_eng_obj_free_count = 0;
    memset(s_eng_obj_retired, 0, sizeof s_eng_obj_retired);
    s_eng_view_count = 0;
    for (uint32_t i = 0; i < s_eng_samp_count; i++) mtl_sampler_release(s_eng_samp[i].sampler);
    s_eng_samp_count = 0;
    // The remembered slot would otherwise point at a released sampler.
    s_eng_samp_mru_slot = -1;
    s_eng_samp_mru_key = 0;
    for (uint32_t i = 0; i < ENG_STAGE_RING; i++) {
        // The GPU may still be reading the buffer; an owner of 0 returns at once.
        wait_serial(s_eng_stage_owner[i]);
        mtl_buffer_release(s_eng_stage_buf[i]);
        s_eng_stage_owner[i] = 0;
        s_eng_stage_buf[i] = nullptr;
    }
    s_eng_stage_ring_idx = 0;
    s_eng_stage = nullptr;
    s_eng_stage_cap = s_eng_stage_used = 0;
    eng_pipelines_shutdown();
    eng_post_shutdown();
    mtl_pipeline_release(s_eng_depth_pso);
    s_eng_depth_pso = nullptr;
    mtl_library_release(s_eng_helper_lib);
    s_eng_helper_lib = nullptr;
    mtl_sampler_release(s_eng_point_sampler);
    mtl_sampler_release(s_eng_linear_sampler);
    s_eng_point_sampler = s_eng_linear_sampler = nullptr;
    mtl_buffer_release(s_eng_readback_buf);
    s_eng_readback_buf = nullptr;
    s_eng_encoding_failed = 0;
    s_eng_checked_completed = 0;
}

// Codes without a case become single-channel 8-bit rather than an error.
mtl_pixel_format eng_pixel_format(uint32_t code) {
    switch (code) {
    case ENG_FMT_RG8: return MTL_PF_RG8_UNORM;
    case ENG_FMT_RGBA8: return MTL_PF_RGBA8_UNORM;
    case ENG_FMT_BC1: return MTL_PF_BC1_RGBA;
    case ENG_FMT_BC2: return MTL_PF_BC2_RGBA;
    case ENG_FMT_BC3: return MTL_PF_BC3_RGBA;
    case ENG_FMT_BC7: return MTL_PF_BC7_RGBA_UNORM;
    case ENG_FMT_R16: return MTL_PF_R16_UNORM;
    case ENG_FMT_RG16: return MTL_PF_RG16_UNORM;
    case ENG_FMT_RG16F: return MTL_PF_RG16_FLOAT;
    case ENG_FMT_RGBA16F: return MTL_PF_RGBA16_FLOAT;
    case ENG_FMT_R32F: return MTL_PF_R32_FLOAT;
    case ENG_FMT_RGBA32F: return MTL_PF_RGBA32_FLOAT;
    default: return MTL_PF_R8_UNORM;
    }
}

// Copies the struct, so the caller's copy need not outlive the call; null clears all the objects.
void eng_set_backend_objects(const eng_backend_objects* objs) {
    s_bk = objs ? *objs : eng_backend_objects{};
    s_eng_obj_serial++;  // the null texture unbound units resolve to may be another
}

// Makes a 2D texture in GPU-only storage, owned by the caller; null without a device. The level
// count is passed on as it is, so it must be at least 1.
mtl_texture* eng_private_texture(mtl_pixel_format f, uint32_t w, uint32_t h, uint32_t levels, uint32_t usage) {
    mtl_texture_desc d{};
    d.type = MTL_TEX_2D;
    d.format = f;
    d.width = w;
    d.height = h;
    d.mip_levels = levels;
    d.usage = usage;
    d.storage = MTL_STORAGE_PRIVATE;
    return s_bk.dev ? mtl_device_new_texture(s_bk.dev, &d) : nullptr;
}

mtl_texture* eng_texture_of(uint32_t handle) { return eng_obj_tex(handle); }

// Takes over the texture and returns its handle. On a full table it releases the texture itself,
// unless the pool owns it, so callers must not use a texture whose add returned 0.
uint32_t eng_obj_add(mtl_texture* t) {
    if (!t) return 0;
    uint32_t slot;
    // Freed slots are used up before the table grows, so a handle number can come back for a
    // different texture.
    if (s_eng_obj_free_count) {
        slot = s_eng_obj_free[--s_eng_obj_free_count];
    } else if (s_eng_obj_count < ENG_MAX_OBJECTS) {
        slot = s_eng_obj_count++;
    } else {
        bool pooled = false;
        for (const eng_snap& p : s_eng_snap_pool) pooled |= p.tex == t;
        if (!pooled) mtl_texture_release(t);
        return 0;
    }
    s_eng_obj[slot] = t;
    s_eng_obj_retired[slot] = 0;
    s_eng_obj_serial++;
    return slot + 1;
}

// Does the releases that obj_release postponed. It does nothing while records are pending, since
// those still look textures up by handle.
void eng_collect_retired_objects(void) {
    if (s_eng_rec_count != 0 || s_eng_obj_count == 0) return;
    // Views before their textures: a texture's release takes its views.
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t i = 0; i < s_eng_obj_count; i++) {
            if (!s_eng_obj_retired[i]) continue;
            mtl_texture* t = s_eng_obj[i];
            // A texture with a parent is a view and belongs to the first pass.
            if ((pass == 0) != (mtl_texture_parent(t) != nullptr)) continue;
            s_eng_obj_retired[i] = 0;
            bool pooled = false;
            for (eng_snap& p : s_eng_snap_pool)
                if (p.tex == t) {
                    // A pooled texture is kept for reuse. Its last_serial still holds it back
                    // until the GPU has finished with it.
                    p.in_use = 0;
                    pooled = true;
                }
            if (!pooled) mtl_texture_release(t);
            s_eng_obj[i] = nullptr;
            s_eng_obj_free[s_eng_obj_free_count++] = i;
            s_eng_obj_serial++;
        }
}

// Returns an idle texture of exactly this shape, or makes a new one and stores it in an empty
// entry or in place of an idle one of another shape.
mtl_texture* eng_snap_pool_acquire(mtl_pixel_format f, uint32_t w, uint32_t h, uint32_t levels, uint32_t usage) {
    int empty = -1, reusable = -1;
    // Normalised before the comparison, so requests for 0 and 1 levels match the same entry.
    const uint32_t made_levels = levels < 1 ? 1 : levels;
    for (uint32_t i = 0; i < ENG_SNAP_POOL; i++) {
        eng_snap& p = s_eng_snap_pool[i];
        if (!p.tex) {
            if (empty < 0) empty = (int)i;
            continue;
        }
        // Skips textures that a handle still holds or that an unfinished submission may still use.
        if (p.in_use || !serial_done(p.last_serial)) continue;
        if (p.format == f && p.width == w && p.height == h && p.levels == made_levels && p.usage == usage) {
            p.in_use = 1;
            return p.tex;
        }
        if (reusable < 0) reusable = (int)i;
    }
    mtl_texture* t = eng_private_texture(f, w, h, made_levels, usage);
    if (!t) return nullptr;
    int at = empty >= 0 ? empty : reusable;
    // With every entry busy the new texture stays outside the pool, and the handle table releases
    // it like any ordinary one.
    if (at < 0) return t;
    eng_snap& p = s_eng_snap_pool[at];
    if (p.tex) mtl_texture_release(p.tex);
    p = eng_snap{t, 0, f, w, h, made_levels, usage, 1};
    return t;
}

// Stamps all textures held at the time of a submission, even if it did not use them. This may
// delay reuse but cannot allow it too early.
void eng_snap_pool_mark_used(uint64_t serial) {
    for (eng_snap& p : s_eng_snap_pool)
        if (p.in_use) p.last_serial = serial;
}

// Grows on demand and does not shrink. The old contents are not carried over, and a pointer from
// an earlier call may be gone.
mtl_buffer* eng_readback_staging(uint64_t length) {
    if (!s_bk.dev || length == 0) return nullptr;
    if (!s_eng_readback_buf || mtl_buffer_length(s_eng_readback_buf) < length) {
        mtl_buffer_release(s_eng_readback_buf);
        s_eng_readback_buf = mtl_device_new_buffer(s_bk.dev, nullptr, length, MTL_STORAGE_SHARED);
    }
    return s_eng_readback_buf;
}

// Maps a description to a slot in rising order of cost: same bytes as the last hit, same key as
// the last hit, a search of the table, then a new sampler. It returns -1 on failure, which
// eng_sampler_at turns into the default sampler.
int32_t eng_sampler_slot(const eng_sampler_desc* d) {
    if (!d) return -1;
    // The comparison includes any padding bytes; a mismatch there merely falls through to the key.
    if (s_eng_samp_mru_slot >= 0 && memcmp(d, &s_eng_samp_mru_desc, sizeof *d) == 0) return s_eng_samp_mru_slot;
    // Bits 0 to 3 hold the flags, 4 to 15 the wraps, 16 to 47 the two LODs and 48 up the border.
    // Linear min and mag with wrap_s and wrap_t of 1, all else 0, give 1 + 2 + 16 + 256 = 275.
    // Flags must be 0 or 1 and wraps below 16, or the fields would overlap.
    const uint64_t key = (uint64_t)d->min_linear | (uint64_t)d->mag_linear << 1 | (uint64_t)d->mip_linear << 2 |
                         (uint64_t)d->mipmapped << 3 | (uint64_t)d->wrap_s << 4 | (uint64_t)d->wrap_t << 8 |
                         (uint64_t)d->wrap_r << 12 | lod_bits(d->min_lod) << 16 | lod_bits(d->max_lod) << 32 |
                         (uint64_t)d->border << 48;
    // Different bytes can share a key: LODs of 1.0 and 1.001 both pack to 256.
    if (s_eng_samp_mru_slot >= 0 && s_eng_samp_mru_key == key) {
        s_eng_samp_mru_desc = *d;
        return s_eng_samp_mru_slot;
    }
    for (uint32_t i = 0; i < s_eng_samp_count; i++)
        if (s_eng_samp[i].key == key) {
            s_eng_samp_mru_key = key;
            s_eng_samp_mru_slot = (int32_t)i;
            s_eng_samp_mru_desc = *d;
            return (int32_t)i;
        }
    if (s_eng_samp_count >= ENG_SAMPLERS || !s_bk.dev) return -1;
    mtl_sampler_desc sd{};
    sd.min_filter = d->min_linear ? MTL_FILTER_LINEAR : MTL_FILTER_NEAREST;
    sd.mag_filter = d->mag_linear ? MTL_FILTER_LINEAR : MTL_FILTER_NEAREST;
    // Without mipmaps the mip_linear flag has no effect on the sampler, though it still makes a
    // separate key.
    sd.mip_filter = !d->mipmapped ? MTL_MIP_NONE : d->mip_linear ? MTL_MIP_LINEAR : MTL_MIP_NEAREST;
    sd.lod_min = d->min_lod;
    sd.lod_max = d->max_lod;
    sd.s = address_of(d->wrap_s);
    sd.t = address_of(d->wrap_t);
    sd.r = address_of(d->wrap_r);
    sd.border = d->border == 2   ? MTL_BORDER_OPAQUE_WHITE
                : d->border == 1 ? MTL_BORDER_OPAQUE_BLACK
                                 : MTL_BORDER_TRANSPARENT_BLACK;
    // Anisotropy applies only to mipmapped textures with linear minification; other samplers keep
    // the zero from the initialiser.
    if (d->min_linear && d->mipmapped) sd.max_anisotropy = aniso_setting();
    mtl_sampler* s = mtl_device_new_sampler(s_bk.dev, &sd);
    if (!s) return -1;
    s_eng_samp[s_eng_samp_count] = {key, s};
    // The last-hit fields are not set here; the next request finds the slot by search and sets
    // them.
    return (int32_t)s_eng_samp_count++;
}

mtl_sampler* eng_sampler_at(int32_t slot) {
    return slot >= 0 && (uint32_t)slot < s_eng_samp_count ? s_eng_samp[slot].sampler : s_bk.default_sampler;
}

uint32_t eng_anisotropy(void) { return aniso_setting(); }

// Reserves length bytes at a 256-byte boundary and returns 1, or 0 on failure. With 300 bytes
// used, a request for 100 gets offset 512 and leaves 612 used.
uint32_t eng_stage_reserve(uint32_t length, uint32_t* out) {
    // One reservation never passes the frame's limit, even after a flush.
    if (length > ENG_STAGE_LIMIT) return 0;
    uint64_t off = align256(s_eng_stage_used);
    if (off + length > ENG_STAGE_LIMIT) {
        // The flush can change the used count, so the offset is worked out again; if there is
        // still no room the request fails.
        eng_flush_for_space();
        off = align256(s_eng_stage_used);
        if (off + length > ENG_STAGE_LIMIT) return 0;
    }
    const uint32_t new_used = (uint32_t)off + length;
    if (new_used > s_eng_stage_cap) {
        const uint32_t i = s_eng_stage_ring_idx;
        // The CPU must not overwrite a buffer that an earlier submission still reads. Clearing the
        // owner saves a second wait if the buffer grows again in this frame.
        if (s_eng_stage_owner[i]) {
            wait_serial(s_eng_stage_owner[i]);
            s_eng_stage_owner[i] = 0;
        }
        mtl_buffer* b = s_eng_stage_buf[i];
        if (!b || mtl_buffer_length(b) < new_used) {
            // Rounds up to whole steps: 612 bytes get 4 MiB, and one byte over 4 MiB gets 8 MiB.
            const uint64_t size = ((uint64_t)new_used + ENG_STAGE_STEP - 1) / ENG_STAGE_STEP * ENG_STAGE_STEP;
            mtl_buffer* nb = s_bk.dev ? mtl_device_new_buffer(s_bk.dev, nullptr, size, MTL_STORAGE_SHARED) : nullptr;
            if (!nb) return 0;
            // Copies what this frame has staged so far, so the offsets already handed out stay
            // correct in the new buffer.
            if (s_eng_stage && s_eng_stage_used) memcpy(mtl_buffer_contents(nb), s_eng_stage, s_eng_stage_used);
            mtl_buffer_release(b);
            s_eng_stage_buf[i] = b = nb;
        }
        s_eng_stage = (uint8_t*)mtl_buffer_contents(b);
        s_eng_stage_cap = (uint32_t)mtl_buffer_length(b);
    }
    *out = (uint32_t)off;
    s_eng_stage_used = new_used;
    return 1;
}

// Ask for it after the last reservation, since growing replaces the buffer. It is null when
// nothing has been reserved since the ring moved on.
mtl_buffer* eng_stage_buffer(void) { return s_eng_stage ? s_eng_stage_buf[s_eng_stage_ring_idx] : nullptr; }

// Call after a submission with its serial. A frame that staged nothing, or one not visible, keeps
// the current buffer and starts again at offset 0.
void eng_stage_after_submit(uint64_t serial, bool visible) {
    const bool used = s_eng_stage_used != 0;
    s_eng_stage_used = 0;
    if (!used || !visible) return;
    s_eng_stage_owner[s_eng_stage_ring_idx] = serial;
    // Moves to the buffer used longest ago. If that one is still in flight, the wait happens in
    // the next reservation, not here.
    s_eng_stage_ring_idx = (s_eng_stage_ring_idx + 1) % ENG_STAGE_RING;
    s_eng_stage = nullptr;
    s_eng_stage_cap = 0;
}

mtl_swizzle eng_swizzle_of(uint32_t remap, uint32_t format) { return swizzle_of(remap, format); }
mtl_address_mode eng_address_mode(uint32_t wrap) { return address_of((uint8_t)wrap); }

// The sampler count grows until shutdown, while the view count falls when sources are released.
// Both pointers must be valid.
void eng_objects_stats(uint32_t* samplers, uint32_t* views) {
    *samplers = s_eng_samp_count;
    *views = s_eng_view_count;
}
