// The Metal engine's frame: the pending state, the draws encoded at once
// into the frame's command buffer, the records held until the next draw or
// the submission, and the commit at present or at a synchronous submission,
// with the completion handler of presented frames.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/core/switches.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"

// Units start unbound: the default sampler.
eng_record s_eng_pending = [] {
    eng_record r{};
    for (int32_t& s : r.samplers) s = -1;
    for (int32_t& s : r.vertex_samplers) s = -1;
    return r;
}();
uint32_t s_eng_rec_count = 0;
uint32_t s_eng_dropped = 0;

namespace {

// Draws are encoded at once into the frame's command buffer; the state
// groups that moved since the draw encoded last are the only ones compared
// with the open pass's. Clears, blits and snapshots are held as records until
// the next draw or the submission encodes them.
enum : uint32_t {
    GRP_TEXTURES = 2,
    GRP_VERTEX_TEXTURES = 4,
    GRP_VIEWPORT = 8,
    GRP_SCISSOR = 16,
    GRP_ALL = 30,
};

// The held records, in order.
eng_record s_eng_rec[ENG_MAX_RECORDS];
uint32_t s_eng_full_count = 0;

// What moved in the pending state since the draw encoded last: the groups,
// the fragment units whose texture or sampler moved, the vertex units.
uint32_t s_changed = GRP_ALL;
uint32_t s_changed_units = 0xFFFFu, s_changed_sampler_units = 0xFFFFu, s_changed_vertex_units = 0xFu;

// The texture each fragment unit's handle resolved to (the null texture for
// none), as of s_eng_obj_serial's value s_unit_tex_serial.
mtl_texture* s_unit_tex[16];
uint64_t s_unit_tex_serial = 0;

// The sampler slot each unit (16 fragment, then 4 vertex) resolved last, by
// the bytes of its description (slot -2: none resolved).
eng_sampler_desc s_unit_desc[20];
int32_t s_unit_slot[20] = {-2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2};

uint32_t s_eng_last_vs_cb_off = 0, s_eng_last_vs_cb_bytes = 0, s_eng_last_vs_cb_serial = 0;
uint32_t s_eng_last_ps_cb_off = 0, s_eng_last_ps_cb_bytes = 0;
// A small fragment block's bytes as staged last, compared here rather than
// in the staging space, which the frame's other copies push out of cache.
constexpr uint32_t k_ps_kept = 256;
alignas(64) uint8_t s_eng_last_ps[k_ps_kept];
uint32_t s_clear_argb = 0xFF000000u;
uint32_t s_ft_passes = 0, s_ft_resolves = 0, s_ft_copies = 0, s_ft_flush_reason = 0;
uint32_t s_visible_frames = 0;
uint64_t s_submit_serial = 0;
uint32_t s_space_flushes = 0;
uint32_t s_capture_count = 0;
std::atomic<uint32_t> s_ios_present_frames{0}, s_ios_sync_flushes{0}, s_ios_gpu_blits{0};

// Presented frames in flight.
std::counting_semaphore<3> s_inflight{3};

std::mutex s_ios_perf_mu;
double s_ios_perf_ms[120];
uint32_t s_ios_perf_n = 0;
double s_ios_last_present_t = 0;
double s_gpu_ms_sum = 0, s_stage_mib_sum = 0;
uint32_t s_stat_samples = 0;

ps3_cap s_no_drawable_cap, s_cb_failed_cap, s_metal_error_cap;

constexpr uint32_t k_none = 0xFFFFFFFFu;

void reset_pending(void) {
    s_eng_pending = eng_record{};
    for (int32_t& s : s_eng_pending.samplers) s = -1;
    for (int32_t& s : s_eng_pending.vertex_samplers) s = -1;
}

// The next draw carries the whole state (a new frame, a reset).
void mark_all_changed(void) {
    s_changed = GRP_ALL;
    s_changed_units = s_changed_sampler_units = 0xFFFFu;
    s_changed_vertex_units = 0xFu;
}

// --- Pending state ----------------------------------------------------------------

void eng_bind_targets(void*, const uint32_t* handles, uint32_t count, uint32_t depth) {
    const uint32_t n = count > 4 ? 4 : count;
    uint32_t* c = s_eng_pending.colors;
    if (handles && n == 1) {  // the common case, without the loop
        c[0] = handles[0];
        c[1] = c[2] = c[3] = 0;
    } else {
        for (uint32_t i = 0; i < 4; i++) c[i] = i < n && handles ? handles[i] : 0;
    }
    s_eng_pending.color_count = n;
    s_eng_pending.depth = depth;
}

// Vertex constants are staged for the pipeline bound when they are: only
// the slots its vertex function reads are copied (`s_vs_cover`, for the
// last copy, which the pending state points at whenever it has vertex
// constants). A pipeline bound after them that reads a slot the copy lacks
// has no constants to draw with.
eng_vs_reads s_vs_cover{};
uint32_t s_vs_cover_pipeline = 0;  // the pipeline the last copy was cut for
bool s_vs_uncovered = false;
ps3_cap s_uncovered_cap;

const eng_vs_reads k_reads_all = [] {
    eng_vs_reads r{};
    r.all = 1;
    return r;
}();

const eng_vs_reads& vs_reads_of(uint32_t pipeline) {
    const eng_pipe* p = eng_pipe_at(pipeline);
    return p ? p->vs_reads : k_reads_all;
}

// Whether a copy of cover `c` holds every slot that `r` reads.
bool covers(const eng_vs_reads& c, const eng_vs_reads& r) {
    if (c.all) return true;
    if (r.all) return false;
    uint64_t lack = 0;
    for (uint32_t k = 0; k < ENG_VS_READ_SLOTS / 64; k++) lack |= r.slots[k] & ~c.slots[k];
    return lack == 0;
}

void eng_bind_pipeline(void*, uint32_t handle) {
    if (handle == s_eng_pending.pipeline) return;
    s_eng_pending.pipeline = handle;
    s_vs_uncovered = s_eng_pending.vs_cb_bytes && !covers(s_vs_cover, vs_reads_of(handle));
}

// Whether two small blocks hold the same bytes: compared 64 bytes at a time
// inline, which beats a call for the few dozen bytes of a constant block.
bool same_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
    uint32_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        __m128i d = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(a + i)), _mm_loadu_si128((const __m128i*)(b + i)));
        for (uint32_t k = 16; k < 64; k += 16)
            d = _mm_or_si128(d, _mm_xor_si128(_mm_loadu_si128((const __m128i*)(a + i + k)),
                                              _mm_loadu_si128((const __m128i*)(b + i + k))));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) != 0xFFFF) return false;
    }
#endif
    uint64_t diff = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        diff |= x ^ y;
        if ((i & 63) == 56 && diff) return false;
    }
    for (; i < n; i++) diff |= (uint64_t)(a[i] ^ b[i]);
    return diff == 0;
}

bool last_copy_inside(uint32_t off, uint32_t bytes) {
    return s_eng_stage && (uint64_t)off + bytes <= s_eng_stage_used;
}

// Copies constants into the staging space; false when it cannot be had.
bool stage_copy(const void* data, uint32_t bytes, uint32_t* off) {
    if (!eng_stage_reserve(bytes, off)) return false;
    memcpy(s_eng_stage + *off, data, bytes);
    return true;
}

// Calls `run(first byte, length)` for each run of read slots inside the
// first `bytes` of the block, or once for all of them.
template <class F>
void each_read_run(const eng_vs_reads& r, uint32_t bytes, F run) {
    if (r.all) {
        run(0u, bytes);
        return;
    }
    const uint32_t slots = (bytes + 15) / 16;
    for (uint32_t w = 0; w < ENG_VS_READ_SLOTS / 64 && w * 64 < slots; w++) {
        for (uint64_t m = r.slots[w]; m;) {
            const uint32_t first = (uint32_t)__builtin_ctzll(m);
            const uint64_t rest = ~(m >> first);
            const uint32_t n = first + (rest ? (uint32_t)__builtin_ctzll(rest) : 64 - first);
            m = n >= 64 ? 0 : m & (~0ull << n);
            const uint32_t a = (w * 64 + first) * 16;
            if (a >= bytes) return;
            const uint32_t b = (w * 64 + n) * 16;
            run(a, (b < bytes ? b : bytes) - a);
        }
    }
}

// Whether the slots `r` reads hold the same bytes at `a` and `b`.
bool same_read_bytes(const eng_vs_reads& r, const uint8_t* a, const uint8_t* b, uint32_t bytes) {
    bool same = true;
    each_read_run(r, bytes, [&](uint32_t at, uint32_t n) { same = same && same_bytes(a + at, b + at, n); });
    return same;
}

// Stages the slots `reads` names of a vertex constant block as the pending
// and last copy, cut for `pipeline`. The whole length is reserved, so the
// binding spans the block; the slots the function never reads keep
// whatever the space held.
void stage_vs_copy(const void* data, uint32_t bytes, const eng_vs_reads& reads, uint32_t pipeline, uint32_t serial) {
    uint32_t off = 0;
    if (!eng_stage_reserve(bytes, &off)) {
        s_eng_pending.vs_cb_offset = s_eng_pending.vs_cb_bytes = 0;
        return;
    }
    uint8_t* to = s_eng_stage + off;
    each_read_run(reads, bytes, [&](uint32_t at, uint32_t n) { memcpy(to + at, (const uint8_t*)data + at, n); });
    s_eng_pending.vs_cb_offset = s_eng_last_vs_cb_off = off;
    s_eng_pending.vs_cb_bytes = s_eng_last_vs_cb_bytes = bytes;
    s_eng_last_vs_cb_serial = serial;
    s_vs_cover = reads;
    s_vs_cover_pipeline = pipeline;
}

void eng_bind_vs_constants(void*, const void* data, uint32_t bytes) {
    const uint32_t serial = eng_vp_cb_serial();
    s_vs_uncovered = false;
    if (!bytes || !data) {
        s_eng_pending.vs_cb_offset = s_eng_pending.vs_cb_bytes = 0;
        return;
    }
    const uint32_t pipeline = s_eng_pending.pipeline;
    const bool last_fits = bytes == s_eng_last_vs_cb_bytes && last_copy_inside(s_eng_last_vs_cb_off, bytes);
    const bool same_serial = serial && serial == s_eng_last_vs_cb_serial;
    const bool cut_for_it = pipeline && pipeline == s_vs_cover_pipeline;
    // The common case first: nothing moved since the copy made for this
    // pipeline, and its reads need not be looked up.
    if (!(last_fits && same_serial && cut_for_it)) {
        const eng_vs_reads& reads = vs_reads_of(pipeline);
        if (!last_fits || !(cut_for_it || covers(s_vs_cover, reads)) ||
            !(same_serial || same_read_bytes(reads, s_eng_stage + s_eng_last_vs_cb_off, (const uint8_t*)data, bytes))) {
            stage_vs_copy(data, bytes, reads, pipeline, serial);
            return;
        }
    }
    s_eng_pending.vs_cb_offset = s_eng_last_vs_cb_off;
    s_eng_pending.vs_cb_bytes = bytes;
    s_eng_last_vs_cb_serial = serial;
}

void eng_bind_ps_constants(void*, const void* data, uint32_t bytes) {
    if (!bytes || !data) {
        s_eng_pending.ps_cb_offset = s_eng_pending.ps_cb_bytes = 0;
        return;
    }
    const uint8_t* kept = bytes <= k_ps_kept ? s_eng_last_ps : s_eng_stage + s_eng_last_ps_cb_off;
    if (bytes == s_eng_last_ps_cb_bytes && last_copy_inside(s_eng_last_ps_cb_off, bytes) &&
        same_bytes(kept, (const uint8_t*)data, bytes)) {
        s_eng_pending.ps_cb_offset = s_eng_last_ps_cb_off;
        s_eng_pending.ps_cb_bytes = bytes;
        return;
    }
    uint32_t off = 0;
    if (!stage_copy(data, bytes, &off)) {
        s_eng_pending.ps_cb_offset = s_eng_pending.ps_cb_bytes = 0;
        return;
    }
    s_eng_pending.ps_cb_offset = s_eng_last_ps_cb_off = off;
    s_eng_pending.ps_cb_bytes = s_eng_last_ps_cb_bytes = bytes;
    if (bytes <= k_ps_kept) memcpy(s_eng_last_ps, data, bytes);
}

// The sampler slot of unit `u`'s description; samplers live until shutdown,
// so an unchanged description keeps the slot it resolved to.
// The sampler slot of unit `u`'s description; samplers live until shutdown,
// so an unchanged description keeps the slot it resolved to.
inline int32_t unit_sampler_slot(uint32_t u, const eng_sampler_desc* d) {
    uint64_t x[2], y[2];
    memcpy(x, d, sizeof x);
    memcpy(y, &s_unit_desc[u], sizeof y);
    if (x[0] == y[0] && x[1] == y[1] && s_unit_slot[u] != -2) return s_unit_slot[u];
    const int32_t slot = eng_sampler_slot(d);
    s_unit_desc[u] = *d;
    s_unit_slot[u] = slot >= 0 ? slot : -2;
    return slot;
}

// Units of the pending state that may hold a texture or a sampler; the
// others are unbound (0, the default sampler) and stay so outside the mask.
uint32_t s_bound_units = 0, s_bound_vertex_units = 0;

inline mtl_texture* unit_texture(uint32_t handle) {
    mtl_texture* t = eng_obj_tex(handle);
    return t ? t : s_bk.null_tex;
}

// Binds the units of `mask`, unbinds the others; the units whose texture
// changed, and in *samp_moved those whose sampler did. With `objs`, each
// texture that changed is resolved into it.
inline uint32_t bind_units(uint32_t* tex, int32_t* samp, mtl_texture** objs, uint32_t units, uint32_t first,
                           uint32_t* bound, const uint32_t* handles, const eng_sampler_desc* descs, uint32_t mask,
                           uint32_t* samp_moved) {
    mask &= (1u << units) - 1;
    uint32_t moved = 0, smoved = 0;
    for (uint32_t m = *bound & ~mask; m; m &= m - 1) {
        const uint32_t i = (uint32_t)__builtin_ctz(m);
        if (tex[i] != 0) {
            tex[i] = 0;
            if (objs) objs[i] = s_bk.null_tex;
            moved |= 1u << i;
        }
        if (samp[i] != -1) {
            samp[i] = -1;
            smoved |= 1u << i;
        }
    }
    static const uint32_t k_no_handles[16] = {};
    if (!handles) handles = k_no_handles;
    for (uint32_t m = mask; m; m &= m - 1) {
        const uint32_t i = (uint32_t)__builtin_ctz(m);
        const uint32_t t = handles[i];
        if (tex[i] != t) {
            tex[i] = t;
            if (objs) objs[i] = unit_texture(t);
            moved |= 1u << i;
        }
        const int32_t sl = descs ? unit_sampler_slot(first + i, &descs[i]) : -1;
        if (samp[i] != sl) {
            samp[i] = sl;
            smoved |= 1u << i;
        }
    }
    *bound = mask;
    *samp_moved = smoved;
    return moved;
}

void eng_bind_textures(void*, const uint32_t* handles, const eng_sampler_desc* descs, uint32_t mask) {
    uint32_t samp_moved;
    const uint32_t moved = bind_units(s_eng_pending.textures, s_eng_pending.samplers, s_unit_tex, 16, 0,
                                      &s_bound_units, handles, descs, mask, &samp_moved);
    if (!(moved | samp_moved)) return;
    s_changed_units |= moved;
    s_changed_sampler_units |= samp_moved;
    s_changed |= GRP_TEXTURES;
}

void eng_bind_vertex_textures(void*, const uint32_t* handles, const eng_sampler_desc* descs, uint32_t mask) {
    if (!((mask & 0xFu) | s_bound_vertex_units)) return;  // none bound before or now: the common case
    uint32_t samp_moved;
    const uint32_t changed = bind_units(s_eng_pending.vertex_textures, s_eng_pending.vertex_samplers, nullptr, 4, 16,
                                        &s_bound_vertex_units, handles, descs, mask, &samp_moved) |
                             samp_moved;
    if (!changed) return;
    s_changed_vertex_units |= changed;
    s_changed |= GRP_VERTEX_TEXTURES;
}

void eng_set_viewport(void*, float x, float y, float w, float h) {
    // Compared by their bits from the registers they arrive in: a copy to
    // memory first would be read back before it is written.
    float* vp = s_eng_pending.viewport;
    auto same = [](float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); };
    if (same(vp[0], x) && same(vp[1], y) && same(vp[2], w) && same(vp[3], h)) return;
    vp[0] = x;
    vp[1] = y;
    vp[2] = w;
    vp[3] = h;
    s_changed |= GRP_VIEWPORT;
}

void eng_set_scissor(void*, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    uint32_t* sc = s_eng_pending.scissor;
    if (sc[0] == x && sc[1] == y && sc[2] == w && sc[3] == h) return;
    sc[0] = x;
    sc[1] = y;
    sc[2] = w;
    sc[3] = h;
    s_changed |= GRP_SCISSOR;
}

void eng_set_stencil_ref(void*, uint32_t ref) { s_eng_pending.stencil_ref = ref; }

// --- Recording ---------------------------------------------------------------------

uint64_t primitive_of(uint32_t code) { return code >= 1 && code <= 5 ? code - 1 : MTL_PRIM_TRIANGLE; }

// Encodes a draw of the pending state into the frame (rsx_metal_frame.cpp's
// encoding below).
void encode_draw_now(uint32_t primitive, uint32_t voff, uint32_t count, uint32_t ioff, uint32_t icount);

// A pipeline bound after the vertex constants reads slots they were not
// staged with: the draw is dropped rather than drawn from stale bytes.
bool constants_uncovered(void) {
    if (__builtin_expect(!s_vs_uncovered, 1)) return false;
    if (ps3_cap_first(&s_uncovered_cap, 8))
        fprintf(stderr, "[rsx engine/metal] pipeline %u bound after the vertex constants: draw dropped\n",
                s_eng_pending.pipeline);
    return true;
}

void eng_draw(void*, uint32_t code, const void* vertices, uint32_t count, uint32_t stride, const uint32_t* indices,
              uint32_t index_count) {
    if (!count || !stride || constants_uncovered()) return;
    if (s_eng_rec_count >= ENG_MAX_RECORDS) {
        s_eng_dropped++;
        return;
    }
    const uint64_t vbytes = (uint64_t)count * stride;
    const uint32_t icount = indices && index_count ? index_count : 0;
    if (vbytes > ENG_STAGE_LIMIT || (uint64_t)icount * 4 > ENG_STAGE_LIMIT || !vertices) return;
    uint32_t voff = 0, ioff = 0;
    const uint32_t flushes = s_space_flushes;
    if (!stage_copy(vertices, (uint32_t)vbytes, &voff)) return;
    if (icount) {
        if (!stage_copy(indices, icount * 4, &ioff)) return;
        // A flush to make room for the indices took the vertices with it.
        if (s_space_flushes != flushes && !stage_copy(vertices, (uint32_t)vbytes, &voff)) return;
    }
    s_eng_rec_count++;
    encode_draw_now((uint32_t)primitive_of(code), voff, count, ioff, icount);
}

void eng_draw_staged(void*, uint32_t code, uint32_t voff, uint32_t count, uint32_t stride, uint32_t ioff,
                     uint32_t icount) {
    if (!count || !stride || constants_uncovered()) return;
    if (s_eng_rec_count >= ENG_MAX_RECORDS) {
        s_eng_dropped++;
        return;
    }
    s_eng_rec_count++;
    encode_draw_now((uint32_t)primitive_of(code), voff, count, ioff, icount);
}

uint32_t unit_byte(float v) {
    const float s = v * 255.0f + 0.5f;
    return !(s > 0) ? 0u : s >= 255.0f ? 255u : (uint32_t)s;
}

void eng_clear_color(void*, uint32_t handle, const float rgba[4]) {
    s_clear_argb = unit_byte(rgba[3]) << 24 | unit_byte(rgba[0]) << 16 | unit_byte(rgba[1]) << 8 | unit_byte(rgba[2]);
    eng_record* r = eng_append();
    if (!r) return;
    r->kind = ENG_REC_CLEAR_COLOR;
    r->colors[0] = handle;
    r->color_count = 1;
    memcpy(r->clear_rgba, rgba, sizeof r->clear_rgba);
}

void eng_clear_depth_stencil(void*, uint32_t handle, uint32_t flags, uint32_t stencil, float depth) {
    eng_record* r = eng_append();
    if (!r) return;
    r->kind = ENG_REC_CLEAR_DEPTH;
    r->depth = handle;
    r->clear_flags = flags;
    r->clear_depth = depth;
    r->clear_stencil = (uint8_t)stencil;
}

eng_record* record_blit(uint32_t kind, uint32_t src, uint32_t dst, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                        float l, float t, float rgt, float b, uint32_t discard) {
    if (!w || !h || !eng_obj_tex(src) || !eng_obj_tex(dst)) return nullptr;
    eng_record* r = eng_append();
    if (!r) return nullptr;
    r->kind = kind;
    r->colors[0] = dst;
    r->color_count = 1;
    r->src_rect[0] = l;
    r->src_rect[1] = t;
    r->src_rect[2] = rgt;
    r->src_rect[3] = b;
    r->dst_rect[0] = x;
    r->dst_rect[1] = y;
    r->dst_rect[2] = w;
    r->dst_rect[3] = h;
    r->discard = discard != 0;
    s_ios_gpu_blits.fetch_add(1, std::memory_order_relaxed);
    return r;
}

uint32_t eng_surface_blit(void*, uint32_t src, uint32_t dst, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                          uint32_t linear, float l, float t, float rgt, float b, uint32_t discard) {
    eng_record* r = record_blit(ENG_REC_BLIT, src, dst, x, y, w, h, l, t, rgt, b, discard);
    if (!r) return 0;
    r->second = src;
    r->linear = linear != 0;
    return 1;
}

uint32_t eng_depth_pack24_blit(void*, uint32_t src, uint32_t dst, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                               uint32_t discard, float l, float t, float rgt, float b) {
    eng_record* r = record_blit(ENG_REC_DEPTH_PACK, src, dst, x, y, w, h, l, t, rgt, b, discard);
    if (!r) return 0;
    r->depth = src;
    return 1;
}

// --- Encoding ---------------------------------------------------------------------------

// The targets of the draw that opened a pass.
struct pass_targets {
    uint32_t colors[4];
    uint32_t color_count;
    uint32_t depth;
};

// What a pass has set so far.
struct pass_state {
    uint32_t pipeline;
    bool have_ref;
    uint32_t ref;
    bool have_vp;
    float vp[4];
    bool have_sc;
    uint32_t sc[4];
    mtl_buffer* stage;  // the staging buffer the bindings below are in
    bool vb;
    uint32_t vb_off;
    bool vcb, fcb;
    uint32_t vcb_off, fcb_off;
    uint32_t vtex[4];
    int64_t vsamp[4];
};

// The frame being encoded: its command buffer, made by the first operation
// that encodes, and the pass open in it.
struct frame_encoding {
    mtl_command_buffer* cb;
    mtl_render_encoder* e;  // the open pass, or null
    pass_targets d;         // the targets of the open pass, or of the one that failed
    bool shared;            // the open pass's depth is the shared target
    bool dead;              // the pass of `d` failed to open: its draws are skipped
    bool stop;              // a failed stand-alone clear ends the frame's encoding
    uint32_t passes, resolves, copies;
    pass_state ps;
};
frame_encoding s_fe;

mtl_command_buffer* frame_cb(void) {
    if (!s_fe.cb && s_bk.queue) s_fe.cb = mtl_queue_command_buffer(s_bk.queue);
    return s_fe.cb;
}

void end_pass(void) {
    if (s_fe.e) mtl_re_end(s_fe.e);
    s_fe.e = nullptr;
    s_fe.dead = false;
}

const eng_record& full_at(uint32_t i) { return s_eng_rec[i]; }

void fail(void) { s_eng_encoding_failed = 1; }

mtl_pipeline* s_blit_pso[2];
mtl_pixel_format s_blit_pso_format[2];

mtl_pipeline* blit_pipeline(uint32_t kind, mtl_pixel_format f) {
    const int k = kind == ENG_REC_DEPTH_PACK;
    if (s_blit_pso[k] && s_blit_pso_format[k] == f) return s_blit_pso[k];
    mtl_pipeline_release(s_blit_pso[k]);
    mtl_error err;
    s_blit_pso[k] = eng_helper_pipeline("eng_rect_blit_vs", k ? "eng_depth_pack24_fs" : "eng_blit_fs", f, &err);
    s_blit_pso_format[k] = f;
    return s_blit_pso[k];
}

void draw_rect(mtl_render_encoder* e, const eng_record& r, uint32_t w, uint32_t h) {
    const uint32_t x = r.dst_rect[0], y = r.dst_rect[1];
    mtl_re_set_viewport(e, {(double)x, (double)y, (double)w, (double)h, 0.0, 1.0});
    mtl_re_set_scissor(e, {x, y, w, h});
    mtl_re_set_vertex_bytes(e, r.src_rect, sizeof r.src_rect, 0);
    const bool point = r.kind == ENG_REC_DEPTH_PACK || !r.linear;
    mtl_re_set_fragment_sampler(e, point ? s_eng_point_sampler : s_eng_linear_sampler, 0);
    mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
}

// Encodes the held blit at `i` and the ones after it that continue its row;
// the index of the first record after them.
uint32_t encode_blits(uint32_t i) {
    const eng_record& r = full_at(i);
    const uint32_t src_h = r.kind == ENG_REC_BLIT ? r.second : r.depth;
    mtl_texture* src = eng_obj_tex(src_h);
    mtl_texture* dst = eng_obj_tex(r.colors[0]);
    if (!src || !dst || !s_eng_helper_lib) {
        fail();
        return i + 1;
    }
    mtl_pipeline* pso = blit_pipeline(r.kind, mtl_texture_format(dst));
    if (!pso) {
        fail();
        return i + 1;
    }
    const uint32_t W = mtl_texture_width(dst), H = mtl_texture_height(dst);
    uint32_t x = r.dst_rect[0], y = r.dst_rect[1];
    if (x >= W || y >= H) return i + 1;
    uint32_t w = r.dst_rect[2] < W - x ? r.dst_rect[2] : W - x;
    const uint32_t h = r.dst_rect[3] < H - y ? r.dst_rect[3] : H - y;
    if (!w || !h) return i + 1;
    mtl_pass_desc pd{};
    pd.color[0] = {dst, 0, 0, r.discard ? MTL_LOAD_DONT_CARE : MTL_LOAD_LOAD, MTL_STORE_STORE};
    mtl_render_encoder* e = mtl_cb_render_encoder(s_fe.cb, &pd);
    if (!e) {
        fail();
        return i + 1;
    }
    s_fe.resolves++;
    mtl_re_set_pipeline(e, pso);
    mtl_re_set_fragment_texture(e, src, 0);
    draw_rect(e, r, w, h);
    uint32_t j = i;
    while (j + 1 < s_eng_full_count && src_h != r.colors[0] && full_at(j + 1).kind == r.kind) {
        const eng_record& nx = full_at(j + 1);
        const uint32_t nsrc = nx.kind == ENG_REC_BLIT ? nx.second : nx.depth;
        if (nx.colors[0] != r.colors[0] || nsrc != src_h || nx.dst_rect[0] != x + w || nx.dst_rect[1] != y ||
            nx.dst_rect[3] != h || nx.dst_rect[2] == 0 || nx.dst_rect[0] >= W || nx.dst_rect[2] > W - nx.dst_rect[0])
            break;
        draw_rect(e, nx, nx.dst_rect[2], h);
        j++;
        x = nx.dst_rect[0];
        w = nx.dst_rect[2];
    }
    mtl_re_end(e);
    return j + 1;
}

void encode_depth_snapshot(const eng_record& r) {
    mtl_texture* src = eng_obj_tex(r.depth);
    mtl_texture* snap = eng_obj_tex(r.second);
    if (!src || !snap || !s_eng_depth_pso) {
        fail();
        return;
    }
    mtl_pass_desc pd{};
    pd.color[0] = {snap, 0, 0, MTL_LOAD_DONT_CARE, MTL_STORE_STORE};
    mtl_render_encoder* e = mtl_cb_render_encoder(s_fe.cb, &pd);
    if (!e) {
        fail();
        return;
    }
    s_fe.resolves++;
    mtl_re_set_pipeline(e, s_eng_depth_pso);
    mtl_re_set_fragment_texture(e, src, 0);
    mtl_re_draw(e, MTL_PRIM_TRIANGLE, 0, 3);
    mtl_re_end(e);
}

void encode_color_snapshot(const eng_record& r) {
    mtl_texture* src = eng_obj_tex(r.colors[0]);
    mtl_texture* snap = eng_obj_tex(r.second);
    if (!src || !snap || mtl_texture_width(src) != mtl_texture_width(snap) ||
        mtl_texture_height(src) != mtl_texture_height(snap) || mtl_texture_format(src) != mtl_texture_format(snap)) {
        s_eng_dropped++;
        return;
    }
    mtl_blit_encoder* be = mtl_cb_blit_encoder(s_fe.cb);
    if (!be) {
        s_eng_dropped++;
        return;
    }
    const uint32_t w = mtl_texture_width(src), h = mtl_texture_height(src);
    mtl_be_copy_texture_region(be, src, 0, 0, {0, 0, 0}, {w, h, 1}, snap, 0, 0, {0, 0, 0});
    if (mtl_texture_mip_levels(snap) > 1) mtl_be_generate_mipmaps(be, snap);
    mtl_be_end(be);
    s_fe.copies++;
}

struct clear_set {
    uint32_t colors[4];
    float rgba[4][4];
    uint32_t ncolor;
    bool has_depth;
    uint32_t depth;
    uint32_t flags;
    float depth_value;
    uint8_t stencil;
};

bool encode_clear_alone(const eng_record& r) {
    mtl_pass_desc pd{};
    if (r.kind == ENG_REC_CLEAR_COLOR) {
        mtl_texture* t = eng_obj_tex(r.colors[0]);
        if (!t) return false;
        pd.color[0] = {t, 0, 0, MTL_LOAD_CLEAR, MTL_STORE_STORE};
        for (int k = 0; k < 4; k++) pd.clear_color[0][k] = r.clear_rgba[k];
    } else {
        mtl_texture* t = eng_obj_tex(r.depth);
        if (!t) return false;
        pd.depth = {t, 0, 0, r.clear_flags & 1 ? MTL_LOAD_CLEAR : MTL_LOAD_LOAD, MTL_STORE_STORE};
        pd.stencil = {t, 0, 0, r.clear_flags & 2 ? MTL_LOAD_CLEAR : MTL_LOAD_LOAD, MTL_STORE_STORE};
        pd.clear_depth = r.clear_depth;
        pd.clear_stencil = r.clear_stencil;
        pd.render_target_width = mtl_texture_width(t);
        pd.render_target_height = mtl_texture_height(t);
    }
    mtl_render_encoder* e = mtl_cb_render_encoder(s_fe.cb, &pd);
    if (!e) return false;
    s_fe.passes++;
    mtl_re_end(e);
    return true;
}

bool same_targets(const pass_targets& a, const eng_record& b) {
    if (a.color_count != b.color_count) return false;
    for (uint32_t k = 0; k < a.color_count; k++)
        if (a.colors[k] != b.colors[k]) return false;
    return true;
}

// Binds the staging buffer at `off` to a vertex or fragment buffer index of
// the pass, or moves the offset of the one bound there.
inline void bind_stage(mtl_render_encoder* e, mtl_buffer* stage, bool vertex, bool* bound, uint32_t* at, uint32_t off,
                       uint32_t index) {
    if (__builtin_expect(!*bound, 0)) {
        *bound = true;
        *at = off;
        if (vertex)
            mtl_re_set_vertex_buffer(e, stage, off, index);
        else
            mtl_re_set_fragment_buffer(e, stage, off, index);
    } else if (*at != off) {
        *at = off;
        if (vertex)
            mtl_re_set_vertex_buffer_offset(e, off, index);
        else
            mtl_re_set_fragment_buffer_offset(e, off, index);
    }
}

// Resolves every fragment unit's handle again: a handle may name another
// texture now. The units whose texture this moves are changed.
void resolve_units(void) {
    for (uint32_t u = 0; u < 16; u++) {
        mtl_texture* t = unit_texture(s_eng_pending.textures[u]);
        if (s_unit_tex[u] != t) {
            s_unit_tex[u] = t;
            s_changed_units |= 1u << u;
            s_changed |= GRP_TEXTURES;
        }
    }
    s_unit_tex_serial = s_eng_obj_serial;
}

// Encodes a draw of the pending state into the open pass; only the groups
// changed since the draw encoded before are compared with the pass's.
void encode_draw(mtl_render_encoder* e, pass_state& ps, uint32_t primitive, uint32_t voff, uint32_t count,
                 uint32_t ioff, uint32_t icount) {
    const eng_record& r = s_eng_pending;
    // A pipeline the pass set is live for the rest of the frame.
    if (ps.pipeline != r.pipeline || !r.pipeline) {
        const eng_pipe* p = eng_pipe_at(r.pipeline);
        if (!p) {
            fail();
            return;
        }
        ps.pipeline = r.pipeline;
        mtl_re_set_pipeline(e, p->pso);
        mtl_re_set_depth_stencil(e, p->ds);
        mtl_re_set_cull_mode(e, (mtl_cull_mode)p->cull);
        mtl_re_set_front_facing(e, (mtl_winding)p->winding);
        mtl_re_set_depth_bias(e, p->bias, p->slope, p->clamp);
    }
    if (!ps.have_ref || ps.ref != r.stencil_ref) {
        ps.have_ref = true;
        ps.ref = r.stencil_ref;
        mtl_re_set_stencil_reference(e, r.stencil_ref);
    }
    if ((s_changed & GRP_VIEWPORT) && (!ps.have_vp || memcmp(ps.vp, r.viewport, sizeof ps.vp) != 0)) {
        ps.have_vp = true;
        memcpy(ps.vp, r.viewport, sizeof ps.vp);
        mtl_re_set_viewport(e, {r.viewport[0], r.viewport[1], r.viewport[2], r.viewport[3], 0.0, 1.0});
    }
    if ((s_changed & GRP_SCISSOR) && r.scissor[2] && r.scissor[3] &&
        (!ps.have_sc || memcmp(ps.sc, r.scissor, sizeof ps.sc) != 0)) {
        ps.have_sc = true;
        memcpy(ps.sc, r.scissor, sizeof ps.sc);
        mtl_re_set_scissor(e, {r.scissor[0], r.scissor[1], r.scissor[2], r.scissor[3]});
    }
    // A staging space that grew is a new buffer: bind it afresh.
    mtl_buffer* stage = eng_stage_buffer();
    if (__builtin_expect(ps.stage != stage, 0)) {
        ps.stage = stage;
        ps.vb = ps.vcb = ps.fcb = false;
    }
    bind_stage(e, stage, true, &ps.vb, &ps.vb_off, voff, 30);
    if (r.vs_cb_bytes) bind_stage(e, stage, true, &ps.vcb, &ps.vcb_off, r.vs_cb_offset, 0);
    if (r.ps_cb_bytes) bind_stage(e, stage, false, &ps.fcb, &ps.fcb_off, r.ps_cb_offset, 1);
    // The units moved since the draw encoded last (all of them in a pass's
    // first draw) go to the encoder as they are: it records each without
    // comparing again.
    if (__builtin_expect(s_unit_tex_serial != s_eng_obj_serial, 0)) resolve_units();
    if (s_changed & GRP_TEXTURES) {
        mtl_re_set_fragment_texture_slots(e, s_unit_tex, s_changed_units);
        for (uint32_t m = s_changed_sampler_units; m; m &= m - 1) {
            const uint32_t u = (uint32_t)__builtin_ctz(m);
            mtl_re_set_fragment_sampler(e, eng_sampler_at(r.samplers[u]), u);
        }
    }
    for (uint32_t m = s_changed & GRP_VERTEX_TEXTURES ? s_changed_vertex_units : 0; m; m &= m - 1) {
        const uint32_t u = (uint32_t)__builtin_ctz(m);
        if (ps.vtex[u] != r.vertex_textures[u]) {
            ps.vtex[u] = r.vertex_textures[u];
            mtl_texture* t = eng_obj_tex(r.vertex_textures[u]);
            mtl_re_set_vertex_texture(e, t ? t : s_bk.null_tex, 16 + u);
        }
        if (ps.vsamp[u] != r.vertex_samplers[u]) {
            ps.vsamp[u] = r.vertex_samplers[u];
            mtl_re_set_vertex_sampler(e, eng_sampler_at(r.vertex_samplers[u]), u);
        }
    }
    s_changed = s_changed_units = s_changed_sampler_units = s_changed_vertex_units = 0;
    if (icount)
        mtl_re_draw_indexed(e, (mtl_primitive)primitive, icount, stage, ioff);
    else
        mtl_re_draw(e, (mtl_primitive)primitive, 0, count);
}

// The engine's own shared depth target, made when the backend's is smaller
// than a pass and grown with the passes.
mtl_texture* s_eng_shared_depth;

// The depth target of a pass of w by h whose draws name none: the
// backend's when it covers the pass, else the engine's own (a depth
// attachment smaller than the colour targets makes no valid pass).
mtl_texture* shared_depth(uint32_t w, uint32_t h) {
    auto covers = [&](const mtl_texture* t) { return t && mtl_texture_width(t) >= w && mtl_texture_height(t) >= h; };
    if (covers(s_bk.depth)) return s_bk.depth;
    if (!covers(s_eng_shared_depth)) {
        const uint32_t gw = std::max(w, mtl_texture_width(s_eng_shared_depth));
        const uint32_t gh = std::max(h, mtl_texture_height(s_eng_shared_depth));
        mtl_texture* grown = eng_private_texture(MTL_PF_DEPTH32_FLOAT_STENCIL8, gw, gh, 1, MTL_USAGE_RENDER_TARGET);
        if (!grown) return nullptr;
        mtl_texture_release(s_eng_shared_depth);  // freed once the passes using it are done
        s_eng_shared_depth = grown;
    }
    return s_eng_shared_depth;
}

// Opens the pass of the pending targets with the clears `cs` as load
// actions (no pass when it cannot be had).
void open_pass(const clear_set& cs) {
    const eng_record& p = s_eng_pending;
    pass_targets& d = s_fe.d;
    memcpy(d.colors, p.colors, sizeof d.colors);
    d.color_count = p.color_count;
    d.depth = p.depth;
    mtl_pass_desc pd{};
    uint32_t attached = 0;
    mtl_texture* c0 = d.color_count ? eng_obj_tex(d.colors[0]) : nullptr;
    if (c0) {
        for (uint32_t k = 0; k < d.color_count; k++) {
            mtl_texture* t = eng_obj_tex(d.colors[k]);
            if (!t || mtl_texture_width(t) != mtl_texture_width(c0) || mtl_texture_height(t) != mtl_texture_height(c0))
                break;
            pd.color[k] = {t, 0, 0, MTL_LOAD_LOAD, MTL_STORE_STORE};
            for (uint32_t q = 0; q < cs.ncolor; q++)
                if (cs.colors[q] == d.colors[k]) {
                    pd.color[k].load = MTL_LOAD_CLEAR;
                    for (int ch = 0; ch < 4; ch++) pd.clear_color[k][ch] = cs.rgba[q][ch];
                }
            attached++;
        }
    }
    mtl_texture* dt = eng_obj_tex(d.depth);
    bool shared = false;
    if (!dt && attached) {
        dt = shared_depth(mtl_texture_width(c0), mtl_texture_height(c0));
        shared = dt != nullptr;
    }
    if (!attached && !dt) {
        fail();  // this draw only: the next one tries again
        return;
    }
    if (dt) {
        const bool cleared = !shared && cs.has_depth && cs.depth == d.depth;
        pd.depth = {dt, 0, 0, cleared && (cs.flags & 1) ? MTL_LOAD_CLEAR : MTL_LOAD_LOAD, MTL_STORE_STORE};
        pd.stencil = {dt, 0, 0, cleared && (cs.flags & 2) ? MTL_LOAD_CLEAR : MTL_LOAD_LOAD, MTL_STORE_STORE};
        pd.clear_depth = cs.depth_value;
        pd.clear_stencil = cs.stencil;
        if (!attached) {
            pd.render_target_width = mtl_texture_width(dt);
            pd.render_target_height = mtl_texture_height(dt);
        }
    }
    mtl_render_encoder* e = attached >= d.color_count ? mtl_cb_render_encoder(s_fe.cb, &pd) : nullptr;
    if (!e) {
        fail();
        s_fe.dead = true;
        return;
    }
    s_fe.passes++;
    s_fe.e = e;
    s_fe.shared = shared;
    pass_state& ps = s_fe.ps;
    memset(&ps, 0, sizeof ps);
    for (uint32_t& t : ps.vtex) t = k_none;
    for (int64_t& s : ps.vsamp) s = INT64_MIN;
    // The pass's first draw sets everything.
    mark_all_changed();
}

// Whether the clears `cs` become load actions of the pass of the pending
// targets.
bool folds_into_pending(const clear_set& cs) {
    const eng_record& d = s_eng_pending;
    bool fold = !cs.has_depth || d.depth == cs.depth;
    if (fold && cs.ncolor) {
        fold = d.color_count > 0;
        for (uint32_t q = 0; fold && q < cs.ncolor; q++) {
            bool in = false;
            for (uint32_t k = 0; k < d.color_count; k++) in |= d.colors[k] == cs.colors[q];
            fold = in;
        }
    }
    return fold;
}

// Encodes the held records (no pass is open). With `draw_follows`, clears
// at their end that the pending draw's pass can take open that pass.
void encode_held(bool draw_follows) {
    uint32_t i = 0;
    const uint32_t n = s_eng_full_count;
    while (i < n && !s_fe.stop) {
        const uint32_t kind = full_at(i).kind;
        if (kind == ENG_REC_BLIT || kind == ENG_REC_DEPTH_PACK) {
            i = encode_blits(i);
            continue;
        }
        if (kind == ENG_REC_DEPTH_SNAPSHOT) {
            encode_depth_snapshot(full_at(i));
            i++;
            continue;
        }
        if (kind == ENG_REC_COLOR_SNAPSHOT) {
            encode_color_snapshot(full_at(i));
            i++;
            continue;
        }
        clear_set cs{};
        cs.depth_value = 1.0f;
        uint32_t a = i;
        for (; a < n; a++) {
            const eng_record& k = full_at(a);
            if (k.kind == ENG_REC_CLEAR_COLOR) {
                uint32_t q = 0;
                while (q < cs.ncolor && cs.colors[q] != k.colors[0]) q++;
                if (q == cs.ncolor) {
                    if (cs.ncolor == 4) break;
                    cs.colors[cs.ncolor++] = k.colors[0];
                }
                memcpy(cs.rgba[q], k.clear_rgba, sizeof cs.rgba[q]);
            } else if (k.kind == ENG_REC_CLEAR_DEPTH) {
                if (cs.has_depth && cs.depth != k.depth) break;
                cs.has_depth = true;
                cs.depth = k.depth;
                cs.flags |= k.clear_flags;
                cs.depth_value = k.clear_depth;
                cs.stencil = k.clear_stencil;
            } else {
                break;
            }
        }
        if (a == n && draw_follows && folds_into_pending(cs)) {
            open_pass(cs);
            break;
        }
        for (uint32_t k = i; k < a; k++) {
            if (!encode_clear_alone(full_at(k))) {
                fail();
                s_fe.stop = true;
                break;
            }
        }
        i = a;
    }
    s_eng_full_count = 0;
}

void encode_draw_now(uint32_t primitive, uint32_t voff, uint32_t count, uint32_t ioff, uint32_t icount) {
    if (!frame_cb()) {
        fail();
        return;
    }
    if (s_fe.stop) return;
    if (s_eng_full_count) {
        end_pass();
        encode_held(true);
        if (s_fe.stop) return;
    }
    const eng_record& p = s_eng_pending;
    if (s_fe.e || s_fe.dead) {
        const bool same = same_targets(s_fe.d, p);
        if (s_fe.dead && same) return;
        if (s_fe.dead || !same || (p.depth != s_fe.d.depth && !(s_fe.shared && p.depth == 0))) end_pass();
    }
    if (!s_fe.e) {
        clear_set none{};
        none.depth_value = 1.0f;
        open_pass(none);
        if (!s_fe.e) return;
    }
    encode_draw(s_fe.e, s_fe.ps, primitive, voff, count, ioff, icount);
}

// --- Submission ------------------------------------------------------------------

struct frame_done {
    uint32_t frame;
    uint32_t stage_bytes;
    mtl_buffer* samples;
    mtl_pixel_format format;
    uint64_t serial;
};

void mark_done(uint64_t serial) {
    s_eng_done_serial.store(serial, std::memory_order_release);
    s_eng_done_serial.notify_all();
}

void sync_done(void* user, mtl_command_buffer*) { mark_done((uint64_t)(uintptr_t)user); }

void frame_completed(void* user, mtl_command_buffer* cb) {
    frame_done* fd = (frame_done*)user;
    const eng_hooks* h = eng_hooks_in_force();
    if (h->on_present_completed) h->on_present_completed(h->user, fd->frame);
    const mtl_cb_status st = mtl_cb_status_of(cb);
    if (st == MTL_CB_ERROR && ps3_cap_first(&s_metal_error_cap, 8)) {
        const mtl_error* err = mtl_cb_error(cb);
        fprintf(stderr, "[scanout] Metal error frame=%u: %s\n", fd->frame,
                err && err->description[0] ? err->description : "unknown");
    }
    if (st == MTL_CB_COMPLETED) {
        {
            std::lock_guard<std::mutex> lk(s_ios_perf_mu);
            const double now = mtl_media_time();
            const double interval = (now - s_ios_last_present_t) * 1000.0;
            if (s_ios_last_present_t > 0 && interval > 0.5 && interval < 5000) {
                s_ios_perf_ms[s_ios_perf_n % 120] = interval;
                s_ios_perf_n++;
            }
            s_ios_last_present_t = now;
            s_gpu_ms_sum += (mtl_cb_gpu_end_time(cb) - mtl_cb_gpu_start_time(cb)) * 1000.0;
            s_stage_mib_sum += fd->stage_bytes / (1024.0 * 1024.0);
            if (++s_stat_samples == 150) {
                fprintf(stderr, "[POWER] present_gpu_ms=%.2f stage_mib=%.2f sync_flushes=%u gpu_blits=%u\n",
                        s_gpu_ms_sum / 150, s_stage_mib_sum / 150, s_ios_sync_flushes.exchange(0),
                        s_ios_gpu_blits.exchange(0));
                s_gpu_ms_sum = s_stage_mib_sum = 0;
                s_stat_samples = 0;
            }
        }
        if (fd->samples) {
            const uint8_t* b = (const uint8_t*)mtl_buffer_contents(fd->samples);
            uint32_t s[3];
            for (int k = 0; k < 3; k++) memcpy(&s[k], b + 256 * k, 4);
            fprintf(stderr, "[scanout] GPU frame=%u format=%lu samples=%08x,%08x,%08x\n", fd->frame,
                    (unsigned long)fd->format, s[0], s[1], s[2]);
        }
    }
    mtl_buffer_release(fd->samples);
    mark_done(fd->serial);
    delete fd;
    s_inflight.release();
}

bool sample_frame(uint32_t n) { return (n <= 150 && n % 30 == 0) || (n > 150 && n % 900 == 0); }

mtl_buffer* scanout_sample(mtl_command_buffer* cb, mtl_texture* t, uint32_t n) {
    const mtl_pixel_format f = mtl_texture_format(t);
    if (!sample_frame(n) || (f != MTL_PF_BGRA8_UNORM && f != MTL_PF_RGBA8_UNORM)) return nullptr;
    mtl_buffer* b = mtl_device_new_buffer(s_bk.dev, nullptr, 768, MTL_STORAGE_SHARED);
    mtl_blit_encoder* be = b ? mtl_cb_blit_encoder(cb) : nullptr;
    if (!be) {
        mtl_buffer_release(b);
        return nullptr;
    }
    const uint32_t w = mtl_texture_width(t), h = mtl_texture_height(t);
    const uint32_t px[3][2] = {{w / 4, h / 4}, {w / 2, h / 2}, {3 * w / 4, 3 * h / 4}};
    for (uint32_t k = 0; k < 3; k++)
        mtl_be_copy_texture_to_buffer(be, t, 0, 0, {px[k][0], px[k][1], 0}, {1, 1, 1}, b, 256 * k, 256, 256,
                                      MTL_BLIT_NONE);
    mtl_be_end(be);
    return b;
}

// Ends the frame's encoding without committing it.
void drop_frame_encoding(void) {
    end_pass();
    mtl_cb_release(s_fe.cb);
    s_fe = frame_encoding{};
}

void encode_and_commit(mtl_texture* target) {
    s_eng_checked_completed = 0;
    const bool visible = target && !s_bk.headless;
    // The wait spans: the wait for a frame slot and the wait for completion
    // (12), the encoding (11) and the GPU's own time on the host clock (14).
    const bool traced = ps3_ftrace_armed();
    if (visible) {
        const uint64_t t0 = traced ? ps3_ftrace_now_ns() : 0;
        s_inflight.acquire();
        if (traced) {
            const uint64_t t1 = ps3_ftrace_now_ns();
            if (t1 - t0 >= ps3_ftrace_min_ns()) ps3_ft_span(PS3_FT_MTL_COMMIT, 2, 0, t0, t1);
        }
    }
    mtl_texture* out = nullptr;
    mtl_drawable* drawable = nullptr;
    if (target) {
        if (s_bk.headless) {
            out = s_bk.offscreen;
        } else {
            eng_post_options();
            drawable = s_bk.layer ? mtl_layer_next_drawable(s_bk.layer) : nullptr;
            if (!drawable) {
                if (ps3_cap_first(&s_no_drawable_cap, 8)) fprintf(stderr, "[scanout] CAMetalLayer returned no drawable\n");
                s_inflight.release();
                return;
            }
            out = mtl_drawable_texture(drawable);
        }
    }
    const uint32_t records = s_eng_rec_count;
    const uint32_t stage_bytes = s_eng_stage_used;
    mtl_buffer* stage = stage_bytes ? eng_stage_buffer() : nullptr;
    mtl_command_buffer* cb = frame_cb();
    if (!cb || (stage_bytes && !stage)) {
        fail();
        drop_frame_encoding();
        if (drawable) mtl_drawable_release(drawable);
        if (visible) s_inflight.release();
        return;
    }
    // Draws were encoded as they came; what is left is the held records
    // and the post-processing.
    const uint64_t encode_start = traced ? ps3_ftrace_now_ns() : 0;
    end_pass();
    if (!s_fe.stop) encode_held(false);
    s_ft_passes = s_fe.passes;
    s_ft_resolves = s_fe.resolves;
    s_ft_copies = s_fe.copies;
    if (target && out && s_eng_helper_lib) eng_post_chain(cb, target, out);
    if (drawable) mtl_cb_present_drawable(cb, drawable);
    if (traced) ps3_ft_span(PS3_FT_MTL_ENCODE, target ? 1 : 0, records, encode_start, ps3_ftrace_now_ns());
    const uint64_t serial = ++s_submit_serial;
    if (visible) {
        const uint32_t n = s_visible_frames++;
        s_ios_present_frames.fetch_add(1, std::memory_order_relaxed);
        frame_done* fd = new frame_done{s_visible_frames, stage_bytes, scanout_sample(cb, target, n),
                                        mtl_texture_format(target), serial};
        mtl_cb_add_completed_handler(cb, frame_completed, fd);
        mtl_cb_commit(cb);
    } else {
        if (!target && (records || stage_bytes)) s_ios_sync_flushes.fetch_add(1, std::memory_order_relaxed);
        mtl_cb_add_completed_handler(cb, sync_done, (void*)(uintptr_t)serial);
        const uint64_t commit_start = traced ? ps3_ftrace_now_ns() : 0;
        mtl_cb_commit(cb);
        mtl_cb_wait_until_completed(cb);
        if (traced) {
            const uint64_t now = ps3_ftrace_now_ns();
            ps3_ft_span(PS3_FT_MTL_COMMIT, target ? 1 : 0, target ? 0 : s_ft_flush_reason, commit_start, now);
            const double gpu_s = mtl_cb_gpu_end_time(cb) - mtl_cb_gpu_start_time(cb);
            const uint64_t gpu_ns = gpu_s > 0 ? (uint64_t)(gpu_s * 1e9) : 0;
            if (gpu_ns && gpu_ns <= now)
                ps3_ftrace_span(PS3_FT_GPU, s_ft_resolves + (s_ft_copies << 16), target ? 1 : 0, s_ft_passes,
                                now - gpu_ns, now);
        }
        const mtl_cb_status st = mtl_cb_status_of(cb);
        if (st == MTL_CB_COMPLETED) {
            s_eng_checked_completed = !mtl_cb_error(cb) && !s_eng_dropped && !s_eng_encoding_failed;
            if (!s_eng_checked_completed) fail();
        } else {
            s_eng_checked_completed = 0;
            fail();
            const mtl_error* err = mtl_cb_error(cb);
            if (st == MTL_CB_ERROR && ps3_cap_first(&s_cb_failed_cap, 8))
                fprintf(stderr, "[rsx engine/metal] command buffer failed: %s (code %ld)\n",
                        err ? err->description : "unknown", err ? err->code : 0L);
        }
    }
    if (drawable) mtl_drawable_release(drawable);
    mtl_cb_release(cb);
    s_fe = frame_encoding{};
    if (s_eng_dropped) {
        fprintf(stderr, "[rsx engine/metal] dropped %u record(s) (cap %d)\n", s_eng_dropped, (int)ENG_MAX_RECORDS);
        s_eng_dropped = 0;
    }
    s_eng_rec_count = 0;
    s_eng_full_count = 0;
    mark_all_changed();
    eng_stage_after_submit(serial, visible);
    eng_frame_forget_constants();
    eng_snap_pool_mark_used(serial);
    eng_collect_retired_objects();
}

// Every 120th present of an 8-bit colour target, with KESTRUNE_METAL_FRAME_DUMP.
void capture_frame(mtl_texture* t) {
    static const char* s_path = ps3_env_text("KESTRUNE_METAL_FRAME_DUMP");
    if (!s_path || !*s_path) return;
    if (++s_capture_count % 120 != 0) return;
    const mtl_pixel_format f = mtl_texture_format(t);
    const uint32_t w = mtl_texture_width(t), h = mtl_texture_height(t);
    if ((f != MTL_PF_RGBA8_UNORM && f != MTL_PF_BGRA8_UNORM) || w < 1 || h < 1 || w > 16384 || h > 16384) return;
    if (!s_bk.headless && s_bk.queue) {
        // Work still on the GPU finishes before the read.
        mtl_command_buffer* cb = mtl_queue_command_buffer(s_bk.queue);
        if (cb) {
            mtl_cb_commit(cb);
            mtl_cb_wait_until_completed(cb);
            mtl_cb_release(cb);
        }
    }
    std::vector<uint8_t> px((size_t)w * h * 4);
    if (!eng_texture_read(t, 0, 0, w, h, px.data(), w * 4)) return;
    FILE* out = fopen(s_path, "wb");
    if (!out) return;
    fprintf(out, "P6\n%zu %zu\n255\n", (size_t)w, (size_t)h);
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    const bool bgra = f == MTL_PF_BGRA8_UNORM;
    for (size_t i = 0; i < (size_t)w * h; i++) {
        rgb[3 * i + 0] = px[4 * i + (bgra ? 2 : 0)];
        rgb[3 * i + 1] = px[4 * i + 1];
        rgb[3 * i + 2] = px[4 * i + (bgra ? 0 : 2)];
    }
    fwrite(rgb.data(), 1, rgb.size(), out);
    fclose(out);
    fprintf(stderr, "[rsx engine/metal] captured frame %u to %s\n", s_capture_count, s_path);
}

void eng_present(void*, uint32_t handle) {
    mtl_texture* t = eng_obj_tex(handle);
    encode_and_commit(t);
    if (t) capture_frame(t);
}

}  // namespace

eng_record* eng_append(void) {
    if (s_eng_rec_count >= ENG_MAX_RECORDS) {
        s_eng_dropped++;
        return nullptr;
    }
    s_eng_rec_count++;
    eng_record* r = &s_eng_rec[s_eng_full_count++];
    memset(r, 0, sizeof *r);
    return r;
}

void eng_submit_and_wait(void*, uint32_t reason) {
    s_ft_flush_reason = reason;
    encode_and_commit(nullptr);
}

void eng_frame_forget_constants(void) {
    s_eng_last_vs_cb_bytes = s_eng_last_vs_cb_serial = s_vs_cover_pipeline = 0;
    s_eng_last_ps_cb_bytes = 0;
}

void eng_flush_for_space(void) {
    // The pending constants live in the space the flush empties: keep their
    // bytes and stage them again in the fresh space.
    std::vector<uint8_t> vs, fs;
    if (s_eng_pending.vs_cb_bytes && s_eng_stage)
        vs.assign(s_eng_stage + s_eng_pending.vs_cb_offset,
                  s_eng_stage + s_eng_pending.vs_cb_offset + s_eng_pending.vs_cb_bytes);
    if (s_eng_pending.ps_cb_bytes && s_eng_stage)
        fs.assign(s_eng_stage + s_eng_pending.ps_cb_offset,
                  s_eng_stage + s_eng_pending.ps_cb_offset + s_eng_pending.ps_cb_bytes);
    // The vertex constants are staged again with the slots they were cut to.
    const eng_vs_reads cover = s_vs_cover;
    const uint32_t cover_pipeline = s_vs_cover_pipeline, serial = s_eng_last_vs_cb_serial;
    eng_submit_and_wait(nullptr, ENG_SUBMIT_FLUSH);
    s_space_flushes++;
    if (!vs.empty()) stage_vs_copy(vs.data(), (uint32_t)vs.size(), cover, cover_pipeline, serial);
    if (!fs.empty()) eng_bind_ps_constants(nullptr, fs.data(), (uint32_t)fs.size());
}

void eng_frame_shutdown(void) {
    // Presented frames still on the GPU finish first.
    for (int k = 0; k < 3; k++) s_inflight.acquire();
    for (int k = 0; k < 3; k++) s_inflight.release();
    drop_frame_encoding();
    {
        // The first present after the next start has no interval before it.
        std::lock_guard<std::mutex> lk(s_ios_perf_mu);
        s_ios_last_present_t = 0;
    }
    for (mtl_pipeline*& p : s_blit_pso) {
        mtl_pipeline_release(p);
        p = nullptr;
    }
    mtl_texture_release(s_eng_shared_depth);
    s_eng_shared_depth = nullptr;
    s_eng_rec_count = 0;
    s_eng_full_count = 0;
    s_eng_dropped = 0;
    eng_frame_forget_constants();
    reset_pending();
    s_vs_uncovered = false;
    s_bound_units = s_bound_vertex_units = 0;
    s_unit_tex_serial = 0;
    mark_all_changed();
    for (int32_t& u : s_unit_slot) u = -2;
}

const eng_record* eng_pending_record(void) { return &s_eng_pending; }

uint32_t eng_present_frames(void) { return s_ios_present_frames.load(std::memory_order_relaxed); }
uint32_t eng_clear_argb(void) { return s_clear_argb; }

uint32_t eng_present_intervals(double* out, uint32_t cap, uint32_t* total) {
    std::lock_guard<std::mutex> lk(s_ios_perf_mu);
    const uint32_t n = s_ios_perf_n;
    const uint32_t have = n < 120 ? n : 120;
    const uint32_t take = have < cap ? have : cap;
    for (uint32_t k = 0; k < take; k++) out[k] = s_ios_perf_ms[(n - take + k) % 120];
    if (total) *total = n;
    return take;
}

void eng_get_stats(eng_stats* o) {
    *o = eng_stats{};
    o->passes = s_ft_passes;
    o->resolves = s_ft_resolves;
    o->copies = s_ft_copies;
    o->flush_reason = s_ft_flush_reason;
    o->records = s_eng_rec_count;
    o->stage_used = s_eng_stage_used;
    o->visible_frames = s_visible_frames;
    o->encoding_failed = s_eng_encoding_failed;
    o->checked_completed = s_eng_checked_completed;
    o->pipelines = eng_metal_pipeline_count();
    o->functions = eng_metal_function_count();
    eng_objects_stats(&o->samplers, &o->views);
}

const rsx_engine_backend s_engine_backend = {
    nullptr,
    eng_init,
    eng_shutdown,
    eng_submit_and_wait,
    eng_texture_create,
    eng_texture_upload,
    eng_obj_release,
    eng_color_target_create,
    eng_obj_release,
    nullptr,  // surface_upload: the draw engine keeps guest-written pixels itself
    eng_surface_view,
    eng_depth_target_create,
    eng_obj_release,
    eng_depth_snapshot,
    eng_pipeline_create,
    eng_pipeline_release,
    eng_bind_targets,
    eng_bind_pipeline,
    eng_bind_vs_constants,
    eng_bind_ps_constants,
    eng_bind_textures,
    eng_bind_vertex_textures,
    eng_set_viewport,
    eng_set_scissor,
    eng_set_stencil_ref,
    nullptr,  // set_depth_bounds
    eng_draw,
    eng_clear_color,
    eng_clear_depth_stencil,
    eng_present,
    eng_readback,
    eng_depth_readback,
    eng_color_snapshot,
    eng_texture_create_3d,
    eng_texture_upload_3d,
    eng_color_mip_snapshot,
    eng_surface_blit,
    eng_depth_pack24_blit,
    eng_stage_alloc,
    eng_draw_staged,
    eng_stencil_readback,
};
