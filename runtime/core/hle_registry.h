// The firmware-function (HLE) registry: plain rows, whose handler takes the
// eight argument registers and returns the value for r3, and context rows,
// whose handler takes the calling thread's ppu_context and sets r3 itself.
//
// Start-up registers; run time only looks up. Context rows are searched
// before plain rows, and within each kind the first row of a NID wins. A
// plain row with a null handler makes its NID unresolved.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"
#include "runtime/core/ps3_nid.h"
#include "runtime/core/switches.h"

typedef uint64_t (*ps3_hle_fn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
typedef void (*ps3_hle_ctx_fn)(ppu_context* ctx);

// The parameter list of a plain handler: r3 to r10.
#define PS3_HLE_PARAMS uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t

struct ps3_hle_entry {
    uint32_t nid;
    const char* name;
    ps3_hle_fn fn;   // may be null
};

struct ps3_hle_ctx_entry {
    uint32_t nid;
    ps3_hle_ctx_fn fn;
    const char* name;  // "?" when the registrar gave none
};

struct ps3_hle_table {
    ps3_hle_entry* rows;
    uint32_t count;
};

constexpr uint32_t PS3_HLE_PLAIN_MAX = 4096;
constexpr uint32_t PS3_HLE_CTX_MAX = 256;

// The tables, in registration order. Rows hold borrowed pointers only.
extern ps3_hle_entry g_hle_storage[PS3_HLE_PLAIN_MAX];
extern ps3_hle_table g_hle_nids;
extern uint8_t g_hle_inited;
extern ps3_hle_ctx_entry g_ctx[PS3_HLE_CTX_MAX];
extern uint32_t g_ctx_count;

// Appends a row; a row beyond the table's size is dropped without a message.
void ps3_hle_register(uint32_t nid, const char* name, ps3_hle_fn fn);
void ps3_hle_register_ctx(uint32_t nid, const char* name, ps3_hle_ctx_fn fn);

// Empties both tables and the index, as at process start (no call may be
// in flight).
void ps3_hle_reset(void);

// Plain rows registered; 0 while none ever was.
uint32_t ps3_hle_count(void);
// Whether a call of nid reaches a handler.
bool ps3_hle_has(uint32_t nid);

// Start-up: runs `register_all` (a registration table), then warns when it
// left no plain rows. The generated table names every library's handlers,
// so it belongs to the composition root (root/composition_root.h), which
// passes it here.
void ppu_hle_init_table(void (*register_all)(void));

// What a call of a NID reaches: the first context row, else the first plain
// row (whose handler may be null); both null when the NID has no row.
struct ps3_hle_target {
    const ps3_hle_ctx_entry* ctx;
    const ps3_hle_entry* plain;
};

// Each NID maps to (first plain row + 1) | (first context row + 1) << 16,
// kept up to date by registration, so a lookup costs the same whatever the
// number of rows. 2^14 slots for at most 4096 + 256 NIDs: never full.
constexpr uint32_t PS3_HLE_INDEX_BITS = 14;
extern uint32_t g_hle_index_keys[1u << PS3_HLE_INDEX_BITS];
extern uint32_t g_hle_index_vals[1u << PS3_HLE_INDEX_BITS];

static inline ps3_hle_target ps3_hle_find(uint32_t nid) {
    const ps3_nid_index ix = {g_hle_index_keys, g_hle_index_vals, PS3_HLE_INDEX_BITS};
    uint32_t v = ps3_nid_index_get(&ix, nid);
    ps3_hle_target t;
    t.ctx = (v >> 16) ? &g_ctx[(v >> 16) - 1] : nullptr;
    t.plain = (v & 0xFFFF) ? &g_hle_storage[(v & 0xFFFF) - 1] : nullptr;
    return t;
}

// Default handlers of entry points that have no handler of their own: the
// first call of each logs one line, every call answers CELL_OK. A library's
// file defines PS3_HLE_LIBRARY (its log tag) and lists its handlers.
uint64_t ps3_hle_default(const char* library, const char* name, ps3_cap* once, uint64_t r3, uint64_t r4,
                         uint64_t r5);
void ps3_hle_default_ctx(const char* library, const char* name, ps3_cap* once, ppu_context* ctx);

#define PS3_HLE_DEFAULT(name) PS3_HLE_DEFAULT_AS(name, name)

// The same for a row whose handler is named apart from it (hle_NAME, where
// a host function has the row's name); the log line names the row.
#define PS3_HLE_DEFAULT_AS(symbol, name)                                                                       \
    uint64_t symbol(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { \
        static ps3_cap s_once;                                                                                 \
        return ps3_hle_default(PS3_HLE_LIBRARY, #name, &s_once, r3, r4, r5);                                   \
    }

#define PS3_HLE_CTX_DEFAULT(name)                                \
    void name(ppu_context* ctx) {                                \
        static ps3_cap s_once;                                   \
        ps3_hle_default_ctx(PS3_HLE_LIBRARY, #name, &s_once, ctx); \
    }
