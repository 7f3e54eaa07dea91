// The function table: the guest-address hash, its load from the generated
// rows, single registrations, descriptor fix-ups and the native memmove
// override.
#include "runtime/core/ppu_functions.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"

namespace {

bool s_sized = false;

ps3_cap s_full_warned;

// Settles the table's size at the first registration: PPU_HASH_BITS from 19
// to 22 gives a table of that many bits; another value keeps 2^18, said once.
void size_table() {
    s_sized = true;
    const uint64_t bits = ps3_env_u64("PPU_HASH_BITS", PPU_FN_HASH_BITS);
    if (bits < PPU_FN_HASH_BITS || bits > PPU_FN_HASH_BITS_MAX) {
        fprintf(stderr, "[ppu] PPU_HASH_BITS=%llu is outside %u..%u -- the function table keeps 2^%u slots\n",
                (unsigned long long)bits, PPU_FN_HASH_BITS, PPU_FN_HASH_BITS_MAX, PPU_FN_HASH_BITS);
        return;
    }
    g_fn_mask = (1u << bits) - 1;
}

struct opd_fixup {
    uint32_t opd, code, toc;
};
constexpr uint32_t k_opd_fixup_max = 16;
opd_fixup s_opd_fixups[k_opd_fixup_max];
uint32_t s_opd_fixup_n = 0;

}  // namespace

uint32_t g_addr[1u << PPU_FN_HASH_BITS_MAX];
ppu_fn g_fn[1u << PPU_FN_HASH_BITS_MAX];
uint32_t g_fn_mask = (1u << PPU_FN_HASH_BITS) - 1;
uint32_t g_fn_count = 0;

void ppu_register_function(uint32_t addr, ppu_fn fn) {
    if (!s_sized) size_table();
    uint32_t slot = ppu_fn_first_slot(addr);
    for (uint32_t i = 0; i <= g_fn_mask; i++) {
        ppu_fn cur = __atomic_load_n(&g_fn[slot], __ATOMIC_ACQUIRE);
        if (!cur) {
            // The address is published before the function, so a reader that
            // sees the function sees its address.
            g_addr[slot] = addr;
            __atomic_store_n(&g_fn[slot], fn, __ATOMIC_RELEASE);
            g_fn_count++;
            return;
        }
        if (g_addr[slot] == addr) {
            __atomic_store_n(&g_fn[slot], fn, __ATOMIC_RELEASE);
            return;
        }
        slot = (slot + 1) & g_fn_mask;
    }
    if (ps3_cap_first(&s_full_warned, 4))
        fprintf(stderr, "[ppu] function table full (%u/%u) -- raise PPU_HASH_BITS; 0x%08X dropped\n", g_fn_count,
                ppu_fn_slots(), addr);
}

const ppu_function_entry* g_ppu_rows = nullptr;
uint64_t g_ppu_row_count = 0;

void ppu_recomp_register_table(const ppu_function_entry* table, uint64_t count) {
    g_ppu_rows = table;
    g_ppu_row_count = count;
    for (uint64_t i = 0; i < count; i++) ppu_register_function(table[i].addr, table[i].fn);
    if (PS3_SWITCH("COMPAT_MEMFIX")) {
        ppu_register_function(0x0036FA74, compat_memmove_0036FA74);
        fprintf(stderr, "[ppu] COMPAT_MEMFIX: overrode func_0036FA74 with native memmove\n");
    }
}

uint32_t ppu_function_count(void) { return g_fn_count; }

void ppu_register_opd_fixup(uint32_t opd, uint32_t code, uint32_t toc) {
    if (!opd || !code) return;
    for (uint32_t i = 0; i < s_opd_fixup_n; i++) {
        if (s_opd_fixups[i].opd == opd) {
            s_opd_fixups[i].code = code;
            s_opd_fixups[i].toc = toc;
            return;
        }
    }
    if (s_opd_fixup_n < k_opd_fixup_max) s_opd_fixups[s_opd_fixup_n++] = {opd, code, toc};
}

bool ppu_opd_fixup_lookup(uint32_t opd, uint32_t* code, uint32_t* toc) {
    for (uint32_t i = 0; i < s_opd_fixup_n; i++) {
        if (s_opd_fixups[i].opd == opd) {
            *code = s_opd_fixups[i].code;
            *toc = s_opd_fixups[i].toc;
            return true;
        }
    }
    return false;
}

bool ppu_opd_resolve(uint32_t opd, uint32_t* code, uint32_t* toc) {
    uint32_t c = vm_read32(opd);
    uint32_t t = vm_read32((uint64_t)opd + 4);
    if (code) *code = c;
    if (toc) *toc = t;
    return c != 0;
}

// Guest memmove(dst = r3, src = r4, n = r5) on host memory; r3 keeps dst.
// Both ranges are checked against guest memory first: a copy that would
// reach outside it moves nothing.
void compat_memmove_0036FA74(ppu_context* ctx) {
    static ps3_cap s_watch_said, s_refused_said;
    constexpr uint32_t k_watched = 0x400240A8;
    uint32_t dst = (uint32_t)ctx->gpr[3], src = (uint32_t)ctx->gpr[4], n = (uint32_t)ctx->gpr[5];
    if (vm_base && dst <= k_watched && (uint32_t)(dst + n) > k_watched && ps3_cap_first(&s_watch_said, 8)) {
        uint32_t from = src - dst + k_watched, word = 0;
        if (const uint8_t* p = vm_host_range(from, 4)) {
            memcpy(&word, p, 4);
            word = vm_bswap32(word);
        }
        fprintf(stderr, "[memfix] copy dst=0x%08X src=0x%08X n=0x%X -> 0x400240A8 gets src[0x%08X]=0x%08X\n", dst,
                src, n, from, word);
    }
    if (n == 0) return;
    uint8_t* to = vm_host_range(dst, n);
    const uint8_t* from = vm_host_range(src, n);
    if (!to || !from) {
        if (ps3_cap_first(&s_refused_said, 8))
            fprintf(stderr, "[memfix] copy dst=0x%08X src=0x%08X n=0x%X outside guest memory -- skipped\n", dst,
                    src, n);
        return;
    }
    memmove(to, from, n);
    ps3_guest_stamp(dst, n);
}
