// Virtual memory: reservations and commits as host mappings, the table of
// regions made here, region queries from the host's map, pointer checks.
#include <sys/mman.h>

#include <cstring>

#include "platform/host_memory.h"
#include "runtime/core/compat/win32_objects.h"

namespace {

// Maps Win32 virtual memory calls onto mmap, mprotect and madvise. VirtualAlloc records each
// reservation it can place in a fixed table under the layer's lock; VirtualFree accepts only
// addresses inside recorded regions, and VirtualQuery uses the table to trim what the host reports
// to one allocation. A reserved or decommitted page is one mapped with no access, and committing
// it means giving it a protection. The pointer checks walk a range through VirtualQuery, which
// takes the lock itself, so they must be called without it.
struct w32_region {
    uint64_t base;  // 0: free slot
    uint64_t length;
    DWORD protection;  // as passed
};

constexpr int k_region_slots = 512;
w32_region s_regions[k_region_slots];  // under the lock

int host_protection(DWORD protection) {
    // Only the low byte selects the protection, so modifier flags above it are dropped. Values not
    // listed give no access.
    switch (protection & 0xFF) {
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return PROT_NONE;
    }
}

DWORD win32_protection(int prot) {
    // Goes from the widest access to the narrowest, since the first match wins. Copy-on-write
    // cannot be told from plain write access in host bits, so it comes back as read-write.
    if ((prot & PROT_WRITE) && (prot & PROT_EXEC)) return PAGE_EXECUTE_READWRITE;
    if ((prot & PROT_READ) && (prot & PROT_EXEC)) return PAGE_EXECUTE_READ;
    if (prot & PROT_EXEC) return PAGE_EXECUTE;
    if (prot & PROT_WRITE) return PAGE_READWRITE;
    if (prot & PROT_READ) return PAGE_READONLY;
    return PAGE_NOACCESS;
}

// [address, address + size) widened to whole pages; false when it wraps.
bool page_range(uint64_t address, uint64_t size, uint64_t* lo, uint64_t* len) {
    // With 4096-byte pages, address 0x1FF0 and size 0x20 end at 0x2010, which gives lo 0x1000 and
    // len 0x2000: two pages for 32 bytes that straddle a boundary.
    uint64_t page = host_page_size();
    if (size > UINT64_MAX - address) return false;
    uint64_t end = address + size;
    // Rounding the end up could wrap even where the end itself does not.
    if (end > UINT64_MAX - (page - 1)) return false;
    *lo = address & ~(page - 1);
    *len = ((end + page - 1) & ~(page - 1)) - *lo;
    return true;
}

// The offset is compared with the length, so no end address is computed that could overflow. The
// pointer stays meaningful only while the lock is held, as a slot can be cleared and reused.
w32_region* region_containing_locked(uint64_t address) {
    for (w32_region& r : s_regions)
        if (r.base && address >= r.base && address - r.base < r.length) return &r;
    return nullptr;
}

LPVOID fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// Every region over [p, p + length) committed with one of `mask`'s
// protections.
bool range_good(const void* p, ULONG_PTR length, DWORD mask) {
    // An empty range passes even for a null pointer, so this test comes before the null test.
    if (length == 0) return true;
    auto cur = (uint64_t)(uintptr_t)p;
    if (cur == 0 || length - 1 > UINT64_MAX - cur) return false;
    // The last byte is used instead of the end, which would overflow for a range that reaches the
    // top of the address space.
    uint64_t last = cur + (length - 1);
    for (;;) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery((LPCVOID)(uintptr_t)cur, &mbi, sizeof mbi) == 0) return false;
        if (mbi.State != MEM_COMMIT || !(mbi.Protect & mask)) return false;
        auto base = (uint64_t)(uintptr_t)mbi.BaseAddress;
        if (mbi.RegionSize > UINT64_MAX - base) return true;
        // Counted from the region's base, which may lie below cur. For 0x1000 bytes at 0x1800, a
        // region of 0x1000 bytes at 0x1000 gives next 0x2000; last is 0x27FF, so the walk goes on
        // there.
        uint64_t next = base + mbi.RegionSize;
        if (next > last) return true;
        // Without progress the loop would never end.
        if (next <= cur) return false;
        cur = next;
    }
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection) {
    uint64_t lo, len;
    if (size == 0 || !page_range((uint64_t)(uintptr_t)address, size, &lo, &len))
        return fail(ERROR_INVALID_PARAMETER);
    if (allocation_type & MEM_RESERVE) {
        // A reservation without commit is mapped with no access, so touching it faults until a
        // later MEM_COMMIT.
        int prot = (allocation_type & MEM_COMMIT) ? host_protection(protection) : PROT_NONE;
        void* p = mmap(address ? (void*)(uintptr_t)lo : nullptr, len, prot,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY);
        // The address is only a hint to mmap, which leaves existing mappings alone and may choose
        // another place. A caller that named an address must get that one or an error.
        if (address && (uint64_t)(uintptr_t)p != lo) {
            munmap(p, len);
            return fail(ERROR_INVALID_PARAMETER);
        }
        w32_lock();
        for (w32_region& r : s_regions) {
            if (!r.base) {
                r = {(uint64_t)(uintptr_t)p, len, protection};
                break;
            }
        }
        w32_unlock();
        return p;
    }
    if (allocation_type & MEM_COMMIT) {
        // Committing needs pages that are already mapped; mprotect fails on a hole. Pages
        // committed before keep their contents and only change protection.
        if (!address || mprotect((void*)(uintptr_t)lo, len, host_protection(protection)) != 0)
            return fail(ERROR_INVALID_PARAMETER);
        return (LPVOID)(uintptr_t)lo;
    }
    return fail(ERROR_INVALID_PARAMETER);
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type) {
    auto a = (uint64_t)(uintptr_t)address;
    bool ok = false;
    w32_lock();
    w32_region* r = a ? region_containing_locked(a) : nullptr;
    // Releasing takes the exact base and frees the whole region whatever size is passed. The lock
    // covers both munmap and the clearing of the slot, so a thread that is given the same
    // addresses cannot record them before the old entry is gone.
    if (free_type == MEM_RELEASE && r && r->base == a) {
        munmap((void*)(uintptr_t)r->base, r->length);
        *r = {};
        ok = true;
    } else if (free_type == MEM_DECOMMIT && r) {
        // Only pages of the region itself; size 0 means the rest of it.
        uint64_t lo, len, end = r->base + r->length;
        // For a region of 0x4000 bytes at 0x10000, address 0x11000 with size 0 covers the
        // remaining 0x3000. The base is page aligned, so rounding down cannot leave the region and
        // only the end needs a test.
        if (page_range(a, size ? size : end - a, &lo, &len) && lo + len <= end) {
            mprotect((void*)(uintptr_t)lo, len, PROT_NONE);
            // Lets the host drop the contents, which removing access alone would not do.
            madvise((void*)(uintptr_t)lo, len, MADV_DONTNEED);
            ok = true;
        }
    }
    w32_unlock();
    if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
    return ok ? TRUE : FALSE;
}

BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD protection, PDWORD old_protection) {
    uint64_t lo, len;
    if (!old_protection || !page_range((uint64_t)(uintptr_t)address, size, &lo, &len) ||
        mprotect((void*)(uintptr_t)lo, len, host_protection(protection)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *old_protection = PAGE_READWRITE;
    return TRUE;
}

SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) {
    if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uint64_t page = host_page_size();
    uint64_t a = (uint64_t)(uintptr_t)address & ~(page - 1);
    host_region r;
    bool found = host_region_at_or_above(a, &r);
    memset(info, 0, sizeof *info);
    if (found && r.base <= a) {
        info->BaseAddress = (PVOID)(uintptr_t)r.base;
        info->RegionSize = r.size;
        // No access stands for reserved, matching how VirtualAlloc and VirtualFree map such pages.
        info->State = r.prot ? MEM_COMMIT : MEM_RESERVE;
        info->Protect = win32_protection(r.prot);
        info->Type = MEM_PRIVATE;
        info->AllocationBase = info->BaseAddress;
        info->AllocationProtect = info->Protect;
        w32_lock();
        if (w32_region* mine = region_containing_locked(a)) {
            info->AllocationBase = (PVOID)(uintptr_t)mine->base;
            info->AllocationProtect = mine->protection;
            // The host merges a neighbouring mapping of the same protection
            // into one; a region never reaches past its own allocation.
            const uint64_t lo = r.base > mine->base ? r.base : mine->base;
            const uint64_t r_end = r.base + r.size, mine_end = mine->base + mine->length;
            info->BaseAddress = (PVOID)(uintptr_t)lo;
            // If the host reports 0x10000 to 0x30000 and the allocation is 0x8000 bytes at
            // 0x20000, the answer is base 0x20000 and size 0x8000.
            info->RegionSize = (r_end < mine_end ? r_end : mine_end) - lo;
        }
        w32_unlock();
    } else {
        info->BaseAddress = (PVOID)(uintptr_t)a;
        // A gap extends to the next mapping; with nothing above, a single page is reported.
        info->RegionSize = found ? r.base - a : page;
        info->State = MEM_FREE;
        info->Protect = PAGE_NOACCESS;
    }
    return sizeof(MEMORY_BASIC_INFORMATION);
}

BOOL IsBadReadPtr(const void* p, ULONG_PTR length) { return range_good(p, length, 0xEE) ? FALSE : TRUE; }
// This mask is the reading mask without the bits 0x22, so a range that passes for writing also
// passes for reading.
BOOL IsBadWritePtr(LPVOID p, ULONG_PTR length) { return range_good(p, length, 0xCC) ? FALSE : TRUE; }
BOOL IsBadCodePtr(const void* p) { return range_good(p, 1, 0xEE) ? FALSE : TRUE; }
