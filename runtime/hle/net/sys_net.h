// sys_net: the guest sockets over host sockets, and the system library's
// offline stubs for the same names.
#pragma once

#include <cstdint>

#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"

// Registers the 28 context rows that serve the guest's sockets over host
// sockets under the library's export names, keeping `alloc` for the guest
// buffers (error words, the inet_ntoa text, the host entry). Called by the
// system library's registration only when PS3_NET_ONLINE is set.
void ps3_net_host_register(uint32_t (*alloc)(uint32_t size, uint32_t align));

// The plain rows (always registered), arguments r3 onward as the export
// names take them; counts, descriptors and codes come back sign-extended.
uint64_t sys_net_initialize_network_ex(PS3_HLE_PARAMS);
uint64_t sys_net_finalize_network(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_socket(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_close(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_bind(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_listen(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_accept(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_connect(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_shutdown(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_send(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_sendto(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_recv(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_recvfrom(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_setsockopt(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_getsockopt(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_getsockname(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_getpeername(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_poll(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_select(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_inet_pton(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_inet_aton(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_inet_addr(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_inet_ntoa(PS3_HLE_PARAMS);
uint64_t sys_net_bnet_gethostbyname(PS3_HLE_PARAMS);
uint64_t sys_net_errno_loc(PS3_HLE_PARAMS);

// The error number of the last failed socket call (host order).
int32_t net_last_errno(void);

// Registers the offline stubs' context rows (after the host sockets, which
// win for every NID they share).
void sys_net_register_offline_rows(void);

// The offline stubs.
void hle_net_errno_loc(ppu_context* ctx);
void hle_net_wouldblock(ppu_context* ctx);
void hle_net_poll(ppu_context* ctx);
void hle_net_select(ppu_context* ctx);
void hle_net_zero(ppu_context* ctx);
void hle_net_socket(ppu_context* ctx);
void hle_net_sendto(ppu_context* ctx);

// Test seam: when set, the offline stubs sleep through it (milliseconds)
// instead of the host.
extern void (*g_sys_net_sleep_ms)(uint32_t ms);
