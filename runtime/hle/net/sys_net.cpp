// The sys_net firmware library, and its offline stubs: sockets are numbered
// and never connect, every receive would block, poll and select report
// nothing ready after a short wait.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/hle/net/sys_net.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/sysPrxForUser.h"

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

// ---- offline stubs ----------------------------------------------------------

void (*g_sys_net_sleep_ms)(uint32_t) = nullptr;

namespace {

constexpr uint32_t k_ewouldblock = 35;
constexpr uint32_t k_poll_max = 64;

// The guest word of the network errno, taken on first use.
std::atomic<uint32_t> g_net_errno_ea{0};
std::atomic<uint32_t> s_fd{3};

void sleep_ms(uint32_t ms) {
    if (g_sys_net_sleep_ms) g_sys_net_sleep_ms(ms);
    else usleep(ms * 1000u);
}

}  // namespace

void hle_net_errno_loc(ppu_context* ctx) {
    uint32_t ea = g_net_errno_ea.load(std::memory_order_acquire);
    if (!ea) {
        uint32_t fresh = gcm_guest_alloc(16, 16);
        // A racing first call keeps the word the other thread installed.
        if (fresh && !g_net_errno_ea.compare_exchange_strong(ea, fresh, std::memory_order_acq_rel)) fresh = ea;
        ea = fresh ? fresh : ea;
    }
    if (ea) vm_hle_write32(ea, k_ewouldblock);
    ctx->gpr[3] = ea;
}

void hle_net_wouldblock(ppu_context* ctx) {
    if (uint32_t ea = g_net_errno_ea.load(std::memory_order_acquire)) vm_hle_write32(ea, k_ewouldblock);
    ctx->gpr[3] = ~0ull;
}

void hle_net_poll(ppu_context* ctx) {
    uint32_t fds = (uint32_t)ctx->gpr[3];
    int32_t count = (int32_t)ctx->gpr[4];
    int32_t t = (int32_t)ctx->gpr[5];
    if (t < 0) t = 10;
    if (t > 100) t = 100;
    if (t) sleep_ms((uint32_t)t);
    if (fds && count > 0) {
        uint32_t n = (uint32_t)count < k_poll_max ? (uint32_t)count : k_poll_max;
        for (uint32_t i = 0; i < n; i++) vm_hle_write16(fds + 8 * i + 6, 0);
    }
    ctx->gpr[3] = 0;
}

void hle_net_select(ppu_context* ctx) {
    uint32_t timeout = (uint32_t)ctx->gpr[7];
    if (!timeout) {
        sleep_ms(10);
    } else {
        int64_t sec = (int64_t)vm_read64(timeout), usec = (int64_t)vm_read64(timeout + 8), t = 0;
        if (__builtin_mul_overflow(sec, (int64_t)1000000, &t) || __builtin_add_overflow(t, usec, &t))
            t = sec < 0 ? -1 : INT64_MAX;
        if (t > 100000) t = 100000;
        if (t > 0) sleep_ms((uint32_t)((t + 999) / 1000));
    }
    for (int r = 4; r <= 6; r++) {
        uint32_t set = (uint32_t)ctx->gpr[r];
        if (!set) continue;
        for (uint32_t w = 0; w < 32; w++) vm_hle_write32(set + 4 * w, 0);
    }
    ctx->gpr[3] = 0;
}

void hle_net_zero(ppu_context* ctx) { ctx->gpr[3] = 0; }

void hle_net_socket(ppu_context* ctx) { ctx->gpr[3] = s_fd.fetch_add(1, std::memory_order_relaxed); }

void hle_net_sendto(ppu_context* ctx) { ctx->gpr[3] = (uint32_t)ctx->gpr[5]; }

namespace {

const sysprx_row k_offline_rows[] = {
    {"_sys_net_errno_loc", "_sys_net_errno_loc", hle_net_errno_loc},
    {"sys_net_bnet_recvfrom", "recvfrom", hle_net_wouldblock},
    {"sys_net_bnet_recv", "recv", hle_net_wouldblock},
    {"sys_net_bnet_recvmsg", "recvmsg", hle_net_wouldblock},
    {"sys_net_bnet_poll", "socketpoll", hle_net_poll},
    {"sys_net_bnet_select", "socketselect", hle_net_select},
    {"netInitializeNetworkEx", "sys_net_initialize_network_ex", hle_net_zero},
    {"netSocket", "socket", hle_net_socket},
    {"netBind", "bind", hle_net_zero},
    {"netSetSockOpt", "setsockopt", hle_net_zero},
    {"netSendTo", "sendto", hle_net_sendto},
    {"netClose", "socketclose", hle_net_zero},
    {"netGetHostByName", "gethostbyname", hle_net_zero},
    {"netFinalizeNetwork", "sys_net_finalize_network", hle_net_zero},
    {"netFreethreadContext", "sys_net_free_thread_context", hle_net_zero},
};

}  // namespace

void sys_net_register_offline_rows(void) {
    sysprx_register_rows(k_offline_rows, sizeof k_offline_rows / sizeof k_offline_rows[0]);
}
