// Raw SPUs: the problem-state register windows at 0xE0000000 + n * 0x100000.
#pragma once

#include <cstdint>

constexpr uint32_t SPU_RAW_WINDOWS_BASE = 0xE0000000;
constexpr uint32_t SPU_RAW_WINDOWS_END = 0xE0600000;

// True for an address whose 32-bit loads and stores the raw-SPU registers
// serve: inside the six windows, at window offset 0x40000 or above.
static inline bool spu_raw_is_reg(uint32_t ea) {
    return ea >= SPU_RAW_WINDOWS_BASE && ea < SPU_RAW_WINDOWS_END && (ea & 0xC0000) != 0;
}

// 1 with *out set when the register load is answered here, else 0.
int spu_raw_reg_load(uint32_t ea, uint32_t* out);
// Side effects of a 32-bit store into a register window.
void spu_raw_reg_store(uint32_t ea, uint32_t value, uint32_t width);

// Takes note of an SPU ELF image imported by the system library (source
// address and ELF entry) as the image for the next raw-SPU start.
void spu_raw_note_image(uint32_t src_ea, uint32_t entry);
