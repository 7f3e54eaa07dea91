// Guest sockets over host sockets, on loopback: the socket table, the
// guest's numbers against the host's, the error word, the emulated flags,
// guest ranges that leave guest memory, the context rows' registration,
// polling, selecting and the address and name calls.
#include "runtime/hle/net/sys_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ps3_nid.h"
#include "runtime/hle/net/net_host.h"
#include "waits.h"

namespace {

using namespace std::chrono;

constexpr uint32_t BUF = 0x01000000;     // data
constexpr uint32_t REC = 0x01010000;     // address records
constexpr uint32_t LEN = 0x01010100;     // length words
constexpr uint32_t SETS = 0x01020000;    // poll entries, descriptor sets, time values
constexpr uint32_t TEXT = 0x01030000;    // texts
// Guest memory ends at 0xE0000000, so a 16-byte record at OUTSIDE + 8 starts inside and has its
// last 8 bytes outside. A check of the start address alone would let it through.
constexpr uint32_t OUTSIDE = 0xDFFFFFF0; // 16 bytes below the end of guest memory

// Passes up to six arguments and zeros for the last two. The signed result lets a test compare
// counts and -1 directly.
int64_t net(ps3_hle_fn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
            uint64_t f = 0) {
    return (int64_t)fn(a, b, c, d, e, f, 0, 0);
}

// Keeps the low 32 bits, so the sign-extended 0xFFFFFFFF80010216 compares equal to 0x80010216.
uint32_t code(int64_t r) { return (uint32_t)r; }

// Starts above the fixed areas the tests write to, and carries on from test to test, so blocks
// handed out earlier are not reused.
uint32_t s_bump = 0x02000000;
uint32_t test_alloc(uint32_t size, uint32_t align) {
    // Rounding with a mask needs align to be a power of two. Sizes round up to 16: a block of 20
    // bytes at 0x02000000 moves the next one to 0x02000020.
    s_bump = (s_bump + align - 1) & ~(align - 1);
    uint32_t ea = s_bump;
    s_bump += (size + 15) & ~15u;
    return ea;
}

// A guest address record for 127.0.0.1:port at `ea`.
void put_loopback(uint32_t ea, uint16_t port, uint16_t vport = 0) {
    // The record's length, its family, then the port with its high byte first: 5000 is 0x1388 and
    // gives 0x13, 0x88. The last six bytes are zero.
    uint8_t r[16] = {16, 2, (uint8_t)(port >> 8), (uint8_t)port, 127, 0, 0, 1, (uint8_t)(vport >> 8), (uint8_t)vport};
    kt::poke_bytes(ea, r, sizeof r);
}

uint16_t record_port(uint32_t ea) { return kt::peek16(ea + 2); }

// The count takes in the two dot entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything.
int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

class SysNet : public kt::GuestMemoryTest {
protected:
    void SetUp() override { ps3_net_host_register(test_alloc); }
    // The guest's descriptors are the process's: every socket a test opened closes.
    void TearDown() override {
        // The loop below does not know which descriptors are open. It tries far more numbers than
        // the table hands out, ignores the failures, and the captures keep any output of the
        // closes off the terminal.
        kt::StdCapture quiet(1), quiet_err(2);
        for (int64_t fd = 0; fd < 1024; fd++) net(sys_net_bnet_close, fd);
    }

    // A bound datagram socket on 127.0.0.1 and its port.
    int64_t udp(uint16_t* port) {
        int64_t s = net(sys_net_bnet_socket, 2, 2, 0);
        EXPECT_GT(s, 0);
        // Port 0 lets the host pick a free port, which is known only after the bind, so
        // getsockname reads it back. REC, REC + 32 and LEN are overwritten here; a test must fill
        // its own records after this call.
        put_loopback(REC, 0);
        EXPECT_EQ(net(sys_net_bnet_bind, s, REC), 0);
        EXPECT_EQ(net(sys_net_bnet_getsockname, s, REC + 32, LEN), 0);
        *port = record_port(REC + 32);
        return s;
    }

    // A connected stream pair: the client and the accepted socket.
    void tcp_pair(int64_t* client, int64_t* server) {
        // The ASSERT macros return without a value, so this function must be void and hands the
        // two sockets back through pointers.
        int64_t l = net(sys_net_bnet_socket, 2, 1, 0);
        put_loopback(REC, 0);
        ASSERT_EQ(net(sys_net_bnet_bind, l, REC), 0);
        ASSERT_EQ(net(sys_net_bnet_listen, l, 4), 0);
        // Writes the port the host chose over the same record, which connect then uses. The
        // connection completes in the listen queue before accept is called, so one thread can play
        // both sides.
        ASSERT_EQ(net(sys_net_bnet_getsockname, l, REC, LEN), 0);
        *client = net(sys_net_bnet_socket, 2, 1, 0);
        ASSERT_EQ(net(sys_net_bnet_connect, *client, REC), 0);
        *server = net(sys_net_bnet_accept, l, REC + 32, LEN);
        ASSERT_GT(*server, 0);
        EXPECT_EQ(kt::peek32(LEN), 16u);
        EXPECT_EQ(kt::peek8(REC + 33), 2u);
        // The accepted socket does not need its listener any more, and closing it frees a table
        // entry.
        net(sys_net_bnet_close, l);
    }

    // Reads the word at the guest address the call returns. It holds the plain error number that
    // also sits in the low byte of the code: 0x8001020C goes with 12.
    uint32_t error_word() { return kt::peek32((uint32_t)net(sys_net_errno_loc)); }
};

TEST_F(SysNet, TableHandsOutOneToOneHundredTwentySevenLowestFirst) {
    // Type 3 and family 10 are refused without using up an entry, since the first socket created
    // below still gets 1.
    EXPECT_EQ(code(net(sys_net_bnet_socket, 2, 3, 0)), 0x80010216u);
    EXPECT_EQ(code(net(sys_net_bnet_socket, 10, 2, 0)), 0x80010216u);
    std::vector<int64_t> got;
    for (int i = 0; i < 127; i++) got.push_back(net(sys_net_bnet_socket, 2, i % 2 ? 1 : 2, 0));
    for (int i = 0; i < 127; i++) ASSERT_EQ(got[i], i + 1);
    const int before = open_fds();
    EXPECT_EQ(code(net(sys_net_bnet_socket, 2, 2, 0)), 0x8001020Cu);
    EXPECT_EQ(open_fds(), before) << "the 128th socket's host descriptor stays open";
    EXPECT_EQ(error_word(), 12u);
    // Closed in the order 40, 7 and handed out again as 7, 40: the lowest free number is taken,
    // not the one freed first.
    EXPECT_EQ(net(sys_net_bnet_close, 40), 0);
    EXPECT_EQ(net(sys_net_bnet_close, 7), 0);
    EXPECT_EQ(net(sys_net_bnet_socket, 2, 2, 0), 7);
    EXPECT_EQ(net(sys_net_bnet_socket, 2, 2, 0), 40);
    // The numbers just outside both ends of the table, and -1, which reaches the handler as 64 one
    // bits.
    for (int64_t d : {0, 128, -1}) EXPECT_EQ(code(net(sys_net_bnet_close, (uint64_t)d)), 0x80010209u) << d;
    // Socket 1 is still open here, so the bad descriptor code after this call shows that
    // finalizing emptied the table.
    EXPECT_EQ(net(sys_net_finalize_network), 0);
    EXPECT_EQ(code(net(sys_net_bnet_close, 1)), 0x80010209u);
}

TEST_F(SysNet, ConcurrentCreatesNeverShareAnEntry) {
    constexpr int threads = 8, each = 15;
    std::vector<int64_t> got[threads];
    std::atomic<int> go{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            go.fetch_add(1);
            // Holds each thread until all eight have arrived, so that their creates overlap. 8 ×
            // 15 is 120 sockets, which fit in the 127 entries, so none may fail. Each thread
            // appends to its own vector and needs no lock.
            kt::spin_until([&] { return go.load() == threads; });
            for (int i = 0; i < each; i++) got[t].push_back(net(sys_net_bnet_socket, 2, 2, 0));
        });
    for (auto& t : ts) t.join();
    std::set<int64_t> all;
    for (auto& v : got)
        for (int64_t d : v) {
            EXPECT_GT(d, 0);
            all.insert(d);
        }
    // A set drops duplicates, so a number handed out twice would leave fewer than 120.
    EXPECT_EQ(all.size(), (size_t)(threads * each));
}

TEST_F(SysNet, GuestNumbersMapToTheHostsByName) {
    const struct {
        int host;
        int32_t guest;
    } errors[] = {{EAGAIN, 35},        {EWOULDBLOCK, 35}, {ECONNRESET, 54}, {ECONNREFUSED, 61}, {EINPROGRESS, 36},
                  {EADDRINUSE, 48},    {ETIMEDOUT, 60},   {EPIPE, 32},      {ENOTCONN, 57},     {EHOSTUNREACH, 65},
                  {EHOSTDOWN, 22},     {ENONET, 22},      {EFAULT, 22},     {EINVAL, 22}};
    // Several host errors share guest number 22, so the way back from it is not unique. On Linux
    // EAGAIN and EWOULDBLOCK are one number, so the first two rows have to agree.
    for (const auto& e : errors) EXPECT_EQ(net_guest_errno(e.host), e.guest) << e.host;
    EXPECT_EQ(net_host_errno(54), ECONNRESET);
    EXPECT_EQ(net_host_errno(35), EAGAIN);
    const struct {
        int32_t level, option;
        int host_level, host_option;
    } options[] = {{0xFFFF, 0x4, SOL_SOCKET, SO_REUSEADDR},  {0xFFFF, 0x8, SOL_SOCKET, SO_KEEPALIVE},
                   {0xFFFF, 0x20, SOL_SOCKET, SO_BROADCAST}, {0xFFFF, 0x1002, SOL_SOCKET, SO_RCVBUF},
                   {0xFFFF, 0x1006, SOL_SOCKET, SO_RCVTIMEO}, {0xFFFF, 0x1007, SOL_SOCKET, SO_ERROR},
                   {6, 1, IPPROTO_TCP, TCP_NODELAY}};
    for (const auto& o : options) {
        int l = -1, n = -1;
        ASSERT_TRUE(net_host_option(o.level, o.option, &l, &n)) << o.option;
        EXPECT_EQ(l, o.host_level);
        EXPECT_EQ(n, o.host_option);
    }
    int l, n;
    EXPECT_FALSE(net_host_option(SOL_SOCKET, SO_KEEPALIVE, &l, &n)) << "host numbers are not guest numbers";
    // Of the three guest flags, 0x80 is not part of the second argument 0x42 and does not reach
    // the host; 0x40 becomes MSG_WAITALL and 0x2 MSG_PEEK.
    EXPECT_EQ(net_host_flags(0x40 | 0x2 | 0x80, 0x42), MSG_WAITALL | MSG_PEEK);
    EXPECT_EQ(net_guest_flags(MSG_DONTWAIT), 0x80u);
}

TEST_F(SysNet, DatagramsRoundTripWithTheirSource) {
    uint16_t pa, pb;
    int64_t a = udp(&pa), b = udp(&pb);
    kt::poke_bytes(BUF, "0123456789abcdef", 16);
    put_loopback(REC, pb);
    EXPECT_EQ(net(sys_net_bnet_sendto, a, BUF, 16, 0, REC), 16);
    EXPECT_EQ(net(sys_net_bnet_recvfrom, b, BUF + 64, 64, 0, REC + 64, LEN), 16);
    EXPECT_EQ(kt::peek_bytes(BUF + 64, 16), "0123456789abcdef");
    // The source must be a's port, high byte first, behind the length 16 and the family 2. The
    // strings are built with explicit lengths because the address contains zero bytes, which would
    // end a plain literal.
    EXPECT_EQ(kt::peek_bytes(REC + 64, 8), std::string("\x10\x02", 2) + (char)(pa >> 8) + (char)pa + std::string("\x7F\0\0\x01", 4));
    EXPECT_EQ(kt::peek32(LEN), 16u);
}

// A thread blocked in recvfrom is woken by socketclose of its socket (a
// host close alone leaves it waiting) and answers a bad descriptor.
TEST_F(SysNet, SocketcloseWakesABlockedRecvfrom) {
    uint16_t port;
    const int64_t s = udp(&port);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> back{false};
    // Not atomic: the reader writes it, and the test looks at it only after the join.
    int64_t r = 0;
    std::thread reader([&] {
        tid = kt::host_tid();
        r = net(sys_net_bnet_recvfrom, s, BUF, 64, 0, REC + 64, LEN);
        back = true;
    });
    ASSERT_TRUE(kt::eventually([&] { return tid.load() != 0; }));
    // The close must come while the reader sits in the host's call. Closed earlier, the receive
    // would fail on a closed socket without ever having blocked, and the wake would go untested.
    EXPECT_TRUE(kt::wait_in_call(tid.load(), SYS_recvfrom, -1));
    EXPECT_EQ(net(sys_net_bnet_close, s), 0);
    if (!kt::eventually([&] { return back.load(); })) {
        ADD_FAILURE() << "recvfrom still waits after socketclose";
        // A reader that is still blocked can never be joined, and destroying a joinable
        // std::thread terminates the program. The failure is already recorded, so the process ends
        // here with status 1 instead of hanging.
        std::_Exit(1);
    }
    reader.join();
    EXPECT_EQ(code(r), 0x80010209u);
}

TEST_F(SysNet, RangesLeavingGuestMemoryFailWithFourteenAndLoseNothing) {
    uint16_t pa, pb;
    int64_t a = udp(&pa), b = udp(&pb);
    put_loopback(REC, pb);
    // The data range leaves guest memory first, then the address record, each with the other
    // arguments valid. The codes end in 0x0E, which is 14.
    EXPECT_EQ(code(net(sys_net_bnet_sendto, a, OUTSIDE, 64, 0, REC)), 0x8001020Eu);
    EXPECT_EQ(code(net(sys_net_bnet_sendto, a, BUF, 4, 0, OUTSIDE + 8)), 0x8001020Eu);
    EXPECT_EQ(code(net(sys_net_bnet_bind, a, OUTSIDE + 8)), 0x8001020Eu);
    EXPECT_EQ(code(net(sys_net_bnet_connect, a, OUTSIDE + 8)), 0x8001020Eu);
    // A null address is an invalid argument, 22, not a range error.
    EXPECT_EQ(code(net(sys_net_bnet_bind, a, 0)), 0x80010216u);
    kt::poke_bytes(BUF, "kept", 4);
    ASSERT_EQ(net(sys_net_bnet_sendto, a, BUF, 4, 0, REC), 4);
    // The three receives put the data, the source record and the length word out of range in turn;
    // the last starts 2 bytes below the end and needs 4. The datagram is already queued, so a
    // range check made only after the host's receive would have consumed it.
    EXPECT_EQ(code(net(sys_net_bnet_recvfrom, b, OUTSIDE, 64, 0, REC + 64, LEN)), 0x8001020Eu);
    EXPECT_EQ(code(net(sys_net_bnet_recvfrom, b, BUF + 64, 64, 0, OUTSIDE + 8, LEN)), 0x8001020Eu);
    EXPECT_EQ(code(net(sys_net_bnet_recvfrom, b, BUF + 64, 64, 0, REC + 64, OUTSIDE + 14)), 0x8001020Eu);
    EXPECT_EQ(error_word(), 14u);
    EXPECT_EQ(net(sys_net_bnet_recvfrom, b, BUF + 64, 64, 0, REC + 64, LEN), 4) << "the datagram waited";
    EXPECT_EQ(kt::peek_bytes(BUF + 64, 4), "kept");
}

TEST_F(SysNet, DoNotWaitOnABlockingSocketAnswersWouldBlockAtOnce) {
    int64_t c, s;
    tcp_pair(&c, &s);
    const auto t0 = steady_clock::now();
    // The flag 0x80 applies to this one call, while the socket itself stays blocking. 0x23 is 35,
    // would block.
    EXPECT_EQ(code(net(sys_net_bnet_recv, s, BUF, 8, 0x80)), 0x80010223u);
    EXPECT_EQ(error_word(), 35u);
    EXPECT_LT(steady_clock::now() - t0, seconds(5));
    kt::poke_bytes(BUF, "ab", 2);
    ASSERT_EQ(net(sys_net_bnet_send, c, BUF, 2, 0), 2);
    // Repeated until the data shows up, since a receive that does not wait may run before the
    // bytes have arrived.
    ASSERT_TRUE(kt::eventually([&] { return net(sys_net_bnet_recv, s, BUF + 16, 8, 0x80) == 2; }));
}

TEST_F(SysNet, WaitForAllGathersBothHalves) {
    int64_t c, s;
    tcp_pair(&c, &s);
    kt::poke_bytes(BUF, "abcdefgh", 8);
    ASSERT_EQ(net(sys_net_bnet_send, c, BUF, 4, 0), 4);
    std::atomic<int64_t> got{-1};
    std::thread r([&] { got = net(sys_net_bnet_recv, s, BUF + 16, 8, 0x40); });
    // Without waiting for all, the receive would return the first half;
    // the second follows only once the receive has begun or is about to.
    std::this_thread::yield();
    ASSERT_EQ(net(sys_net_bnet_send, c, BUF + 4, 4, 0), 4);
    r.join();
    EXPECT_EQ(got.load(), 8);
    EXPECT_EQ(kt::peek_bytes(BUF + 16, 8), "abcdefgh");
}

TEST_F(SysNet, PeerResetArrivesAsFiftyFour) {
    int64_t c, s;
    tcp_pair(&c, &s);
    kt::poke32(BUF, 1);  // linger on, 0 seconds: the close resets
    kt::poke32(BUF + 4, 0);
    ASSERT_EQ(net(sys_net_bnet_setsockopt, s, 0xFFFF, 0x80, BUF, 8), 0);
    ASSERT_EQ(net(sys_net_bnet_close, s), 0);
    // After an orderly close this receive would return 0. The reset makes it fail, and 54 (0x36)
    // appears in the code, in the error word and in net_last_errno.
    EXPECT_EQ(code(net(sys_net_bnet_recv, c, BUF, 8, 0)), 0x80010236u);
    EXPECT_EQ(error_word(), 54u);
    EXPECT_EQ(net_last_errno(), 54);
}

TEST_F(SysNet, OptionsReachTheHostAndComeBackInGuestNumbers) {
    int64_t c, s;
    tcp_pair(&c, &s);
    kt::poke32(BUF, 1);
    EXPECT_EQ(net(sys_net_bnet_setsockopt, c, 0xFFFF, 0x8, BUF, 4), 0);
    // Option 0x1008 reads the socket's type in the numbers the socket call takes: 1 for this
    // stream, 2 for the datagram socket below.
    EXPECT_EQ(net(sys_net_bnet_getsockopt, c, 0xFFFF, 0x1008, BUF + 8, LEN), 0);
    EXPECT_EQ(kt::peek32(BUF + 8), 1u);
    EXPECT_EQ(kt::peek32(LEN), 4u);
    uint16_t p;
    int64_t u = udp(&p);
    EXPECT_EQ(net(sys_net_bnet_getsockopt, u, 0xFFFF, 0x1008, BUF + 8, LEN), 0);
    EXPECT_EQ(kt::peek32(BUF + 8), 2u);
    kt::poke32(BUF, 1);
    EXPECT_EQ(net(sys_net_bnet_setsockopt, u, 0xFFFF, 0x1100, BUF, 4), 0);
    // The length address is 0 here, and the value is still written.
    EXPECT_EQ(net(sys_net_bnet_getsockopt, u, 0xFFFF, 0x1100, BUF + 8, 0), 0);
    EXPECT_EQ(kt::peek32(BUF + 8), 1u);
    // Nothing is queued and no flag is passed, so only the option set above keeps this receive
    // from waiting.
    EXPECT_EQ(code(net(sys_net_bnet_recv, u, BUF, 8, 0)), 0x80010223u) << "non-blocking on the host too";
    kt::StdCapture out(1);
    // An unknown option and an unknown level both answer 0, so the caller goes on as if they were
    // set; the printed line is the only trace.
    EXPECT_EQ(net(sys_net_bnet_setsockopt, u, 0xFFFF, 0x1234, BUF, 4), 0);
    EXPECT_EQ(net(sys_net_bnet_setsockopt, u, 17, 3, BUF, 4), 0);
    EXPECT_EQ(out.take(), "[sys_net] setsockopt(" + std::to_string(u) + ", SOL_SOCKET, 0x1234) ignored\n" +
                              "[sys_net] setsockopt(" + std::to_string(u) + ", level 17, 0x3) ignored\n");
}

TEST_F(SysNet, ContextRowsServeTheExportNames) {
    const struct {
        const char* name;
        uint32_t nid;
    } nids[] = {{"socket", 0x9C056962}, {"recvfrom", 0x1F953B9F}, {"socketpoll", 0x051EE3EE},
                {"_sys_net_errno_loc", 0x6005CDE1}};
    for (const auto& n : nids) {
        // The number is computed from the name, the row is found by the number, and the row must
        // carry the same name again, so a mix-up in either table shows.
        EXPECT_EQ(ps3_compute_nid(n.name), n.nid) << n.name;
        ps3_hle_target t = ps3_hle_find(n.nid);
        ASSERT_NE(t.ctx, nullptr) << n.name;
        EXPECT_STREQ(t.ctx->name, n.name);
    }
    ppu_context ctx{};
    ctx.gpr[3] = 2;
    ctx.gpr[4] = 3;
    ps3_hle_find(0x9C056962).ctx->fn(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF80010216ull) << "codes sign-extended in r3";
    // The result came back in the register that holds the first argument, so it must be filled
    // again before the second call.
    ctx.gpr[3] = 2;
    ctx.gpr[4] = 2;
    ps3_hle_find(0x9C056962).ctx->fn(&ctx);
    // The refused call took no entry, so the first good socket is number 1.
    EXPECT_EQ(ctx.gpr[3], 1u);
}

// ---- polling -------------------------------------------------------------------

void put_poll(uint32_t ea, int32_t fd, uint16_t events) {
    kt::poke32(ea, (uint32_t)fd);
    kt::poke16(ea + 4, events);
    // The result half starts as 0xFFFF, so a 0 read later proves the poll wrote it.
    kt::poke16(ea + 6, 0xFFFF);
}

TEST_F(SysNet, PollOfAClosedAndAnIdleSocketAnswersAtOnce) {
    uint16_t p;
    int64_t u = udp(&p);
    put_poll(SETS, 99, 1);
    put_poll(SETS + 8, (int32_t)u, 1);
    const auto t0 = steady_clock::now();
    // Descriptor 99 is not open, and its entry is ready at once with 0x20. That ends the call long
    // before its 60 seconds, and the idle socket is not counted.
    EXPECT_EQ(net(sys_net_bnet_poll, SETS, 2, 60000), 1);
    EXPECT_LT(steady_clock::now() - t0, seconds(30));
    EXPECT_EQ(kt::peek16(SETS + 6), 0x20u);
    EXPECT_EQ(kt::peek16(SETS + 14), 0u);
    // 65 entries are too many, and a null list with a count of 1 is invalid too; both answer 22.
    for (int i = 0; i < 65; i++) put_poll(SETS + 8 * i, (int32_t)u, 1);
    EXPECT_EQ(code(net(sys_net_bnet_poll, SETS, 65, 0)), 0x80010216u);
    EXPECT_EQ(code(net(sys_net_bnet_poll, 0, 1, 0)), 0x80010216u);
}

TEST_F(SysNet, PollReportsQueuedDataAndOutput) {
    int64_t c, s;
    tcp_pair(&c, &s);
    kt::poke_bytes(BUF, "x", 1);
    ASSERT_EQ(net(sys_net_bnet_send, c, BUF, 1, 0), 1);
    // Asks for input (1), output (4) and priority data (2); only the first two come back.
    put_poll(SETS, (int32_t)s, 1 | 4 | 2);
    EXPECT_EQ(net(sys_net_bnet_poll, SETS, 1, 5000), 1);
    EXPECT_EQ(kt::peek16(SETS + 6), 1u | 4u) << "asked events only, priority never";
}

TEST_F(SysNet, PollWithoutEntriesSleepsItsTimeOut) {
    auto t0 = steady_clock::now();
    EXPECT_EQ(net(sys_net_bnet_poll, 0, 0, 50), 0);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(50));
    // With no entries to wait for, a time-out of -1 returns 0 instead of waiting for ever.
    t0 = steady_clock::now();
    EXPECT_EQ(net(sys_net_bnet_poll, 0, 0, (uint64_t)-1), 0);
    EXPECT_LT(steady_clock::now() - t0, seconds(30));
}

// A set is an array of 32-bit words with the lowest descriptor in the lowest bit: descriptor 77 is
// bit 13 of word 2, at byte offset 8.
void set_bit(uint32_t set, int fd) { kt::poke32(set + 4 * (fd / 32), kt::peek32(set + 4 * (fd / 32)) | 1u << (fd % 32)); }
bool has_bit(uint32_t set, int fd) { return kt::peek32(set + 4 * (fd / 32)) >> (fd % 32) & 1; }
void clear_set(uint32_t set) {
    for (int w = 0; w < 32; w++) kt::poke32(set + 4 * w, 0);
}

TEST_F(SysNet, SelectSetsReadyBitsAndClearsTheRest) {
    int64_t c, s;
    tcp_pair(&c, &s);
    // Each set is 32 words, 128 bytes, so the three sets and the time value lie side by side
    // without overlapping.
    const uint32_t rs = SETS, ws = SETS + 128, es = SETS + 256, tv = SETS + 384;
    clear_set(rs);
    clear_set(ws);
    // Starts full, with bits of descriptors that were never opened. The call must not fail on them
    // or count them, and has to clear them.
    for (int w = 0; w < 32; w++) kt::poke32(es + 4 * w, 0xFFFFFFFF);
    set_bit(rs, (int)s);
    set_bit(ws, (int)c);
    // A time value is two 64-bit words, seconds and then microseconds; this one is 5 seconds.
    kt::poke64(tv, 5);
    kt::poke64(tv + 8, 0);
    EXPECT_EQ(net(sys_net_bnet_select, 128, rs, ws, es, tv), 1) << "the stream is writable, nothing to read";
    EXPECT_FALSE(has_bit(rs, (int)s));
    EXPECT_TRUE(has_bit(ws, (int)c));
    EXPECT_EQ(kt::peek32(es), 0u);
    kt::poke_bytes(BUF, "x", 1);
    ASSERT_EQ(net(sys_net_bnet_send, c, BUF, 1, 0), 1);
    // The sets are input and result in one, and the last call cleared this bit, so it must be set
    // again.
    clear_set(rs);
    set_bit(rs, (int)s);
    EXPECT_EQ(net(sys_net_bnet_select, 128, rs, 0, 0, 0), 1) << "a queued stream is readable";
    EXPECT_TRUE(has_bit(rs, (int)s));
}

TEST_F(SysNet, SelectOnAClosedDescriptorFailsInsteadOfSpinning) {
    const uint32_t rs = SETS, tv = SETS + 384;
    clear_set(rs);
    set_bit(rs, 77);
    kt::poke64(tv, 0x7FFFFFFFFFFFFFFFll);  // seconds × 10^6 overflows: clamped
    kt::poke64(tv + 8, 0);
    // The clamped time is still a very long wait, so this returns promptly only if the closed
    // descriptor is noticed. The code carries 9, bad descriptor.
    EXPECT_EQ(code(net(sys_net_bnet_select, 128, rs, 0, 0, tv)), 0x80010209u);
    EXPECT_EQ(error_word(), 9u);
}

TEST_F(SysNet, SelectLimitsAndItsShortestWait) {
    const uint32_t rs = SETS, tv = SETS + 384;
    clear_set(rs);
    // Bits 200 to 264 are 65 descriptors, none of them a number the table hands out. The answer is
    // 22 and not 9, so their count is checked before whether they are open.
    for (int i = 0; i < 65; i++) set_bit(rs, 200 + i);
    EXPECT_EQ(code(net(sys_net_bnet_select, 1024, rs, 0, 0, 0)), 0x80010216u);
    clear_set(rs);
    kt::poke64(tv, 0);
    // One microsecond is rounded up rather than down to no wait: the call must last at least 1 ms.
    kt::poke64(tv + 8, 1);
    const auto t0 = steady_clock::now();
    EXPECT_EQ(net(sys_net_bnet_select, 1024, rs, 0, 0, tv), 0);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(1));
}

// ---- addresses and names -------------------------------------------------------

void put_text(uint32_t ea, const std::string& s) { kt::poke_bytes(ea, s.c_str(), s.size() + 1); }

TEST_F(SysNet, AddressTextsParseAsTheHostsParserDoes) {
    for (const char* text : {"10.0.0.1", "127.0.0.1", "255.255.255.255", "10.1", "1.2.3.256", "a.b.c.d", "", " 1.2.3.4"}) {
        put_text(TEXT, text);
        in_addr host;
        const bool ok = inet_pton(AF_INET, text, &host) == 1;
        EXPECT_EQ((uint32_t)net(sys_net_bnet_inet_addr, TEXT), ok ? ntohl(host.s_addr) : 0xFFFFFFFFu) << text;
        kt::poke32(BUF, 0xDEADBEEF);
        EXPECT_EQ(net(sys_net_bnet_inet_aton, TEXT, BUF), ok ? 1 : 0) << text;
        EXPECT_EQ(net(sys_net_bnet_inet_pton, 2, TEXT, BUF + 4), ok ? 1 : 0) << text;
        if (ok) {
            EXPECT_EQ(kt::peek_bytes(BUF, 4), std::string((const char*)&host, 4));
            EXPECT_EQ(kt::peek_bytes(BUF + 4, 4), std::string((const char*)&host, 4));
        }
    }
    put_text(TEXT, "10.0.0.1");
    EXPECT_EQ((uint32_t)net(sys_net_bnet_inet_addr, TEXT), 0x0A000001u);
    EXPECT_EQ((uint32_t)net(sys_net_bnet_inet_addr, 0), 0xFFFFFFFFu);
    // An unsupported family and a null text answer -1 and set the error word, unlike a text that
    // does not parse, which answers 0.
    EXPECT_EQ(net(sys_net_bnet_inet_pton, 10, TEXT, BUF), -1);
    EXPECT_EQ(error_word(), 47u);
    EXPECT_EQ(net(sys_net_bnet_inet_pton, 2, 0, BUF), -1);
    EXPECT_EQ(error_word(), 14u);
    // The parts are read from the highest byte down: 0xC0 is 192, 0xA8 is 168, 0x0A is 10 and 0x01
    // is 1.
    const uint32_t ntoa = (uint32_t)net(sys_net_bnet_inet_ntoa, 0xC0A80A01);
    ASSERT_NE(ntoa, 0u);
    EXPECT_EQ(kt::peek_bytes(ntoa, 12), std::string("192.168.10.1", 12));
    EXPECT_EQ(kt::peek8(ntoa + 12), 0u);
}

// Names resolve through a stand-in here: only "localhost" is asked of the
// host, so no lookup leaves the machine.
int local_only(void*, const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
    if (strcmp(host, "localhost") != 0) return EAI_NONAME;
    return getaddrinfo(host, service, hints, out);
}
// The list comes from the host's getaddrinfo, so freeaddrinfo must release it.
void local_release(void*, addrinfo* list) { freeaddrinfo(list); }
const net_resolver k_local = {nullptr, local_only, local_release};

TEST_F(SysNet, GetHostByNameFillsTheHostEntry) {
    net_resolver_set(&k_local);
    put_text(TEXT, "localhost");
    kt::StdCapture out(1);
    const uint32_t b = (uint32_t)net(sys_net_bnet_gethostbyname, TEXT);
    ASSERT_NE(b, 0u);
    // One guest block holds the entry and all it points to: the empty alias list at 32, the
    // address list at 40 with its closing zero at 44, the address bytes at 48 and the name at 64.
    // The words at 8 and 12 are the family, 2, and the address length, 4.
    EXPECT_EQ(kt::peek32(b + 0), b + 64);
    EXPECT_EQ(kt::peek32(b + 4), b + 32);
    EXPECT_EQ(kt::peek32(b + 32), 0u);
    EXPECT_EQ(kt::peek32(b + 8), 2u);
    EXPECT_EQ(kt::peek32(b + 12), 4u);
    EXPECT_EQ(kt::peek32(b + 16), b + 40);
    EXPECT_EQ(kt::peek32(b + 40), b + 48);
    EXPECT_EQ(kt::peek32(b + 44), 0u);
    EXPECT_EQ(kt::peek_bytes(b + 48, 4), std::string("\x7F\0\0\x01", 4));
    EXPECT_EQ(kt::peek_bytes(b + 64, 10), std::string("localhost", 10));
    put_text(TEXT, "nothing.invalid");
    EXPECT_EQ(net(sys_net_bnet_gethostbyname, TEXT), 0);
    // A null name fails without printing, so three lookups leave two lines.
    EXPECT_EQ(net(sys_net_bnet_gethostbyname, 0), 0);
    EXPECT_EQ(out.take(), "[sys_net] gethostbyname('localhost') -> 127.0.0.1\n"
                          "[sys_net] gethostbyname('nothing.invalid') failed\n");
    ppu_context ctx{};
    ps3_hle_find(ps3_compute_nid("_sys_net_h_errno_loc")).ctx->fn(&ctx);
    ASSERT_NE(ctx.gpr[3], 0u);
    EXPECT_EQ(kt::peek32((uint32_t)ctx.gpr[3]), 1u);
    net_resolver_set(nullptr);
}

}  // namespace
