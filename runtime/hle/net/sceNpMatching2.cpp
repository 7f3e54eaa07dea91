// The sceNpMatching2 firmware library: matching contexts with their guest
// callbacks, request ids, the ring of event data the game fetches with
// sceNpMatching2GetEventData, and the requests answered here without the
// server.
//
// Every guest callback goes through the system-utility callback queue, so
// the game's callbacks run inside its own cellSysutilCheckCallback. s_lock
// guards the contexts, the ring and the counters; it is never held while the
// relay is called (the relay lock and this one are never held together), nor
// while a callback is queued.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/net/sceNp.h"
#include "runtime/hle/sysutil/cellSysutil.h"

#define PS3_HLE_LIBRARY "sceNpMatching2"

uint64_t sceNpInit(PS3_HLE_PARAMS);
uint64_t sceNpTerm(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t CTX_MAX = 8;
constexpr uint32_t RING = 64;

constexpr uint16_t EVENT_START_FAILED = 0x6F01, EVENT_STARTED = 0x6F02, EVENT_STOPPED = 0x6F03;
constexpr uint32_t CAUSE_ERROR = 10, CAUSE_ACTION = 11;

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

// One request, from its start to its answer.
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

struct m2_event {
    uint32_t key;
    m2_builder rec;
};

std::mutex s_lock;
bool s_init = false;
uint32_t s_next_req = 1;
uint32_t s_next_key = 1;
m2_ctx s_ctx[CTX_MAX + 1];  // by id; 0 unused
m2_event s_events[RING];

uint64_t code(uint32_t c) { return cell_plain_code(c); }

void rb_free(m2_builder* b) {
    free(b->bytes);
    free(b->ptrs);
    *b = {};
}

// Grows the buffer to hold `need` bytes: 1024 at first, then doubled.
void rb_reserve(m2_builder* b, uint32_t need) {
    if (need <= b->cap) return;
    uint32_t cap = b->cap ? b->cap : 1024;
    while (cap < need) cap *= 2;
    uint8_t* p = (uint8_t*)realloc(b->bytes, cap);
    if (!p) abort();
    b->bytes = p;
    b->cap = cap;
}

uint32_t rb_alloc(m2_builder* b, uint32_t size, uint32_t align) {
    const uint32_t at = (b->size + align - 1) / align * align;
    rb_reserve(b, at + size);
    memset(b->bytes + b->size, 0, at + size - b->size);
    b->size = at + size;
    return at;
}

void rb_put16(m2_builder* b, uint32_t at, uint16_t v) {
    b->bytes[at] = (uint8_t)(v >> 8);
    b->bytes[at + 1] = (uint8_t)v;
}

void rb_put32(m2_builder* b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b->bytes[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

void rb_put64(m2_builder* b, uint32_t at, uint64_t v) {
    rb_put32(b, at, (uint32_t)(v >> 32));
    rb_put32(b, at + 4, (uint32_t)v);
}

void rb_ptr(m2_builder* b, uint32_t at, uint32_t target) {
    if (b->nptrs == b->ptr_cap) {
        const uint32_t cap = b->ptr_cap ? b->ptr_cap * 2 : 32;
        uint32_t* p = (uint32_t*)realloc(b->ptrs, cap * sizeof *p);
        if (!p) abort();
        b->ptrs = p;
        b->ptr_cap = cap;
    }
    b->ptrs[b->nptrs++] = at;
    rb_put32(b, at, target);
}

bool valid_id(uint64_t id) { return id >= 1 && id <= CTX_MAX && s_ctx[id].in_use; }

// Moves the builder into the ring under a new key; s_lock held.
uint32_t store_locked(m2_builder* b) {
    const uint32_t key = s_next_key++;
    m2_event& e = s_events[key % RING];
    rb_free(&e.rec);
    e.key = key;
    e.rec = *b;
    *b = {};
    return key;
}

void queue(const m2_pair& p, const uint64_t (&args)[8]) {
    if (p.fn) cellSysutilQueueGuestCallbackArgs(p.fn, args);
}

void context_event(uint16_t id, uint16_t event, uint32_t cause, uint32_t error) {
    m2_pair cb;
    {
        std::lock_guard<std::mutex> g(s_lock);
        cb = s_ctx[id].context_cb;
    }
    queue(cb, {id, event, cause, error, cb.arg, 0, 0, 0});
}

// The common checks of a request: the context, then started and connected.
uint32_t check_request(uint64_t id) {
    bool started;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!valid_id(id)) return SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND;
        started = s_ctx[id].started;
    }
    if (!started || !np_psnr_connected()) return SCE_NP_MATCHING2_ERROR_NOT_STARTED;
    return 0;
}

// Starts a request: its callback from the option record when one is given,
// else the context's default pair; the new id goes to `out` when non-zero.
m2_op* op_new(uint16_t ctx, uint16_t event, uint32_t option, uint32_t out) {
    m2_op* op = (m2_op*)calloc(1, sizeof *op);
    if (!op) abort();
    op->ctx = ctx;
    op->event = event;
    {
        std::lock_guard<std::mutex> g(s_lock);
        op->generation = s_ctx[ctx].generation;
        op->cb = s_ctx[ctx].default_cb;
        op->id = s_next_req++;
    }
    if (option) {
        op->cb.fn = vm_read32(option);
        op->cb.arg = vm_read32(option + 4);
    }
    if (out) vm_hle_write32(out, op->id);
    printf("[sceNpMatching2] request %u: event 0x%04X\n", op->id, op->event);
    return op;
}

// Finishes a request with an error code and, when it holds anything, the
// record `b` (moved into the ring). The caller frees the request.
void answer(m2_op* op, uint32_t error, m2_builder* b) {
    uint32_t key = 0, size = 0;
    if (b && b->size) {
        size = b->size;
        std::lock_guard<std::mutex> g(s_lock);
        key = store_locked(b);
    }
    if (b) rb_free(b);
    printf("[sceNpMatching2] -> request %u event 0x%04X err 0x%08X, %u bytes%s\n", op->id, op->event, error, size,
           op->cb.fn ? "" : " (no callback)");
    queue(op->cb, {op->ctx, op->id, op->event, key, error, size, op->cb.arg, 0});
}

// A request answered at once with error 0 and the record that `build` lays out.
template <typename F>
uint64_t local_request(uint64_t id, uint16_t event, uint64_t option, uint64_t out, F build) {
    if (uint32_t e = check_request(id)) return code(e);
    m2_op* op = op_new((uint16_t)id, event, (uint32_t)option, (uint32_t)out);
    m2_builder b = {};
    build(&b);
    answer(op, 0, &b);
    free(op);
    return CELL_OK;
}

// ---- Rooms: the local copy of the room a context is in ----

constexpr uint32_t MEMBERS_MAX = 16;
constexpr uint32_t ATTRS_MAX = 16;
constexpr uint32_t ATTR_BYTES = 256;
constexpr uint32_t SIG_SLOTS = 16;
constexpr uint32_t MESSAGE_MAX = 65280;
constexpr uint32_t ROOM_INTERNAL = 72, MEMBER_INTERNAL = 88, USER_INFO = 44, MEMBER_UPDATE = 28,
                   ROOM_MESSAGE = 20;
constexpr uint16_t SIG_DEAD = 0x5101, SIG_ESTABLISHED = 0x5102;
constexpr uint16_t ROOM_MEMBER_JOINED = 0x1101, ROOM_MEMBER_LEFT = 0x1102, ROOM_GONE = 0x1103,
                   ROOM_OWNER_CHANGED = 0x1105, ROOM_MESSAGE_EVENT = 0x2102;

struct m2_attr {
    uint16_t id;
    uint8_t kind;  // 0 integer, 1 binary
    uint32_t value;
    uint16_t len;
    uint8_t data[ATTR_BYTES];
};

struct m2_attr_table {
    m2_attr e[ATTRS_MAX];
    uint32_t count;
};

struct m2_member {
    uint16_t id;
    uint32_t user;
    char online_id[17];
    uint8_t ip[4];
    uint16_t port;
    uint64_t join_time;
    m2_attr_table attrs;
};

struct m2_room {
    bool in_room;
    uint64_t id;
    uint16_t own, owner;
    uint8_t max;
    uint32_t flags;
    m2_attr_table ext, internal;
    m2_member members[MEMBERS_MAX];
    uint32_t count;
};

struct m2_sig {
    bool active;
    uint16_t ctx;
    uint64_t room;
    uint16_t member;
    uint64_t due_ms;
};

m2_room s_rooms[CTX_MAX + 1];  // by context id, under s_lock
m2_sig s_sig[SIG_SLOTS];

uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t rd64(const uint8_t* p) { return (uint64_t)rd32(p) << 32 | rd32(p + 4); }

uint64_t now_ms() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint64_t wall_us() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Reads a wire attribute block into `t`, replacing what it held.
void attrs_unpack(m2_attr_table* t, const uint8_t* p, uint32_t len) {
    t->count = 0;
    uint32_t at = 0;
    while (len - at >= 3 && t->count < ATTRS_MAX) {
        m2_attr a = {};
        a.id = rd16(p + at);
        a.kind = p[at + 2] ? 1 : 0;
        if (!a.kind) {
            if (at + 7 > len) break;
            a.value = rd32(p + at + 3);
            at += 7;
        } else {
            if (at + 5 > len) break;
            a.len = rd16(p + at + 3);
            if (a.len > ATTR_BYTES || at + 5 + a.len > len) break;
            memcpy(a.data, p + at + 5, a.len);
            at += 5 + a.len;
        }
        t->e[t->count++] = a;
    }
}

void attrs_pack(const m2_attr_table& t, std::string* out) {
    for (uint32_t i = 0; i < t.count; i++) {
        const m2_attr& a = t.e[i];
        out->push_back((char)(a.id >> 8));
        out->push_back((char)a.id);
        out->push_back((char)a.kind);
        if (!a.kind) {
            for (int s = 24; s >= 0; s -= 8) out->push_back((char)(a.value >> s));
        } else {
            out->push_back((char)(a.len >> 8));
            out->push_back((char)a.len);
            out->append((const char*)a.data, a.len);
        }
    }
}

// A block with its u16 length in front.
void put_block(const m2_attr_table& t, std::string* out) {
    std::string b;
    attrs_pack(t, &b);
    out->push_back((char)(b.size() >> 8));
    out->push_back((char)b.size());
    *out += b;
}

m2_attr* attr_slot(m2_attr_table* t, uint16_t id) {
    for (uint32_t i = 0; i < t->count; i++)
        if (t->e[i].id == id) return &t->e[i];
    return t->count < ATTRS_MAX ? &t->e[t->count++] : nullptr;
}

// Merges guest attribute records (8-byte integer or 12-byte binary) by id.
void attrs_read(m2_attr_table* t, uint32_t array, uint32_t count, bool binary) {
    if (!array || !count) return;
    const uint32_t rec = binary ? 12 : 8;
    for (uint32_t i = 0; i < count && i < 64; i++) {
        uint8_t r[12];
        if (!vm_copy_from_guest(r, array + rec * i, rec)) return;
        m2_attr* a = attr_slot(t, rd16(r));
        if (!a) continue;
        a->id = rd16(r);
        if (!binary) {
            a->kind = 0;
            a->value = rd32(r + 4);
            a->len = 0;
            continue;
        }
        const uint32_t ptr = rd32(r + 4), size = rd32(r + 8);
        a->kind = 1;
        a->len = (uint16_t)(size < ATTR_BYTES ? size : ATTR_BYTES);
        if (ptr && size && !vm_copy_from_guest(a->data, ptr, a->len)) a->len = 0;
    }
}

// The 44-byte user info with its name and avatar blocks.
uint32_t rb_userinfo(m2_builder* b, const char* online_id) {
    const uint32_t at = rb_alloc(b, USER_INFO, 4);
    const size_t n = strnlen(online_id, 16);
    memcpy(b->bytes + at, online_id, n);
    const uint32_t name = rb_alloc(b, 48, 4);
    memcpy(b->bytes + name, online_id, n);
    rb_ptr(b, at + 36, name);
    rb_ptr(b, at + 40, rb_alloc(b, 128, 4));
    return at;
}

// The guest array of the table's entries of `kind`; writes its offset and
// count at `field` (0, 0 when none).
uint32_t rb_attrs(m2_builder* b, const m2_attr_table& t, uint8_t kind, uint32_t field) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < t.count; i++) n += t.e[i].kind == kind;
    if (!n) return 0;
    const uint32_t rec = kind ? 12 : 8;
    const uint32_t arr = rb_alloc(b, rec * n, 4);
    uint32_t k = 0;
    for (uint32_t i = 0; i < t.count; i++) {
        const m2_attr& a = t.e[i];
        if (a.kind != kind) continue;
        const uint32_t r = arr + rec * k++;
        rb_put16(b, r, a.id);
        if (!kind) {
            rb_put32(b, r + 4, a.value);
            continue;
        }
        const uint32_t data = rb_alloc(b, a.len ? a.len : 1, 4);
        memcpy(b->bytes + data, a.data, a.len);
        rb_ptr(b, r + 4, data);
        rb_put32(b, r + 8, a.len);
    }
    rb_ptr(b, field, arr);
    rb_put32(b, field + 4, n);
    return arr;
}

// The internal data update (event 0x1106): the room data, the flags when
// they changed, the internal binary attributes when they changed.
void internal_updated(uint16_t ctx, bool flags_changed, uint32_t prev, bool attrs_changed);

uint32_t rb_member(m2_builder* b, const m2_room& r, const m2_member& m) {
    const uint32_t at = rb_alloc(b, MEMBER_INTERNAL, 8);
    const uint32_t info = rb_userinfo(b, m.online_id);
    // The user info sits inside the record at 4; copy it there and keep its
    // two pointers.
    memcpy(b->bytes + at + 4, b->bytes + info, 36);
    rb_ptr(b, at + 4 + 36, rd32(b->bytes + info + 36));
    rb_ptr(b, at + 4 + 40, rd32(b->bytes + info + 40));
    rb_put64(b, at + 48, m.join_time);
    rb_put16(b, at + 56, m.id);
    rb_put32(b, at + 60, m.id == r.owner ? 0x80000000u : 0);
    b->bytes[at + 72] = 2;
    rb_attrs(b, m.attrs, 1, at + 76);
    return at;
}

// The room data, internal, with all members linked in table order.
uint32_t rb_room(m2_builder* b, const m2_room& r) {
    const uint32_t at = rb_alloc(b, ROOM_INTERNAL, 8);
    rb_put16(b, at, 1);
    rb_put32(b, at + 4, 1);
    rb_put64(b, at + 16, r.id);
    rb_put32(b, at + 32, r.max);
    rb_put32(b, at + 40, r.count);
    rb_put32(b, at + 60, r.flags);
    uint32_t prev = 0;
    for (uint32_t i = 0; i < r.count; i++) {
        const uint32_t m = rb_member(b, r, r.members[i]);
        if (i == 0) rb_ptr(b, at + 36, m);
        else rb_ptr(b, prev, m);
        if (r.members[i].id == r.own) rb_ptr(b, at + 44, m);
        if (r.members[i].id == r.owner) rb_ptr(b, at + 48, m);
        prev = m;
    }
    rb_attrs(b, r.internal, 1, at + 64);
    return at;
}

// Reads a wire member record into `m`; its length, or 0 when it is short.
uint32_t parse_member(m2_member* m, const uint8_t* p, uint32_t len) {
    if (len < 31) return 0;
    const uint32_t block = rd16(p + 29);
    if (31 + block > len) return 0;
    *m = {};
    m->id = rd16(p);
    m->user = rd32(p + 2);
    memcpy(m->online_id, p + 6, 16);
    memcpy(m->ip, p + 22, 4);
    m->port = rd16(p + 26);
    attrs_unpack(&m->attrs, p + 31, block);
    m->join_time = wall_us();
    return 31 + block;
}

int member_index(const m2_room& r, uint16_t id) {
    for (uint32_t i = 0; i < r.count; i++)
        if (r.members[i].id == id) return (int)i;
    return -1;
}

uint32_t signaling_delay_ms() {
    static const uint64_t s_delay = ps3_env_u64_base("PS3_NP_SIGNALING_DELAY_MS", 1000, 10);
    return (uint32_t)s_delay;
}

// s_lock held.
void cancel_signal_locked(uint16_t ctx, uint16_t member) {
    for (m2_sig& s : s_sig)
        if (s.active && s.ctx == ctx && (!member || s.member == member)) s.active = false;
}

void establish_later_locked(uint16_t ctx, uint16_t member) {
    for (m2_sig& s : s_sig) {
        if (s.active) continue;
        s = {true, ctx, s_rooms[ctx].id, member, now_ms() + signaling_delay_ms()};
        return;
    }
}

void signal_member(uint16_t ctx, uint64_t room, uint16_t member, uint16_t event) {
    m2_pair cb;
    {
        std::lock_guard<std::mutex> g(s_lock);
        cb = s_ctx[ctx].signaling_cb;
    }
    printf("[sceNpMatching2] -> signaling 0x%04X member %u\n", event, member);
    queue(cb, {ctx, room, member, event, 0, cb.arg, 0, 0});
}

// Stores the builder as a room event of the context and queues the room
// event callback.
void room_event(uint16_t ctx, uint16_t event, m2_builder* b) {
    uint32_t key, size = b->size;
    m2_pair cb;
    uint64_t room;
    {
        std::lock_guard<std::mutex> g(s_lock);
        key = store_locked(b);
        cb = s_ctx[ctx].room_event_cb;
        room = s_rooms[ctx].id;
    }
    printf("[sceNpMatching2] -> room event 0x%04X\n", event);
    queue(cb, {ctx, room, event, key, 0, size, cb.arg, 0});
}

// Leaves the room locally: signaling of the other members ends.
void room_gone(uint16_t ctx) {
    uint16_t others[MEMBERS_MAX];
    uint32_t n = 0;
    uint64_t room;
    {
        std::lock_guard<std::mutex> g(s_lock);
        cancel_signal_locked(ctx, 0);
        m2_room& r = s_rooms[ctx];
        room = r.id;
        for (uint32_t i = 0; i < r.count; i++)
            if (r.members[i].id != r.own) others[n++] = r.members[i].id;
        r.in_room = false;
    }
    for (uint32_t i = 0; i < n; i++) signal_member(ctx, room, others[i], SIG_DEAD);
}

// Whether the request still belongs to a live context (the same one that
// started it).
bool op_alive(const m2_op* op) {
    std::lock_guard<std::mutex> g(s_lock);
    return valid_id(op->ctx) && s_ctx[op->ctx].generation == op->generation;
}

uint32_t server_error(const psnr_msg* m) {
    if (m->type == 0) return SCE_NP_MATCHING2_ERROR_SEND_FAILED;
    if (m->type == 0x8F && m->len >= 4) {
        switch (rd32(m->data)) {
        case 2: return SCE_NP_MATCHING2_SERVER_ERROR_NO_ROOM;
        case 3: return SCE_NP_MATCHING2_SERVER_ERROR_NOT_MEMBER;
        case 4: return SCE_NP_MATCHING2_SERVER_ERROR_ROOM_FULL;
        default: break;
        }
    }
    return SCE_NP_MATCHING2_SERVER_ERROR;
}

// Reads a joined reply into `r`; false when it falls short.
bool parse_joined(m2_room* r, const uint8_t* p, uint32_t len) {
    *r = {};
    if (len < 19) return false;
    r->id = rd64(p);
    r->own = rd16(p + 8);
    r->owner = rd16(p + 10);
    r->max = p[12];
    r->flags = rd32(p + 13);
    const uint32_t a = rd16(p + 17);
    if (19 + a + 2 > len) return false;
    attrs_unpack(&r->ext, p + 19, a);
    const uint32_t bl = rd16(p + 19 + a);
    if (21 + a + bl + 1 > len) return false;
    attrs_unpack(&r->internal, p + 21 + a, bl);
    const uint32_t n = p[21 + a + bl];
    uint32_t at = 22 + a + bl;
    for (uint32_t i = 0; i < n && i < MEMBERS_MAX; i++) {
        const uint32_t used = parse_member(&r->members[i], p + at, len - at);
        if (!used) return false;
        at += used;
        r->count++;
    }
    return true;
}

void on_joined(void* user, const psnr_msg* m) {
    m2_op* op = (m2_op*)user;
    if (!op_alive(op)) {
        answer(op, SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND, nullptr);
        free(op);
        return;
    }
    if (m->type != 0x90) {
        answer(op, server_error(m), nullptr);
        free(op);
        return;
    }
    m2_room* r = (m2_room*)calloc(1, sizeof *r);
    if (!r) abort();
    const bool ok = m->len >= 17 && parse_joined(r, m->data, m->len);
    if (ok) {
        for (uint32_t i = 0; i < r->count; i++) np_psnr_punch(r->members[i].user, r->members[i].ip, r->members[i].port);
        r->in_room = true;
    }
    m2_builder b = {};
    uint16_t others[MEMBERS_MAX];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(s_lock);
        cancel_signal_locked(op->ctx, 0);
        if (ok) s_rooms[op->ctx] = *r;
        else memset(&s_rooms[op->ctx], 0, sizeof s_rooms[op->ctx]);
        if (ok) {
            s_ctx[op->ctx].room_id = r->id;
            const uint32_t at = rb_alloc(&b, 4, 4);
            rb_ptr(&b, at, rb_room(&b, *r));
            for (uint32_t i = 0; i < r->count; i++)
                if (r->members[i].id != r->own) others[n++] = r->members[i].id;
        }
    }
    if (!ok) {
        free(r);
        answer(op, SCE_NP_MATCHING2_SERVER_ERROR, nullptr);
        free(op);
        return;
    }
    printf("[sceNpMatching2] %s room %llu as member %u (%u/%u)\n", op->event == 0x0101 ? "created" : "joined",
           (unsigned long long)r->id, r->own, r->count, r->max);
    free(r);
    answer(op, 0, &b);
    {
        std::lock_guard<std::mutex> g(s_lock);
        for (uint32_t i = 0; i < n; i++) establish_later_locked(op->ctx, others[i]);
    }
    free(op);
}

// Leave and kick: whatever the reply, a leave leaves locally and answers
// with the room id.
void on_done(void* user, const psnr_msg* m) {
    m2_op* op = (m2_op*)user;
    const uint32_t err = m->type == 0x93 ? 0 : server_error(m);
    if (!op_alive(op)) {
        answer(op, m->type == 0 ? err : SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND, nullptr);
        free(op);
        return;
    }
    if (op->event == 0x0103) {
        uint64_t room;
        {
            std::lock_guard<std::mutex> g(s_lock);
            room = s_rooms[op->ctx].id;
        }
        m2_builder b = {};
        rb_put64(&b, rb_alloc(&b, 8, 8), room);
        room_gone(op->ctx);
        answer(op, err, &b);
    } else {
        answer(op, err, nullptr);
        bool in_room;
        {
            std::lock_guard<std::mutex> g(s_lock);
            in_room = s_rooms[op->ctx].in_room;
        }
        if (op->event == 0x0109 && !err && in_room)
            internal_updated(op->ctx, op->flags_changed, op->prev_flags, op->attrs_given);
    }
    free(op);
}

// Starts a room request and sends its frame; the result of the entry point.
uint64_t room_request(uint64_t id, uint16_t event, uint32_t option, uint32_t out, uint8_t type,
                      const std::string& frame, np_psnr_reply_fn fn, const m2_op* extra = nullptr) {
    m2_op* op = op_new((uint16_t)id, event, option, out);
    if (extra) {
        op->search = extra->search;
        op->prev_flags = extra->prev_flags;
        op->flags_changed = extra->flags_changed;
        op->attrs_given = extra->attrs_given;
    }
    if (!np_psnr_request(type, frame.data(), (uint32_t)frame.size(), fn, op)) {
        free(op);
        return code(SCE_NP_MATCHING2_ERROR_SEND_FAILED);
    }
    return CELL_OK;
}

void internal_updated(uint16_t ctx, bool flags_changed, uint32_t prev, bool attrs_changed) {
    m2_builder b = {};
    {
        std::lock_guard<std::mutex> g(s_lock);
        const m2_room& r = s_rooms[ctx];
        const uint32_t at = rb_alloc(&b, 36, 4);
        rb_ptr(&b, at, rb_room(&b, r));
        if (flags_changed) {
            const uint32_t f = rb_alloc(&b, 8, 4);
            rb_put32(&b, f, r.flags);
            rb_put32(&b, f + 4, prev);
            rb_ptr(&b, at + 4, f);
            rb_ptr(&b, at + 8, f + 4);
        }
        if (attrs_changed) {
            uint32_t n = 0;
            for (uint32_t i = 0; i < r.internal.count; i++) n += r.internal.e[i].kind == 1;
            const uint32_t scratch = rb_alloc(&b, 8, 4);
            const uint32_t arr = rb_attrs(&b, r.internal, 1, scratch);
            if (n) {
                const uint32_t ptrs = rb_alloc(&b, 4 * n, 4);
                for (uint32_t i = 0; i < n; i++) rb_ptr(&b, ptrs + 4 * i, arr + 12 * i);
                rb_ptr(&b, at + 28, ptrs);
                rb_put32(&b, at + 32, n);
            }
        }
    }
    room_event(ctx, 0x1106, &b);
}

// Whether a searched room passes the request's flag and integer filters.
bool search_matches(const m2_search& q, uint32_t flags, const m2_attr_table& t) {
    if ((flags ^ q.flag_values) & q.flag_filter) return false;
    for (uint32_t i = 0; i < q.nfilters; i++) {
        const m2_filter& f = q.filters[i];
        const m2_attr* a = nullptr;
        for (uint32_t k = 0; k < t.count && !a; k++)
            if (t.e[k].id == f.id) a = &t.e[k];
        if (f.op < 1 || f.op > 6) continue;
        if (!a || a->kind != 0) return false;
        const uint32_t v = a->value, w = f.value;
        const bool ok = f.op == 1 ? v == w : f.op == 2 ? v != w : f.op == 3 ? v < w : f.op == 4 ? v <= w
                      : f.op == 5 ? v > w : v >= w;
        if (!ok) return false;
    }
    return true;
}

// A listed room as the room data, external; its offset.
uint32_t rb_room_external(m2_builder* b, const m2_search& q, const uint8_t* e, uint32_t flags,
                          const m2_attr_table& t) {
    const uint32_t at = rb_alloc(b, 88, 8);
    const uint8_t cur = e[24], max = e[25];
    rb_put16(b, at + 4, 1);
    rb_put32(b, at + 8, 1);
    rb_put16(b, at + 12, max);
    rb_put64(b, at + 24, rd64(e));
    rb_put16(b, at + 32, cur < max ? max - cur : 0);
    rb_put16(b, at + 34, max);
    rb_put16(b, at + 38, cur);
    char owner[17] = {};
    memcpy(owner, e + 8, 16);
    rb_ptr(b, at + 48, rb_userinfo(b, owner));
    rb_put32(b, at + 60, flags);
    m2_attr_table* lists = (m2_attr_table*)calloc(3, sizeof *lists);
    if (!lists) abort();
    for (uint32_t i = 0; i < q.nwanted; i++) {
        for (uint32_t k = 0; k < t.count; k++) {
            const m2_attr& a = t.e[k];
            if (a.id != q.wanted[i]) continue;
            m2_attr_table& l = lists[a.kind == 0 ? 0 : a.id == 0x54 ? 1 : 2];
            if (l.count < ATTRS_MAX) l.e[l.count++] = a;
            break;
        }
    }
    rb_attrs(b, lists[0], 0, at + 64);
    rb_attrs(b, lists[1], 1, at + 72);
    rb_attrs(b, lists[2], 1, at + 80);
    free(lists);
    return at;
}

void on_search(void* user, const psnr_msg* m) {
    m2_op* op = (m2_op*)user;
    if (!op_alive(op) || m->type != 0x91 || m->len < 4) {
        answer(op, !op_alive(op) ? SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND
                   : m->type == 0x91 ? SCE_NP_MATCHING2_SERVER_ERROR : server_error(m), nullptr);
        free(op);
        return;
    }
    const m2_search& q = op->search;
    const uint8_t* p = m->data;
    const uint32_t entries = rd16(p + 2);
    m2_builder b = {};
    const uint32_t res = rb_alloc(&b, 16, 4);
    m2_attr_table* t = (m2_attr_table*)calloc(1, sizeof *t);
    if (!t) abort();
    uint32_t matched = 0, listed = 0, prev = 0, at = 4;
    for (uint32_t i = 0; i < entries && m->len >= 38; i++) {
        if (at + 34 > m->len) break;
        const uint8_t* e = p + at;
        const uint32_t n = rd16(e + 30);
        if (at + 32 + n > m->len) break;
        attrs_unpack(t, e + 32, n);
        const uint32_t flags = rd32(e + 26) | (e[24] >= e[25] ? 0x20000000u : 0);
        at += 32 + n;
        if (!search_matches(q, flags, *t)) continue;
        matched++;
        if (matched < q.first || listed >= q.max) continue;
        const uint32_t r = rb_room_external(&b, q, e, flags, *t);
        rb_ptr(&b, listed ? prev : res + 12, r);
        prev = r;
        listed++;
    }
    free(t);
    rb_put32(&b, res, q.first);
    rb_put32(&b, res + 4, matched);
    rb_put32(&b, res + 8, listed);
    printf("[sceNpMatching2] SearchRoom: %u of %u rooms match, %u listed\n", matched, entries, listed);
    answer(op, 0, &b);
    free(op);
}

uint32_t check_room_request(uint64_t id, uint64_t req) {
    if (uint32_t e = check_request(id)) return e;
    return (uint32_t)req ? 0 : SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT;
}

void append16(std::string* s, uint16_t v) {
    s->push_back((char)(v >> 8));
    s->push_back((char)v);
}

void append_guest(std::string* s, uint32_t ea, uint32_t n) {
    std::string b(n, '\0');
    if (vm_copy_from_guest(b.data(), ea, n)) *s += b;
    else s->append(n, '\0');
}

// A push for a context's room (s_lock not held).
void on_push(const psnr_msg* m) {
    if (m->len < 8) return;
    const uint8_t* p = m->data;
    const uint64_t room = rd64(p);
    uint16_t ctx = 0;
    {
        std::lock_guard<std::mutex> g(s_lock);
        for (uint16_t i = 1; i <= CTX_MAX && !ctx; i++)
            if (s_ctx[i].in_use && s_rooms[i].in_room && s_rooms[i].id == room) ctx = i;
    }
    if (!ctx) return;
    m2_builder b = {};
    if (m->type == 0xA1) {
        m2_member mem;
        if (!parse_member(&mem, p + 8, m->len - 8)) return;
        {
            std::lock_guard<std::mutex> g(s_lock);
            m2_room& r = s_rooms[ctx];
            if (r.count >= MEMBERS_MAX) return;
            r.members[r.count++] = mem;
            const uint32_t at = rb_alloc(&b, MEMBER_UPDATE, 4);
            rb_ptr(&b, at, rb_member(&b, r, mem));
        }
        np_psnr_punch(mem.user, mem.ip, mem.port);
        printf("[sceNpMatching2] room %llu: %s joined as member %u\n", (unsigned long long)room, mem.online_id, mem.id);
        room_event(ctx, ROOM_MEMBER_JOINED, &b);
        std::lock_guard<std::mutex> g(s_lock);
        establish_later_locked(ctx, mem.id);
    } else if (m->type == 0xA2 && m->len >= 12) {
        const uint16_t leaver = rd16(p + 8), owner = rd16(p + 10);
        uint16_t old_owner;
        char name[17];
        {
            std::lock_guard<std::mutex> g(s_lock);
            m2_room& r = s_rooms[ctx];
            const int i = member_index(r, leaver);
            if (i < 0) return;
            memcpy(name, r.members[i].online_id, sizeof name);
            cancel_signal_locked(ctx, leaver);
            const uint32_t at = rb_alloc(&b, MEMBER_UPDATE, 4);
            rb_ptr(&b, at, rb_member(&b, r, r.members[i]));
            b.bytes[at + 4] = 1;
            r.members[i] = r.members[r.count - 1];
            r.count--;
            old_owner = r.owner;
        }
        printf("[sceNpMatching2] room %llu: %s left\n", (unsigned long long)room, name);
        signal_member(ctx, room, leaver, SIG_DEAD);
        room_event(ctx, ROOM_MEMBER_LEFT, &b);
        if (owner != old_owner) {
            {
                std::lock_guard<std::mutex> g(s_lock);
                s_rooms[ctx].owner = owner;
            }
            const uint32_t at = rb_alloc(&b, MEMBER_UPDATE, 4);
            rb_put16(&b, at, old_owner);
            rb_put16(&b, at + 2, owner);
            b.bytes[at + 4] = 1;
            room_event(ctx, ROOM_OWNER_CHANGED, &b);
        }
    } else if (m->type == 0xA3 && m->len >= 11) {
        const uint8_t kind = p[8];
        const uint32_t n = rd16(p + 9);
        if (11 + n > m->len) return;
        uint32_t prev;
        {
            std::lock_guard<std::mutex> g(s_lock);
            m2_room& r = s_rooms[ctx];
            prev = r.flags;
            if (kind == 0) attrs_unpack(&r.ext, p + 11, n);
            if (kind == 1) attrs_unpack(&r.internal, p + 11, n);
            if (kind == 2 && n == 4) r.flags = rd32(p + 11);
        }
        if (kind != 0) internal_updated(ctx, kind == 2, prev, kind == 1);
    } else if (m->type == 0xA4 && m->len >= 14) {
        const uint16_t from = rd16(p + 8), to = rd16(p + 10);
        const uint32_t n = rd16(p + 12);
        if (14 + n > m->len) return;
        uint32_t key, size;
        m2_pair cb;
        {
            std::lock_guard<std::mutex> g(s_lock);
            const m2_room& r = s_rooms[ctx];
            const int i = member_index(r, from);
            const uint32_t at = rb_alloc(&b, ROOM_MESSAGE, 4);
            b.bytes[at + 1] = to ? 1 : 4;
            const uint32_t dest = rb_alloc(&b, 8, 4);
            rb_put16(&b, dest, to ? to : r.own);
            rb_ptr(&b, at + 4, dest);
            rb_ptr(&b, at + 8, rb_userinfo(&b, i >= 0 ? r.members[i].online_id : ""));
            const uint32_t msg = rb_alloc(&b, n ? n : 1, 4);
            memcpy(b.bytes + msg, p + 14, n);
            rb_ptr(&b, at + 12, msg);
            rb_put32(&b, at + 16, n);
            size = b.size;
            key = store_locked(&b);
            cb = s_ctx[ctx].room_message_cb;
        }
        queue(cb, {ctx, room, from, ROOM_MESSAGE_EVENT, key, 0, size, cb.arg});
    } else if (m->type == 0xA5) {
        const uint32_t at = rb_alloc(&b, MEMBER_UPDATE, 4);
        b.bytes[at] = 2;
        room_gone(ctx);
        room_event(ctx, ROOM_GONE, &b);
    }
    rb_free(&b);
}

// Runs at the start of every relay pump: the established events now due.
void m2_tick() {
    const uint64_t now = now_ms();
    for (uint32_t i = 0; i < SIG_SLOTS; i++) {
        m2_sig s;
        bool fire;
        {
            std::lock_guard<std::mutex> g(s_lock);
            if (!s_sig[i].active || s_sig[i].due_ms > now) continue;
            s = s_sig[i];
            s_sig[i].active = false;
            const m2_room& r = s_rooms[s.ctx];
            fire = valid_id(s.ctx) && r.in_room && r.id == s.room && member_index(r, s.member) >= 0;
        }
        if (fire) signal_member(s.ctx, s.room, s.member, SIG_ESTABLISHED);
    }
}

uint64_t register_pair(uint64_t id, m2_pair m2_ctx::*slot, uint64_t fn, uint64_t arg) {
    std::lock_guard<std::mutex> g(s_lock);
    if (!valid_id(id)) return code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
    s_ctx[id].*slot = {(uint32_t)fn, (uint32_t)arg};
    return CELL_OK;
}

uint64_t check_context(uint64_t id) {
    std::lock_guard<std::mutex> g(s_lock);
    return valid_id(id) ? CELL_OK : code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
}

uint64_t init() {
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (s_init) return code(SCE_NP_MATCHING2_ERROR_ALREADY_INITIALIZED);
        for (m2_ctx& c : s_ctx) {
            const uint32_t gen = c.generation;
            c = {};
            c.generation = gen;
        }
        memset(s_rooms, 0, sizeof s_rooms);
        memset(s_sig, 0, sizeof s_sig);
        s_init = true;
    }
    np_psnr_on_push(on_push);
    np_psnr_on_tick(m2_tick);
    printf("[sceNpMatching2] Init (%s)\n", np_psnr_enabled() ? "online via psnr" : "offline");
    return CELL_OK;
}

uint64_t term() {
    std::lock_guard<std::mutex> g(s_lock);
    s_init = false;
    return CELL_OK;
}

uint64_t start(uint64_t id) {
    char comm[sizeof s_ctx[0].comm_id];
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!valid_id(id)) return code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
        memcpy(comm, s_ctx[id].comm_id, sizeof comm);
    }
    if (np_psnr_connect(comm) == 0) {
        {
            std::lock_guard<std::mutex> g(s_lock);
            if (valid_id(id)) s_ctx[id].started = true;
        }
        context_event((uint16_t)id, EVENT_STARTED, CAUSE_ACTION, 0);
    } else {
        context_event((uint16_t)id, EVENT_START_FAILED, CAUSE_ERROR, SCE_NP_MATCHING2_ERROR_NOT_STARTED);
    }
    return CELL_OK;
}

uint64_t stop(uint64_t id) {
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!valid_id(id)) return code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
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
    return r == SCE_NP_ERROR_ALREADY_INITIALIZED ? CELL_OK : r;
}

uint64_t sceNp2Term(PS3_HLE_PARAMS) { return sceNpTerm(0, 0, 0, 0, 0, 0, 0, 0); }

uint64_t sceNpMatching2CreateContext(uint64_t, uint64_t comm_id, uint64_t, uint64_t out, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    const uint32_t out_ea = (uint32_t)out;
    char text[sizeof s_ctx[0].comm_id];
    if (!out_ea || !np_comm_id_text((uint32_t)comm_id, text)) {
        std::lock_guard<std::mutex> g(s_lock);
        return code(s_init ? SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT : SCE_NP_MATCHING2_ERROR_NOT_INITIALIZED);
    }
    uint16_t id = 1;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!s_init) return code(SCE_NP_MATCHING2_ERROR_NOT_INITIALIZED);
        while (id <= CTX_MAX && s_ctx[id].in_use) id++;
        if (id > CTX_MAX) return code(SCE_NP_MATCHING2_ERROR_CONTEXT_MAX);
        m2_ctx& c = s_ctx[id];
        const uint32_t gen = c.generation + 1;
        c = {};
        c.generation = gen;
        c.in_use = true;
        s_rooms[id] = {};
        cancel_signal_locked(id, 0);
        memcpy(c.comm_id, text, sizeof text);
    }
    vm_hle_write16(out_ea, id);
    printf("[sceNpMatching2] CreateContext(%s) -> %u\n", text, id);
    return CELL_OK;
}

uint64_t sceNpMatching2DestroyContext(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    std::lock_guard<std::mutex> g(s_lock);
    if (!valid_id(id)) return code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
    s_ctx[id].in_use = false;
    s_ctx[id].started = false;
    return CELL_OK;
}

uint64_t sceNpMatching2ContextStart(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    return start(id);
}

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
    if (!(uint32_t)option || !vm_copy_from_guest(rec, (uint32_t)option, sizeof rec))
        return code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    const uint32_t fn = vm_read32((uint32_t)option), arg = vm_read32((uint32_t)option + 4);
    return register_pair(id, &m2_ctx::default_cb, fn, arg);
}

uint64_t sceNpMatching2GetEventData(uint64_t, uint64_t key, uint64_t buf, uint64_t size, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    const uint32_t ea = (uint32_t)buf;
    if (!ea) return code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> g(s_lock);
    const m2_event& e = s_events[(uint32_t)key % RING];
    if (e.key != (uint32_t)key || !e.key || !e.rec.size) return code(SCE_NP_MATCHING2_ERROR_NO_EVENT_DATA);
    // The copy stops at the guest's buffer and at the end of guest memory.
    uint64_t n = e.rec.size < (uint32_t)size ? e.rec.size : (uint32_t)size;
    const uint64_t limit = vm_limit();
    n = ea >= limit ? 0 : (n < limit - ea ? n : limit - ea);
    if (n && !vm_copy_to_guest(ea, e.rec.bytes, n)) return code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    for (uint32_t i = 0; i < e.rec.nptrs; i++) {
        const uint32_t at = e.rec.ptrs[i];
        if ((uint64_t)at + 4 > n) continue;
        const uint8_t* p = e.rec.bytes + at;
        const uint32_t off = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        vm_hle_write32(ea + at, ea + off);
    }
    return (uint32_t)n;
}

uint64_t sceNpMatching2GetServerIdListLocal(uint64_t id, uint64_t array, uint64_t count, uint64_t, uint64_t,
                                            uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = check_request(id)) return code(e);
    if ((uint32_t)array && (uint32_t)count) vm_hle_write16((uint32_t)array, 1);
    return 1;
}

uint64_t sceNpMatching2GetServerInfo(uint64_t id, uint64_t, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    return local_request(id, 0x0001, option, out, [](m2_builder* b) {
        const uint32_t at = rb_alloc(b, 4, 4);
        rb_put16(b, at, 1);
        b->bytes[at + 2] = 1;
    });
}

uint64_t sceNpMatching2GetWorldInfoList(uint64_t id, uint64_t, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    return local_request(id, 0x0002, option, out, [](m2_builder* b) {
        const uint32_t at = rb_alloc(b, 8, 4);
        const uint32_t world = rb_alloc(b, 60, 4);
        rb_ptr(b, at, world);
        rb_put32(b, at + 4, 1);
        rb_put32(b, world, 1);
    });
}

uint64_t sceNpMatching2CreateServerContext(uint64_t id, uint64_t, uint64_t option, uint64_t out, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    return local_request(id, 0x0009, option, out, [](m2_builder*) {});
}

uint64_t sceNpMatching2DeleteServerContext(uint64_t id, uint64_t, uint64_t option, uint64_t out, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    return local_request(id, 0x000A, option, out, [](m2_builder*) {});
}

uint64_t sceNpMatching2SignalingGetPingInfo(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t,
                                            uint64_t, uint64_t, uint64_t) {
    uint64_t room = 0;
    if ((uint32_t)req) {
        room = vm_read64((uint32_t)req);
    } else {
        std::lock_guard<std::mutex> g(s_lock);
        if (valid_id(id)) room = s_ctx[id].room_id;
    }
    return local_request(id, 0x0E01, option, out, [room](m2_builder* b) {
        const uint32_t at = rb_alloc(b, 24, 8);
        rb_put16(b, at, 1);
        rb_put32(b, at + 4, 1);
        rb_put64(b, at + 8, room);
        rb_put32(b, at + 16, 30000);
    });
}

uint64_t sceNpMatching2SearchLobby(PS3_HLE_PARAMS) { return code(SCE_NP_MATCHING2_ERROR_NOT_STARTED); }
uint64_t sceNpMatching2JoinLobby(PS3_HLE_PARAMS) { return code(SCE_NP_MATCHING2_ERROR_NOT_STARTED); }
uint64_t sceNpMatching2CreateRoom(PS3_HLE_PARAMS) { return code(SCE_NP_MATCHING2_ERROR_NOT_STARTED); }
uint64_t sceNpMatching2LeaveLobby(PS3_HLE_PARAMS) { return CELL_OK; }


uint64_t sceNpMatching2CreateJoinRoom(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return code(e);
    const uint32_t q = (uint32_t)req;
    m2_attr_table* t = (m2_attr_table*)calloc(3, sizeof *t);
    if (!t) abort();
    attrs_read(&t[0], vm_read32(q + 32), vm_read32(q + 36), false);
    attrs_read(&t[0], vm_read32(q + 40), vm_read32(q + 44), true);
    attrs_read(&t[0], vm_read32(q + 48), vm_read32(q + 52), true);
    attrs_read(&t[1], vm_read32(q + 24), vm_read32(q + 28), true);
    attrs_read(&t[2], vm_read32(q + 92), vm_read32(q + 96), true);
    const uint32_t max = vm_read32(q + 16), flags = vm_read32(q + 20);
    std::string f;
    f.push_back((char)(max < 255 ? max : 255));
    for (int s = 24; s >= 0; s -= 8) f.push_back((char)(flags >> s));
    for (int i = 0; i < 3; i++) put_block(t[i], &f);
    free(t);
    return room_request(id, 0x0101, (uint32_t)option, (uint32_t)out, 16, f, on_joined);
}

uint64_t sceNpMatching2JoinRoom(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return code(e);
    const uint32_t q = (uint32_t)req;
    m2_attr_table* t = (m2_attr_table*)calloc(1, sizeof *t);
    if (!t) abort();
    attrs_read(t, vm_read32(q + 16), vm_read32(q + 20), true);
    std::string f;
    append_guest(&f, q, 8);
    put_block(*t, &f);
    free(t);
    return room_request(id, 0x0102, (uint32_t)option, (uint32_t)out, 18, f, on_joined);
}

uint64_t sceNpMatching2LeaveRoom(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return code(e);
    std::string f;
    append_guest(&f, (uint32_t)req, 8);
    return room_request(id, 0x0103, (uint32_t)option, (uint32_t)out, 19, f, on_done);
}

uint64_t sceNpMatching2KickoutRoomMember(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t,
                                         uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return code(e);
    std::string f;
    append_guest(&f, (uint32_t)req, 10);
    return room_request(id, 0x0105, (uint32_t)option, (uint32_t)out, 22, f, on_done);
}

uint64_t sceNpMatching2SendRoomMessage(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t,
                                       uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return code(e);
    const uint32_t q = (uint32_t)req;
    const uint32_t len = vm_read32(q + 24), msg = vm_read32(q + 20);
    if (len > MESSAGE_MAX) return code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    const uint8_t cast = vm_read8(q + 8);
    uint16_t targets[MEMBERS_MAX];
    uint32_t n = 0;
    if (cast == 2) {
        const uint32_t list = vm_read32(q + 12), count = vm_read32(q + 16);
        // An empty list would start nothing and the game would wait for an
        // answer that never comes.
        if (!list || !count) return code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
        for (; n < count && n < MEMBERS_MAX; n++) targets[n] = vm_read16(list + 2 * n);
    } else {
        targets[n++] = cast == 1 ? vm_read16(q + 12) : 0;
    }
    std::string body;
    append_guest(&body, msg, len);
    for (uint32_t i = 0; i < n; i++) {
        std::string f;
        append_guest(&f, q, 8);
        append16(&f, targets[i]);
        append16(&f, (uint16_t)len);
        f += body;
        if (i + 1 < n) np_psnr_request(21, f.data(), (uint32_t)f.size(), nullptr, nullptr);
        else return room_request(id, 0x0108, (uint32_t)option, (uint32_t)out, 21, f, on_done);
    }
    return CELL_OK;
}

uint64_t sceNpMatching2SignalingGetConnectionStatus(uint64_t id, uint64_t room, uint64_t member, uint64_t status,
                                                    uint64_t addr, uint64_t port, uint64_t, uint64_t) {
    m2_member found = {};
    bool has = false;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!valid_id(id)) return code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
        const m2_room& r = s_rooms[id];
        const int i = r.in_room && r.id == room ? member_index(r, (uint16_t)member) : -1;
        if (i >= 0) {
            found = r.members[i];
            has = true;
        }
    }
    if ((uint32_t)status) vm_hle_write32((uint32_t)status, has ? 2 : 0);
    if ((uint32_t)addr) vm_copy_to_guest((uint32_t)addr, found.ip, 4);
    if ((uint32_t)port) vm_hle_write16((uint32_t)port, found.port);
    if (has)
        printf("[sceNpMatching2] signaling: member %u (%s) at %u.%u.%u.%u:%u\n", found.id, found.online_id,
               found.ip[0], found.ip[1], found.ip[2], found.ip[3], found.port);
    return CELL_OK;
}

uint64_t sceNpMatching2SearchRoom(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return code(e);
    const uint32_t q = (uint32_t)req;
    m2_op x = {};
    m2_search& s = x.search;
    s.first = vm_read32(q + 16);
    if (!s.first) s.first = 1;
    s.max = vm_read32(q + 20);
    s.flag_filter = vm_read32(q + 24);
    s.flag_values = vm_read32(q + 28);
    const uint32_t filters = vm_read32(q + 32), nf = vm_read32(q + 36);
    for (; filters && s.nfilters < nf && s.nfilters < 8; s.nfilters++) {
        const uint32_t f = filters + 12 * s.nfilters;
        s.filters[s.nfilters] = {vm_read8(f), vm_read16(f + 4), vm_read32(f + 8)};
    }
    const uint32_t wanted = vm_read32(q + 48), nw = vm_read32(q + 52);
    for (; wanted && s.nwanted < nw && s.nwanted < 16; s.nwanted++) s.wanted[s.nwanted] = vm_read16(wanted + 2 * s.nwanted);
    std::string f;
    f.push_back(0);
    f.push_back(0);
    f.push_back(0);
    f.push_back(100);
    return room_request(id, 0x0106, (uint32_t)option, (uint32_t)out, 17, f, on_search, &x);
}

// The room id and whether the context is in a room.
bool current_room(uint64_t id, uint64_t* room) {
    std::lock_guard<std::mutex> g(s_lock);
    *room = s_rooms[id].id;
    return s_rooms[id].in_room;
}

std::string set_data_frame(uint64_t room, uint8_t kind, const std::string& data) {
    std::string f;
    for (int s = 56; s >= 0; s -= 8) f.push_back((char)(room >> s));
    f.push_back((char)kind);
    append16(&f, (uint16_t)data.size());
    return f + data;
}

uint64_t sceNpMatching2SetRoomDataExternal(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return code(e);
    uint64_t room;
    if (!current_room(id, &room)) return code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    const uint32_t q = (uint32_t)req;
    std::string block;
    {
        std::lock_guard<std::mutex> g(s_lock);
        m2_attr_table& t = s_rooms[id].ext;
        attrs_read(&t, vm_read32(q + 8), vm_read32(q + 12), false);
        attrs_read(&t, vm_read32(q + 16), vm_read32(q + 20), true);
        attrs_read(&t, vm_read32(q + 24), vm_read32(q + 28), true);
        attrs_pack(t, &block);
    }
    return room_request(id, 0x0004, (uint32_t)option, (uint32_t)out, 20, set_data_frame(room, 0, block), on_done);
}

uint64_t sceNpMatching2SetRoomDataInternal(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return code(e);
    uint64_t room;
    if (!current_room(id, &room)) return code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    const uint32_t q = (uint32_t)req;
    const uint32_t filter = vm_read32(q + 8), values = vm_read32(q + 12);
    const uint32_t attrs = vm_read32(q + 16), count = vm_read32(q + 20);
    m2_op x = {};
    x.attrs_given = count != 0;
    uint32_t flags;
    std::string block;
    {
        std::lock_guard<std::mutex> g(s_lock);
        m2_room& r = s_rooms[id];
        x.prev_flags = r.flags;
        if (filter) r.flags = (r.flags & ~filter) | (filter & values);
        flags = r.flags;
        x.flags_changed = filter && flags != x.prev_flags;
    }
    if (filter) {
        std::string v;
        for (int s = 24; s >= 0; s -= 8) v.push_back((char)(flags >> s));
        const std::string f = set_data_frame(room, 2, v);
        np_psnr_request(20, f.data(), (uint32_t)f.size(), nullptr, nullptr);
    }
    {
        std::lock_guard<std::mutex> g(s_lock);
        attrs_read(&s_rooms[id].internal, attrs, count, true);
        attrs_pack(s_rooms[id].internal, &block);
    }
    return room_request(id, 0x0109, (uint32_t)option, (uint32_t)out, 20, set_data_frame(room, 1, block), on_done,
                        &x);
}
