/*
 * Copies module images into guest memory and keeps the registry that leads from an export's NID to
 * its function descriptor. prx_load_module checks its input, copies the image, hands the functions
 * to the caller's callback and records the exports last. The registry is an entry array plus a
 * hash index into it, both written by record_export and read by prx_resolve_export_slow. Nothing
 * here takes a lock, so loading must be finished before other threads look exports up.
 */
#include "runtime/core/prx_exports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/ps3_nid.h"
#include "runtime/core/vm.h"

static prx_export_entry s_export_reg[PRX_EXPORT_MAX];
uint32_t s_export_reg_n;

// NID -> entry index + 1.
static uint32_t s_index_keys[1u << 13];
// 8192 slots serve at most 2048 entries, so a probe meets an empty slot early and record_export
// always gets a slot.
static uint32_t s_index_vals[1u << 13];
static ps3_nid_index s_index = {s_index_keys, s_index_vals, 13};

void prx_exports_reset(void) {
    memset(s_export_reg, 0, sizeof s_export_reg);
    memset(s_index_keys, 0, sizeof s_index_keys);
    memset(s_index_vals, 0, sizeof s_index_vals);
    s_export_reg_n = 0;
}

uint32_t prx_resolve_export_slow(uint32_t nid) {
    uint32_t v = ps3_nid_index_get(&s_index, nid);
    return v ? s_export_reg[v - 1].opd : 0;
}

// A NID exported twice keeps its one entry and the later descriptor wins, even when the registry
// is full.
static void record_export(uint32_t nid, uint32_t opd) {
    uint32_t v = ps3_nid_index_get(&s_index, nid);
    if (v) {
        s_export_reg[v - 1].opd = opd;
        return;
    }
    if (s_export_reg_n >= PRX_EXPORT_MAX) {
        fprintf(stderr, "[prx] export registry full, dropping NID 0x%08X\n", nid);
        return;
    }
    // The entry goes in at the old count and the index gets the incremented one: the first export
    // sits at 0 and is stored as 1, since 0 marks an empty slot.
    s_export_reg[s_export_reg_n] = {nid, opd};
    *ps3_nid_index_slot(&s_index, nid) = ++s_export_reg_n;
}

prx_load_result prx_load_module(const prx_module* mod, prx_register_fn reg) {
    if (!mod || !mod->image || mod->size == 0) {
        fputs("[prx] load failed: null/empty module\n", stderr);
        return {};
    }
    if (!vm_base) {
        fputs("[prx] load failed: vm_base not initialized (call vm_init before loading PRX modules)\n", stderr);
        return {};
    }
    // The last check before anything changes: a refused module leaves guest memory and the
    // registry untouched.
    uint8_t* dst = vm_host_range(mod->base, mod->size);
    if (!dst) {
        fprintf(stderr, "[prx] load failed: image 0x%08X+0x%X lies outside guest memory\n", mod->base, mod->size);
        return {};
    }
    vm_copy_to_guest(mod->base, mod->image, mod->size);
    uint32_t funcs = 0;
    if (reg) {
        for (uint64_t i = 0; i < mod->func_count; i++) {
            if (!mod->funcs[i].fn) continue;
            reg(mod->funcs[i].addr, mod->funcs[i].fn);
            funcs++;
        }
    }
    uint32_t exports = 0;
    if (mod->exports && mod->export_count) {
        for (uint32_t i = 0; i < mod->export_count; i++) {
            if (mod->exports[i].nid == 0) continue;
            record_export(mod->exports[i].nid, mod->base + mod->exports[i].offset);
            exports++;
        }
    }
    fprintf(stderr, "[prx] loaded %-12s base=0x%08X size=%u (0x%X) funcs=%u/%llu exports=%u\n",
            mod->name ? mod->name : "?", mod->base, mod->size, mod->size, funcs,
            (unsigned long long)mod->func_count, exports);
    return {1, funcs, mod->base, mod->size};
}

uint8_t* prx_image_load_file(const char* path, uint32_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "[prx] cannot open image '%s'\n", path);
        return nullptr;
    }
    // Stays -1 when the seek fails, so that case is refused below together with an empty file.
    off_t n = -1;
    if (fseeko(f, 0, SEEK_END) == 0) n = ftello(f);
    // A size the u32 result cannot carry is refused like an unreadable one.
    if (n <= 0 || (uint64_t)n > 0xFFFFFFFFull || fseeko(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return nullptr;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc((size_t)n));
    if (!buf) {
        fclose(f);
        return nullptr;
    }
    size_t got = fread(buf, 1, (size_t)n, f);
    fclose(f);
    if (got < (size_t)n) {
        fprintf(stderr, "[prx] short read on '%s'\n", path);
        free(buf);
        return nullptr;
    }
    if (size) *size = (uint32_t)n;
    return buf;
}
