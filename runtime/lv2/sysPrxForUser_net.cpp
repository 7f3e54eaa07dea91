// The system library's offline network stubs: sockets are numbered and
// never connect, every receive would block, poll and select report nothing
// ready after a short wait.
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "runtime/core/vm_access.h"
#include "runtime/lv2/sysPrxForUser.h"

void (*g_sysprx_sleep_ms)(uint32_t) = nullptr;

namespace {

constexpr uint32_t k_ewouldblock = 35;
constexpr uint32_t k_poll_max = 64;

// The guest word of the network errno, taken on first use.
std::atomic<uint32_t> g_net_errno_ea{0};
std::atomic<uint32_t> s_fd{3};

void sleep_ms(uint32_t ms) {
    if (g_sysprx_sleep_ms) g_sysprx_sleep_ms(ms);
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
