// mmapper address reservations, plain blocks, search-and-map and shared
// memory.
#include "runtime/lv2/sys_mmapper.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_memory.h"

namespace {

// Hands out guest ranges above 0x40000000 by moving a pointer upward, and keeps records of shared
// memory that the guest places itself. Address reservations and plain blocks both go through
// mapper_address; a reservation also gets a record, within which search-and-map advances a cursor.
// Placement state is under one mutex and shared-memory records under another, and no function
// holds both at once. These ranges start above the end of the sys_memory region, so neither
// allocator consults the other's table.
constexpr uint64_t k_audio_rings_end = 0x59000000;
constexpr uint64_t k_vm_area_base = 0x60000000;
constexpr uint64_t k_vm_area_end = 0x70000000;
// Both the start of a search-and-map place and the cursor after it are rounded to this step.
constexpr uint64_t k_search_step = 0x100000;

// In use while start is not 0.
struct lv2_mapper_reservation {
    // The bump pointer starts at 0x40000000, so a real reservation never begins at 0 and no
    // separate flag is needed.
    uint32_t start;
    uint32_t end;     // exclusive
    uint32_t cursor;  // where the next search-and-map looks
};

// The guest's identifier is the slot index plus one. A record describes only a size until a map
// call gives it an address.
struct lv2_shared_mem {
    uint32_t in_use;
    uint64_t size;  // rounded up to 4096; kept wide so that rounding never wraps
    uint64_t key;
    uint32_t addr;  // mapped address, 0 before the first map
};

}  // namespace

// Orders every placement and reservation change.
static std::mutex s_mapper_mtx;
static lv2_mapper_reservation s_mapper_reservations[SYS_MMAPPER_RESERVATIONS];
// Moves only upward until mapper_reset, so space skipped for alignment or for another region is
// not offered again.
static uint32_t s_mapper_bump_ptr = SYS_MMAPPER_BASE;

// Shared-memory records; the lock makes claims atomic.
static std::mutex s_shared_mtx;
static lv2_shared_mem g_sys_mmapper_shared[SYS_MMAPPER_SHARED];

static ps3_cap s_allocate_memory_log_cap;

static void mapper_reset(void) {
    {
        std::lock_guard<std::mutex> lock(s_mapper_mtx);
        for (lv2_mapper_reservation& r : s_mapper_reservations) r = {};
        s_mapper_bump_ptr = SYS_MMAPPER_BASE;
    }
    std::lock_guard<std::mutex> lock(s_shared_mtx);
    for (lv2_shared_mem& s : g_sys_mmapper_shared) s = {};
}

// Zero needs its own test because the bit trick would accept it. For 0x18, 0x18 & 0x17 leaves
// 0x10, so it is refused.
static bool is_pow2(uint64_t v) { return v && !(v & (v - 1)); }

// Places size bytes at the alignment from the bump pointer, past the regions
// of other allocators, and makes them accessible; with s_mapper_mtx held.
// The start, or 0.
static uint32_t mapper_address(uint64_t size, uint64_t alignment) {
    if (size == 0 || !is_pow2(alignment)) return 0;
    const uint64_t inject = ppu_hle_inject_base;
    // The length is rounded to the alignment as well as the start: 0x18000 bytes at 0x10000 take
    // 0x20000. The sums are 64-bit, so sizes and alignments below 4 GiB cannot wrap.
    uint64_t d = (size + alignment - 1) & ~(alignment - 1);
    uint64_t f = s_mapper_bump_ptr;
    uint64_t start, end;
    for (;;) {
        start = (f + alignment - 1) & ~(alignment - 1);
        end = start + d;
        if (end > SYS_MMAPPER_END) return 0;
        uint64_t m = sys_memory_image_end(start, end);
        // The fixed regions lie in ascending order, so the position of start decides which of them
        // can still be hit, and m ends up past the last one reached. Example: a block of 0x200000
        // at 0x5FF00000 would end at 0x60100000, inside the sys_vm area, so the search resumes at
        // 0x70000000.
        if (start < VM_HEAP_END) {
            if (end > VM_HEAP_BASE) m = std::max(m, (uint64_t)VM_HEAP_END);
            if (end > VM_AUDIO_RINGS_BASE) m = std::max(m, k_audio_rings_end);
            if (end > k_vm_area_base) m = std::max(m, k_vm_area_end);
        } else if (start < k_audio_rings_end) {
            if (end > VM_AUDIO_RINGS_BASE) m = std::max(m, k_audio_rings_end);
            if (end > k_vm_area_base) m = std::max(m, k_vm_area_end);
        } else if (start < k_vm_area_end) {
            if (end > k_vm_area_base) m = std::max(m, k_vm_area_end);
        }
        if (start < inject + SYS_MEMORY_INJECT_SIZE && end > inject)
            m = std::max(m, inject + SYS_MEMORY_INJECT_SIZE);
        // An unchanged m means that nothing overlaps. Otherwise m is above start, so the loop
        // moves on until a place is found or SYS_MMAPPER_END is passed.
        if (m == start) break;
        f = m;
    }
    if (d == 0 || end > SYS_MMAPPER_END || !sys_memory_make_accessible(start, d)) return 0;
    // Advanced only once the pages are accessible, so a failed call consumes no address space. The
    // end is at most 0xC0000000 and fits in 32 bits.
    s_mapper_bump_ptr = (uint32_t)end;
    return (uint32_t)start;
}

int64_t sys_mmapper_allocate_address(ppu_context* ctx) {
    uint64_t size = lv2_arg(ctx, 0);
    uint64_t alignment = lv2_arg(ctx, 2);
    uint64_t out = lv2_arg(ctx, 3);
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    if (alignment >= (1ull << 32) || size == 0 || size > 0xFFFFFFFFull) return LV2_EINVAL;
    // Zero selects the 64 KiB default; it must be replaced before the power-of-two test, which
    // rejects zero.
    if (alignment == 0) alignment = 0x10000;
    if (!is_pow2(alignment)) return LV2_EINVAL;
    uint32_t start;
    {
        std::lock_guard<std::mutex> lock(s_mapper_mtx);
        // A free record is found before placing, because the bump pointer would not be moved back
        // if the table turned out to be full.
        lv2_mapper_reservation* rec = nullptr;
        for (lv2_mapper_reservation& r : s_mapper_reservations)
            if (r.start == 0) {
                rec = &r;
                break;
            }
        if (!rec) return LV2_ENOMEM;
        // On success the bump pointer equals the end of this block, and the record takes its end
        // from there. That holds only while the lock is kept from the placement to the store.
        start = mapper_address(size, alignment);
        if (start == 0) return LV2_ENOMEM;
        *rec = {start, s_mapper_bump_ptr, start};
    }
    lv2_out_u32(out, start);
    return LV2_OK;
}

int64_t sys_mmapper_free_address(ppu_context*) { return LV2_OK; }

int64_t sys_mmapper_search_map_address(uint32_t hint, uint32_t size, uint32_t* out) {
    if (size == 0 || out == nullptr) return LV2_EINVAL;
    std::lock_guard<std::mutex> lock(s_mapper_mtx);
    lv2_mapper_reservation* rec = nullptr;
    for (lv2_mapper_reservation& r : s_mapper_reservations) {
        if (r.start == 0) continue;
        // With no hint, the first record in use wins; a hint must lie inside a reservation, whose
        // end is exclusive.
        if (hint == 0 || (r.start <= hint && hint < r.end)) {
            rec = &r;
            break;
        }
    }
    if (!rec) return LV2_EINVAL;
    // A hint beyond the cursor moves the search forward, one behind it has no effect, so places
    // never overlap. In a reservation at 0x40000000 with a fresh cursor, 0x180000 bytes get
    // 0x40000000 and the next call starts at 0x40200000.
    uint64_t place = (std::max<uint64_t>(rec->cursor, hint) + k_search_step - 1) & ~(k_search_step - 1);
    // Computed in 64 bits so that a large size cannot wrap below the reservation's end.
    uint64_t stop = (place + size + k_search_step - 1) & ~(k_search_step - 1);
    // The rounded end has to fit, so a reservation shorter than 1 MiB can never satisfy a request.
    // On failure the cursor stays where it was.
    if (stop > rec->end || !sys_memory_make_accessible(place, size)) return LV2_ENOMEM;
    rec->cursor = (uint32_t)stop;
    *out = (uint32_t)place;
    return LV2_OK;
}

int64_t sys_mmapper_allocate_memory(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0);
    uint32_t size = lv2_arg32(ctx, 1);
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    if (size == 0) return LV2_EINVAL;
    uint32_t addr;
    {
        std::lock_guard<std::mutex> lock(s_mapper_mtx);
        // No record is kept for a plain block, so search-and-map cannot find it. The pointer may
        // be left only 4096-aligned, which the next placement corrects by rounding up.
        addr = mapper_address(size, 4096);
    }
    if (addr == 0) return LV2_ENOMEM;
    lv2_out_u32(out, addr);
    if (ps3_cap_first(&s_allocate_memory_log_cap, 4))
        printf("[sys_memory] mmapper_allocate_memory size=0x%X -> 0x%08X\n", size, addr);
    return LV2_OK;
}

int64_t sys_mmapper_allocate_memory_from_container(ppu_context*) { return LV2_OK; }

// ---- Shared memory -----------------------------------------------------------

int64_t sys_mmapper_allocate_shared_memory(ppu_context* ctx) {
    uint64_t key = lv2_arg(ctx, 0);
    uint64_t size = ((uint64_t)lv2_arg32(ctx, 1) + 4095) & ~4095ull;
    uint64_t out = lv2_arg(ctx, 3);
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    std::lock_guard<std::mutex> lock(s_shared_mtx);
    for (uint32_t i = 0; i < SYS_MMAPPER_SHARED; i++) {
        lv2_shared_mem& s = g_sys_mmapper_shared[i];
        if (s.in_use) continue;
        // Claims the record without choosing an address or touching pages; both happen in
        // sys_mmapper_map_shared_memory.
        s = {1, size, key, 0};
        lv2_out_u32(out, i + 1);
        return LV2_OK;
    }
    return LV2_EAGAIN;
}

int64_t sys_mmapper_map_shared_memory(ppu_context* ctx) {
    uint32_t addr = lv2_arg32(ctx, 0);
    uint32_t id = lv2_arg32(ctx, 1);
    std::lock_guard<std::mutex> lock(s_shared_mtx);
    if (id < 1 || id > SYS_MMAPPER_SHARED || !g_sys_mmapper_shared[id - 1].in_use) return LV2_ESRCH;
    lv2_shared_mem& s = g_sys_mmapper_shared[id - 1];
    if (!vm_base) return LV2_EFAULT;
    // The guest chooses the address: one outside the mappable part of guest
    // memory is a fault, and no host page outside it is ever changed.
    if (addr < SYS_MEMORY_MAP_MIN || addr > SYS_MEMORY_MAP_END || s.size > SYS_MEMORY_MAP_END - addr)
        return LV2_EFAULT;
    // The range was checked above, so bad addresses answer EFAULT and ENOMEM is left for a failure
    // to open or fill the pages. Every map zeroes the whole range, including a repeated map of the
    // same record.
    if (!sys_memory_make_accessible(addr, s.size) || !vm_fill_guest(addr, 0, s.size)) return LV2_ENOMEM;
    s.addr = addr;
    return LV2_OK;
}

// ---- Registrar ---------------------------------------------------------------

void sys_mmapper_init(lv2_syscall_fn* table) {
    // Clears the tables and rewinds the pointer before the calls are installed. Search-and-map
    // gets no entry here because it takes plain arguments instead of a context.
    mapper_reset();
    table[330] = sys_mmapper_allocate_address;
    table[331] = sys_mmapper_free_address;
    table[332] = sys_mmapper_allocate_shared_memory;
    table[334] = sys_mmapper_map_shared_memory;
    table[341] = sys_mmapper_allocate_memory;
    table[342] = sys_mmapper_allocate_memory_from_container;
}
