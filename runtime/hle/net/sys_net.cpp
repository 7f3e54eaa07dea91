// The sys_net firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"
#include "runtime/hle/net/sys_net.h"

#define PS3_HLE_LIBRARY "sys_net"

PS3_HLE_DEFAULT(sys_net_initialize_network_ex)
PS3_HLE_DEFAULT(sys_net_finalize_network)
PS3_HLE_DEFAULT(sys_net_bnet_socket)
PS3_HLE_DEFAULT(sys_net_bnet_close)
PS3_HLE_DEFAULT(sys_net_bnet_bind)
PS3_HLE_DEFAULT(sys_net_bnet_listen)
PS3_HLE_DEFAULT(sys_net_bnet_accept)
PS3_HLE_DEFAULT(sys_net_bnet_connect)
PS3_HLE_DEFAULT(sys_net_bnet_shutdown)
PS3_HLE_DEFAULT(sys_net_bnet_send)
PS3_HLE_DEFAULT(sys_net_bnet_sendto)
PS3_HLE_DEFAULT(sys_net_bnet_recv)
PS3_HLE_DEFAULT(sys_net_bnet_recvfrom)
PS3_HLE_DEFAULT(sys_net_bnet_setsockopt)
PS3_HLE_DEFAULT(sys_net_bnet_getsockopt)
PS3_HLE_DEFAULT(sys_net_bnet_getsockname)
PS3_HLE_DEFAULT(sys_net_bnet_getpeername)
PS3_HLE_DEFAULT(sys_net_bnet_poll)
PS3_HLE_DEFAULT(sys_net_bnet_select)
PS3_HLE_DEFAULT(sys_net_bnet_inet_pton)
PS3_HLE_DEFAULT(sys_net_bnet_inet_aton)
PS3_HLE_DEFAULT(sys_net_bnet_inet_addr)
PS3_HLE_DEFAULT(sys_net_bnet_inet_ntoa)
PS3_HLE_DEFAULT(sys_net_bnet_gethostbyname)
PS3_HLE_DEFAULT(sys_net_errno_loc)

// Provisional: the host-socket rows come with the network library; until
// then the offline stubs of the system library answer every socket call.
void ps3_net_host_register(uint32_t (*)(uint32_t, uint32_t)) {}
