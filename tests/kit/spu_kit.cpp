#include "spu_kit.h"

#include <cstring>

#include "runtime/core/vm.h"
#include "runtime/spu/spu_lockline.h"

namespace kt {

std::unique_ptr<spu_context> new_spu_context(int32_t image_id) {
    auto ctx = std::make_unique<spu_context>();
    ctx->ls_ptr = ctx->ls;
    ctx->image_id = image_id;
    return ctx;
}

void spu_reserve(spu_context* ctx, uint32_t ea) {
    uint32_t line = ea & ~0x7Fu;
    spu_lockline_lock();
    spu_coh_reserve(ctx, line);
    if (const uint8_t* p = vm_host_range(line, 128)) memcpy(ctx->resv_line, p, 128);
    ctx->resv_ea = line;
    __atomic_store_n(&ctx->resv_valid, 1u, __ATOMIC_RELAXED);
    ctx->atomic_status = 4;
    spu_lockline_unlock();
}

bool spu_holds(spu_context* ctx) {
    spu_lockline_lock();
    bool held = __atomic_load_n(&ctx->resv_valid, __ATOMIC_RELAXED) != 0;
    spu_lockline_unlock();
    return held;
}

uint32_t spu_events(spu_context* ctx) {
    spu_lockline_lock();
    uint32_t e = __atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED);
    spu_lockline_unlock();
    return e;
}

}  // namespace kt
