// Guest memory allocation of the kernel. Guest memory is one host
// reservation with a fixed address map, so nothing is really allocated: the
// calls hand out guest ranges from fixed regions, keep a record of them, make
// their host pages readable and writable and zero them where the platform
// promises zeroed memory.
//
// `sys_memory` hands out granules of 64 KiB or 1 MiB between 0x10000000 and
// 0x20000000 within a budget, first fit, skipping the executable image, the
// thread-local storage window and the firmware inject area. Memory
// containers are records only.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t SYS_MEMORY_BASE = 0x10000000;
constexpr uint32_t SYS_MEMORY_END = 0x20000000;
constexpr uint32_t SYS_MEMORY_BUDGET = 0x0D500000;
constexpr uint32_t SYS_MEMORY_INJECT_SIZE = 0x01000000;  // kept free at ppu_hle_inject_base
constexpr uint32_t SYS_MEMORY_ALLOCS = 1024;
constexpr uint32_t SYS_MEMORY_CONTAINERS = 16;

// The lowest and the end of the guest addresses that any mapping may make
// accessible: the low pages and everything beyond the reservation are never
// touched.
constexpr uint64_t SYS_MEMORY_MAP_MIN = 0x10000;
constexpr uint64_t SYS_MEMORY_MAP_END = 0xE0000000;

// The end of the highest image range overlapping [start, end), or start.
typedef uint64_t (*sys_memory_image_query_fn)(uint64_t start, uint64_t end);

// Installs the query through which the allocators skip the executable image;
// null (and the start) is the loader's own, ppu_image_overlap_end.
void sys_memory_set_image_query(sys_memory_image_query_fn fn);
// The query's answer (start when it answers below start).
uint64_t sys_memory_image_end(uint64_t start, uint64_t end);

// Makes the host pages of [ea, ea + len) readable and writable (the length
// first rounded up to 4096, the range widened to host pages). False, with
// nothing changed, when guest memory is not reserved, when the range does
// not lie inside [SYS_MEMORY_MAP_MIN, SYS_MEMORY_MAP_END) or when the host
// refuses.
bool sys_memory_make_accessible(uint64_t ea, uint64_t len);

// Registrar: clears the allocation and container tables and installs the
// memory calls. (Declared with the other registrars in lv2_syscalls.h.)

// System calls 324, 325, 343, 348, 349, 351 and 352.
int64_t sys_memory_allocate(ppu_context* ctx);
int64_t sys_memory_free(ppu_context* ctx);
int64_t sys_memory_get_page_attribute(ppu_context* ctx);
int64_t sys_memory_get_user_memory_size(ppu_context* ctx);
int64_t sys_memory_container_create(ppu_context* ctx);
int64_t sys_memory_container_destroy(ppu_context* ctx);
int64_t sys_memory_container_get_size(ppu_context* ctx);
