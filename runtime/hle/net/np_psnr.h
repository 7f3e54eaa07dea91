// The one online presence of a run: the player's online id, the single
// relay connection (opened at the first library's request, never
// re-opened), the requests of the online libraries multiplexed over it,
// server pushes, and the peer-to-peer side underneath the guest sockets
// (address discovery, punching, relay fallback for datagrams and streams).
//
// No thread of its own: everything advances in np_psnr_pump, which the
// system-utility callback check runs; callbacks run on that guest thread,
// with the relay lock released.
#pragma once

#include <cstdint>

#include "runtime/hle/net/psnr_client.h"

constexpr uint32_t NP_PSNR_PENDING = 64;
constexpr uint32_t NP_PSNR_PEERS = 8;
constexpr uint16_t NP_PSNR_P2P_PORT = 3658;

// A reply (or, when the connection is lost, an empty message of type 0).
// The payload belongs to the pump and goes when the callback returns.
typedef void (*np_psnr_reply_fn)(void* user, const psnr_msg* msg);
typedef void (*np_psnr_push_fn)(const psnr_msg* msg);
typedef void (*np_psnr_tick_fn)(void);
// Sends a datagram from the game's P2P socket: (data, length, IPv4 address
// in network order, port in host order).
typedef void (*np_psnr_p2p_send_fn)(const void* data, uint32_t len, const uint8_t* ip, uint16_t port);
// Takes an incoming relayed stream (descriptor, peer's address, port).
typedef void (*np_psnr_stream_sink_fn)(int fd, const uint8_t* ip, uint16_t port);

// Both PS3_NET_ONLINE and PSNR_SERVER are present.
int np_psnr_enabled(void);
// The validated online id, or null when none was chosen (offline and none
// configured); chosen on first use.
const char* np_psnr_identity(void);
// The online id, else the offline user name.
const char* np_psnr_online_id(void);
// The offline user name's buffer (16 characters and a terminator), set by
// sceNpSetFakeUsername.
void np_psnr_set_fake_username(const char* name);
uint16_t np_psnr_p2p_port(void);
int np_psnr_connected(void);
// Connects once per run; 0 when connected (now or earlier), else -1.
int np_psnr_connect(const char* comm_id);
// The request id when sent, else 0 (no connection, 64 requests pending, or
// the send failed).
uint32_t np_psnr_request(uint8_t type, const void* payload, uint32_t len, np_psnr_reply_fn fn, void* user);
void np_psnr_on_push(np_psnr_push_fn fn);
void np_psnr_on_tick(np_psnr_tick_fn fn);
void np_psnr_set_p2p_sender(np_psnr_p2p_send_fn fn);
void np_psnr_set_stream_sink(np_psnr_stream_sink_fn fn);
// 0: deliver the (possibly rewritten) datagram; non-zero: consumed.
int np_psnr_p2p_filter(uint8_t* buf, uint32_t* len, uint8_t* ip, uint16_t* port);
void np_psnr_punch(uint32_t user, const uint8_t* ip, uint16_t port);
// 1 when sent through the relay, 0 when the caller sends it directly.
int np_psnr_p2p_route(const void* data, uint32_t len, const uint8_t* ip, uint16_t port);
// A stream descriptor; -1 when the relayed stream failed; -2 when the
// destination is not a relay-only peer.
int np_psnr_stream_connect(const uint8_t* ip, uint16_t port);
void np_psnr_pump(void);
// Closes the connection and forgets the attempt, the requests, the peers
// and the hooks, as a new run starts (the online id stays the process's).
// For tests.
void np_psnr_forget(void);
