/*
 * Lays out a small SPU ELF in one zero-filled buffer: file header, program header at 52, section
 * names at 84, code at 0x80, then three section headers. Fields not written stay 0, which also
 * makes section header 0 the empty entry ELF requires.
 */
#include "spu_elf_image.h"

#include <cstring>

namespace kt {

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

// Section header i at `at`: name offset, type, flags, address, offset, size, alignment.
void section(std::vector<uint8_t>& b, size_t at, uint32_t name, uint32_t type, uint32_t flags, uint32_t addr,
             uint32_t offset, uint32_t size, uint32_t align) {
    put32(b, at + 0x00, name);
    put32(b, at + 0x04, type);
    put32(b, at + 0x08, flags);
    put32(b, at + 0x0C, addr);
    put32(b, at + 0x10, offset);
    put32(b, at + 0x14, size);
    put32(b, at + 0x20, align);
}

}  // namespace

std::vector<uint8_t> spu_elf_image(const std::vector<uint8_t>& code, uint32_t vaddr, size_t total, uint8_t salt) {
    // Section headers name themselves by offset into this string: .text starts at 1, .shstrtab at
    // 7.
    static const char k_names[] = "\0.text\0.shstrtab";  // 17 bytes with the final NUL
    constexpr size_t ph_at = 52, names_at = 84, text_at = 0x80;
    const size_t text_end = text_at + code.size();
    // Rounds up to 4: 5 code bytes end at 0x85, so the headers start at 0x88 and the natural size
    // is 0x100.
    const size_t sh_at = (text_end + 3) & ~(size_t)3;
    const size_t natural = sh_at + 3 * 40;
    std::vector<uint8_t> b(total > natural ? total : natural, 0);
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 2, b[6] = 1;
    put16(b, 0x10, 2);       // executable
    put16(b, 0x12, 23);      // SPU
    put32(b, 0x14, 1);
    put32(b, 0x18, vaddr);
    put32(b, 0x1C, ph_at);
    put32(b, 0x20, (uint32_t)sh_at);
    put16(b, 0x28, 52);
    put16(b, 0x2A, 32);
    put16(b, 0x2C, 1);
    put16(b, 0x2E, 40);
    put16(b, 0x30, 3);
    // Index of the section holding the names; must match the header written at sh_at + 80.
    put16(b, 0x32, 2);
    put32(b, ph_at + 0x00, 1);  // loadable
    put32(b, ph_at + 0x04, text_at);
    put32(b, ph_at + 0x08, vaddr);
    put32(b, ph_at + 0x0C, vaddr);
    put32(b, ph_at + 0x10, (uint32_t)code.size());
    put32(b, ph_at + 0x14, (uint32_t)code.size());
    put32(b, ph_at + 0x18, 7);
    // ELF wants file offset and address equal modulo this alignment; text_at is 0x80, so `vaddr`
    // should be a multiple of 0x80, as the default 0xA00 is.
    put32(b, ph_at + 0x1C, 0x80);
    memcpy(&b[names_at], k_names, sizeof k_names);
    // Byte 0x7F lies past the names, which end at 101, and before the segment, so changing it
    // alters no field and no loaded byte.
    b[text_at - 1] = salt;
    if (!code.empty()) memcpy(&b[text_at], code.data(), code.size());
    section(b, sh_at + 40, 1, 1, 6, vaddr, text_at, (uint32_t)code.size(), 16);
    section(b, sh_at + 80, 7, 3, 0, 0, names_at, sizeof k_names, 1);
    return b;
}

}  // namespace kt
