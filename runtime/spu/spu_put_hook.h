// The hook through which SPU DMA puts into guest memory reach the graphics
// library: the MFC calls it, on SPU threads, for every put while it is set,
// with the target guest address and the size.
#pragma once

#include <atomic>
#include <cstdint>

typedef void (*spu_put_hook_fn)(uint32_t ea, uint32_t size);

// Null while nobody listens; set by the graphics library's bring-up.
extern std::atomic<spu_put_hook_fn> g_spu_put_hook;

// What the MFC calls after a put: the hook, when one is set.
static inline void spu_note_put(uint32_t ea, uint32_t size) {
    if (spu_put_hook_fn f = g_spu_put_hook.load(std::memory_order_acquire)) f(ea, size);
}
