// The ELF fixtures of tests/fixtures, built at test-build time, and what the
// cross binutils report about them (readelf listings, objcopy section images).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kt {

// Path of a built fixture file, e.g. fixture_path("ppu_fixture.elf").
std::string fixture_path(const std::string& name);

// Whole file as bytes; fails the current test when it cannot be read.
std::string read_file(const std::string& path);
// Writes bytes to a file; fails the current test when it cannot.
void write_file(const std::string& path, const std::string& bytes);

struct ElfSection {
    std::string name, type;
    uint64_t addr, offset, size;
};

struct ElfSegment {
    std::string type;
    uint64_t offset, vaddr, filesz, memsz;
};

// The PowerPC fixture executable, as readelf and objcopy describe it.
struct PpuFixture {
    std::string path;                   // the executable
    std::string bytes;                  // its contents
    uint64_t entry = 0;                 // e_entry
    std::vector<ElfSection> sections;   // readelf -SW
    std::vector<ElfSegment> segments;   // readelf -lW, in header order

    const ElfSection& section(const std::string& name) const;
    // objcopy -O binary of one section (".text", ".rodata", ".tdata", ".data").
    std::string section_image(const std::string& name) const;
    // Value of a symbol (readelf -sW); fails the test when absent.
    uint64_t symbol(const std::string& name) const;
    std::vector<ElfSegment> segments_of(const std::string& type) const;
};

const PpuFixture& ppu_fixture();

// A host executable of this machine (not a PowerPC one).
std::string host_elf_path();

}  // namespace kt
