// The presence of a run on the relay: identity, the one connection, pending
// requests, pushes, and the P2P helpers of the guest sockets.
#include "runtime/hle/net/np_psnr.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/switches.h"

namespace {

// Holds one connection to the relay server and shares it between request senders, push handlers
// and the guest's P2P sockets. np_psnr_connect opens it, np_psnr_request records who awaits each
// reply, and np_psnr_pump, which must be called repeatedly, sends probes and punches, then reads
// messages and hands them out. Peers start on direct datagrams and move to the relay when nothing
// direct arrives in time; np_psnr_p2p_route and np_psnr_p2p_filter wrap and unwrap that traffic.
// s_lock guards the client, the pending requests and the peers, and is released before replies and
// pushes are delivered.
struct np_psnr_pending {
    uint32_t id;  // 0 = free
    np_psnr_reply_fn fn;
    void* user;
};

// A remote player, keyed by user id, with the address its datagrams use. The address may still be
// zero when a relay-only push arrives before np_psnr_punch.
struct np_psnr_peer {
    uint32_t user;  // 0 = free
    uint8_t ip[4];
    uint16_t port;
    uint32_t punches_left;
    uint64_t next_punch;
    uint64_t first_punch;
    // Set by a datagram from the peer's own address; a non-zero value keeps the fallback from
    // triggering for as long as that address stands.
    uint64_t last_direct;
    bool streams_relayed;
    bool dgrams_relayed;
};

constexpr uint32_t PUNCH_BURST = 5;
constexpr uint64_t PUNCH_GAP_MS = 200;
constexpr uint64_t FALLBACK_MS = 3001;
constexpr uint64_t PROBE_FAST_MS = 500;
constexpr uint64_t PROBE_SLOW_MS = 20000;
constexpr uint32_t STREAM_ACCEPT_MS = 5000;
constexpr uint32_t STREAM_CONNECT_MS = 12000;
constexpr uint32_t ROUTE_STACK = 1536;

std::once_flag s_id_once;
char s_id[17];
int s_id_state;  // 1 s_id valid, 2 none; written once under s_id_once
std::mutex s_fake_lock;
char s_fake_username[17] = "PS3Player";

std::mutex s_lock;
psnr_client* s_client;
// Allows a single connection attempt: after a failure or a lost connection, np_psnr_connect keeps
// refusing until np_psnr_forget clears this.
bool s_tried;
uint32_t s_user_id;
np_psnr_pending s_pending[NP_PSNR_PENDING];
np_psnr_peer s_peers[NP_PSNR_PEERS];

std::atomic<np_psnr_push_fn> s_push_fn{nullptr};
std::atomic<np_psnr_tick_fn> s_tick_fn{nullptr};
std::atomic<np_psnr_p2p_send_fn> s_p2p_send{nullptr};
std::atomic<np_psnr_stream_sink_fn> s_stream_sink{nullptr};
// Touched by the pump and the filter without the relay lock.
std::atomic<bool> s_probed{false};
std::atomic<uint64_t> s_next_probe{0};

uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Copies the letters, digits, '_' and '-' of `text` (at most 16); valid
// with 3 or more kept, the first a letter.
bool clean_id(const char* text, char out[17]) {
    // Other characters are skipped, not rejected: "Al ex!9" becomes "Alex9" and passes, while
    // "7up" fails because it starts with a digit.
    size_t n = 0;
    for (const char* p = text; *p && n < 16; p++) {
        char ch = *p;
        bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (alpha || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-') out[n++] = ch;
    }
    out[n] = 0;
    return n >= 3 && ((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z'));
}

// Picks the name once per process: a valid PS3_NP_ONLINE_ID wins, online or not. Without one, an
// offline run has no identity (state 2), and an online run tries USER and then settles for
// "PS3Player".
void setup_identity(void) {
    const bool online = np_psnr_enabled();
    char cand[17];
    const char* want = ps3_env_text("PS3_NP_ONLINE_ID");
    bool chosen = false;
    if (want && *want) {
        chosen = clean_id(want, cand);
        if (!chosen)
            printf("[psnr] \"%s\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n",
                   want);
    }
    if (!chosen && !online) {
        s_id_state = 2;
        return;
    }
    if (!chosen) {
        const char* user = ps3_env_text("USER");
        chosen = user && *user && clean_id(user, cand);
    }
    if (!chosen) strcpy(cand, "PS3Player");
    memcpy(s_id, cand, sizeof s_id);
    s_id_state = 1;
    printf("[psnr] player \"%s\"%s\n", s_id, online ? "" : " (offline)");
}

void ensure_identity(void) { std::call_once(s_id_once, setup_identity); }

np_psnr_peer* peer_at(const uint8_t* ip, uint16_t port) {
    for (np_psnr_peer& p : s_peers)
        if (p.user && p.port == port && memcmp(p.ip, ip, 4) == 0) return &p;
    return nullptr;
}

// Searching for 0 finds a free slot, which is how free_peer works, so a caller must reject user 0
// itself before relying on the result.
np_psnr_peer* peer_of(uint32_t user) {
    for (np_psnr_peer& p : s_peers)
        if (p.user == user) return &p;
    return nullptr;
}

np_psnr_peer* free_peer(void) { return peer_of(0); }

// Whether a datagram came from the relay server's address and port. Only
// the server speaks relay packets and probe replies; taking them from
// anyone else would let any host pose as a room member.
bool from_server(const uint8_t* ip, uint16_t port) {
    if (!s_client) return false;
    uint8_t sip[4];
    uint16_t sport;
    psnr_server_addr(s_client, sip, &sport);
    return sport == port && memcmp(sip, ip, 4) == 0;
}

// Called with s_lock held through lk; returns with it released. Pending requests are copied out
// and cleared first, so each waiting callback runs unlocked, may call these functions again, and
// gets a zeroed message in place of a reply.
void lose_connection(std::unique_lock<std::mutex>& lk) {
    printf("[psnr] connection lost\n");
    psnr_close(s_client);
    s_client = nullptr;
    np_psnr_pending owed[NP_PSNR_PENDING];
    memcpy(owed, s_pending, sizeof owed);
    memset(s_pending, 0, sizeof s_pending);
    lk.unlock();
    for (const np_psnr_pending& p : owed) {
        if (!p.id || !p.fn) continue;
        psnr_msg empty = {};
        p.fn(p.user, &empty);
    }
}

void incoming_stream(const psnr_msg& m) {
    const uint32_t token = get32(m.data);
    const uint32_t opener = get32(m.data + 4);
    uint8_t ip[4] = {};
    uint16_t port = 0;
    psnr_leg_from from = {};
    bool can = false;
    np_psnr_stream_sink_fn sink = s_stream_sink.load();
    {
        std::lock_guard<std::mutex> lk(s_lock);
        if (np_psnr_peer* p = peer_of(opener)) {
            memcpy(ip, p->ip, 4);
            port = p->port;
        }
        if (s_client && sink) {
            from = psnr_leg_origin(s_client);
            can = true;
        }
    }
    int fd = can ? psnr_stream_accept_from(&from, token, STREAM_ACCEPT_MS) : -1;
    printf("[psnr] stream from user %u through the relay: %s\n", opener, fd >= 0 ? "open" : "failed");
    if (fd >= 0) sink(fd, ip, port);
}

void relay_only(const psnr_msg& m) {
    const uint32_t user = get32(m.data + 8);
    const bool relayed = m.data[12] & 1;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        np_psnr_peer* p = peer_of(user);
        // A push may name a user not punched yet, so a slot is claimed with no address;
        // np_psnr_punch fills it in later and keeps the flag.
        if (!p && (p = free_peer())) {
            *p = {};
            p->user = user;
        }
        if (!p) return;
        p->streams_relayed = relayed;
    }
    if (relayed) printf("[psnr] streams to user %u go through the relay\n", user);
}

void probe(uint64_t now) {
    np_psnr_p2p_send_fn send = s_p2p_send.load();
    if (!send || now < s_next_probe.load()) return;
    uint8_t pkt[17], ip[4];
    uint16_t port;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        if (!s_client) return;
        psnr_probe_packet(s_client, pkt);
        psnr_server_addr(s_client, ip, &port);
    }
    // Until a reply is seen, probes go out 500 ms apart, then 20 seconds apart: after one sent at
    // 1000, the next is due at 1500 if unanswered so far, else at 21000.
    s_next_probe.store(now + (s_probed.load() ? PROBE_SLOW_MS : PROBE_FAST_MS));
    send(pkt, sizeof pkt, ip, port);
}

// The sender runs with s_lock held here, so it must not call anything that takes the lock, such as
// np_psnr_p2p_route.
void punch_and_fall_back(uint64_t now) {
    std::lock_guard<std::mutex> lk(s_lock);
    np_psnr_p2p_send_fn send = s_p2p_send.load();
    if (!send) return;
    for (np_psnr_peer& p : s_peers) {
        if (!p.user) continue;
        // A burst is five packets at least 200 ms apart, so with frequent pumps a first punch at
        // 1000 ms leads to the last near 1800.
        if (p.punches_left && now >= p.next_punch && s_client) {
            uint8_t pkt[9];
            psnr_punch_packet(s_client, pkt);
            send(pkt, sizeof pkt, p.ip, p.port);
            if (!p.first_punch) p.first_punch = now;
            p.punches_left--;
            p.next_punch = now + PUNCH_GAP_MS;
        }
        // Needs a punch sent, nothing direct since the address was set, and 3001 ms gone: punched
        // first at 1000, the peer switches at 4001 at the earliest. The switch lasts until a new
        // address or np_psnr_forget resets the slot.
        if (!p.dgrams_relayed && !p.last_direct && p.first_punch && now - p.first_punch >= FALLBACK_MS &&
            psnr_relay_available(s_client)) {
            p.dgrams_relayed = true;
            printf("[psnr] nothing direct from %u.%u.%u.%u:%u; its datagrams go through the relay\n", p.ip[0],
                   p.ip[1], p.ip[2], p.ip[3], p.port);
        }
    }
}

}  // namespace

int np_psnr_enabled(void) { return ps3_env_text("PS3_NET_ONLINE") && ps3_env_text("PSNR_SERVER"); }

const char* np_psnr_identity(void) {
    ensure_identity();
    return s_id_state == 1 ? s_id : nullptr;
}

const char* np_psnr_online_id(void) {
    ensure_identity();
    if (s_id_state == 1) return s_id;
    std::lock_guard<std::mutex> lk(s_fake_lock);
    return s_fake_username;
}

void np_psnr_set_fake_username(const char* name) {
    std::lock_guard<std::mutex> lk(s_fake_lock);
    size_t n = strnlen(name, 16);
    memcpy(s_fake_username, name, n);
    s_fake_username[n] = 0;
}

uint16_t np_psnr_p2p_port(void) {
    const char* v = ps3_env_text("PS3_NET_P2P_PORT");
    if (!v || !*v) return NP_PSNR_P2P_PORT;
    return (uint16_t)strtoul(v, nullptr, 10);
}

int np_psnr_connected(void) {
    std::lock_guard<std::mutex> lk(s_lock);
    return s_client != nullptr;
}

int np_psnr_connect(const char* comm_id) {
    if (!np_psnr_enabled()) return -1;
    const char* id = np_psnr_online_id();
    const uint16_t p2p = np_psnr_p2p_port();
    char host[256];
    uint16_t port;
    uint8_t seen[4] = {};
    uint32_t user = 0;
    bool ok;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        if (s_client) return 0;
        if (s_tried) return -1;
        s_tried = true;
        snprintf(host, sizeof host, "%s", ps3_env_text("PSNR_SERVER"));
        port = PSNR_DEFAULT_PORT;
        // The last colon splits off the port: "relay:7000" gives host "relay" and port 7000, and
        // without a colon the default port stands.
        if (char* colon = strrchr(host, ':')) {
            port = (uint16_t)strtoul(colon + 1, nullptr, 10);
            *colon = 0;
        }
        // Bounded by the hello's timeout, so holding the lock here costs a
        // concurrent caller no more than that.
        s_client = psnr_connect(host, port, comm_id, id, p2p, &user, seen);
        s_user_id = s_client ? user : 0;
        ok = s_client != nullptr;
    }
    if (ok)
        printf("[psnr] connected to %s:%u as \"%s\" (%s), user %u, seen from %u.%u.%u.%u, p2p port %u\n", host, port,
               id, comm_id, user, seen[0], seen[1], seen[2], seen[3], p2p);
    else if (psnr_connect_error() == PSNR_ERR_ID_TAKEN)
        printf("[psnr] %s:%u: another player there is already \"%s\" -- pick another with PS3_NP_ONLINE_ID. "
               "NP stays offline\n",
               host, port, id);
    else
        printf("[psnr] could not reach %s:%u -- NP stays offline\n", host, port);
    return ok ? 0 : -1;
}

void np_psnr_forget(void) {
    {
        std::lock_guard<std::mutex> lk(s_lock);
        psnr_close(s_client);
        s_client = nullptr;
        s_tried = false;
        s_user_id = 0;
        memset(s_pending, 0, sizeof s_pending);
        memset(s_peers, 0, sizeof s_peers);
    }
    s_push_fn.store(nullptr);
    s_tick_fn.store(nullptr);
    s_p2p_send.store(nullptr);
    s_stream_sink.store(nullptr);
    s_probed.store(false);
    s_next_probe.store(0);
}

uint32_t np_psnr_request(uint8_t type, const void* payload, uint32_t len, np_psnr_reply_fn fn, void* user) {
    std::lock_guard<std::mutex> lk(s_lock);
    if (!s_client) return 0;
    for (np_psnr_pending& p : s_pending) {
        if (p.id) continue;
        // Sent and recorded under one lock, so the pump cannot read the reply before its slot is
        // filled. A full table or a failed send returns 0, and the callback is then never called.
        uint32_t id = psnr_send(s_client, type, payload, len);
        if (id) p = {id, fn, user};
        return id;
    }
    return 0;
}

void np_psnr_on_push(np_psnr_push_fn fn) { s_push_fn.store(fn); }
void np_psnr_on_tick(np_psnr_tick_fn fn) { s_tick_fn.store(fn); }
void np_psnr_set_stream_sink(np_psnr_stream_sink_fn fn) { s_stream_sink.store(fn); }

void np_psnr_set_p2p_sender(np_psnr_p2p_send_fn fn) {
    s_p2p_send.store(fn);
    // Resets the probe state, so the new sender is used for a probe on the next connected pump and
    // at the fast rate until a reply arrives.
    s_probed.store(false);
    s_next_probe.store(0);
}

// Returns 1 when the datagram was dealt with here and 0 when it is left for the guest, possibly
// rewritten in place.
int np_psnr_p2p_filter(uint8_t* buf, uint32_t* len, uint8_t* ip, uint16_t* port) {
    const uint64_t now = psnr_mono_ms();
    if (!psnr_is_control(buf, *len)) {
        std::lock_guard<std::mutex> lk(s_lock);
        if (np_psnr_peer* p = peer_at(ip, *port)) p->last_direct = now;
        return 0;
    }
    uint32_t from = 0;
    const uint8_t* inner = nullptr;
    uint32_t inner_len = 0;
    uint8_t pub[4];
    uint16_t pub_port;
    const bool relayed = psnr_relay_unwrap(buf, *len, &from, &inner, &inner_len);
    const bool reply = !relayed && psnr_probe_reply(buf, *len, pub, &pub_port);
    std::unique_lock<std::mutex> lk(s_lock);
    if (relayed || reply) {
        if (!from_server(ip, *port)) return 1;
        if (reply) {
            lk.unlock();
            if (s_probed.exchange(true)) return 1;
            s_next_probe.store(now + PROBE_SLOW_MS);
            printf("[psnr] P2P socket seen at %u.%u.%u.%u:%u\n", pub[0], pub[1], pub[2], pub[3], pub_port);
            return 1;
        }
        np_psnr_peer* p = peer_of(from);
        // User 0 has to be refused, since peer_of(0) would return a free slot.
        if (!from || !p) return 1;
        // The payload moves to the front of buf and the address becomes the peer's own, so the
        // datagram looks as if it had come directly. memmove is used because the two ranges may
        // overlap.
        memmove(buf, inner, inner_len);
        *len = inner_len;
        memcpy(ip, p->ip, 4);
        *port = p->port;
        return 0;
    }
    if (np_psnr_peer* p = peer_at(ip, *port)) p->last_direct = now;
    return 1;
}

void np_psnr_punch(uint32_t user, const uint8_t* ip, uint16_t port) {
    if (!port) return;
    std::lock_guard<std::mutex> lk(s_lock);
    if (user == s_user_id && s_user_id) return;
    np_psnr_peer* p = peer_of(user);
    if (!p) p = free_peer();
    if (!p || !user) return;
    if (p->user != user) {
        *p = {};
        p->user = user;
        memcpy(p->ip, ip, 4);
        p->port = port;
    } else if (p->port != port || memcmp(p->ip, ip, 4) != 0) {
        // The relay-only flag belongs to the user, not the address, so it survives the move; the
        // punch and fallback history does not.
        const bool streams = p->streams_relayed;
        *p = {};
        p->user = user;
        memcpy(p->ip, ip, 4);
        p->port = port;
        p->streams_relayed = streams;
    }
    // A burst in progress is not restarted, and a repeat for the same address keeps first_punch,
    // so the fallback clock is not pushed back.
    if (!p->punches_left) {
        p->punches_left = PUNCH_BURST;
        p->next_punch = 0;
    }
}

int np_psnr_p2p_route(const void* data, uint32_t len, const uint8_t* ip, uint16_t port) {
    uint8_t stack[ROUTE_STACK];
    uint8_t* out = stack;
    uint32_t n;
    uint8_t sip[4];
    uint16_t sport;
    np_psnr_p2p_send_fn send;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        np_psnr_peer* p = peer_at(ip, port);
        send = s_p2p_send.load();
        if (!p || !p->dgrams_relayed || !s_client || !send) return 0;
        // The buffer allows 17 bytes beyond the payload: 1519 bytes just fit the 1536-byte stack
        // buffer, while 1520 go to the heap.
        const uint64_t need = (uint64_t)len + 17;
        if (need > ROUTE_STACK && !(out = (uint8_t*)malloc(need))) return 0;
        n = psnr_relay_wrap(s_client, p->user, data, len, out, (uint32_t)(need > ROUTE_STACK ? need : ROUTE_STACK));
        psnr_server_addr(s_client, sip, &sport);
    }
    send(out, n, sip, sport);
    if (out != stack) free(out);
    return 1;
}

// -2 means the stream is not for the relay, -1 that the relay attempt failed; otherwise the result
// is the descriptor. The lock is dropped before connecting, which is given a 12-second timeout.
int np_psnr_stream_connect(const uint8_t* ip, uint16_t port) {
    psnr_leg_from from;
    uint32_t user;
    {
        std::lock_guard<std::mutex> lk(s_lock);
        np_psnr_peer* p = peer_at(ip, port);
        if (!p || !p->streams_relayed || !s_client) return -2;
        from = psnr_leg_origin(s_client);
        user = p->user;
    }
    int fd = psnr_stream_connect_from(&from, user, port, STREAM_CONNECT_MS);
    printf("[psnr] stream to %u.%u.%u.%u:%u through the relay: %s\n", ip[0], ip[1], ip[2], ip[3], port,
           fd < 0 ? "failed" : "open");
    return fd < 0 ? -1 : fd;
}

void np_psnr_pump(void) {
    if (np_psnr_tick_fn tick = s_tick_fn.load()) tick();
    const uint64_t now = psnr_mono_ms();
    probe(now);
    punch_and_fall_back(now);
    // One read per pump, then the messages it completed: a server that
    // floods cannot keep the pump from returning.
    bool first = true;
    for (;;) {
        std::unique_lock<std::mutex> lk(s_lock);
        if (!s_client) return;
        psnr_msg m = {};
        int r = first ? psnr_poll(s_client, &m) : psnr_take(s_client, &m);
        first = false;
        if (r < 0) {
            lose_connection(lk);
            return;
        }
        if (r == 0) return;
        // A non-zero id marks a reply to np_psnr_request; its slot is cleared and the lock
        // released before the callback, which may therefore send a new request.
        if (m.id) {
            np_psnr_reply_fn fn = nullptr;
            void* user = nullptr;
            for (np_psnr_pending& p : s_pending) {
                if (p.id != m.id) continue;
                fn = p.fn;
                user = p.user;
                p = {};
                break;
            }
            lk.unlock();
            if (fn) fn(user, &m);
        } else {
            lk.unlock();
            // The lengths cover the bytes the handlers read: relay_only looks at data[12], so it
            // needs 13. A shorter push goes to the general hook instead.
            if (m.type == PSNR_PUSH_STREAM && m.len >= 10) incoming_stream(m);
            else if (m.type == PSNR_PUSH_RELAY_ONLY && m.len >= 13) relay_only(m);
            else if (np_psnr_push_fn hook = s_push_fn.load()) hook(&m);
        }
        // The message is freed once the handler returns, so a handler must copy whatever it wants
        // to keep.
        psnr_msg_free(&m);
    }
}
