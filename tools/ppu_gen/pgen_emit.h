// Translation of single guest instructions into the host statements of a
// generated function, one emitter per instruction class.
#pragma once

#include <cstdint>
#include <string>

#include "tools/ppu_gen/pgen_ppc.h"

// What an instruction's translation depends on beyond its own word.
struct pgen_emit_env {
    uint32_t start;  // the generated function's guest range [start, end):
    uint32_t end;    //   branch targets inside it are local labels
    uint32_t toc;    // the module TOC that the guest's TOC reload stands for
};

// Appends the translation of the instruction at addr to *out. False, with
// the reason in *why and nothing appended, when the generator has none.
bool pgen_emit_insn(const pgen_emit_env& env, uint32_t addr, uint32_t word, std::string* out, std::string* why);

// Control flow of one instruction, for finding what a function reaches.
struct pgen_flow {
    bool falls_through;  // the next instruction may run after this one
    bool has_target;     // a direct branch or call with a known target
    bool is_call;        // the target is called (bl, bcl), not jumped to
    uint64_t target;
};
pgen_flow pgen_insn_flow(uint32_t addr, uint32_t word);

// The host name of the generated function for a guest entry, "func_%08X".
std::string pgen_func_name(uint32_t addr);
// The label of a guest address inside the current function.
std::string pgen_label_name(uint32_t addr);

// printf into a std::string.
std::string pgen_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
