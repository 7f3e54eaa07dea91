// sys_net: what the system library uses of the guest sockets.
#pragma once

#include <cstdint>

// Registers the context rows that serve the guest's sockets over host
// sockets, keeping `alloc` for guest-side allocations. Called by the system
// library's registration only when PS3_NET_ONLINE is set.
void ps3_net_host_register(uint32_t (*alloc)(uint32_t size, uint32_t align));
