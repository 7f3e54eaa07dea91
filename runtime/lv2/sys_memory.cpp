// sys_memory allocations, page attributes, memory containers, the image
// query and the page protection of every memory allocator.
#include "runtime/lv2/sys_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "runtime/core/ppu_loader.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"

namespace {

// Serves guest allocation calls from a table of records, and gives the other allocators their
// page-protection and image-overlap helpers. An allocation rounds its size, checks the budget,
// takes a free record, searches for a place, opens and zeroes the pages, and only then fills in
// the record. One mutex covers that whole path, because the search reads the same table that the
// result is written to. Containers have a separate table and mutex and never touch the budget.
// sys_memory_init must run before the calls can be reached through the system-call table.
constexpr uint32_t k_granule_small = 0x10000;
constexpr uint32_t k_granule_large = 0x100000;
constexpr uint64_t k_flag_large_pages = 0x400;

// One range handed to the guest, with addr and size both multiples of granule. A cleared record
// has addr 0, so in_use must be tested before any other field is trusted to mean something.
struct lv2_mem_alloc {
    uint32_t in_use;
    uint32_t addr;
    uint32_t size;
    uint32_t container;  // always 0: allocations never draw from containers
    uint32_t granule;
};

struct lv2_mem_container {
    uint32_t in_use;
    uint32_t size;
    uint32_t used;  // always 0
};

}  // namespace

static std::mutex s_bump_mtx;  // the allocation table and the budget
static lv2_mem_alloc g_sys_mem_allocs[SYS_MEMORY_ALLOCS];
// Sum of the sizes of all records in use. Allocate and free change it under the same lock as the
// table, and it never exceeds SYS_MEMORY_BUDGET.
static uint32_t s_total_allocated;

// Containers have no table lock of their own in the kernel's design; this
// one only makes claiming and freeing a record atomic.
static std::mutex s_container_mtx;
static lv2_mem_container g_sys_mem_containers[SYS_MEMORY_CONTAINERS];

// Atomic so that the query can be replaced while another thread is searching. It is never null, so
// readers call it without a test.
static std::atomic<sys_memory_image_query_fn> s_image_query{ppu_image_overlap_end};

void sys_memory_set_image_query(sys_memory_image_query_fn fn) {
    s_image_query.store(fn ? fn : ppu_image_overlap_end, std::memory_order_release);
}

uint64_t sys_memory_image_end(uint64_t start, uint64_t end) {
    sys_memory_image_query_fn fn = s_image_query.load(std::memory_order_acquire);
    uint64_t m = fn(start, end);
    // The searches take an answer equal to start as "no overlap" and otherwise continue from the
    // answer. Clamping it here keeps them from ever moving backwards.
    return m > start ? m : start;
}

// ---- Page protection -------------------------------------------------------

bool sys_memory_make_accessible(uint64_t ea, uint64_t len) {
    if (!vm_base) return false;
    // ea is compared with the end first, so the subtraction cannot wrap; testing ea + len instead
    // could overflow for a huge len.
    if (ea < SYS_MEMORY_MAP_MIN || ea > SYS_MEMORY_MAP_END || len > SYS_MEMORY_MAP_END - ea) return false;
    // An empty range succeeds without touching a page, which lets a shared-memory record of size 0
    // be mapped.
    if (len == 0) return true;
    // The length rounded up to 4096, never beyond the mappable range.
    uint64_t len4 = std::min<uint64_t>((len + 4095) & ~4095ull, SYS_MEMORY_MAP_END - ea);
    if (!vm_in_bound(ea, len4)) return false;
    return vm_protect_pages(ea, len4, VM_PAGES_ACCESSIBLE);
}

// ---- sys_memory --------------------------------------------------------------

// First fit from the region's start, with the lock held: the start of a free
// place of len bytes at granule g, or 0. The allocations in use never
// overlap, so sorted by address they are sorted by end too, and one sweep
// finds the allocations each candidate overlaps.
static uint32_t memory_place(uint64_t len, uint64_t g) {
    struct span {
        uint64_t start, end;
    };
    // Static to keep 16 KiB off the stack of the calling thread.
    static span s_sorted[SYS_MEMORY_ALLOCS];  // under s_bump_mtx
    uint32_t n = 0;
    for (const lv2_mem_alloc& a : g_sys_mem_allocs)
        if (a.in_use) s_sorted[n++] = {a.addr, (uint64_t)a.addr + a.size};
    std::sort(s_sorted, s_sorted + n, [](const span& x, const span& y) { return x.start < y.start; });

    const uint64_t inject = ppu_hle_inject_base;
    uint64_t f = SYS_MEMORY_BASE;
    uint32_t i = 0;
    for (;;) {
        // Rounds up to the granule, which must be a power of two. With g = 0x100000, f =
        // 0x10030000 gives h = 0x10100000; with g = 0x10000 it stays where it is.
        uint64_t h = (f + g - 1) & ~(g - 1);
        uint64_t l = h + len;
        if (l > SYS_MEMORY_END) return 0;
        // m collects the farthest end of whatever overlaps [h, l). Each obstacle that overlaps
        // ends above h, so every retry starts higher and the loop must finish, either with a place
        // or at SYS_MEMORY_END.
        uint64_t m = sys_memory_image_end(h, l);
        if (h < inject + SYS_MEMORY_INJECT_SIZE && l > inject) m = std::max(m, inject + SYS_MEMORY_INJECT_SIZE);
        if (l > VM_TLS_WINDOW_BASE && h < VM_TLS_WINDOW_END) m = std::max(m, (uint64_t)VM_TLS_WINDOW_END);
        while (i < n && s_sorted[i].end <= h) i++;
        // Entries before i end at or below h and can be dropped for good, since h only grows.
        // Those from i up to j overlap the candidate, and the last of them has the highest end.
        uint32_t j = i;
        while (j < n && s_sorted[j].start < l) j++;
        if (j > i) m = std::max(m, s_sorted[j - 1].end);
        // Nothing overlapped. Example: with 0x10000000 to 0x10030000 in use, a 0x10000 request
        // first gets m = 0x10030000, and the second pass returns that address if it is free.
        if (m == h) return (uint32_t)h;
        f = m;
    }
}

int64_t sys_memory_allocate(ppu_context* ctx) {
    uint64_t size = lv2_arg(ctx, 0);
    uint64_t flags = lv2_arg(ctx, 1);
    uint64_t out = lv2_arg(ctx, 2);
    // Checked before anything is claimed, so no allocation is made whose address could not be
    // reported.
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    uint64_t g = (flags & k_flag_large_pages) ? k_granule_large : k_granule_small;
    // The last test keeps the rounded length within 32 bits: size 0xFFFF0001 with a 64 KiB granule
    // would round to 0x100000000 and is refused.
    if (size == 0 || size > 0xFFFFFFFFull || size + g - 1 > 0xFFFFFFFFull) return LV2_EINVAL;
    uint64_t len = (size + g - 1) & ~(g - 1);
    if (len == 0) return LV2_EINVAL;
    uint32_t addr;
    {
        std::lock_guard<std::mutex> lock(s_bump_mtx);
        // The total never passes the budget, so this unsigned subtraction cannot wrap. The rounded
        // length is what counts: with 0x10000 left, a one-byte request fits with small granules
        // but not with large ones.
        if (SYS_MEMORY_BUDGET - s_total_allocated < len) return LV2_ENOMEM;
        lv2_mem_alloc* rec = nullptr;
        for (lv2_mem_alloc& a : g_sys_mem_allocs)
            if (!a.in_use) {
                rec = &a;
                break;
            }
        if (!rec) return LV2_ENOMEM;
        addr = memory_place(len, g);
        // Zeroing is needed because a freed range can be handed out again with its old contents.
        // The record and the total are written only after all three steps succeed, so a failure
        // here leaves the accounting unchanged.
        if (addr == 0 || !sys_memory_make_accessible(addr, len) || !vm_fill_guest(addr, 0, len))
            return LV2_ENOMEM;
        *rec = {1, addr, (uint32_t)len, 0, (uint32_t)g};
        s_total_allocated += (uint32_t)len;
    }
    printf("[sys_memory] allocate(size=0x%X, flags=0x%X) -> 0x%08X\n", (uint32_t)len, (uint32_t)flags, addr);
    lv2_out_u32(out, addr);
    return LV2_OK;
}

int64_t sys_memory_free(ppu_context* ctx) {
    uint32_t addr = lv2_arg32(ctx, 0);
    std::lock_guard<std::mutex> lock(s_bump_mtx);
    for (lv2_mem_alloc& a : g_sys_mem_allocs) {
        // Only the exact start address frees an allocation; an address inside it answers EINVAL.
        // The pages keep their protection and contents, and the range becomes available to the
        // next search.
        if (a.in_use && a.addr == addr) {
            s_total_allocated -= a.size;
            a = {};
            return LV2_OK;
        }
    }
    return LV2_EINVAL;
}

int64_t sys_memory_get_page_attribute(ppu_context* ctx) {
    uint32_t addr = lv2_arg32(ctx, 0);
    uint64_t out = lv2_arg(ctx, 1);
    uint32_t page = k_granule_small;
    {
        std::lock_guard<std::mutex> lock(s_bump_mtx);
        for (const lv2_mem_alloc& a : g_sys_mem_allocs) {
            // Subtracting the start instead of adding the size avoids 32-bit overflow. An address
            // in no allocation is not an error and reports the 64 KiB page size.
            if (a.in_use && addr >= a.addr && addr - a.addr < a.size) {
                if (a.granule) page = a.granule;
                break;
            }
        }
    }
    // An unusable output pointer only skips the writes; the call still answers success.
    if (out && vm_range_ok(out, 24)) {
        lv2_out_u64(out, 0x40000);  // attribute
        lv2_out_u64(out + 8, 0x8);  // access rights
        lv2_out_u32(out + 16, page);
        lv2_out_u32(out + 20, 0);
    }
    return LV2_OK;
}

// Never consulted: the system-call entry answers 352 itself, the same way.
int64_t sys_memory_get_user_memory_size(ppu_context* ctx) {
    uint64_t out = lv2_arg32(ctx, 0);
    if (out && vm_range_ok(out, 8)) {
        lv2_out_u32(out, 0x10000000);
        lv2_out_u32(out + 4, 0x0C000000);
    }
    return LV2_OK;
}

// ---- Containers --------------------------------------------------------------

static lv2_mem_container* container_find(uint64_t id) {
    uint32_t i = (uint32_t)id;
    // Identifiers are the slot index plus one, so 1 to 16 are valid and 0 is refused before i - 1
    // could wrap. The caller must hold s_container_mtx for as long as it uses the returned record.
    if (i < 1 || i > SYS_MEMORY_CONTAINERS || !g_sys_mem_containers[i - 1].in_use) return nullptr;
    return &g_sys_mem_containers[i - 1];
}

int64_t sys_memory_container_create(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0);
    uint32_t size = lv2_arg32(ctx, 1);
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    std::lock_guard<std::mutex> lock(s_container_mtx);
    for (uint32_t i = 0; i < SYS_MEMORY_CONTAINERS; i++) {
        lv2_mem_container& c = g_sys_mem_containers[i];
        if (c.in_use) continue;
        // The size is recorded as given, without a check against the budget. The lowest free slot
        // is taken, so a destroyed container's identifier can be issued again.
        c = {1, size, 0};
        lv2_out_u32(out, i + 1);
        return LV2_OK;
    }
    return LV2_EAGAIN;
}

int64_t sys_memory_container_destroy(ppu_context* ctx) {
    std::lock_guard<std::mutex> lock(s_container_mtx);
    lv2_mem_container* c = container_find(lv2_arg(ctx, 0));
    if (!c) return LV2_ESRCH;
    *c = {};
    return LV2_OK;
}

int64_t sys_memory_container_get_size(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 1);
    std::lock_guard<std::mutex> lock(s_container_mtx);
    lv2_mem_container* c = container_find(lv2_arg(ctx, 0));
    if (!c) return LV2_ESRCH;
    if (out && vm_range_ok(out, 8)) {
        lv2_out_u32(out, c->size);
        lv2_out_u32(out + 4, c->used);
    }
    return LV2_OK;
}

// ---- Registrar ---------------------------------------------------------------

void sys_memory_init(lv2_syscall_fn* table) {
    {
        // Table and total are cleared under one lock so that they always agree. Page protection
        // and the installed image query are left as they were.
        std::lock_guard<std::mutex> lock(s_bump_mtx);
        for (lv2_mem_alloc& a : g_sys_mem_allocs) a = {};
        s_total_allocated = 0;
    }
    {
        std::lock_guard<std::mutex> lock(s_container_mtx);
        for (lv2_mem_container& c : g_sys_mem_containers) c = {};
    }
    table[324] = sys_memory_container_create;
    table[325] = sys_memory_container_destroy;
    table[343] = sys_memory_container_get_size;
    table[348] = sys_memory_allocate;
    table[349] = sys_memory_free;
    table[351] = sys_memory_get_page_attribute;
    table[352] = sys_memory_get_user_memory_size;
}
