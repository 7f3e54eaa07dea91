// What the generator works out about a function beyond single instructions:
// the targets of its jump tables, which of its non-volatile registers its
// prologue saves and its epilogues restore, and which of its loops can test
// their accesses' window once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/ppu_gen/pgen_elf.h"

// A jump table behind an indirect branch: entries of `size` bytes, `scale`
// apart from `base`, each read as a word (sign- or zero-extended) or a
// doubleword, plus `add`, giving a guest address.
struct pgen_jump_table {
    uint32_t base = 0;
    unsigned scale = 0, size = 0;
    bool sign = false;
    uint64_t add = 0;
    unsigned count = 0;     // entries read
    bool bounded = false;   // count comes from the guard compare before the branch
    std::vector<uint32_t> targets;  // the entries' addresses, in table order
};

// Recovers the table of the bctr at `at` in the function [start, end) from
// the straight-line code that leads to it: the table's address from the TOC
// (r2 taken as `toc`) or from constants, the index scaled, the entry loaded
// and added to the table's base, the sum moved to CTR; the entry count from
// the unsigned compare guarding the index, or, without one, entries read
// while they point into the function. False when the branch does not have
// that shape. Whatever it finds is only ever compared with CTR at run time,
// so a target read wrongly costs a comparison, never a wrong jump.
bool pgen_find_jump_table(const pgen_elf& elf, uint32_t toc, uint32_t start, uint32_t end, uint32_t at,
                          pgen_jump_table* out);

// The instructions of one function the builder reached, with their
// successors inside it.
struct pgen_cfg_node {
    uint32_t addr, word;
    std::vector<uint32_t> succ;  // indices into the node list
};

// Entry copies: the registers r14..r31 that the function stores, unchanged
// since entry, to a stack slot (relative to r1 at entry, the frame pushes
// and pops followed), and the loads that reload them from that slot. A slot
// that any other store of the function reaches through r1 is not trusted.
struct pgen_entry_copies {
    std::map<unsigned, int64_t> slot;  // register -> its save slot, r1 at entry + slot
    std::set<uint32_t> restores;       // addresses of the reloads, each one register's
    std::set<unsigned> copied;         // registers with at least one reload
};
pgen_entry_copies pgen_find_entry_copies(const std::vector<pgen_cfg_node>& nodes);

// Counted loops whose scalar loads and stores and vector accesses may test
// their window once, before the loop, instead of at every access (a scalar
// store still asks its page's fast state). A loop is the straight
// run of nodes [head, latch] that ends in a bdnz back to head, with no call,
// no other branch, no write of CTR and no way in but falling into head. An
// access is covered when its address in iteration k is e0 + k * step + u: a
// sum of registers that each iteration moves by a constant (addi to itself,
// an update form), of registers computed from them by addi, add or mr before
// the access, and of constants, plus a value u in [0, span] that the
// iteration computes by a mask (andi., rlwinm, rldicl, rldic: a table's
// index). The loop then runs CTR times (2^64 for CTR 0), so every address
// the access takes lies between e0 and e0 + (CTR - 1) * step + span, which
// one test can bound.
struct pgen_window_access {
    size_t node;                  // the access
    std::vector<unsigned> regs;   // e0 is the sum of these registers at the loop's entry
    int64_t offset;               // plus this
    int64_t step;                 // bytes per iteration
    uint64_t span;                // the masked part's bound (0: none)
    unsigned size;                // bytes accessed (a vector form's element, 16 for a whole block)
    bool vector;                  // a vector form (its window ends at 0xE0000000) or a scalar one (the load window)
    // An integer load from a table: step 0, and the masked part is the
    // result of one mask, the node given (-1: not a table lookup). Its
    // address is then e0 plus that mask's index times index_scale, where
    // the index is the low bits the mask keeps, before its shift
    // (pgen_mask_low_bits), or else the mask's whole result (scale 1).
    int index_node = -1;
    unsigned index_scale = 1;
};
struct pgen_window_loop {
    size_t head, latch;
    std::vector<pgen_window_access> accesses;
};
std::vector<pgen_window_loop> pgen_find_window_loops(const std::vector<pgen_cfg_node>& nodes,
                                                     const std::set<uint32_t>& labels);
