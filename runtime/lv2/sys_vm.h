// sys_vm regions: multiples of 32 MiB handed out by a bump pointer from
// 0x60000000 to 0x70000000, accessible as a whole at once; the physical size
// is bookkeeping only. Addresses are never reused.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t SYS_VM_BASE = 0x60000000;
constexpr uint32_t SYS_VM_END = 0x70000000;
constexpr uint32_t SYS_VM_REGIONS = 8;

// One region. The fields are atomic so that other threads (the SPU side's
// lock-line classification) may read the table while the guest maps and
// unmaps.
struct lv2_vm_map {
    std::atomic<uint32_t> in_use{0};
    std::atomic<uint32_t> addr{0};
    std::atomic<uint32_t> vsize{0};
    std::atomic<uint32_t> psize{0};
};
extern lv2_vm_map g_sys_vm_maps[SYS_VM_REGIONS];

// True when ea lies inside a mapped region.
bool sys_vm_is_mapped(uint32_t ea);

// System calls 300-310 and 313 (installed by sys_vm_init).
int64_t sys_vm_memory_map(ppu_context* ctx);
int64_t sys_vm_unmap(ppu_context* ctx);
int64_t sys_vm_append_memory(ppu_context* ctx);
int64_t sys_vm_return_memory(ppu_context* ctx);
int64_t sys_vm_advisory_nop(ppu_context* ctx);
