// psnr_relay: the project's relay server of the psnr protocol, for local
// and network play and for the runtime's tests. It listens on TCP and UDP
// on one port (by default 127.0.0.1 and an ephemeral port) and prints as
// its first line:
//
//   [psnr_relay] listening on ADDR:PORT
//
// TCP: a hello (type 1) gets a welcome (0x81: user id, the peer's address,
// a random connection key, the relay flag) or an error (8 for an online id
// a live connection already uses); a keep-alive (2) gets 0x82 with its
// payload; rooms (16 to 22) and score boards (32 to 34) are served as the
// core says (relay_server.cpp); any other request gets error 1. Stream legs
// (48 connect, 49 accept) are paired by the token the server announces in
// push 0xA6 and spliced after 0x96. UDP: probes (kind 1) are answered with
// the sender's address and port (0x81); relay packets (kind 3) whose key
// matches are forwarded to the receiver's probed address.
//
// The loop is one thread and never blocks on a client: every socket is
// non-blocking, what a client has not read waits in its bounded queue, and
// at the open-file limit new connections wait in the listen queue until a
// connection closes.
//
// Options:
//   --listen ADDR:PORT   where to listen (IPv4; port 0 picks a free one)
//   --queue-limit BYTES  per connection, what may wait to be written to it
//                        or sit read but unused (1 MiB)
//   --test-controls      answer control requests (type 0x7E), for the tests
// and for the tests of the relay client: --welcome-len N (8, 12 or 13
// bytes), --no-relay, --welcome-delay MS, --no-welcome, --welcome-error
// CODE, --never-accept (the listen backlog is kept full), --leg-extra N
// (bytes after 0x96), --rcvbuf N (the connections' receive buffer, so a
// stopped reader fills up soon).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/psnr_relay/relay_server.h"

namespace {

struct settings {
    relay_options core;
    uint32_t ip = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    bool never_accept = false;
    int rcvbuf = 0;
};

constexpr int ACCEPT_BACKOFF_MS = 100;
constexpr uint64_t ACCEPT_LOG_EVERY_MS = 60000;  // at the limit, one line a minute at most
constexpr int ACCEPTS_PER_TURN = 64;
constexpr int DATAGRAMS_PER_TURN = 64;

int s_udp = -1;

uint64_t now_ms(void*) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void fill_random(void*, void* out, size_t n) {
    uint8_t* p = (uint8_t*)out;
    while (n) {
        const ssize_t k = getrandom(p, n, 0);
        if (k > 0) {
            p += k;
            n -= (size_t)k;
        } else if (errno != EINTR) {
            perror("psnr_relay: getrandom");
            exit(1);
        }
    }
}

void send_datagram(void*, const uint8_t* bytes, size_t n, uint32_t ip, uint16_t port) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    sendto(s_udp, bytes, n, 0, (const sockaddr*)&to, sizeof to);  // a full buffer drops it, as UDP may
}

void log_line(void*, const char* line) { fprintf(stderr, "[psnr_relay] %s\n", line); }

bool parse_listen(const char* v, settings* s) {
    const char* colon = strrchr(v, ':');
    if (!colon) return false;
    const std::string host(v, (size_t)(colon - v));
    char* end = nullptr;
    const unsigned long port = strtoul(colon + 1, &end, 10);
    in_addr a;
    if (!*(colon + 1) || *end || port > 65535 || inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    s->ip = a.s_addr;
    s->port = (uint16_t)port;
    return true;
}

int parse(int argc, char** argv, settings* s) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--no-relay") s->core.relay = false;
        else if (a == "--no-welcome") s->core.no_welcome = true;
        else if (a == "--never-accept") s->never_accept = true;
        else if (a == "--test-controls") s->core.test_controls = true;
        else if (v && a == "--listen") {
            if (!parse_listen(argv[++i], s)) {
                fprintf(stderr, "psnr_relay: --listen takes ADDR:PORT, an IPv4 address and a port\n");
                return 2;
            }
        } else if (v && a == "--queue-limit") s->core.queue_limit = strtoull(argv[++i], nullptr, 0);
        else if (v && a == "--welcome-len") s->core.welcome_len = atoi(argv[++i]);
        else if (v && a == "--welcome-delay") s->core.welcome_delay_ms = atoi(argv[++i]);
        else if (v && a == "--welcome-error") s->core.welcome_error = (uint32_t)strtoul(argv[++i], nullptr, 0);
        else if (v && a == "--leg-extra") s->core.leg_extra = atoi(argv[++i]);
        else if (v && a == "--rcvbuf") s->rcvbuf = atoi(argv[++i]);
        else {
            fprintf(stderr, "psnr_relay: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (s->core.welcome_len != 8 && s->core.welcome_len != 12 && s->core.welcome_len != 13) {
        fprintf(stderr, "psnr_relay: --welcome-len is 8, 12 or 13\n");
        return 2;
    }
    if (s->core.leg_extra < 0 || s->core.leg_extra > 0xFFFF) {
        fprintf(stderr, "psnr_relay: --leg-extra is 0 to 65535\n");
        return 2;
    }
    if (s->core.queue_limit < 0x10000) {
        fprintf(stderr, "psnr_relay: --queue-limit is at least 65536 (one frame)\n");
        return 2;
    }
    return 0;
}

int tcp_socket(const settings& s) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s.rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s.rcvbuf, sizeof s.rcvbuf);
    return fd;
}

// Binds TCP and UDP on one port; for port 0 an ephemeral TCP port whose
// UDP twin is free too. The bound port, or 0.
uint16_t bind_both(const settings& s, int* lfd) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = s.ip;
    for (int tries = 0; tries < 64; tries++) {
        *lfd = tcp_socket(s);
        sa.sin_port = htons(s.port);
        if (bind(*lfd, (const sockaddr*)&sa, sizeof sa) != 0) {
            perror("psnr_relay: bind (TCP)");
            return 0;
        }
        socklen_t sl = sizeof sa;
        getsockname(*lfd, (sockaddr*)&sa, &sl);
        s_udp = socket(AF_INET, SOCK_DGRAM, 0);
        if (bind(s_udp, (const sockaddr*)&sa, sizeof sa) == 0) return ntohs(sa.sin_port);
        close(s_udp);
        close(*lfd);
        if (s.port) {
            perror("psnr_relay: bind (UDP)");
            return 0;
        }
    }
    return 0;
}

// Fills the accept queue of a listener that is never accepted from, so
// that further connects get no answer at all.
void fill_backlog(uint32_t ip, uint16_t port) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = ip == htonl(INADDR_ANY) ? htonl(INADDR_LOOPBACK) : ip;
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

// The loop's side of the connections: one socket per core slot.
struct loop {
    relay_server* core;
    int lfd;
    std::vector<int> fds;  // by slot, -1 when none
    uint64_t accept_paused_until = 0;
    uint64_t accept_logged = 0;  // when the limit was last reported
};

void drop_socket(loop& l, int slot) {
    close(l.fds[(size_t)slot]);
    l.fds[(size_t)slot] = -1;
    l.accept_paused_until = 0;  // a descriptor is free again
}

void hang_up(loop& l, int slot) {
    drop_socket(l, slot);
    relay_hangup(l.core, slot);
}

void accept_some(loop& l) {
    const int one = 1;
    for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
        sockaddr_in from = {};
        socklen_t fl = sizeof from;
        const int fd = accept(l.lfd, (sockaddr*)&from, &fl);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the connection stays queued; the
                // listener rests until one closes or the pause ends.
                const uint64_t now = now_ms(nullptr);
                if (!l.accept_logged || now - l.accept_logged >= ACCEPT_LOG_EVERY_MS) {
                    fprintf(stderr, "[psnr_relay] accept: %s; new connections wait\n", strerror(errno));
                    l.accept_logged = now;
                }
                l.accept_paused_until = now + ACCEPT_BACKOFF_MS;
            }
            return;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int slot = relay_open(l.core, from.sin_addr.s_addr);
        if ((size_t)slot >= l.fds.size()) l.fds.resize((size_t)slot + 1, -1);
        l.fds[(size_t)slot] = fd;
    }
}

void read_datagrams(loop& l) {
    static uint8_t buf[65536];
    for (int i = 0; i < DATAGRAMS_PER_TURN; i++) {
        sockaddr_in from = {};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(s_udp, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
        if (n < 0) return;
        relay_udp(l.core, buf, (size_t)n, from.sin_addr.s_addr, ntohs(from.sin_port));
    }
}

// Writes what the socket takes now; false when the connection failed.
bool write_out(loop& l, int slot) {
    const std::string_view out = relay_output(l.core, slot);
    if (out.empty()) return true;
    const ssize_t k = send(l.fds[(size_t)slot], out.data(), out.size(), MSG_NOSIGNAL);
    if (k > 0) relay_wrote(l.core, slot, (size_t)k);
    return k >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Reads once; false when the connection ended or failed.
bool read_in(loop& l, int slot) {
    static uint8_t buf[65536];
    const ssize_t k = recv(l.fds[(size_t)slot], buf, sizeof buf, 0);
    if (k > 0) relay_input(l.core, slot, buf, (size_t)k);
    return k > 0 || (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

// Closes the sockets of the connections the core closed, and writes what
// it has queued since.
void settle(loop& l) {
    for (int slot; (slot = relay_next_flush(l.core)) >= 0;)
        if (l.fds[(size_t)slot] >= 0 && relay_kind(l.core, slot) != RELAY_CLOSED && !write_out(l, slot)) hang_up(l, slot);
    for (int slot; (slot = relay_next_closed(l.core)) >= 0;) {
        drop_socket(l, slot);
        relay_release(l.core, slot);
    }
}

[[noreturn]] void run(loop& l, bool never_accept) {
    std::vector<pollfd> fds;
    std::vector<int> slots;  // by entry of fds, past the two listeners
    for (;;) {
        int timeout = relay_tick(l.core);
        settle(l);
        const uint64_t now = now_ms(nullptr);
        const bool accepting = !never_accept && now >= l.accept_paused_until;
        fds.clear();
        slots.clear();
        fds.push_back({accepting ? l.lfd : -1, POLLIN, 0});
        fds.push_back({s_udp, POLLIN, 0});
        for (size_t slot = 0; slot < l.fds.size(); slot++) {
            if (l.fds[slot] < 0 || relay_kind(l.core, (int)slot) == RELAY_CLOSED) continue;
            const short ev = (short)((relay_wants_input(l.core, (int)slot) ? POLLIN : 0) |
                                     (relay_output(l.core, (int)slot).empty() ? 0 : POLLOUT));
            fds.push_back({l.fds[slot], ev, 0});
            slots.push_back((int)slot);
        }
        if (!accepting && !never_accept) {
            const int rest = (int)(l.accept_paused_until - now);
            timeout = timeout < 0 ? rest : std::min(timeout, rest);
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            perror("psnr_relay: poll");
            exit(1);
        }
        if (fds[0].revents & POLLIN) accept_some(l);
        if (fds[1].revents & POLLIN) read_datagrams(l);
        for (size_t i = 0; i < slots.size(); i++) {
            const int slot = slots[i];
            const short re = fds[i + 2].revents;
            // Skip a connection the core closed meanwhile.
            if (!re || l.fds[(size_t)slot] != fds[i + 2].fd || relay_kind(l.core, slot) == RELAY_CLOSED) continue;
            if ((re & POLLOUT) && !write_out(l, slot)) {
                hang_up(l, slot);
                continue;
            }
            if (relay_kind(l.core, slot) == RELAY_CLOSED) continue;
            const bool wanted = fds[i + 2].events & POLLIN;
            if ((re & POLLIN) || ((re & (POLLHUP | POLLERR)) && wanted)) {
                if (!read_in(l, slot)) hang_up(l, slot);
            } else if (re & (POLLHUP | POLLERR)) {
                hang_up(l, slot);
            }
        }
        settle(l);
    }
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    if (int r = parse(argc, argv, &s)) return r;
    signal(SIGPIPE, SIG_IGN);
    int lfd = -1;
    const uint16_t port = bind_both(s, &lfd);
    if (!port || listen(lfd, s.never_accept ? 0 : 128) != 0) return 1;
    fcntl(lfd, F_SETFL, O_NONBLOCK);
    fcntl(s_udp, F_SETFL, O_NONBLOCK);
    if (s.never_accept) fill_backlog(s.ip, port);
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &s.ip, addr, sizeof addr);
    printf("[psnr_relay] listening on %s:%u\n", addr, (unsigned)port);
    fflush(stdout);
    const relay_io io = {nullptr, now_ms, fill_random, send_datagram, log_line};
    loop l = {relay_new(s.core, io), lfd, {}, 0, 0};
    run(l, s.never_accept);
}
