// The context's local-store accessors and channel rings.
#include "runtime/spu/spu_context.h"

#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_ls.h"

spu_q spu_ls_read128(spu_context* ctx, uint32_t lsa) {
    spu_q q;
    spu_ls_load(ctx, lsa, q.w);
    return q;
}

void spu_ls_write128(spu_context* ctx, uint32_t lsa, uint64_t lanes01, uint64_t lanes23) {
    // The inverse of the packing callers use: lanes01 of 0x1111111122222222 gives lane 0 =
    // 0x22222222 and lane 1 = 0x11111111.
    const uint32_t in[4] = {(uint32_t)lanes01, (uint32_t)(lanes01 >> 32), (uint32_t)lanes23, (uint32_t)(lanes23 >> 32)};
    spu_ls_store(ctx, lsa, in);
}

void spu_ring_lock(spu_channel_ring* r) {
    // Not recursive: a thread that already holds this ring spins here forever, so code under the
    // lock must touch the fields directly and not call the other ring functions.
    while (__atomic_exchange_n(&r->lock, 1, __ATOMIC_ACQUIRE) != 0) {
    }
}

void spu_ring_unlock(spu_channel_ring* r) { __atomic_store_n(&r->lock, 0, __ATOMIC_RELEASE); }

bool spu_ring_push_below(spu_channel_ring* r, uint32_t value, uint32_t limit) {
    spu_ring_lock(r);
    const bool room = r->count < limit && r->count < 64;
    if (room) {
        // The slot index wraps: read_index 62 with count 3 writes slot 65 & 63 = 1. Storing before
        // the head refresh matters for an empty ring, where this slot is the read slot.
        r->ring[(r->read_index + r->count) & 63] = value;
        r->head = r->ring[r->read_index & 63];
        r->count++;
    }
    spu_ring_unlock(r);
    return room;
}

void spu_ring_push(spu_channel_ring* r, uint32_t value) { spu_ring_push_below(r, value, 64); }

uint32_t spu_ring_pop(spu_channel_ring* r) {
    spu_ring_lock(r);
    uint32_t v = r->head;
    if (r->count > 0) {
        r->read_index = (r->read_index + 1) & 63;
        // The last value popped stays in head, which is what a later pop of the empty ring
        // returns.
        if (r->count > 1) r->head = r->ring[r->read_index];
        r->count--;
    }
    spu_ring_unlock(r);
    return v;
}

void spu_ring_push_front(spu_channel_ring* r, uint32_t value) {
    spu_ring_lock(r);
    if (r->count < 64) {
        // Unsigned wrap makes this work at 0: 0 - 1 masks to slot 63.
        r->read_index = (r->read_index - 1) & 63;
        r->ring[r->read_index] = value;
        r->head = value;
        r->count++;
    }
    spu_ring_unlock(r);
}

uint32_t spu_ring_count(spu_channel_ring* r) {
    spu_ring_lock(r);
    const uint32_t n = r->count;
    spu_ring_unlock(r);
    return n;
}

void spu_request_stop(spu_context* ctx) {
    __atomic_store_n(&ctx->stop_requested, 1u, __ATOMIC_RELAXED);
    // A blocked channel read ends on the request too.
    spu_ch_wake(ctx);
}

void spu_clear_stop_request(spu_context* ctx) { __atomic_store_n(&ctx->stop_requested, 0u, __ATOMIC_RELAXED); }
