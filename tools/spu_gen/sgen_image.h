// The SPU image the generator translates, read from one of its three
// inputs: an SPU ELF file; an SPU ELF inside a PowerPC executable at a guest
// address (or a symbol's); a raw code range of a PowerPC executable with the
// LS address it is loaded at. Every offset and size taken from a file is
// checked before use: a damaged input is refused with the reason, never
// read past its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An LS range holding code: [start, end), word aligned.
struct sgen_range {
    uint32_t start, end;
};

struct sgen_image {
    std::vector<uint8_t> ls;         // 256 KiB: the local store as loading leaves it
    std::vector<sgen_range> text;    // the code (executable segments, or the raw range)
    bool has_entry = false;          // program images: the ELF's entry
    uint32_t entry = 0;
    // Program images: the two fingerprints the registration stores, over the
    // ELF as it lies in memory and over its text (the first loadable
    // segment's bytes).
    uint64_t fp_image = 0, fp_text = 0;
    // Raw ranges: where the code comes from, its length and its first 16
    // bytes (the overlay signature).
    bool raw = false;
    uint32_t guest_address = 0, length = 0;
    uint8_t signature[16] = {};
    std::string source;  // the input, for the generated file's head
};

// The three inputs. `at` is a guest address (hexadecimal, 0x optional) or a
// symbol of the executable. false with the reason in *err.
bool sgen_read_elf_file(const std::string& path, sgen_image* out, std::string* err);
bool sgen_read_executable_at(const std::string& path, const std::string& at, sgen_image* out, std::string* err);
bool sgen_read_executable_range(const std::string& path, uint32_t address, uint32_t length, uint32_t ls,
                                sgen_image* out, std::string* err);
// An SPU ELF already in memory (`size` bytes available at `elf`).
bool sgen_read_elf(const uint8_t* elf, uint64_t size, sgen_image* out, std::string* err);

// A whole file; false when it cannot be opened or read.
bool sgen_read_file(const std::string& path, std::vector<uint8_t>* out);

// Whether an LS address holds code of the image.
bool sgen_in_text(const sgen_image& im, uint32_t lsa);
// The big-endian word at an LS address.
uint32_t sgen_word(const sgen_image& im, uint32_t lsa);
