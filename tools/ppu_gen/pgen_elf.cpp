/*
 * Turns the bytes of a 64-bit ELF file, of either byte order, into segments, sections and symbols,
 * and answers lookups by guest address or name. Loading reads the whole file and hands it to the
 * parser, which keeps the bytes in the result, because later reads copy from them. Parsing must
 * succeed before the lookups are used: it checks each loadable segment against the file size, and
 * the address reads rely on that instead of checking again.
 */
#include "tools/ppu_gen/pgen_elf.h"

#include <cstdio>
#include <cstring>

namespace {

struct reader {
    const std::vector<uint8_t>& f;
    bool be;

    // True when [off, off + len) lies inside the file (no wrap).
    bool has(uint64_t off, uint64_t len) const { return off <= f.size() && len <= f.size() - off; }
    // Does no bounds check, so callers call has() first. Bytes are taken most significant first:
    // for 12 34 at off, big-endian gives 0x1234, while little-endian starts at off + 1 and gives
    // 0x3412.
    uint64_t get(uint64_t off, unsigned n) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; i++) {
            uint64_t byte = f[off + (be ? i : n - 1 - i)];
            v = (v << 8) | byte;
        }
        return v;
    }
    uint16_t u16(uint64_t off) const { return (uint16_t)get(off, 2); }
    uint32_t u32(uint64_t off) const { return (uint32_t)get(off, 4); }
    uint64_t u64(uint64_t off) const { return get(off, 8); }
};

bool fail(std::string* err, const char* what) {
    if (err) *err = what;
    return false;
}

// A NUL-terminated name inside a string table of the file; empty when the
// offset lies outside the table or the name runs past its end.
std::string name_at(const reader& r, uint64_t tab_off, uint64_t tab_size, uint64_t idx) {
    // The table's range is checked first, so the memchr below stays inside both the table and the
    // file.
    if (!r.has(tab_off, tab_size) || idx >= tab_size) return {};
    const char* base = reinterpret_cast<const char*>(r.f.data() + tab_off);
    const void* nul = memchr(base + idx, 0, tab_size - idx);
    if (!nul) return {};
    return std::string(base + idx, static_cast<const char*>(nul));
}

}  // namespace

// Takes over the bytes. On failure *out keeps whatever was parsed up to that point, so it is
// complete only when this returns true.
bool pgen_elf_parse(std::vector<uint8_t> bytes, pgen_elf* out, std::string* err) {
    *out = pgen_elf{};
    out->file = std::move(bytes);
    const std::vector<uint8_t>& f = out->file;
    // The 64 bytes cover every header field read below, the last being the u16 at 62. The literal
    // is split because E is a hex digit and would otherwise join the \x7F escape.
    if (f.size() < 64 || memcmp(f.data(), "\x7F" "ELF", 4) != 0) return fail(err, "not an ELF file");
    if (f[4] != 2) return fail(err, "not a 64-bit ELF file");
    if (f[5] != 1 && f[5] != 2) return fail(err, "unknown ELF byte order");
    reader r{f, f[5] == 2};
    out->big_endian = r.be;
    out->machine = r.u16(18);
    out->entry = r.u64(24);

    uint64_t phoff = r.u64(32), shoff = r.u64(40);
    uint16_t phentsize = r.u16(54), phnum = r.u16(56);
    uint16_t shentsize = r.u16(58), shnum = r.u16(60), shstrndx = r.u16(62);

    if (phnum) {
        if (phentsize < 56) return fail(err, "bad program header size");
        for (uint32_t i = 0; i < phnum; i++) {
            uint64_t off = phoff + (uint64_t)i * phentsize;
            // off < phoff catches a sum that wrapped past 64 bits, which has() alone could take
            // for a small valid offset.
            if (off < phoff || !r.has(off, 56)) return fail(err, "program headers run past the end of the file");
            pgen_elf_segment s{r.u32(off), r.u32(off + 4), r.u64(off + 8), r.u64(off + 16), r.u64(off + 32), r.u64(off + 40)};
            if (s.type == PGEN_PT_LOAD && !r.has(s.offset, s.filesz))
                return fail(err, "a loadable segment runs past the end of the file");
            out->segments.push_back(s);
        }
    }

    if (shnum) {
        if (shentsize < 64) return fail(err, "bad section header size");
        struct raw {
            uint32_t name, type;
            uint64_t flags, addr, offset, size;
            uint32_t link;
        };
        // Names live in a section of their own, which may come after the sections that use it, so
        // all headers are collected before any name is resolved.
        std::vector<raw> raws;
        for (uint32_t i = 0; i < shnum; i++) {
            uint64_t off = shoff + (uint64_t)i * shentsize;
            if (off < shoff || !r.has(off, 64)) return fail(err, "section headers run past the end of the file");
            raws.push_back({r.u32(off), r.u32(off + 4), r.u64(off + 8), r.u64(off + 16), r.u64(off + 24),
                            r.u64(off + 32), r.u32(off + 40)});
        }
        uint64_t str_off = 0, str_size = 0;
        // With an index outside the table both values stay 0, and name_at then gives every section
        // an empty name.
        if (shstrndx < raws.size()) {
            str_off = raws[shstrndx].offset;
            str_size = raws[shstrndx].size;
        }
        for (const raw& s : raws)
            out->sections.push_back({name_at(r, str_off, str_size, s.name), s.type, s.flags, s.addr, s.offset, s.size});

        for (const raw& s : raws) {
            if (s.type != PGEN_SHT_SYMTAB) continue;
            if (!r.has(s.offset, s.size) || s.link >= raws.size()) return fail(err, "bad symbol table");
            const raw& strtab = raws[s.link];
            // Entries are 24 bytes; a shorter remainder at the end is ignored. The sums can't
            // wrap, since the range was checked above.
            for (uint64_t off = s.offset; off + 24 <= s.offset + s.size; off += 24) {
                // One byte packs two fields: 0x12 gives type 2 and binding 1.
                uint8_t info = f[off + 4];
                out->symbols.push_back({name_at(r, strtab.offset, strtab.size, r.u32(off)), r.u64(off + 8),
                                        r.u64(off + 16), (uint8_t)(info & 0xF), (uint8_t)(info >> 4), r.u16(off + 6)});
            }
        }
    }
    return true;
}

bool pgen_elf_load(const std::string& path, pgen_elf* out, std::string* err) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return fail(err, "cannot open the file");
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    // fread returns 0 both at the end and on an error, so ferror has to tell them apart before the
    // file is closed.
    bool bad = ferror(fp) != 0;
    fclose(fp);
    if (bad) return fail(err, "cannot read the file");
    return pgen_elf_parse(std::move(bytes), out, err);
}

// The range must lie within the file-backed part of one segment; memory past filesz is not served
// as zeros. With filesz 0x100, 4 bytes at rel 0xFE fail, as only 2 remain. On failure dst is
// untouched.
bool pgen_elf_read(const pgen_elf& elf, uint64_t vaddr, void* dst, uint64_t len) {
    for (const pgen_elf_segment& s : elf.segments) {
        if (s.type != PGEN_PT_LOAD || vaddr < s.vaddr) continue;
        uint64_t rel = vaddr - s.vaddr;
        if (rel > s.filesz || len > s.filesz - rel) continue;
        memcpy(dst, elf.file.data() + s.offset + rel, len);
        return true;
    }
    return false;
}

bool pgen_elf_read_u32(const pgen_elf& elf, uint64_t vaddr, uint32_t* v) {
    uint8_t b[4];
    if (!pgen_elf_read(elf, vaddr, b, 4)) return false;
    *v = elf.big_endian ? (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]
                        : (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
    return true;
}

bool pgen_elf_read_u64(const pgen_elf& elf, uint64_t vaddr, uint64_t* v) {
    uint32_t a, b;
    // The two halves are read separately, so they may come from different segments.
    if (!pgen_elf_read_u32(elf, vaddr, &a) || !pgen_elf_read_u32(elf, vaddr + 4, &b)) return false;
    *v = elf.big_endian ? (uint64_t)a << 32 | b : (uint64_t)b << 32 | a;
    return true;
}

// Returns the first match in file order, as a pointer into elf.sections that holds only while that
// vector is unchanged.
const pgen_elf_section* pgen_elf_section_at(const pgen_elf& elf, uint64_t vaddr) {
    for (const pgen_elf_section& s : elf.sections)
        if ((s.flags & 2) && vaddr >= s.addr && vaddr - s.addr < s.size) return &s;  // SHF_ALLOC
    return nullptr;
}

const pgen_elf_symbol* pgen_elf_symbol_named(const pgen_elf& elf, const std::string& name) {
    for (const pgen_elf_symbol& s : elf.symbols)
        if (s.name == name) return &s;
    return nullptr;
}
