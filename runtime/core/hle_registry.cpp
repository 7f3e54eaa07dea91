/*
 * Stores firmware handlers in two fixed arrays, plain rows and context rows, and files both under
 * one NID index. Registering appends a row, then links it into its own half of the index value, so
 * one NID can have a row of each kind. Nothing here takes a lock, so registration and reset must
 * not overlap with lookups or each other.
 */
#include "runtime/core/hle_registry.h"

#include <cstdio>
#include <cstring>

ps3_hle_entry g_hle_storage[PS3_HLE_PLAIN_MAX];
ps3_hle_table g_hle_nids;
uint8_t g_hle_inited;
ps3_hle_ctx_entry g_ctx[PS3_HLE_CTX_MAX];
uint32_t g_ctx_count;

uint32_t g_hle_index_keys[1u << PS3_HLE_INDEX_BITS];
// The low 16 bits hold the plain row number plus one, the high 16 bits the context row's, and 0
// means none: plain row 4 with context row 2 gives 0x00030005.
uint32_t g_hle_index_vals[1u << PS3_HLE_INDEX_BITS];

static uint32_t* index_slot(uint32_t nid) {
    ps3_nid_index ix = {g_hle_index_keys, g_hle_index_vals, PS3_HLE_INDEX_BITS};
    return ps3_nid_index_slot(&ix, nid);
}

void ps3_hle_register(uint32_t nid, const char* name, ps3_hle_fn fn) {
    if (!g_hle_inited) {
        g_hle_nids.rows = g_hle_storage;
        g_hle_nids.count = 0;
        g_hle_inited = 1;
    }
    uint32_t i = g_hle_nids.count;
    if (i >= PS3_HLE_PLAIN_MAX) return;
    g_hle_storage[i] = {nid, name, fn};
    g_hle_nids.count = i + 1;
    uint32_t* v = index_slot(nid);
    // The first row registered for a NID keeps the index; a later duplicate still uses up a row
    // and is counted.
    if (v && (*v & 0xFFFF) == 0) *v |= i + 1;
}

void ps3_hle_register_ctx(uint32_t nid, const char* name, ps3_hle_ctx_fn fn) {
    uint32_t i = g_ctx_count;
    if (i >= PS3_HLE_CTX_MAX) return;
    g_ctx[i] = {nid, fn, name ? name : "?"};
    g_ctx_count = i + 1;
    uint32_t* v = index_slot(nid);
    if (v && (*v >> 16) == 0) *v |= (i + 1) << 16;
}

// Rows and index are cleared together, since a leftover index value would point at an emptied row.
void ps3_hle_reset(void) {
    memset(g_hle_storage, 0, sizeof g_hle_storage);
    g_hle_nids = {};
    g_hle_inited = 0;
    memset(g_ctx, 0, sizeof g_ctx);
    g_ctx_count = 0;
    memset(g_hle_index_keys, 0, sizeof g_hle_index_keys);
    memset(g_hle_index_vals, 0, sizeof g_hle_index_vals);
}

uint32_t ps3_hle_count(void) { return g_hle_inited ? g_hle_nids.count : 0; }

bool ps3_hle_has(uint32_t nid) {
    ps3_hle_target t = ps3_hle_find(nid);
    if (t.ctx) return true;
    return t.plain && t.plain->fn;
}

void ppu_hle_init_table(void (*register_all)(void)) {
    register_all();
    // The count covers plain rows only, so context rows alone do not silence the warning.
    if (ps3_hle_count() != 0) return;
    fputs("\n[ps3] WARNING: no HLE handlers are registered.\n"
          "  ppu_hle_register_all() is the weak do-nothing stub, so every firmware\n"
          "  import will return 0 and the first indirect call through one lands on\n"
          "  the import stub's own instruction word (a bare address like 0x39800000\n"
          "  is `li r12,0`, not a function).\n",
          stderr);
    fputs("  Generate the table and add it to the build:\n", stderr);
    fputs("    tools/gen_hle_nids --all --out root/hle_table.cpp\n", stderr);
    fputs("  See docs/GETTING_STARTED.md.\n", stderr);
    fputs("\n", stderr);
    fflush(stderr);
}

uint64_t ps3_hle_default(const char* library, const char* name, ps3_cap* once, uint64_t r3, uint64_t r4,
                         uint64_t r5) {
    if (ps3_cap_first(once, 1))
        fprintf(stderr, "[%s] %s(0x%llX, 0x%llX, 0x%llX): not built yet, answering CELL_OK\n", library, name,
                (unsigned long long)r3, (unsigned long long)r4, (unsigned long long)r5);
    return 0;
}

void ps3_hle_default_ctx(const char* library, const char* name, ps3_cap* once, ppu_context* ctx) {
    // r3 is read as the first argument before the answer overwrites it.
    ctx->gpr[3] = ps3_hle_default(library, name, once, ctx->gpr[3], ctx->gpr[4], ctx->gpr[5]);
}
