/*
 * Keeps guest memory and the engine's surfaces in step by comparing write stamps. A surface or
 * depth buffer carries a generation, and the stale tests ask whether the guest pages behind it
 * hold a later stamp. On a guest read, surface pixels are copied back to memory; after a guest
 * write, memory is uploaded into the surface; a blit copies between surfaces on the GPU where it
 * can. These three entry points do nothing until eng_coherence_start supplies the backend, and the
 * first two share one row buffer that eng_coherence_stop frees.
 */
#include "runtime/rsx/rsx_draw_coherence.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_surface.h"
#include "runtime/rsx/rsx_engine_backend.h"
#include "runtime/rsx/rsx_texture.h"

namespace {

constexpr uint32_t ONE = 0x100000; // 1.0 in 12.20
constexpr uint64_t SPAN_MAX = 0x10000000;

// The row buffer only grows while the engine runs, and its contents matter only within one call.
struct coherence {
    const rsx_engine_backend* ops; // null while the engine is down
    uint8_t* rows;                 // shared by the read-back and the upload
    uint64_t cap;
};

coherence c;
int s_budget = -1; // RSX_ENGINE_COHERENCE_LOG, unread below 0
ps3_cap s_cap_alias, s_cap_sync, s_cap_blit;

// The atomic load never yields a half-written value if another thread is storing the stamp, but
// relaxed order says nothing about the memory the stamp describes.
uint64_t stamp(const uint64_t* s) { return __atomic_load_n(s, __ATOMIC_RELAXED); }

// Returns room for at least `bytes`, or null with the old buffer still owned by c. Old contents
// may be overwritten by the next user.
uint8_t* grow_rows(uint64_t bytes) {
    if (bytes > c.cap) {
        if (bytes > SIZE_MAX) return nullptr;
        void* m = realloc(c.rows, size_t(bytes));
        if (!m) return nullptr;
        c.rows = static_cast<uint8_t*>(m);
        c.cap = bytes;
    }
    return c.rows;
}

// The guest address of [offset, offset + len) of a location when the whole
// range maps contiguously into guest memory; 0 otherwise.
uint32_t guest_span(uint32_t main, uint64_t offset, uint64_t len) {
    if (!len || offset + len > 0x100000000ull) return 0;
    const uint32_t ea = cellGcmResolveLocated(!main, uint32_t(offset));
    // Both ends are resolved: with the first byte at 0x1000 and a length of 0x100, the last must
    // be at 0x10FF. Otherwise the range crosses into another mapping and one memcpy would reach
    // the wrong memory.
    if (!ea || cellGcmResolveLocated(!main, uint32_t(offset + len - 1)) != uint64_t(ea) + len - 1) return 0;
    // The address is returned rather than the host pointer because the read-back also needs it for
    // stamping.
    return vm_host_range(ea, len) ? ea : 0;
}

// Pixels whose first `lead` of `bpp` bytes are not all zero.
uint32_t non_zero(const uint8_t* p, uint64_t pixels, uint32_t bpp, uint32_t lead) {
    // Passing a `lead` shorter than `bpp` leaves the alpha bytes at the end of a pixel out of the
    // test.
    uint32_t n = 0;
    for (uint64_t i = 0; i < pixels; ++i, p += bpp) {
        uint32_t any = 0;
        for (uint32_t k = 0; k < lead; ++k) any |= p[k];
        n += any != 0;
    }
    return n;
}

// `k` read-back R, G, B, A pixels packed in place into the guest's narrow
// colour format, big-endian: R5G6B5 (3), X1R5G5B5 with the X bit 0 (1) or
// 1 (2), G8B8 (10), B8 (9).
void pack_narrow(uint8_t* p, uint32_t k, uint32_t guest_format) {
    // Scales 0..255 to 0..max with rounding: 128 with max 31 gives (3968 + 127) / 255 = 16, and
    // 255 gives 31.
    auto bits = [](uint8_t v, uint32_t max) { return (uint32_t(v) * max + 127) / 255; };
    for (uint32_t i = 0; i < k; ++i) {
        // Packing in place works front to back because output never overtakes input: pixel 3 is
        // read from byte 12 on and written at bytes 6 and 7. The channels are copied out first
        // since pixel 0 overwrites its own bytes.
        const uint8_t* q = p + 4 * uint64_t(i);
        const uint8_t r = q[0], g = q[1], b = q[2];
        if (guest_format == 9) {
            p[i] = b;
            continue;
        }
        uint32_t v = 0;
        if (guest_format == 3)
            v = bits(r, 31) << 11 | bits(g, 63) << 5 | bits(b, 31);
        else if (guest_format == 10)
            v = uint32_t(g) << 8 | b;
        else
            v = (guest_format == 2 ? 0x8000u : 0) | bits(r, 31) << 10 | bits(g, 31) << 5 | bits(b, 31);
        // High byte first: pure red in format 3 is 0xF800, stored as F8 00.
        p[2 * uint64_t(i)] = uint8_t(v >> 8);
        p[2 * uint64_t(i) + 1] = uint8_t(v);
    }
}

// The first drawn 24-bit depth buffer of that location and pitch whose rows
// contain the offset, when guest memory is not newer; its byte and row.
int depth_at(uint32_t main, uint32_t offset, uint32_t pitch, uint32_t* x_byte, uint32_t* row) {
    for (int i = 0;; ++i) {
        const eng_zdepth* z = eng_zdepth_rec(i);
        if (!z) return -1;
        // The pitch must not be 0, as it divides below; the blit rejects a zero source pitch
        // before it calls.
        if (!z->handle || !z->drawn || z->depth_format != 2 || z->location != main || z->pitch != pitch ||
            z->offset > offset)
            continue;
        const uint32_t d = offset - z->offset;
        // At pitch 0x1000 a distance of 0x2010 is row 2, byte 0x10. The byte must start a 4-byte
        // pixel and lie inside the width, not in the padding up to the pitch.
        if (d / pitch >= z->height || d % pitch % 4 || d % pitch >= uint64_t(z->width) * 4 || eng_depth_stale(z))
            continue;
        *x_byte = d % pitch;
        *row = d / pitch;
        return i;
    }
}

} // namespace

int eng_pages_dirty(uint32_t main, uint32_t offset, uint64_t length, uint64_t generation) {
    // What cannot be compared counts as dirty, here and for an address that does not resolve.
    if (!vm_base || !generation) return 1;
    const uint32_t ea = cellGcmResolveLocated(!main, offset);
    if (!ea || !length || uint64_t(ea) + length > 0x100000000ull) return 1;
    // The last byte is inclusive, so 0x1000 bytes at 0x1000 touch page 1 only and a write to page
    // 2 does not count.
    const uint64_t last = uint64_t(ea) + length - 1;
    const uint32_t first_page = ea >> 12, last_page = uint32_t(last >> 12);
    for (uint32_t p = first_page;; ++p) {
        // Only a strictly later stamp is newer; one equal to the generation is already accounted
        // for.
        if (stamp(&g_guest_page_gen[p]) > generation) {
            const bool vram = p >= VM_VRAM_FIRST_PAGE && p <= VM_VRAM_LAST_PAGE;
            // Outside local memory a page stamp is the finest there is. An inner page lies wholly
            // in the range, so any write to it counts; only edge pages can be shared with a
            // neighbour.
            if (!vram || (p != first_page && p != last_page)) return 1;
            // An edge page of local memory: only its lines inside the range count.
            const uint32_t l0 = p == first_page ? (ea >> 7) & 31 : 0;
            const uint32_t l1 = p == last_page ? uint32_t(last >> 7) & 31 : 31;
            for (uint32_t l = l0; l <= l1; ++l)
                if (stamp(vm_vram_line_stamp(p, l)) > generation) return 1;
        }
        if (p == last_page) break;
    }
    return 0;
}

int eng_target_stale(uint32_t main, uint32_t offset, uint32_t pitch, uint32_t row_bytes, uint32_t rows,
                     uint64_t generation) {
    // The default here is the reverse of eng_pages_dirty: with no size, generation or mapping the
    // target counts as fresh, and the host copy is kept.
    if (!row_bytes || !rows || !generation || !vm_base) return 0;
    if (!cellGcmResolveLocated(!main, offset)) return 0;
    // The last row adds only its own bytes: 3 rows of 100 at pitch 256 span 2 * 256 + 100 = 612,
    // so writes after it do not count. Pitch 0 means tightly packed rows.
    const uint64_t footprint = uint64_t(rows - 1) * (pitch ? pitch : row_bytes) + row_bytes;
    if (footprint < 0x100000000ull && !eng_pages_dirty(main, offset, footprint, generation)) return 0;
    if (ps3_cap_first(&s_cap_alias, 12))
        fprintf(stderr, "[RSX alias] guest newer %u:%08x pitch=%u row=%u h=%u\n", main, offset, pitch, row_bytes, rows);
    return 1;
}

int eng_color_stale(const eng_surface* e) {
    // A null record or a published portrait counts as fresh without a look at the stamps.
    if (!e || eng_portrait_published(e->handle)) return 0;
    return eng_target_stale(e->location, e->offset, e->pitch, eng_surface_guest_bpp(e) * e->width, e->height,
                            e->generation);
}

int eng_depth_stale(const eng_zdepth* z) {
    if (!z) return 0;
    // Only the part that was written is compared, limited to the buffer's size, so guest writes
    // beyond it do not make the depth stale. An empty part gives zero bytes and counts as fresh.
    const uint32_t w = z->written_width < z->width ? z->written_width : z->width;
    const uint32_t h = z->written_height < z->height ? z->written_height : z->height;
    return eng_target_stale(z->location, z->offset, z->pitch, w * (z->depth_format == 1 ? 2 : 4), h, z->generation);
}

void eng_textures_touch(uint32_t main, uint32_t offset, uint64_t length) {
    if (!length) return;
    eng_texture_cache_touch(main ? 1 : 0, offset, length);
}

// Each 1 returned spends one unit of the budget, so a setting of 3 allows three messages. A
// negative setting becomes 0, or the variable would be read again on every call.
int eng_coherence_log(void) {
    if (s_budget < 0) {
        const char* v = ps3_env_text("RSX_ENGINE_COHERENCE_LOG");
        s_budget = v ? atoi(v) : 0;
        if (s_budget < 0) s_budget = 0;
    }
    if (!s_budget) return 0;
    --s_budget;
    return 1;
}

void eng_coherence_start(const rsx_engine_backend* ops) { c.ops = ops; }

// Clearing the whole record also drops the backend pointer, which turns the entry points off.
void eng_coherence_stop(void) {
    free(c.rows);
    c = coherence{};
}

// Writes the surface pixels behind a guest rectangle back to guest memory. Rows are read into the
// shared buffer, converted there to the guest's byte order and format, then copied and stamped one
// by one.
void rsx_draw_engine_guest_read(uint32_t main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t rows) {
    const rsx_engine_backend* b = c.ops;
    if (!b || !rows || !width || !pitch || !b->readback) return;
    uint32_t e = 0, r = 0;
    // e and r are the byte within the row and the row at which the offset falls in the surface.
    eng_surface* s = eng_surface_rec(eng_surface_at(main ? 1 : 0, offset, pitch, &e, &r));
    if (!s) {
        if (eng_coherence_log())
            fprintf(stderr, "[rsx engine] guest_read %u:0x%08X %ux%u: no surface\n", main, offset, width, rows);
        return;
    }
    // Guest memory written after the surface is the newer copy.
    if (eng_color_stale(s)) return;
    // J bytes per pixel in guest memory; the target holds H per pixel.
    const uint32_t J = eng_surface_guest_bpp(s), H = eng_surface_bpp(s->format);
    const uint64_t span = uint64_t(J) * s->width - e;
    // The width counts 4-byte units whatever the surface's format, and the copy stops at the end
    // of the surface row.
    const uint64_t L = span < uint64_t(width) * 4 ? span : uint64_t(width) * 4;
    if (!L || L > SPAN_MAX) return;
    // The range may start inside a pixel. With J = 4, e = 6 and L = 8, lead is 2, x is 1 and K is
    // 13 / 4 = 3 pixels, enough for the 10 bytes from the start of pixel 1.
    const uint32_t lead = e % J, x = e / J;
    const uint32_t K = uint32_t((J + lead + L - 1) / J);
    const uint32_t n = rows < s->height - r ? rows : s->height - r;
    const uint32_t row_bytes = K * H;
    uint8_t* buf = grow_rows(uint64_t(row_bytes) * n);
    if (!buf) return;
    if (ps3_cap_first(&s_cap_sync, 12))
        fprintf(stderr, "[RSX sync] guest_read %u:%08x(p%u) %ux%u <- surf %08x %ux%u fmt=%u\n", main, offset, pitch,
                width, rows, s->offset, s->width, s->height, s->format);
    // Draws still queued have to finish first, or the read-back would miss them.
    if (b->submit_and_wait) b->submit_and_wait(b->user, ENG_SUBMIT_FLUSH);
    // A surface held at another host size goes through the scaled reader, which is asked for
    // guest-sized pixels. If that fails, guest memory is left untouched.
    if (!s->host_width || (s->host_width == s->width && s->host_height == s->height)) {
        b->readback(b->user, s->handle, x, r, K, n, buf, row_bytes);
    } else {
        const eng_readback_scaled_fn scaled = rsx_draw_engine_readback_scaled();
        if (!scaled || scaled(s->handle, s->host_width, s->host_height, s->width, s->height, x, r, K, n, buf,
                              row_bytes) != 0)
            return;
    }
    if (eng_coherence_log())
        fprintf(stderr, "[rsx engine] guest_read %u:0x%08X %ux%u <- surface 0x%08X (%u bpp) at %u,%u: %u non-zero pixels\n",
                main, offset, width, rows, s->offset, J, x, r, non_zero(buf, uint64_t(K) * n, H, H * 3 / 4));
    const bool rotate = s->format == ENG_FMT_RGBA8 && !rsx_texture_argb_is_rgba();
    bool written = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* p = buf + uint64_t(row_bytes) * i;
        // Packing shrinks the row to J bytes per pixel, the unit in which lead and L are measured.
        if (J < H) {
            pack_narrow(p, K, s->guest_format);
        } else if (rotate) {
            // R, G, B, A becomes A, R, G, B: 11 22 33 44 turns into 44 11 22 33.
            for (uint32_t k = 0; k < K; ++k, p += 4) {
                const uint8_t a = p[3];
                memmove(p + 1, p, 3);
                p[0] = a;
            }
        } else if (s->format == ENG_FMT_RGBA16F) {
            // Each pixel has four 16-bit channels, and each is swapped to the guest's big-endian
            // order.
            for (uint32_t k = 0; k < K * 4; ++k, p += 2) {
                const uint8_t lo = p[0];
                p[0] = p[1];
                p[1] = lo;
            }
        }
        // Rows are resolved separately, so only each row has to be contiguous. At the first that
        // is not, the copy ends and the rows already written stay.
        const uint32_t ea = guest_span(main, offset + uint64_t(pitch) * i, L);
        if (!ea) break;
        // The source is computed anew because the loops above have moved p.
        memcpy(vm_host_range(ea, L), buf + uint64_t(row_bytes) * i + lead, size_t(L));
        ps3_guest_stamp(ea, L);
        written = true;
    }
    // After the stamps: the surface stays fresh against its own copy.
    if (written) s->generation = vm_stamp_take();
}

void rsx_draw_engine_guest_wrote(uint32_t main, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t rows) {
    const rsx_engine_backend* b = c.ops;
    if (!b || !rows || !width || !pitch) return;
    // Comes before the surface lookup because cached textures over the range are affected even
    // when no surface lies there.
    eng_textures_touch(main, offset, uint64_t(pitch) * rows);
    uint32_t e = 0, r = 0;
    const eng_surface* s = b->surface_upload ? eng_surface_rec(eng_surface_at(main ? 1 : 0, offset, pitch, &e, &r))
                                             : nullptr;
    if (!s || s->format != ENG_FMT_RGBA8) {
        if (eng_coherence_log())
            fprintf(stderr, "[rsx engine] guest_wrote %u:0x%08X %ux%u: no A8R8G8B8 surface\n", main, offset, width,
                    rows);
        return;
    }
    const uint32_t x = e / 4;
    // The upload is clipped to the surface's right and bottom edges.
    const uint32_t w = s->width - x < width ? s->width - x : width;
    const uint32_t h = s->height - r < rows ? s->height - r : rows;
    uint8_t* buf = grow_rows(uint64_t(w) * 4 * h);
    if (!buf) return;
    const bool rotate = !rsx_texture_argb_is_rgba();
    for (uint32_t i = 0; i < h; ++i) {
        const uint32_t ea = guest_span(main, offset + uint64_t(pitch) * i, uint64_t(w) * 4);
        // Nothing has been uploaded yet, so one unmapped row drops the whole update instead of
        // leaving it half applied.
        if (!ea) return;
        uint8_t* p = buf + uint64_t(w) * 4 * i;
        memcpy(p, vm_host_range(ea, uint64_t(w) * 4), size_t(w) * 4);
        if (rotate)
            for (uint32_t k = 0; k < w; ++k, p += 4) {
                // The inverse of the read-back's rotation: 44 11 22 33 becomes 11 22 33 44.
                const uint8_t a = p[0];
                memmove(p, p + 1, 3);
                p[3] = a;
            }
    }
    if (eng_coherence_log())
        fprintf(stderr, "[rsx engine] guest_wrote %u:0x%08X %ux%u -> surface 0x%08X at %u,%u: %u non-zero pixels\n",
                main, offset, width, rows, s->offset, x, r, non_zero(buf, uint64_t(w) * h, 4, 3));
    b->surface_upload(b->user, s->handle, x, r, w, h, buf, w * 4);
}

// Tries a scaled copy on the GPU and returns 1 when it was done, 0 when the request does not fit.
// ds and dt are source steps per destination pixel, so 0x80000 is half a pixel and doubles the
// size; u and v are in sixteenths of a pixel. cx0 to cy1 clip the output rectangle.
int rsx_draw_engine_blit(uint32_t src_main, uint32_t src_off, uint32_t src_pitch, uint32_t u, uint32_t v,
                         uint32_t ds, uint32_t dt, uint32_t dst_main, uint32_t dst_off, uint32_t dst_pitch,
                         uint32_t out_x, uint32_t out_y, uint32_t out_w, uint32_t out_h, uint32_t cx0, uint32_t cy0,
                         uint32_t cx1, uint32_t cy1) {
    const rsx_engine_backend* b = c.ops;
    // Only destinations in local memory are handled.
    if (!b || !ds || !dt || !out_w || !out_h || !dst_pitch || !src_pitch || dst_main || !b->surface_blit) return 0;
    // 2. The visible destination rectangle.
    const uint64_t x0 = out_x > cx0 ? out_x : cx0, y0 = out_y > cy0 ? out_y : cy0;
    // The sum is made in 64 bits so it cannot wrap. Output from 10, 100 wide, clipped to 20..80
    // gives x0 = 20, x1 = 80 and W = 60.
    const uint64_t x1 = uint64_t(out_x) + out_w < cx1 ? uint64_t(out_x) + out_w : cx1;
    const uint64_t y1 = uint64_t(out_y) + out_h < cy1 ? uint64_t(out_y) + out_h : cy1;
    if (x1 <= x0 || y1 <= y0) return 0;
    const uint32_t W = uint32_t(x1 - x0), H = uint32_t(y1 - y0);
    // 3. The source: a drawn colour surface, else a drawn 24-bit depth buffer.
    uint32_t se = 0, sr = 0;
    eng_surface* src = eng_surface_rec(eng_surface_at(src_main ? 1 : 0, src_off, src_pitch, &se, &sr));
    // The GPU copies 4-byte pixels: a surface of a narrower guest format is
    // left to the CPU blit.
    if (src && (src->format != ENG_FMT_RGBA8 || eng_surface_guest_bpp(src) != 4 || !src->write_serial || se % 4 ||
                eng_color_stale(src)))
        src = nullptr;
    const eng_zdepth* z = nullptr;
    if (!src) {
        // The depth path needs its own backend function and runs only when the texture code keeps
        // ARGB distinct from RGBA.
        if (!b->depth_pack24_blit || rsx_texture_argb_is_rgba()) return 0;
        z = eng_zdepth_rec(depth_at(src_main ? 1 : 0, src_off, src_pitch, &se, &sr));
        if (!z) return 0;
    }
    const double src_w = src ? src->width : z->width, src_h = src ? src->height : z->height;
    // 4. The source rectangle in source pixels.
    const double sx = double(ds) / ONE, sy = double(dt) / ONE;
    // A non-zero u points at the centre of the first sample, so half a step is taken off to reach
    // its edge: u = 8 at scale 1 is 0.5 - 0.5 = 0. Pixels cut by the clip move the start by the
    // scaled distance. se is a multiple of 4 here, so its division is exact.
    const double s_start = u / 16.0 + sx * double(x0 - out_x) - (u ? sx / 2 : 0) + se / 4;
    const double t_start = v / 16.0 + sy * double(y0 - out_y) - (v ? sy / 2 : 0) + sr;
    // Up to half a pixel outside the source is tolerated and clamped by source_rect; anything
    // further is refused.
    if (s_start < -0.5 || t_start < -0.5 || s_start + sx * W > src_w + 0.5 || t_start + sy * H > src_h + 0.5)
        return 0;
    double s0 = 0, t0 = 0, s1 = 0, t1 = 0;
    // The clamped source rectangle of a destination W by H pixels wide.
    auto source_rect = [&](uint32_t width, uint32_t height) {
        s0 = s_start > 0 ? s_start : 0;
        t0 = t_start > 0 ? t_start : 0;
        s1 = s_start + sx * width < src_w ? s_start + sx * width : src_w;
        t1 = t_start + sy * height < src_h ? t_start + sy * height : src_h;
        return s1 > s0 && t1 > t0;
    };
    if (!source_rect(W, H)) return 0;
    // 5. The destination surface, made for a whole-surface blit to the origin.
    const uint64_t dst_addr = dst_off + 4 * x0 + uint64_t(dst_pitch) * y0;
    uint32_t de = 0, dr = 0;
    int di = dst_addr < 0x100000000ull ? eng_surface_at(0, uint32_t(dst_addr), dst_pitch, &de, &dr) : -1;
    if (di < 0) {
        // A new surface is made only for a blit to the origin of at least 64 by 64 pixels whose
        // pitch holds whole pixels and the full row.
        if (x0 || y0 || dst_pitch % 4 || dst_pitch < 4 * x1 || W < 64 || H < 64) return 0;
        uint32_t width = W;
        // A pitch well beyond the row sets the surface width, provided the source is used over its
        // full height: W = 1280 at pitch 8192 exceeds 5120 + 256 and gives 2048. A smaller excess
        // is taken as padding.
        if (dst_pitch > 4 * x1 + 256) {
            if (dst_pitch > 0x4003 || dst_pitch / 4 < W || t0 > 0.5 || t1 < src_h - 0.5) return 0;
            width = dst_pitch / 4;
        }
        di = eng_surface_get(0, dst_off, width, H, ENG_FMT_RGBA8, dst_pitch);
        if (di < 0) return 0;
        eng_surface_rec(di)->pitch = dst_pitch;
        de = dr = 0;
    }
    eng_surface* dst = eng_surface_rec(di);
    // 6. The position within it, clipped to it, in host pixels.
    if (dst->format != ENG_FMT_RGBA8 || eng_surface_guest_bpp(dst) != 4 || de % 4 || de / 4 >= dst->width ||
        dr >= dst->height)
        return 0;
    const uint32_t x = de / 4, y = dr;
    const uint32_t w = dst->width - x < W ? dst->width - x : W;
    const uint32_t h = dst->height - y < H ? dst->height - y : H;
    if (!w || !h) return 0;
    // Cut to the surface, the source shrinks with it and keeps the scale.
    if ((w < W || h < H) && !source_rect(w, h)) return 0;
    const uint32_t hw = dst->host_width ? dst->host_width : dst->width;
    const uint32_t hh = dst->host_height ? dst->host_height : dst->height;
    // Left and top round down, right and bottom round up, so partly covered host pixels are
    // included. At 1280 guest and 1920 host pixels, x = 1 and w = 2 span 1.5 to 4.5 and become 1
    // to 5.
    const uint32_t left = uint32_t(uint64_t(x) * hw / dst->width);
    const uint32_t right = uint32_t((uint64_t(x + w) * hw + dst->width - 1) / dst->width);
    const uint32_t top = uint32_t(uint64_t(y) * hh / dst->height);
    const uint32_t bottom = uint32_t((uint64_t(y + h) * hh + dst->height - 1) / dst->height);
    if (right <= left || bottom <= top) return 0;
    const uint32_t whole = left == 0 && top == 0 && right == hw && bottom == hh;
    // 7. Normalised source coordinates.
    const float l = float(s0 / src_w), t = float(t0 / src_h), rt = float(s1 / src_w), bt = float(t1 / src_h);
    // 8. The copy.
    uint32_t done = 0;
    if (src) {
        uint32_t from = src->handle, snapshot = 0;
        if (src == dst) {
            // A surface cannot be sampled while it is drawn into.
            snapshot = b->color_snapshot ? b->color_snapshot(b->user, src->handle) : 0;
            if (!snapshot) return 0;
            from = snapshot;
        }
        // Filtering is requested unless both steps are exactly 1.
        const uint32_t linear = ds == ONE && dt == ONE ? 0 : 1;
        done = b->surface_blit(b->user, from, dst->handle, left, top, right - left, bottom - top, linear, l, t, rt, bt,
                               whole);
        // The snapshot is released whether or not the blit succeeded.
        if (snapshot) b->texture_release(b->user, snapshot);
    } else {
        done = b->depth_pack24_blit(b->user, z->handle, dst->handle, left, top, right - left, bottom - top, whole, l, t,
                                    rt, bt);
    }
    // A failed copy must not mark the destination as written, or its old pixels would pass for
    // newer than guest memory.
    if (!done) return 0;
    // 9. The destination now holds GPU pixels that guest memory lacks.
    eng_surface_wrote(di, eng_next_write_serial(), vm_stamp_take());
    if (src) eng_publish_portrait(di);
    if (ps3_cap_first(&s_cap_blit, 8))
        fprintf(stderr, "[RSX blit] %s %08x -> %08x %ux%u (host %ux%u) @ %u,%u\n", src ? "rgba" : "z24->rgba", src_off,
                dst_off, w, h, right - left, bottom - top, left, top);
    return 1;
}
