/*
 * Turns the text listings kept beside a built PowerPC executable into structures that tests
 * compare against. Listings are cut into lines and blank-separated words, and a row is recognised
 * by its shape, so headings and blank lines drop out. The executable, its sections and its
 * segments are loaded once and shared; symbol values and section images are read from their files
 * again at each request.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#ifndef KESTRUNE_FIXTURE_DIR
#error "KESTRUNE_FIXTURE_DIR names the built fixtures"
#endif

namespace kt {

std::string fixture_path(const std::string& name) { return std::string(KESTRUNE_FIXTURE_DIR) + "/" + name; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A failed check does not stop the function: the caller gets an empty string, and a listing
    // parsed from it has no rows.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// Base 16 takes digits with or without a leading 0x, so one helper serves both listing styles. A
// word with no leading hex digit throws.
static uint64_t hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

static std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

static std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string t; in >> t;) w.push_back(t);
    return w;
}

// "  [ 1] .text  PROGBITS  0000000000010200 000200 000010 ..."
static std::vector<ElfSection> parse_sections(const std::string& path) {
    std::vector<ElfSection> out;
    for (const std::string& l : lines_of(path)) {
        size_t open = l.find('['), close = l.find(']');
        // The column heading has brackets too, so it is dropped by its "Nr]" text.
        if (open == std::string::npos || close == std::string::npos || l.find("Nr]") != std::string::npos) continue;
        // Counting words after the bracket keeps "[ 1]" and "[10]" rows alike, though the first
        // splits into two words.
        std::vector<std::string> w = words(l.substr(close + 1));
        if (w.size() < 5 || w[0][0] != '.') continue;
        out.push_back({w[0], w[1], hex(w[2]), hex(w[3]), hex(w[4])});
    }
    return out;
}

// "  LOAD  0x000200 0x0000000000010200 0x0000000000010200 0x000035 0x000035 R E 0x1000"
static std::vector<ElfSegment> parse_segments(const std::string& path) {
    std::vector<ElfSegment> out;
    for (const std::string& l : lines_of(path)) {
        std::vector<std::string> w = words(l);
        // A hex second word marks a segment row; headings have plain text there.
        if (w.size() < 6 || w[1].rfind("0x", 0) != 0) continue;
        // Word 3, the physical address, is skipped. The row shown above gives offset 0x200, vaddr
        // 0x10200, and 0x35 for both sizes.
        out.push_back({w[0], hex(w[1]), hex(w[2]), hex(w[4]), hex(w[5])});
    }
    return out;
}

const PpuFixture& ppu_fixture() {
    static const PpuFixture fx = [] {
        PpuFixture f;
        f.path = fixture_path("ppu_fixture.elf");
        f.bytes = read_file(f.path);
        for (const std::string& l : lines_of(fixture_path("ppu_fixture.readelf-h.txt")))
            if (l.find("Entry point address:") != std::string::npos) f.entry = hex(words(l).back());
        f.sections = parse_sections(fixture_path("ppu_fixture.readelf-S.txt"));
        f.segments = parse_segments(fixture_path("ppu_fixture.readelf-l.txt"));
        return f;
    }();
    return fx;
}

const ElfSection& PpuFixture::section(const std::string& name) const {
    for (const ElfSection& s : sections)
        if (s.name == name) return s;
    ADD_FAILURE() << "fixture has no section " << name;
    // Static, so the reference returned after a failed lookup stays valid.
    static const ElfSection none{};
    return none;
}

std::string PpuFixture::section_image(const std::string& name) const {
    // The leading dot goes: ".text" reads ppu_fixture.text.bin.
    return read_file(fixture_path("ppu_fixture." + name.substr(1) + ".bin"));
}

uint64_t PpuFixture::symbol(const std::string& name) const {
    for (const std::string& l : lines_of(fixture_path("ppu_fixture.readelf-s.txt"))) {
        std::vector<std::string> w = words(l);
        // Word 1 is the value and word 7 the name; shorter rows have no name to compare. The first
        // match wins.
        if (w.size() >= 8 && w[7] == name) return hex(w[1]);
    }
    ADD_FAILURE() << "fixture has no symbol " << name;
    return 0;
}

std::vector<ElfSegment> PpuFixture::segments_of(const std::string& type) const {
    std::vector<ElfSegment> out;
    for (const ElfSegment& s : segments)
        if (s.type == type) out.push_back(s);
    return out;
}

std::string host_elf_path() { return fixture_path("host_tiny.elf"); }

}  // namespace kt
