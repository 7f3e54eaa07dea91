// sys_vm regions.
#include "runtime/lv2/sys_vm.h"

#include <cstdio>
#include <mutex>

#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_memory.h"

namespace {

// Hands out guest address ranges one after another from a bump pointer and records them in a fixed
// table. Mapping, unmapping and size changes take s_vm_mtx, while sys_vm_is_mapped scans the table
// without it and relies on in_use being set last. The physical size is only a number kept per
// region. Unmapping frees the record but not its addresses, which are handed out again only after
// sys_vm_init.
constexpr uint32_t k_vsize_unit = 0x2000000;
constexpr uint32_t k_vsize_max = 0x10000000;
constexpr uint32_t k_psize_unit = 0x10000;

}  // namespace

lv2_vm_map g_sys_vm_maps[SYS_VM_REGIONS];

// Claims, releases and the bump pointer; readers of the table need no lock.
static std::mutex s_vm_mtx;
static uint32_t s_vm_bump_ptr = SYS_VM_BASE;

bool sys_vm_is_mapped(uint32_t ea) {
    for (const lv2_vm_map& m : g_sys_vm_maps) {
        // Pairs with the release store in sys_vm_memory_map, so address and size are visible once
        // in_use is.
        if (!m.in_use.load(std::memory_order_acquire)) continue;
        uint32_t a = m.addr.load(std::memory_order_relaxed);
        // Comparing the offset avoids computing the region's end, which could wrap. In a region of
        // 0x2000000 bytes, offset 0x1FFFFFF is the last one inside.
        if (ea >= a && ea - a < m.vsize.load(std::memory_order_relaxed)) return true;
    }
    return false;
}

// Matches a region's start address only, not addresses inside it. Callers hold s_vm_mtx, so
// relaxed loads are enough.
static lv2_vm_map* vm_region_at(uint32_t addr) {
    for (lv2_vm_map& m : g_sys_vm_maps)
        if (m.in_use.load(std::memory_order_relaxed) && m.addr.load(std::memory_order_relaxed) == addr) return &m;
    return nullptr;
}

int64_t sys_vm_memory_map(ppu_context* ctx) {
    uint32_t vsize = lv2_arg32(ctx, 0);
    uint32_t psize = lv2_arg32(ctx, 1);
    uint64_t out = lv2_arg(ctx, 5);
    // Accepts virtual sizes from 32 MiB to 256 MiB in steps of 32 MiB; 0x3000000 is refused.
    if (vsize == 0 || vsize % k_vsize_unit || vsize > k_vsize_max || psize == 0 || psize % k_psize_unit)
        return LV2_EINVAL;
    uint32_t addr;
    {
        std::lock_guard<std::mutex> lock(s_vm_mtx);
        addr = s_vm_bump_ptr;
        // Summed in 64 bits so the end cannot wrap past the limit.
        if ((uint64_t)addr + vsize > SYS_VM_END) return LV2_ENOMEM;
        lv2_vm_map* rec = nullptr;
        for (lv2_vm_map& m : g_sys_vm_maps)
            if (!m.in_use.load(std::memory_order_relaxed)) {
                rec = &m;
                break;
            }
        // The record is found first and the pointer moves last, so a failure here changes neither
        // the table nor the pointer.
        if (!rec || !sys_memory_make_accessible(addr, vsize)) return LV2_ENOMEM;
        rec->addr.store(addr, std::memory_order_relaxed);
        rec->vsize.store(vsize, std::memory_order_relaxed);
        rec->psize.store(psize, std::memory_order_relaxed);
        rec->in_use.store(1, std::memory_order_release);
        s_vm_bump_ptr = addr + vsize;
    }
    lv2_out_u32(out, addr);
    printf("[sys_vm] memory_map(vsize=0x%X, psize=0x%X) -> 0x%08X\n", vsize, psize, addr);
    return LV2_OK;
}

int64_t sys_vm_unmap(ppu_context* ctx) {
    uint32_t addr = lv2_arg32(ctx, 0);
    {
        std::lock_guard<std::mutex> lock(s_vm_mtx);
        lv2_vm_map* m = vm_region_at(addr);
        if (!m) return LV2_EINVAL;
        m->in_use.store(0, std::memory_order_release);
    }
    printf("[sys_vm] unmap(0x%08X)\n", addr);
    return LV2_OK;
}

// Append adds to the physical size, return takes from it: a non-zero
// multiple of 64 KiB that neither wraps the size nor exceeds it.
static int64_t vm_change_psize(ppu_context* ctx, bool add) {
    uint32_t size = lv2_arg32(ctx, 1);
    if (size == 0 || size % k_psize_unit) return LV2_EINVAL;
    std::lock_guard<std::mutex> lock(s_vm_mtx);
    lv2_vm_map* m = vm_region_at(lv2_arg32(ctx, 0));
    if (!m) return LV2_EINVAL;
    uint32_t psize = m->psize.load(std::memory_order_relaxed);
    // With 0x20000 held, returning 0x30000 is refused, while returning 0x20000 leaves 0.
    if (add ? size > UINT32_MAX - psize : size > psize) return LV2_EINVAL;
    m->psize.store(add ? psize + size : psize - size, std::memory_order_relaxed);
    return LV2_OK;
}

int64_t sys_vm_append_memory(ppu_context* ctx) { return vm_change_psize(ctx, true); }

int64_t sys_vm_return_memory(ppu_context* ctx) { return vm_change_psize(ctx, false); }

int64_t sys_vm_advisory_nop(ppu_context*) { return LV2_OK; }

void sys_vm_init(lv2_syscall_fn* table) {
    {
        std::lock_guard<std::mutex> lock(s_vm_mtx);
        for (lv2_vm_map& m : g_sys_vm_maps) {
            m.in_use.store(0, std::memory_order_relaxed);
            m.addr.store(0, std::memory_order_relaxed);
            m.vsize.store(0, std::memory_order_relaxed);
            m.psize.store(0, std::memory_order_relaxed);
        }
        s_vm_bump_ptr = SYS_VM_BASE;
    }
    table[300] = sys_vm_memory_map;
    table[301] = sys_vm_unmap;
    table[302] = sys_vm_append_memory;
    table[303] = sys_vm_return_memory;
    // These calls report success and do nothing.
    for (int n = 304; n <= 310; n++) table[n] = sys_vm_advisory_nop;
    table[313] = sys_vm_memory_map;
}
