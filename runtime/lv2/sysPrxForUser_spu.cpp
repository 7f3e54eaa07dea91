// The system library's SPU image import: turns an SPU ELF in guest memory
// into the guest's image record and its segment array, and tells the SPU
// runtime which image it came from.
#include <cstdio>
#include <mutex>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/lv2/lv2_syscalls.h"

// Turns the loadable program headers of an SPU ELF into 24-byte segment entries in a guest bump
// area, then fills the 16-byte image record that points at them. The guest call checks and logs
// its arguments and leaves the work to ps3_spu_image_build, which also notes image and source in a
// small table for later lookup. One mutex is held while the bump position, the table and these
// three globals are written.
uint32_t g_spu_image_src_ea = 0;
uint32_t g_spu_image_ls_start = 0;
uint32_t g_spu_image_span = 0;

namespace {

constexpr uint32_t k_seg_size = 24;
constexpr uint32_t k_seg_copy = 1;
constexpr uint32_t k_seg_fill = 2;
constexpr uint32_t k_elf_header_size = 52;
constexpr uint32_t k_sources = 32;

// A slot with image 0 is free; slots fill from the front and are freed together by the reset, so
// no gap appears between used ones.
struct image_source {
    uint32_t image;
    uint32_t src;
};

// Imports are rare and short; one at a time keeps two of them from writing
// the same segment array.
std::mutex s_import_lock;
uint32_t s_seg_bump = SPU_SEG_ARRAY_BASE;
image_source s_spu_img_src[k_sources];

uint16_t read_be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// A big-endian word of guest memory read without a report; 0 outside.
bool peek32(uint64_t ea, uint32_t* v) {
    uint32_t raw;
    // On failure *v keeps its old value, which is why callers preset their variables to 0.
    if (!vm_copy_from_guest(&raw, ea, 4)) return false;
    *v = vm_bswap32(raw);
    return true;
}

// Bytes +12 to +15 of the entry are not written. Fill entries pass 0 as src.
void write_segment(uint32_t at, uint32_t type, uint32_t ls, uint32_t size, uint32_t src) {
    vm_hle_write32(at + 0, type);
    vm_hle_write32(at + 4, ls);
    vm_hle_write32(at + 8, size);
    // Both +16 and +20: a reader of a 32-bit address at +16 and a reader of
    // the low half of a 64-bit field at +16 see the same value.
    vm_hle_write32(at + 16, src);
    vm_hle_write32(at + 20, src);
}

// A repeated import into the same image record replaces its slot instead of taking a second one.
// The caller holds s_import_lock.
void record_source(uint32_t image, uint32_t src) {
    for (image_source& e : s_spu_img_src) {
        if (e.image == image || e.image == 0) {
            e = {image, src};
            return;
        }
    }
}

void diag_markers(uint32_t r6) {
    for (int64_t off = -1024; off <= 1024; off += 4) {
        uint64_t ea = (uint64_t)((int64_t)r6 + off);
        uint32_t w = 0, next = 0;
        // The sum is signed and 64 bits wide, so an r6 below 1024 gives negative addresses that
        // are skipped instead of wrapping round.
        if ((int64_t)r6 + off < 0 || !peek32(ea, &w)) continue;
        if (w == 0x0052E1E8)
            fprintf(stderr, "        descriptor marker 0x0052E1E8 at r6%+d (0x%08X)\n", (int)off, (uint32_t)ea);
        if (w == 0x248 && peek32(ea + 4, &next) && next == 0x2CB0) {
            // The descriptor is taken to start at ea - 0x150, so its +0x140 is ea - 0x10: the four
            // words just before the match.
            uint32_t q[4] = {};
            for (int i = 0; i < 4; i++) peek32(ea - 16 + 4 * i, &q[i]);
            fprintf(stderr,
                    "        image quad {248,2CB0,80,2CB0} at r6%+d (0x%08X) => descriptor+0x150, descriptor=0x%08X, "
                    "its +0x140=%08X %08X %08X %08X\n",
                    (int)off, (uint32_t)ea, (uint32_t)ea - 0x150, q[0], q[1], q[2], q[3]);
        }
    }
}

void diag_segments(uint32_t base, uint32_t n, uint32_t r6) {
    // Reads the entries back from guest memory, so the print shows what was really stored there.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t at = base + k_seg_size * i;
        fprintf(stderr, "        seg[%d] type=%u ls=0x%05X size=%u src=0x%08X%08X\n", (int)i, vm_read32(at),
                vm_read32(at + 4), vm_read32(at + 8), vm_read32(at + 16), vm_read32(at + 20));
    }
    if (r6 >= 1 && r6 <= 0xCFFFFFFF) diag_markers(r6);
}

}  // namespace

bool ps3_spu_image_build(uint32_t img, uint32_t src, uint32_t* entry_out, uint32_t* nsegs_out) {
    const uint8_t* h = vm_host_range(src, k_elf_header_size);
    if (!h || h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return false;
    uint32_t entry = vm_read32(src + 24u);
    // Kept in 64 bits, like phentsize, so that a large offset cannot wrap the header address back
    // into valid memory.
    uint64_t phoff = vm_read32(src + 28u);
    uint64_t phentsize = read_be16(h + 42);
    uint32_t phnum = read_be16(h + 44);
    // 32 bytes is the size of a 32-bit ELF program header; a step of 0 would read the first header
    // again and again.
    if (!phentsize) phentsize = 32;

    std::lock_guard<std::mutex> lock(s_import_lock);
    // A full array must end inside the segment area, never in the staged
    // files above it.
    uint32_t base = s_seg_bump;
    // A full array is 24 * 32 = 0x300 bytes, so a base above 0x0D7FFD00 starts again at
    // 0x0D000000.
    if ((uint64_t)base + k_seg_size * SPU_IMAGE_SEGS_MAX > SPU_SEG_ARRAY_END) base = SPU_SEG_ARRAY_BASE;
    uint32_t n = 0;
    for (uint32_t i = 0; i < phnum && n < SPU_IMAGE_SEGS_MAX; i++) {
        uint64_t ph = (uint64_t)src + phoff + i * phentsize;
        uint32_t type = 0, offset = 0, vaddr = 0, filesz = 0, memsz = 0;
        // Type 1 is a loadable segment. Other headers, and those that cannot be read, are passed
        // over without failing the import.
        if (!peek32(ph, &type) || type != 1) continue;
        if (!peek32(ph + 4, &offset) || !peek32(ph + 8, &vaddr) || !peek32(ph + 16, &filesz) ||
            !peek32(ph + 20, &memsz))
            continue;
        write_segment(base + k_seg_size * n, k_seg_copy, vaddr, filesz, src + offset);
        // The part of memsz beyond filesz becomes a fill entry: vaddr 0x3000, filesz 0x200, memsz
        // 0x500 gives a copy of 0x200 at 0x3000 and a fill of 0x300 at 0x3200. The pair needs two
        // slots, hence n of at most 30.
        if (memsz > filesz && n <= SPU_IMAGE_SEGS_MAX - 2) {
            write_segment(base + k_seg_size * (n + 1), k_seg_fill, vaddr + filesz, memsz - filesz, 0);
            n += 2;
        } else {
            n += 1;
        }
    }
    // Just the entries used are consumed, not the full 0x300 bytes; with n = 0 the position stays
    // at base.
    uint32_t next = base + k_seg_size * n;
    s_seg_bump = next >= SPU_SEG_ARRAY_END ? SPU_SEG_ARRAY_BASE : next;
    if (n >= 1) {
        g_spu_image_src_ea = vm_read32(base + 20);
        g_spu_image_ls_start = vm_read32(base + 4);
        // The size of the last entry is not included: the copy at 0x3000 and fill at 0x3200 give
        // 0x200.
        g_spu_image_span = vm_read32(base + k_seg_size * (n - 1) + 4) - g_spu_image_ls_start;
    }
    record_source(img, src);
    // Called with s_import_lock held, so the hook must not call back into the import, lookup or
    // reset functions here: the mutex is not recursive.
    lv2_upper()->spu_raw_note_image(lv2_upper()->user, src, entry);
    vm_hle_write32(img + 0, 0);
    vm_hle_write32(img + 4, entry);
    vm_hle_write32(img + 8, n ? base : 0);
    vm_hle_write32(img + 12, n);
    if (entry_out) *entry_out = entry;
    if (nsegs_out) *nsegs_out = n;
    return true;
}

void hle_sys_spu_image_import(ppu_context* ctx) {
    uint32_t img = (uint32_t)ctx->gpr[3], src = (uint32_t)ctx->gpr[4], r5 = (uint32_t)ctx->gpr[5],
             r6 = (uint32_t)ctx->gpr[6];
    // Set before the checks, so the guest reads success for null arguments and for a source that
    // is no ELF as well.
    ctx->gpr[3] = 0;
    fprintf(stderr, "[HLE] _sys_spu_image_import(img=0x%08X src=0x%08X r5=0x%08X r6=0x%08X)\n", img, src, r5, r6);
    if (!img || !src) return;
    uint32_t entry = 0, n = 0;
    if (!ps3_spu_image_build(img, src, &entry, &n)) {
        fprintf(stderr, "[HLE] _sys_spu_image_import: src not an ELF -> no-op\n");
        fflush(stderr);
        return;
    }
    const uint8_t* h = vm_host_range(src, k_elf_header_size);
    // The machine number is just printed; an ELF for another processor is imported all the same.
    uint32_t machine = h ? read_be16(h + 18) : 0;
    fprintf(stderr, "[HLE] _sys_spu_image_import -> entry=0x%05X nsegs=%d machine=%u (SPU=23)\n", entry, (int)n,
            machine);
    if (PS3_SWITCH("SPU_IMAGE_DIAG")) diag_segments(vm_read32(img + 8), n, r6);
    fflush(stderr);
}

void ps3_spu_image_reset(void) {
    std::lock_guard<std::mutex> g(s_import_lock);
    s_seg_bump = SPU_SEG_ARRAY_BASE;
    for (image_source& e : s_spu_img_src) e = {};
    g_spu_image_src_ea = g_spu_image_ls_start = g_spu_image_span = 0;
}

uint32_t ps3_spu_image_source_ea(uint32_t image_ea) {
    // Address 0 marks a free slot, so it is answered before the search.
    if (!image_ea) return 0;
    std::lock_guard<std::mutex> lock(s_import_lock);
    for (const image_source& e : s_spu_img_src)
        if (e.image == image_ea) return e.src;
    return 0;
}
