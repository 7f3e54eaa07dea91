// The cellDaisy firmware library: fixed-size message pipes.
//
// A pipe is a host ring of fixed-size entries in one of 32 slots; the guest's
// pipe object holds only the slot's index (word 0, big-endian). Nothing
// blocks: a full push and an empty pop answer at once, so the "Try" calls
// are the others. Each slot has a lock of its own, held by every operation
// on it, so concurrent pushes and pops keep the indices whole and a destroy
// waits for the operation under way before the ring is freed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

#define PS3_HLE_LIBRARY "cellDaisy"

namespace {

constexpr uint32_t k_pipes = 32;
constexpr uint32_t k_depth_max = 256;
// Entries are copied from guest memory, so a ring larger than a good part of
// it serves nothing; the bound also keeps entry size x depth far from
// wrapping.
constexpr uint64_t k_ring_max = 256ull << 20;

struct daisy_pipe {
    std::mutex lock;
    uint32_t in_use;
    uint32_t attr0;  // kept, not used
    uint32_t entry_size;
    uint32_t depth;
    uint32_t read;
    uint32_t write;
    uint32_t count;
    uint8_t* buffer;
};

daisy_pipe s_pipes[k_pipes];

bool shape_ok(uint32_t entry_size, uint32_t depth) {
    return entry_size && depth >= 1 && depth <= k_depth_max && (uint64_t)entry_size * depth <= k_ring_max;
}

// The pipe named by the guest object, its lock taken; null when the object
// address is 0 or outside guest memory, or names no pipe in use.
daisy_pipe* pipe_of(uint64_t object, std::unique_lock<std::mutex>* lk) {
    if (!object || !vm_host_range(object, 4)) return nullptr;
    uint32_t index = vm_read32(object);
    if (index >= k_pipes) return nullptr;
    daisy_pipe* p = &s_pipes[index];
    *lk = std::unique_lock<std::mutex>(p->lock);
    if (!p->in_use) {
        lk->unlock();
        return nullptr;
    }
    return p;
}

uint32_t pipe_move(uint64_t object, uint64_t guest, bool push) {
    if (!guest) return CELL_DAISY_ERROR_INVAL;
    std::unique_lock<std::mutex> lk;
    daisy_pipe* p = pipe_of(object, &lk);
    if (!p) return CELL_DAISY_ERROR_INVAL;
    uint8_t* g = vm_host_range(guest, p->entry_size);
    if (!g) return CELL_DAISY_ERROR_INVAL;
    if (push) {
        if (p->count >= p->depth) return CELL_DAISY_ERROR_FULL;
        memcpy(p->buffer + (uint64_t)p->write * p->entry_size, g, p->entry_size);
        p->write = (p->write + 1) % p->depth;
        p->count++;
    } else {
        if (p->count == 0) return CELL_DAISY_ERROR_EMPTY;
        memcpy(g, p->buffer + (uint64_t)p->read * p->entry_size, p->entry_size);
        p->read = (p->read + 1) % p->depth;
        p->count--;
    }
    return CELL_OK;
}

uint32_t pipe_count(uint64_t object, uint64_t out, bool free_count) {
    if (!out || !vm_host_range(out, 4)) return CELL_DAISY_ERROR_INVAL;
    std::unique_lock<std::mutex> lk;
    daisy_pipe* p = pipe_of(object, &lk);
    if (!p) return CELL_DAISY_ERROR_INVAL;
    vm_hle_write32((uint32_t)out, free_count ? p->depth - p->count : p->count);
    return CELL_OK;
}

}  // namespace

uint64_t cellDaisyPipeAttributeInitialize(uint64_t attr, uint64_t word0, uint64_t entry_size, uint64_t depth,
                                          uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!attr || !shape_ok((uint32_t)entry_size, (uint32_t)depth)) return CELL_DAISY_ERROR_INVAL;
    uint32_t words[8] = {(uint32_t)word0, (uint32_t)entry_size, (uint32_t)depth};
    return vm_copy_to_guest(attr, words, sizeof words) ? CELL_OK : CELL_DAISY_ERROR_INVAL;
}

uint64_t cellDaisyCreatePipe(uint64_t, uint64_t object, uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    uint32_t words[3] = {0, 0, 0};
    bool attr_ok = attr && vm_copy_from_guest(words, attr, sizeof words);
    fprintf(stderr, "[cellDaisy] CreatePipe(entrySize=%u, depth=%u)\n", words[1], words[2]);
    // The attribute is guest memory, written again since its initialiser
    // may have checked it.
    if (!attr_ok || !shape_ok(words[1], words[2])) return CELL_DAISY_ERROR_INVAL;
    if (!object || !vm_host_range(object, 4)) return CELL_DAISY_ERROR_INVAL;
    for (uint32_t i = 0; i < k_pipes; i++) {
        daisy_pipe* p = &s_pipes[i];
        std::lock_guard<std::mutex> lk(p->lock);
        if (p->in_use) continue;
        p->buffer = (uint8_t*)calloc(1, (size_t)words[1] * words[2]);
        if (!p->buffer) return CELL_DAISY_ERROR_NO_PIPE;
        p->in_use = 1;
        p->attr0 = words[0];
        p->entry_size = words[1];
        p->depth = words[2];
        p->read = p->write = p->count = 0;
        vm_hle_write32((uint32_t)object, i);
        return CELL_OK;
    }
    return CELL_DAISY_ERROR_NO_PIPE;
}

uint64_t cellDaisyDestroyPipe(uint64_t object, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    std::unique_lock<std::mutex> lk;
    daisy_pipe* p = pipe_of(object, &lk);
    if (!p) return CELL_DAISY_ERROR_INVAL;
    fprintf(stderr, "[cellDaisy] DestroyPipe(%u)\n", (uint32_t)(p - s_pipes));
    free(p->buffer);
    p->buffer = nullptr;
    p->in_use = p->attr0 = p->entry_size = p->depth = p->read = p->write = p->count = 0;
    return CELL_OK;
}

uint64_t cellDaisyPipePush(uint64_t object, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    return pipe_move(object, source, true);
}

uint64_t cellDaisyPipeTryPush(uint64_t object, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    return pipe_move(object, source, true);
}

uint64_t cellDaisyPipePop(uint64_t object, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    return pipe_move(object, destination, false);
}

uint64_t cellDaisyPipeTryPop(uint64_t object, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t) {
    return pipe_move(object, destination, false);
}

uint64_t cellDaisyPipeGetCount(uint64_t object, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return pipe_count(object, out, false);
}

uint64_t cellDaisyPipeGetFreeCount(uint64_t object, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    return pipe_count(object, out, true);
}
