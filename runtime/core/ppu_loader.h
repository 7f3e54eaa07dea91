// The PPU executable loader: copies the game's 64-bit big-endian PowerPC
// executable into guest memory, records the guest ranges its image occupies
// and keeps its thread-local storage template for thread creation.
#pragma once

#include <cstddef>
#include <cstdint>

// One loaded segment, [start, end).
struct ppu_image_range {
    uint64_t start;
    uint64_t end;
};

// The image ranges of the last load, in program-header order. Written by the
// load only, before any other guest-related thread exists; read freely after,
// also while the process exits, so the list is never freed.
struct ppu_image_ranges {
    ppu_image_range* v;
    size_t n;
    size_t cap;
};
extern ppu_image_ranges g_ppu_image_ranges;

// The executable's TLS template, from its last PT_TLS header; memsz 0: none.
extern uint32_t g_tls_vaddr;
extern uint32_t g_tls_filesz;
extern uint32_t g_tls_memsz;

// Loads the executable at `path`, which must be a regular file no larger
// than guest memory; the entry descriptor address, 0 (with a message on
// standard error) when the file is refused. A refused file leaves guest
// memory, the image ranges and the TLS template as they were.
uint32_t ppu_load_elf(const char* path);
// The same for an executable already in host memory.
uint32_t ppu_load_elf_image(const uint8_t* file, uint64_t size);

// The largest end among the image ranges overlapping [a, b), or a when none does.
uint64_t ppu_image_overlap_end(uint64_t a, uint64_t b);

// Big-endian 64-bit value at p.
uint64_t be64(const uint8_t* p);
