// psnr_relay: a small relay server of the psnr protocol for local play and
// for the runtime's tests. It listens on 127.0.0.1, TCP and UDP on one
// ephemeral port, which it prints as its first line:
//
//   [psnr_relay] listening on 127.0.0.1:PORT
//
// TCP: a hello (type 1) gets a welcome (0x81: user id, the peer's address,
// a random connection key, the relay flag) or error 8 for an online id a
// live connection already uses; every other request gets a reply of its
// type | 0x80 that echoes its id and payload. Stream legs (48 connect, 49
// accept) are paired by the token the server announces in push 0xA6 and
// spliced after 0x96. UDP: probes (kind 1) are answered with the sender's
// address and port (0x81); relay packets (kind 3) whose key matches are
// forwarded to the receiver's probed address.
//
// Options, for tests: --welcome-len N (8, 12 or 13 bytes), --no-relay,
// --welcome-delay MS, --no-welcome, --welcome-error CODE, --never-accept
// (the listen backlog is kept full), --leg-extra N (bytes after 0x96),
// --rcvbuf N (the connections' receive buffer, so a stopped reader fills
// up soon).
// Rooms: create and join (16), search (17), join (18), leave (19), set
// data (20), message (21) and kick (22) answer 0x90, 0x91 or 0x93, or 0x8F
// with 2 (no such room), 3 (not a member) or 4 (full); the other members get
// pushes 0xA1 to 0xA5, and the first remaining member becomes owner when
// the owner leaves. Control requests 11 to 15 drive a virtual peer in a
// room, so one client sees a second player.
// Score boards: a recording (32) keeps the player's best score on the board
// and answers 0xB0 with its rank; rankings by range (33) and of given
// players (34) answer 0xB1 (total, entries; rank 0 for a player without a
// score), highest score first.
// Control requests (type 0x7E, first payload byte the command) act on the
// connection that sends them; see `control`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

struct options {
    int welcome_len = 13;
    bool relay = true;
    int welcome_delay_ms = 0;
    bool no_welcome = false;
    uint32_t welcome_error = 0;
    bool never_accept = false;
    int leg_extra = 0;
    int rcvbuf = 0;
};

enum conn_kind { FRESH, MAIN, LEG_WAIT, LEG_SPLICED };

struct conn {
    int fd = -1;
    conn_kind kind = FRESH;
    std::string rx, tx;
    bool reading = true;
    bool flood = false;
    uint32_t user = 0, key = 0;
    char online_id[17] = {};
    sockaddr_in udp = {};  // from the user's probe
    bool udp_known = false;
    uint32_t token = 0;      // a waiting connect leg's token
    uint32_t leg_peer = 0;   // the user it wants
    int partner = -1;        // index of the spliced leg
    int merge_left = 0;      // replies still to hold before one merged write
    std::string merged;
    bool split_next = false;
    bool close_after_write = false;
    uint16_t p2p_port = 0;
    std::map<uint8_t, std::string> scripted;  // request type -> reply type and payload
};

struct score_entry {
    std::string id;  // 16 bytes, zero-padded
    int64_t score;
    std::string comment;
    uint64_t date;
};

options s_opt;
std::vector<conn> s_conns;
uint32_t s_next_user = 1;
uint32_t s_next_token = 0x7000;
std::mt19937 s_rng{std::random_device{}()};
int s_udp = -1;
std::map<uint32_t, std::vector<score_entry>> s_boards;

struct room_member {
    uint16_t id;
    int conn;  // index of the member's connection; -1 for a virtual peer
    uint32_t user;
    std::string online_id;  // 16 bytes
    std::string ip;         // 4 bytes
    uint16_t port;
    std::string attrs;
};

struct room {
    uint8_t max;
    uint32_t flags;
    std::string ext, internal;
    uint16_t owner;
    uint16_t next_member = 1;
    std::vector<room_member> members;
};

std::map<uint64_t, room> s_rooms;
uint64_t s_next_room = 1;
uint32_t s_next_virtual_user = 0x10000;  // highest score first

void put16(std::string& s, uint16_t v) {
    s.push_back((char)(v >> 8));
    s.push_back((char)v);
}
void put32(std::string& s, uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back((char)(v >> sh));
}
uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

std::string frame(uint8_t type, uint32_t id, const std::string& payload) {
    std::string f;
    f.push_back((char)type);
    put16(f, (uint16_t)(payload.size() + 4));
    put32(f, id);
    return f + payload;
}

std::string push(uint8_t type, const std::string& payload) {
    std::string f;
    f.push_back((char)type);
    put16(f, (uint16_t)payload.size());
    return f + payload;
}

void write_now(conn& c, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t k = send(c.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (k > 0) at += (size_t)k;
        else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p = {c.fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else return;
    }
}

// Queues a reply, honouring a pending merge or split.
void reply(conn& c, const std::string& f) {
    if (c.merge_left > 0) {
        c.merged += f;
        if (--c.merge_left == 1) c.merged += push(0xAF, "merged");
        if (c.merge_left == 0) {
            c.tx += c.merged;
            c.merged.clear();
        }
        return;
    }
    if (c.split_next) {
        c.split_next = false;
        write_now(c, c.tx + f.substr(0, 7));
        c.tx.clear();
        usleep(100 * 1000);
        write_now(c, f.substr(7));
        return;
    }
    c.tx += f;
}

// Writes what the socket takes now; the rest waits for POLLOUT.
void flush(conn& c) {
    if (c.fd < 0 || c.tx.empty()) return;
    ssize_t k = send(c.fd, c.tx.data(), c.tx.size(), MSG_NOSIGNAL);
    if (k > 0) c.tx.erase(0, (size_t)k);
}

void put64(std::string& s, uint64_t v) {
    put32(s, (uint32_t)(v >> 32));
    put32(s, (uint32_t)v);
}
uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) << 32 | get32(p + 4); }

void put_entry(std::string& s, uint32_t rank, const score_entry& e) {
    put32(s, rank);
    s += e.id;
    put64(s, (uint64_t)e.score);
    put16(s, (uint16_t)e.comment.size());
    s += e.comment;
    put64(s, e.date);
}

std::string member_record(const room_member& m) {
    std::string r;
    put16(r, m.id);
    put32(r, m.user);
    r += m.online_id;
    r += m.ip;
    put16(r, m.port);
    r.push_back(0);
    put16(r, (uint16_t)m.attrs.size());
    return r + m.attrs;
}

std::string room_push_head(uint64_t id) {
    std::string r;
    put64(r, id);
    return r;
}

// A push to every member with a live connection except `skip`.
void push_members(const room& r, uint8_t type, const std::string& payload, int skip = -2) {
    for (const room_member& m : r.members)
        if (m.conn >= 0 && m.conn != skip && s_conns[(size_t)m.conn].fd >= 0)
            s_conns[(size_t)m.conn].tx += push(type, payload);
}

std::string joined(uint64_t id, const room& r, uint16_t own) {
    std::string j;
    put64(j, id);
    put16(j, own);
    put16(j, r.owner);
    j.push_back((char)r.max);
    put32(j, r.flags);
    put16(j, (uint16_t)r.ext.size());
    j += r.ext;
    put16(j, (uint16_t)r.internal.size());
    j += r.internal;
    j.push_back((char)r.members.size());
    for (const room_member& m : r.members) j += member_record(m);
    return j;
}

void error_reply(conn& c, uint32_t id, uint32_t code) {
    std::string e;
    put32(e, code);
    reply(c, frame(0x8F, id, e));
}

room_member* find_member(room& r, uint16_t id) {
    for (room_member& m : r.members)
        if (m.id == id) return &m;
    return nullptr;
}

room_member* member_of(room& r, int conn_index) {
    for (room_member& m : r.members)
        if (m.conn == conn_index) return &m;
    return nullptr;
}

// Takes member `mid` out of the room and tells the others; the room goes
// when no member with a connection is left.
void remove_member(uint64_t id, uint16_t mid) {
    room& r = s_rooms[id];
    r.members.erase(std::remove_if(r.members.begin(), r.members.end(),
                                   [&](const room_member& m) { return m.id == mid; }),
                    r.members.end());
    if (r.owner == mid && !r.members.empty()) r.owner = r.members[0].id;
    std::string a = room_push_head(id);
    put16(a, mid);
    put16(a, r.owner);
    push_members(r, 0xA2, a);
    bool live = false;
    for (const room_member& m : r.members) live |= m.conn >= 0;
    if (!live) s_rooms.erase(id);
}

room_member new_member(room& r, int conn_index, uint32_t user, const std::string& online_id, const std::string& ip,
                       uint16_t port, const std::string& attrs) {
    room_member m = {r.next_member++, conn_index, user, online_id, ip, port, attrs};
    m.online_id.resize(16, '\0');
    m.ip.resize(4, '\0');
    return m;
}

room_member own_member(room& r, size_t at, const std::string& attrs) {
    conn& c = s_conns[at];
    sockaddr_in sa = {};
    socklen_t sl = sizeof sa;
    getpeername(c.fd, (sockaddr*)&sa, &sl);
    return new_member(r, (int)at, c.user, std::string(c.online_id, 16), std::string((const char*)&sa.sin_addr, 4),
                      c.p2p_port, attrs);
}

// Room frames 16 to 22; false for a malformed one.
bool room_frame(size_t at, uint8_t type, uint32_t id, const uint8_t* p, uint32_t n) {
    conn& c = s_conns[at];
    if (type == 16) {
        if (n < 7) return false;
        room r;
        r.max = p[0];
        r.flags = get32(p + 1);
        uint32_t off = 5;
        std::string blocks[3];
        for (std::string& b : blocks) {
            if (off + 2 > n || off + 2 + get16(p + off) > n) return false;
            b.assign((const char*)p + off + 2, get16(p + off));
            off += 2 + (uint32_t)b.size();
        }
        r.ext = blocks[0];
        r.internal = blocks[1];
        const uint64_t rid = s_next_room++;
        r.members.push_back(own_member(r, at, blocks[2]));
        r.owner = r.members[0].id;
        s_rooms[rid] = r;
        reply(c, frame(0x90, id, joined(rid, r, r.owner)));
        return true;
    }
    if (type == 17) {
        if (n != 4) return false;
        std::string out;
        put16(out, 0);
        put16(out, (uint16_t)std::min<size_t>(s_rooms.size(), 100));
        size_t k = 0;
        for (auto& [rid, r] : s_rooms) {
            if (k++ == 100) break;
            put64(out, rid);
            room_member* owner = find_member(r, r.owner);
            out += owner ? owner->online_id : std::string(16, '\0');
            out.push_back((char)r.members.size());
            out.push_back((char)r.max);
            put32(out, r.flags);
            put16(out, (uint16_t)r.ext.size());
            out += r.ext;
        }
        reply(c, frame(0x91, id, out));
        return true;
    }
    if (n < 8) return false;
    const uint64_t rid = get64(p);
    auto it = s_rooms.find(rid);
    if (it == s_rooms.end()) {
        error_reply(c, id, 2);
        return true;
    }
    room& r = it->second;
    if (type == 18) {
        if (n < 10 || 10u + get16(p + 8) > n) return false;
        if (r.members.size() >= r.max) {
            error_reply(c, id, 4);
            return true;
        }
        room_member m = own_member(r, at, std::string((const char*)p + 10, get16(p + 8)));
        push_members(r, 0xA1, room_push_head(rid) + member_record(m));
        r.members.push_back(m);
        reply(c, frame(0x90, id, joined(rid, r, m.id)));
        return true;
    }
    room_member* me = member_of(r, (int)at);
    if (!me) {
        error_reply(c, id, 3);
        return true;
    }
    const uint16_t my_id = me->id;
    if (type == 19) {
        reply(c, frame(0x93, id, ""));
        remove_member(rid, my_id);
    } else if (type == 20 && n >= 11 && 11u + get16(p + 9) <= n) {
        const std::string data((const char*)p + 11, get16(p + 9));
        if (p[8] == 0) r.ext = data;
        else if (p[8] == 1) r.internal = data;
        else if (p[8] == 2 && data.size() == 4) r.flags = get32((const uint8_t*)data.data());
        push_members(r, 0xA3, std::string((const char*)p, 11) + data, (int)at);
        reply(c, frame(0x93, id, ""));
    } else if (type == 21 && n >= 12 && 12u + get16(p + 10) <= n) {
        const uint16_t target = get16(p + 8);
        std::string a = room_push_head(rid);
        put16(a, my_id);
        put16(a, target);
        a.append((const char*)p + 10, 2u + get16(p + 10));
        for (const room_member& m : r.members)
            if (m.conn >= 0 && m.conn != (int)at && (!target || m.id == target) && s_conns[(size_t)m.conn].fd >= 0)
                s_conns[(size_t)m.conn].tx += push(0xA4, a);
        reply(c, frame(0x93, id, ""));
    } else if (type == 22 && n >= 10) {
        if (!find_member(r, get16(p + 8))) {
            error_reply(c, id, 3);
            return true;
        }
        reply(c, frame(0x93, id, ""));
        remove_member(rid, get16(p + 8));
    } else {
        return false;
    }
    return true;
}

// Control requests 11 to 15: a virtual peer in room (u64) joins (16-byte
// online id), leaves (u16 member), sends a message (u16 from, u16 target,
// text), changes room data (u8 kind, data), or the room goes.
void virtual_peer(uint8_t cmd, const uint8_t* p, uint32_t n) {
    if (n < 8) return;
    const uint64_t rid = get64(p);
    auto it = s_rooms.find(rid);
    if (it == s_rooms.end()) return;
    room& r = it->second;
    const std::string head = room_push_head(rid);
    if (cmd == 11 && n >= 24) {
        room_member m = new_member(r, -1, s_next_virtual_user++, std::string((const char*)p + 8, 16),
                                   std::string("\x7f\x00\x00\x01", 4), 3658, "");
        push_members(r, 0xA1, head + member_record(m));
        r.members.push_back(m);
    } else if (cmd == 12 && n >= 10) {
        if (find_member(r, get16(p + 8))) remove_member(rid, get16(p + 8));
    } else if (cmd == 13 && n >= 12) {
        std::string a = head + std::string((const char*)p + 8, 4);
        put16(a, (uint16_t)(n - 12));
        a.append((const char*)p + 12, n - 12);
        push_members(r, 0xA4, a);
    } else if (cmd == 14 && n >= 9) {
        std::string a = head;
        a.push_back((char)p[8]);
        put16(a, (uint16_t)(n - 9));
        a.append((const char*)p + 9, n - 9);
        push_members(r, 0xA3, a);
    } else if (cmd == 15) {
        push_members(r, 0xA5, head);
        s_rooms.erase(it);
    }
}

// Frames 32, 33 and 34; false for a malformed one.
bool score(conn& c, uint8_t type, uint32_t id, const uint8_t* p, uint32_t n) {
    if (n < 6) return false;
    std::vector<score_entry>& board = s_boards[get32(p)];
    std::string out;
    if (type == 32) {
        if (n < 15 || n < 15u + get16(p + 13)) return false;
        score_entry e = {std::string(c.online_id, 16), (int64_t)get64(p + 5),
                         std::string((const char*)p + 15, get16(p + 13)), (uint64_t)time(nullptr)};
        auto old = std::find_if(board.begin(), board.end(), [&](const score_entry& o) { return o.id == e.id; });
        if (old != board.end() && old->score >= e.score) e = *old;
        if (old != board.end()) board.erase(old);
        auto at = std::find_if(board.begin(), board.end(), [&](const score_entry& o) { return o.score < e.score; });
        const uint32_t rank = (uint32_t)(at - board.begin()) + 1;
        board.insert(at, e);
        put32(out, rank);
        reply(c, frame(0xB0, id, out));
        return true;
    }
    put32(out, (uint32_t)board.size());
    if (type == 33 && n >= 10) {
        const uint32_t first = get32(p + 4), want = get16(p + 8);
        const uint32_t from = first ? first - 1 : 0;
        const uint32_t count = from >= board.size() ? 0 : std::min<uint32_t>(want, (uint32_t)board.size() - from);
        put16(out, (uint16_t)count);
        for (uint32_t i = 0; i < count; i++) put_entry(out, from + i + 1, board[from + i]);
    } else if (type == 34 && n >= 6u + 16u * get16(p + 4)) {
        const uint32_t count = get16(p + 4);
        put16(out, (uint16_t)count);
        for (uint32_t i = 0; i < count; i++) {
            const std::string who((const char*)p + 6 + 16 * i, 16);
            auto e = std::find_if(board.begin(), board.end(), [&](const score_entry& o) { return o.id == who; });
            if (e == board.end()) put_entry(out, 0, {who, 0, "", 0});
            else put_entry(out, (uint32_t)(e - board.begin()) + 1, *e);
        }
    } else {
        return false;
    }
    reply(c, frame(0xB1, id, out));
    return true;
}

conn* by_user(uint32_t user) {
    for (conn& c : s_conns)
        if (c.fd >= 0 && c.kind == MAIN && c.user == user) return &c;
    return nullptr;
}

bool key_ok(uint32_t user, uint32_t key) {
    conn* c = by_user(user);
    return c && c->key == key;
}

void hello(conn& c, uint32_t id, const uint8_t* p, uint32_t n) {
    if (s_opt.no_welcome) return;
    if (s_opt.welcome_delay_ms) usleep((useconds_t)s_opt.welcome_delay_ms * 1000);
    char name[17] = {};
    if (n >= 28) memcpy(name, p + 12, 16);
    std::string err;
    uint32_t code = s_opt.welcome_error;
    for (const conn& o : s_conns)
        if (o.fd >= 0 && o.kind == MAIN && strcmp(o.online_id, name) == 0) code = 8;
    if (code) {
        put32(err, code);
        reply(c, frame(0x8F, id, err));
        return;
    }
    c.kind = MAIN;
    c.user = s_next_user++;
    c.key = (uint32_t)s_rng();
    memcpy(c.online_id, name, 17);
    if (n >= 30) c.p2p_port = get16(p + 28);
    sockaddr_in sa = {};
    socklen_t sl = sizeof sa;
    getpeername(c.fd, (sockaddr*)&sa, &sl);
    std::string w;
    put32(w, c.user);
    w.append((const char*)&sa.sin_addr, 4);
    put32(w, c.key);
    w.push_back(s_opt.relay ? 1 : 0);
    w.resize((size_t)s_opt.welcome_len);
    reply(c, frame(0x81, id, w));
}

void refuse_leg(conn& c) {
    std::string code;
    put32(code, 1);
    c.tx += frame(0x8F, 1, code);
    c.close_after_write = true;
}

void leg(size_t at, uint8_t type, const uint8_t* p, uint32_t n) {
    conn& c = s_conns[at];
    if (type == 48 && n >= 14 && key_ok(get32(p), get32(p + 4)) && by_user(get32(p + 8))) {
        c.kind = LEG_WAIT;
        c.user = get32(p);
        c.leg_peer = get32(p + 8);
        c.token = s_next_token++;
        std::string a;
        put32(a, c.token);
        put32(a, c.user);
        put16(a, get16(p + 12));
        by_user(c.leg_peer)->tx += push(0xA6, a);
        return;
    }
    if (type == 49 && n >= 12 && key_ok(get32(p), get32(p + 4))) {
        for (size_t i = 0; i < s_conns.size(); i++) {
            conn& o = s_conns[i];
            if (o.fd < 0 || o.kind != LEG_WAIT || o.token != get32(p + 8) || o.leg_peer != get32(p)) continue;
            std::string ok;
            ok.push_back((char)0x96);
            put16(ok, (uint16_t)s_opt.leg_extra);
            ok.append((size_t)s_opt.leg_extra, 'x');
            o.kind = c.kind = LEG_SPLICED;
            o.partner = (int)at;
            c.partner = (int)i;
            o.tx += ok;
            c.tx += ok;
            return;
        }
    }
    refuse_leg(c);
}

// Control requests: 1 push (type, payload), 2 hold the next two replies (or
// the count that follows) and write them in one, a push before the last, 3 split the next reply after its
// header, 4 stop reading, 5 close, 6 flood with pushes, 7 push 0xA7 (user,
// flags), 8 raw bytes, 9 (request type, reply type, payload) the next
// request of that type is answered with that reply instead, 10 (u32 board,
// u16 n) fills a board with players "player000" on: scores n down to 1,
// comments "c0" on, dates 0 on.
void control(conn& c, uint32_t id, const uint8_t* p, uint32_t n) {
    uint8_t cmd = n ? p[0] : 0;
    std::string rest(n > 1 ? (const char*)p + 1 : "", n > 1 ? n - 1 : 0);
    switch (cmd) {
    case 1:
        if (!rest.empty()) c.tx += push((uint8_t)rest[0], rest.substr(1));
        break;
    case 2: c.merge_left = n > 1 ? p[1] : 2; break;
    case 3: c.split_next = true; break;
    case 4: c.reading = false; break;
    case 5: close(c.fd); c.fd = -1; return;
    case 6: c.flood = true; break;
    case 7: {
        std::string a(8, '\0');
        a += rest.substr(0, 5);
        c.tx += push(0xA7, a);
        break;
    }
    case 8: c.tx += rest; return;
    case 9:
        if (rest.size() >= 2) c.scripted[(uint8_t)rest[0]] = rest.substr(1);
        break;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: virtual_peer(cmd, p + 1, n - 1); break;
    case 10:
        if (n >= 7) {
            std::vector<score_entry>& board = s_boards[get32(p + 1)];
            board.clear();
            const uint32_t count = get16(p + 5);
            for (uint32_t k = 0; k < count; k++) {
                char who[17] = {};
                snprintf(who, sizeof who, "player%03u", k);
                board.push_back({std::string(who, 16), (int64_t)(count - k), "c" + std::to_string(k), k});
            }
        }
        break;
    default: break;
    }
    c.tx += frame(0xFE, id, "");
}

void handle_frames(size_t at) {
    for (;;) {
        conn& c = s_conns[at];
        if (c.fd < 0 || c.kind == LEG_SPLICED || c.kind == LEG_WAIT || c.rx.size() < 3) return;
        const uint8_t* f = (const uint8_t*)c.rx.data();
        uint32_t len = get16(f + 1);
        if (c.rx.size() < len + 3u) return;
        uint8_t type = f[0];
        uint32_t id = len >= 4 ? get32(f + 3) : 0;
        const uint8_t* p = f + (len >= 4 ? 7 : 3);
        uint32_t n = len >= 4 ? len - 4 : len;
        std::string payload((const char*)p, n);
        c.rx.erase(0, len + 3u);
        const uint8_t* q = (const uint8_t*)payload.data();
        if (c.kind == FRESH && (type == 48 || type == 49)) leg(at, type, q, n);
        else if (c.kind == FRESH && type == 1) hello(c, id, q, n);
        else if (c.kind != MAIN) refuse_leg(c);
        else if (type == 0x7E) control(c, id, q, n);
        else if (c.scripted.count(type)) {
            const std::string r = c.scripted[type];
            c.scripted.erase(type);
            reply(c, frame((uint8_t)r[0], id, r.substr(1)));
        } else if (type >= 16 && type <= 22 && room_frame(at, type, id, q, n)) {
            continue;
        } else if (!(type >= 32 && type <= 34 && score(c, type, id, q, n))) {
            reply(c, frame((uint8_t)(type | 0x80), id, payload));
        }
    }
}

void close_conn(size_t at) {
    conn& c = s_conns[at];
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    if (c.partner >= 0 && s_conns[(size_t)c.partner].fd >= 0) {
        conn& o = s_conns[(size_t)c.partner];
        o.close_after_write = true;
        o.partner = -1;
    }
}

void udp_packet(const uint8_t* d, ssize_t n, const sockaddr_in& from) {
    if (n < 5 || memcmp(d, "PSNR", 4) != 0) return;
    if (d[4] == 1 && n >= 17 && key_ok(get32(d + 5), get32(d + 9))) {
        conn* c = by_user(get32(d + 5));
        c->udp = from;
        c->udp_known = true;
        std::string r = "PSNR";
        r.push_back((char)0x81);
        r.append((const char*)&from.sin_addr, 4);
        put16(r, ntohs(from.sin_port));
        sendto(s_udp, r.data(), r.size(), 0, (const sockaddr*)&from, sizeof from);
    } else if (d[4] == 3 && n >= 17 && key_ok(get32(d + 5), get32(d + 9))) {
        conn* to = by_user(get32(d + 13));
        if (!to || !to->udp_known) return;
        std::string r = "PSNR";
        r.push_back(3);
        put32(r, get32(d + 5));
        r.append((const char*)d + 17, (size_t)n - 17);
        sendto(s_udp, r.data(), r.size(), 0, (const sockaddr*)&to->udp, sizeof to->udp);
    }
}

// Fills the accept queue of a listener that is never accepted from, so
// that further connects get no answer at all.
void fill_backlog(uint16_t port) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 8; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        connect(fd, (const sockaddr*)&sa, sizeof sa);
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 200) <= 0) {
            close(fd);
            return;
        }
    }
}

int parse(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--no-relay") s_opt.relay = false;
        else if (a == "--no-welcome") s_opt.no_welcome = true;
        else if (a == "--never-accept") s_opt.never_accept = true;
        else if (v && a == "--welcome-len") s_opt.welcome_len = atoi(argv[++i]);
        else if (v && a == "--welcome-delay") s_opt.welcome_delay_ms = atoi(argv[++i]);
        else if (v && a == "--welcome-error") s_opt.welcome_error = (uint32_t)strtoul(argv[++i], nullptr, 0);
        else if (v && a == "--leg-extra") s_opt.leg_extra = atoi(argv[++i]);
        else if (v && a == "--rcvbuf") s_opt.rcvbuf = atoi(argv[++i]);
        else {
            fprintf(stderr, "psnr_relay: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (s_opt.welcome_len != 8 && s_opt.welcome_len != 12 && s_opt.welcome_len != 13) {
        fprintf(stderr, "psnr_relay: --welcome-len is 8, 12 or 13\n");
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (int r = parse(argc, argv)) return r;
    signal(SIGPIPE, SIG_IGN);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s_opt.rcvbuf) setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &s_opt.rcvbuf, sizeof s_opt.rcvbuf);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    // TCP and UDP share the port: take an ephemeral TCP port whose UDP twin
    // is free too.
    for (int tries = 0; tries < 64 && !port; tries++) {
        sa.sin_port = 0;
        if (bind(lfd, (const sockaddr*)&sa, sizeof sa) != 0) return 1;
        socklen_t sl = sizeof sa;
        getsockname(lfd, (sockaddr*)&sa, &sl);
        s_udp = socket(AF_INET, SOCK_DGRAM, 0);
        if (bind(s_udp, (const sockaddr*)&sa, sizeof sa) == 0) {
            port = ntohs(sa.sin_port);
            break;
        }
        close(s_udp);
        close(lfd);
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        if (s_opt.rcvbuf) setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &s_opt.rcvbuf, sizeof s_opt.rcvbuf);
    }
    if (!port || listen(lfd, s_opt.never_accept ? 0 : 64) != 0) return 1;
    fcntl(lfd, F_SETFL, O_NONBLOCK);
    fcntl(s_udp, F_SETFL, O_NONBLOCK);
    if (s_opt.never_accept) fill_backlog(port);
    printf("[psnr_relay] listening on 127.0.0.1:%u\n", (unsigned)port);
    fflush(stdout);

    std::vector<uint8_t> buf(70000);
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({s_opt.never_accept ? -1 : lfd, POLLIN, 0});
        fds.push_back({s_udp, POLLIN, 0});
        for (conn& c : s_conns) {
            if (c.flood && c.tx.size() < 256 * 1024) c.tx += push(0xAF, std::string(60000, 'f'));
            short ev = (short)((c.reading ? POLLIN : 0) | (c.tx.empty() ? 0 : POLLOUT));
            fds.push_back({c.fd, ev, 0});
        }
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return 1;
        if (fds[0].revents & POLLIN) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, O_NONBLOCK);
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                conn c;
                c.fd = fd;
                s_conns.push_back(c);
            }
        }
        if (fds[1].revents & POLLIN) {
            sockaddr_in from = {};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(s_udp, buf.data(), buf.size(), 0, (sockaddr*)&from, &fl);
            if (n > 0) udp_packet(buf.data(), n, from);
        }
        const size_t polled = fds.size() - 2;
        for (size_t i = 0; i < polled && i < s_conns.size(); i++) {
            short re = fds[i + 2].revents;
            if (s_conns[i].fd < 0 || fds[i + 2].fd != s_conns[i].fd) continue;
            if (re & POLLOUT) {
                conn& c = s_conns[i];
                ssize_t k = send(c.fd, c.tx.data(), c.tx.size(), MSG_NOSIGNAL);
                if (k > 0) c.tx.erase(0, (size_t)k);
                else if (k < 0 && errno != EAGAIN) { close_conn(i); continue; }
                if (c.tx.empty() && c.close_after_write) { close_conn(i); continue; }
            }
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t k = recv(s_conns[i].fd, buf.data(), buf.size(), 0);
                if (k <= 0 && !(k < 0 && errno == EAGAIN)) { close_conn(i); continue; }
                if (k <= 0) continue;
                conn& c = s_conns[i];
                if (c.kind == LEG_SPLICED && c.partner >= 0) s_conns[(size_t)c.partner].tx.append((const char*)buf.data(), (size_t)k);
                else c.rx.append((const char*)buf.data(), (size_t)k);
                handle_frames(i);
                flush(s_conns[i]);
                if (c.partner >= 0) flush(s_conns[(size_t)c.partner]);
            }
        }
        // Closed connections leave their slot empty; indexes stay stable
        // for the spliced pairs.
    }
}
