// What the two sceNpMatching2 files share: the records of contexts and
// requests, the library lock, the guest record builder, and the calls each
// side offers the other. sceNpMatching2_context.cpp holds the contexts, the
// requests and the event ring; sceNpMatching2.cpp the rooms.
#pragma once

#include <cstdint>
#include <mutex>

struct psnr_msg;

constexpr uint32_t M2_CTX_MAX = 8;

struct m2_pair {
    uint32_t fn;   // guest descriptor, 0 for none
    uint32_t arg;
};

struct m2_ctx {
    bool in_use;
    bool started;
    // Counts the lives of this slot, so an answer meant for an earlier
    // context of the same id is known as such.
    uint32_t generation;
    char comm_id[16];
    m2_pair context_cb, room_event_cb, room_message_cb, signaling_cb, default_cb;
    uint64_t room_id;
};

struct m2_filter {
    uint8_t op;
    uint16_t id;
    uint32_t value;
};

struct m2_search {
    uint32_t first, max;
    uint32_t flag_filter, flag_values;
    m2_filter filters[8];
    uint32_t nfilters;
    uint16_t wanted[16];
    uint32_t nwanted;
};

// One request, from its start to its answer.
struct m2_op {
    uint16_t ctx;
    uint32_t generation;
    uint32_t id;
    uint16_t event;
    m2_pair cb;
    m2_search search;
    // A set-internal request: the flags before it, and what it changed.
    uint32_t prev_flags;
    bool flags_changed, attrs_given;
};

// A guest record tree laid out with offsets in place of pointers; `ptrs`
// lists the positions of the pointer fields.
struct m2_builder {
    uint8_t* bytes;
    uint32_t size, cap;
    uint32_t* ptrs;
    uint32_t nptrs, ptr_cap;
};

// ---- Offered by the contexts ----

// Guards the contexts, the rooms, the event ring and the counters; never
// held while the relay is called nor while a callback is queued.
std::mutex& m2_lock(void);
// Under m2_lock: whether `id` names a context in use, and its record (ids
// 1 to M2_CTX_MAX).
bool m2_valid_id(uint64_t id);
m2_ctx* m2_context(uint64_t id);

// A library code as the guest receives it.
uint64_t m2_code(uint32_t c);

// The builder: laid-out bytes grow as fields are allocated (zeroed, at an
// alignment); pointer fields hold builder offsets until the guest copy.
void m2_rb_free(m2_builder* b);
uint32_t m2_rb_alloc(m2_builder* b, uint32_t size, uint32_t align);
void m2_rb_put16(m2_builder* b, uint32_t at, uint16_t v);
void m2_rb_put32(m2_builder* b, uint32_t at, uint32_t v);
void m2_rb_put64(m2_builder* b, uint32_t at, uint64_t v);
void m2_rb_ptr(m2_builder* b, uint32_t at, uint32_t target);

// Moves the builder into the ring under a new key; m2_lock held.
uint32_t m2_store_locked(m2_builder* b);
// Queues the guest callback of `p` (none when its descriptor is 0).
void m2_queue(const m2_pair& p, const uint64_t (&args)[8]);
// The common checks of a request: the context, then started and connected.
uint32_t m2_check_request(uint64_t id);
// Starts a request: its callback from the option record when one is given,
// else the context's default pair; the new id goes to `out` when non-zero.
m2_op* m2_op_new(uint16_t ctx, uint16_t event, uint32_t option, uint32_t out);
// Finishes a request with an error code and, when it holds anything, the
// record `b` (moved into the ring). The caller frees the request.
void m2_answer(m2_op* op, uint32_t error, m2_builder* b);

// ---- Offered by the rooms ----

// Under m2_lock: forgets every room and pending signaling event (Init).
void m2_rooms_reset_locked(void);
// Under m2_lock: forgets the room of context `ctx` and its pending
// signaling events (the id starts a new context).
void m2_room_forget_locked(uint16_t ctx);
// A push for a context's room (m2_lock not held).
void m2_rooms_on_push(const psnr_msg* m);
// Runs at the start of every relay pump: the established events now due.
void m2_rooms_tick(void);
