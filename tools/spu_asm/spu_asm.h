// spu_asm: an assembler for SPU code, and the SPU ELF files it writes.
//
// The encoders build one instruction word from its fields; spu_asm_text()
// assembles source text (one instruction, label or directive per line) into
// segments; spu_asm_write_elf() and spu_asm_read_elf() turn a program into
// an SPU executable (32-bit big-endian ELF, machine 23, one PT_LOAD segment
// per segment, a .text section over the first) and back.
//
// Source text:
//   label:                     a name for the current address
//   lqd $3, 0x20($1)           registers as $N, rN, $lr (r0) or $sp (r1)
//   br loop                    branch targets: labels, addresses, . (here)
//   bie $2 / bid $2            indirect branches take an e or d suffix for
//                              the interrupt enable or disable flag
//   .org 0x100                 further code from this LS address
//   .word 0x12345678, label    raw words
//   .align 16                  pads with zero words to the byte boundary
//   .entry start               the ELF entry (default: the first segment)
// Comments start with # or //. Expressions are terms joined by + and -.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Instruction forms, by the width of the opcode and of the immediate.
uint32_t spu_asm_rr(uint32_t op11, uint32_t rt, uint32_t ra, uint32_t rb);
uint32_t spu_asm_rrr(uint32_t op4, uint32_t rt, uint32_t ra, uint32_t rb, uint32_t rc);
uint32_t spu_asm_ri7(uint32_t op11, uint32_t rt, uint32_t ra, int32_t i7);
uint32_t spu_asm_ri8(uint32_t op10, uint32_t rt, uint32_t ra, uint32_t i8);
uint32_t spu_asm_ri10(uint32_t op8, uint32_t rt, uint32_t ra, int32_t i10);
uint32_t spu_asm_ri16(uint32_t op9, uint32_t rt, int32_t i16);
uint32_t spu_asm_ri18(uint32_t op7, uint32_t rt, uint32_t i18);

// The interrupt flags of the indirect branches.
constexpr uint32_t SPU_ASM_FLAG_E = 0x00040000;
constexpr uint32_t SPU_ASM_FLAG_D = 0x00080000;

struct spu_asm_segment {
    uint32_t addr;
    std::vector<uint8_t> bytes;  // big-endian words, as in the local store
};

struct spu_asm_label {
    std::string name;
    uint32_t addr;
};

struct spu_asm_program {
    std::vector<spu_asm_segment> segments;
    uint32_t entry = 0;
    std::vector<spu_asm_label> labels;
};

// Assembles `text`; on failure false with "line N: what" in *error.
bool spu_asm_text(const std::string& text, spu_asm_program* out, std::string* error);
// The address of a label of an assembled program; false when it has none.
bool spu_asm_find_label(const spu_asm_program& p, const std::string& name, uint32_t* addr);
// One instruction at LS address `pc` (labels unknown); false on error.
bool spu_asm_line(const std::string& line, uint32_t pc, uint32_t* word, std::string* error);

// The instruction table: the i-th mnemonic (i < spu_asm_mnemonic_count()),
// its word with every operand field zero and the mask of those fields.
size_t spu_asm_mnemonic_count(void);
const char* spu_asm_mnemonic(size_t i, uint32_t* word, uint32_t* operand_mask);

// The source line of one instruction word at LS address `pc`, in the
// syntax the assembler reads (targets as LS addresses); ".word 0x..." for
// a word that is no instruction.
std::string spu_asm_disassemble(uint32_t word, uint32_t pc);

std::vector<uint8_t> spu_asm_write_elf(const spu_asm_program& p);
// Reads the PT_LOAD segments and entry of an SPU ELF; false with a reason
// for anything that is not one (any segment beyond the 256 KiB LS too).
bool spu_asm_read_elf(const uint8_t* data, size_t size, spu_asm_program* out, std::string* error);
