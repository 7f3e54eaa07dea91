// Raw SPUs: slots, create and destroy, the outbound-mailbox hook. Nothing
// starts a raw SPU yet, so no register is served.
#include "runtime/spu/spu_raw.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/sys_spu.h"

namespace {

constexpr uint32_t k_window_size = 0x100000;
constexpr uint32_t k_problem_base = 0x40000;
constexpr uint32_t k_mbox_status = 0x44014;
constexpr uint32_t k_out_mbox = 0x44004;

raw_spu_slot s_raw[k_raw_spu_count];
spu_out_mbox_hook_fn s_prev_out_hook = nullptr;

// A big-endian shadow word of a window, where the window has storage.
void shadow_write(uint32_t window, uint32_t off, uint32_t value) {
    if (uint8_t* p = vm_host_range(window + off, 4)) {
        const uint32_t be = __builtin_bswap32(value);
        memcpy(p, &be, 4);
    }
}

}  // namespace

raw_spu_slot* spu_raw_slot(uint32_t id) { return id < k_raw_spu_count ? &s_raw[id] : nullptr; }

int spu_raw_owns(const spu_context* ctx) {
    if (!ctx) return 0;
    for (const raw_spu_slot& r : s_raw)
        if (__atomic_load_n(&r.ctx, __ATOMIC_ACQUIRE) == ctx) return 1;
    return 0;
}

void raw_out_mbox_hook(uint32_t group, uint32_t spu, uint32_t interrupt, uint32_t value) {
    raw_spu_slot* r = spu_raw_slot(spu);
    if (!r || !__atomic_load_n(&r->in_use, __ATOMIC_ACQUIRE) || !__atomic_load_n(&r->ctx, __ATOMIC_ACQUIRE)) {
        if (s_prev_out_hook) s_prev_out_hook(group, spu, interrupt, value);
        return;
    }
    shadow_write(r->window, k_out_mbox, value);
    const uint32_t bit = interrupt ? 0x1u : 0x10u;
    const uint32_t status = __atomic_or_fetch(&r->status, bit, __ATOMIC_ACQ_REL);
    if (__atomic_load_n(&r->mask, __ATOMIC_ACQUIRE) & status) ps3_intr_note_pending(__atomic_load_n(&r->tag, __ATOMIC_ACQUIRE));
}

int64_t sc_raw_spu_create(ppu_context* ctx) {
    const uint32_t out = (uint32_t)ctx->gpr[3];
    uint32_t n = 0;
    while (n < k_raw_spu_count && __atomic_load_n(&s_raw[n].in_use, __ATOMIC_ACQUIRE)) n++;
    if (n == k_raw_spu_count) return sys_spu_result(ctx, CELL_ENOMEM);
    raw_spu_slot& r = s_raw[n];
    r.window = VM_RAW_SPU_BASE | n << 20;
    if (uint8_t* p = vm_host_range(r.window + k_problem_base, k_window_size - k_problem_base))
        memset(p, 0, k_window_size - k_problem_base);
    shadow_write(r.window, k_mbox_status, 0x00000100);
    __atomic_store_n(&r.in_use, 1u, __ATOMIC_RELEASE);
    const spu_out_mbox_hook_fn mine = raw_out_mbox_hook;
    const spu_out_mbox_hook_fn cur = __atomic_load_n(&g_spu_out_mbox_hook, __ATOMIC_ACQUIRE);
    if (cur != mine) {
        s_prev_out_hook = cur;
        __atomic_store_n(&g_spu_out_mbox_hook, mine, __ATOMIC_RELEASE);
    }
    if (out) vm_write32(out, n);
    fprintf(stderr, "[spu-raw] create -> raw spu %u, window 0x%08X\n", n, r.window);
    return sys_spu_result(ctx, CELL_OK);
}

int64_t sc_raw_spu_destroy(ppu_context* ctx) {
    if (raw_spu_slot* r = spu_raw_slot((uint32_t)ctx->gpr[3])) __atomic_store_n(&r->in_use, 0u, __ATOMIC_RELEASE);
    return sys_spu_result(ctx, CELL_OK);
}

int spu_raw_reg_load(uint32_t ea, uint32_t* out) {
    (void)ea;
    (void)out;
    return 0;
}

void spu_raw_reg_store(uint32_t ea, uint32_t value, uint32_t width) {
    (void)ea;
    (void)value;
    (void)width;
}

// No raw SPU can be started yet, so no image is kept for one.
void spu_raw_note_image(uint32_t src_ea, uint32_t entry) {
    (void)src_ea;
    (void)entry;
}
