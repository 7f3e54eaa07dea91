// The RSX 2D engines: the 2D surface (NV3062), the inline image (NV308A),
// the swizzled surface (NV309E) and the scaled image (NV3089), and the
// walker's bulk-copy helpers.
#include "runtime/hle/gcm/gcm_2d.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/hle/spurs/sync_lines.h"

namespace {

// Keeps the register writes of the 2D subchannels in unlocked statics and carries out the copies
// they describe in guest memory. gcm_2d_method stores the values; an inline-image word goes to
// memory at once, while writing the scaled image's input point starts a blit from whatever the
// other registers hold by then, so it has to come last. blit_now unpacks those registers and picks
// a route: swizzled texture, GPU engine, whole rows, scaled rows or single pixels. The CPU routes
// resolve offsets through span_ea and leave out a range it refuses.
constexpr uint32_t DMA_MAIN = 0xFEED0001u;
constexpr uint32_t ONE = 0x100000u;  // 1.0 in 12.20
// Bounds the visible width the scaled-rows path accepts and sizes the column tables of
// swizzle_blit; a wider swizzled blit still works but computes its columns texel by texel.
constexpr uint32_t SCALED_ROWS_MAX = 2048;

// 2D surface and inline image.
struct surface_regs {
    // The pitch word holds the destination pitch in its upper half. The point word holds x in the
    // lower half and y in the upper half.
    uint32_t dma, format, pitch, offset, point;
};
// Swizzled surface.
struct swizzle_regs {
    // The format word holds log2 of the width in bits 16 to 23 and log2 of the height in bits 24
    // to 31. `bound` and `subch` are not registers: they record which subchannel last wrote 0x300
    // here.
    uint32_t format, offset, bound, subch;
};
// Scaled image.
struct scaled_regs {
    // Point and size words pack x or width in the lower half and y or height in the upper half. ds
    // and dt are 12.20 steps per output pixel, in_point holds two 12.4 coordinates, and the lower
    // half of in_format is the source pitch.
    uint32_t dma, format, op, clip_point, clip_size, out_point, out_size, ds, dt, in_size, in_format, in_offset,
        in_point;
};

surface_regs s_gcm2d;
swizzle_regs s_nv309e;
scaled_regs s_nv3089;
// Stops counting at 6, the value from which gcm_2d_inline_dest starts to give out addresses.
uint32_t s_inline_writes;
uint32_t s_blits;
uint64_t s_rows_copied, s_pixels_copied;

gcm_2d_paths s_paths;
bool s_paths_read;

// Returns a reference into the static, so a setter that goes through it triggers the environment
// read first; otherwise a later first read would overwrite the values it had set.
gcm_2d_paths& paths() {
    if (!s_paths_read) {
        s_paths = {ps3_env_i64("NV309E_BLIT", 1) != 0, ps3_env_i64("NV3089_ROWCOPY", 1) != 0,
                   ps3_env_i64("NV3089_SCALED_ROWS", 1) != 0};
        s_paths_read = true;
    }
    return s_paths;
}

// Every 128th blit: the gate file, when one is named, turns the
// scaled-rows path on while it exists and off while it does not.
void scaled_rows_gate() {
    static const char* const s_gate = ps3_env_text("NV3089_SCALED_ROWS_GATE");
    // The counter advances only when a gate file is named, and the old value is tested, so the
    // file is looked for at blits 1, 129, 257 and so on.
    if (!s_gate || !*s_gate || (s_blits++ & 127) != 0) return;
    struct stat st;
    const int on = stat(s_gate, &st) == 0;
    if (paths().scaled_rows != on) {
        paths().scaled_rows = on;
        fprintf(stderr, "[NV3089 rows] enabled=%d\n", on);
    }
}

// The guest address of [off, off + len) in main memory (is_main) or local
// memory, when the whole range resolves contiguously and, widened to whole
// words, passes the bulk-RAM rule; 0 otherwise.
uint32_t span_ea(bool is_main, uint64_t off, uint64_t len) {
    // Offsets arrive as 64-bit sums of base, row and column, so a range running past 4 GiB is
    // refused here and not wrapped by the casts below.
    if (!len || off + len > 0x100000000ull) return 0;
    const uint32_t loc = is_main ? 0 : 1;
    const uint32_t ea = cellGcmResolveLocated(loc, (uint32_t)off);
    if (!ea) return 0;
    const uint64_t last = (uint64_t)ea + len - 1;
    // Contiguity is judged from the two ends: the last byte has to resolve to exactly ea + len -
    // 1.
    if (last > 0xFFFFFFFFull || cellGcmResolveLocated(loc, (uint32_t)(off + len - 1)) != last) return 0;
    // gcm_bulk_ram wants a word-aligned start, so the range is widened for the test while the
    // unwidened ea is returned. For ea 0x20002 and 3 bytes, last is 0x20004, lo is 0x20000, hi is
    // 0x20008, and 8 bytes are tested.
    const uint32_t lo = ea & ~3u;
    const uint64_t hi = (last + 4) & ~3ull;
    return gcm_bulk_ram(lo, (uint32_t)(hi - lo)) ? ea : 0;
}

// True while the range g_ww_lo to g_ww_hi is non-empty; blit_now then passes over the scaled rows
// and stores pixel by pixel.
bool ww_set() { return g_ww_lo < g_ww_hi; }
// A relaxed snapshot that can change right after it is read, which is why scaled_row asks again
// once it holds the lock line.
bool resv_stores() { return __atomic_load_n(&g_resv_store_active, __ATOMIC_RELAXED) >= 1; }

// Bytes per pixel of a scaled-image colour format; 0 when unsupported.
uint32_t source_bpp(uint32_t fmt) {
    switch (fmt) {
        case 3:
        case 13: return 4;
        case 7: return 2;
        case 8: return 1;
        default: return 0;
    }
}
// Format 4 takes 2 bytes and format 1 takes one; other values count as 4 bytes, so unlike
// source_bpp this has no answer for an unsupported format.
uint32_t dest_bpp(uint32_t fmt) { return fmt == 4 ? 2 : fmt == 1 ? 1 : 4; }

// One pixel under the guest store protocol, bytes unchanged.
void store_pixel(uint32_t dst, const uint8_t* src, uint32_t bpp) {
    // The guest store takes a value in host order and swaps it on the way out, so the swap here
    // cancels that one and the bytes arrive as they were. memcpy is used because the source need
    // not be aligned for the host.
    if (bpp == 4) {
        uint32_t v;
        memcpy(&v, src, 4);
        vm_hle_write32(dst, vm_bswap32(v));
    } else if (bpp == 2) {
        uint16_t v;
        memcpy(&v, src, 2);
        vm_hle_write16(dst, vm_bswap16(v));
    } else {
        vm_hle_write8(dst, *src);
    }
}

// One axis's part of a swizzle index: its first `n` bits spread to every
// other bit from bit `odd` (the column takes the even bits, the row the odd
// ones), the rest of v, on the longer axis, directly above the 2n
// interleaved bits.
uint32_t swizzle_part(uint32_t v, uint32_t n, bool longer, uint32_t odd) {
    // For v = 5, n = 1 on the longer axis with odd = 0, bit 0 stays at bit 0 and the remaining
    // value 2 moves up by 2 bits, giving 9. In an 8x2 texture, row 1 adds bit 1, so column 5 of
    // that row lands at index 11.
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; i++) r |= ((v >> i) & 1u) << (2 * i + odd);
    if (longer) r |= (v >> n) << (2 * n);
    return r;
}

// A blit unpacked from the registers. u and v are 12.4 source coordinates; shifting them left by
// 16 gives them the 20 fraction bits of ds and dt, so a source position is ((u << 16) + m * ds) >>
// 20.
struct blit {
    bool src_main, dst_main;
    uint32_t src_off, src_pitch, dst_off, dst_pitch;
    uint32_t u, v, ds, dt, x0, y0, w, h;
    uint64_t cx0, cy0, cx1, cy1;  // clip window; the ends all ones when open
};

// The GPU path and the coherence calls; only while the engine is on.
bool engine_offer(const blit& b) {
    // The engine gets the fields by position, so the order of these 18 words is a contract with
    // gcm_engine_blit. The clip ends fit in 32 bits: they are at most 0x1FFFE, or all ones when
    // open.
    const uint32_t a[18] = {b.src_main,        b.src_off,         b.src_pitch, b.u,  b.v,  b.ds,
                            b.dt,              b.dst_main,        b.dst_off,   b.dst_pitch, b.x0, b.y0,
                            b.w,               b.h,               (uint32_t)b.cx0, (uint32_t)b.cy0,
                            (uint32_t)b.cx1, (uint32_t)b.cy1};
    return gcm_engine_blit(a) != 0;
}

// Reports the rectangle of 4-byte source pixels the blit samples, from the first to the last
// scaled column and row. With u = 0, a width of 640 and a step of 2.0, the last column is 1278 and
// the rectangle is 1279 pixels wide. Callers ensure that w and h are not zero.
void engine_read_source(const blit& b) {
    const uint64_t c0 = (b.u >> 4) & 0xFFF, r0 = b.v >> 4;
    const uint64_t c1 = ((uint64_t)(b.w - 1) * b.ds + ((uint64_t)b.u << 16)) >> 20;
    const uint64_t r1 = ((uint64_t)(b.h - 1) * b.dt + ((uint64_t)b.v << 16)) >> 20;
    if (c1 < c0 || r1 < r0) return;
    gcm_engine_guest_read(b.src_main, (uint32_t)(b.src_off + r0 * b.src_pitch + c0 * 4), b.src_pitch,
                          (uint32_t)(c1 - c0 + 1), (uint32_t)(r1 - r0 + 1));
}

// Intersects the output rectangle with the clip window and reports the result in 4-byte pixels; an
// empty intersection reports nothing.
void engine_wrote_dest(const blit& b) {
    const uint64_t l = b.cx0 > b.x0 ? b.cx0 : b.x0, t = b.cy0 > b.y0 ? b.cy0 : b.y0;
    const uint64_t r = (uint64_t)b.x0 + b.w < b.cx1 ? (uint64_t)b.x0 + b.w : b.cx1;
    const uint64_t bt = (uint64_t)b.y0 + b.h < b.cy1 ? (uint64_t)b.y0 + b.h : b.cy1;
    if (r <= l || bt <= t) return;
    gcm_engine_guest_wrote(b.dst_main, (uint32_t)(b.dst_off + t * b.dst_pitch + l * 4), b.dst_pitch,
                           (uint32_t)(r - l), (uint32_t)(bt - t));
}

// The swizzled destination: every output texel to its swizzle index.
void swizzle_blit(const blit& b, uint32_t lw, uint32_t lh) {
    // n is the number of index bits both axes have, the log2 of the shorter side; bits beyond it
    // belong to the longer axis alone.
    const uint32_t n = lw < lh ? lw : lh;
    // The swizzled surface is resolved in local memory whatever its dma says, and the whole
    // texture must resolve, since swizzled rows are scattered over its full extent.
    const uint32_t dst = span_ea(false, s_nv309e.offset, 4ull * b.w * b.h);
    if (!dst) return;
    // Static because of their size; they are refilled per blit, which relies on blits not running
    // at the same time.
    static uint32_t s_cols[SCALED_ROWS_MAX], s_src_cols[SCALED_ROWS_MAX];
    const bool table = b.w <= SCALED_ROWS_MAX;
    if (table)
        for (uint32_t m = 0; m < b.w; m++) {
            s_cols[m] = swizzle_part(m, n, lw > lh, 0);
            s_src_cols[m] = (uint32_t)((((uint64_t)b.u << 16) + (uint64_t)m * b.ds) >> 20);
        }
    uint8_t* d = vm_host_range(dst, 4ull * b.w * b.h);
    for (uint32_t l = 0; l < b.h; l++) {
        const uint64_t row = (((uint64_t)b.v << 16) + (uint64_t)l * b.dt) >> 20;
        const uint64_t c_first = (((uint64_t)b.u << 16)) >> 20;
        const uint64_t c_last = (((uint64_t)b.u << 16) + (uint64_t)(b.w - 1) * b.ds) >> 20;
        // Resolves just the source run this row samples. When it does not resolve, the row is left
        // out and its texels keep their old contents.
        const uint32_t src = span_ea(b.src_main, b.src_off + row * b.src_pitch + c_first * 4, (c_last - c_first + 1) * 4);
        if (!src) continue;
        const uint8_t* s = vm_host_range(src, (c_last - c_first + 1) * 4);
        const uint32_t rpart = swizzle_part(l, n, lh > lw, 1);
        for (uint32_t m = 0; m < b.w; m++) {
            const uint32_t col = table ? s_src_cols[m]
                                       : (uint32_t)((((uint64_t)b.u << 16) + (uint64_t)m * b.ds) >> 20);
            // The column part and the row part occupy different bits, so OR joins them into one
            // index.
            const uint32_t idx = (table ? s_cols[m] : swizzle_part(m, n, lw > lh, 0)) | rpart;
            memcpy(d + 4ull * idx, s + 4ull * (col - c_first), 4);
        }
    }
    // One stamp covers the whole texture after the last row, because its rows are not contiguous
    // ranges that could be stamped one by one.
    ps3_guest_stamp(dst, 4ull * b.w * b.h);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4))
        fprintf(stderr, "[RSX sync] nv309e src=%08x(p%u) -> dst=%08x %ux%u\n", b.src_off, b.src_pitch,
                s_nv309e.offset, b.w, b.h);
}

// Scaled rows: one row's visible pixels as words, the source advancing 1 or
// 2 pixels per destination pixel. False when a PPU reservation store became
// active under the lock line: the row is then left to the per-pixel path.
bool scaled_row(uint32_t dst, uint32_t src, uint32_t count, uint32_t step) {
    uint8_t* d = vm_host_range(dst, 4ull * count);
    // The range ends with the last pixel read: 4 pixels at step 2 need 7 source pixels, not 8, so
    // nothing beyond the checked source run is touched.
    const uint8_t* s = vm_host_range(src, 4ull * ((count - 1) * step + 1));
    auto copy = [&] {
        for (uint32_t i = 0; i < count; i++) memcpy(d + 4ull * i, s + 4ull * i * step, 4);
    };
    auto notify = [&] {
        // Reservations are kept per 128-byte line, so the walk starts at the line containing dst,
        // even when dst lies in its middle.
        for (uint64_t line = dst & ~127ull; line < (uint64_t)dst + 4ull * count; line += 128)
            if (spu_coh_is_reserved((uint32_t)line)) spu_coh_notify_write((uint32_t)line);
    };
    // With a reserved line in the range, copy and notification happen under one hold of the lock
    // line.
    if (sync_lines_reserved(dst, 4ull * count)) {
        spu_lockline_lock();
        // This second look comes before a byte is written, so on false the caller can do the whole
        // row again pixel by pixel.
        if (resv_stores()) {
            spu_lockline_unlock();
            return false;
        }
        copy();
        notify();
        spu_lockline_unlock();
    } else {
        copy();
        // A line may have become reserved during the unlocked copy. The data is already in place,
        // so only the notification is made up for under the lock.
        if (sync_lines_reserved(dst, 4ull * count)) {
            spu_lockline_lock();
            notify();
            spu_lockline_unlock();
        }
    }
    ps3_guest_stamp(dst, 4ull * count);
    s_rows_copied++;
    s_pixels_copied += count;
    return true;
}

// ---- diagnostics ----------------------------------------------------------------

// The blit diagnostics, read once: NV3089_DBG (blits to log), NV3089_GATE
// (a file whose presence logs every blit), NV3089_FULL and PERF_BLIT.
struct blit_switches {
    uint64_t dbg;
    const char* gate;
    bool full, perf, any;
};

const blit_switches& blit_sw() {
    static const blit_switches s = [] {
        blit_switches b{};
        b.dbg = ps3_env_u64("NV3089_DBG", 0);
        b.gate = ps3_env_text("NV3089_GATE");
        // An empty name counts as no gate, so gate_open is not called with an empty path.
        if (b.gate && !*b.gate) b.gate = nullptr;
        b.full = PS3_SWITCH("NV3089_FULL");
        b.perf = PS3_SWITCH_MODE("PERF_BLIT", PS3_SWITCH_NONZERO);
        // One flag for the hot path: blit_now tests this alone before it calls the cold logging
        // function.
        b.any = b.dbg || b.gate || b.full || b.perf;
        return b;
    }();
    return s;
}

// NV3089_GATE: the file is looked for at the first blit and every 64th after.
bool gate_open() {
    static uint32_t s_checks;
    static bool s_open;
    if ((s_checks++ & 63) == 0) {
        struct stat st;
        s_open = stat(blit_sw().gate, &st) == 0;
    }
    return s_open;
}

// Runs before the blit is carried out, so it also logs blits that are skipped afterwards for their
// colour format, and the source bytes it counts are those from before the copy.
[[gnu::cold]] void blit_lines(const blit& b, uint32_t fmt, bool swizzled) {
    const blit_switches& sw = blit_sw();
    const scaled_regs& r = s_nv3089;
    static ps3_cap s_dbg;
    if (sw.dbg && ps3_cap_first(&s_dbg, sw.dbg)) {
        if (swizzled)
            fprintf(stderr, "[NV3089] swizzled %ux%u fmt=0x%X src=0x%08X -> NV309E dst=0x%08X%c", b.w, b.h, fmt,
                    b.src_off, s_nv309e.offset, '\n');
        else
            fprintf(stderr, "[NV3089] %ux%u fmt=0x%X src=0x%08X(pitch %u) -> dst=0x%08X(pitch %u) at %u,%u\n", b.w,
                    b.h, fmt, b.src_off, b.src_pitch, b.dst_off, b.dst_pitch, b.x0, b.y0);
    }
    if (sw.gate && gate_open())
        fprintf(stderr,
                "[NV3089G] fmt=0x%X out=%ux%u at %u,%u in=%ux%u uv=0x%08X ds=0x%X dt=0x%X src=0x%08X/%u "
                "dst=0x%08X/%u swz=%d%c",
                fmt, b.w, b.h, b.x0, b.y0, r.in_size & 0xFFFF, r.in_size >> 16, r.in_point, b.ds, b.dt, b.src_off,
                b.src_pitch, swizzled ? s_nv309e.offset : b.dst_off, b.dst_pitch, swizzled ? 1 : 0, '\n');
    static ps3_cap s_full;
    if (sw.full && b.dst_off >= 0x0DF60000u && b.dst_off <= 0x0DF6FFFFu && ps3_cap_first(&s_full, 6)) {
        // The source bytes the blit samples: one pixel of 4 bytes per
        // output pixel, at the scaled row and column.
        uint64_t sampled = 0, nonzero = 0;
        for (uint32_t l = 0; l < b.h; l++) {
            const uint64_t row = (((uint64_t)b.v << 16) + (uint64_t)l * b.dt) >> 20;
            for (uint32_t m = 0; m < b.w; m++) {
                const uint64_t col = (((uint64_t)b.u << 16) + (uint64_t)m * b.ds) >> 20;
                // Resolves each sampled pixel on its own, so an unmapped one is left out of both
                // counts and does not spoil the rest of the row.
                const uint32_t ea = span_ea(b.src_main, b.src_off + row * b.src_pitch + col * 4, 4);
                const uint8_t* p = ea ? vm_host_range(ea, 4) : nullptr;
                if (!p) continue;
                sampled += 4;
                for (int k = 0; k < 4; k++) nonzero += p[k] != 0;
            }
        }
        fprintf(stderr,
                "[BLITFULL] dma=0x%X fmt=0x%X op=0x%X clip=0x%08X size=0x%08X out=0x%08X size=0x%08X ds=0x%X "
                "dt=0x%X in_size=0x%08X in_format=0x%08X in_offset=0x%08X in_point=0x%08X dst_dma=0x%X "
                "dst_fmt=0x%X dst_pitch=0x%08X dst=0x%08X nonzero=%llu/%llu\n",
                r.dma, r.format, r.op, r.clip_point, r.clip_size, r.out_point, r.out_size, r.ds, r.dt, r.in_size,
                r.in_format, r.in_offset, r.in_point, s_gcm2d.dma, s_gcm2d.format, s_gcm2d.pitch, s_gcm2d.offset,
                (unsigned long long)nonzero, (unsigned long long)sampled);
    }
}

// PERF_BLIT's counters since the last line.
struct blit_perf {
    // window_ns is 0 while no window is open. The *_at fields hold the running totals at the
    // window's start, and the line prints the differences.
    uint64_t window_ns, total_ns, scaled_ns;
    uint32_t calls, scaled_calls, flips_at;
    uint64_t rows_at, pixels_at;
};
blit_perf s_perf;
uint64_t (*s_perf_clock)(void) = ps3_mono_ns;

// The window is checked when a blit ends, so it closes with the first blit finishing 2 seconds or
// more after the start and can be much longer when blits are rare. wall_ms gives its real length.
[[gnu::cold]] void perf_note(uint64_t start, bool scaled) {
    const uint64_t now = s_perf_clock();
    blit_perf& p = s_perf;
    if (!p.window_ns) {
        p.window_ns = start;
        p.flips_at = cellGcm_flip_request_count();
        p.rows_at = s_rows_copied;
        p.pixels_at = s_pixels_copied;
    }
    p.total_ns += now - start;
    p.calls++;
    if (scaled) {
        p.scaled_ns += now - start;
        p.scaled_calls++;
    }
    if (now - p.window_ns < 2000000000ull) return;
    const uint32_t flips = cellGcm_flip_request_count();
    fprintf(stderr,
            "[BLIT perf] wall_ms=%.3f total_ms=%.3f scaled_ms=%.3f calls=%u scaled_calls=%u flips=%u rows=%llu "
            "pixels=%llu\n",
            (double)(now - p.window_ns) / 1e6, (double)p.total_ns / 1e6, (double)p.scaled_ns / 1e6, p.calls,
            p.scaled_calls, flips - p.flips_at, (unsigned long long)(s_rows_copied - p.rows_at),
            (unsigned long long)(s_pixels_copied - p.pixels_at));
    // The next window begins at this instant with fresh baselines, so no call is counted twice.
    p = blit_perf{now, 0, 0, 0, 0, flips, s_rows_copied, s_pixels_copied};
}

// GCM2D_DST: each new destination offset of the 2D surface, 48 at most.
[[gnu::cold]] void dst_line(uint32_t offset) {
    static uint32_t s_seen[48];
    static uint32_t s_count;
    for (uint32_t i = 0; i < s_count; i++)
        if (s_seen[i] == offset) return;
    // Once 48 offsets are known, further new ones are dropped without a line.
    if (s_count == 48) return;
    s_seen[s_count++] = offset;
    fprintf(stderr, "[GCM2DST] NV3062 dst set -> 0x%08X (pitch %u, fmt 0x%X)%c", offset, s_gcm2d.pitch >> 16,
            s_gcm2d.format, '\n');
}

// GCM2D_TRACE: the first use of each subchannel and method, and after
// 400,000 methods the subchannels used with their counts of methods.
[[gnu::cold, gnu::noinline]] void trace_method(uint32_t subch, uint32_t method, uint32_t value) {
    static uint64_t s_seen[8][2048 / 64];
    static uint32_t s_methods[8];
    static uint64_t s_total;
    // The method index selects one bit in the subchannel's bitmap: method 0x40C gives k = 259,
    // which is bit 3 of word 4.
    const uint32_t sc = subch & 7, k = (method >> 2) & 2047;
    if (!(s_seen[sc][k / 64] >> (k % 64) & 1)) {
        s_seen[sc][k / 64] |= 1ull << (k % 64);
        fprintf(stderr, "[GCM2D-TRACE] subch=%u method=0x%04X (first, data=0x%08X)%c", subch, method, value, '\n');
    }
    s_methods[sc]++;
    // The equality makes the summary appear once, at the 400,000th method; the first-use lines
    // continue after it.
    if (++s_total != 400000) return;
    fprintf(stderr, "[GCM2D-TRACE] --- subchannels used: ");
    for (uint32_t i = 0; i < 8; i++)
        if (s_methods[i]) fprintf(stderr, "%u(%u methods) ", i, s_methods[i]);
    fprintf(stderr, "---%c", '\n');
}

void blit_now(void);

}  // namespace

// ---- the methods --------------------------------------------------------------

void gcm_2d_method(uint32_t subch, uint32_t method, uint32_t value) {
    static const bool s_trace = PS3_SWITCH_MODE("GCM2D_TRACE", PS3_SWITCH_NONZERO);
    if (__builtin_expect(s_trace, 0)) trace_method(subch, method, value);
    switch (subch) {
        case 2:
        case 3:
            switch (method) {
                case 0x184:
                // Both methods set the same field, so the later write decides which memory the 2D
                // surface and the inline image use.
                case 0x188: s_gcm2d.dma = value; break;
                case 0x300: s_gcm2d.format = value; break;
                case 0x304: s_gcm2d.pitch = value; break;
                case 0x30C: {
                    s_gcm2d.offset = value;
                    static const bool s_dst = PS3_SWITCH("GCM2D_DST");
                    if (__builtin_expect(s_dst, 0)) dst_line(value);
                    break;
                }
                default: break;
            }
            return;
        case 4:
        case 5:
            if (method == 0x300) {
                s_nv309e.format = value;
                // Two classes share these subchannels and both use 0x304. Writing 0x300 marks this
                // subchannel as the swizzled surface.
                s_nv309e.bound = 1;
                s_nv309e.subch = subch;
            } else if (method == 0x304) {
                // On the marked subchannel the value is the texture's offset, elsewhere it is the
                // inline image's point. The order matters: a 0x304 sent before its 0x300 is taken
                // as a point.
                if (s_nv309e.bound && s_nv309e.subch == subch) s_nv309e.offset = value;
                else s_gcm2d.point = value;
            } else if (method >= 0x400 && method <= 0x7FC) {
                // Base plus row times pitch plus column times 4, with the method choosing the
                // column. For point 0x00020003, a pitch of 256 and method 0x408 this is the base
                // plus 2 * 256 + (3 + 2) * 4 = 532.
                const uint64_t off = (uint64_t)s_gcm2d.offset + (uint64_t)(s_gcm2d.point >> 16) * (s_gcm2d.pitch >> 16) +
                                     ((uint64_t)(s_gcm2d.point & 0xFFFF) + (method - 0x400) / 4) * 4;
                const uint32_t ea = span_ea(s_gcm2d.dma == DMA_MAIN, off, 4);
                static ps3_cap s_cap;
                if (ps3_cap_first(&s_cap, 6))
                    fprintf(stderr, "[GCM2D] inline write dst=0x%08X (off=0x%X dma=0x%X pt=%u,%u pitch=%u) = 0x%08X\n",
                            ea, s_gcm2d.offset, s_gcm2d.dma, s_gcm2d.point & 0xFFFF, s_gcm2d.point >> 16,
                            s_gcm2d.pitch >> 16, value);
                if (s_inline_writes < 6) s_inline_writes++;
                // A word whose destination does not resolve is dropped, though it has been counted
                // above.
                if (ea) vm_write32(ea, value);
            }
            return;
        case 6:
        case 7:
            switch (method) {
                case 0x184: s_nv3089.dma = value; break;
                case 0x300: s_nv3089.format = value; break;
                case 0x304: s_nv3089.op = value; break;
                case 0x308: s_nv3089.clip_point = value; break;
                case 0x30C: s_nv3089.clip_size = value; break;
                case 0x310: s_nv3089.out_point = value; break;
                case 0x314: s_nv3089.out_size = value; break;
                case 0x318: s_nv3089.ds = value; break;
                case 0x31C: s_nv3089.dt = value; break;
                case 0x400: s_nv3089.in_size = value; break;
                case 0x404: s_nv3089.in_format = value; break;
                case 0x408: s_nv3089.in_offset = value; break;
                case 0x40C:
                    s_nv3089.in_point = value;
                    // The blit uses the registers as they stand now; a value written after the
                    // input point takes effect with the next blit.
                    nv3089_blit();
                    break;
                default: break;
            }
            return;
        case 0:
        case 1: {
            // Only GCM_SUBCH1_2D sends a 3D subchannel here: none of its
            // methods is a 2D one.
            static const uint64_t s_lines = ps3_env_u64("GCM2D_DBG", 8);
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, s_lines))
                fprintf(stderr, "[GCM2D-UNH] subch %u method 0x%04X data=0x%08X\n", subch, method, value);
            return;
        }
        default: return;
    }
}

uint32_t gcm_2d_inline_dest(uint32_t method, uint32_t bytes) {
    if (s_inline_writes < 6 || method < 0x400 || method > 0x7FC || !bytes) return 0;
    // Has to give the same address as the inline-image case of gcm_2d_method, since the walker
    // copies a whole run there in place of sending its words one by one.
    const uint64_t off = (uint64_t)s_gcm2d.offset + (uint64_t)(s_gcm2d.point >> 16) * (s_gcm2d.pitch >> 16) +
                         ((uint64_t)(s_gcm2d.point & 0xFFFF) + (method - 0x400) / 4) * 4;
    return span_ea(s_gcm2d.dma == DMA_MAIN, off, bytes);
}

// ---- the scaled image ------------------------------------------------------------

void nv3089_blit(void) {
    // Without PERF_BLIT the clock is not read at all. With it, the time covers the whole of
    // blit_now, including blits that return early.
    if (__builtin_expect(!blit_sw().perf, 1)) return blit_now();
    const uint64_t start = s_perf_clock();
    blit_now();
    perf_note(start, s_nv3089.ds != ONE || s_nv3089.dt != ONE);
}

void gcm_2d_set_perf_clock(uint64_t (*now_ns)(void)) {
    // Dropping the counters also closes the open window, so times from the old clock are not
    // subtracted from times of the new one.
    s_perf = blit_perf{};
    s_perf_clock = now_ns ? now_ns : ps3_mono_ns;
}

namespace {

void blit_now(void) {
    const scaled_regs& r = s_nv3089;
    blit b;
    b.w = r.out_size & 0xFFFF;
    b.h = r.out_size >> 16;
    b.src_pitch = r.in_format & 0xFFFF;
    b.dst_pitch = s_gcm2d.pitch >> 16;
    // An empty output or a zero pitch ends the blit before the gate counts it. The later w - 1 and
    // h - 1 also depend on this test, as they would wrap for zero.
    if (!b.w || !b.h || !b.src_pitch || !b.dst_pitch) return;
    scaled_rows_gate();
    b.src_main = r.dma == DMA_MAIN;
    b.dst_main = s_gcm2d.dma == DMA_MAIN;
    b.src_off = r.in_offset;
    b.dst_off = s_gcm2d.offset;
    b.u = r.in_point & 0xFFFF;
    b.v = r.in_point >> 16;
    b.ds = r.ds;
    b.dt = r.dt;
    b.x0 = r.out_point & 0xFFFF;
    b.y0 = r.out_point >> 16;
    b.cx0 = r.clip_point & 0xFFFF;
    b.cy0 = r.clip_point >> 16;
    const uint32_t cw = r.clip_size & 0xFFFF, ch = r.clip_size >> 16;
    // A clip size of 0 leaves that axis open. Clip x 16 with width 64 gives the window 16 up to,
    // but not including, 80.
    b.cx1 = cw ? b.cx0 + cw : 0xFFFFFFFFull;
    b.cy1 = ch ? b.cy0 + ch : 0xFFFFFFFFull;
    const uint32_t fmt = r.format & 0xFF;
    const bool engine = gcm_engine_enabled() != 0;

    // The swizzled destination. Sizes of 2^16 or more can never equal a
    // 16-bit output size, so they are never formed.
    const uint32_t lw = (s_nv309e.format >> 16) & 0xFF, lh = s_nv309e.format >> 24;
    // The log2 bytes give the texture's size: format 0x09080000 means 256 wide and 512 high. The
    // swizzled route is taken only when the output has exactly that size; otherwise the blit goes
    // to the linear 2D surface.
    const bool swizzled = fmt == 3 && paths().swizzle && s_nv309e.bound && s_nv309e.offset && lw < 16 &&
                          lh < 16 && b.w == (1u << lw) && b.h == (1u << lh);
    if (__builtin_expect(blit_sw().any, 0)) blit_lines(b, fmt, swizzled);
    if (swizzled) {
        if (engine) engine_read_source(b);
        swizzle_blit(b, lw, lh);
        return;
    }

    const uint32_t sbpp = source_bpp(fmt);
    if (!sbpp) {
        fprintf(stderr, "[NV3089] SKIPPED fmt=0x%X  %ux%u  src=0x%08X(pitch %u,%s) -> dst=0x%08X(pitch %u,%s) at %u,%u%c",
                fmt, b.w, b.h, b.src_off, b.src_pitch, b.src_main ? "MAIN" : "LOCAL", b.dst_off, b.dst_pitch,
                b.dst_main ? "MAIN" : "LOCAL", b.x0, b.y0, '\n');
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 4)) fprintf(stderr, "[NV3089] unsupported colour format 0x%X, blit skipped\n", fmt);
        return;
    }
    const uint32_t dfmt = s_gcm2d.format;
    // Pixels are moved without conversion. When source and destination differ in pixel size, the
    // blit works in 4-byte units, both for addresses and for the data moved.
    const bool compatible = (dfmt == 4 && fmt == 7) || sbpp == dest_bpp(dfmt);
    const uint32_t bpp = compatible ? sbpp : 4;
    const bool wide = sbpp == 4 || !compatible;

    if (wide && engine) {
        // When the engine takes the blit there is nothing left for the CPU. Otherwise the source
        // rectangle is announced before the CPU reads it and the destination after it has been
        // written.
        if (engine_offer(b)) return;
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 8))
            fprintf(stderr, "[RSX sync] nv3089_fb src=%s:%08x(p%u) -> dst=%s:%08x(p%u) %ux%u step=%06x,%06x\n",
                    b.src_main ? "M" : "L", b.src_off, b.src_pitch, b.dst_main ? "M" : "L", b.dst_off, b.dst_pitch,
                    b.w, b.h, b.ds, b.dt);
        engine_read_source(b);
    }

    // The visible columns [first, end) of the output.
    const uint64_t first = b.cx0 > b.x0 ? b.cx0 - b.x0 : 0;
    // Columns are counted from the output's left edge. For x0 = 10, w = 100 and a clip from 20 to
    // 60, first is 10 and end is 50. A clip that ends left of x0 gives 0, where the subtraction
    // would wrap.
    const uint64_t end = b.cx1 < b.x0 ? 0 : (b.cx1 - b.x0 < b.w ? b.cx1 - b.x0 : b.w);
    if (first < end) {
        const uint64_t cols = end - first;
        const bool unscaled = b.ds == ONE && b.dt == ONE && paths().row_copy;
        // A whole step keeps the fraction of u constant from pixel to pixel, so source columns lie
        // exactly 1 or 2 apart and scaled_row can index them directly. The vertical step is free,
        // as the source row is worked out per line.
        const bool rows_ok = wide && paths().row_copy && paths().scaled_rows && (b.ds == ONE || b.ds == 2 * ONE) &&
                             cols <= SCALED_ROWS_MAX;
        for (uint32_t l = 0; l < b.h; l++) {
            const uint64_t y = (uint64_t)b.y0 + l;
            if (y < b.cy0 || y >= b.cy1) continue;
            const uint64_t dst_off = b.dst_off + y * b.dst_pitch + ((uint64_t)b.x0 + first) * bpp;
            const uint32_t dst = span_ea(b.dst_main, dst_off, cols * bpp);
            // Rows are resolved one by one, so a row outside memory is left out and the others are
            // still copied.
            if (!dst) continue;
            if (unscaled) {
                const uint64_t src_off =
                    b.src_off + ((uint64_t)(b.v >> 4) + l) * b.src_pitch + ((uint64_t)(b.u >> 4) + first) * bpp;
                // At 1.0 in both directions the fractions of u and v cannot change which pixel is
                // picked, so the visible part of the row is one contiguous copy.
                if (const uint32_t src = span_ea(b.src_main, src_off, cols * bpp))
                    gcm_row_copy(dst, src, (uint32_t)(cols * bpp));
                continue;
            }
            const uint64_t row = (((uint64_t)b.v << 16) + (uint64_t)l * b.dt) >> 20;
            const uint64_t c_first = (((uint64_t)b.u << 16) + first * b.ds) >> 20;
            const uint64_t c_last = (((uint64_t)b.u << 16) + (end - 1) * b.ds) >> 20;
            const uint32_t src =
                span_ea(b.src_main, b.src_off + row * b.src_pitch + c_first * bpp, (c_last - c_first + 1) * bpp);
            if (!src) continue;
            // Both conditions are asked per row because they can change during a blit. A refused
            // row falls through to the pixel loop, which stores under the guest store protocol.
            if (rows_ok && !resv_stores() && !ww_set() &&
                scaled_row(dst, src, (uint32_t)cols, b.ds == ONE ? 1 : 2))
                continue;
            const uint8_t* s = vm_host_range(src, (c_last - c_first + 1) * bpp);
            for (uint64_t m = first; m < end; m++) {
                const uint64_t col = (((uint64_t)b.u << 16) + m * b.ds) >> 20;
                store_pixel(dst + (uint32_t)((m - first) * bpp), s + (col - c_first) * bpp, bpp);
            }
            ps3_guest_stamp(dst, cols * bpp);
        }
    }

    if (wide && engine) engine_wrote_dest(b);
}

}  // namespace

gcm_2d_paths gcm_2d_get_paths(void) { return paths(); }
// Going through paths() makes the environment read happen first, so it cannot undo these values
// later.
void gcm_2d_set_paths(const gcm_2d_paths* p) {
    paths() = *p;
}

uint64_t gcm_2d_scaled_rows(void) { return s_rows_copied; }
uint64_t gcm_2d_scaled_pixels(void) { return s_pixels_copied; }

// ---- the walker's helpers -------------------------------------------------------

void gcm_row_copy(uint32_t dst, uint32_t src, uint32_t len) {
    if (!len) return;
    uint8_t* d = vm_host_range(dst, len);
    const uint8_t* s = vm_host_range(src, len);
    // Either range lying outside guest memory drops the whole copy; there is no partial copy.
    if (!d || !s) return;
    // With no SPU reservation armed anywhere no line can be reserved: one
    // load instead of one per line.
    if (__builtin_expect(__atomic_load_n(&s_coh_armed, __ATOMIC_RELAXED) == 0, 1)) memmove(d, s, len);
    else sync_lines_store(d, dst, s, len);
    ps3_guest_stamp(dst, len);
}

int gcm_bulk_ram(uint32_t ea, uint32_t len) {
    const uint64_t end = (uint64_t)ea + len;
    // The end is computed in 64 bits so that a range near the top of the address space cannot wrap
    // and pass.
    if (ea < 0x10000 || (ea & 3) || end > 0xE0000000ull) return 0;
    // A ppu_vm_size of 0 sets no bound here.
    if (ppu_vm_size && end > ppu_vm_size) return 0;
    const uint64_t ctrl = (uint64_t)ppu_hle_inject_base + 0x2000;
    // The range must end at or before the control page or begin at or after its end; one that ends
    // exactly at the page's first byte passes.
    return end <= ctrl || ea >= ctrl + 0x1000 ? 1 : 0;
}
