// A small reader of 64-bit ELF files of either byte order: file header,
// program headers, section headers and the symbol table. Every offset and
// size taken from the file is checked against the file before use, so a
// damaged or crafted file yields an error message, never a bad read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pgen_elf_section {
    std::string name;
    uint32_t type;
    uint64_t flags;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
};

struct pgen_elf_segment {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t filesz;
    uint64_t memsz;
};

struct pgen_elf_symbol {
    std::string name;
    uint64_t value;
    uint64_t size;
    uint8_t type;   // STT_*
    uint8_t bind;   // STB_*
    uint16_t shndx;
};

struct pgen_elf {
    std::vector<uint8_t> file;
    bool big_endian = true;
    uint16_t machine = 0;
    uint64_t entry = 0;
    std::vector<pgen_elf_segment> segments;
    std::vector<pgen_elf_section> sections;
    std::vector<pgen_elf_symbol> symbols;
};

constexpr uint32_t PGEN_PT_LOAD = 1;
constexpr uint32_t PGEN_SHT_SYMTAB = 2;
constexpr uint32_t PGEN_SHT_NOBITS = 8;
constexpr uint64_t PGEN_SHF_EXECINSTR = 4;
constexpr uint8_t PGEN_STT_FUNC = 2;
constexpr uint16_t PGEN_SHN_UNDEF = 0;
constexpr uint16_t PGEN_SHN_LORESERVE = 0xFF00;
constexpr uint16_t PGEN_EM_PPC64 = 21;

// Parses an ELF64 image already in memory; false with a message in *err.
bool pgen_elf_parse(std::vector<uint8_t> bytes, pgen_elf* out, std::string* err);
bool pgen_elf_load(const std::string& path, pgen_elf* out, std::string* err);

// Copies len bytes of the loaded image at a virtual address: the bytes must
// lie inside the file part of one PT_LOAD segment.
bool pgen_elf_read(const pgen_elf& elf, uint64_t vaddr, void* dst, uint64_t len);
// Values in the file's byte order.
bool pgen_elf_read_u32(const pgen_elf& elf, uint64_t vaddr, uint32_t* v);
bool pgen_elf_read_u64(const pgen_elf& elf, uint64_t vaddr, uint64_t* v);

// The allocated section holding a virtual address, or null.
const pgen_elf_section* pgen_elf_section_at(const pgen_elf& elf, uint64_t vaddr);
// The first symbol of that name, or null.
const pgen_elf_symbol* pgen_elf_symbol_named(const pgen_elf& elf, const std::string& name);
