// Provisional holder list: records contexts, nothing reads them yet.
#include "runtime/core/ppu_resv_stub.h"

#include <atomic>

static ppu_context* s_holders[128];
static std::atomic<uint32_t> s_holder_n{0};

void ppu_resv_register(ppu_context* ctx) {
    uint32_t i = s_holder_n.fetch_add(1, std::memory_order_relaxed);
    if (i < 128) __atomic_store_n(&s_holders[i], ctx, __ATOMIC_RELEASE);
}
