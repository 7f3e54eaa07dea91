/* The network calls of the net road, in the platform's shapes: the network
 * control's state, and the socket library's datagram calls under names of
 * this road's own (the Linux build's C library has the plain ones). */
#ifndef NET_FW_H
#define NET_FW_H

#include <stdint.h>

#define CELL_NET_CTL_STATE_IP_OBTAINED 3
#define CELL_NET_CTL_ERROR_NOT_INITIALIZED ((int32_t)0x80130101)

int32_t cellNetCtlInit(void);
int32_t cellNetCtlGetState(int32_t* state);

/* The guest's address record: length, family, port and address in network
 * order, 8 bytes of zero. */
typedef struct {
    uint8_t len;
    uint8_t family;
    uint16_t port;
    uint32_t addr;
    uint8_t zero[8];
} net_sockaddr_in;

#define NET_AF_INET 2
#define NET_SOCK_DGRAM 2
#define NET_SOL_SOCKET 0xFFFF
#define NET_SO_RCVTIMEO 0x1006
#define NET_EWOULDBLOCK 35

int32_t net_socket(int32_t family, int32_t type, int32_t protocol);
int32_t net_bind(int32_t s, const net_sockaddr_in* addr, uint32_t len);
int32_t net_setsockopt(int32_t s, int32_t level, int32_t option, const void* value, uint32_t len);
int32_t net_sendto(int32_t s, const void* buf, uint32_t len, int32_t flags, const net_sockaddr_in* to, uint32_t tolen);
int32_t net_recvfrom(int32_t s, void* buf, uint32_t len, int32_t flags, net_sockaddr_in* from, uint32_t* fromlen);
int32_t net_close(int32_t s);
/* The socket library's error word. */
int32_t* net_errno_loc(void);

/* What a stand-in answers for a call it cannot serve. */
#define DEMO_NET_NOT_SERVED ((int32_t)0x80010003)

#endif
