// The function table's hash. Provisional: insertion and the count only; the
// generated rows' load and the descriptor fix-ups arrive with the loader.
#include "runtime/core/ppu_functions.h"

#include <cstdio>

uint32_t g_addr[PPU_FN_HASH_SLOTS];
ppu_fn g_fn[PPU_FN_HASH_SLOTS];
uint32_t g_fn_count;
static uint32_t warned;

void ppu_register_function(uint32_t addr, ppu_fn fn) {
    uint32_t slot = ppu_fn_first_slot(addr);
    for (uint32_t i = 0; i < PPU_FN_HASH_SLOTS; i++) {
        if (!g_fn[slot]) {
            // A reader that sees the function must see its address.
            g_addr[slot] = addr;
            __atomic_store_n(&g_fn[slot], fn, __ATOMIC_RELEASE);
            g_fn_count++;
            return;
        }
        if (g_addr[slot] == addr) {
            __atomic_store_n(&g_fn[slot], fn, __ATOMIC_RELEASE);
            return;
        }
        slot = (slot + 1) & PPU_FN_HASH_MASK;
    }
    if (warned < 4) {
        warned++;
        fprintf(stderr, "[ppu] function table full (%u/%u) -- raise PPU_HASH_BITS; 0x%08X dropped\n", g_fn_count,
                PPU_FN_HASH_SLOTS, addr);
    }
}

uint32_t ppu_function_count(void) { return g_fn_count; }
