// The guest heap: one power-of-two allocator over the fixed arena
// 0x50000000..0x58000000 that serves every heap and malloc-style function of
// the system library. Heap identifiers are handed out but allocations ignore
// them: all heaps share the arena.
//
// A block carries a 12-byte big-endian header just below the user address U:
// U-12 the magic "XQHP" while allocated (0 once freed), U-8 the bin b, U-4
// the offset U - raw. Raw blocks are 2^b bytes, carved in order from the
// arena and never given back; a freed block serves later requests of its bin.
#pragma once

#include <cstdint>

constexpr uint32_t XQ_HEAP_MAGIC = 0x58514850;  // "XQHP"
constexpr uint32_t XQ_HEAP_MIN_BIN = 4;
constexpr uint32_t XQ_HEAP_MAX_BIN = 31;         // never carved: larger than the arena

// User address of a new block of `size` bytes aligned to `align` (at least
// 16; an alignment that is not a power of two is rounded up to one), or 0
// when it does not fit.
uint32_t xq_heap_alloc(uint32_t size, uint32_t align);
// Returns a block to the free list of its bin. An address that is not a live
// heap block (outside the arena, no magic, impossible header) is ignored.
void xq_heap_free(uint32_t user);

// Gives the whole arena back and forgets every heap record and id, as at
// process start (for a caller that knows no block is in use).
void xq_heap_reset(void);

// Plain firmware handlers (r3..r10 in, r3 out).
uint64_t sys_heap_create_heap(uint64_t out, uint64_t, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_destroy_heap(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_heap_delete_heap(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_heap_create_heap(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_create_heap_ret(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_malloc(uint64_t heap, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_heap_malloc(uint64_t heap, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_memalign(uint64_t heap, uint64_t align, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_heap_memalign(uint64_t heap, uint64_t align, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_free(uint64_t heap, uint64_t user, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_heap_free(uint64_t heap, uint64_t user, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_malloc(uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_memalign(uint64_t align, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_free(uint64_t user, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_realloc(uint64_t user, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
