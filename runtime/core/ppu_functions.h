// The function table: guest code addresses to generated host functions, an
// open-addressed hash of 2^18 slots (2^PPU_HASH_BITS, up to 2^22, when that
// is set) loaded from the generated rows at start.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

struct ppu_function_entry {
    uint32_t addr;      // guest address of the function's first instruction
    uint32_t zero;      // always 0
    ppu_fn fn;
    const char* name;   // "func_%08X"
};

// The generated rows (generated/ppu).
extern const ppu_function_entry function_table[];
extern const uint64_t function_table_count;
// The host end of the generated functions' code (they share one section of
// their own), null when there are none.
extern const void* const function_table_code_end;

// The guest code the generated functions were translated from: the range
// [start, end) and the lowercase hexadecimal SHA-256 of its bytes; an
// empty range when nothing was translated.
struct ppu_code_identity {
    uint32_t start, end;
    const char* sha256;
};
extern const ppu_code_identity function_table_code_identity;

// The rows last given to ppu_recomp_register_table (none before): what
// diagnostics search to name a host code address.
extern const ppu_function_entry* g_ppu_rows;
extern uint64_t g_ppu_row_count;

// The table's size in bits: 18, or PPU_HASH_BITS (19 to 22), read at the
// first registration, before any guest thread runs; it then holds for the
// process. The arrays have room for the largest size at fixed addresses
// (pages never used are never touched), so a lookup loads only the mask.
constexpr uint32_t PPU_FN_HASH_BITS = 18, PPU_FN_HASH_BITS_MAX = 22;

extern uint32_t g_addr[1u << PPU_FN_HASH_BITS_MAX];
extern ppu_fn g_fn[1u << PPU_FN_HASH_BITS_MAX];
extern uint32_t g_fn_mask;  // the number of slots - 1
extern uint32_t g_fn_count;

static inline uint32_t ppu_fn_slots(void) { return g_fn_mask + 1; }
static inline uint32_t ppu_fn_first_slot(uint32_t addr) { return (addr * 0x379B1u) & g_fn_mask; }

// Guest address to host function, or null. Inlined at every user.
static inline ppu_fn ppu_lookup_function(uint32_t addr) {
    const uint32_t mask = g_fn_mask;
    uint32_t slot = (addr * 0x379B1u) & mask;
    for (uint32_t i = 0; i <= mask; i++) {
        ppu_fn fn = __atomic_load_n(&g_fn[slot], __ATOMIC_ACQUIRE);
        if (!fn) return nullptr;
        if (g_addr[slot] == addr) return fn;
        slot = (slot + 1) & mask;
    }
    return nullptr;
}

// Loads every row of `table` into the hash, then applies COMPAT_MEMFIX.
void ppu_recomp_register_table(const ppu_function_entry* table, uint64_t count);
// The same for the generated table (`function_table`); defined by the
// generated code's layer, which owns that table.
void ppu_recomp_register(void);
// Inserts or replaces one entry; the last registration for an address wins.
void ppu_register_function(uint32_t addr, ppu_fn fn);
uint32_t ppu_function_count(void);

// Descriptor fix-ups for guest calls whose descriptor's own code address is
// not registered (at most 16 descriptors).
void ppu_register_opd_fixup(uint32_t opd, uint32_t code, uint32_t toc);
// The first fix-up recorded for `opd`; false when there is none.
bool ppu_opd_fixup_lookup(uint32_t opd, uint32_t* code, uint32_t* toc);
// Reads a descriptor's code and TOC words (either pointer may be null);
// true when the code word is not 0.
bool ppu_opd_resolve(uint32_t opd, uint32_t* code, uint32_t* toc);

// The native guest memmove that COMPAT_MEMFIX puts at 0x0036FA74.
void compat_memmove_0036FA74(ppu_context* ctx);
