// The psnr client against the project's relay server, run as a process of
// its own: ids, frame limits, framing across and within reads, the welcome's
// forms, refusal, keep-alive, stream legs, the UDP packet helpers, and the
// bounds that keep a bad server from holding a guest thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "psnr_relay.h"
#include "runtime/hle/net/psnr_client.h"
#include "waits.h"

namespace {

using namespace std::chrono;

psnr_client* join(const kt::RelayServer& r, const char* who = "alice", uint32_t* user = nullptr,
                  uint8_t* ip = nullptr) {
    return psnr_connect("127.0.0.1", r.port(), "KESTRUNE1_00", who, 3658, user, ip);
}

// A stream socket bound to a free loopback port, its address in *sa; -1
// when none could be had.
int loopback_socket(sockaddr_in* sa) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    *sa = {};
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *sa;
    if (fd < 0 || bind(fd, (sockaddr*)sa, sizeof *sa) != 0 || getsockname(fd, (sockaddr*)sa, &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Polls until a message arrives (or only a hang would take longer).
bool next(psnr_client* c, psnr_msg* m) {
    return kt::eventually([&] { return psnr_poll(c, m) == 1; });
}

std::string body(const psnr_msg& m) { return std::string((const char*)m.data, m.len); }

uint32_t control(psnr_client* c, std::string bytes) { return psnr_send(c, kt::RELAY_CONTROL, bytes.data(), (uint32_t)bytes.size()); }

// Drops the control request's own reply (0xFE).
void settle(psnr_client* c, uint32_t id) {
    psnr_msg m = {};
    ASSERT_TRUE(next(c, &m));
    EXPECT_EQ(m.type, 0xFE);
    EXPECT_EQ(m.id, id);
    psnr_msg_free(&m);
}

struct fake_clock {
    std::atomic<uint64_t> ms{1000000};
    std::atomic<uint64_t> s{1000};
    psnr_clock rec = {this, [](void* u) { return ((fake_clock*)u)->ms.load(); },
                      [](void* u) { return ((fake_clock*)u)->s.load(); }};
};

// A connection to a relay of the tool's defaults.
class PsnrConnected : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(c = join(relay), nullptr); }
    void TearDown() override { psnr_close(c); }
    kt::RelayServer relay;
    psnr_client* c = nullptr;
};

TEST_F(PsnrConnected, RequestIdsStartAtOneAndSkipZero) {
    // The hello took id 1.
    EXPECT_EQ(psnr_send(c, 16, "a", 1), 2u);
    const struct {
        uint32_t last, next;
    } cases[] = {{0xFFFFFFFEu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}, {0, 1}, {41, 42}};
    for (const auto& k : cases) {
        psnr_set_last_id(c, k.last);
        EXPECT_EQ(psnr_send(c, 16, "a", 1), k.next) << k.last;
    }
    // Every reply echoes its request's id.
    std::vector<uint32_t> ids;
    psnr_msg m = {};
    while (ids.size() < 5 && next(c, &m)) {
        ids.push_back(m.id);
        psnr_msg_free(&m);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 0xFFFFFFFFu, 1, 1, 42}));
}

TEST_F(PsnrConnected, LargestPayloadGoesAndOneMoreIsRefusedUnsent) {
    std::string big(PSNR_MAX_PAYLOAD + 1, 'q');
    EXPECT_EQ(psnr_send(c, 2, big.data(), PSNR_MAX_PAYLOAD + 1), 0u);
    EXPECT_FALSE(psnr_dead(c));
    psnr_msg m = {};
    // The relay answers a keep-alive with its payload.
    ASSERT_EQ(psnr_call(c, 2, big.data(), PSNR_MAX_PAYLOAD, &m, 5000), 1);
    // The refused frame drew no id and put nothing on the wire: the reply
    // to id 2 is the first thing back, whole.
    EXPECT_EQ(m.id, 2u);
    EXPECT_EQ(m.type, 0x82);
    EXPECT_EQ(m.len, PSNR_MAX_PAYLOAD);
    EXPECT_EQ(body(m), big.substr(0, PSNR_MAX_PAYLOAD));
    psnr_msg_free(&m);
    EXPECT_EQ(psnr_poll(c, &m), 0);
}

TEST_F(PsnrConnected, TwoRepliesAndAPushInOneReadStayInOrder) {
    settle(c, control(c, std::string(1, kt::RELAY_MERGE)));
    const uint32_t first = psnr_send(c, 2, "one", 3);
    psnr_msg m = {};
    ASSERT_EQ(psnr_call(c, 2, "two", 3, &m, 5000), 1);
    EXPECT_EQ(m.type, 0x82);
    EXPECT_EQ(body(m), "two");
    psnr_msg_free(&m);
    ASSERT_EQ(psnr_take(c, &m), 1);
    EXPECT_EQ(m.id, first);
    EXPECT_EQ(body(m), "one");
    psnr_msg_free(&m);
    ASSERT_EQ(psnr_take(c, &m), 1);
    EXPECT_EQ(m.type, 0xAF);
    EXPECT_EQ(m.id, 0u);
    EXPECT_EQ(body(m), "merged");
    psnr_msg_free(&m);
    EXPECT_EQ(psnr_take(c, &m), 0);
}

TEST_F(PsnrConnected, SplitFrameIsDeliveredOnceWhole) {
    settle(c, control(c, std::string(1, kt::RELAY_SPLIT)));
    const uint32_t id = psnr_send(c, 2, "payload-after-header", 20);
    psnr_msg m = {};
    ASSERT_TRUE(next(c, &m));
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(body(m), "payload-after-header");
    psnr_msg_free(&m);
    EXPECT_EQ(psnr_poll(c, &m), 0);
}

TEST_F(PsnrConnected, LengthBelowFourGivesAFrameWithoutId) {
    control(c, std::string("\x08\x55\x00\x00\x56\x00\x01z", 8));
    psnr_msg m = {};
    ASSERT_TRUE(next(c, &m));
    EXPECT_EQ(m.type, 0x55);
    EXPECT_EQ(m.id, 0u);
    EXPECT_EQ(m.len, 0u);
    EXPECT_NE(m.data, nullptr);
    psnr_msg_free(&m);
    ASSERT_TRUE(next(c, &m));
    EXPECT_EQ(m.type, 0x56);
    EXPECT_EQ(m.id, 0u);
    EXPECT_EQ(body(m), "z");
    psnr_msg_free(&m);
}

TEST(PsnrClient, WelcomeFieldsAreTakenByLength) {
    const struct {
        const char* len;
        bool key, relay;
    } cases[] = {{"8", false, false}, {"12", true, false}, {"13", true, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.len);
        kt::RelayServer relay({"--welcome-len", k.len});
        uint32_t user = 0;
        uint8_t ip[4] = {};
        psnr_client* c = join(relay, "alice", &user, ip);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(user, 1u);
        EXPECT_EQ(std::string((char*)ip, 4), std::string("\x7F\0\0\x01", 4));
        uint8_t probe[17];
        psnr_probe_packet(c, probe);
        uint32_t key;
        memcpy(&key, probe + 9, 4);
        EXPECT_EQ(key != 0, k.key);
        EXPECT_EQ(psnr_relay_available(c), k.relay ? 1 : 0);
        psnr_close(c);
    }
}

TEST(PsnrClient, TakenOnlineIdIsRefusedWithCodeEight) {
    kt::RelayServer relay;
    uint32_t first = 0, third = 0;
    psnr_client* a = join(relay, "alice", &first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(psnr_connect_error(), 0u);
    EXPECT_EQ(join(relay, "alice"), nullptr);
    EXPECT_EQ(psnr_connect_error(), 8u);
    psnr_client* b = join(relay, "bob", &third);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(psnr_connect_error(), 0u);
    EXPECT_EQ(first, 1u);
    EXPECT_GT(third, first);
    psnr_close(a);
    psnr_close(b);
}

TEST(PsnrClient, KeepAliveOnlyAfterTwentyIdleSeconds) {
    fake_clock clock;
    psnr_set_clock(&clock.rec);
    kt::RelayServer relay;
    psnr_client* c = join(relay);
    ASSERT_NE(c, nullptr);
    // The relay answers a keep-alive (2) with 0x82: waited for as long as a
    // hang allows where one is due, for a short look where none is.
    auto keepalive_seen = [&](milliseconds look) {
        psnr_msg m = {};
        bool seen = false;
        kt::eventually([&] {
            while (psnr_poll(c, &m) == 1) {
                seen |= m.type == 0x82;
                psnr_msg_free(&m);
            }
            return seen;
        }, look);
        return seen;
    };
    const milliseconds brief(300);
    clock.s = 1019;
    EXPECT_FALSE(keepalive_seen(brief));
    psnr_send(c, 16, "x", 1);  // sent at 1019
    clock.s = 1038;
    EXPECT_FALSE(keepalive_seen(brief));
    clock.s = 1039;
    EXPECT_TRUE(keepalive_seen(kt::k_hang_cap));
    EXPECT_FALSE(keepalive_seen(brief)) << "one keep-alive, then idle again";
    psnr_close(c);
    psnr_set_clock(nullptr);
}

TEST(PsnrClient, StreamLegsAreSplicedAfterTheServersAnswer) {
    kt::RelayServer relay({"--leg-extra", "20"});
    uint32_t ua = 0, ub = 0;
    psnr_client* a = join(relay, "alice", &ua);
    psnr_client* b = join(relay, "bob", &ub);
    ASSERT_TRUE(a && b);
    int fa = -2;
    std::thread opener([&] { fa = psnr_stream_connect(a, ub, 3658, 5000); });
    psnr_msg m = {};
    ASSERT_TRUE(next(b, &m));
    ASSERT_EQ(m.type, PSNR_PUSH_STREAM);
    ASSERT_GE(m.len, 10u);
    uint32_t token = (uint32_t)m.data[0] << 24 | m.data[1] << 16 | m.data[2] << 8 | m.data[3];
    uint32_t from = (uint32_t)m.data[4] << 24 | m.data[5] << 16 | m.data[6] << 8 | m.data[7];
    EXPECT_EQ(from, ua);
    psnr_msg_free(&m);
    int fb = psnr_stream_accept(b, token, 5000);
    opener.join();
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    // The 20 bytes after 0x96 were discarded: what arrives next is the peer's.
    ASSERT_EQ(write(fa, "ping", 4), 4);
    char got[8] = {};
    ASSERT_EQ(read(fb, got, 4), 4);
    EXPECT_STREQ(got, "ping");
    close(fa);
    close(fb);
    // Any other answer (the relay refuses a leg to a user it does not know).
    EXPECT_EQ(psnr_stream_connect(a, 999, 3658, 5000), -1);
    EXPECT_EQ(psnr_stream_accept(b, 0xDEAD, 5000), -1);
    psnr_close(a);
    psnr_close(b);
}

TEST(PsnrClient, UnreachableServerCostsOnlyTheHelloTimeout) {
    kt::RelayServer relay({"--never-accept"});
    auto t0 = steady_clock::now();
    EXPECT_EQ(join(relay), nullptr);
    // One deadline for the connect and the hello: not one after the other
    // (a loaded machine may add to the timeout, never another whole one).
    EXPECT_LT(steady_clock::now() - t0, milliseconds(2 * PSNR_HELLO_TIMEOUT_MS));
}

TEST(PsnrClient, UnansweredHelloTimesOut) {
    kt::RelayServer relay({"--no-welcome"});
    auto t0 = steady_clock::now();
    EXPECT_EQ(join(relay), nullptr);
    EXPECT_EQ(psnr_connect_error(), 0u);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(2 * PSNR_HELLO_TIMEOUT_MS));
}

TEST(PsnrClient, WelcomeWithinTheTimeoutConnects) {
    kt::RelayServer relay({"--welcome-delay", "1500"});
    uint32_t user = 0;
    psnr_client* c = join(relay, "alice", &user);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(user, 1u);
    psnr_close(c);
}

TEST(PsnrClient, RefusedHelloLeavesItsCodeUntilTheNextAttempt) {
    kt::RelayServer relay({"--welcome-error", "5"});
    EXPECT_EQ(join(relay), nullptr);
    EXPECT_EQ(psnr_connect_error(), 5u);
    // A port nobody listens on: refused before any hello.
    sockaddr_in sa = {};
    const int fd = loopback_socket(&sa);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(psnr_connect("127.0.0.1", ntohs(sa.sin_port), "KESTRUNE1_00", "alice", 3658, nullptr, nullptr), nullptr);
    EXPECT_EQ(psnr_connect_error(), 0u) << "the refused hello was the earlier attempt's";
}

TEST_F(PsnrConnected, ServerThatStopsReadingFailsASendInTime) {
    settle(c, control(c, std::string(1, kt::RELAY_STOP_READING)));
    std::string chunk(PSNR_MAX_PAYLOAD, 's');
    auto t0 = steady_clock::now();
    int sent = 0;
    while (psnr_send(c, 16, chunk.data(), PSNR_MAX_PAYLOAD) && sent < 10000) sent++;
    EXPECT_LT(sent, 10000);
    EXPECT_TRUE(psnr_dead(c));
    EXPECT_GE(steady_clock::now() - t0, milliseconds(PSNR_SEND_STALL_MS - 100)) << "not before the stall";
    psnr_msg m = {};
    while (psnr_poll(c, &m) == 1) psnr_msg_free(&m);
    EXPECT_EQ(psnr_poll(c, &m), -1);
}

TEST_F(PsnrConnected, FloodingServerIsReadInBoundedTurns) {
    control(c, std::string(1, kt::RELAY_FLOOD));
    uint64_t bytes = 0;
    EXPECT_TRUE(kt::eventually([&] {
        psnr_msg m = {};
        uint64_t got = 0;
        for (int r = psnr_poll(c, &m); r == 1; r = psnr_take(c, &m)) {
            got += m.len + 3;
            psnr_msg_free(&m);
        }
        EXPECT_LE(got, PSNR_READ_BUDGET + 0x10000u) << "one read budget and the partial frame before it";
        bytes += got;
        return bytes > 8 * PSNR_READ_BUDGET;
    }));
    EXPECT_LE(psnr_rx_capacity(c), 0x30000u);
    EXPECT_FALSE(psnr_dead(c));
}

// A leg's server that answers with a header and then less than it
// announced, or nothing at all: the leg gives up at its timeout.
TEST(PsnrClient, LegWithAStalledAnswerFailsAtItsTimeout) {
    sockaddr_in sa = {};
    const int lfd = loopback_socket(&sa);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    const std::string answers[] = {std::string("\x96\x00\x14", 3) + "only-ten-b", ""};
    for (const std::string& answer : answers) {
        // The server holds the leg open until the client has given up: only
        // its timeout can end the wait.
        std::atomic<bool> gave_up{false};
        std::thread server([&] {
            int fd = accept(lfd, nullptr, nullptr);
            char buf[64];
            (void)!read(fd, buf, sizeof buf);
            if (!answer.empty()) (void)!write(fd, answer.data(), answer.size());
            kt::eventually([&] { return gave_up.load(); });
            close(fd);
        });
        psnr_leg_from from = {7, 9, {127, 0, 0, 1}, ntohs(sa.sin_port)};
        auto t0 = steady_clock::now();
        EXPECT_EQ(psnr_stream_accept_from(&from, 1, 300), -1);
        EXPECT_GE(steady_clock::now() - t0, milliseconds(250)) << "at its timeout, not at once";
        gave_up = true;
        server.join();
    }
    close(lfd);
}

TEST(PsnrClient, ControlPacketShapes) {
    const struct {
        std::string d;
        int control, probe_reply, relay;
    } cases[] = {
        {"PSNR", 0, 0, 0},
        {std::string("PSNR\x02", 5), 1, 0, 0},
        {std::string("PSNR\x81\x01\x02\x03\x04\x0E", 10), 1, 0, 0},
        {std::string("PSNR\x81\x01\x02\x03\x04\x0E\x4A", 11), 1, 1, 0},
        {std::string("PSNR\x03\x00\x00\x00\x05", 9), 1, 0, 1},
        {std::string("PSNR\x03\x00\x00\x00", 8), 1, 0, 0},
        {std::string("XSNR\x03\x00\x00\x00\x05", 9), 0, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.d.size());
        EXPECT_EQ(psnr_is_control(k.d.data(), (uint32_t)k.d.size()), k.control);
        uint8_t ip[4] = {};
        uint16_t port = 0;
        EXPECT_EQ(psnr_probe_reply(k.d.data(), (uint32_t)k.d.size(), ip, &port), k.probe_reply);
        if (k.probe_reply) {
            EXPECT_EQ(ip[3], 4);
            EXPECT_EQ(port, 0x0E4A);
        }
        uint32_t from = 0, n = 99;
        const uint8_t* inner = nullptr;
        EXPECT_EQ(psnr_relay_unwrap(k.d.data(), (uint32_t)k.d.size(), &from, &inner, &n), k.relay);
        if (k.relay) {
            EXPECT_EQ(from, 5u);
            EXPECT_EQ(n, 0u);
        }
    }
}

TEST(PsnrClient, RelayWrapNeedsSeventeenBytesMore) {
    kt::RelayServer relay;
    uint32_t user = 0;
    psnr_client* c = join(relay, "alice", &user);
    ASSERT_NE(c, nullptr);
    uint8_t out[64];
    EXPECT_EQ(psnr_relay_wrap(c, 9, "data", 4, out, 4 + 16), 0u);
    ASSERT_EQ(psnr_relay_wrap(c, 9, "data", 4, out, 4 + 17), 21u);
    EXPECT_EQ(std::string((char*)out, 5), std::string("PSNR\x03", 5));
    EXPECT_EQ(out[8], user);
    EXPECT_EQ(out[16], 9);
    EXPECT_EQ(std::string((char*)out + 17, 4), "data");
    uint8_t punch[9];
    psnr_punch_packet(c, punch);
    EXPECT_EQ(std::string((char*)punch, 5), std::string("PSNR\x02", 5));
    EXPECT_EQ(punch[8], user);
    psnr_close(c);
}

}  // namespace
