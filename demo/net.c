/* The net road: the network control says whether the console is online,
 * and the program sends itself a datagram on 127.0.0.1. Offline the socket
 * library's stubs answer: the send seems to go, nothing ever comes back. */
#include <stdint.h>

#include "demo.h"
#include "net_fw.h"

/* A port of the loopback range the road tries first; the next ones when a
 * port is taken. */
#define NET_PORT_FIRST 47311u
#define NET_PORT_TRIES 16u

static const char k_payload[16] = "kestrune net 16";

int demo_net(void) {
    int32_t r = cellNetCtlInit();
    if (r == DEMO_NET_NOT_SERVED) {
        out("[demo] net: no network here");
        return 1;
    }
    int32_t state = -1;
    const int32_t got_state = cellNetCtlGetState(&state);
    const int online = got_state == 0 && state == CELL_NET_CTL_STATE_IP_OBTAINED;

    const int32_t s = net_socket(NET_AF_INET, NET_SOCK_DGRAM, 0);
    net_sockaddr_in self = {16, NET_AF_INET, 0, 0x7F000001u, {0}};
    int32_t bound = -1;
    for (uint32_t i = 0; i < NET_PORT_TRIES && bound != 0; i++) {
        self.port = (uint16_t)(NET_PORT_FIRST + i);
        bound = net_bind(s, &self, sizeof self);
    }
    const uint32_t wait_ms = 2000;
    net_setsockopt(s, NET_SOL_SOCKET, NET_SO_RCVTIMEO, &wait_ms, sizeof wait_ms);
    const int32_t sent = net_sendto(s, k_payload, sizeof k_payload, 0, &self, sizeof self);
    char back[64];
    net_sockaddr_in from;
    uint32_t from_len = sizeof from;
    const int32_t n = net_recvfrom(s, back, sizeof back, 0, &from, &from_len);
    int same = n == (int32_t)sizeof k_payload;
    for (int32_t i = 0; same && i < n; i++) same = back[i] == k_payload[i];
    const int32_t* err = net_errno_loc();
    const int would_block = n < 0 && err && *err == NET_EWOULDBLOCK;
    net_close(s);

    const char* udp = would_block ? "recvfrom would block" : same ? "16 bytes back, same: yes" : "no datagram back";
    if (online) {
        out("[demo] net: state %d; udp loopback: %s", state, udp);
    } else {
        out("[demo] net: state 0x%08X (offline); udp loopback: %s", (uint32_t)got_state, udp);
    }
    if (online) return s > 0 && bound == 0 && sent == (int32_t)sizeof k_payload && same && from.port == self.port;
    return got_state == CELL_NET_CTL_ERROR_NOT_INITIALIZED && state == 0 && would_block;
}
