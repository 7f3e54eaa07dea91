// The relay server's core (relay_server.h): every request a client can send
// and what the server answers, pushes and forwards.
//
// A client acts only for itself: its replies go to it, its room requests
// act on rooms it is a member of and name it as the sender, only a room's
// owner kicks or changes the room, scores are recorded under its own
// online id, and control requests (test controls) exist only when the
// server was started with them. Everything a client makes the server hold
// is bounded: its queue of bytes to write and of bytes read but not yet
// taken (the queue limit; a player connection past it is dropped, a
// relayed stream waits for its reader), its rooms, and every frame the
// server writes, which always fits its 16-bit length field.
#include "tools/psnr_relay/relay_server.h"

#include "runtime/hle/net/psnr_client.h"  // the protocol's constants, shared with the client

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t MAX_PAYLOAD = PSNR_MAX_PAYLOAD;  // of a reply: length + 4 fits 16 bits
constexpr uint32_t MAX_PUSH = 0xFFFF;               // of a push: the length is the payload's
constexpr size_t ROOMS_PER_CONN = 16;
constexpr size_t MAX_BOARDS = 1024;  // a game has a handful; no client makes the relay keep millions
constexpr uint16_t MAX_MEMBERS = 255;     // the member count is one byte
constexpr uint16_t COMMENT_MAX = 63;
constexpr uint32_t RANKS_MAX = 100;
constexpr size_t ROOMS_LISTED = 100;
constexpr size_t FLOOD_LEVEL = 256 * 1024;
constexpr uint32_t FIRST_VIRTUAL_USER = 0x80000000u;

enum : uint32_t {
    ERR_UNKNOWN = 1,
    ERR_NO_ROOM = 2,
    ERR_NOT_MEMBER = 3,
    ERR_FULL = 4,
    ERR_NOT_ALLOWED = 5,
    ERR_TOO_LARGE = 6,
    ERR_ID_TAKEN = PSNR_ERR_ID_TAKEN,
    ERR_BAD_HELLO = 9,
};

// Frame types beyond the client's own (psnr_client.h).
enum : uint8_t {
    T_CREATE = 16,
    T_SEARCH = 17,
    T_JOIN = 18,
    T_LEAVE = 19,
    T_SET_DATA = 20,
    T_MESSAGE = 21,
    T_KICK = 22,
    T_RECORD = 32,
    T_RANGE = 33,
    T_BY_IDS = 34,
    T_CONTROL = 0x7E,
    R_JOINED = 0x90,
    R_SEARCH = 0x91,
    R_DONE = 0x93,
    R_RECORDED = 0xB0,
    R_RANKING = 0xB1,
    R_CONTROL = 0xFE,
    P_JOINED = 0xA1,
    P_LEFT = 0xA2,
    P_DATA = 0xA3,
    P_MESSAGE = 0xA4,
    P_GONE = 0xA5,
    P_TEST = 0xAF,
};

void put16(std::string& s, uint16_t v) {
    s.push_back((char)(v >> 8));
    s.push_back((char)v);
}
void put32(std::string& s, uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back((char)(v >> sh));
}
void put64(std::string& s, uint64_t v) {
    put32(s, (uint32_t)(v >> 32));
    put32(s, (uint32_t)v);
}
uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) << 32 | get32(p + 4); }
std::string bytes(const uint8_t* p, size_t n) { return std::string((const char*)p, n); }
std::string ip_bytes(uint32_t ip) { return std::string((const char*)&ip, 4); }  // network order

struct conn {
    relay_conn_kind kind = RELAY_FREE;
    uint32_t ip = 0;  // the peer's, network order
    std::string rx;   // read, not yet taken
    std::string tx;   // to write, from tx_head on
    size_t tx_head = 0;
    bool holding = false;  // bytes queued now go to `held`, written from held_until on
    std::string held;
    uint64_t held_until = 0;
    bool in_flush = false, dropping = false, close_after_write = false;
    bool reading = true, flood = false, split_next = false;
    int merge_left = 0;  // replies still to hold before one merged write
    std::string merged;
    std::map<uint8_t, std::string> scripted;  // request type -> reply type and payload
    uint32_t user = 0, key = 0;
    std::string online_id;  // 16 bytes, zero-padded
    uint16_t p2p_port = 0;
    bool udp_known = false;
    uint32_t udp_ip = 0;
    uint16_t udp_port = 0;
    uint32_t token = 0, leg_peer = 0;  // a waiting connect leg's token and the user it wants
    int partner = -1;                  // the other end of a spliced stream
    std::vector<uint64_t> rooms;
};

struct member {
    uint16_t id;
    int slot;  // -1 for a virtual peer of the test controls
    uint32_t user;
    std::string online_id;  // 16 bytes
    uint32_t ip;
    uint16_t port;
    std::string attrs;
};

struct room {
    uint8_t max = 0;
    uint32_t flags = 0;
    std::string ext, internal;
    uint16_t owner = 0;
    uint16_t next_member = 1;
    std::vector<member> members;
};

struct score_entry {
    std::string id;  // 16 bytes
    int64_t score;
    std::string comment;
    uint64_t date;
};

}  // namespace

struct relay_server {
    relay_options opt;
    relay_io io;
    std::vector<conn> conns;
    std::vector<int> free_slots, flush, closed, drops, held;
    std::unordered_map<uint32_t, int> users;     // user id -> its main connection
    std::unordered_map<std::string, int> names;  // online id -> its main connection
    std::unordered_map<uint32_t, int> tokens;    // waiting connect leg's token -> its slot
    std::map<uint64_t, room> rooms;
    std::map<uint32_t, std::vector<score_entry>> boards;
    uint32_t next_user = 1;
    uint32_t next_virtual_user = FIRST_VIRTUAL_USER;
};

namespace {

void say(relay_server* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(relay_server* s, const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    s->io.log(s->io.user, line);
}

template <class T>
T random_value(relay_server* s) {
    T v = 0;
    s->io.random(s->io.user, &v, sizeof v);
    return v;
}

size_t pending(const conn& c) { return c.tx.size() - c.tx_head + c.held.size() + c.merged.size(); }

bool live(const conn& c) { return c.kind != RELAY_FREE && c.kind != RELAY_CLOSED && !c.dropping; }

void mark_flush(relay_server* s, int slot) {
    conn& c = s->conns[(size_t)slot];
    if (!c.in_flush) {
        c.in_flush = true;
        s->flush.push_back(slot);
    }
}

// A player connection whose queue would pass the limit is dropped once the
// request at hand is done; a relayed stream is held back by its reader
// instead (relay_wants_input).
bool room_for(relay_server* s, int slot, size_t n, bool stream) {
    conn& c = s->conns[(size_t)slot];
    if (!live(c)) return false;
    if (stream || pending(c) + n <= s->opt.queue_limit) return true;
    c.dropping = true;
    s->drops.push_back(slot);
    return false;
}

void enqueue(relay_server* s, int slot, std::string_view b, bool stream = false) {
    if (!room_for(s, slot, b.size(), stream)) return;
    conn& c = s->conns[(size_t)slot];
    (c.holding ? c.held : c.tx).append(b);
    mark_flush(s, slot);
}

// Bytes queued from now on wait `ms` before they are written.
void hold(relay_server* s, int slot, uint64_t ms) {
    conn& c = s->conns[(size_t)slot];
    if (!c.holding) s->held.push_back(slot);
    c.holding = true;
    c.held_until = s->io.now_ms(s->io.user) + ms;
}

std::string frame(uint8_t type, uint32_t id, std::string_view payload) {
    std::string f;
    f.reserve(7 + payload.size());
    f.push_back((char)type);
    put16(f, (uint16_t)(payload.size() + 4));
    put32(f, id);
    f.append(payload);
    return f;
}

std::string push_frame(uint8_t type, std::string_view payload) {
    std::string f;
    f.reserve(3 + payload.size());
    f.push_back((char)type);
    put16(f, (uint16_t)payload.size());
    f.append(payload);
    return f;
}

void send_push(relay_server* s, int slot, uint8_t type, std::string_view payload) {
    if (payload.size() > MAX_PUSH) {
        // Rooms are kept small enough that no push grows past its field.
        say(s, "push 0x%02X of %zu bytes not sent: past its length field", type, payload.size());
        return;
    }
    enqueue(s, slot, push_frame(type, payload));
}

std::string be32(uint32_t v) {
    std::string s;
    put32(s, v);
    return s;
}

// A reply, honouring a pending merge or split. Content that would not fit
// the length field is answered with error 6 instead of being wrapped.
void reply(relay_server* s, int slot, uint8_t type, uint32_t id, std::string_view payload) {
    const std::string f = payload.size() > MAX_PAYLOAD ? frame(PSNR_ERROR, id, be32(ERR_TOO_LARGE)) : frame(type, id, payload);
    conn& c = s->conns[(size_t)slot];
    if (c.merge_left > 0) {
        if (!room_for(s, slot, f.size() + 9, false)) return;
        c.merged += f;
        if (--c.merge_left == 1) c.merged += push_frame(P_TEST, "merged");
        if (c.merge_left == 0) enqueue(s, slot, std::exchange(c.merged, std::string()));
        return;
    }
    if (c.split_next) {
        c.split_next = false;
        enqueue(s, slot, std::string_view(f).substr(0, 7));
        hold(s, slot, 100);
        enqueue(s, slot, std::string_view(f).substr(7));
        return;
    }
    enqueue(s, slot, f);
}

void error_reply(relay_server* s, int slot, uint32_t id, uint32_t code) { reply(s, slot, PSNR_ERROR, id, be32(code)); }

// --- connections -----------------------------------------------------------

void close_conn(relay_server* s, int slot);

void remove_member(relay_server* s, uint64_t rid, uint16_t mid);

// Takes a connection out of everything it is part of.
void forget(relay_server* s, int slot) {
    conn& c = s->conns[(size_t)slot];
    if (c.kind == RELAY_MAIN) {
        s->users.erase(c.user);
        s->names.erase(c.online_id);
    }
    if (c.kind == RELAY_LEG_WAIT) s->tokens.erase(c.token);
    for (const uint64_t rid : std::exchange(c.rooms, {})) {
        auto it = s->rooms.find(rid);
        if (it == s->rooms.end()) continue;
        for (const member& m : it->second.members)
            if (m.slot == slot) {
                remove_member(s, rid, m.id);
                break;
            }
    }
    if (c.partner >= 0) {
        const int other = std::exchange(c.partner, -1);
        conn& o = s->conns[(size_t)other];
        o.partner = -1;
        if (live(o)) {
            o.close_after_write = true;
            if (!pending(o)) close_conn(s, other);
        }
    }
}

// Closed by the server: the host closes the socket and releases the slot.
void close_conn(relay_server* s, int slot) {
    conn& c = s->conns[(size_t)slot];
    if (c.kind == RELAY_FREE || c.kind == RELAY_CLOSED) return;
    forget(s, slot);
    s->conns[(size_t)slot].kind = RELAY_CLOSED;
    s->closed.push_back(slot);
}

std::string describe(const conn& c) {
    if (c.kind != RELAY_MAIN) return "";
    return " (user " + std::to_string(c.user) + " \"" + std::string(c.online_id.c_str()) + "\")";
}

// Drops the connections whose queue overflowed while a request was served.
void settle(relay_server* s) {
    while (!s->drops.empty()) {
        const int slot = s->drops.back();
        s->drops.pop_back();
        conn& c = s->conns[(size_t)slot];
        if (c.kind == RELAY_FREE || c.kind == RELAY_CLOSED) continue;
        say(s, "connection %d%s dropped: its queue passed %zu bytes", slot, describe(c).c_str(), s->opt.queue_limit);
        close_conn(s, slot);
    }
}

bool key_ok(relay_server* s, uint32_t user, uint32_t key) {
    auto it = s->users.find(user);
    return it != s->users.end() && s->conns[(size_t)it->second].key == key;
}

// --- rooms -----------------------------------------------------------------

std::string member_record(const member& m) {
    std::string r;
    put16(r, m.id);
    put32(r, m.user);
    r += m.online_id;
    r += ip_bytes(m.ip);
    put16(r, m.port);
    r.push_back(0);
    put16(r, (uint16_t)m.attrs.size());
    return r + m.attrs;
}

size_t record_size(const member& m) { return 31 + m.attrs.size(); }

// The payload size of the room's joined reply (0x90).
size_t joined_size(const room& r) {
    size_t n = 22 + r.ext.size() + r.internal.size();
    for (const member& m : r.members) n += record_size(m);
    return n;
}

std::string joined(uint64_t rid, const room& r, uint16_t own) {
    std::string j;
    put64(j, rid);
    put16(j, own);
    put16(j, r.owner);
    j.push_back((char)r.max);
    put32(j, r.flags);
    put16(j, (uint16_t)r.ext.size());
    j += r.ext;
    put16(j, (uint16_t)r.internal.size());
    j += r.internal;
    j.push_back((char)r.members.size());
    for (const member& m : r.members) j += member_record(m);
    return j;
}

std::string head(uint64_t rid) {
    std::string h;
    put64(h, rid);
    return h;
}

member* find_member(room& r, uint16_t id) {
    for (member& m : r.members)
        if (m.id == id) return &m;
    return nullptr;
}

member* member_of(room& r, int slot) {
    for (member& m : r.members)
        if (m.slot == slot) return &m;
    return nullptr;
}

bool full(const room& r) { return r.members.size() >= r.max || r.members.size() >= MAX_MEMBERS; }

// Member ids are never 0 (a message target of 0 means everyone) and never
// one in use, also after 65535 joins.
uint16_t new_member_id(room& r) {
    for (;;) {
        const uint16_t id = r.next_member++;
        if (!r.next_member) r.next_member = 1;
        if (id && !find_member(r, id)) return id;
    }
}

member make_member(room& r, int slot, uint32_t user, std::string online_id, uint32_t ip, uint16_t port,
                   std::string attrs) {
    online_id.resize(16, '\0');
    return {new_member_id(r), slot, user, std::move(online_id), ip, port, std::move(attrs)};
}

member own_member(relay_server* s, room& r, int slot, std::string attrs) {
    const conn& c = s->conns[(size_t)slot];
    return make_member(r, slot, c.user, c.online_id, c.ip, c.p2p_port, std::move(attrs));
}

// A push to every member with a live connection except `skip`.
void push_members(relay_server* s, const room& r, uint8_t type, const std::string& payload, int skip = -1) {
    for (const member& m : r.members)
        if (m.slot >= 0 && m.slot != skip) send_push(s, m.slot, type, payload);
}

// Room ids are 63 random bits: not to be guessed from one's own.
uint64_t new_room_id(relay_server* s) {
    for (;;) {
        const uint64_t id = random_value<uint64_t>(s) >> 1;
        if (id && !s->rooms.count(id)) return id;
    }
}

// Takes member `mid` out of the room and tells the others; ownership
// passes to the first member with a connection, and the room goes when no
// such member is left.
void remove_member(relay_server* s, uint64_t rid, uint16_t mid) {
    auto it = s->rooms.find(rid);
    if (it == s->rooms.end()) return;
    room& r = it->second;
    auto m = std::find_if(r.members.begin(), r.members.end(), [&](const member& x) { return x.id == mid; });
    if (m == r.members.end()) return;
    if (m->slot >= 0) {
        std::vector<uint64_t>& list = s->conns[(size_t)m->slot].rooms;
        list.erase(std::remove(list.begin(), list.end(), rid), list.end());
    }
    r.members.erase(m);
    auto heir = std::find_if(r.members.begin(), r.members.end(), [](const member& x) { return x.slot >= 0; });
    if (heir == r.members.end()) {
        s->rooms.erase(it);
        return;
    }
    if (r.owner == mid) r.owner = heir->id;
    std::string a = head(rid);
    put16(a, mid);
    put16(a, r.owner);
    push_members(s, r, P_LEFT, a);
}

// Reads the three length-prefixed blocks of a create request.
bool create_blocks(const uint8_t* p, uint32_t n, std::string blocks[3]) {
    uint32_t off = 5;
    for (int i = 0; i < 3; i++) {
        if (off + 2 > n || off + 2 + get16(p + off) > n) return false;
        blocks[i] = bytes(p + off + 2, get16(p + off));
        off += 2 + (uint32_t)blocks[i].size();
    }
    return true;
}

std::string search_result(relay_server* s) {
    std::string out;
    put16(out, 0);
    put16(out, 0);
    uint16_t listed = 0;
    for (auto& [rid, r] : s->rooms) {
        if (listed == ROOMS_LISTED) break;
        std::string e;
        put64(e, rid);
        const member* owner = find_member(r, r.owner);
        e += owner ? owner->online_id : std::string(16, '\0');
        e.push_back((char)r.members.size());
        e.push_back((char)r.max);
        put32(e, r.flags);
        put16(e, (uint16_t)r.ext.size());
        e += r.ext;
        // Fewer rooms rather than a reply past its length field.
        if (out.size() + e.size() > MAX_PAYLOAD) break;
        out += e;
        listed++;
    }
    out[2] = (char)(listed >> 8);
    out[3] = (char)listed;
    return out;
}

// Room requests 16 to 22; false for an unreadable one.
bool room_request(relay_server* s, int slot, const relay_frame& f) {
    const uint8_t* p = f.payload;
    const uint32_t n = f.len;
    const uint32_t id = f.id;
    conn& c = s->conns[(size_t)slot];
    if (f.type == T_CREATE) {
        std::string blocks[3];
        if (n < 7 || !create_blocks(p, n, blocks)) return false;
        if (c.rooms.size() >= ROOMS_PER_CONN) {
            error_reply(s, slot, id, ERR_NOT_ALLOWED);
            return true;
        }
        room r;
        r.max = p[0];
        r.flags = get32(p + 1);
        r.ext = std::move(blocks[0]);
        r.internal = std::move(blocks[1]);
        r.members.push_back(own_member(s, r, slot, std::move(blocks[2])));
        r.owner = r.members[0].id;
        if (joined_size(r) > MAX_PAYLOAD) {
            error_reply(s, slot, id, ERR_TOO_LARGE);
            return true;
        }
        const uint64_t rid = new_room_id(s);
        const room& in = s->rooms[rid] = std::move(r);
        c.rooms.push_back(rid);
        reply(s, slot, R_JOINED, id, joined(rid, in, in.owner));
        return true;
    }
    if (f.type == T_SEARCH) {
        if (n != 4) return false;
        reply(s, slot, R_SEARCH, id, search_result(s));
        return true;
    }
    if (n < 8) return false;
    const uint64_t rid = get64(p);
    auto it = s->rooms.find(rid);
    if (it == s->rooms.end()) {
        error_reply(s, slot, id, ERR_NO_ROOM);
        return true;
    }
    room& r = it->second;
    if (f.type == T_JOIN) {
        if (n < 10 || 10u + get16(p + 8) > n) return false;
        if (const member* me = member_of(r, slot)) {
            reply(s, slot, R_JOINED, id, joined(rid, r, me->id));  // already in: as it stands
            return true;
        }
        if (full(r)) {
            error_reply(s, slot, id, ERR_FULL);
            return true;
        }
        if (c.rooms.size() >= ROOMS_PER_CONN) {
            error_reply(s, slot, id, ERR_NOT_ALLOWED);
            return true;
        }
        member m = own_member(s, r, slot, bytes(p + 10, get16(p + 8)));
        if (joined_size(r) + record_size(m) > MAX_PAYLOAD) {
            error_reply(s, slot, id, ERR_TOO_LARGE);
            return true;
        }
        push_members(s, r, P_JOINED, head(rid) + member_record(m));
        r.members.push_back(std::move(m));
        c.rooms.push_back(rid);
        reply(s, slot, R_JOINED, id, joined(rid, r, r.members.back().id));
        return true;
    }
    const member* me = member_of(r, slot);
    if (!me) {
        error_reply(s, slot, id, ERR_NOT_MEMBER);
        return true;
    }
    const uint16_t my_id = me->id;
    const bool owner = r.owner == my_id;
    switch (f.type) {
    case T_LEAVE:
        reply(s, slot, R_DONE, id, "");
        remove_member(s, rid, my_id);
        return true;
    case T_SET_DATA: {
        if (n < 11 || 11u + get16(p + 9) > n) return false;
        if (!owner) {
            error_reply(s, slot, id, ERR_NOT_ALLOWED);
            return true;
        }
        const std::string data = bytes(p + 11, get16(p + 9));
        std::string* block = p[8] == 0 ? &r.ext : p[8] == 1 ? &r.internal : nullptr;
        if (block && joined_size(r) - block->size() + data.size() > MAX_PAYLOAD) {
            error_reply(s, slot, id, ERR_TOO_LARGE);
            return true;
        }
        if (block) *block = data;
        else if (p[8] == 2 && data.size() == 4) r.flags = get32(p + 11);
        push_members(s, r, P_DATA, bytes(p, 11) + data, slot);
        reply(s, slot, R_DONE, id, "");
        return true;
    }
    case T_MESSAGE: {
        if (n < 12 || 12u + get16(p + 10) > n) return false;
        const uint16_t target = get16(p + 8);
        std::string a = head(rid);
        put16(a, my_id);
        put16(a, target);
        a.append((const char*)p + 10, 2u + get16(p + 10));
        for (const member& m : r.members)
            if (m.slot >= 0 && m.slot != slot && (!target || m.id == target)) send_push(s, m.slot, P_MESSAGE, a);
        reply(s, slot, R_DONE, id, "");
        return true;
    }
    case T_KICK: {
        if (n < 10) return false;
        const member* target = find_member(r, get16(p + 8));
        if (!owner || (target && target->id == my_id)) {
            error_reply(s, slot, id, ERR_NOT_ALLOWED);
            return true;
        }
        if (!target) {
            error_reply(s, slot, id, ERR_NOT_MEMBER);
            return true;
        }
        reply(s, slot, R_DONE, id, "");
        // The kicked player learns that the room is gone for it.
        if (target->slot >= 0) send_push(s, target->slot, P_GONE, head(rid));
        remove_member(s, rid, target->id);
        return true;
    }
    default: return false;
    }
}

// --- score boards ----------------------------------------------------------

void put_entry(std::string& s, uint32_t rank, const score_entry& e) {
    put32(s, rank);
    s += e.id;
    put64(s, (uint64_t)e.score);
    put16(s, (uint16_t)e.comment.size());
    s += e.comment;
    put64(s, e.date);
}

// Requests 32, 33 and 34; false for an unreadable one. A ranking lists at
// most 100 entries of at most 101 bytes, far inside its frame.
bool score_request(relay_server* s, int slot, const relay_frame& f) {
    const uint8_t* p = f.payload;
    const uint32_t n = f.len;
    if (n < 6) return false;
    const uint32_t board_id = get32(p);
    std::string out;
    if (f.type == T_RECORD) {
        if (n < 15 || n < 15u + get16(p + 13)) return false;
        if (!s->boards.count(board_id) && s->boards.size() >= MAX_BOARDS) {
            error_reply(s, slot, f.id, ERR_NOT_ALLOWED);
            return true;
        }
        std::vector<score_entry>& board = s->boards[board_id];
        // Under the poster's own online id, whatever the request holds.
        score_entry e = {s->conns[(size_t)slot].online_id, (int64_t)get64(p + 5),
                         bytes(p + 15, std::min<uint16_t>(get16(p + 13), COMMENT_MAX)), (uint64_t)time(nullptr)};
        auto old = std::find_if(board.begin(), board.end(), [&](const score_entry& o) { return o.id == e.id; });
        if (old != board.end() && old->score >= e.score) e = *old;
        if (old != board.end()) board.erase(old);
        auto at = std::find_if(board.begin(), board.end(), [&](const score_entry& o) { return o.score < e.score; });
        put32(out, (uint32_t)(at - board.begin()) + 1);
        board.insert(at, std::move(e));
        reply(s, slot, R_RECORDED, f.id, out);
        return true;
    }
    static const std::vector<score_entry> none;
    auto found = s->boards.find(board_id);  // reading makes no board
    const std::vector<score_entry>& board = found == s->boards.end() ? none : found->second;
    put32(out, (uint32_t)board.size());
    if (f.type == T_RANGE && n >= 10) {
        const uint32_t first = get32(p + 4), want = std::min<uint32_t>(get16(p + 8), RANKS_MAX);
        const uint32_t from = first ? first - 1 : 0;
        const uint32_t count = from >= board.size() ? 0 : std::min<uint32_t>(want, (uint32_t)board.size() - from);
        put16(out, (uint16_t)count);
        for (uint32_t i = 0; i < count; i++) put_entry(out, from + i + 1, board[from + i]);
    } else if (f.type == T_BY_IDS && n >= 6u + 16u * get16(p + 4)) {
        const uint32_t count = std::min<uint32_t>(get16(p + 4), RANKS_MAX);
        put16(out, (uint16_t)count);
        for (uint32_t i = 0; i < count; i++) {
            const std::string who = bytes(p + 6 + 16 * i, 16);
            auto e = std::find_if(board.begin(), board.end(), [&](const score_entry& o) { return o.id == who; });
            if (e == board.end()) put_entry(out, 0, {who, 0, "", 0});
            else put_entry(out, (uint32_t)(e - board.begin()) + 1, *e);
        }
    } else {
        return false;
    }
    reply(s, slot, R_RANKING, f.id, out);
    return true;
}

// --- hello and stream legs -------------------------------------------------

// The hello's online id: 16 bytes, not empty, nothing after its end but
// zeros, so that one player's id has one form only.
bool hello_id(const relay_frame& f, std::string* id) {
    if (f.len < 28) return false;
    const uint8_t* p = f.payload + 12;
    if (!p[0]) return false;
    const uint8_t* end = (const uint8_t*)memchr(p, 0, 16);
    for (const uint8_t* q = end ? end : p + 16; q < p + 16; q++)
        if (*q) return false;
    *id = bytes(p, 16);
    return true;
}

void hello(relay_server* s, int slot, const relay_frame& f) {
    if (s->opt.no_welcome) return;
    if (s->opt.welcome_delay_ms > 0) hold(s, slot, (uint64_t)s->opt.welcome_delay_ms);
    std::string name;
    uint32_t code = s->opt.welcome_error;
    if (!code && !hello_id(f, &name)) code = ERR_BAD_HELLO;
    if (!code && s->names.count(name)) code = ERR_ID_TAKEN;
    if (code) {
        error_reply(s, slot, f.id, code);
        return;
    }
    conn& c = s->conns[(size_t)slot];
    c.kind = RELAY_MAIN;
    while (!s->next_user || s->users.count(s->next_user) || s->next_user >= FIRST_VIRTUAL_USER)
        s->next_user = s->next_user >= FIRST_VIRTUAL_USER ? 1 : s->next_user + 1;
    c.user = s->next_user++;
    // The key is what proves a user outside this connection: drawn from
    // the host's random source, never 0.
    do c.key = random_value<uint32_t>(s);
    while (!c.key);
    c.online_id = name;
    if (f.len >= 30) c.p2p_port = get16(f.payload + 28);
    s->users[c.user] = slot;
    s->names[name] = slot;
    std::string w;
    put32(w, c.user);
    w += ip_bytes(c.ip);
    put32(w, c.key);
    w.push_back(s->opt.relay ? 1 : 0);
    w.resize((size_t)s->opt.welcome_len);
    reply(s, slot, PSNR_WELCOME, f.id, w);
}

void refuse_leg(relay_server* s, int slot) {
    enqueue(s, slot, frame(PSNR_ERROR, 1, be32(ERR_UNKNOWN)));
    s->conns[(size_t)slot].close_after_write = true;
}

void splice(relay_server* s, int slot, int other) {
    conn& c = s->conns[(size_t)slot];
    conn& o = s->conns[(size_t)other];
    s->tokens.erase(o.token);
    o.kind = c.kind = RELAY_LEG_SPLICED;
    o.partner = slot;
    c.partner = other;
    std::string ok;
    ok.push_back((char)PSNR_LEG_OK);
    put16(ok, (uint16_t)s->opt.leg_extra);
    ok.append((size_t)s->opt.leg_extra, 'x');
    enqueue(s, other, ok, true);
    enqueue(s, slot, ok, true);
    // What the connect leg sent while it waited belongs to the stream.
    if (!o.rx.empty()) enqueue(s, slot, std::exchange(o.rx, std::string()), true);
}

void leg(relay_server* s, int slot, const relay_frame& f) {
    const uint8_t* p = f.payload;
    conn& c = s->conns[(size_t)slot];
    if (f.type == PSNR_LEG_CONNECT && f.len >= 14 && key_ok(s, get32(p), get32(p + 4))) {
        auto peer = s->users.find(get32(p + 8));
        if (peer != s->users.end()) {
            c.kind = RELAY_LEG_WAIT;
            c.user = get32(p);
            c.leg_peer = get32(p + 8);
            do c.token = random_value<uint32_t>(s);
            while (!c.token || s->tokens.count(c.token));
            s->tokens[c.token] = slot;
            std::string a;
            put32(a, c.token);
            put32(a, c.user);
            put16(a, get16(p + 12));
            send_push(s, peer->second, PSNR_PUSH_STREAM, a);
            return;
        }
    }
    if (f.type == PSNR_LEG_ACCEPT && f.len >= 12 && key_ok(s, get32(p), get32(p + 4))) {
        auto t = s->tokens.find(get32(p + 8));
        // Only the user the connect leg asked for takes its stream.
        if (t != s->tokens.end() && s->conns[(size_t)t->second].leg_peer == get32(p)) {
            splice(s, slot, t->second);
            return;
        }
    }
    refuse_leg(s, slot);
}

// --- test controls ---------------------------------------------------------

// Control requests 11 to 15 drive a virtual peer in a room the sender is a
// member of: it joins (16-byte online id), leaves (u16 member), sends a
// message (u16 from, u16 target, text), changes room data (u8 kind, data),
// or the room goes. The peer speaks only for virtual members.
void virtual_peer(relay_server* s, int slot, uint8_t cmd, const uint8_t* p, uint32_t n) {
    if (n < 8) return;
    const uint64_t rid = get64(p);
    auto it = s->rooms.find(rid);
    if (it == s->rooms.end() || !member_of(it->second, slot)) return;
    room& r = it->second;
    const member* named = n >= 10 ? find_member(r, get16(p + 8)) : nullptr;
    const bool virtual_named = named && named->slot < 0;
    if (cmd == 11 && n >= 24 && !full(r)) {
        member m = make_member(r, -1, s->next_virtual_user++, bytes(p + 8, 16), 0x0100007F /* 127.0.0.1 */, 3658, "");
        if (joined_size(r) + record_size(m) > MAX_PAYLOAD) return;
        push_members(s, r, P_JOINED, head(rid) + member_record(m));
        r.members.push_back(std::move(m));
    } else if (cmd == 12 && virtual_named) {
        remove_member(s, rid, named->id);
    } else if (cmd == 13 && n >= 12 && virtual_named) {
        std::string a = head(rid) + bytes(p + 8, 4);
        put16(a, (uint16_t)(n - 12));
        a.append((const char*)p + 12, n - 12);
        push_members(s, r, P_MESSAGE, a);
    } else if (cmd == 14 && n >= 9) {
        std::string a = head(rid);
        a.push_back((char)p[8]);
        put16(a, (uint16_t)(n - 9));
        a.append((const char*)p + 9, n - 9);
        push_members(s, r, P_DATA, a);
    } else if (cmd == 15) {
        push_members(s, r, P_GONE, head(rid));
        for (const member& m : r.members)
            if (m.slot >= 0) {
                std::vector<uint64_t>& list = s->conns[(size_t)m.slot].rooms;
                list.erase(std::remove(list.begin(), list.end(), rid), list.end());
            }
        s->rooms.erase(it);
    }
}

void top_up_flood(relay_server* s, int slot) {
    static const std::string flood = push_frame(P_TEST, std::string(60000, 'f'));
    while (live(s->conns[(size_t)slot]) && s->conns[(size_t)slot].flood && pending(s->conns[(size_t)slot]) < FLOOD_LEVEL)
        enqueue(s, slot, flood);
}

// Control requests (type 0x7E, first payload byte the command), for the
// tests: 1 push (type, payload), 2 hold the next two replies (or the count
// that follows) and write them in one, a push before the last, 3 split the
// next reply after its header, 4 stop reading, 5 close, 6 flood with
// pushes, 7 push 0xA7 (user, flags), 8 raw bytes, 9 (request type, reply
// type, payload) the next request of that type is answered with that reply
// instead, 10 (u32 board, u16 n) fills a board with players "player000" on:
// scores n down to 1, comments "c0" on, dates 0 on; 11 to 15 a virtual peer
// (`virtual_peer`). The acknowledgement 0xFE is written at once, past any
// merge or split.
void control(relay_server* s, int slot, const relay_frame& f) {
    const uint8_t* p = f.payload;
    const uint32_t n = f.len;
    const uint8_t cmd = n ? p[0] : 0;
    const std::string rest = n > 1 ? bytes(p + 1, n - 1) : std::string();
    conn& c = s->conns[(size_t)slot];
    switch (cmd) {
    case 1:
        if (!rest.empty()) send_push(s, slot, (uint8_t)rest[0], std::string_view(rest).substr(1));
        break;
    case 2: c.merge_left = n > 1 ? p[1] : 2; break;
    case 3: c.split_next = true; break;
    case 4: c.reading = false; break;
    case 5: close_conn(s, slot); return;
    case 6:
        c.flood = true;
        top_up_flood(s, slot);
        break;
    case 7: send_push(s, slot, PSNR_PUSH_RELAY_ONLY, std::string(8, '\0') + rest.substr(0, 5)); break;
    case 8: enqueue(s, slot, rest); return;
    case 9:
        if (rest.size() >= 2) c.scripted[(uint8_t)rest[0]] = rest.substr(1);
        break;
    case 10:
        if (n >= 7 && (s->boards.count(get32(p + 1)) || s->boards.size() < MAX_BOARDS)) {
            std::vector<score_entry>& board = s->boards[get32(p + 1)];
            board.clear();
            const uint32_t count = get16(p + 5);
            for (uint32_t k = 0; k < count; k++) {
                char who[17] = {};
                snprintf(who, sizeof who, "player%03u", k);
                board.push_back({std::string(who, 16), (int64_t)(count - k), "c" + std::to_string(k), k});
            }
        }
        break;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: virtual_peer(s, slot, cmd, p + 1, n - 1); break;
    default: break;
    }
    enqueue(s, slot, frame(R_CONTROL, f.id, ""));
}

void request(relay_server* s, int slot, const relay_frame& f) {
    conn& c = s->conns[(size_t)slot];
    if (c.kind == RELAY_FRESH) {
        if (f.type == PSNR_HELLO) hello(s, slot, f);
        else if (f.type == PSNR_LEG_CONNECT || f.type == PSNR_LEG_ACCEPT) leg(s, slot, f);
        else refuse_leg(s, slot);
        return;
    }
    if (f.type == T_CONTROL && s->opt.test_controls) return control(s, slot, f);
    auto script = c.scripted.find(f.type);
    if (script != c.scripted.end()) {
        const std::string r = std::move(script->second);
        c.scripted.erase(script);
        return reply(s, slot, (uint8_t)r[0], f.id, std::string_view(r).substr(1));
    }
    bool taken = false;
    if (f.type == PSNR_KEEPALIVE) {
        reply(s, slot, 0x80 | PSNR_KEEPALIVE, f.id, std::string_view((const char*)f.payload, f.len));
        taken = true;
    } else if (f.type >= T_CREATE && f.type <= T_KICK) {
        taken = room_request(s, slot, f);
    } else if (f.type >= T_RECORD && f.type <= T_BY_IDS) {
        taken = score_request(s, slot, f);
    }
    if (!taken) error_reply(s, slot, f.id, ERR_UNKNOWN);
}

void take_frames(relay_server* s, int slot) {
    size_t at = 0;
    for (;;) {
        const conn& c = s->conns[(size_t)slot];
        if ((c.kind != RELAY_FRESH && c.kind != RELAY_MAIN) || c.dropping || c.close_after_write) break;
        relay_frame f;
        const size_t k = relay_frame_next((const uint8_t*)c.rx.data() + at, c.rx.size() - at, &f);
        if (!k) break;
        at += k;
        request(s, slot, f);  // the payload points into rx, which requests leave alone
    }
    conn& c = s->conns[(size_t)slot];
    if (c.kind == RELAY_CLOSED) {
        c.rx.clear();
        return;
    }
    c.rx.erase(0, at);
    // An accept leg's bytes after its frame are the stream's.
    if (c.kind == RELAY_LEG_SPLICED && !c.rx.empty()) enqueue(s, c.partner, std::exchange(c.rx, std::string()), true);
}

bool valid_slot(const relay_server* s, int slot) { return slot >= 0 && (size_t)slot < s->conns.size(); }

}  // namespace

size_t relay_frame_next(const uint8_t* data, size_t n, relay_frame* out) {
    if (n < 3) return 0;
    const uint32_t len = get16(data + 1);
    if (n < 3u + len) return 0;
    out->type = data[0];
    out->id = len >= 4 ? get32(data + 3) : 0;
    out->payload = data + (len >= 4 ? 7 : 3);
    out->len = len >= 4 ? len - 4 : len;
    return 3u + len;
}

relay_server* relay_new(const relay_options& opt, const relay_io& io) {
    relay_server* s = new relay_server;
    s->opt = opt;
    s->io = io;
    return s;
}

void relay_free(relay_server* s) { delete s; }

int relay_open(relay_server* s, uint32_t ip) {
    int slot;
    if (!s->free_slots.empty()) {
        slot = s->free_slots.back();
        s->free_slots.pop_back();
    } else {
        slot = (int)s->conns.size();
        s->conns.emplace_back();
    }
    conn& c = s->conns[(size_t)slot];
    c.kind = RELAY_FRESH;
    c.ip = ip;
    return slot;
}

void relay_input(relay_server* s, int slot, const uint8_t* data, size_t n) {
    if (!valid_slot(s, slot) || !live(s->conns[(size_t)slot])) return;
    conn& c = s->conns[(size_t)slot];
    if (c.kind == RELAY_LEG_SPLICED) {
        if (c.partner >= 0) enqueue(s, c.partner, std::string_view((const char*)data, n), true);
        return;
    }
    c.rx.append((const char*)data, n);
    if (c.kind == RELAY_LEG_WAIT) {
        // A connect leg says nothing until its stream begins.
        if (c.rx.size() > s->opt.queue_limit) {
            say(s, "connection %d dropped: a waiting stream leg sent more than %zu bytes", slot, s->opt.queue_limit);
            close_conn(s, slot);
        }
    } else {
        take_frames(s, slot);
    }
    settle(s);
}

void relay_hangup(relay_server* s, int slot) {
    // A slot the server closed is released by the host, not hung up.
    if (!valid_slot(s, slot) || !live(s->conns[(size_t)slot])) return;
    forget(s, slot);
    s->conns[(size_t)slot] = conn{};
    s->free_slots.push_back(slot);
    settle(s);
}

void relay_release(relay_server* s, int slot) {
    if (!valid_slot(s, slot) || s->conns[(size_t)slot].kind != RELAY_CLOSED) return;
    s->conns[(size_t)slot] = conn{};
    s->free_slots.push_back(slot);
}

void relay_udp(relay_server* s, const uint8_t* d, size_t n, uint32_t ip, uint16_t port) {
    if (n < 17 || memcmp(d, "PSNR", 4) != 0 || !key_ok(s, get32(d + 5), get32(d + 9))) return;
    conn& from = s->conns[(size_t)s->users[get32(d + 5)]];
    if (d[4] == PSNR_UDP_PROBE) {
        from.udp_known = true;
        from.udp_ip = ip;
        from.udp_port = port;
        std::string r = "PSNR";
        r.push_back((char)PSNR_UDP_PROBE_REPLY);
        r += ip_bytes(ip);
        put16(r, port);
        s->io.datagram(s->io.user, (const uint8_t*)r.data(), r.size(), ip, port);
    } else if (d[4] == PSNR_UDP_RELAY) {
        auto to = s->users.find(get32(d + 13));
        if (to == s->users.end() || !s->conns[(size_t)to->second].udp_known) return;
        const conn& t = s->conns[(size_t)to->second];
        std::string r = "PSNR";
        r.push_back((char)PSNR_UDP_RELAY);
        put32(r, get32(d + 5));
        r.append((const char*)d + 17, n - 17);
        s->io.datagram(s->io.user, (const uint8_t*)r.data(), r.size(), t.udp_ip, t.udp_port);
    }
}

int relay_tick(relay_server* s) {
    const uint64_t now = s->io.now_ms(s->io.user);
    int next = -1;
    for (size_t i = 0; i < s->held.size();) {
        const int slot = s->held[i];
        conn& c = s->conns[(size_t)slot];
        if (c.holding && live(c) && now < c.held_until) {
            const int wait = (int)std::min<uint64_t>(c.held_until - now, 1000);
            next = next < 0 ? wait : std::min(next, wait);
            i++;
            continue;
        }
        if (c.holding && live(c)) {
            c.tx += c.held;
            c.held.clear();
            mark_flush(s, slot);
        }
        c.holding = false;
        s->held[i] = s->held.back();
        s->held.pop_back();
    }
    return next;
}

relay_conn_kind relay_kind(const relay_server* s, int slot) {
    return valid_slot(s, slot) ? s->conns[(size_t)slot].kind : RELAY_FREE;
}

bool relay_wants_input(const relay_server* s, int slot) {
    if (!valid_slot(s, slot)) return false;
    const conn& c = s->conns[(size_t)slot];
    if (!live(c) || !c.reading || c.close_after_write) return false;
    // A relayed stream waits while its reader has a full queue.
    if (c.kind == RELAY_LEG_SPLICED)
        return c.partner >= 0 && pending(s->conns[(size_t)c.partner]) < s->opt.queue_limit;
    return true;
}

std::string_view relay_output(const relay_server* s, int slot) {
    if (!valid_slot(s, slot)) return {};
    const conn& c = s->conns[(size_t)slot];
    return std::string_view(c.tx).substr(c.tx_head);
}

void relay_wrote(relay_server* s, int slot, size_t n) {
    if (!valid_slot(s, slot)) return;
    conn& c = s->conns[(size_t)slot];
    c.tx_head = std::min(c.tx_head + n, c.tx.size());
    if (c.tx_head == c.tx.size()) {
        c.tx.clear();
        c.tx_head = 0;
    } else if (c.tx_head >= 65536 && c.tx_head * 2 >= c.tx.size()) {
        c.tx.erase(0, c.tx_head);
        c.tx_head = 0;
    }
    if (c.flood) top_up_flood(s, slot);
    if (c.close_after_write && !pending(c)) close_conn(s, slot);
    settle(s);
}

int relay_next_flush(relay_server* s) {
    while (!s->flush.empty()) {
        const int slot = s->flush.back();
        s->flush.pop_back();
        conn& c = s->conns[(size_t)slot];
        c.in_flush = false;
        if (live(c)) return slot;
    }
    return -1;
}

int relay_next_closed(relay_server* s) {
    if (s->closed.empty()) return -1;
    const int slot = s->closed.back();
    s->closed.pop_back();
    return slot;
}
