// The psnr client: frames over a non-blocking TCP connection, the UDP
// control packets, and stream legs.
#include "runtime/hle/net/psnr_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One relay connection with its receive buffer and message queue. Nothing here takes a lock, so
// callers must serialise the functions that take it. Memory comes zeroed from calloc, and a field
// the server never fills in stays 0.
struct psnr_client {
    int fd;
    // Id of the last request sent; 0 before the first.
    uint32_t last_id;
    uint8_t* rx;
    // Bytes of rx in use; after cut_frames they are at most one incomplete frame, always starting
    // at rx[0].
    uint32_t rx_used;
    uint32_t rx_cap;
    // Messages in arrival order, singly linked; head and tail are both null when the queue is
    // empty.
    psnr_msg* head;
    psnr_msg* tail;
    uint64_t last_send_s;
    // Set once sending, receiving or allocating fails, and never cleared. Queued messages can
    // still be taken afterwards.
    bool dead;
    uint32_t user_id;
    uint32_t key;
    bool relay;
    // Kept in network byte order, while server_port is in host order.
    uint8_t server_ip[4];
    uint16_t server_port;
    uint8_t local_ip[4];
};

namespace {

constexpr uint32_t RX_FIRST = 8192;
// One read budget plus the largest partial frame (3 + 0xFFFF bytes).
constexpr uint32_t RX_MAX = 0x20000 + 0x10000;
const uint8_t MAGIC[4] = {'P', 'S', 'N', 'R'};

// Outside the client because a failed connect returns no client to ask.
std::atomic<uint32_t> s_connect_error{0};
std::atomic<const psnr_clock*> s_clock{nullptr};

uint64_t host_ms(void) {
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Both ends of the range count. Push frames carry no request id, so cut_frames must tell them
// apart before it reads one.
bool is_push(uint8_t type) { return type >= PSNR_PUSH_FIRST && type <= PSNR_PUSH_LAST; }

// Milliseconds left until `deadline` (host clock), 0 once reached.
int left_ms(uint64_t deadline) {
    // The clock is read once: with a second reading, the time could pass the deadline between the
    // test and the subtraction, and the unsigned difference would wrap.
    uint64_t now = host_ms();
    return now >= deadline ? 0 : (int)(deadline - now);
}

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p = {fd, events, 0};
    int r;
    do r = poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    // poll also reports errors and hang-ups as ready, so true means only that the next socket call
    // will not wait; that call finds out what happened.
    return r > 0;
}

void set_nonblocking(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// A non-blocking connect that gives up at `deadline`: an unreachable server
// costs the caller its timeout, never the kernel's SYN retries.
int connect_by(const sockaddr* addr, socklen_t alen, uint64_t deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    set_nonblocking(fd, true);
    // Small frames leave at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, addr, alen) == 0) return fd;
    if (errno == EINPROGRESS && wait_fd(fd, POLLOUT, left_ms(deadline))) {
        // A writable socket only means that the attempt has ended. SO_ERROR tells whether it
        // succeeded, and a refused connection shows up here.
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0) return fd;
    }
    close(fd);
    return -1;
}

// Ids run from 1 to 0xFFFFFFFF and then start at 1 again. 0 is skipped because psnr_send returns
// it for failure and queue_msg gets it for messages without an id.
uint32_t next_id(psnr_client* c) {
    uint32_t id = c->last_id + 1;
    if (c->last_id == 0 || c->last_id == 0xFFFFFFFFu) id = 1;
    c->last_id = id;
    return id;
}

// Sends every byte of the pieces (one system call while the socket takes
// them, so that a small frame leaves as one segment) or kills the
// connection: a peer that takes nothing for PSNR_SEND_STALL_MS counts as
// gone, so the caller's lock is never held longer than that.
bool send_all(psnr_client* c, iovec* iov, int count) {
    uint64_t stall_from = host_ms();
    while (count > 0 && iov->iov_len == 0) iov++, count--;
    while (count > 0) {
        msghdr mh = {};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)count;
        ssize_t k = sendmsg(c->fd, &mh, MSG_NOSIGNAL);
        if (k > 0) {
            size_t done = (size_t)k;
            // Drops the pieces that went out whole and trims the one cut short. With pieces of 7
            // and 10 bytes and 9 sent, the first goes and the second moves on by 2, leaving 8. The
            // >= also drops an empty last piece, so a frame without payload ends the loop.
            while (count > 0 && done >= iov->iov_len) {
                done -= iov->iov_len;
                iov++;
                count--;
            }
            if (count > 0) {
                iov->iov_base = (uint8_t*)iov->iov_base + done;
                iov->iov_len -= done;
            }
            // Any progress restarts the stall time, so a slow peer that keeps taking bytes is not
            // cut off.
            stall_from = host_ms();
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = left_ms(stall_from + PSNR_SEND_STALL_MS);
            if (left > 0) {
                wait_fd(c->fd, POLLOUT, left < 1000 ? left : 1000);
                continue;
            }
        }
        c->dead = true;
        return false;
    }
    return true;
}

void queue_msg(psnr_client* c, uint8_t type, uint32_t id, const uint8_t* data, uint32_t len) {
    psnr_msg* m = (psnr_msg*)calloc(1, sizeof *m);
    // malloc(0) may return null, which would look like running out of memory and kill the
    // connection over an empty payload.
    uint8_t* copy = (uint8_t*)malloc(len ? len : 1);
    if (!m || !copy) {
        free(m);
        free(copy);
        c->dead = true;
        return;
    }
    if (len) memcpy(copy, data, len);
    m->type = type;
    m->id = id;
    m->data = copy;
    m->len = len;
    if (c->tail) c->tail->next = m;
    else c->head = m;
    c->tail = m;
}

// Cuts the complete frames at the buffer's front into messages and moves
// the partial rest to the start.
void cut_frames(psnr_client* c) {
    uint32_t at = 0;
    while (c->rx_used - at > 2) {
        const uint8_t* f = c->rx + at;
        uint32_t len = get16(f + 1);
        if (c->rx_used - at < len + 3) break;
        if (is_push(f[0])) queue_msg(c, f[0], 0, f + 3, len);
        else if (len >= 4) queue_msg(c, f[0], get32(f + 3), f + 7, len - 4);
        else queue_msg(c, f[0], 0, f + 3, len);
        at += len + 3;
    }
    if (at) {
        memmove(c->rx, c->rx + at, c->rx_used - at);
        c->rx_used -= at;
    }
}

// Reads what is waiting, at most PSNR_READ_BUDGET bytes, cutting frames as
// they complete.
void receive(psnr_client* c) {
    uint32_t budget = PSNR_READ_BUDGET;
    while (budget > 0 && !c->dead) {
        // Grows by doubling from 8192 up to RX_MAX once fewer than 4096 bytes are free. At full
        // size a partial frame still leaves room, so recv is never asked for 0 bytes, whose result
        // of 0 would be taken for a closed connection.
        if (c->rx_cap - c->rx_used <= 4095 && c->rx_cap < RX_MAX) {
            uint32_t cap = c->rx_cap ? c->rx_cap * 2 : RX_FIRST;
            if (cap > RX_MAX) cap = RX_MAX;
            uint8_t* grown = (uint8_t*)realloc(c->rx, cap);
            if (!grown) {
                c->dead = true;
                return;
            }
            c->rx = grown;
            c->rx_cap = cap;
        }
        uint32_t room = c->rx_cap - c->rx_used;
        if (room > budget) room = budget;
        ssize_t k = recv(c->fd, c->rx + c->rx_used, room, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // 0 means the peer closed the connection. Frames cut in earlier rounds stay queued for
        // psnr_take.
        if (k <= 0) {
            c->dead = true;
            return;
        }
        c->rx_used += (uint32_t)k;
        budget -= (uint32_t)k;
        cut_frames(c);
        // A short read drained the socket; what comes later waits for the
        // next turn rather than costing a receive that finds nothing.
        if ((uint32_t)k < room) return;
    }
}

void free_queue(psnr_client* c) {
    for (psnr_msg* m = c->head; m;) {
        psnr_msg* next = m->next;
        free(m->data);
        free(m);
        m = next;
    }
    c->head = c->tail = nullptr;
}

// Moves the payload to the caller, who releases it with psnr_msg_free; only the list node is freed
// here.
void hand_out(psnr_msg* m, psnr_msg* out) {
    *out = *m;
    out->next = nullptr;
    free(m);
}

// Zero-pads the field. Text as long as the field or longer fills it with no terminator, so a
// 16-character online id takes all 16 bytes.
void copy_id(uint8_t* field, const char* text, size_t width) {
    memset(field, 0, width);
    if (text) memcpy(field, text, strnlen(text, width));
}

// A stream leg: connects to the server, sends its one frame, reads the
// answer's header and discards its payload, all within the timeout.
int stream_leg(const psnr_leg_from* from, uint8_t type, const uint8_t* payload, uint8_t len, uint32_t timeout_ms) {
    const uint64_t deadline = host_ms() + timeout_ms;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(from->port);
    memcpy(&sa.sin_addr, from->ip, 4);
    int fd = connect_by((const sockaddr*)&sa, sizeof sa, deadline);
    if (fd < 0) return -1;
    // Room for the 7-byte header and at most 16 bytes of payload; the two callers send 14 and 12.
    uint8_t frame[7 + 16];
    frame[0] = type;
    put16(frame + 1, (uint16_t)(len + 4));
    // The leg's only request, so a fixed id will do.
    put32(frame + 3, 1);
    memcpy(frame + 7, payload, len);
    const size_t total = 7u + len;
    bool ok = send(fd, frame, total, MSG_NOSIGNAL) == (ssize_t)total;
    // Exactly the header is read, and below no more than the announced payload, so bytes of the
    // stream that follow stay in the socket for its user.
    uint8_t head[3];
    size_t got = 0;
    while (ok && got < sizeof head) {
        if (!wait_fd(fd, POLLIN, left_ms(deadline))) {
            ok = false;
            break;
        }
        ssize_t k = recv(fd, head + got, sizeof head - got, 0);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) ok = false;
        else got += (size_t)k;
    }
    // The answer's payload means nothing to us; it is read and dropped, and
    // a server that never sends it costs no more than the leg's timeout.
    uint32_t skip = ok ? get16(head + 1) : 0;
    while (ok && skip > 0) {
        uint8_t junk[16];
        if (!wait_fd(fd, POLLIN, left_ms(deadline))) {
            ok = false;
            break;
        }
        ssize_t k = recv(fd, junk, skip < sizeof junk ? skip : sizeof junk, 0);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) ok = false;
        else skip -= (uint32_t)k;
    }
    if (!ok || head[0] != PSNR_LEG_OK) {
        close(fd);
        return -1;
    }
    // connect_by leaves the socket non-blocking for the deadlines; the stream's user gets a
    // blocking one.
    set_nonblocking(fd, false);
    return fd;
}

}  // namespace

// The clock is kept by pointer and must outlive its use; null brings back the host clock. Socket
// timeouts stay on host_ms, so a replaced clock cannot stretch or freeze them.
void psnr_set_clock(const psnr_clock* clock) { s_clock.store(clock, std::memory_order_release); }

uint64_t psnr_mono_ms(void) {
    const psnr_clock* c = s_clock.load(std::memory_order_acquire);
    return c ? c->mono_ms(c->user) : host_ms();
}

uint64_t psnr_wall_s(void) {
    const psnr_clock* c = s_clock.load(std::memory_order_acquire);
    return c ? c->wall_s(c->user) : (uint64_t)time(nullptr);
}

uint32_t psnr_connect_error(void) { return s_connect_error.load(std::memory_order_relaxed); }

psnr_client* psnr_connect(const char* host, uint16_t port, const char* comm_id, const char* online_id,
                          uint16_t p2p_port, uint32_t* out_user_id, uint8_t out_public_ip[4]) {
    // One deadline covers lookup, connecting and the hello, so time spent on one step is taken
    // from the next.
    const uint64_t deadline = host_ms() + PSNR_HELLO_TIMEOUT_MS;
    // An attempt that fails before the hello has no code of its own: never
    // an earlier attempt's.
    s_connect_error.store(0, std::memory_order_relaxed);
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char port_text[8];
    snprintf(port_text, sizeof port_text, "%u", (unsigned)port);
    addrinfo* list = nullptr;
    if (!host || getaddrinfo(host, port_text, &hints, &list) != 0) return nullptr;
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0 && left_ms(deadline) > 0; a = a->ai_next)
        fd = connect_by(a->ai_addr, a->ai_addrlen, deadline);
    freeaddrinfo(list);
    if (fd < 0) return nullptr;

    psnr_client* c = (psnr_client*)calloc(1, sizeof *c);
    if (!c) {
        close(fd);
        return nullptr;
    }
    c->fd = fd;
    c->last_send_s = psnr_wall_s();
    sockaddr_in sa = {};
    socklen_t slen = sizeof sa;
    if (getpeername(fd, (sockaddr*)&sa, &slen) == 0) {
        memcpy(c->server_ip, &sa.sin_addr, 4);
        c->server_port = ntohs(sa.sin_port);
    }
    slen = sizeof sa;
    if (getsockname(fd, (sockaddr*)&sa, &slen) == 0) memcpy(c->local_ip, &sa.sin_addr, 4);

    // 12 bytes of communication id, 16 of online id and 2 of port.
    uint8_t hello[30];
    copy_id(hello, comm_id, 12);
    copy_id(hello + 12, online_id, 16);
    put16(hello + 28, p2p_port);
    psnr_msg reply = {};
    int left = left_ms(deadline);
    // With no time left the hello is not sent, and r = 0 leads to the same clean-up as a timeout.
    int r = left > 0 ? psnr_call(c, PSNR_HELLO, hello, sizeof hello, &reply, (uint32_t)left) : 0;
    bool welcomed = false;
    if (r == 1) {
        if (reply.type == PSNR_ERROR && reply.len >= 4) {
            // The code outlives the client closed below and is read through psnr_connect_error.
            s_connect_error.store(get32(reply.data), std::memory_order_relaxed);
        } else if (reply.type == PSNR_WELCOME && reply.len >= 8) {
            // Welcome payload: user id at 0, public address at 4, key at 8, flags at 12. The last
            // two are optional; an 8-byte welcome leaves key 0 and relay false.
            c->user_id = get32(reply.data);
            if (reply.len >= 12) c->key = get32(reply.data + 8);
            if (reply.len >= 13) c->relay = (reply.data[12] & 1) != 0;
            if (out_user_id) *out_user_id = c->user_id;
            if (out_public_ip) memcpy(out_public_ip, reply.data + 4, 4);
            welcomed = true;
        }
        psnr_msg_free(&reply);
    }
    if (!welcomed) {
        psnr_close(c);
        return nullptr;
    }
    return c;
}

uint32_t psnr_send(psnr_client* c, uint8_t type, const void* payload, uint32_t len) {
    if (!c || c->dead || len > PSNR_MAX_PAYLOAD) return 0;
    uint32_t id = next_id(c);
    uint8_t head[7];
    head[0] = type;
    // The length counts the 4 id bytes as well as the payload, but not the type and length bytes.
    put16(head + 1, (uint16_t)(len + 4));
    put32(head + 3, id);
    iovec iov[2] = {{head, sizeof head}, {const_cast<void*>(payload), len}};
    if (!send_all(c, iov, 2)) return 0;
    // Every frame sent puts off the keepalive, so psnr_poll adds one only after a quiet spell.
    c->last_send_s = psnr_wall_s();
    return id;
}

// Returns 1 with the reply in out, 0 on timeout, -1 when sending fails or the connection is lost.
// Other messages arriving meanwhile stay queued in order for psnr_take, as does a reply that comes
// after the timeout.
int psnr_call(psnr_client* c, uint8_t type, const void* payload, uint32_t len, psnr_msg* out, uint32_t timeout_ms) {
    uint32_t id = psnr_send(c, type, payload, len);
    if (!id) return -1;
    const uint64_t deadline = host_ms() + timeout_ms;
    for (;;) {
        if (!c->dead) receive(c);
        for (psnr_msg *m = c->head, *prev = nullptr; m; prev = m, m = m->next) {
            if (m->id != id) continue;
            if (prev) prev->next = m->next;
            else c->head = m->next;
            if (c->tail == m) c->tail = prev;
            hand_out(m, out);
            return 1;
        }
        // Tested after the queue search, so a reply that arrived just before the connection was
        // lost still counts.
        if (c->dead) return -1;
        int left = left_ms(deadline);
        if (left <= 0) return 0;
        wait_fd(c->fd, POLLIN, left < 10 ? left : 10);
    }
}

int psnr_take(psnr_client* c, psnr_msg* out) {
    if (!c) return -1;
    psnr_msg* m = c->head;
    // The loss is reported only once the queue is empty.
    if (!m) return c->dead ? -1 : 0;
    c->head = m->next;
    if (!c->head) c->tail = nullptr;
    hand_out(m, out);
    return 1;
}

// Hands out at most one message a call, so a caller repeats it until it returns 0 or -1.
int psnr_poll(psnr_client* c, psnr_msg* out) {
    if (!c) return -1;
    if (!c->dead && psnr_wall_s() >= c->last_send_s + PSNR_KEEPALIVE_S) psnr_send(c, PSNR_KEEPALIVE, nullptr, 0);
    if (!c->dead) receive(c);
    return psnr_take(c, out);
}

void psnr_msg_free(psnr_msg* m) {
    if (!m) return;
    free(m->data);
    m->data = nullptr;
    m->len = 0;
}

// Frees the messages still queued; those already handed out remain the caller's.
void psnr_close(psnr_client* c) {
    if (!c) return;
    if (c->fd >= 0) close(c->fd);
    free_queue(c);
    free(c->rx);
    free(c);
}

void psnr_server_addr(const psnr_client* c, uint8_t ip[4], uint16_t* port) {
    if (ip) memcpy(ip, c ? c->server_ip : (const uint8_t*)"\0\0\0\0", 4);
    if (port) *port = c ? c->server_port : 0;
}

int psnr_relay_available(const psnr_client* c) { return c && c->relay; }
int psnr_dead(const psnr_client* c) { return !c || c->dead; }
uint32_t psnr_rx_capacity(const psnr_client* c) { return c ? c->rx_cap : 0; }
// The next request gets the id after this one: 0xFFFFFFFE gives 0xFFFFFFFF, then 1.
void psnr_set_last_id(psnr_client* c, uint32_t id) {
    if (c) c->last_id = id;
}

void psnr_probe_packet(const psnr_client* c, uint8_t out[17]) {
    memcpy(out, MAGIC, 4);
    out[4] = PSNR_UDP_PROBE;
    put32(out + 5, c->user_id);
    put32(out + 9, c->key);
    memcpy(out + 13, c->local_ip, 4);
}

void psnr_punch_packet(const psnr_client* c, uint8_t out[9]) {
    memcpy(out, MAGIC, 4);
    out[4] = PSNR_UDP_PUNCH;
    put32(out + 5, c->user_id);
}

// At least 5 bytes are required so that callers may read the type at offset 4.
int psnr_is_control(const void* data, uint32_t len) { return data && len >= 5 && memcmp(data, MAGIC, 4) == 0; }

int psnr_probe_reply(const void* data, uint32_t len, uint8_t ip[4], uint16_t* port) {
    const uint8_t* d = (const uint8_t*)data;
    if (!psnr_is_control(data, len) || len < 11 || d[4] != PSNR_UDP_PROBE_REPLY) return 0;
    if (ip) memcpy(ip, d + 5, 4);
    // The port is turned into host order; the address stays in network order.
    if (port) *port = get16(d + 9);
    return 1;
}

uint32_t psnr_relay_wrap(const psnr_client* c, uint32_t to_user, const void* data, uint32_t len, uint8_t* out,
                         uint32_t size) {
    // Compared in 64 bits because len + 17 could wrap in 32: 0xFFFFFFF0 would become 1 and pass.
    // The 17 are magic 4, type 1, sender 4, key 4 and recipient 4.
    if ((uint64_t)size < (uint64_t)len + 17) return 0;
    memcpy(out, MAGIC, 4);
    out[4] = PSNR_UDP_RELAY;
    put32(out + 5, c->user_id);
    put32(out + 9, c->key);
    put32(out + 13, to_user);
    if (len) memcpy(out + 17, data, len);
    return len + 17;
}

// Incoming relay packets have a shorter header of 9 bytes: magic, type and sender. inner points
// into data, so it is valid only as long as that buffer; a 9-byte packet gives an empty datagram.
int psnr_relay_unwrap(const void* data, uint32_t len, uint32_t* from_user, const uint8_t** inner,
                      uint32_t* inner_len) {
    const uint8_t* d = (const uint8_t*)data;
    if (!psnr_is_control(data, len) || len < 9 || d[4] != PSNR_UDP_RELAY) return 0;
    if (from_user) *from_user = get32(d + 5);
    if (inner) *inner = d + 9;
    if (inner_len) *inner_len = len - 9;
    return 1;
}

// Copies what a leg needs, so that the leg can run for its whole timeout without using the client.
psnr_leg_from psnr_leg_origin(const psnr_client* c) {
    psnr_leg_from f = {};
    if (!c) return f;
    f.user = c->user_id;
    f.key = c->key;
    memcpy(f.ip, c->server_ip, 4);
    f.port = c->server_port;
    return f;
}

int psnr_stream_connect_from(const psnr_leg_from* from, uint32_t peer_user, uint16_t port, uint32_t timeout_ms) {
    uint8_t p[14];
    put32(p, from->user);
    put32(p + 4, from->key);
    put32(p + 8, peer_user);
    put16(p + 12, port);
    return stream_leg(from, PSNR_LEG_CONNECT, p, sizeof p, timeout_ms);
}

int psnr_stream_accept_from(const psnr_leg_from* from, uint32_t token, uint32_t timeout_ms) {
    uint8_t p[12];
    put32(p, from->user);
    put32(p + 4, from->key);
    put32(p + 8, token);
    return stream_leg(from, PSNR_LEG_ACCEPT, p, sizeof p, timeout_ms);
}

int psnr_stream_connect(const psnr_client* c, uint32_t peer_user, uint16_t port, uint32_t timeout_ms) {
    if (!c) return -1;
    const psnr_leg_from f = psnr_leg_origin(c);
    return psnr_stream_connect_from(&f, peer_user, port, timeout_ms);
}

int psnr_stream_accept(const psnr_client* c, uint32_t token, uint32_t timeout_ms) {
    if (!c) return -1;
    const psnr_leg_from f = psnr_leg_origin(c);
    return psnr_stream_accept_from(&f, token, timeout_ms);
}
