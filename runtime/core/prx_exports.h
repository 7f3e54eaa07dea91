// Guest modules: PRX images translated ahead of time like the game, placed in
// guest memory, their functions registered and their exports recorded by
// NID. The firmware-call dispatcher serves an exported NID by the module's
// own code before any handler.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_functions.h"

struct prx_export_entry {
    uint32_t nid;
    uint32_t opd;   // guest address of the export's function descriptor
};

typedef ppu_function_entry prx_module_func;

struct prx_module_export {
    uint32_t nid;
    uint32_t offset;  // from the module's base
};

// The loader's input; the caller owns it and everything it points to.
struct prx_module {
    const char* name;                  // may be null
    uint32_t base;                     // guest address of the image
    const uint8_t* image;
    uint32_t size;
    const prx_module_func* funcs;
    uint64_t func_count;
    const prx_module_export* exports;
    uint32_t export_count;
};

struct prx_load_result {
    uint32_t ok;      // 1 on success; all four 0 on failure
    uint32_t funcs;   // functions registered
    uint32_t base;
    uint32_t size;
};

typedef void (*prx_register_fn)(uint32_t addr, ppu_fn fn);

constexpr uint32_t PRX_EXPORT_MAX = 2048;

// Copies the image into guest memory, registers its functions through
// `reg` (may be null) and records its exports.
prx_load_result prx_load_module(const prx_module* mod, prx_register_fn reg);

// Forgets every recorded export, as at process start (no module may be in
// use).
void prx_exports_reset(void);

// Entries in use; read without a lock, since modules load before guest code.
extern uint32_t s_export_reg_n;
uint32_t prx_resolve_export_slow(uint32_t nid);

// The descriptor address recorded for a NID, 0 when none.
static inline uint32_t prx_resolve_export(uint32_t nid) {
    return __builtin_expect(s_export_reg_n == 0, 1) ? 0 : prx_resolve_export_slow(nid);
}
static inline uint32_t prx_export_registry_count(void) { return s_export_reg_n; }

// The whole file in a heap buffer the caller frees, or null; its size is
// stored through `size` when given.
uint8_t* prx_image_load_file(const char* path, uint32_t* size);
