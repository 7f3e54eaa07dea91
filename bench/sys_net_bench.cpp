// A guest recvfrom (through the dispatcher, as the game's import reaches
// the context row) of 10,000 64-byte loopback datagrams, against the host's
// recvfrom of the same into a host buffer. The datagrams are sent in
// batches the socket buffer holds, outside the timing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kit/ratio.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ps3_nid.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/sys_net.h"

namespace {

// One sender socket feeds two loopback receivers, a host socket read directly and a guest socket
// read through ps3_hle_call. setup creates all three once and learns the port of each receiver, so
// that send_batch can address either. Each benchmark alternates an untimed batch of sends with a
// timed loop that receives exactly that many datagrams. kBatch must therefore divide kDatagrams:
// 10,000 / 50 makes 200 rounds per iteration.
constexpr int kDatagrams = 10000, kBatch = 50, kSize = 64;
constexpr uint32_t kBuf = 0x3F000000, kRec = 0x3F001000, kLen = 0x3F001100, kAddr = 0x3F002000, kStack = 0x3F100000;

uint32_t s_bump = 0x3E000000;
// A bump allocator that never frees; align must be a power of two for the mask to work. From
// 0x3E000004, a request for 20 bytes aligned to 16 returns 0x3E000010 and leaves s_bump at
// 0x3E000030.
uint32_t bench_alloc(uint32_t size, uint32_t align) {
    s_bump = (s_bump + align - 1) & ~(align - 1);
    const uint32_t ea = s_bump;
    s_bump += (size + 15) & ~15u;
    return ea;
}

struct setup_state {
    bool ok = false;
    int sender = -1;
    int host = -1;  // the host's own receiving socket
    sockaddr_in host_to = {};
    sockaddr_in guest_to = {};
    uint32_t guest = 0;  // the guest's receiving socket
    uint32_t recvfrom_nid = 0;
};

// The caller passes a zeroed address, so bind sees port 0 and the system picks a free port, which
// getsockname then writes back into at.
int udp_loopback(sockaddr_in* at) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof *at;
    if (bind(fd, (sockaddr*)at, sizeof *at) != 0 || getsockname(fd, (sockaddr*)at, &l) != 0) return -1;
    return fd;
}

// Calls a guest function as guest code would: arguments in registers from gpr[3] up, stack pointer
// in gpr[1], result back in gpr[3], cut to 32 bits. The context is built afresh for each call, so
// that cost is part of the guest's time.
uint32_t ctx_call(uint32_t nid, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f) {
    alignas(16) ppu_context ctx{};
    ctx.gpr[1] = kStack;
    const uint64_t args[] = {a, b, c, d, e, f};
    memcpy(&ctx.gpr[3], args, sizeof args);
    ps3_hle_call(nid, &ctx);
    return (uint32_t)ctx.gpr[3];
}

const setup_state& setup() {
    static const setup_state s = [] {
        setup_state r;
        if (!vm_reserve()) return r;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        ps3_net_host_register(bench_alloc);
        r.sender = socket(AF_INET, SOCK_DGRAM, 0);
        r.host = udp_loopback(&r.host_to);
        r.guest = ctx_call(ps3_compute_nid("socket"), 2, 2, 0, 0, 0, 0);
        // A guest socket address: length 16, family 2, port 0 so that one is assigned, then
        // 127.0.0.1.
        uint8_t rec[16] = {16, 2, 0, 0, 127, 0, 0, 1};
        vm_copy_to_guest(kAddr, rec, sizeof rec);
        // The signed cast turns error codes with the top bit set into negative numbers, so they
        // are refused along with 0. A nonzero result from bind also ends the setup with ok still
        // false.
        if (r.host < 0 || (int32_t)r.guest <= 0 || ctx_call(ps3_compute_nid("bind"), r.guest, kAddr, 0, 0, 0, 0))
            return r;
        ctx_call(ps3_compute_nid("getsockname"), r.guest, kAddr, kLen, 0, 0, 0);
        r.guest_to.sin_family = AF_INET;
        // Copied as raw bytes, since both sides keep the port in network order: C3 50 is port
        // 50000 in either.
        memcpy(&r.guest_to.sin_port, vm_host_range(kAddr + 2, 2), 2);
        r.guest_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r.recvfrom_nid = ps3_compute_nid("recvfrom");
        r.ok = true;
        return r;
    }();
    return s;
}

void send_batch(const setup_state& s, const sockaddr_in& to) {
    char d[kSize] = {1, 2, 3};
    for (int i = 0; i < kBatch; i++) sendto(s.sender, d, sizeof d, 0, (const sockaddr*)&to, sizeof to);
}

void BM_host_recvfrom(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    char buf[2048];
    for (auto _ : state) {
        for (int n = 0; n < kDatagrams; n += kBatch) {
            state.PauseTiming();
            send_batch(s, s.host_to);
            state.ResumeTiming();
            for (int i = 0; i < kBatch; i++) {
                sockaddr_in from;
                socklen_t fl = sizeof from;
                // The buffer is larger than a datagram, so a longer one would show up as a
                // different count and not be cut to a matching size.
                if (recvfrom(s.host, buf, sizeof buf, 0, (sockaddr*)&from, &fl) != kSize)
                    return state.SkipWithError("short datagram");
                benchmark::DoNotOptimize(from);
            }
        }
    }
}

void BM_guest_recvfrom(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        for (int n = 0; n < kDatagrams; n += kBatch) {
            state.PauseTiming();
            send_batch(s, s.guest_to);
            state.ResumeTiming();
            for (int i = 0; i < kBatch; i++)
                if (ctx_call(s.recvfrom_nid, s.guest, kBuf, 2048, 0, kRec, kLen) != kSize)
                    return state.SkipWithError("short datagram");
        }
    }
}

}  // namespace

BENCHMARK(BM_host_recvfrom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_guest_recvfrom)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("guest recvfrom of 10,000 64-byte datagrams / host recvfrom (goal: under 1.3)", "BM_guest_recvfrom",
               "BM_host_recvfrom");
KESTRUNE_BENCH_MAIN();
