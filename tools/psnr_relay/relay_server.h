// The relay server's core: connections, frames, welcomes, rooms, score
// boards, stream legs and UDP packets of the psnr protocol, without any
// socket of its own. The tool's loop (psnr_relay.cpp) owns the sockets: it
// opens a slot for every accepted connection, hands in what it reads, writes
// out what the core has queued and closes what the core has closed. The
// fuzz target drives the same core with made-up input.
//
// Error codes in 0x8F replies: 1 a request the server does not take
// (unknown type, unreadable payload, a control without --test-controls),
// 2 no such room, 3 not a member, 4 room full, 5 not allowed (not the
// room's owner, too many rooms or boards), 6 the answer would not fit its frame,
// 8 online id in use, 9 a hello without a usable online id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct relay_options {
    bool test_controls = false;      // control requests (0x7E) answered
    size_t queue_limit = 1u << 20;   // bytes waiting for one connection, either way
    int welcome_len = 13;            // 8, 12 or 13
    bool relay = true;               // welcome offers datagram relaying
    int welcome_delay_ms = 0;
    bool no_welcome = false;
    uint32_t welcome_error = 0;      // every hello refused with this code
    int leg_extra = 0;               // bytes after a 0x96 leg answer
};

// What the core needs of its host; the leading user-data slot goes back to
// every call.
struct relay_io {
    void* user;
    uint64_t (*now_ms)(void* user);  // monotonic
    void (*random)(void* user, void* out, size_t n);
    // A UDP datagram to ip (network order) and port (host order).
    void (*datagram)(void* user, const uint8_t* bytes, size_t n, uint32_t ip, uint16_t port);
    void (*log)(void* user, const char* line);
};

enum relay_conn_kind : uint8_t {
    RELAY_FREE,         // slot unused
    RELAY_FRESH,        // accepted, nothing said yet
    RELAY_MAIN,         // welcomed player connection
    RELAY_LEG_WAIT,     // connect leg waiting for its accept leg
    RELAY_LEG_SPLICED,  // one end of a relayed stream
    RELAY_CLOSED,       // closed by the server; the host closes it and releases the slot
};

// One frame read from a client: type, u16 length, u32 request id (absent,
// id 0, when the length is below 4), payload.
struct relay_frame {
    uint8_t type;
    uint32_t id;
    const uint8_t* payload;
    uint32_t len;
};

// The frame at the front of n bytes: the number of bytes it takes, or 0
// while it is incomplete.
size_t relay_frame_next(const uint8_t* data, size_t n, relay_frame* out);

struct relay_server;

relay_server* relay_new(const relay_options& opt, const relay_io& io);
void relay_free(relay_server* s);

// A new connection from ip (network order); its slot, reused from closed ones.
int relay_open(relay_server* s, uint32_t ip);
void relay_input(relay_server* s, int slot, const uint8_t* data, size_t n);
// The peer closed or failed: the slot's state goes and the slot is free.
void relay_hangup(relay_server* s, int slot);
void relay_udp(relay_server* s, const uint8_t* data, size_t n, uint32_t ip, uint16_t port);
// Releases replies held for later; the milliseconds until the next one is
// due, or -1 when none is held.
int relay_tick(relay_server* s);

relay_conn_kind relay_kind(const relay_server* s, int slot);
bool relay_wants_input(const relay_server* s, int slot);
// Bytes queued for the connection, and how many of them the socket took.
std::string_view relay_output(const relay_server* s, int slot);
void relay_wrote(relay_server* s, int slot, size_t n);
// A slot whose queue has grown since it was last taken, or -1.
int relay_next_flush(relay_server* s);
// A slot the server closed, or -1; the host closes its socket and then
// releases it.
int relay_next_closed(relay_server* s);
void relay_release(relay_server* s, int slot);
