/*
 * Builds a 256 KiB local store image and the list of code ranges in it from SPU bytes on disk or
 * inside a PowerPC executable. The ELF file reader and the reader at a guest address both end in
 * sgen_read_elf, which checks and copies the segments; the raw range reader copies one span itself
 * and keeps a signature in place of fingerprints. Inner failures return a bare reason, to which
 * the outer readers add the path. Fields are filled as parsing goes on, so the image holds a
 * complete result only after a true return, and callers start from a fresh sgen_image.
 */
#include "tools/spu_gen/sgen_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/hle/spurs/spu_workload.h"
#include "tools/ppu_gen/pgen_elf.h"

namespace {

constexpr uint32_t k_ls_size = 0x40000;
constexpr uint32_t k_pt_load = 1;
constexpr uint32_t k_pf_x = 1;
constexpr uint16_t k_em_spu = 23;
// At most the extent the runtime measures an lv2 thread's image over.
constexpr uint64_t k_image_limit = 0x100000;

// The casts come before the shifts because a byte of 0x80 or more shifted left by 24 would not fit
// a signed int.
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

bool fail(std::string* err, const std::string& what) {
    if (err) *err = what;
    return false;
}

std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
    return b;
}

// Base 16 with or without 0x, and the whole string must be digits: a trailing character or a value
// over 32 bits is refused, which lets the caller try the text as a symbol.
bool parse_u32(const std::string& s, uint32_t* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    const unsigned long long x = strtoull(s.c_str(), &end, 16);
    if (*end || x > 0xFFFFFFFFull) return false;
    *v = (uint32_t)x;
    return true;
}

// The bytes of a loaded segment of the executable from a guest address to
// the end of the segment's file part; null when no segment holds it.
const uint8_t* guest_bytes(const pgen_elf& exe, uint64_t address, uint64_t* available) {
    for (const pgen_elf_segment& s : exe.segments) {
        // The test against vaddr comes first so the subtraction cannot wrap. Comparing with filesz
        // leaves out the zero-filled tail, which has no bytes in the file. With vaddr 0x10000 and
        // filesz 0x200, address 0x10180 is found with 0x80 bytes available.
        if (s.type != PGEN_PT_LOAD || address < s.vaddr || address - s.vaddr >= s.filesz) continue;
        *available = s.filesz - (address - s.vaddr);
        return exe.file.data() + s.offset + (address - s.vaddr);
    }
    return nullptr;
}

bool load_executable(const std::string& path, pgen_elf* exe, std::string* err) {
    std::string why;
    if (!pgen_elf_load(path, exe, &why)) return fail(err, path + ": " + why);
    return true;
}

}  // namespace

bool sgen_read_elf(const uint8_t* e, uint64_t size, sgen_image* out, std::string* err) {
    // Zeroing first gives the part of a segment between filesz and memsz its zeros, as only filesz
    // bytes are copied later.
    out->ls.assign(k_ls_size, 0);
    out->text.clear();
    // 52 bytes is the whole 32-bit ELF header, so the fixed-offset reads below need no checks of
    // their own.
    if (size < 52) return fail(err, "truncated ELF header (" + std::to_string(size) + " bytes, 52 needed)");
    if (memcmp(e, "\x7F" "ELF", 4) != 0) return fail(err, "not an ELF file");
    if (e[4] != 1 || e[5] != 2) return fail(err, "not a 32-bit big-endian ELF file");
    if (be16(e + 18) != k_em_spu) return fail(err, "not an SPU ELF file (machine " + std::to_string(be16(e + 18)) + ")");
    const uint32_t entry = be32(e + 24), phoff = be32(e + 28);
    const uint32_t phentsize = be16(e + 42), phnum = be16(e + 44);
    if (phnum && phentsize < 32) return fail(err, "bad program header size " + std::to_string(phentsize));
    // phoff is compared with size before it is subtracted, so the remainder cannot wrap. A table
    // of no entries passes here and is refused later for having no loadable segment.
    if (phnum && (phoff > size || (uint64_t)phnum * phentsize > size - phoff))
        return fail(err, "truncated program headers");
    bool any = false, first = true;
    std::vector<sgen_range> loaded;
    for (uint32_t k = 0; k < phnum; k++) {
        const uint8_t* ph = e + phoff + (uint64_t)k * phentsize;
        if (be32(ph) != k_pt_load) continue;
        const uint32_t off = be32(ph + 4), vaddr = be32(ph + 8), filesz = be32(ph + 16), memsz = be32(ph + 20);
        const uint32_t flags = be32(ph + 24);
        if (off > size || filesz > size - off)
            return fail(err, "segment " + std::to_string(k) + " lies outside the file");
        if (filesz > memsz) return fail(err, "segment " + std::to_string(k) + " holds more bytes than it occupies");
        // Written as a subtraction because vaddr + memsz could wrap in 32 bits. A segment at
        // 0x3FF00 may occupy at most 0x100 bytes.
        if (vaddr >= k_ls_size || memsz > k_ls_size - vaddr)
            return fail(err, "segment " + std::to_string(k) + " at LS " + hex(vaddr) + " (" + hex(memsz) +
                                 " bytes) lies outside local store");
        if (vaddr & 3) return fail(err, "segment " + std::to_string(k) + " at LS " + hex(vaddr) + " is not word aligned");
        // The copy fits because filesz is at most memsz, and memsz was checked against the room
        // left in local store.
        memcpy(out->ls.data() + vaddr, e + off, filesz);
        // The first loadable segment in header order is hashed whether or not it is executable,
        // over its full filesz, not the word-rounded length used for the range below.
        if (first) out->fp_text = spu_workload_fingerprint(e + off, filesz);
        first = false;
        // Rounding down keeps partial words out of the code: filesz 0x106 gives a range of 0x104
        // bytes. The odd bytes are still in local store.
        loaded.push_back({vaddr, vaddr + (filesz & ~3u)});
        if (flags & k_pf_x) out->text.push_back(loaded.back());
        any = true;
    }
    if (!any) return fail(err, "no loadable segment");
    // Without an executable segment, every loadable one is code.
    if (out->text.empty()) out->text = loaded;
    out->has_entry = true;
    out->entry = entry;
    // sgen_cut takes this entry as a region start without masking it, so it has to be an aligned
    // address that was decoded as text.
    if (!sgen_in_text(*out, entry)) return fail(err, "entry " + hex(entry) + " lies outside its text");
    if (entry & 3) return fail(err, "entry " + hex(entry) + " is not word aligned");
    // For an ELF inside an executable, size runs to the end of the enclosing segment, so the
    // hashed extent comes from spu_elf_image_size, which is given 1 MiB at most.
    out->fp_image = spu_workload_fingerprint(e, spu_elf_image_size(e, size < k_image_limit ? size : k_image_limit));
    return true;
}

bool sgen_read_elf_file(const std::string& path, sgen_image* out, std::string* err) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!sgen_read_file(path, &bytes)) return fail(err, path + ": cannot read the file");
    out->source = path;
    if (!sgen_read_elf(bytes.data(), bytes.size(), out, &why)) return fail(err, path + ": " + why);
    return true;
}

bool sgen_read_executable_at(const std::string& path, const std::string& at, sgen_image* out, std::string* err) {
    pgen_elf exe;
    if (!load_executable(path, &exe, err)) return false;
    uint32_t address = 0;
    // The hexadecimal reading wins over the symbol table: a symbol named "add" would be taken as
    // address 0xADD.
    if (!parse_u32(at, &address)) {
        const pgen_elf_symbol* s = pgen_elf_symbol_named(exe, at);
        if (!s) return fail(err, path + ": no symbol '" + at + "' and not a guest address");
        address = (uint32_t)s->value;
    }
    uint64_t available = 0;
    const uint8_t* bytes = guest_bytes(exe, address, &available);
    if (!bytes) return fail(err, path + ": guest address " + hex(address) + " is not in the executable's loaded data");
    out->source = path + " at " + hex(address);
    std::string why;
    if (!sgen_read_elf(bytes, available, out, &why))
        return fail(err, path + ": the SPU ELF at " + hex(address) + ": " + why);
    return true;
}

bool sgen_read_executable_range(const std::string& path, uint32_t address, uint32_t length, uint32_t ls,
                                sgen_image* out, std::string* err) {
    pgen_elf exe;
    if (!load_executable(path, &exe, err)) return false;
    // The minimum of 16 bytes is what the signature copy below reads.
    if (length < 16 || (length & 3)) return fail(err, path + ": a code range is a whole number of words, 16 bytes or more");
    if ((ls & 3) || ls >= k_ls_size || length > k_ls_size - ls)
        return fail(err, path + ": code range of " + hex(length) + " bytes at LS " + hex(ls) + " lies outside local store");
    uint64_t available = 0;
    const uint8_t* bytes = guest_bytes(exe, address, &available);
    // The range must lie in the file bytes of a single segment; one that continues into an
    // adjacent segment is refused.
    if (!bytes || available < length)
        return fail(err, path + ": code range " + hex(address) + "+" + hex(length) + " runs past the executable's end");
    out->ls.assign(k_ls_size, 0);
    memcpy(out->ls.data() + ls, bytes, length);
    // has_entry stays false for a raw range, so its regions grow from the range start and the
    // entries passed to sgen_cut.
    out->text = {{ls, ls + length}};
    out->raw = true;
    out->guest_address = address;
    out->length = length;
    memcpy(out->signature, bytes, 16);
    out->source = path + " " + hex(address) + "+" + hex(length) + " at LS " + hex(ls);
    return true;
}

bool sgen_read_file(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error, and only ferror tells them
    // apart. It must be asked before fclose.
    const bool bad = ferror(f) != 0;
    fclose(f);
    return !bad;
}

bool sgen_in_text(const sgen_image& im, uint32_t lsa) {
    for (const sgen_range& r : im.text)
        if (lsa >= r.start && lsa < r.end) return true;
    return false;
}

// The mask wraps the address into local store and aligns it, so 0x40004 reads the word at 4 and
// the last word read is at 0x3FFFC, still inside the buffer.
uint32_t sgen_word(const sgen_image& im, uint32_t lsa) { return be32(im.ls.data() + (lsa & 0x3FFFC)); }
