// sys_net: the guest sockets, over host sockets or offline.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

// Registers the context rows that serve the guest's sockets over host
// sockets, keeping `alloc` for guest-side allocations. Called by the system
// library's registration only when PS3_NET_ONLINE is set.
void ps3_net_host_register(uint32_t (*alloc)(uint32_t size, uint32_t align));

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
