// The cellSheap firmware library: eight bump heaps, each over a block of
// guest memory the game supplies. The library only hands out addresses
// inside the block; it never touches the block itself. Freed space is not
// reused.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"

#define PS3_HLE_LIBRARY "cellSheap"

namespace {

constexpr uint32_t HEAPS = 8;
constexpr uint32_t BLOCKS = 256;
constexpr uint32_t DEFAULT_ALIGN = 16;

struct sheap_block {
    uint32_t addr;
    uint32_t size;  // rounded up to the heap's alignment
};

struct sheap {
    uint32_t in_use;
    uint32_t base;
    uint32_t size;
    uint32_t align;
    uint32_t bump;
    sheap_block blocks[BLOCKS];
    int32_t count;
};

sheap s_heaps[HEAPS];

// The game's heap description.
constexpr uint32_t DESC_BASE = 0, DESC_SIZE = 4, DESC_ALIGN = 8;

// In 64 bits, so that a size near 4 GiB cannot wrap to a small one.
uint64_t round_up(uint64_t v, uint32_t align) { return (v + align - 1) & ~(uint64_t)(align - 1); }

// The heap in use of a handle; null for a handle above 7 or an unused heap.
sheap* heap_of(uint64_t handle) {
    if ((uint32_t)handle >= HEAPS || !s_heaps[(uint32_t)handle].in_use) return nullptr;
    return &s_heaps[(uint32_t)handle];
}

// Bytes left after the next block's start: what the heap can still give.
uint64_t query(uint64_t handle, uint64_t out) {
    const sheap* h = heap_of(handle);
    if (!h || !(uint32_t)out) return cell_plain_code(CELL_SHEAP_ERROR_INVAL);
    const uint64_t start = round_up(h->bump, h->align);
    vm_write32(out, start < h->size ? (uint32_t)(h->size - start) : 0);
    return CELL_OK;
}

}  // namespace

uint64_t cellSheapInitialize(uint64_t desc, uint64_t handle_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    printf("[cellSheap] Initialize()\n");
    if (!(uint32_t)desc || !(uint32_t)handle_ea) return cell_plain_code(CELL_SHEAP_ERROR_INVAL);
    const uint32_t base = vm_read32((uint32_t)desc + DESC_BASE);
    const uint32_t size = vm_read32((uint32_t)desc + DESC_SIZE);
    uint32_t align = vm_read32((uint32_t)desc + DESC_ALIGN);
    if (!base || !size) return cell_plain_code(CELL_SHEAP_ERROR_INVAL);
    if (!align) align = DEFAULT_ALIGN;
    if (align & (align - 1)) return cell_plain_code(CELL_SHEAP_ERROR_ALIGN);
    for (uint32_t i = 0; i < HEAPS; i++) {
        sheap& h = s_heaps[i];
        if (h.in_use) continue;
        h = sheap{};
        h.in_use = 1;
        h.base = base;
        h.size = size;
        h.align = align;
        vm_write32(handle_ea, i);
        return CELL_OK;
    }
    return cell_plain_code(CELL_SHEAP_ERROR_FULL);
}

uint64_t cellSheapFinalize(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellSheap] Finalize(%u)\n", (uint32_t)handle);
    sheap* h = heap_of(handle);
    if (!h) return cell_plain_code(CELL_SHEAP_ERROR_INVAL);
    h->in_use = 0;
    return CELL_OK;
}

uint64_t cellSheapAllocate(uint64_t handle, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    sheap* h = heap_of(handle);
    if (!h || h->count >= (int32_t)BLOCKS) return 0;
    const uint64_t start = round_up(h->bump, h->align);
    const uint64_t length = round_up((uint32_t)size, h->align);
    if (start + length > h->size) return 0;
    const uint32_t addr = h->base + (uint32_t)start;
    h->blocks[h->count++] = {addr, (uint32_t)length};
    h->bump = (uint32_t)(start + length);
    return addr;
}

uint64_t cellSheapFree(uint64_t handle, uint64_t addr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    sheap* h = heap_of(handle);
    if (!h) return cell_plain_code(CELL_SHEAP_ERROR_INVAL);
    for (int32_t i = 0; i < h->count; i++) {
        if (h->blocks[i].addr != (uint32_t)addr) continue;
        for (int32_t j = i + 1; j < h->count; j++) h->blocks[j - 1] = h->blocks[j];
        h->count--;
        return CELL_OK;
    }
    return cell_plain_code(CELL_SHEAP_ERROR_INVAL);
}

uint64_t cellSheapQueryMax(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    return query(handle, out);
}

uint64_t cellSheapQueryFree(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    return query(handle, out);
}
