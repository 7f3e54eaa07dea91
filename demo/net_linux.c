/* The net road on Linux: no network control, so each call answers that it
 * is not served and the road prints only its console-only line. */
#include "net_fw.h"

int32_t cellNetCtlInit(void) { return DEMO_NET_NOT_SERVED; }
int32_t cellNetCtlGetState(int32_t* state) { return (void)state, DEMO_NET_NOT_SERVED; }
int32_t net_socket(int32_t family, int32_t type, int32_t protocol) {
    return (void)family, (void)type, (void)protocol, DEMO_NET_NOT_SERVED;
}
int32_t net_bind(int32_t s, const net_sockaddr_in* addr, uint32_t len) {
    return (void)s, (void)addr, (void)len, DEMO_NET_NOT_SERVED;
}
int32_t net_setsockopt(int32_t s, int32_t level, int32_t option, const void* value, uint32_t len) {
    return (void)s, (void)level, (void)option, (void)value, (void)len, DEMO_NET_NOT_SERVED;
}
int32_t net_sendto(int32_t s, const void* buf, uint32_t len, int32_t flags, const net_sockaddr_in* to,
                   uint32_t tolen) {
    return (void)s, (void)buf, (void)len, (void)flags, (void)to, (void)tolen, DEMO_NET_NOT_SERVED;
}
int32_t net_recvfrom(int32_t s, void* buf, uint32_t len, int32_t flags, net_sockaddr_in* from, uint32_t* fromlen) {
    return (void)s, (void)buf, (void)len, (void)flags, (void)from, (void)fromlen, DEMO_NET_NOT_SERVED;
}
int32_t net_close(int32_t s) { return (void)s, DEMO_NET_NOT_SERVED; }
int32_t* net_errno_loc(void) { return 0; }
