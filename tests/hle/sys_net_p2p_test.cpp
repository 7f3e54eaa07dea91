// The platform's peer-to-peer datagram sockets through the relay client,
// against the project's relay server: two processes, each a player with a
// P2P socket; the first bound becomes the relay client's sender, and a
// datagram to a peer that answers nothing directly reaches the other
// process through the relay, with the peer's address as its source.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kit.h"
#include "psnr_relay.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/net/sys_net.h"
#include "waits.h"

namespace {

using namespace std::chrono;

const char* const COMM = "KESTRUNE1_00";
constexpr uint32_t BUF = 0x01000000, REC = 0x01010000, LEN = 0x01010100, OPT = 0x01010200;

uint32_t s_bump = 0x02000000;
uint32_t test_alloc(uint32_t size, uint32_t align) {
    s_bump = (s_bump + align - 1) & ~(align - 1);
    uint32_t ea = s_bump;
    s_bump += (size + 15) & ~15u;
    return ea;
}

int64_t net(ps3_hle_fn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
            uint64_t f = 0) {
    return (int64_t)fn(a, b, c, d, e, f, 0, 0);
}

// A loopback UDP port nothing listens on.
uint16_t dead_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr*)&a, &l);
    close(fd);
    return ntohs(a.sin_port);
}

void put_record(uint32_t ea, const uint8_t ip[4], uint16_t port, uint16_t vport) {
    uint8_t r[16] = {16, 2, (uint8_t)(port >> 8), (uint8_t)port, ip[0], ip[1], ip[2], ip[3], (uint8_t)(vport >> 8),
                     (uint8_t)vport};
    kt::poke_bytes(ea, r, sizeof r);
}

const uint8_t k_loopback[4] = {127, 0, 0, 1};

struct child {
    pid_t pid = -1;
    int out = -1;    // its standard output
    int stop = -1;   // closed to end it
};

child start(const std::function<void(int stop)>& fn) {
    int o[2], s[2];
    child c;
    if (pipe(o) != 0 || pipe(s) != 0) return c;
    fflush(stdout);
    c.pid = fork();
    if (c.pid == 0) {
        dup2(o[1], 1);
        close(o[0]), close(o[1]), close(s[1]);
        fcntl(s[0], F_SETFL, O_NONBLOCK);
        kt::guest_memory_init();
        ps3_net_host_register(test_alloc);
        fn(s[0]);
        fflush(stdout);
        _exit(0);
    }
    close(o[1]), close(s[0]);
    c.out = o[0];
    c.stop = s[1];
    fcntl(c.out, F_SETFL, O_NONBLOCK);
    return c;
}

// Whether the stop pipe was closed.
bool stopped(int stop) {
    char b;
    return read(stop, &b, 1) == 0;
}

bool read_until(int fd, std::string* text, const std::string& want, milliseconds timeout) {
    const auto t0 = steady_clock::now();
    char buf[4096];
    while (text->find(want) == std::string::npos) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k > 0) text->append(buf, (size_t)k);
        else if (steady_clock::now() - t0 > timeout) return false;
        else std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

std::string finish(child* c, std::string text) {
    close(c->stop);
    int status = 0;
    waitpid(c->pid, &status, 0);
    fcntl(c->out, F_SETFL, 0);
    char buf[4096];
    for (ssize_t k; (k = read(c->out, buf, sizeof buf)) > 0;) text.append(buf, (size_t)k);
    close(c->out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return text;
}

void online(const kt::RelayServer& relay, const char* who) {
    setenv("PS3_NET_ONLINE", "1", 1);
    setenv("PSNR_SERVER", relay.address().c_str(), 1);
    setenv("PS3_NP_ONLINE_ID", who, 1);
}

TEST(SysNetP2p, DatagramToARelayOnlyPeerReachesItThroughTheRelay) {
    kt::RelayServer relay;
    const uint16_t dead_a = dead_port(), dead_b = dead_port(), bob_port = dead_port();
    // Alice (user 1) takes a free P2P port rather than the default, so suites
    // running side by side do not share one. Bob is known only at a port that
    // never answers, so her datagrams fall back to the relay.
    const uint16_t alice_port = dead_port();
    child alice = start([&](int stop) {
        online(relay, "alice");
        setenv("PS3_NET_P2P_PORT", std::to_string(alice_port).c_str(), 1);
        if (np_psnr_connect(COMM) != 0) return;
        const int64_t s = net(sys_net_bnet_socket, 2, 6, 0);
        put_record(REC, k_loopback, 5000, 3);
        printf("bind %lld\n", (long long)net(sys_net_bnet_bind, s, REC));
        const int64_t second = net(sys_net_bnet_socket, 2, 6, 0);
        put_record(REC, k_loopback, 5001, 4);
        printf("second bind 0x%08X\n", (uint32_t)net(sys_net_bnet_bind, second, REC));
        np_psnr_punch(2, k_loopback, dead_b);
        printf("ready\n");
        fflush(stdout);
        kt::poke_bytes(BUF, "hello bob", 9);
        // Sends until the test is done with her, however slowly the peers start.
        while (!stopped(stop)) {
            np_psnr_pump();
            while (net(sys_net_bnet_recvfrom, s, BUF + 64, 256, 0x80, REC + 32, LEN) > 0) {}
            put_record(REC, k_loopback, dead_b, 0);
            net(sys_net_bnet_sendto, s, BUF, 9, 0, REC);
            fflush(stdout);
            std::this_thread::sleep_for(milliseconds(50));  // the pace of the game's sends
        }
    });
    std::string a_text;
    ASSERT_TRUE(read_until(alice.out, &a_text, "ready\n", kt::k_hang_cap)) << a_text;
    child bob = start([&](int stop) {
        online(relay, "bob");
        setenv("PS3_NET_P2P_PORT", std::to_string(bob_port).c_str(), 1);
        if (np_psnr_connect(COMM) != 0) return;
        const int64_t s = net(sys_net_bnet_socket, 2, 6, 0);
        put_record(REC, k_loopback, 6000, 9);
        net(sys_net_bnet_bind, s, REC);
        np_psnr_punch(1, k_loopback, dead_a);
        kt::poke32(OPT, 100);  // 100 ms receive limit: the loop pumps between receives
        net(sys_net_bnet_setsockopt, s, 0xFFFF, 0x1006, OPT, 4);
        while (!stopped(stop)) {
            np_psnr_pump();
            const int64_t n = net(sys_net_bnet_recvfrom, s, BUF, 256, 0, REC + 32, LEN);
            if (n > 0) {
                char ip[16];
                inet_ntop(AF_INET, kt::peek_bytes(REC + 36, 4).data(), ip, sizeof ip);
                printf("got %s from %s:%u vport %u\n", kt::peek_bytes(BUF, (size_t)n).c_str(), ip,
                       kt::peek16(REC + 34), kt::peek16(REC + 40));
                fflush(stdout);
                return;
            }
        }
    });
    std::string b_text;
    const std::string got = "got hello bob from 127.0.0.1:" + std::to_string(dead_a) + " vport 9\n";
    EXPECT_TRUE(read_until(bob.out, &b_text, got, kt::k_hang_cap)) << b_text;
    b_text = finish(&bob, b_text);
    a_text = finish(&alice, a_text);
    EXPECT_NE(a_text.find("[sys_net] bind(1, 0.0.0.0:" + std::to_string(alice_port) + ", p2p)\n"), std::string::npos) << a_text;
    EXPECT_NE(a_text.find("bind 0\n"), std::string::npos) << a_text;
    EXPECT_NE(a_text.find("second bind 0x80010230\n"), std::string::npos) << "the port is the first's" << a_text;
    EXPECT_NE(a_text.find("[psnr] P2P socket seen at 127.0.0.1:" + std::to_string(alice_port) + "\n"), std::string::npos)
        << "the relay saw the probes from the P2P port\n"
        << a_text;
    EXPECT_NE(a_text.find("[psnr] nothing direct from 127.0.0.1:" + std::to_string(dead_b) +
                          "; its datagrams go through the relay\n"),
              std::string::npos)
        << a_text;
}

}  // namespace
