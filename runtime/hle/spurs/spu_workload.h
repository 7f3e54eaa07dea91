// The SPU workload registry (image fingerprint -> generated entry and image
// id), SPU ELF loading and measuring, and the run of a generated entry on a
// fresh context with the argument registers a task expects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/fnv.h"
#include "runtime/spu/spu_registry.h"

// The fingerprint's 64-bit offset basis, shared by the run-time hash and
// the fingerprints stored at image registration.
constexpr uint64_t SPU_WORKLOAD_FP_BASIS = FNV64_BASIS;
constexpr uint64_t SPU_WORKLOAD_FP_PRIME = FNV64_PRIME;
constexpr uint32_t SPU_WORKLOAD_MAX = 256;

uint64_t spu_workload_fingerprint(const uint8_t* bytes, uint64_t len);
void spu_workload_register_img(uint64_t fp, spu_fn entry, int32_t image, const char* name);
void spu_workload_register(uint64_t fp, spu_fn entry, const char* name);
spu_fn spu_workload_find(uint64_t fp);
spu_fn spu_workload_find_img(uint64_t fp, int32_t* image);
uint32_t spu_workload_count(void);

bool spu_elf_load_to_ls(const uint8_t* elf, uint64_t size, uint8_t* ls, uint32_t* entry);
uint64_t spu_elf_image_size(const uint8_t* elf, uint64_t limit);
// The same for an ELF at guest address `ea`, read no further than guest
// memory reaches: 0 (no SPU ELF) when its header is not in guest memory.
uint64_t spu_elf_image_size_at(uint32_t ea, uint64_t limit);
bool spu_workload_dispatch(const uint8_t* elf, uint64_t size, uint32_t arg);

// SPU_DUMP_MISS=folder (read once): writes an image no generated entry
// serves to "<folder>/spujob_<fingerprint>_<size>.bin", for translation,
// and puts that path in `path`. False when the switch is unset or the file
// could not be written whole.
bool spu_workload_dump_miss(const uint8_t* bytes, uint32_t size, uint64_t fp, char* path, size_t cap);

// Runs `entry` on a zeroed context with `ls` (256 KiB) as its local store:
// 0, or 0xFFFFFFFF for a null entry.
uint32_t spu_run_lifted_job_abi(spu_fn entry, uint8_t* ls, uint32_t arg, int32_t image, bool task_mode,
                                const uint32_t* block);

// COMPAT_SPU_SERIAL (read once): SPU task runs hold one process-wide mutex.
// Off, both are no-ops. Acquiring twice on one thread takes it once;
// release answers whether the thread held it, so a wait can give it up and
// take it back.
void spu_serial_acquire(void);
bool spu_serial_release(void);

// Binds the SPU thread start's upper hooks (fingerprints, workloads, ELF
// loading; `translate` for guest paths) and installs them.
void spu_workload_install_hooks(void (*translate)(const char* guest, char* dst, size_t cap));
