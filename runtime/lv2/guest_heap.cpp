// The guest heap arena, its bins and the heap and malloc-style handlers.
#include "runtime/lv2/guest_heap.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

constexpr uint32_t k_max_carved_bin = 30;
constexpr uint32_t k_header_bytes = 12;
constexpr uint32_t k_heap_records = 16;

struct heap_record {
    uint32_t in_use;
    uint32_t id;
};

}  // namespace

// Free-list heads by bin (elements 0..3 stay empty) and the end of the carved
// part of the arena (0 stands for the arena's start); both under s_slot_lock.
static uint32_t s_heap_bin[32];
static uint32_t s_heap_bump;
static std::mutex s_slot_lock;

// Heap records of sys_heap_create_heap and the two id counters. The records
// take their own small lock so that two threads never claim the same one.
static heap_record s_heaps[k_heap_records];
static std::mutex s_heaps_lock;
static std::atomic<uint32_t> s_next_heap_id{1};
static std::atomic<uint32_t> s_hid{256};

static ps3_cap s_alloc_log_cap;
static ps3_cap s_free_log_cap;

static bool heap_debug() { return PS3_SWITCH("SYS_HEAP_DBG"); }

static bool in_arena(uint32_t ea) { return ea >= VM_HEAP_BASE && ea < VM_HEAP_END; }

// Loads need no store protocol: read the big-endian word straight from the
// checked range (0 outside guest memory).
static uint32_t heap_word(uint32_t ea) {
    const uint8_t* p = vm_host_range(ea, 4);
    if (!p) return 0;
    uint32_t v;
    memcpy(&v, p, 4);
    return vm_bswap32(v);
}

// Smallest bin whose raw block holds `need` bytes; XQ_HEAP_MAX_BIN when none
// that can be carved does.
static uint32_t heap_bin_for(uint64_t need) {
    if (need > (1ull << k_max_carved_bin)) return XQ_HEAP_MAX_BIN;
    uint32_t b = XQ_HEAP_MIN_BIN;
    if (need > (1ull << b)) b = 64 - (uint32_t)__builtin_clzll(need - 1);
    return b;
}

// Alignment actually used: at least 16 and a power of two, so that the header
// always fits below U and U + size stays inside the raw block.
static uint64_t heap_alignment(uint32_t align) {
    uint64_t a = align > 16 ? align : 16;
    if (a & (a - 1)) a = 1ull << (64 - __builtin_clzll(a));
    return a;
}

void xq_heap_reset(void) {
    {
        std::lock_guard<std::mutex> g(s_slot_lock);
        memset(s_heap_bin, 0, sizeof s_heap_bin);
        s_heap_bump = 0;
    }
    std::lock_guard<std::mutex> g(s_heaps_lock);
    for (heap_record& r : s_heaps) r = heap_record{};
    s_next_heap_id.store(1);
    s_hid.store(256);
}

uint32_t xq_heap_alloc(uint32_t size, uint32_t align) {
    uint64_t a = heap_alignment(align);
    uint64_t need = (uint64_t)size + a + 16;
    uint32_t b = heap_bin_for(need);
    if (b > k_max_carved_bin) return 0;
    uint32_t raw;
    {
        std::lock_guard<std::mutex> lock(s_slot_lock);
        if (s_heap_bin[b]) {
            raw = s_heap_bin[b];
            s_heap_bin[b] = heap_word(raw);
        } else {
            raw = s_heap_bump ? s_heap_bump : VM_HEAP_BASE;
            if ((uint64_t)raw + (1ull << b) > VM_HEAP_END) return 0;
            s_heap_bump = raw + (1u << b);
        }
    }
    uint32_t user = (uint32_t)(((uint64_t)raw + 15 + a) & ~(a - 1));
    if (heap_debug() && ps3_cap_first(&s_alloc_log_cap, 400))
        fprintf(stderr, "[heap] alloc size=%u align=%u -> 0x%08X (raw 0x%08X, bin %u)\n", size,
                (uint32_t)a, user, raw, b);
    vm_write32(user - 4, user - raw);
    vm_write32(user - 8, b);
    vm_write32(user - k_header_bytes, XQ_HEAP_MAGIC);
    return user;
}

void xq_heap_free(uint32_t user) {
    if (!in_arena(user)) return;
    if (heap_word(user - k_header_bytes) != XQ_HEAP_MAGIC) return;
    uint32_t b = heap_word(user - 8);
    uint32_t off = heap_word(user - 4);
    // Only a header this allocator can have written names a raw block; any
    // other would thread foreign memory into a free list.
    if (b < XQ_HEAP_MIN_BIN || b > k_max_carved_bin) return;
    if (off < 16 || off > (1u << b) || user - off < VM_HEAP_BASE) return;
    uint32_t raw = user - off;
    if (heap_debug() && ps3_cap_first(&s_free_log_cap, 400))
        fprintf(stderr, "[heap] free  0x%08X (bin %u)\n", user, b);
    // The magic is tested again and cleared under the lock, so two threads
    // freeing the same block at once cannot both put it on a list.
    std::lock_guard<std::mutex> lock(s_slot_lock);
    uint32_t bump = s_heap_bump ? s_heap_bump : VM_HEAP_BASE;
    if ((uint64_t)raw + (1ull << b) > bump) return;
    if (heap_word(user - k_header_bytes) != XQ_HEAP_MAGIC) return;
    vm_write32(user - k_header_bytes, 0);
    vm_write32(raw, s_heap_bin[b]);
    s_heap_bin[b] = raw;
}

uint64_t sys_heap_create_heap(uint64_t out, uint64_t, uint64_t size, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    printf("[sysPrxForUser] sys_heap_create_heap(size=%u)\n", (uint32_t)size);
    uint32_t ea = (uint32_t)out;
    if (ea == 0 || !vm_range_ok(ea, 4)) return cell_plain_code(CELL_EFAULT);
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(s_heaps_lock);
        for (heap_record& r : s_heaps) {
            if (r.in_use) continue;
            id = s_next_heap_id.fetch_add(1, std::memory_order_relaxed);
            r.in_use = 1;
            r.id = id;
            break;
        }
    }
    if (id == 0) return cell_plain_code(CELL_ENOMEM);
    vm_write32(ea, id);
    return CELL_OK;
}

uint64_t sys_heap_destroy_heap(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    printf("[sysPrxForUser] sys_heap_destroy_heap(id=%u)\n", (uint32_t)id);
    std::lock_guard<std::mutex> lock(s_heaps_lock);
    for (heap_record& r : s_heaps) {
        if (r.in_use && r.id == (uint32_t)id) {
            r.in_use = 0;
            r.id = 0;
            return CELL_OK;
        }
    }
    return cell_plain_code(CELL_ESRCH);
}

uint64_t _sys_heap_delete_heap(uint64_t id, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                               uint64_t a8, uint64_t a9, uint64_t a10) {
    return sys_heap_destroy_heap(id, a4, a5, a6, a7, a8, a9, a10);
}

uint64_t _sys_heap_create_heap(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return s_hid.fetch_add(1, std::memory_order_relaxed);
}

uint64_t sys_heap_create_heap_ret(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    return s_hid.fetch_add(1, std::memory_order_relaxed);
}

uint64_t sys_heap_malloc(uint64_t, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t) {
    return xq_heap_alloc((uint32_t)size, 16);
}

uint64_t _sys_heap_malloc(uint64_t, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    return xq_heap_alloc((uint32_t)size, 16);
}

uint64_t sys_heap_memalign(uint64_t, uint64_t align, uint64_t size, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t) {
    return xq_heap_alloc((uint32_t)size, (uint32_t)align);
}

uint64_t _sys_heap_memalign(uint64_t, uint64_t align, uint64_t size, uint64_t, uint64_t, uint64_t,
                            uint64_t, uint64_t) {
    return xq_heap_alloc((uint32_t)size, (uint32_t)align);
}

uint64_t sys_heap_free(uint64_t, uint64_t user, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                       uint64_t) {
    xq_heap_free((uint32_t)user);
    return CELL_OK;
}

uint64_t _sys_heap_free(uint64_t, uint64_t user, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
    xq_heap_free((uint32_t)user);
    return CELL_OK;
}

uint64_t _sys_malloc(uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                     uint64_t) {
    return xq_heap_alloc((uint32_t)size, 16);
}

uint64_t _sys_memalign(uint64_t align, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t,
                       uint64_t, uint64_t) {
    return xq_heap_alloc((uint32_t)size, (uint32_t)align);
}

uint64_t _sys_free(uint64_t user, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                   uint64_t) {
    xq_heap_free((uint32_t)user);
    return CELL_OK;
}

uint64_t _sys_realloc(uint64_t user64, uint64_t size64, uint64_t, uint64_t, uint64_t, uint64_t,
                      uint64_t, uint64_t) {
    uint32_t size = (uint32_t)size64;
    if (user64 == 0) return xq_heap_alloc(size, 16);
    uint32_t user = (uint32_t)user64;
    if (size == 0) {
        xq_heap_free(user);
        return 0;
    }
    uint32_t b = 0;
    if (in_arena(user) && heap_word(user - k_header_bytes) == XQ_HEAP_MAGIC) b = heap_word(user - 8);
    uint32_t dst = xq_heap_alloc(size, 16);
    if (dst == 0) return 0;
    uint32_t n = size;
    if (b >= 1 && b <= 31 && (1ull << b) < n) n = 1u << b;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) vm_write32(dst + i, vm_read32(user + i));
    for (; i < n; i++) vm_write8(dst + i, vm_read8(user + i));
    xq_heap_free(user);
    return dst;
}
