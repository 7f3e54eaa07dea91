// What the SPU thread start uses of the layers above it: guest path
// translation (the file system) and the workload registry with its SPU ELF
// loading (SPURS). The composition root installs the record at start-up;
// until then paths translate to nothing and no image is known.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/spu/spu_registry.h"

struct spu_upper_hooks {
    void* user;
    // Host path of a guest path; the empty string when none.
    void (*translate_path)(void* user, const char* guest, char* dst, size_t cap);
    uint64_t (*fingerprint)(void* user, const uint8_t* bytes, uint64_t len);
    // The generated entry registered under `fp` (null: none) and its image id.
    spu_fn (*workload_find_img)(void* user, uint64_t fp, int32_t* image);
    // Bytes an SPU ELF occupies, at most `limit`; 0 when it is none.
    uint64_t (*elf_image_size)(void* user, const uint8_t* elf, uint64_t limit);
    // Loads the ELF's loadable segments into a 256 KiB local store.
    bool (*elf_load_to_ls)(void* user, const uint8_t* elf, uint64_t size, uint8_t* ls, uint32_t* entry);
};

// Installs `hooks` (null: the idle record). Start-up only.
void spu_upper_hooks_install(const spu_upper_hooks* hooks);
// The record in force, never null.
const spu_upper_hooks* spu_upper(void);
