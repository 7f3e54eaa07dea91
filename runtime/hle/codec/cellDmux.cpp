// The cellDmux firmware library: a demultiplexer that does not split. Each
// stream buffer the game sets becomes, whole, the one access unit of every
// elementary stream enabled on its demuxer; the callbacks tell the game.
//
// The AU information a getter hands out is copied big-endian into the
// inject area, one 0x40-byte record per ES at VM_HLE_DMUX_OFFSET + ES x 0x40:
// {u32 address, u32 size, u64 PTS, u64 DTS, u64 user data, u32 random access,
// u32 0}; the getter writes that record's address to its out address.
#include <cstdint>
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

constexpr uint32_t DMUX_SLOTS = 8;
constexpr uint32_t ES_SLOTS = 16;
// A record fills only the first 40 bytes of its stride; the rest is padding between one ES and the
// next.
constexpr uint32_t AU_RECORD_STRIDE = 0x40;
constexpr uint64_t PTS_STEP = 3003;  // one frame at 29.97 Hz in 90 kHz ticks

// One open demuxer; its index in s_dmux is the handle the game holds. The counter is the number of
// buffers set since the last reset or discontinuity, and the time stamps are worked out from it.
struct dmux_slot {
    uint32_t in_use;
    uint64_t cb;
    uint64_t cb_arg;
    uint32_t stream_type;
    uint32_t stream_addr;
    uint32_t stream_size;
    uint64_t user_data;
    uint32_t counter;
};

struct dmux_au {
    uint32_t addr;
    uint32_t size;
    uint64_t pts;
    uint64_t dts;
    uint64_t user_data;
    uint32_t random_access;
    uint32_t zero;
};

struct es_slot {
    uint32_t in_use;
    uint32_t dmux;
    uint32_t filter_id;
    uint64_t cb;
    uint64_t cb_arg;
    dmux_au au;
    // One flag for one AU: there is no queue, so the next SetStream replaces an AU that was not
    // released.
    uint32_t au_available;
};

dmux_slot s_dmux[DMUX_SLOTS];
es_slot s_es[ES_SLOTS];

// The full 64-bit handle is compared before it indexes the table, so a value with high bits set
// finds nothing instead of aliasing a slot.
dmux_slot* dmux_find(uint64_t h) { return h < DMUX_SLOTS && s_dmux[h].in_use ? &s_dmux[h] : nullptr; }
es_slot* es_find(uint64_t h) { return h < ES_SLOTS && s_es[h].in_use ? &s_es[h] : nullptr; }

// Calls back into the game. The callback address is cut to its low 32 bits; when that is null, or
// no guest caller is installed, nothing happens.
void dmux_call(uint64_t cb, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5) {
    if (g_ps3_guest_caller && (uint32_t)cb) g_ps3_guest_caller((uint32_t)cb, a1, a2, a3, a4, a5, 0, 0, 0);
}

void dmux_drop_aus(uint32_t h) {
    for (es_slot& e : s_es)
        if (e.in_use && e.dmux == h) e.au_available = 0;
}

// ES 3, for example, has its record 0xC0 bytes into the dmux area.
uint32_t au_record_addr(uint32_t es) { return ppu_hle_inject_base + VM_HLE_DMUX_OFFSET + es * AU_RECORD_STRIDE; }

// Serves both get and peek and leaves the AU available, so it can be fetched repeatedly until
// something such as ReleaseAu or a flush clears the flag. There is one record per ES: an address
// handed out earlier shows the newer values once a later AU is fetched.
uint64_t dmux_get_au(uint64_t es, uint64_t au_out, uint64_t spec_out) {
    es_slot* e = es_find(es);
    if (!e) return CELL_DMUX_ERROR_ARG;
    if (!e->au_available) return CELL_DMUX_ERROR_EMPTY;
    const uint32_t rec = au_record_addr((uint32_t)es);
    vm_hle_write32(rec + 0, e->au.addr);
    vm_hle_write32(rec + 4, e->au.size);
    vm_hle_write64(rec + 8, e->au.pts);
    vm_hle_write64(rec + 16, e->au.dts);
    vm_hle_write64(rec + 24, e->au.user_data);
    vm_hle_write32(rec + 32, e->au.random_access);
    vm_hle_write32(rec + 36, 0);
    if ((uint32_t)au_out) vm_hle_write32((uint32_t)au_out, rec);
    if ((uint32_t)spec_out) vm_hle_write32((uint32_t)spec_out, 1);
    return CELL_OK;
}

}  // namespace

uint64_t cellDmuxOpen(uint64_t type, uint64_t, uint64_t cb, uint64_t cb_arg, uint64_t out, uint64_t, uint64_t,
                      uint64_t) {
    const uint32_t type_ea = (uint32_t)type;
    // Read before the argument checks so that the log line can show it, hence the null guard here.
    const uint32_t stream_type = type_ea ? vm_read32(type_ea) : 0;
    printf("[cellDmux] Open(streamType=%u)\n", stream_type);
    if (!type_ea || !(uint32_t)out) return CELL_DMUX_ERROR_ARG;
    uint32_t h = 0;
    while (h < DMUX_SLOTS && s_dmux[h].in_use) h++;
    if (h == DMUX_SLOTS) return CELL_DMUX_ERROR_BUSY;
    s_dmux[h] = dmux_slot{1, cb, cb_arg, stream_type, 0, 0, 0, 0};
    vm_hle_write32((uint32_t)out, h);
    printf("[cellDmux] Open -> handle=%u\n", h);
    return CELL_OK;
}

uint64_t cellDmuxClose(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellDmux] Close(handle=%u)\n", (uint32_t)handle);
    dmux_slot* d = dmux_find(handle);
    if (!d) return CELL_DMUX_ERROR_ARG;
    // The elementary streams go with their demuxer. Open hands out the lowest free index again,
    // and a stream left behind would belong to the next demuxer given this handle.
    for (es_slot& e : s_es)
        if (e.in_use && e.dmux == (uint32_t)handle) e = es_slot{};
    *d = dmux_slot{};
    return CELL_OK;
}

uint64_t cellDmuxEnableEs(uint64_t handle, uint64_t filter, uint64_t, uint64_t cb, uint64_t cb_arg, uint64_t out,
                          uint64_t, uint64_t) {
    const uint32_t f = (uint32_t)filter;
    const uint32_t major = f ? vm_read32(f) : 0, minor = f ? vm_read32(f + 4) : 0;
    printf("[cellDmux] EnableEs(dmux=%u, major=%u, minor=%u)\n", (uint32_t)handle, major, minor);
    if (!dmux_find(handle) || !f || !(uint32_t)out) return CELL_DMUX_ERROR_ARG;
    uint32_t es = 0;
    while (es < ES_SLOTS && s_es[es].in_use) es++;
    if (es == ES_SLOTS) return CELL_DMUX_ERROR_BUSY;
    // Starting from a zeroed slot means the getters answer EMPTY until the next SetStream.
    s_es[es] = es_slot{};
    s_es[es].in_use = 1;
    s_es[es].dmux = (uint32_t)handle;
    s_es[es].filter_id = major;
    s_es[es].cb = cb;
    s_es[es].cb_arg = cb_arg;
    vm_hle_write32((uint32_t)out, es);
    return CELL_OK;
}

uint64_t cellDmuxDisableEs(uint64_t es, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellDmux] DisableEs(es=%u)\n", (uint32_t)es);
    es_slot* e = es_find(es);
    if (!e) return CELL_DMUX_ERROR_ARG;
    *e = es_slot{};
    return CELL_OK;
}

uint64_t cellDmuxSetStream(uint64_t handle, uint64_t addr, uint64_t size, uint64_t discont, uint64_t user_data,
                           uint64_t, uint64_t, uint64_t) {
    printf("[cellDmux] SetStream(handle=%u, addr=0x%X, size=%u, discont=%d)\n", (uint32_t)handle, (uint32_t)addr,
           (uint32_t)size, (int)(uint32_t)discont);
    dmux_slot* d = dmux_find(handle);
    if (!d) return CELL_DMUX_ERROR_ARG;
    const uint32_t h = (uint32_t)handle;
    d->stream_addr = (uint32_t)addr;
    d->stream_size = (uint32_t)size;
    d->user_data = user_data;
    // A discontinuity restarts time at 0 and withdraws the pending AUs. It has to come before the
    // loop, which would otherwise have its new AUs withdrawn too.
    if ((uint32_t)discont) {
        d->counter = 0;
        dmux_drop_aus(h);
    }
    for (uint32_t i = 0; i < ES_SLOTS; i++) {
        es_slot& e = s_es[i];
        if (!e.in_use || e.dmux != h) continue;
        // The counter stands still during the loop, so all streams of one buffer share a time: 0
        // for the first buffer, 3003 for the second, 6006 for the third. Only an AU made at
        // counter 0 is marked as random access.
        const uint64_t pts = (uint64_t)d->counter * PTS_STEP;
        e.au = dmux_au{d->stream_addr, d->stream_size, pts, pts, user_data, d->counter == 0 ? 1u : 0u, 0};
        e.au_available = 1;
        printf("[cellDmux] ES %d: AU_FOUND (addr=0x%X, size=%u, pts=%llu)\n", (int)i, e.au.addr, e.au.size,
               (unsigned long long)pts);
        // The AU is filled in and flagged before this call, so the game can fetch it from inside
        // the callback. The third guest argument tells the two ES notices apart: 0 here, 1 from a
        // flush.
        dmux_call(e.cb, h, i, 0, 0, e.cb_arg);
    }
    d->counter++;
    // The demuxer's own callback follows those of its streams and gets its user argument fourth,
    // where an ES callback gets it fifth.
    dmux_call(d->cb, h, 0, 0, d->cb_arg, 0);
    return CELL_OK;
}

// Withdraws the pending AUs and restarts time but leaves the streams enabled; no callback is made.
uint64_t cellDmuxResetStream(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellDmux] ResetStream(handle=%u)\n", (uint32_t)handle);
    dmux_slot* d = dmux_find(handle);
    if (!d) return CELL_DMUX_ERROR_ARG;
    dmux_drop_aus((uint32_t)handle);
    d->stream_addr = 0;
    d->stream_size = 0;
    d->counter = 0;
    return CELL_OK;
}

// The reset is complete when the call returns, so nothing is left to wait for.
uint64_t cellDmuxResetStreamAndWaitDone(uint64_t handle, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                                        uint64_t a6, uint64_t a7, uint64_t a8) {
    return cellDmuxResetStream(handle, a2, a3, a4, a5, a6, a7, a8);
}

uint64_t cellDmuxGetAu(uint64_t es, uint64_t au_out, uint64_t spec_out, uint64_t, uint64_t, uint64_t, uint64_t,
                       uint64_t) {
    return dmux_get_au(es, au_out, spec_out);
}

uint64_t cellDmuxPeekAu(uint64_t es, uint64_t au_out, uint64_t spec_out, uint64_t, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
    return dmux_get_au(es, au_out, spec_out);
}

uint64_t cellDmuxReleaseAu(uint64_t es, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    es_slot* e = es_find(es);
    if (!e) return CELL_DMUX_ERROR_ARG;
    e->au_available = 0;
    return CELL_OK;
}

uint64_t cellDmuxFlushEs(uint64_t es, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellDmux] FlushEs(es=%u)\n", (uint32_t)es);
    es_slot* e = es_find(es);
    if (!e) return CELL_DMUX_ERROR_ARG;
    // The pending AU is dropped, not delivered, and before the callback: a getter called from
    // there answers EMPTY.
    e->au_available = 0;
    dmux_call(e->cb, e->dmux, es, 1, 0, e->cb_arg);
    return CELL_OK;
}
