// The D00.ARC portrait bridge and the seven cellFs overrides.
#include "title/d00_fs_bridge.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/fs/cellFs.h"
#include "runtime/hle/fs/romfs.h"
#include "title/d00_index.h"
#include "title/d00_overlay.h"
#include "title/par_patch.h"

namespace telvoro {

// The one bridge, filled by init() before the overrides are registered and used by the read and
// asynchronous read overrides.
PortraitArcBridge g_portrait_fs;

namespace {

// Index entries outside 256 bytes to 2 MiB are not taken as portraits, which also bounds the
// buffer load() allocates for each.
constexpr uint32_t k_entry_min = 256, k_entry_max = 0x200000;
constexpr uint64_t k_index_cap = 0x4000000;
constexpr uint32_t k_stat_size = 52, k_mode_file = 0x81B6, k_block = 512;
constexpr uint32_t k_aio_read_nid = 0xC1C507E7;
// 16 characters; portrait_entry_name() relies on that length.
constexpr std::string_view k_prefix = "texture/telvoro/";

// OTHER has to be 0, because the descriptor table starts zeroed and an untracked descriptor must
// go to the standard calls.
enum : uint8_t { KIND_OTHER = 0, KIND_BIN = 1, KIND_ARC = 2 };

// Guards the two arrays below, which are indexed by descriptor.
std::mutex g_d00_fd_mtx;
uint8_t g_d00_fd_kind[FS_MAX_FD];
// For data served from the overlay this is the only position there is, since the standard
// descriptor does not move. For archive reads from the file it is a copy of the standard position.
uint64_t g_d00_fd_pos[FS_MAX_FD];

// Ids for the asynchronous reads completed here, counted up from 0x40000000.
std::atomic<uint32_t> s_virtual_aio_id{0x40000000};

// The standard rows the overrides pass calls to.
struct standard_rows {
    ps3_hle_ctx_fn open, close, read, lseek, stat, fstat, aio_read;
};
// Filled in ppu_fs_register() before the overrides are installed, since each of them may call
// through it.
standard_rows s_std;

// Sign-extends the 32-bit code into the 64-bit register, so 0x80010002 becomes 0xFFFFFFFF80010002.
void set_result(ppu_context* ctx, uint32_t code) { ctx->gpr[3] = (uint64_t)(int64_t)(int32_t)code; }
uint32_t result_of(const ppu_context* ctx) { return (uint32_t)ctx->gpr[3]; }

void out32(uint64_t ea, uint64_t v) {
    if (ea) vm_write32(ea, v);
}
void out64(uint64_t ea, uint64_t v) {
    if (ea) vm_write64(ea, v);
}

// Reads a 4-byte or 8-byte field and yields 0 when it is not in guest memory, so a bad request
// address gives zero fields and no access.
uint64_t field(uint64_t ea, int size) {
    if (!vm_host_range(ea, (uint64_t)size)) return 0;
    return size == 4 ? vm_read32(ea) : vm_read64(ea);
}

// The count of a destination range that lies inside guest memory.
uint64_t cut_to_guest(uint64_t dst, uint64_t want) {
    // Comparing with the room left avoids overflow in dst + want. With 16 bytes left before the
    // limit, a request for 64 is cut to 16.
    const uint64_t end = vm_limit();
    if (!vm_base || dst >= end) return 0;
    return want < end - dst ? want : end - dst;
}

// Copies up to `want` bytes of src from `pos` to the guest at `dst`.
uint64_t serve(const uint8_t* src, uint64_t src_size, uint64_t pos, uint64_t dst, uint64_t want) {
    // This test comes first because src_size - pos would wrap otherwise. At 90 in a source of 100
    // bytes, a request for 64 gives 10, and the next one gives 0.
    if (pos >= src_size) return 0;
    uint64_t n = cut_to_guest(dst, std::min(want, src_size - pos));
    uint8_t* p = n ? vm_host_range(dst, n) : nullptr;
    if (!p) return 0;
    // The pages are touched before the copy and the range is stamped after it, once the new bytes
    // are in place.
    cellFs_touch_pages(p, n);
    memcpy(p, src + pos, n);
    ps3_guest_stamp((uint32_t)dst, n);
    return n;
}

// The overlay's bytes for a descriptor of `kind` at archive or index position q.
uint64_t serve_overlay(uint8_t kind, uint64_t q, uint64_t dst, uint64_t want) {
    const D00Overlay& ov = g_d00_overlay;
    if (kind == KIND_BIN) return serve(ov.index.data(), ov.index.size(), q, dst, want);
    if (q < kD00WindowBase) return 0;
    // Payload k fills the start of slot k. A read stops at the payload's end and does not run on
    // into the next slot. Taking q modulo the slot size is right only while the window's base is a
    // multiple of that size.
    const uint64_t k = (q - kD00WindowBase) / kD00SlotSize;
    if (k >= ov.count) return 0;
    const std::vector<uint8_t>& payload = ov.payloads[k];
    return serve(payload.data(), payload.size(), q % kD00SlotSize, dst, want);
}

// Fetches both values under one lock, so they belong together. Callers must have checked fd
// against FS_MAX_FD.
void fd_get(uint64_t fd, uint8_t* kind, uint64_t* pos) {
    std::lock_guard<std::mutex> hold(g_d00_fd_mtx);
    *kind = g_d00_fd_kind[fd];
    *pos = g_d00_fd_pos[fd];
}

void fd_set_pos(uint64_t fd, uint64_t pos) {
    std::lock_guard<std::mutex> hold(g_d00_fd_mtx);
    g_d00_fd_pos[fd] = pos;
}

// Also used to forget a descriptor on close, by setting KIND_OTHER.
void fd_track(uint64_t fd, uint8_t kind) {
    std::lock_guard<std::mutex> hold(g_d00_fd_mtx);
    g_d00_fd_kind[fd] = kind;
    g_d00_fd_pos[fd] = 0;
}

// What the descriptor reads: its host file or its data in the game image.
bool arc_source(uint64_t fd, ArcSource* out) {
    if (FILE* f = g_files[fd]) {
        out->host_fd = fileno(f);
        return true;
    }
    // A negative host_fd tells the reader to use the image offset and size, which are set only in
    // this case.
    out->host_fd = -1;
    return cellFs_fd_image(fd, &out->image_offset, &out->image_size);
}

// The standard position after a standard call, kept as the descriptor's.
void follow_position(uint64_t fd) {
    uint64_t at = 0;
    if (cellFs_fd_position(fd, &at)) fd_set_pos(fd, at);
}

// The record is 52 bytes: three words, three 8-byte fields from 12, the size at 36 and the block
// size at 44.
void write_stat(uint64_t rec, uint64_t size) {
    if (!vm_host_range(rec, k_stat_size)) return;
    vm_write32(rec, k_mode_file);
    vm_write32(rec + 4, 0);
    vm_write32(rec + 8, 0);
    for (uint32_t at : {12u, 20u, 28u}) vm_write64(rec + at, 0);
    vm_write64(rec + 36, size);
    vm_write64(rec + 44, k_block);
}

// Raises a stat record's size to the end of the window.
void raise_stat_size(uint64_t rec) {
    if (!vm_host_range(rec + 36, 8)) return;
    // The size is only ever raised, so a file that already reaches past the window keeps its own.
    if (vm_read64(rec + 36) < g_d00_overlay.end_offset) vm_write64(rec + 36, g_d00_overlay.end_offset);
}

// Saturates so that a range near the top of the 64-bit space keeps its end above its start.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void d00_cellFsOpen(ppu_context* ctx) {
    char path[1024];
    // The path and the result pointer are read before the standard call, which puts its result
    // into register 3.
    cellFs_guest_path(ctx->gpr[3], path);
    const uint64_t out = ctx->gpr[5];
    s_std.open(ctx);
    if (result_of(ctx) != CELL_OK || !out) return;
    const int kind = classify_d00_path(path);
    if (kind == KIND_OTHER || !vm_host_range(out, 4)) return;
    const uint64_t fd = vm_read32(out);
    if (fd < FS_MAX_FD) fd_track(fd, (uint8_t)kind);
}

void d00_cellFsClose(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3];
    // Forgotten before the standard close: once the number is free another open may take it, and
    // clearing it later would wipe that file's kind.
    if (fd < FS_MAX_FD) fd_track(fd, KIND_OTHER);
    s_std.close(ctx);
}

void d00_cellFsRead(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3], dst = ctx->gpr[4], want = ctx->gpr[5], count_out = ctx->gpr[6];
    if (fd >= FS_MAX_FD) return s_std.read(ctx);
    uint8_t kind;
    uint64_t p;
    fd_get(fd, &kind, &p);
    const bool active = g_d00_overlay.active;
    // Covers archive reads that come from the file: those below the window, or all of them when
    // the overlay is off.
    if (kind == KIND_ARC && (!active || p < kD00WindowBase)) {
        // The bytes the standard read delivers start where the descriptor
        // stands now, whatever moved it; they are the ones patched.
        uint64_t before = 0, after = 0;
        ArcSource source;
        const bool known = cellFs_fd_position(fd, &before) && arc_source(fd, &source);
        // Ready portrait entries come from memory, the rest from the file:
        // each byte is copied once.
        if (known && g_portrait_fs.enabled) {
            const uint64_t n = cut_to_guest(dst, want);
            uint8_t* d = n ? vm_host_range(dst, n) : nullptr;
            size_t got = 0;
            if (d) {
                cellFs_touch_pages(d, n);
                // True means the bridge has filled the buffer itself, perhaps short. False means
                // it wrote nothing and the standard read below is used.
                if (g_portrait_fs.read_patched(source, before, d, (size_t)n, &got)) {
                    if (got) ps3_guest_stamp((uint32_t)dst, got);
                    // The bridge reads by offset and leaves the descriptor where it was, so the
                    // standard seek is called with an absolute position just after the bytes
                    // served. This overwrites the argument registers, which is why they were
                    // copied at the top.
                    ctx->gpr[3] = fd, ctx->gpr[4] = before + got, ctx->gpr[5] = 0, ctx->gpr[6] = 0;
                    s_std.lseek(ctx);
                    out64(count_out, got);
                    follow_position(fd);
                    return set_result(ctx, CELL_OK);
                }
            }
        }
        s_std.read(ctx);
        if (result_of(ctx) != CELL_OK) return;
        // How far the descriptor moved tells how many bytes arrived. That is then limited by the
        // guest range and, if given, by the reported count, so only delivered bytes are patched.
        if (known && cellFs_fd_position(fd, &after) && after > before) {
            uint64_t got = std::min(after - before, cut_to_guest(dst, want));
            if (count_out && vm_host_range(count_out, 8)) got = std::min(got, vm_read64(count_out));
            uint8_t* d = got ? vm_host_range(dst, got) : nullptr;
            // The buffer is stamped again only if portrait bytes replaced some that the standard
            // read had delivered.
            if (d && g_portrait_fs.apply_slice(before, d, (size_t)got)) ps3_guest_stamp((uint32_t)dst, got);
        }
        follow_position(fd);
        return;
    }
    if (active && (kind == KIND_BIN || kind == KIND_ARC)) {
        const uint64_t n = serve_overlay(kind, p, dst, want);
        // The standard descriptor is left alone. At the end of the data n is 0, and the call still
        // succeeds with a count of 0.
        fd_set_pos(fd, p + n);
        out64(count_out, n);
        return set_result(ctx, CELL_OK);
    }
    s_std.read(ctx);
}

void d00_cellFsLseek(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3], out = ctx->gpr[6];
    const int64_t off = (int64_t)ctx->gpr[4];
    const uint32_t origin = (uint32_t)ctx->gpr[5];
    if (fd >= FS_MAX_FD) return s_std.lseek(ctx);
    uint8_t kind;
    uint64_t p;
    fd_get(fd, &kind, &p);
    const D00Overlay& ov = g_d00_overlay;
    if (kind == KIND_ARC) {
        const int64_t base = origin == 2 ? (int64_t)ov.end_offset : origin == 1 ? (int64_t)p : 0;
        int64_t target = 0;
        // An overflowing sum is pinned to 0 or INT64_MAX by the offset's sign, and a negative
        // target becomes 0.
        if (__builtin_add_overflow(off, base, &target)) target = off < 0 ? 0 : INT64_MAX;
        if (target < 0) target = 0;
        if (ov.active && (uint64_t)target >= kD00WindowBase) {
            fd_set_pos(fd, (uint64_t)target);
            out64(out, (uint64_t)target);
            return set_result(ctx, CELL_OK);
        }
        // While the position is inside the window, the standard descriptor still stands where the
        // last file access left it. A relative seek back out is therefore turned into an absolute
        // one: from base + 100, moving by -200 becomes a seek to base - 100.
        if (ov.active && origin != 0 && p >= kD00WindowBase) {
            ctx->gpr[4] = (uint64_t)target;
            ctx->gpr[5] = 0;
        }
        s_std.lseek(ctx);
        if (result_of(ctx) == CELL_OK) follow_position(fd);
        return;
    }
    if (kind == KIND_BIN && ov.active) {
        const int64_t base = origin == 1 ? (int64_t)p : origin == 2 ? (int64_t)ov.index.size() : 0;
        int64_t at = 0;
        if (__builtin_add_overflow(off, base, &at)) at = off < 0 ? 0 : INT64_MAX;
        if (at < 0) at = 0;
        // A position past the end of the index is accepted; reads from there return 0 bytes.
        fd_set_pos(fd, (uint64_t)at);
        out64(out, (uint64_t)at);
        return set_result(ctx, CELL_OK);
    }
    s_std.lseek(ctx);
}

// Shared by stat and fstat. The index is answered wholly from the overlay without asking the
// standard call, while the archive gets the standard record with its size raised to cover the
// window.
void stat_common(ppu_context* ctx, int kind, ps3_hle_ctx_fn standard) {
    const uint64_t rec = ctx->gpr[4];
    const bool active = g_d00_overlay.active;
    if (kind == KIND_BIN && active) {
        if (rec) write_stat(rec, g_d00_overlay.index.size());
        return set_result(ctx, CELL_OK);
    }
    standard(ctx);
    if (kind == KIND_ARC && active && result_of(ctx) == CELL_OK && rec) raise_stat_size(rec);
}

void d00_cellFsStat(ppu_context* ctx) {
    char path[1024];
    cellFs_guest_path(ctx->gpr[3], path);
    stat_common(ctx, classify_d00_path(path), s_std.stat);
}

void d00_cellFsFstat(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3];
    if (fd >= FS_MAX_FD) return s_std.fstat(ctx);
    uint8_t kind;
    uint64_t p;
    fd_get(fd, &kind, &p);
    stat_common(ctx, kind, s_std.fstat);
}

// Whether [off, off + size) meets a portrait entry.
bool meets_portrait(uint64_t off, uint64_t size) {
    const PortraitArcBridge& b = g_portrait_fs;
    if (!b.enabled || size == 0) return false;
    const uint64_t end = add_sat(off, size);
    // Ranges are half-open, so one that ends where an entry starts does not meet it. The overall
    // bounds spare most other requests the scan.
    if (off >= b.hi || end <= b.lo) return false;
    for (const PortraitArcEntry& e : b.entries)
        if (e.offset < end && e.offset + e.size > off) return true;
    return false;
}

// Handles the request at once, before returning. Requests that meet neither the overlay nor a
// portrait entry go to the standard call unchanged.
void d00_cellFsAioRead(ppu_context* ctx) {
    const uint64_t req = ctx->gpr[3], id_out = ctx->gpr[4], cb = ctx->gpr[5];
    const uint64_t fd = field(req, 4), off = field(req + 8, 8), dst = field(req + 16, 4), size = field(req + 24, 8);
    uint8_t kind = KIND_OTHER;
    uint64_t p = 0;
    if (fd < FS_MAX_FD) fd_get(fd, &kind, &p);
    const bool active = g_d00_overlay.active;
    const bool overlay_req =
        fd < FS_MAX_FD && active && (kind == KIND_BIN || (kind == KIND_ARC && off >= kD00WindowBase));
    const bool portrait_req = !overlay_req && fd < FS_MAX_FD && kind == KIND_ARC && meets_portrait(off, size);
    if (!overlay_req && !portrait_req) return s_std.aio_read(ctx);
    const uint32_t id = s_virtual_aio_id.fetch_add(1);
    out32(id_out, id);
    uint32_t error = CELL_OK;
    uint64_t got = 0;
    if (overlay_req) {
        got = serve_overlay(kind, off, dst, size);
    } else if (ArcSource source; arc_source(fd, &source)) {
        const uint64_t n = cut_to_guest(dst, size);
        if (uint8_t* d = n ? vm_host_range(dst, n) : nullptr) {
            cellFs_touch_pages(d, n);
            if (FILE* f = g_files[fd]) {
                flockfile(f);
                // The read borrows the shared FILE, so its position is saved and put back under
                // the file's lock. An asynchronous read must not move the descriptor.
                const off_t saved = ftello(f);
                if (fseeko(f, (off_t)off, SEEK_SET) == 0) got = fread(d, 1, n, f);
                if (saved >= 0) fseeko(f, saved, SEEK_SET);
                funlockfile(f);
            } else {
                const int64_t k = telvoro_ios_romfs_pread(source.image_offset, source.image_size, off, d, n);
                got = k > 0 ? (uint64_t)k : 0;
            }
            if (got) {
                // The result can be ignored, because the whole range is stamped next whether or
                // not an entry was replaced.
                g_portrait_fs.apply_slice(off, d, (size_t)got);
                ps3_guest_stamp((uint32_t)dst, got);
            }
        }
    } else {
        // The call itself still succeeds; the failure reaches the guest through the callback's
        // error argument.
        error = CELL_EFSSPECIFIC;
    }
    set_result(ctx, CELL_OK);
    if (cb && g_ps3_guest_caller) g_ps3_guest_caller((uint32_t)cb, req, error, id, got, 0, 0, 0, 0);
    // Set again because the guest callback may have changed register 3.
    set_result(ctx, CELL_OK);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool portrait_entry_name(std::string_view name) {
    // The lengths allow 16 + 2 + 4 = 22 characters, as in "texture/telvoro/07.bin", or three more
    // of any kind before the extension. Checking the size first keeps the index and the substr
    // within the name.
    return (name.size() == 25 || name.size() == 22) && name.substr(0, 16) == k_prefix && is_digit(name[16]) &&
           is_digit(name[17]) && name.substr(name.size() - 4) == ".bin";
}

}  // namespace

int classify_d00_path(const char* path) {
    if (!path) return KIND_OTHER;
    const char* last = path;
    // Both separators count, so "dir\D00.arc" is an archive, while a path that ends in a separator
    // leaves an empty name and is KIND_OTHER.
    for (const char* c = path; *c; c++)
        if (*c == '/' || *c == '\\') last = c + 1;
    if (strcasecmp(last, "d00.bin") == 0) return KIND_BIN;
    if (strcasecmp(last, "d00.arc") == 0) return KIND_ARC;
    return KIND_OTHER;
}

// Starts from a cleared state and sets enabled only at the very end, so each early return leaves
// the bridge off. No portrait data is read here: entries start in state 0 and load() fetches them
// on first use.
bool PortraitArcBridge::init(const char* root) {
    enabled = false;
    entries.clear();
    lo = UINT64_MAX;
    hi = 0;
    if (!root || !*root) return false;
    const D00File bin = resolve_d00_file(root, "D00.BIN");
    if (bin.empty()) return false;
    arc = bin.sibling("D00.ARC");
    if (arc.empty()) return false;
    load_portrait_patch_cache(root, cache);
    std::vector<uint8_t> index;
    if (!d00_detail::read_file_bytes(bin, index, k_index_cap)) return false;
    const D00Index ix = {index.data(), index.size()};
    if (index.size() < 36 || !d00_index_header_ok(ix) || !d00_index_holds(ix, true)) return false;
    const uint32_t n = d00_index_count(ix);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t size = d00_entry_size(ix, i);
        if (size < k_entry_min || size > k_entry_max) continue;
        if (!portrait_entry_name(d00_entry_name(ix, i))) continue;
        const uint64_t at = d00_entry_stored_offset(ix, i);
        entries.push_back({at, size, 0, {}});
        lo = std::min(lo, at);
        hi = std::max(hi, at + size);
    }
    // first_meeting() does a binary search by offset, and the loops stop at the first entry past
    // the range, so the order is required.
    std::sort(entries.begin(), entries.end(),
              [](const PortraitArcEntry& a, const PortraitArcEntry& b) { return a.offset < b.offset; });
    if (entries.empty()) return false;
    enabled = true;
    printf("[store] D00.ARC portrait patch bridge active (%zu texture/telvoro entries, %zu base species)\n",
           entries.size(), cache.species_count);
    fflush(stdout);
    return true;
}

// Finds the first entry that meets [p, end), or entries.end(). With entries at 100 to 200 and 300
// to 400, p = 150 steps back to the first, while p = 200 stays on the second if end is above 300.
std::vector<PortraitArcEntry>::iterator PortraitArcBridge::first_meeting(uint64_t p, uint64_t end) {
    if (p >= hi || end <= lo) return entries.end();
    // Entries do not overlap: the first one ending above p is the last one
    // starting at or below p, or the one after it.
    auto it = std::upper_bound(entries.begin(), entries.end(), p,
                               [](uint64_t v, const PortraitArcEntry& e) { return v < e.offset; });
    if (it != entries.begin() && std::prev(it)->offset + std::prev(it)->size > p) --it;
    if (it != entries.end() && it->offset >= end) return entries.end();
    return it;
}

void PortraitArcBridge::load(PortraitArcEntry& e) {
    // State 0 is not tried yet, 1 means use the file's bytes, 2 means data holds the patched
    // entry. A failed read or a patch that changed nothing gives 1 and is not tried again. The
    // caller must hold mtx.
    if (e.state != 0) return;
    std::vector<uint8_t> bytes(e.size);
    const std::unique_ptr<std::istream> f = arc.open();
    if (f) f->seekg((std::streamoff)e.offset);
    if (f && *f && f->read((char*)bytes.data(), e.size) &&
        patch_telvoro_portrait_par(bytes.data(), e.size, &cache) > 0) {
        e.data = std::move(bytes);
        e.state = 2;
    } else {
        e.state = 1;
    }
}

bool PortraitArcBridge::apply_slice(uint64_t p, uint8_t* dest, size_t len) {
    if (!dest || !enabled || len == 0) return false;
    const uint64_t end = add_sat(p, len);
    bool copied = false;
    std::lock_guard<std::mutex> hold(mtx);
    for (auto it = first_meeting(p, end); it != entries.end() && it->offset < end; ++it) {
        PortraitArcEntry& e = *it;
        load(e);
        if (e.state != 2) continue;
        const uint64_t from = std::max(p, e.offset), to = std::min(end, e.offset + e.size);
        if (from >= to) continue;
        // For an entry at 100 of size 300 and a slice of 200 bytes at 300, this copies 100 bytes
        // from offset 200 of the entry to the start of dest.
        memcpy(dest + (from - p), e.data.data() + (from - e.offset), to - from);
        copied = true;
    }
    return copied;
}

// Fills dest from patched entries and the file together. False means dest was not written and the
// caller must read in the ordinary way; true means the first *got bytes are valid, which may be
// fewer than len.
bool PortraitArcBridge::read_patched(const ArcSource& source, uint64_t p, uint8_t* dest, size_t len, size_t* got) {
    *got = 0;
    if (!dest || !enabled || len == 0) return false;
    const uint64_t end = add_sat(p, len);
    std::lock_guard<std::mutex> hold(mtx);
    auto first = first_meeting(p, end);
    bool any = false;
    // All entries in the range are loaded before anything is written, so that the answer false
    // leaves dest untouched.
    for (auto it = first; it != entries.end() && it->offset < end; ++it) {
        load(*it);
        any |= it->state == 2;
    }
    if (!any) return false;
    // Pieces between ready entries come from the file, at their offsets.
    auto from_file = [&](uint64_t a, uint64_t b) {
        // A read may return less than asked, so it goes on until the piece is full. The count is
        // updated each time and stays right if a later read fails.
        while (a < b) {
            const int64_t k = source.host_fd >= 0 ? (int64_t)pread(source.host_fd, dest + (a - p), b - a, (off_t)a)
                                                  : telvoro_ios_romfs_pread(source.image_offset, source.image_size,
                                                                            a, dest + (a - p), b - a);
            if (k <= 0) return false;
            a += (uint64_t)k;
            *got = a - p;
        }
        return true;
    };
    uint64_t at = p;
    for (auto it = first; it != entries.end() && it->offset < end; ++it) {
        // An entry that is not ready is passed over without moving `at`, so the next file piece
        // covers its bytes.
        if (it->state != 2) continue;
        const uint64_t from = std::max(p, it->offset), to = std::min(end, it->offset + it->size);
        // The bytes before the gap are already valid, so a failure here is reported as a short
        // read and not as false.
        if (!from_file(at, from)) return true;
        memcpy(dest + (from - p), it->data.data() + (from - it->offset), to - from);
        at = to;
        *got = at - p;
    }
    from_file(at, end);
    return true;
}

}  // namespace telvoro

// Has to run before ppu_fs_register(), which looks at the enabled flag to decide whether to
// install the overrides.
bool telvoro_install_portrait_d00_bridge(const char* vfs_root) { return telvoro::g_portrait_fs.init(vfs_root); }

void ppu_fs_register(void) {
    using namespace telvoro;
    // The standard handlers are looked up by name before an override is registered, so the table
    // is complete by the time one can run.
    s_std = {cellFs_standard_handler("cellFsOpen"),  cellFs_standard_handler("cellFsClose"),
             cellFs_standard_handler("cellFsRead"),  cellFs_standard_handler("cellFsLseek"),
             cellFs_standard_handler("cellFsStat"),  cellFs_standard_handler("cellFsFstat"),
             cellFs_standard_handler("cellFsAioRead")};
    // All seven go in together, since open, close and seek keep the kinds and positions that the
    // others depend on. With neither feature on, none of them is installed.
    if (g_d00_overlay.active || g_portrait_fs.enabled) {
        ps3_hle_register_ctx(ps3_compute_nid("cellFsOpen"), "cellFsOpen", d00_cellFsOpen);
        ps3_hle_register_ctx(ps3_compute_nid("cellFsClose"), "cellFsClose", d00_cellFsClose);
        ps3_hle_register_ctx(ps3_compute_nid("cellFsRead"), "cellFsRead", d00_cellFsRead);
        ps3_hle_register_ctx(ps3_compute_nid("cellFsLseek"), "cellFsLseek", d00_cellFsLseek);
        ps3_hle_register_ctx(ps3_compute_nid("cellFsStat"), "cellFsStat", d00_cellFsStat);
        ps3_hle_register_ctx(ps3_compute_nid("cellFsFstat"), "cellFsFstat", d00_cellFsFstat);
        ps3_hle_register_ctx(k_aio_read_nid, "cellFsAioRead", d00_cellFsAioRead);
    }
    ppu_fs_register_upstream();
}
