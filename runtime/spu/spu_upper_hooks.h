// What the SPU thread start and thread communication use of the layers
// above it: guest path translation (the file system), the workload registry
// with its SPU ELF loading, and SPURS's running jobs and port queues. The
// composition root installs the record at start-up; until then paths
// translate to nothing, no image is known, no job runs and no port is bound.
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
    // When `handle` names a running SPURS job: `size` bytes (1 to 8) of its
    // LS at `lsa`, big-endian, into *value, and true.
    bool (*job_read_ls)(void* user, uint32_t handle, uint32_t lsa, uint32_t size, uint64_t* value);
    // The event queue SPURS bound to an SPU port (0: none), for contexts
    // outside any lv2 group.
    uint32_t (*port_queue)(void* user, uint32_t port);
};

// Installs `hooks` (null: the idle record). Start-up only.
void spu_upper_hooks_install(const spu_upper_hooks* hooks);
// The record in force, never null.
const spu_upper_hooks* spu_upper(void);
