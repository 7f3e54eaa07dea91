// The sceNpMatching2 firmware library: matching contexts with their guest
// callbacks, request ids, the ring of event data the game fetches with
// sceNpMatching2GetEventData, and the requests answered here without the
// server.
//
// Every guest callback goes through the system-utility callback queue, so
// the game's callbacks run inside its own cellSysutilCheckCallback. s_lock
// (m2_lock to the rooms) guards the contexts, the rooms, the ring and the
// counters; it is never held while the relay is called (the relay lock and
// this one are never held together), nor while a callback is queued. The
// rooms are in sceNpMatching2.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/np_matching2.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/net/sceNp.h"
#include "runtime/hle/sysutil/cellSysutil.h"

#define PS3_HLE_LIBRARY "sceNpMatching2"

uint64_t sceNpInit(PS3_HLE_PARAMS);
uint64_t sceNpTerm(PS3_HLE_PARAMS);

namespace {

// A key lives in slot key % 64, so a record stays readable until 64 newer ones have been stored:
// key 65 lands in slot 1 and displaces key 1.
constexpr uint32_t RING = 64;

constexpr uint16_t EVENT_START_FAILED = 0x6F01, EVENT_STARTED = 0x6F02, EVENT_STOPPED = 0x6F03;
// A failed start reports CAUSE_ERROR; a successful start and a stop both report CAUSE_ACTION.
constexpr uint32_t CAUSE_ERROR = 10, CAUSE_ACTION = 11;

// One slot of the ring. The slot owns the buffers of `rec`, and key 0 marks a slot that has not
// been filled yet.
struct m2_event {
    uint32_t key;
    m2_builder rec;
};

std::mutex s_lock;
bool s_init = false;
uint32_t s_next_req = 1;
// Starts at 1 because key 0 tells the game that an event has no data.
uint32_t s_next_key = 1;
m2_ctx s_ctx[M2_CTX_MAX + 1];  // by id; 0 unused
m2_event s_events[RING];

// Grows the buffer to hold `need` bytes: 1024 at first, then doubled.
void rb_reserve(m2_builder* b, uint32_t need) {
    if (need <= b->cap) return;
    // Asking for 3000 bytes with a capacity of 1024 goes through 2048 to 4096.
    uint32_t cap = b->cap ? b->cap : 1024;
    while (cap < need) cap *= 2;
    // realloc may move the block, so a raw pointer into `bytes` does not survive a later
    // allocation. The builder functions therefore take and return offsets.
    uint8_t* p = (uint8_t*)realloc(b->bytes, cap);
    if (!p) abort();
    b->bytes = p;
    b->cap = cap;
}

}  // namespace

std::mutex& m2_lock(void) { return s_lock; }

uint64_t m2_code(uint32_t c) { return cell_plain_code(c); }

// Releases both buffers and resets the builder to empty, so freeing it a second time does nothing
// and it can be filled again.
void m2_rb_free(m2_builder* b) {
    free(b->bytes);
    free(b->ptrs);
    *b = {};
}

// Appends `size` zeroed bytes at the next multiple of `align` (which must not be 0) and returns
// their offset. With 5 bytes used, asking for 6 aligned to 4 returns 8 and leaves the size at 14.
uint32_t m2_rb_alloc(m2_builder* b, uint32_t size, uint32_t align) {
    const uint32_t at = (b->size + align - 1) / align * align;
    rb_reserve(b, at + size);
    // The fill starts at the old size, not at `at`, so the alignment gap is cleared too. realloc
    // leaves new memory uninitialised, and the record is copied to the game whole.
    memset(b->bytes + b->size, 0, at + size - b->size);
    b->size = at + size;
    return at;
}

// Records are stored in the guest's big-endian order, so they can be copied out byte for byte. The
// offset must lie inside a block that m2_rb_alloc has returned.
void m2_rb_put16(m2_builder* b, uint32_t at, uint16_t v) {
    b->bytes[at] = (uint8_t)(v >> 8);
    b->bytes[at + 1] = (uint8_t)v;
}

void m2_rb_put32(m2_builder* b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b->bytes[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

void m2_rb_put64(m2_builder* b, uint32_t at, uint64_t v) {
    m2_rb_put32(b, at, (uint32_t)(v >> 32));
    m2_rb_put32(b, at + 4, (uint32_t)v);
}

// Writes a pointer field as the offset of its target and notes where the field is. The guest
// address is not known until sceNpMatching2GetEventData is called, which walks this list and adds
// the address of the game's buffer.
void m2_rb_ptr(m2_builder* b, uint32_t at, uint32_t target) {
    if (b->nptrs == b->ptr_cap) {
        // The list starts with room for 32 pointers and doubles when full.
        const uint32_t cap = b->ptr_cap ? b->ptr_cap * 2 : 32;
        uint32_t* p = (uint32_t*)realloc(b->ptrs, cap * sizeof *p);
        if (!p) abort();
        b->ptrs = p;
        b->ptr_cap = cap;
    }
    b->ptrs[b->nptrs++] = at;
    m2_rb_put32(b, at, target);
}

// The caller holds s_lock. The range is tested before the table is indexed, on all 64 bits, so an
// id with high bits set is refused rather than truncated to a valid one.
bool m2_valid_id(uint64_t id) { return id >= 1 && id <= M2_CTX_MAX && s_ctx[id].in_use; }

// Does no checking: call m2_valid_id first, under the same hold of s_lock. The pointer leads into
// the static table, where the entry can be wiped and given to a new context once the lock is
// released.
m2_ctx* m2_context(uint64_t id) { return &s_ctx[id]; }

// Moves the record into the ring and returns the key the game will fetch it by. The caller holds
// s_lock.
uint32_t m2_store_locked(m2_builder* b) {
    const uint32_t key = s_next_key++;
    m2_event& e = s_events[key % RING];
    // The slot's previous record is freed here, which is when its key stops working.
    m2_rb_free(&e.rec);
    e.key = key;
    // The buffers change owner without being copied. The builder is then emptied, so the caller's
    // own m2_rb_free does not release memory the ring now holds.
    e.rec = *b;
    *b = {};
    return key;
}

// A pair whose function is 0 counts as not registered, and the event is dropped.
void m2_queue(const m2_pair& p, const uint64_t (&args)[8]) {
    if (p.fn) cellSysutilQueueGuestCallbackArgs(p.fn, args);
}

// The check made before a request is accepted: 0 when the context exists, has been started and the
// relay is connected, otherwise the error to return.
uint32_t m2_check_request(uint64_t id) {
    bool started;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!m2_valid_id(id)) return SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND;
        // Copied out so that the connection can be asked about after the lock is released.
        started = s_ctx[id].started;
    }
    if (!started || !np_psnr_connected()) return SCE_NP_MATCHING2_ERROR_NOT_STARTED;
    return 0;
}

// Makes the record of one request, which the caller releases with free. `ctx` indexes the table
// unchecked, so m2_check_request has to have passed before.
m2_op* m2_op_new(uint16_t ctx, uint16_t event, uint32_t option, uint32_t out) {
    m2_op* op = (m2_op*)calloc(1, sizeof *op);
    if (!op) abort();
    op->ctx = ctx;
    op->event = event;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // The generation rises each time an id is handed out again, so the request records which
        // holder of the id it was made for.
        op->generation = s_ctx[ctx].generation;
        // The callback is copied now, so a default set later does not affect requests already
        // under way.
        op->cb = s_ctx[ctx].default_cb;
        op->id = s_next_req++;
    }
    // An option record replaces the default as a whole, both function and argument. If its
    // function is 0 the request gets no callback, even when a default is set.
    if (option) {
        op->cb.fn = vm_read32(option);
        op->cb.arg = vm_read32(option + 4);
    }
    if (out) vm_hle_write32(out, op->id);
    printf("[sceNpMatching2] request %u: event 0x%04X\n", op->id, op->event);
    return op;
}

// Ends a request by queueing its callback. A record, if there is one, goes into the ring first and
// its key and size are passed along; without one both are 0. The operation still belongs to the
// caller.
void m2_answer(m2_op* op, uint32_t error, m2_builder* b) {
    uint32_t key = 0, size = 0;
    if (b && b->size) {
        // Taken before the store, because m2_store_locked empties the builder.
        size = b->size;
        std::lock_guard<std::mutex> g(s_lock);
        key = m2_store_locked(b);
    }
    // Does nothing after a store; otherwise it releases whatever a builder of size 0 may still
    // hold.
    if (b) m2_rb_free(b);
    printf("[sceNpMatching2] -> request %u event 0x%04X err 0x%08X, %u bytes%s\n", op->id, op->event, error, size,
           op->cb.fn ? "" : " (no callback)");
    m2_queue(op->cb, {op->ctx, op->id, op->event, key, error, size, op->cb.arg, 0});
}

namespace {

// Reports a change of the context itself. Its argument layout differs from a request's: the
// callback's own argument is the fifth value here, but the seventh in m2_answer.
void context_event(uint16_t id, uint16_t event, uint32_t cause, uint32_t error) {
    m2_pair cb;
    {
        std::lock_guard<std::mutex> g(s_lock);
        cb = s_ctx[id].context_cb;
    }
    m2_queue(cb, {id, event, cause, error, cb.arg, 0, 0, 0});
}

// A request answered at once with error 0 and the record that `build` lays out.
template <typename F>
uint64_t local_request(uint64_t id, uint16_t event, uint64_t option, uint64_t out, F build) {
    // A refused call ends here, before a request id is used up or written to the game.
    if (uint32_t e = m2_check_request(id)) return m2_code(e);
    m2_op* op = m2_op_new((uint16_t)id, event, (uint32_t)option, (uint32_t)out);
    m2_builder b = {};
    // `build` may leave the builder empty, in which case the callback is told of success with key
    // 0 and size 0.
    build(&b);
    m2_answer(op, 0, &b);
    free(op);
    return CELL_OK;
}


// The member pointer selects which of the context's callbacks is set, so the registration calls
// share one check and one lock. Registering function 0 turns that callback off, since m2_queue
// skips it.
uint64_t register_pair(uint64_t id, m2_pair m2_ctx::*slot, uint64_t fn, uint64_t arg) {
    std::lock_guard<std::mutex> g(s_lock);
    if (!m2_valid_id(id)) return m2_code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
    s_ctx[id].*slot = {(uint32_t)fn, (uint32_t)arg};
    return CELL_OK;
}

uint64_t check_context(uint64_t id) {
    std::lock_guard<std::mutex> g(s_lock);
    return m2_valid_id(id) ? CELL_OK : m2_code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
}

uint64_t init() {
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (s_init) return m2_code(SCE_NP_MATCHING2_ERROR_ALREADY_INITIALIZED);
        for (m2_ctx& c : s_ctx) {
            // The generation outlives the wipe. If id 1 was at generation 3 before a Term and
            // Init, its next context gets 4, so requests from before still differ from it.
            const uint32_t gen = c.generation;
            c = {};
            c.generation = gen;
        }
        m2_rooms_reset_locked();
        s_init = true;
    }
    // The relay hooks are installed after the block above has released s_lock.
    np_psnr_on_push(m2_rooms_on_push);
    np_psnr_on_tick(m2_rooms_tick);
    printf("[sceNpMatching2] Init (%s)\n", np_psnr_enabled() ? "online via psnr" : "offline");
    return CELL_OK;
}

// Clears only the flag, which makes a new Init possible; the contexts are wiped by that Init.
uint64_t term() {
    std::lock_guard<std::mutex> g(s_lock);
    s_init = false;
    return CELL_OK;
}

// Connects to the relay under the context's communication id. A known id gives CELL_OK even when
// the connection fails; the outcome reaches the game through the context callback, as
// EVENT_STARTED or EVENT_START_FAILED.
uint64_t start(uint64_t id) {
    char comm[sizeof s_ctx[0].comm_id];
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!m2_valid_id(id)) return m2_code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
        memcpy(comm, s_ctx[id].comm_id, sizeof comm);
    }
    if (np_psnr_connect(comm) == 0) {
        {
            std::lock_guard<std::mutex> g(s_lock);
            // Checked again because the context may have been destroyed while the lock was
            // released for the connection.
            if (m2_valid_id(id)) s_ctx[id].started = true;
        }
        context_event((uint16_t)id, EVENT_STARTED, CAUSE_ACTION, 0);
    } else {
        context_event((uint16_t)id, EVENT_START_FAILED, CAUSE_ERROR, SCE_NP_MATCHING2_ERROR_NOT_STARTED);
    }
    return CELL_OK;
}

// Only marks the context as stopped, which makes m2_check_request refuse its requests. The relay
// connection is left as it is.
uint64_t stop(uint64_t id) {
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!m2_valid_id(id)) return m2_code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
        s_ctx[id].started = false;
    }
    context_event((uint16_t)id, EVENT_STOPPED, CAUSE_ACTION, 0);
    return CELL_OK;
}

}  // namespace

uint64_t sceNpMatching2Init(PS3_HLE_PARAMS) { return init(); }
uint64_t sceNpMatching2Init2(PS3_HLE_PARAMS) { return init(); }
uint64_t sceNpMatching2Term(PS3_HLE_PARAMS) { return term(); }
uint64_t sceNpMatching2Term2(PS3_HLE_PARAMS) { return term(); }

uint64_t sceNp2Init(uint64_t pool_size, uint64_t pool, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint64_t r = sceNpInit(pool_size, pool, 0, 0, 0, 0, 0, 0);
    // A game may have called sceNpInit before this, so finding the library already initialised
    // counts as success.
    return r == SCE_NP_ERROR_ALREADY_INITIALIZED ? CELL_OK : r;
}

uint64_t sceNp2Term(PS3_HLE_PARAMS) { return sceNpTerm(0, 0, 0, 0, 0, 0, 0, 0); }

uint64_t sceNpMatching2CreateContext(uint64_t, uint64_t comm_id, uint64_t, uint64_t out, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    const uint32_t out_ea = (uint32_t)out;
    char text[sizeof s_ctx[0].comm_id];
    if (!out_ea || !np_comm_id_text((uint32_t)comm_id, text)) {
        std::lock_guard<std::mutex> g(s_lock);
        // With a bad argument and no Init, the missing Init is the error reported.
        return m2_code(s_init ? SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT : SCE_NP_MATCHING2_ERROR_NOT_INITIALIZED);
    }
    uint16_t id = 1;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!s_init) return m2_code(SCE_NP_MATCHING2_ERROR_NOT_INITIALIZED);
        while (id <= M2_CTX_MAX && s_ctx[id].in_use) id++;
        // The search takes the lowest free id and runs one past the maximum when all are in use.
        if (id > M2_CTX_MAX) return m2_code(SCE_NP_MATCHING2_ERROR_CONTEXT_MAX);
        m2_ctx& c = s_ctx[id];
        // Raised by one for the new holder, and carried over the wipe on the next line.
        const uint32_t gen = c.generation + 1;
        c = {};
        c.generation = gen;
        c.in_use = true;
        // Drops what the rooms still keep for the previous holder of this id, before the new
        // context can be used.
        m2_room_forget_locked(id);
        memcpy(c.comm_id, text, sizeof text);
    }
    vm_hle_write16(out_ea, id);
    printf("[sceNpMatching2] CreateContext(%s) -> %u\n", text, id);
    return CELL_OK;
}

uint64_t sceNpMatching2DestroyContext(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    std::lock_guard<std::mutex> g(s_lock);
    if (!m2_valid_id(id)) return m2_code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
    // Clearing in_use is what makes the id invalid. The other fields stay until CreateContext
    // reuses the entry.
    s_ctx[id].in_use = false;
    s_ctx[id].started = false;
    return CELL_OK;
}

uint64_t sceNpMatching2ContextStart(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    return start(id);
}

// Same as the call without Async: both do the work at once and queue the event.
uint64_t sceNpMatching2ContextStartAsync(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    return start(id);
}

uint64_t sceNpMatching2ContextStop(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return stop(id);
}

uint64_t sceNpMatching2ContextStopAsync(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    return stop(id);
}

uint64_t sceNpMatching2RegisterContextCallback(uint64_t id, uint64_t fn, uint64_t arg, uint64_t, uint64_t,
                                               uint64_t, uint64_t, uint64_t) {
    return register_pair(id, &m2_ctx::context_cb, fn, arg);
}

uint64_t sceNpMatching2RegisterRoomEventCallback(uint64_t id, uint64_t fn, uint64_t arg, uint64_t, uint64_t,
                                                 uint64_t, uint64_t, uint64_t) {
    return register_pair(id, &m2_ctx::room_event_cb, fn, arg);
}

uint64_t sceNpMatching2RegisterRoomMessageCallback(uint64_t id, uint64_t fn, uint64_t arg, uint64_t, uint64_t,
                                                   uint64_t, uint64_t, uint64_t) {
    return register_pair(id, &m2_ctx::room_message_cb, fn, arg);
}

uint64_t sceNpMatching2RegisterSignalingCallback(uint64_t id, uint64_t fn, uint64_t arg, uint64_t, uint64_t,
                                                 uint64_t, uint64_t, uint64_t) {
    return register_pair(id, &m2_ctx::signaling_cb, fn, arg);
}

// Only the context id is checked; the function and argument are not kept. The lobby message call
// below does the same.
uint64_t sceNpMatching2RegisterLobbyEventCallback(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                  uint64_t, uint64_t) {
    return check_context(id);
}

uint64_t sceNpMatching2RegisterLobbyMessageCallback(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                    uint64_t, uint64_t) {
    return check_context(id);
}

uint64_t sceNpMatching2AbortRequest(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    return check_context(id);
}

uint64_t sceNpMatching2SetDefaultRequestOptParam(uint64_t id, uint64_t option, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t, uint64_t) {
    if (uint64_t e = check_context(id)) return e;
    uint8_t rec[8];
    // Copying the eight bytes tests that the whole record is readable before its two words are
    // read.
    if (!(uint32_t)option || !vm_copy_from_guest(rec, (uint32_t)option, sizeof rec))
        return m2_code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    const uint32_t fn = vm_read32((uint32_t)option), arg = vm_read32((uint32_t)option + 4);
    return register_pair(id, &m2_ctx::default_cb, fn, arg);
}

// Copies the record stored under `key` into the game's buffer, turns its pointer fields into guest
// addresses, and returns the number of bytes copied. The ring keeps its offsets, so the same
// record can be fetched again to another address.
uint64_t sceNpMatching2GetEventData(uint64_t, uint64_t key, uint64_t buf, uint64_t size, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    const uint32_t ea = (uint32_t)buf;
    if (!ea) return m2_code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> g(s_lock);
    const m2_event& e = s_events[(uint32_t)key % RING];
    // The slot may hold a newer record by now, which the key comparison detects. Key 0 needs its
    // own test, since it would match a slot that has not been filled.
    if (e.key != (uint32_t)key || !e.key || !e.rec.size) return m2_code(SCE_NP_MATCHING2_ERROR_NO_EVENT_DATA);
    // The copy stops at the guest's buffer and at the end of guest memory.
    uint64_t n = e.rec.size < (uint32_t)size ? e.rec.size : (uint32_t)size;
    const uint64_t limit = vm_limit();
    // For a buffer 16 bytes below the limit, a record of 68 bytes is cut to 16; at or above the
    // limit nothing is copied.
    n = ea >= limit ? 0 : (n < limit - ea ? n : limit - ea);
    if (n && !vm_copy_to_guest(ea, e.rec.bytes, n)) return m2_code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    for (uint32_t i = 0; i < e.rec.nptrs; i++) {
        const uint32_t at = e.rec.ptrs[i];
        // A pointer field that was not copied in full is skipped, so nothing is written past the
        // copied bytes. The sum is 64-bit to keep it from wrapping.
        if ((uint64_t)at + 4 > n) continue;
        const uint8_t* p = e.rec.bytes + at;
        const uint32_t off = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        // An offset of 8 in a buffer at 0x10000 becomes 0x10008.
        vm_hle_write32(ea + at, ea + off);
    }
    return (uint32_t)n;
}

uint64_t sceNpMatching2GetServerIdListLocal(uint64_t id, uint64_t array, uint64_t count, uint64_t, uint64_t,
                                            uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = m2_check_request(id)) return m2_code(e);
    // `count` is the capacity of the array, as a value and not an address. The call returns 1
    // whether or not there was room for the entry.
    if ((uint32_t)array && (uint32_t)count) vm_hle_write16((uint32_t)array, 1);
    return 1;
}

uint64_t sceNpMatching2GetServerInfo(uint64_t id, uint64_t, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    return local_request(id, 0x0001, option, out, [](m2_builder* b) {
        const uint32_t at = m2_rb_alloc(b, 4, 4);
        m2_rb_put16(b, at, 1);
        b->bytes[at + 2] = 1;
    });
}

uint64_t sceNpMatching2GetWorldInfoList(uint64_t id, uint64_t, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    // The record is 68 bytes: a header with a pointer and the count 1, then one entry of 60 bytes
    // at offset 8. Apart from its first word, the entry stays zero.
    return local_request(id, 0x0002, option, out, [](m2_builder* b) {
        const uint32_t at = m2_rb_alloc(b, 8, 4);
        const uint32_t world = m2_rb_alloc(b, 60, 4);
        m2_rb_ptr(b, at, world);
        m2_rb_put32(b, at + 4, 1);
        m2_rb_put32(b, world, 1);
    });
}

uint64_t sceNpMatching2CreateServerContext(uint64_t id, uint64_t, uint64_t option, uint64_t out, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    // No record is built, so the callback gets error 0 with no data to fetch.
    return local_request(id, 0x0009, option, out, [](m2_builder*) {});
}

uint64_t sceNpMatching2DeleteServerContext(uint64_t id, uint64_t, uint64_t option, uint64_t out, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    return local_request(id, 0x000A, option, out, [](m2_builder*) {});
}

uint64_t sceNpMatching2SignalingGetPingInfo(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t,
                                            uint64_t, uint64_t, uint64_t) {
    uint64_t room = 0;
    // The room comes from the request if there is one, otherwise from the context. An unknown
    // context leaves it 0, and local_request then refuses the call.
    if ((uint32_t)req) {
        room = vm_read64((uint32_t)req);
    } else {
        // This lock has to be gone before local_request runs, because that takes s_lock again and
        // a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> g(s_lock);
        if (m2_valid_id(id)) room = s_ctx[id].room_id;
    }
    return local_request(id, 0x0E01, option, out, [room](m2_builder* b) {
        const uint32_t at = m2_rb_alloc(b, 24, 8);
        m2_rb_put16(b, at, 1);
        m2_rb_put32(b, at + 4, 1);
        m2_rb_put64(b, at + 8, room);
        m2_rb_put32(b, at + 16, 30000);
    });
}

// This call and the two below fail at once, without checking the context, creating a request or
// queueing a callback.
uint64_t sceNpMatching2SearchLobby(PS3_HLE_PARAMS) { return m2_code(SCE_NP_MATCHING2_ERROR_NOT_STARTED); }
uint64_t sceNpMatching2JoinLobby(PS3_HLE_PARAMS) { return m2_code(SCE_NP_MATCHING2_ERROR_NOT_STARTED); }
uint64_t sceNpMatching2CreateRoom(PS3_HLE_PARAMS) { return m2_code(SCE_NP_MATCHING2_ERROR_NOT_STARTED); }
uint64_t sceNpMatching2LeaveLobby(PS3_HLE_PARAMS) { return CELL_OK; }
