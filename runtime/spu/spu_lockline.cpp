// The SPU reservation holders, and what they answer to the notify of the
// guest store protocol.
#include "runtime/spu/spu_lockline.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_raw.h"

namespace {

struct coh_node {
    spu_context* ctx;
    coh_node* next;
};

// Walked and changed only under the lock line.
coh_node* s_coh_ctxs = nullptr;

inline bool same_line(uint32_t a, uint32_t b) { return ((a ^ b) & ~0x7Fu) == 0; }

void notify_holders(void*, uint32_t ea, const spu_context* except, int count_losses) {
    for (coh_node* n = s_coh_ctxs; n; n = n->next) {
        spu_context* c = n->ctx;
        if (!c || c == except) continue;
        if (!__atomic_load_n(&c->resv_valid, __ATOMIC_RELAXED) || !same_line(c->resv_ea, ea)) continue;
        // The context's own thread may raise other event bits without the
        // lock line, hence an atomic or.
        __atomic_fetch_or(&c->event_status, SPU_EVENT_LOST_RESERVATION, __ATOMIC_RELAXED);
        __atomic_store_n(&c->resv_valid, 0u, __ATOMIC_RELAXED);
        spu_coh_trace(SPU_COH_BREAK, ea, c);
        spu_ch_wake(c);
        if (count_losses && PS3_SWITCH("SPU_PUTLLC_WHY")) {
            static std::atomic<uint64_t> s_lost{0};
            uint64_t k = s_lost.fetch_add(1, std::memory_order_relaxed) + 1;
            if (k % 200000 == 1)
                fprintf(stderr, "[resv-lost] %llu: line 0x%08X taken from img=%d ctx=%p\n",
                        (unsigned long long)k, ea & ~0x7Fu, c->image_id, (void*)c);
        }
    }
}

int raw_reg_load(void*, uint32_t ea, uint32_t* out) { return spu_raw_reg_load(ea, out); }
void raw_reg_store(void*, uint32_t ea, uint32_t value, uint32_t width) { spu_raw_reg_store(ea, value, width); }

const vm_spu_hooks k_vm_hooks = {nullptr, notify_holders, raw_reg_load, raw_reg_store};

}  // namespace

void spu_install_vm_hooks(void) { vm_spu_hooks_install(&k_vm_hooks); }

void spu_coh_reserve(spu_context* ctx, uint32_t ea) {
    spu_coh_slot s = spu_coh_slot_of(ea);
    uint8_t* byte = &s_coh_bitmap[s.byte];
    // Every writer holds the lock line, so load and store need not be one
    // atomic step; they are atomic only for the lock-free readers. A new bit
    // takes the page out of the stores' fast state, after the bit is set.
    const uint8_t old = __atomic_load_n(byte, __ATOMIC_RELAXED);
    if ((old & s.mask) == 0) {
        __atomic_store_n(&s_coh_armed, (uint8_t)1, __ATOMIC_SEQ_CST);
        __atomic_store_n(byte, (uint8_t)(old | s.mask), __ATOMIC_SEQ_CST);
        vm_page_fast_forget(ea);
    }
    if (!ctx) return;
    for (coh_node* n = s_coh_ctxs; n; n = n->next)
        if (n->ctx == ctx) return;
    coh_node* n = static_cast<coh_node*>(malloc(sizeof(coh_node)));
    if (!n) {
        fprintf(stderr, "[spu-coh] cannot register reservation holder %p\n", (void*)ctx);
        fflush(stderr);
        abort();
    }
    n->ctx = ctx;
    n->next = s_coh_ctxs;
    s_coh_ctxs = n;
}

void spu_coh_unregister(spu_context* ctx) {
    if (!ctx) return;
    spu_lockline_lock();
    for (coh_node** link = &s_coh_ctxs; *link; link = &(*link)->next) {
        if ((*link)->ctx == ctx) {
            coh_node* dead = *link;
            *link = dead->next;
            free(dead);
            break;
        }
    }
    spu_lockline_unlock();
}

void spu_coh_forget_range(const void* lo, const void* hi) {
    static ps3_cap s_logged;
    uintptr_t l = (uintptr_t)lo, h = (uintptr_t)hi;
    spu_lockline_lock();
    for (coh_node** link = &s_coh_ctxs; *link;) {
        coh_node* n = *link;
        uintptr_t a = (uintptr_t)n->ctx;
        if (a >= l && a < h) {
            if (ps3_cap_first(&s_logged, 16))
                fprintf(stderr, "[spu-coh] leaked ctx %p (img=%d) dropped at thread exit\n", (void*)n->ctx,
                        n->ctx->image_id);
            *link = n->next;
            free(n);
        } else {
            link = &n->next;
        }
    }
    spu_lockline_unlock();
}
