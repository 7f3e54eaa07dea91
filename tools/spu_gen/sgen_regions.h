// The image's code cut into regions: every word of the text is decoded as
// an instruction; regions start at the text's starts, the entries, call
// targets, the words after an instruction that does not fall through, and
// at every branch target reached from another region. A branch whose
// target lies in its own region stays inside it. Code outside the text
// that a branch or a fall-through reaches (data decoded as code does that)
// is cut into regions too; they are generated but not registered.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "tools/spu_gen/sgen_image.h"

struct sgen_insn {
    uint32_t lsa;
    uint32_t word;
    int op;  // the instruction table's operation, 0 for an undecodable word
};

struct sgen_region {
    uint32_t start;                // its LS address: the function's name
    std::vector<sgen_insn> insns;  // in address order
    bool in_text;                  // registered in the function table
    std::set<uint32_t> labels;     // addresses inside it that a branch of it targets
    std::set<uint32_t> uses;       // registers it reads or writes
    std::set<uint32_t> writes;     // registers it writes
};

struct sgen_program {
    std::vector<sgen_region> regions;  // ascending by start
    std::set<uint32_t> starts;
    uint32_t untranslatable = 0;       // undecodable words
};

// Cuts the image into regions; `entries` are further region starts (each
// in the text).
sgen_program sgen_cut(const sgen_image& im, const std::vector<uint32_t>& entries);

// The direct target of a branch or call word at lsa; false for others.
bool sgen_direct_target(const sgen_insn& in, uint32_t* target);
// Whether the instruction is a call whose target is the next word (brsl
// reading the PC): no call then.
bool sgen_is_link_only(const sgen_insn& in);
// Whether control never falls through to the next word.
bool sgen_ends_flow(const sgen_insn& in);
