// What the answering-only libraries share: each stands in for a service the
// system does not provide and answers as the console does when it is absent
// or idle, with an initialised flag, fixed codes, zeros in the game's
// outputs and an at-once completion callback.
#pragma once

#include <cstdint>

struct answer_lib {
    const char* init_line;  // printed by the initialising function
    const char* end_line;   // printed by the ending function
    uint32_t not_init;      // code of every call while not initialised
    uint32_t already;       // code of a second initialisation
    uint32_t null_addr;     // code of a missing output address
    bool initialized;
};

// Prints the init line; the already-initialised code, or sets the flag and 0.
uint64_t answer_init(answer_lib* lib);
// Prints the end line, clears the flag; 0.
uint64_t answer_end(answer_lib* lib);
// The not-initialised code while the flag is clear, else `code`.
uint64_t answer_code(const answer_lib* lib, uint32_t code);
// While initialised prints `line` and gives `code`; the not-initialised
// code otherwise.
uint64_t answer_logged(const answer_lib* lib, const char* line, uint32_t code);
// Stores `value` as a u32 at ea: the not-initialised code, then the null
// code for ea 0, first; 0.
uint64_t answer_store(const answer_lib* lib, uint64_t ea, uint32_t value);
// A completion that fails at once: while initialised, runs the game's
// callback (when given) through the guest-call hook with the arguments,
// before returning `code`; the not-initialised code otherwise.
uint64_t answer_complete(const answer_lib* lib, uint32_t code, uint64_t callback, uint64_t a1, uint64_t a2,
                         uint64_t a3 = 0);
