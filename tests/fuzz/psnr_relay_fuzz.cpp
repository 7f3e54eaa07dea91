// Fuzz target of the relay server's core (tools/psnr_relay/relay_server.h),
// its frame parser and every request behind it. The input is a script:
// its first byte chooses the options (bit 0 test controls, bit 1 a queue
// limit of 64 KiB, bit 2 a welcome delay), then each operation is a byte,
// its low three bits the kind and the rest an argument:
//   0-2 bytes in on a connection: a length byte follows (250 and up mean
//       (L - 249) * 4 KiB), then that many bytes of the script
//   3   the connection hangs up        4   a new connection
//   5   a datagram: a length byte, then its bytes
//   6   the clock advances (argument × 20 ms)
//   7   the connection stops or starts reading what the server writes
// Connections are picked by the argument among the open ones; what the
// loop would do in between (write out, close what the core closed, read
// only where the core wants input) the harness does after every step.
//
// Beyond not breaking: without test controls, everything the server writes
// to a player is a sequence of frames of the server's own types whose
// contents fit their length fields, room and ranking replies parse whole,
// and no connection's queue grows past its limit by more than one read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/psnr_relay/relay_server.h"

namespace {

struct harness {
    uint64_t now = 1000;
    uint64_t seed = 0x9E3779B97F4A7C15ull;
};

uint64_t fake_now(void* u) { return static_cast<harness*>(u)->now; }
void fake_random(void* u, void* out, size_t n) {
    harness* h = static_cast<harness*>(u);
    for (size_t i = 0; i < n; i++) {
        h->seed = h->seed * 6364136223846793005ull + 1442695040888963407ull;
        static_cast<uint8_t*>(out)[i] = (uint8_t)(h->seed >> 56);
    }
}
void fake_datagram(void*, const uint8_t*, size_t n, uint32_t, uint16_t) {
    if (n > 65507) abort();  // past what one datagram carries
}
void quiet(void*, const char*) {}

uint16_t g16(const std::string& s, size_t at) { return (uint16_t)((uint8_t)s[at] << 8 | (uint8_t)s[at + 1]); }

// Member records from `at`: true when `n` of them end exactly at `end`.
bool members(const std::string& p, size_t at, size_t n, size_t end) {
    for (size_t i = 0; i < n; i++) {
        if (at + 31 > end) return false;
        at += 31 + g16(p, at + 29);
    }
    return at == end;
}

// One frame's payload read as the client reads it.
bool well_formed(uint8_t type, const std::string& p) {
    const size_t n = p.size();
    switch (type) {
    case 0x81: return n >= 8;
    case 0x82:
    case 0x93:
    case 0x96: return true;
    case 0x8F:
    case 0xB0: return n == 4;
    case 0x90: {
        if (n < 19) return false;
        const size_t a = 19 + g16(p, 17);
        if (a + 2 > n) return false;
        const size_t b = a + 2 + g16(p, a);
        return b + 1 <= n && members(p, b + 1, (uint8_t)p[b], n);
    }
    case 0x91: {
        if (n < 4) return false;
        size_t at = 4;
        for (size_t i = 0; i < g16(p, 2); i++) {
            if (at + 32 > n) return false;
            at += 32 + g16(p, at + 30);
        }
        return at == n;
    }
    case 0xB1: {
        if (n < 6) return false;
        size_t at = 6;
        for (size_t i = 0; i < g16(p, 4); i++) {
            if (at + 30 > n || g16(p, at + 28) > 63) return false;
            at += 38 + g16(p, at + 28);
        }
        return at == n;
    }
    case 0xA1: return n >= 39 && members(p, 8, 1, n);
    case 0xA2: return n == 12;
    case 0xA3: return n >= 11 && n == 11u + g16(p, 9);
    case 0xA4: return n >= 14 && n == 14u + g16(p, 12);
    case 0xA5: return n == 8;
    case 0xA6: return n == 10;
    default: return false;
    }
}

struct client {
    int slot = -1;
    bool stalled = false;
    bool stream = false;  // past a 0x96: raw stream bytes, not frames
    std::string unread;   // written by the server, not yet parsed
};

// Parses what the server wrote to a player; aborts at anything the client
// could misread.
void check_frames(client& c) {
    while (!c.stream && c.unread.size() >= 3) {
        const uint8_t type = (uint8_t)c.unread[0];
        const size_t len = g16(c.unread, 1);
        if (c.unread.size() < 3 + len) return;
        const bool push = type >= 0xA0 && type <= 0xAF;
        if (!push && type != 0x96 && len < 4) abort();
        const size_t skip = push || type == 0x96 ? 3 : 7;
        if (!well_formed(type, c.unread.substr(skip, 3 + len - skip))) abort();
        c.unread.erase(0, 3 + len);
        if (type == 0x96) c.stream = true;
    }
}

struct run {
    relay_server* s;
    relay_options opt;
    std::vector<client> clients;
    uint32_t next_ip = 0x0100007F;

    void open() {
        if (clients.size() >= 8) return;
        const int slot = relay_open(s, next_ip);
        next_ip += 0x01000000;
        client c;
        c.slot = slot;
        clients.push_back(c);
    }
    // The loop's turn: write out, close what the core closed.
    void settle() {
        for (int slot; (slot = relay_next_flush(s)) >= 0;) {}
        for (client& c : clients) {
            if (c.stalled || relay_kind(s, c.slot) == RELAY_CLOSED) continue;
            const std::string_view out = relay_output(s, c.slot);
            if (out.size() > opt.queue_limit + 0x20000) abort();
            if (!opt.test_controls) {
                c.unread.append(out);
                check_frames(c);
            }
            relay_wrote(s, c.slot, out.size());
        }
        for (int slot; (slot = relay_next_closed(s)) >= 0;) {
            relay_release(s, slot);
            for (size_t i = 0; i < clients.size(); i++)
                if (clients[i].slot == slot) clients.erase(clients.begin() + (long)i);
        }
        for (const client& c : clients)
            if (relay_output(s, c.slot).size() > opt.queue_limit + 0x20000) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x40000) return 0;
    harness h;
    run r;
    r.opt.test_controls = data[0] & 1;
    if (data[0] & 2) r.opt.queue_limit = 0x10000;
    if (data[0] & 4) r.opt.welcome_delay_ms = 50;
    r.s = relay_new(r.opt, {&h, fake_now, fake_random, fake_datagram, quiet});
    for (int i = 0; i < 3; i++) r.open();
    size_t at = 1;
    // A length byte and as many of the bytes after it as there are.
    auto take_len = [&]() -> size_t {
        if (at >= size) return 0;
        const size_t l = data[at++];
        return std::min(l >= 250 ? (l - 249) * 4096 : l, size - at);
    };
    while (at < size) {
        const uint8_t op = data[at++];
        const unsigned kind = op & 7, arg = op >> 3;
        client* c = r.clients.empty() ? nullptr : &r.clients[arg % r.clients.size()];
        switch (kind) {
        case 0:
        case 1:
        case 2: {
            const size_t n = take_len();
            // A copy of exactly the bytes, so a sanitizer sees a read past them.
            std::vector<uint8_t> bytes(data + at, data + at + n);
            at += n;
            if (c && n && relay_wants_input(r.s, c->slot)) relay_input(r.s, c->slot, bytes.data(), n);
            break;
        }
        case 3:
            if (c && relay_kind(r.s, c->slot) != RELAY_CLOSED) {
                relay_hangup(r.s, c->slot);
                r.clients.erase(r.clients.begin() + (long)(c - r.clients.data()));
            }
            break;
        case 4: r.open(); break;
        case 5: {
            const size_t n = take_len();
            std::vector<uint8_t> bytes(data + at, data + at + n);
            at += n;
            relay_udp(r.s, bytes.data(), n, 0x0100007F, (uint16_t)(3658 + arg));
            break;
        }
        case 6:
            h.now += arg * 20;
            relay_tick(r.s);
            break;
        case 7:
            if (c) c->stalled = !c->stalled;
            break;
        }
        r.settle();
    }
    relay_free(r.s);
    return 0;
}
