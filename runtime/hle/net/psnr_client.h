// The psnr relay protocol, client side: one TCP connection to the relay
// server carrying framed requests, replies and pushes; the UDP control
// packets of the peer-to-peer port (probes, punches, relayed datagrams);
// and stream legs, short TCP connections the server splices into a byte
// stream between two players.
//
// Frames: u8 type, u16 length, u32 request id, payload (big-endian). A push
// (type 0xA0 to 0xAF) has no request id and its length is the payload's
// alone; every other frame's length counts the id. The functions are not
// safe for concurrent use of one connection; the caller serialises them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t PSNR_DEFAULT_PORT = 36100;
constexpr uint32_t PSNR_MAX_PAYLOAD = 0xFFFB;   // length + 4 must fit 16 bits
constexpr uint32_t PSNR_HELLO_TIMEOUT_MS = 5000;  // connect and welcome together

enum : uint8_t {
    PSNR_HELLO = 1,
    PSNR_KEEPALIVE = 2,
    PSNR_LEG_CONNECT = 48,
    PSNR_LEG_ACCEPT = 49,
    PSNR_WELCOME = 0x81,
    PSNR_ERROR = 0x8F,
    PSNR_LEG_OK = 0x96,
    PSNR_PUSH_FIRST = 0xA0,
    PSNR_PUSH_STREAM = 0xA6,
    PSNR_PUSH_RELAY_ONLY = 0xA7,
    PSNR_PUSH_LAST = 0xAF,
};

// UDP control kinds, after the magic "PSNR".
enum : uint8_t {
    PSNR_UDP_PROBE = 1,
    PSNR_UDP_PUNCH = 2,
    PSNR_UDP_RELAY = 3,
    PSNR_UDP_PROBE_REPLY = 0x81,
};

// The hello's refusal code for an online id another player already uses.
constexpr uint32_t PSNR_ERR_ID_TAKEN = 8;

// One received frame. The payload is its own allocation (at least one byte,
// also when empty); psnr_msg_free releases it.
struct psnr_msg {
    uint8_t type;
    uint32_t id;  // 0 for pushes and frames without id
    uint8_t* data;
    uint32_t len;
    psnr_msg* next;
};

struct psnr_client;

// The clocks behind the protocol's timers (keep-alive here; the presence's
// probes, punches and relay fallback): monotonic milliseconds and wall
// seconds. Waits for the network itself always use the host's clock.
struct psnr_clock {
    void* user;
    uint64_t (*mono_ms)(void* user);
    uint64_t (*wall_s)(void* user);
};
// Installs a clock (kept by pointer; null restores the host's).
void psnr_set_clock(const psnr_clock* clock);
uint64_t psnr_mono_ms(void);
uint64_t psnr_wall_s(void);

// Connects and says hello; within PSNR_HELLO_TIMEOUT_MS in all. Null when
// the server cannot be reached, refuses the hello (psnr_connect_error tells
// the code) or does not welcome in time. Either out pointer may be null.
psnr_client* psnr_connect(const char* host, uint16_t port, const char* comm_id, const char* online_id,
                          uint16_t p2p_port, uint32_t* out_user_id, uint8_t out_public_ip[4]);
// The code of the last refused hello; 0 after a hello that was not refused.
uint32_t psnr_connect_error(void);

// Sends a frame; the request id used, 0 when not sent (payload over
// PSNR_MAX_PAYLOAD, a dead connection, or a send that failed or made no
// progress within PSNR_SEND_STALL_MS, which kills the connection).
uint32_t psnr_send(psnr_client* c, uint8_t type, const void* payload, uint32_t len);
constexpr uint32_t PSNR_SEND_STALL_MS = 3000;

// Sends and waits for the reply with the same id: 1 with *out filled, 0
// timed out, -1 not sent or connection dead. Other messages stay queued.
int psnr_call(psnr_client* c, uint8_t type, const void* payload, uint32_t len, psnr_msg* out, uint32_t timeout_ms);

// Sends a keep-alive after 20 idle seconds, reads once (at most
// PSNR_READ_BUDGET bytes, so a flooding server cannot hold the caller) and
// hands out the oldest message: 1 taken, 0 none, -1 none and dead.
int psnr_poll(psnr_client* c, psnr_msg* out);
// Hands out the oldest queued message without reading: 1 taken, 0 none,
// -1 none and dead.
int psnr_take(psnr_client* c, psnr_msg* out);
constexpr uint32_t PSNR_READ_BUDGET = 64 * 1024;
constexpr uint32_t PSNR_KEEPALIVE_S = 20;

void psnr_msg_free(psnr_msg* m);
void psnr_close(psnr_client* c);

void psnr_server_addr(const psnr_client* c, uint8_t ip[4], uint16_t* port);
int psnr_relay_available(const psnr_client* c);
int psnr_dead(const psnr_client* c);
// Bytes the receive buffer holds room for (it never grows past one read
// budget and one partial frame).
uint32_t psnr_rx_capacity(const psnr_client* c);
// The request-id counter: the next id is this plus 1 (1 after 0 and
// 0xFFFFFFFF).
void psnr_set_last_id(psnr_client* c, uint32_t id);

// UDP control packets; these only format or parse the caller's buffers.
void psnr_probe_packet(const psnr_client* c, uint8_t out[17]);
void psnr_punch_packet(const psnr_client* c, uint8_t out[9]);
int psnr_is_control(const void* data, uint32_t len);
int psnr_probe_reply(const void* data, uint32_t len, uint8_t ip[4], uint16_t* port);
// The wrapped length, 0 when `size` is below len + 17.
uint32_t psnr_relay_wrap(const psnr_client* c, uint32_t to_user, const void* data, uint32_t len, uint8_t* out,
                         uint32_t size);
int psnr_relay_unwrap(const void* data, uint32_t len, uint32_t* from_user, const uint8_t** inner,
                      uint32_t* inner_len);

// Stream legs: a new connection to the server, one frame, one answer; the
// connected descriptor (blocking) once the server answered 0x96, else -1.
// The whole leg, its connect included, keeps within `timeout_ms`.
int psnr_stream_connect(const psnr_client* c, uint32_t peer_user, uint16_t port, uint32_t timeout_ms);
int psnr_stream_accept(const psnr_client* c, uint32_t token, uint32_t timeout_ms);

// What a leg needs of its connection, taken while the connection is safe to
// read, so that the leg itself may run without the caller's lock.
struct psnr_leg_from {
    uint32_t user;
    uint32_t key;
    uint8_t ip[4];
    uint16_t port;
};
psnr_leg_from psnr_leg_origin(const psnr_client* c);
int psnr_stream_connect_from(const psnr_leg_from* from, uint32_t peer_user, uint16_t port, uint32_t timeout_ms);
int psnr_stream_accept_from(const psnr_leg_from* from, uint32_t token, uint32_t timeout_ms);
