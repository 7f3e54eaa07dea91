// The sceNpMatching2 rooms: the local copy of the room each context is in,
// its members, attributes and signaling, the room requests through the
// relay and the pushes the relay forwards. The contexts, requests and the
// event ring are in sceNpMatching2_context.cpp.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/core/cell_result.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/np_matching2.h"
#include "runtime/hle/net/np_psnr.h"

namespace {

// Size of the member table in m2_room and of the id lists copied out of it. Members past it in a
// joined reply are ignored, and a join push for a full table is dropped.
constexpr uint32_t MEMBERS_MAX = 16;
constexpr uint32_t ATTRS_MAX = 16;
// Longest binary attribute kept. A longer one from the guest is cut to this, while a longer one on
// the wire ends the parse of its block.
constexpr uint32_t ATTR_BYTES = 256;
constexpr uint32_t SIG_SLOTS = 16;
// A message length travels in a u16 field, so this limit has to stay below 65536.
constexpr uint32_t MESSAGE_MAX = 65280;
// Sizes in bytes of the guest records that the builder lays out. The offsets used in the rb_
// functions and the events count from the start of these records.
constexpr uint32_t ROOM_INTERNAL = 72, MEMBER_INTERNAL = 88, USER_INFO = 44, MEMBER_UPDATE = 28,
                   ROOM_MESSAGE = 20;
constexpr uint16_t SIG_DEAD = 0x5101, SIG_ESTABLISHED = 0x5102;
constexpr uint16_t ROOM_MEMBER_JOINED = 0x1101, ROOM_MEMBER_LEFT = 0x1102, ROOM_GONE = 0x1103,
                   ROOM_OWNER_CHANGED = 0x1105, ROOM_MESSAGE_EVENT = 0x2102;

// One attribute, in one of two forms: `value` counts when kind is 0, `len` and `data` when kind is
// 1.
struct m2_attr {
    uint16_t id;
    uint8_t kind;  // 0 integer, 1 binary
    uint32_t value;
    uint16_t len;
    uint8_t data[ATTR_BYTES];
};

// The entries in use are e[0] to e[count - 1], without gaps. Ids are unique when the table is
// filled through attr_slot; attrs_unpack appends what the wire holds without looking for
// duplicates.
struct m2_attr_table {
    m2_attr e[ATTRS_MAX];
    uint32_t count;
};

struct m2_member {
    uint16_t id;
    uint32_t user;
    // 16 bytes from the wire plus a terminator, which stays zero because parse_member clears the
    // record first.
    char online_id[17];
    uint8_t ip[4];
    uint16_t port;
    uint64_t join_time;
    m2_attr_table attrs;
};

// The members in use are members[0] to members[count - 1]. `own` and `owner` are member ids, not
// positions in the array, so they stay right when a leave moves an entry.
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

// An "established" event waiting for its time. It keeps the room id so that the event is dropped
// if the context has moved to another room by then.
struct m2_sig {
    bool active;
    uint16_t ctx;
    uint64_t room;
    uint16_t member;
    uint64_t due_ms;
};

m2_room s_rooms[M2_CTX_MAX + 1];  // by context id, under m2_lock()
// One pool shared by all contexts and, like s_rooms, touched only under m2_lock().
m2_sig s_sig[SIG_SLOTS];

// Wire and guest numbers are big-endian; putting them together byte by byte gives the same result
// on any host and needs no alignment.
uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t rd64(const uint8_t* p) { return (uint64_t)rd32(p) << 32 | rd32(p + 4); }

// Steady time for the due times in s_sig, so that a change of the system clock neither delays nor
// hurries an event.
uint64_t now_ms() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Calendar time in microseconds, for the join time shown to the game. It can jump, so it is no use
// for measuring delays.
uint64_t wall_us() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Reads a wire attribute block into `t`, replacing what it held.
void attrs_unpack(m2_attr_table* t, const uint8_t* p, uint32_t len) {
    t->count = 0;
    uint32_t at = 0;
    // `at` moves only after a record has been checked against `len`, so it never passes `len` and
    // the unsigned subtraction can't wrap.
    while (len - at >= 3 && t->count < ATTRS_MAX) {
        m2_attr a = {};
        a.id = rd16(p + at);
        a.kind = p[at + 2] ? 1 : 0;
        if (!a.kind) {
            // An integer record takes 7 bytes: id 2, kind 1, value 4. A cut-off record ends the
            // parse and the entries read before it stay.
            if (at + 7 > len) break;
            a.value = rd32(p + at + 3);
            at += 7;
        } else {
            if (at + 5 > len) break;
            a.len = rd16(p + at + 3);
            // An oversized length is refused before the copy, since `data` holds only ATTR_BYTES.
            // The rest of the block is given up, not just this record.
            if (a.len > ATTR_BYTES || at + 5 + a.len > len) break;
            memcpy(a.data, p + at + 5, a.len);
            at += 5 + a.len;
        }
        t->e[t->count++] = a;
    }
}

// The reverse of attrs_unpack, appending to `out`. Integer attribute 0x54 with value 5 becomes 00
// 54 00 00 00 00 05.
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
    // Packed apart first because the length goes in front. A full table of 16 binaries of 256
    // bytes gives 16 * (5 + 256) = 4176 bytes, well inside the u16.
    std::string b;
    attrs_pack(t, &b);
    out->push_back((char)(b.size() >> 8));
    out->push_back((char)b.size());
    *out += b;
}

// Finds the entry with this id or claims a new one at the end. A new entry is counted at once but
// its id is not set, so the caller has to fill it in before the table is searched again. Null
// means the table is full.
m2_attr* attr_slot(m2_attr_table* t, uint16_t id) {
    for (uint32_t i = 0; i < t->count; i++)
        if (t->e[i].id == id) return &t->e[i];
    return t->count < ATTRS_MAX ? &t->e[t->count++] : nullptr;
}

// Merges guest attribute records (8-byte integer or 12-byte binary) by id.
void attrs_read(m2_attr_table* t, uint32_t array, uint32_t count, bool binary) {
    // With no array or a zero count the table stays as it is, so a request that leaves a list out
    // does not erase earlier attributes.
    if (!array || !count) return;
    // Both records start with the id. The integer form has its value at 4, the binary form a guest
    // pointer at 4 and a size at 8.
    const uint32_t rec = binary ? 12 : 8;
    // The count comes from the guest; the bound of 64 keeps a wild value from turning into a very
    // long loop.
    for (uint32_t i = 0; i < count && i < 64; i++) {
        uint8_t r[12];
        if (!vm_copy_from_guest(r, array + rec * i, rec)) return;
        m2_attr* a = attr_slot(t, rd16(r));
        // A full table skips the record but goes on, because a later record may carry an id that
        // is already there and can still be updated.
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
        // Cut before the copy, so a size of 300 reads and keeps 256 bytes.
        a->len = (uint16_t)(size < ATTR_BYTES ? size : ATTR_BYTES);
        // When the data can't be read the attribute stays in the table, but empty.
        if (ptr && size && !vm_copy_from_guest(a->data, ptr, a->len)) a->len = 0;
    }
}

// The 44-byte user info with its name and avatar blocks.
uint32_t rb_userinfo(m2_builder* b, const char* online_id) {
    // Positions in the builder are held as offsets, and b->bytes is read again after each
    // allocation instead of being kept in a pointer.
    const uint32_t at = m2_rb_alloc(b, USER_INFO, 4);
    const size_t n = strnlen(online_id, 16);
    memcpy(b->bytes + at, online_id, n);
    const uint32_t name = m2_rb_alloc(b, 48, 4);
    memcpy(b->bytes + name, online_id, n);
    // The words at 36 and 40 point to the 48-byte name block and a 128-byte block that is left
    // unfilled here. rb_member depends on these two positions.
    m2_rb_ptr(b, at + 36, name);
    m2_rb_ptr(b, at + 40, m2_rb_alloc(b, 128, 4));
    return at;
}

// The guest array of the table's entries of `kind`; writes its offset and
// count at `field` (0, 0 when none).
uint32_t rb_attrs(m2_builder* b, const m2_attr_table& t, uint8_t kind, uint32_t field) {
    // Counted first because the records must form one contiguous array, allocated in one piece
    // before the binary data that follows it.
    uint32_t n = 0;
    for (uint32_t i = 0; i < t.count; i++) n += t.e[i].kind == kind;
    // `field` is not written in this case; its zeros are those the record already had.
    if (!n) return 0;
    const uint32_t rec = kind ? 12 : 8;
    const uint32_t arr = m2_rb_alloc(b, rec * n, 4);
    uint32_t k = 0;
    for (uint32_t i = 0; i < t.count; i++) {
        const m2_attr& a = t.e[i];
        if (a.kind != kind) continue;
        // `k` counts only the entries of this kind, so the guest array has no gaps where the other
        // kind was skipped.
        const uint32_t r = arr + rec * k++;
        m2_rb_put16(b, r, a.id);
        if (!kind) {
            m2_rb_put32(b, r + 4, a.value);
            continue;
        }
        // At least one byte is allocated, so an empty attribute still gets a place of its own to
        // point to, with length 0.
        const uint32_t data = m2_rb_alloc(b, a.len ? a.len : 1, 4);
        memcpy(b->bytes + data, a.data, a.len);
        m2_rb_ptr(b, r + 4, data);
        m2_rb_put32(b, r + 8, a.len);
    }
    m2_rb_ptr(b, field, arr);
    m2_rb_put32(b, field + 4, n);
    return arr;
}

// The internal data update (event 0x1106): the room data, the flags when
// they changed, the internal binary attributes when they changed.
void internal_updated(uint16_t ctx, bool flags_changed, uint32_t prev, bool attrs_changed);

// Builds one member record and returns its offset. The word at 0 is left for the link to the next
// member, which rb_room fills in; a record used alone, as in the join and leave events, has no
// link.
uint32_t rb_member(m2_builder* b, const m2_room& r, const m2_member& m) {
    const uint32_t at = m2_rb_alloc(b, MEMBER_INTERNAL, 8);
    const uint32_t info = rb_userinfo(b, m.online_id);
    // The user info sits inside the record at 4; copy it there and keep its
    // two pointers.
    memcpy(b->bytes + at + 4, b->bytes + info, 36);
    // The stored word is read back and passed on as a target, so this counts on m2_rb_ptr leaving
    // the builder offset there in big-endian form. Copying the word with the other 36 bytes would
    // skip the m2_rb_ptr call for its new place.
    m2_rb_ptr(b, at + 4 + 36, rd32(b->bytes + info + 36));
    m2_rb_ptr(b, at + 4 + 40, rd32(b->bytes + info + 40));
    m2_rb_put64(b, at + 48, m.join_time);
    m2_rb_put16(b, at + 56, m.id);
    // The top bit marks the owner, worked out from r.owner at this moment. A record built before
    // an owner change still shows the old owner.
    m2_rb_put32(b, at + 60, m.id == r.owner ? 0x80000000u : 0);
    b->bytes[at + 72] = 2;
    // Only the binary attributes of a member are passed to the game; integer ones are not listed.
    rb_attrs(b, m.attrs, 1, at + 76);
    return at;
}

// The room data, internal, with all members linked in table order.
uint32_t rb_room(m2_builder* b, const m2_room& r) {
    // The caller holds m2_lock() when `r` is a shared room, since the whole member table is walked
    // here.
    const uint32_t at = m2_rb_alloc(b, ROOM_INTERNAL, 8);
    m2_rb_put16(b, at, 1);
    m2_rb_put32(b, at + 4, 1);
    m2_rb_put64(b, at + 16, r.id);
    m2_rb_put32(b, at + 32, r.max);
    m2_rb_put32(b, at + 40, r.count);
    m2_rb_put32(b, at + 60, r.flags);
    uint32_t prev = 0;
    for (uint32_t i = 0; i < r.count; i++) {
        const uint32_t m = rb_member(b, r, r.members[i]);
        // The head of the list is at 36 and each member's first word links to the next. With three
        // members the chain is room, 0, 1, 2, and the last link is not written.
        if (i == 0) m2_rb_ptr(b, at + 36, m);
        else m2_rb_ptr(b, prev, m);
        // Shortcuts into the same list: 44 points to the local member and 48 to the owner. One
        // record can be both, as for someone alone in a room they created.
        if (r.members[i].id == r.own) m2_rb_ptr(b, at + 44, m);
        if (r.members[i].id == r.owner) m2_rb_ptr(b, at + 48, m);
        prev = m;
    }
    rb_attrs(b, r.internal, 1, at + 64);
    return at;
}

// Reads a wire member record into `m`; its length, or 0 when it is short.
uint32_t parse_member(m2_member* m, const uint8_t* p, uint32_t len) {
    // The fixed part is 31 bytes: id 2, user 4, name 16, address 4, port 2, one byte that is not
    // read, and the attribute block's length 2.
    if (len < 31) return 0;
    const uint32_t block = rd16(p + 29);
    // Both length checks come before `m` is touched, so a short record leaves the target as it
    // was.
    if (31 + block > len) return 0;
    *m = {};
    m->id = rd16(p);
    m->user = rd32(p + 2);
    memcpy(m->online_id, p + 6, 16);
    memcpy(m->ip, p + 22, 4);
    m->port = rd16(p + 26);
    attrs_unpack(&m->attrs, p + 31, block);
    // The wire record has no join time, so this is when the record was parsed here. Members
    // already in the room get the time of our own join.
    m->join_time = wall_us();
    return 31 + block;
}

// Position of a member id in the table, or -1. It is good only while m2_lock() stays held, because
// a leave moves the last member into the gap.
int member_index(const m2_room& r, uint16_t id) {
    for (uint32_t i = 0; i < r.count; i++)
        if (r.members[i].id == id) return (int)i;
    return -1;
}

uint32_t signaling_delay_ms() {
    // Read once, on the first call; a later change of the variable has no effect. The default is
    // 1000 ms and the text is read as decimal.
    static const uint64_t s_delay = ps3_env_u64_base("PS3_NP_SIGNALING_DELAY_MS", 1000, 10);
    return (uint32_t)s_delay;
}

// m2_lock() held.
void cancel_signal_locked(uint16_t ctx, uint16_t member) {
    // Member 0 stands for every member, which drops all pending events of the context.
    for (m2_sig& s : s_sig)
        if (s.active && s.ctx == ctx && (!member || s.member == member)) s.active = false;
}

// Takes the first free slot and notes the room the context is in now, so the room has to be stored
// in s_rooms before this is called. The caller holds m2_lock().
void establish_later_locked(uint16_t ctx, uint16_t member) {
    for (m2_sig& s : s_sig) {
        if (s.active) continue;
        // With the default delay, a call at 5000 ms is due at 6000 ms; m2_rooms_tick fires it on
        // its first pass at or after that.
        s = {true, ctx, s_rooms[ctx].id, member, now_ms() + signaling_delay_ms()};
        return;
    }
}

// Queues one signaling event for the game. It takes m2_lock() itself to copy the callback, so it
// must not be called with the lock held.
void signal_member(uint16_t ctx, uint64_t room, uint16_t member, uint16_t event) {
    m2_pair cb;
    {
        std::lock_guard<std::mutex> g(m2_lock());
        cb = m2_context(ctx)->signaling_cb;
    }
    printf("[sceNpMatching2] -> signaling 0x%04X member %u\n", event, member);
    m2_queue(cb, {ctx, room, member, event, 0, cb.arg, 0, 0});
}

// Stores the builder as a room event of the context and queues the room
// event callback.
void room_event(uint16_t ctx, uint16_t event, m2_builder* b) {
    // The size is taken before m2_store_locked gets the builder, as the callback needs both the
    // key and the size.
    uint32_t key, size = b->size;
    m2_pair cb;
    uint64_t room;
    {
        std::lock_guard<std::mutex> g(m2_lock());
        key = m2_store_locked(b);
        cb = m2_context(ctx)->room_event_cb;
        room = s_rooms[ctx].id;
    }
    printf("[sceNpMatching2] -> room event 0x%04X\n", event);
    m2_queue(cb, {ctx, room, event, key, 0, size, cb.arg, 0});
}

// Leaves the room locally: signaling of the other members ends.
void room_gone(uint16_t ctx) {
    // The ids are gathered under the lock and signaled after it is released, because signal_member
    // locks again and the mutex is not recursive.
    uint16_t others[MEMBERS_MAX];
    uint32_t n = 0;
    uint64_t room;
    {
        std::lock_guard<std::mutex> g(m2_lock());
        // Dropped first, so that no "established" can follow the "dead" events sent below.
        cancel_signal_locked(ctx, 0);
        m2_room& r = s_rooms[ctx];
        room = r.id;
        for (uint32_t i = 0; i < r.count; i++)
            if (r.members[i].id != r.own) others[n++] = r.members[i].id;
        // Only the flag is cleared. The room id stays, and room_event still reads it when the
        // room-gone event is sent after this.
        r.in_room = false;
    }
    for (uint32_t i = 0; i < n; i++) signal_member(ctx, room, others[i], SIG_DEAD);
}

// Whether the request still belongs to a live context (the same one that
// started it).
bool op_alive(const m2_op* op) {
    std::lock_guard<std::mutex> g(m2_lock());
    // The id alone is not enough: a context can end and its id be taken by a new one while the
    // request is under way. The generation tells the two apart. The id is checked first because
    // m2_context is indexed with it.
    return m2_valid_id(op->ctx) && m2_context(op->ctx)->generation == op->generation;
}

// Turns a reply that is not the expected one into an error code. Type 0 counts as a failed send;
// type 0x8F carries a 4-byte reason, and an unlisted reason or any other type gives the general
// server error.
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
    // The fixed part is 19 bytes: room id 8, own id 2, owner id 2, member limit 1, flags 4, and
    // the length of the external block 2.
    if (len < 19) return false;
    r->id = rd64(p);
    r->own = rd16(p + 8);
    r->owner = rd16(p + 10);
    r->max = p[12];
    r->flags = rd32(p + 13);
    const uint32_t a = rd16(p + 17);
    // The 2 extra bytes are the length of the internal block, which is read right after the
    // external one.
    if (19 + a + 2 > len) return false;
    attrs_unpack(&r->ext, p + 19, a);
    const uint32_t bl = rd16(p + 19 + a);
    if (21 + a + bl + 1 > len) return false;
    attrs_unpack(&r->internal, p + 21 + a, bl);
    // With a 7-byte external and an empty internal block, the member count is at 21 + 7 + 0 = 28
    // and the first member at 29.
    const uint32_t n = p[21 + a + bl];
    uint32_t at = 22 + a + bl;
    for (uint32_t i = 0; i < n && i < MEMBERS_MAX; i++) {
        const uint32_t used = parse_member(&r->members[i], p + at, len - at);
        // One short member record fails the whole reply, so a room is never stored with part of
        // its members missing because of a cut-off reply.
        if (!used) return false;
        at += used;
        r->count++;
    }
    return true;
}

// The reply to both create and join, told apart by op->event only in the log. The room is stored
// first, then the request is answered, then signaling is scheduled. The callback owns `op` and
// frees it on each path.
void on_joined(void* user, const psnr_msg* m) {
    m2_op* op = (m2_op*)user;
    if (!op_alive(op)) {
        m2_answer(op, SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND, nullptr);
        free(op);
        return;
    }
    if (m->type != 0x90) {
        m2_answer(op, server_error(m), nullptr);
        free(op);
        return;
    }
    // A room holds 18 attribute tables of over 4 KB each, more than 70 KB in all, so it is kept
    // off the stack.
    m2_room* r = (m2_room*)calloc(1, sizeof *r);
    if (!r) abort();
    const bool ok = m->len >= 17 && parse_joined(r, m->data, m->len);
    if (ok) {
        for (uint32_t i = 0; i < r->count; i++) np_psnr_punch(r->members[i].user, r->members[i].ip, r->members[i].port);
        r->in_room = true;
    }
    m2_builder b = {};
    // The ids outlive `r`, which is freed before the signaling is scheduled.
    uint16_t others[MEMBERS_MAX];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(m2_lock());
        // Events still pending from an earlier room are dropped whether the join worked or not.
        cancel_signal_locked(op->ctx, 0);
        // After an unreadable reply the context's slot is cleared, so nothing of an earlier room
        // is left to be taken for the current one.
        if (ok) s_rooms[op->ctx] = *r;
        else memset(&s_rooms[op->ctx], 0, sizeof s_rooms[op->ctx]);
        if (ok) {
            m2_context(op->ctx)->room_id = r->id;
            // The answer starts with a 4-byte record that holds just the pointer to the room data.
            const uint32_t at = m2_rb_alloc(&b, 4, 4);
            m2_rb_ptr(&b, at, rb_room(&b, *r));
            for (uint32_t i = 0; i < r->count; i++)
                if (r->members[i].id != r->own) others[n++] = r->members[i].id;
        }
    }
    if (!ok) {
        free(r);
        m2_answer(op, SCE_NP_MATCHING2_SERVER_ERROR, nullptr);
        free(op);
        return;
    }
    printf("[sceNpMatching2] %s room %llu as member %u (%u/%u)\n", op->event == 0x0101 ? "created" : "joined",
           (unsigned long long)r->id, r->own, r->count, r->max);
    free(r);
    m2_answer(op, 0, &b);
    {
        // Scheduled after the answer is given, so the game hears that it is in the room before any
        // member is reported as established.
        std::lock_guard<std::mutex> g(m2_lock());
        for (uint32_t i = 0; i < n; i++) establish_later_locked(op->ctx, others[i]);
    }
    free(op);
}

// Leave and kick: whatever the reply, a leave leaves locally and answers
// with the room id.
void on_done(void* user, const psnr_msg* m) {
    m2_op* op = (m2_op*)user;
    // Type 0x93 is the relay's plain success reply; anything else is turned into an error.
    const uint32_t err = m->type == 0x93 ? 0 : server_error(m);
    if (!op_alive(op)) {
        // A type 0 reply keeps its own error here, because the send failed whatever became of the
        // context. Other replies report the missing context.
        m2_answer(op, m->type == 0 ? err : SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND, nullptr);
        free(op);
        return;
    }
    if (op->event == 0x0103) {
        uint64_t room;
        {
            std::lock_guard<std::mutex> g(m2_lock());
            room = s_rooms[op->ctx].id;
        }
        m2_builder b = {};
        m2_rb_put64(&b, m2_rb_alloc(&b, 8, 8), room);
        // The "dead" events are queued before the answer. This runs even when `err` is set, and
        // the answer then carries both the error and the room id.
        room_gone(op->ctx);
        m2_answer(op, err, &b);
    } else {
        m2_answer(op, err, nullptr);
        // Looked up again because a push may have ended the room while the request was under way;
        // the update event is built from the local room and would be meaningless then.
        bool in_room;
        {
            std::lock_guard<std::mutex> g(m2_lock());
            in_room = s_rooms[op->ctx].in_room;
        }
        // Only setting the internal data (0x0109) has a follow-up event for the caller. It comes
        // after the answer and reports what the request noted when it started.
        if (op->event == 0x0109 && !err && in_room)
            internal_updated(op->ctx, op->flags_changed, op->prev_flags, op->attrs_given);
    }
    free(op);
}

// Starts a room request and sends its frame; the result of the entry point.
uint64_t room_request(uint64_t id, uint16_t event, uint32_t option, uint32_t out, uint8_t type,
                      const std::string& frame, np_psnr_reply_fn fn, const m2_op* extra = nullptr) {
    // Once the request is sent, `op` belongs to the reply callback, which frees it. If sending
    // fails it is freed here, so `fn` must not run in that case.
    m2_op* op = m2_op_new((uint16_t)id, event, option, out);
    // Only these four fields are taken over. The ids, event and output address are set by
    // m2_op_new and must not be overwritten by the caller's mostly empty `extra`.
    if (extra) {
        op->search = extra->search;
        op->prev_flags = extra->prev_flags;
        op->flags_changed = extra->flags_changed;
        op->attrs_given = extra->attrs_given;
    }
    if (!np_psnr_request(type, frame.data(), (uint32_t)frame.size(), fn, op)) {
        free(op);
        return m2_code(SCE_NP_MATCHING2_ERROR_SEND_FAILED);
    }
    return CELL_OK;
}

void internal_updated(uint16_t ctx, bool flags_changed, uint32_t prev, bool attrs_changed) {
    m2_builder b = {};
    {
        std::lock_guard<std::mutex> g(m2_lock());
        // The local copy already holds the new values when this is called, so only the old flags
        // have to be passed in, as `prev`.
        const m2_room& r = s_rooms[ctx];
        const uint32_t at = m2_rb_alloc(&b, 36, 4);
        m2_rb_ptr(&b, at, rb_room(&b, r));
        if (flags_changed) {
            // Two words side by side: the new flags, which the field at 4 points to, and the
            // previous ones, which the field at 8 points to.
            const uint32_t f = m2_rb_alloc(&b, 8, 4);
            m2_rb_put32(&b, f, r.flags);
            m2_rb_put32(&b, f + 4, prev);
            m2_rb_ptr(&b, at + 4, f);
            m2_rb_ptr(&b, at + 8, f + 4);
        }
        if (attrs_changed) {
            uint32_t n = 0;
            for (uint32_t i = 0; i < r.internal.count; i++) n += r.internal.e[i].kind == 1;
            // rb_attrs writes a pointer and a count, but this event wants an array of pointers to
            // the records. The pair goes into this spare field and only the returned offset is
            // used.
            const uint32_t scratch = m2_rb_alloc(&b, 8, 4);
            const uint32_t arr = rb_attrs(&b, r.internal, 1, scratch);
            if (n) {
                const uint32_t ptrs = m2_rb_alloc(&b, 4 * n, 4);
                // 12 is the size of a binary record in rb_attrs; the two have to change together.
                // With two attributes the pointers go to arr and arr + 12.
                for (uint32_t i = 0; i < n; i++) m2_rb_ptr(&b, ptrs + 4 * i, arr + 12 * i);
                m2_rb_ptr(&b, at + 28, ptrs);
                m2_rb_put32(&b, at + 32, n);
            }
        }
    }
    // Called after the lock is released, since room_event takes it.
    room_event(ctx, 0x1106, &b);
}

// Whether a searched room passes the request's flag and integer filters.
bool search_matches(const m2_search& q, uint32_t flags, const m2_attr_table& t) {
    // The XOR leaves the bits that differ and the mask keeps those the request cares about. With
    // filter 0x20000000 and value 0, a room that has this bit set is rejected; with filter 0
    // nothing is.
    if ((flags ^ q.flag_values) & q.flag_filter) return false;
    for (uint32_t i = 0; i < q.nfilters; i++) {
        const m2_filter& f = q.filters[i];
        const m2_attr* a = nullptr;
        for (uint32_t k = 0; k < t.count && !a; k++)
            if (t.e[k].id == f.id) a = &t.e[k];
        // An operator outside 1 to 6 is skipped before the attribute is looked at, so such a
        // filter never rejects a room.
        if (f.op < 1 || f.op > 6) continue;
        // A room without the attribute, or with a binary one under that id, fails the filter, even
        // for "not equal".
        if (!a || a->kind != 0) return false;
        // Both sides are unsigned, so 0xFFFFFFFF counts as the largest value and not as -1.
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
    // `e` is a listed entry of the search reply: room id at 0, owner name at 8, members at 24,
    // limit at 25, flags at 26, and the attribute block's length at 30 with its data at 32. The
    // caller has checked that it is complete.
    const uint32_t at = m2_rb_alloc(b, 88, 8);
    const uint8_t cur = e[24], max = e[25];
    m2_rb_put16(b, at + 4, 1);
    m2_rb_put32(b, at + 8, 1);
    m2_rb_put16(b, at + 12, max);
    m2_rb_put64(b, at + 24, rd64(e));
    // Free places: 8 allowed and 3 present gives 5. A count at or above the limit gives 0 instead
    // of wrapping around.
    m2_rb_put16(b, at + 32, cur < max ? max - cur : 0);
    m2_rb_put16(b, at + 34, max);
    m2_rb_put16(b, at + 38, cur);
    char owner[17] = {};
    memcpy(owner, e + 8, 16);
    m2_rb_ptr(b, at + 48, rb_userinfo(b, owner));
    m2_rb_put32(b, at + 60, flags);
    // The room data has three attribute lists: integers, binaries with id 0x54, and the other
    // binaries. They go to 64, 72 and 80.
    m2_attr_table* lists = (m2_attr_table*)calloc(3, sizeof *lists);
    if (!lists) abort();
    // The lists follow the order of the ids asked for, and an id the room does not have is left
    // out. A search that asks for no attributes gets empty lists.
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
    // The context is tested first, so a reply for one that has ended reports the missing context
    // whatever its type. A reply of the right type but too short becomes a server error.
    if (!op_alive(op) || m->type != 0x91 || m->len < 4) {
        m2_answer(op, !op_alive(op) ? SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND
                   : m->type == 0x91 ? SCE_NP_MATCHING2_SERVER_ERROR : server_error(m), nullptr);
        free(op);
        return;
    }
    // This refers into `op`, so `op` has to live until the last room has been built.
    const m2_search& q = op->search;
    const uint8_t* p = m->data;
    const uint32_t entries = rd16(p + 2);
    m2_builder b = {};
    // The result record: first index, number of matches, number listed, and the head of the room
    // list at 12.
    const uint32_t res = m2_rb_alloc(&b, 16, 4);
    m2_attr_table* t = (m2_attr_table*)calloc(1, sizeof *t);
    if (!t) abort();
    uint32_t matched = 0, listed = 0, prev = 0, at = 4;
    for (uint32_t i = 0; i < entries && m->len >= 38; i++) {
        if (at + 34 > m->len) break;
        const uint8_t* e = p + at;
        const uint32_t n = rd16(e + 30);
        if (at + 32 + n > m->len) break;
        attrs_unpack(t, e + 32, n);
        // A room with as many members as its limit gets the 0x20000000 bit added here, so the flag
        // filter can leave full rooms out even if the sent flags lack it.
        const uint32_t flags = rd32(e + 26) | (e[24] >= e[25] ? 0x20000000u : 0);
        // Moves on before the filters are applied; a rejected room would otherwise be read again
        // as the next one.
        at += 32 + n;
        if (!search_matches(q, flags, *t)) continue;
        matched++;
        // `first` counts from 1, and the total keeps counting past the page. With first 11 and max
        // 10, matches 11 to 20 are listed while 35 matches are still reported as 35.
        if (matched < q.first || listed >= q.max) continue;
        const uint32_t r = rb_room_external(&b, q, e, flags, *t);
        // The first listed room is linked from the result record, later ones from the first word
        // of the room before.
        m2_rb_ptr(&b, listed ? prev : res + 12, r);
        prev = r;
        listed++;
    }
    free(t);
    m2_rb_put32(&b, res, q.first);
    m2_rb_put32(&b, res + 4, matched);
    m2_rb_put32(&b, res + 8, listed);
    printf("[sceNpMatching2] SearchRoom: %u of %u rooms match, %u listed\n", matched, entries, listed);
    m2_answer(op, 0, &b);
    free(op);
}

uint32_t check_room_request(uint64_t id, uint64_t req) {
    // The context comes first, so a bad id is reported even when the request address is null too.
    if (uint32_t e = m2_check_request(id)) return e;
    return (uint32_t)req ? 0 : SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT;
}

void append16(std::string* s, uint16_t v) {
    s->push_back((char)(v >> 8));
    s->push_back((char)v);
}

void append_guest(std::string* s, uint32_t ea, uint32_t n) {
    // Guest bytes are copied unchanged, as guest and wire share the byte order. If they can't be
    // read, as many zeros go in, so the fields after them keep their place in the frame.
    std::string b(n, '\0');
    if (vm_copy_from_guest(b.data(), ea, n)) *s += b;
    else s->append(n, '\0');
}

}  // namespace

// Forgets all rooms and pending events without telling the game. The caller holds m2_lock().
void m2_rooms_reset_locked(void) {
    memset(s_rooms, 0, sizeof s_rooms);
    memset(s_sig, 0, sizeof s_sig);
}

void m2_room_forget_locked(uint16_t ctx) {
    // Unlike room_gone this sends no events; the pending ones go too, so a new context under the
    // same id does not inherit them.
    s_rooms[ctx] = {};
    cancel_signal_locked(ctx, 0);
}

// Handles what the relay pushes for a room. Each push starts with the 8-byte room id, and the
// lowest context that is in that room gets it. The local room is changed under the lock, and the
// events are queued after it is released.
void m2_rooms_on_push(const psnr_msg* m) {
    if (m->len < 8) return;
    const uint8_t* p = m->data;
    const uint64_t room = rd64(p);
    uint16_t ctx = 0;
    {
        std::lock_guard<std::mutex> g(m2_lock());
        for (uint16_t i = 1; i <= M2_CTX_MAX && !ctx; i++)
            if (m2_context(i)->in_use && s_rooms[i].in_room && s_rooms[i].id == room) ctx = i;
    }
    if (!ctx) return;
    m2_builder b = {};
    if (m->type == 0xA1) {
        m2_member mem;
        if (!parse_member(&mem, p + 8, m->len - 8)) return;
        {
            std::lock_guard<std::mutex> g(m2_lock());
            m2_room& r = s_rooms[ctx];
            // A member that does not fit is left out altogether: no punch, no event and no
            // signaling.
            if (r.count >= MEMBERS_MAX) return;
            r.members[r.count++] = mem;
            const uint32_t at = m2_rb_alloc(&b, MEMBER_UPDATE, 4);
            m2_rb_ptr(&b, at, rb_member(&b, r, mem));
        }
        np_psnr_punch(mem.user, mem.ip, mem.port);
        printf("[sceNpMatching2] room %llu: %s joined as member %u\n", (unsigned long long)room, mem.online_id, mem.id);
        room_event(ctx, ROOM_MEMBER_JOINED, &b);
        // Signaling is scheduled after the join event is queued, so the game knows the member
        // before it is reported as established.
        std::lock_guard<std::mutex> g(m2_lock());
        establish_later_locked(ctx, mem.id);
    } else if (m->type == 0xA2 && m->len >= 12) {
        const uint16_t leaver = rd16(p + 8), owner = rd16(p + 10);
        uint16_t old_owner;
        char name[17];
        {
            std::lock_guard<std::mutex> g(m2_lock());
            m2_room& r = s_rooms[ctx];
            const int i = member_index(r, leaver);
            // A leave for an id that is not in the table, such as a repeated one, produces no
            // events.
            if (i < 0) return;
            // Copied for the log, because the member's slot is overwritten below.
            memcpy(name, r.members[i].online_id, sizeof name);
            cancel_signal_locked(ctx, leaver);
            const uint32_t at = m2_rb_alloc(&b, MEMBER_UPDATE, 4);
            // The event's member record has to be built while the member is still in the table.
            m2_rb_ptr(&b, at, rb_member(&b, r, r.members[i]));
            b.bytes[at + 4] = 1;
            // The last member fills the gap, so the order of the others is not kept: when B leaves
            // A, B, C, D the table becomes A, D, C. For the last member this copies it onto
            // itself.
            r.members[i] = r.members[r.count - 1];
            r.count--;
            old_owner = r.owner;
        }
        printf("[sceNpMatching2] room %llu: %s left\n", (unsigned long long)room, name);
        signal_member(ctx, room, leaver, SIG_DEAD);
        room_event(ctx, ROOM_MEMBER_LEFT, &b);
        // The push always carries the current owner; the extra event is sent only when it differs
        // from the one noted before. The leave event above was still built with the old owner.
        if (owner != old_owner) {
            {
                std::lock_guard<std::mutex> g(m2_lock());
                s_rooms[ctx].owner = owner;
            }
            const uint32_t at = m2_rb_alloc(&b, MEMBER_UPDATE, 4);
            m2_rb_put16(&b, at, old_owner);
            m2_rb_put16(&b, at + 2, owner);
            b.bytes[at + 4] = 1;
            room_event(ctx, ROOM_OWNER_CHANGED, &b);
        }
    } else if (m->type == 0xA3 && m->len >= 11) {
        const uint8_t kind = p[8];
        const uint32_t n = rd16(p + 9);
        if (11 + n > m->len) return;
        uint32_t prev;
        {
            std::lock_guard<std::mutex> g(m2_lock());
            m2_room& r = s_rooms[ctx];
            // Taken before the change, as the update event reports the old flags next to the new
            // ones.
            prev = r.flags;
            // The block replaces the table as a whole, so the sender has to send all attributes
            // and not just the changed ones, as the two SetRoomData functions do.
            if (kind == 0) attrs_unpack(&r.ext, p + 11, n);
            if (kind == 1) attrs_unpack(&r.internal, p + 11, n);
            if (kind == 2 && n == 4) r.flags = rd32(p + 11);
        }
        // A change of the external data updates the local copy without an event.
        if (kind != 0) internal_updated(ctx, kind == 2, prev, kind == 1);
    } else if (m->type == 0xA4 && m->len >= 14) {
        const uint16_t from = rd16(p + 8), to = rd16(p + 10);
        const uint32_t n = rd16(p + 12);
        if (14 + n > m->len) return;
        uint32_t key, size;
        m2_pair cb;
        {
            std::lock_guard<std::mutex> g(m2_lock());
            const m2_room& r = s_rooms[ctx];
            const int i = member_index(r, from);
            const uint32_t at = m2_rb_alloc(&b, ROOM_MESSAGE, 4);
            // A target of 0 means the whole room, marked with 4; a message to one member is marked
            // with 1. For the whole room the destination written below is our own member id.
            b.bytes[at + 1] = to ? 1 : 4;
            const uint32_t dest = m2_rb_alloc(&b, 8, 4);
            m2_rb_put16(&b, dest, to ? to : r.own);
            m2_rb_ptr(&b, at + 4, dest);
            // A sender that is no longer in the table still gets its message delivered, with an
            // empty name.
            m2_rb_ptr(&b, at + 8, rb_userinfo(&b, i >= 0 ? r.members[i].online_id : ""));
            const uint32_t msg = m2_rb_alloc(&b, n ? n : 1, 4);
            memcpy(b.bytes + msg, p + 14, n);
            m2_rb_ptr(&b, at + 12, msg);
            m2_rb_put32(&b, at + 16, n);
            size = b.size;
            key = m2_store_locked(&b);
            cb = m2_context(ctx)->room_message_cb;
        }
        m2_queue(cb, {ctx, room, from, ROOM_MESSAGE_EVENT, key, 0, size, cb.arg});
    } else if (m->type == 0xA5) {
        const uint32_t at = m2_rb_alloc(&b, MEMBER_UPDATE, 4);
        b.bytes[at] = 2;
        // The members are reported dead before the room itself is reported gone. The room event
        // can still name the room, because room_gone leaves its id in place.
        room_gone(ctx);
        room_event(ctx, ROOM_GONE, &b);
    }
    m2_rb_free(&b);
}

// Fires the "established" events that have come due. The time is read once, so all slots in a pass
// are judged by the same moment.
void m2_rooms_tick(void) {
    const uint64_t now = now_ms();
    for (uint32_t i = 0; i < SIG_SLOTS; i++) {
        m2_sig s;
        bool fire;
        {
            std::lock_guard<std::mutex> g(m2_lock());
            if (!s_sig[i].active || s_sig[i].due_ms > now) continue;
            s = s_sig[i];
            // The slot is freed under the same lock that read it, so an event fires at most once.
            // The event is sent after the lock is released, as signal_member takes it.
            s_sig[i].active = false;
            const m2_room& r = s_rooms[s.ctx];
            // Checked again when due: the context must still be valid and in the same room, and
            // the member still there.
            fire = m2_valid_id(s.ctx) && r.in_room && r.id == s.room && member_index(r, s.member) >= 0;
        }
        if (fire) signal_member(s.ctx, s.room, s.member, SIG_ESTABLISHED);
    }
}



uint64_t sceNpMatching2CreateJoinRoom(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return m2_code(e);
    const uint32_t q = (uint32_t)req;
    m2_attr_table* t = (m2_attr_table*)calloc(3, sizeof *t);
    if (!t) abort();
    // Three request lists feed the external table: integers, then two lists of binaries. They
    // share its 16 places, and a later record with the same id replaces the earlier one.
    attrs_read(&t[0], vm_read32(q + 32), vm_read32(q + 36), false);
    attrs_read(&t[0], vm_read32(q + 40), vm_read32(q + 44), true);
    attrs_read(&t[0], vm_read32(q + 48), vm_read32(q + 52), true);
    attrs_read(&t[1], vm_read32(q + 24), vm_read32(q + 28), true);
    attrs_read(&t[2], vm_read32(q + 92), vm_read32(q + 96), true);
    const uint32_t max = vm_read32(q + 16), flags = vm_read32(q + 20);
    std::string f;
    // The limit is one byte on the wire, so 300 is sent as 255.
    f.push_back((char)(max < 255 ? max : 255));
    for (int s = 24; s >= 0; s -= 8) f.push_back((char)(flags >> s));
    // Each block goes with its length even when it is empty, so the other side can find the next
    // one.
    for (int i = 0; i < 3; i++) put_block(t[i], &f);
    free(t);
    return room_request(id, 0x0101, (uint32_t)option, (uint32_t)out, 16, f, on_joined);
}

uint64_t sceNpMatching2JoinRoom(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return m2_code(e);
    const uint32_t q = (uint32_t)req;
    m2_attr_table* t = (m2_attr_table*)calloc(1, sizeof *t);
    if (!t) abort();
    attrs_read(t, vm_read32(q + 16), vm_read32(q + 20), true);
    std::string f;
    // The request starts with the room id, which goes into the frame as it is, followed by the
    // attribute block.
    append_guest(&f, q, 8);
    put_block(*t, &f);
    free(t);
    return room_request(id, 0x0102, (uint32_t)option, (uint32_t)out, 18, f, on_joined);
}

uint64_t sceNpMatching2LeaveRoom(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return m2_code(e);
    std::string f;
    append_guest(&f, (uint32_t)req, 8);
    // The frame is just the room id. on_done takes care of the local room when the reply comes, so
    // until then the context still counts as being in it.
    return room_request(id, 0x0103, (uint32_t)option, (uint32_t)out, 19, f, on_done);
}

uint64_t sceNpMatching2KickoutRoomMember(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t,
                                         uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return m2_code(e);
    std::string f;
    // The room id and the 2-byte member id lie next to each other in the request, so one copy of
    // 10 bytes gives the whole frame.
    append_guest(&f, (uint32_t)req, 10);
    return room_request(id, 0x0105, (uint32_t)option, (uint32_t)out, 22, f, on_done);
}

uint64_t sceNpMatching2SendRoomMessage(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t,
                                       uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return m2_code(e);
    const uint32_t q = (uint32_t)req;
    const uint32_t len = vm_read32(q + 24), msg = vm_read32(q + 20);
    // Tested before the guest data is read, which also bounds the buffer that append_guest
    // allocates.
    if (len > MESSAGE_MAX) return m2_code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    const uint8_t cast = vm_read8(q + 8);
    uint16_t targets[MEMBERS_MAX];
    uint32_t n = 0;
    if (cast == 2) {
        const uint32_t list = vm_read32(q + 12), count = vm_read32(q + 16);
        // An empty list would start nothing and the game would wait for an
        // answer that never comes.
        if (!list || !count) return m2_code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
        // At most 16 targets are taken, as many as a room can hold here.
        for (; n < count && n < MEMBERS_MAX; n++) targets[n] = vm_read16(list + 2 * n);
    } else {
        // Cast 1 names one member; any other value except 2 sends to target 0, the whole room.
        targets[n++] = cast == 1 ? vm_read16(q + 12) : 0;
    }
    // Read once and added to each frame, so all targets get the same bytes even if the game
    // changes its buffer meanwhile.
    std::string body;
    append_guest(&body, msg, len);
    for (uint32_t i = 0; i < n; i++) {
        std::string f;
        append_guest(&f, q, 8);
        append16(&f, targets[i]);
        append16(&f, (uint16_t)len);
        f += body;
        // Only the last frame carries the request, so the game gets one answer. With three
        // targets, two frames go out without a callback and the third brings the answer.
        if (i + 1 < n) np_psnr_request(21, f.data(), (uint32_t)f.size(), nullptr, nullptr);
        else return room_request(id, 0x0108, (uint32_t)option, (uint32_t)out, 21, f, on_done);
    }
    return CELL_OK;
}

// Answered at once from the local member table, without asking the relay. The pending events in
// s_sig are not looked at, so a member counts as connected as soon as it is in the table.
uint64_t sceNpMatching2SignalingGetConnectionStatus(uint64_t id, uint64_t room, uint64_t member, uint64_t status,
                                                    uint64_t addr, uint64_t port, uint64_t, uint64_t) {
    m2_member found = {};
    bool has = false;
    {
        std::lock_guard<std::mutex> g(m2_lock());
        if (!m2_valid_id(id)) return m2_code(SCE_NP_MATCHING2_ERROR_CONTEXT_NOT_FOUND);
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
    if (uint32_t e = check_room_request(id, req)) return m2_code(e);
    const uint32_t q = (uint32_t)req;
    // A temporary holder: room_request copies the search into the real request, which on_search
    // reads when the reply comes.
    m2_op x = {};
    m2_search& s = x.search;
    s.first = vm_read32(q + 16);
    // The index counts from 1, so 0 is taken as the first match.
    if (!s.first) s.first = 1;
    s.max = vm_read32(q + 20);
    s.flag_filter = vm_read32(q + 24);
    s.flag_values = vm_read32(q + 28);
    const uint32_t filters = vm_read32(q + 32), nf = vm_read32(q + 36);
    // A null list gives no filters, and at most 8 are taken. Each record is 12 bytes: operator at
    // 0, attribute id at 4, value at 8.
    for (; filters && s.nfilters < nf && s.nfilters < 8; s.nfilters++) {
        const uint32_t f = filters + 12 * s.nfilters;
        s.filters[s.nfilters] = {vm_read8(f), vm_read16(f + 4), vm_read32(f + 8)};
    }
    const uint32_t wanted = vm_read32(q + 48), nw = vm_read32(q + 52);
    for (; wanted && s.nwanted < nw && s.nwanted < 16; s.nwanted++) s.wanted[s.nwanted] = vm_read16(wanted + 2 * s.nwanted);
    std::string f;
    // The filters and the page are not part of this 4-byte frame; on_search applies them to the
    // rooms in the reply.
    f.push_back(0);
    f.push_back(0);
    f.push_back(0);
    f.push_back(100);
    return room_request(id, 0x0106, (uint32_t)option, (uint32_t)out, 17, f, on_search, &x);
}

// The room id and whether the context is in a room.
bool current_room(uint64_t id, uint64_t* room) {
    // `id` indexes the table directly, so it must have passed check_room_request before.
    std::lock_guard<std::mutex> g(m2_lock());
    *room = s_rooms[id].id;
    return s_rooms[id].in_room;
}

std::string set_data_frame(uint64_t room, uint8_t kind, const std::string& data) {
    std::string f;
    // Room id 8 bytes, kind 1, length 2, then the data, the same layout the 0xA3 push is read
    // with. A flags frame with 4 bytes of data is 15 bytes long.
    for (int s = 56; s >= 0; s -= 8) f.push_back((char)(room >> s));
    f.push_back((char)kind);
    append16(&f, (uint16_t)data.size());
    return f + data;
}

uint64_t sceNpMatching2SetRoomDataExternal(uint64_t id, uint64_t req, uint64_t option, uint64_t out, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = check_room_request(id, req)) return m2_code(e);
    uint64_t room;
    if (!current_room(id, &room)) return m2_code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    const uint32_t q = (uint32_t)req;
    std::string block;
    {
        std::lock_guard<std::mutex> g(m2_lock());
        // The request may hold just some attributes. They are merged into the local table and the
        // whole table is sent, since a receiver replaces its table with the block.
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
    if (uint32_t e = check_room_request(id, req)) return m2_code(e);
    uint64_t room;
    if (!current_room(id, &room)) return m2_code(SCE_NP_MATCHING2_ERROR_INVALID_ARGUMENT);
    const uint32_t q = (uint32_t)req;
    const uint32_t filter = vm_read32(q + 8), values = vm_read32(q + 12);
    const uint32_t attrs = vm_read32(q + 16), count = vm_read32(q + 20);
    m2_op x = {};
    x.attrs_given = count != 0;
    uint32_t flags;
    std::string block;
    {
        std::lock_guard<std::mutex> g(m2_lock());
        m2_room& r = s_rooms[id];
        // Saved before the flags change, for the update event that on_done sends after the reply.
        x.prev_flags = r.flags;
        // Only the bits in the filter change. Flags 0101 with filter 0011 and values 0010 become
        // 0100 | 0010 = 0110.
        if (filter) r.flags = (r.flags & ~filter) | (filter & values);
        flags = r.flags;
        // Setting bits to what they already were does not count as a change, so the event then
        // leaves the flags out.
        x.flags_changed = filter && flags != x.prev_flags;
    }
    // The flags travel in a frame of their own, kind 2, sent without a callback. The attribute
    // frame below brings the one answer for the request.
    if (filter) {
        std::string v;
        for (int s = 24; s >= 0; s -= 8) v.push_back((char)(flags >> s));
        const std::string f = set_data_frame(room, 2, v);
        np_psnr_request(20, f.data(), (uint32_t)f.size(), nullptr, nullptr);
    }
    {
        std::lock_guard<std::mutex> g(m2_lock());
        // With no attributes in the request the table stays as it is, but its block is still sent,
        // because this frame carries the request that gets answered.
        attrs_read(&s_rooms[id].internal, attrs, count, true);
        attrs_pack(s_rooms[id].internal, &block);
    }
    return room_request(id, 0x0109, (uint32_t)option, (uint32_t)out, 20, set_data_frame(room, 1, block), on_done,
                        &x);
}
