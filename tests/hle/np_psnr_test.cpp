// The presence on the relay, against the project's relay server: the online
// id, the one connection of a run and its lines, pending requests and their
// loss, punching and relay fallback, the datagram filter, relayed streams,
// and the pump and requests on two threads. The presence keeps its state
// for the process, so a table of runs takes one child process per row.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "psnr_relay.h"
#include "runtime/hle/net/np_psnr.h"
#include "waits.h"

namespace {

using namespace std::chrono;

// Runs the process-wide presence against a relay server started by the test, and checks what it
// prints, returns and sends. The usual path is to set the switches, connect, issue requests or
// punches, then pump until replies, pushes, a loss or the relay fallback show up. Bare clients and
// UDP sockets play the other player, and a recording sender and a fake clock stand in for network
// and time where exact counts matter. Hooks are plain function pointers, so they report through
// static or file-level variables. Cases that need untouched process state run in a forked child,
// whose printed text is the result.
const char* const COMM = "KESTRUNE1_00";

// Runs fn in a child process and returns what it printed.
std::string in_child(const std::function<void()>& fn) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    // Text still in the buffer would be copied by fork and flushed a second time by the child,
    // into the captured output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        fn();
        // _exit skips the exit handlers inherited from the test program, and with them the
        // flushing of stdio, so the flush must be done by hand.
        fflush(stdout);
        _exit(0);
    }
    // The parent has to give up its own write end, or the read below would never see end of file.
    close(out[1]);
    std::string text;
    char buf[512];
    // The pipe is drained before waitpid; a child blocked on a full pipe would otherwise never
    // exit.
    for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)k);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash or a non-zero exit fails here, with whatever the child had printed so far.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return text;
}

void online(const std::string& server) {
    kt::set_switch("PS3_NET_ONLINE", "1");
    kt::set_switch("PSNR_SERVER", server.c_str());
}

// Each test is a run of its own: the connection, its one attempt and the
// hooks end with it.
class NpPsnr : public ::testing::Test {
protected:
    void TearDown() override { np_psnr_forget(); }
};

// The line a successful connect prints. The relay numbers its users from 1 in order of connecting,
// so the expected number depends on who connected first.
std::string connected_line(uint16_t port, const char* who, uint32_t user) {
    return "[psnr] connected to 127.0.0.1:" + std::to_string(port) + " as \"" + who + "\" (" + COMM + "), user " +
           std::to_string(user) + ", seen from 127.0.0.1, p2p port 3658\n";
}

struct fake_clock {
    std::atomic<uint64_t> ms{1000000};
    // The record keeps a pointer to its own object, so a fake_clock must not be copied or moved
    // once built. Milliseconds come from ms and stand still until a test changes them; the second
    // function gives the real time.
    psnr_clock rec = {this, [](void* u) { return ((fake_clock*)u)->ms.load(); },
                      [](void*) { return (uint64_t)time(nullptr); }};
};

// The P2P sender double: records each datagram and where it went.
struct sent {
    std::string data;
    uint8_t ip[4];
    uint16_t port;
};
std::mutex s_sent_lock;
std::vector<sent> s_sent;
void record_send(const void* d, uint32_t n, const uint8_t* ip, uint16_t port) {
    std::lock_guard<std::mutex> lk(s_sent_lock);
    // The bytes and the address are copied because the record is read long after the send has
    // returned.
    sent s = {std::string((const char*)d, n), {}, port};
    memcpy(s.ip, ip, 4);
    s_sent.push_back(s);
}
int sent_of_kind(uint8_t kind) {
    std::lock_guard<std::mutex> lk(s_sent_lock);
    int n = 0;
    // The kind is the fifth byte of a packet, so shorter datagrams are skipped; each match adds 1
    // to the count.
    for (const sent& s : s_sent) n += s.data.size() > 4 && (uint8_t)s.data[4] == kind;
    return n;
}

uint32_t control(std::string bytes) {
    // The first byte of the payload picks what the relay tool should do. No callback is given, yet
    // the request still takes a pending slot until it is answered.
    return np_psnr_request(kt::RELAY_CONTROL, bytes.data(), (uint32_t)bytes.size(), nullptr, nullptr);
}

std::string be32(uint32_t v) {
    // Most significant byte first: 0x01020304 becomes the bytes 1, 2, 3, 4.
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

TEST_F(NpPsnr, OnlineIdIsChosenOnceFromTheSettings) {
    const struct {
        // want goes into PS3_NP_ONLINE_ID and user into USER. Invalid characters are dropped, so
        // al.ice! gives alice, and 20 letters are cut to 16. The name a.b shrinks to two letters,
        // too short, so the user name is taken instead; an unusable user name such as 1x gives
        // PS3Player without a complaint.
        const char *want, *user;
        bool online;
        // identity is null when the run is offline and no valid ID was set, while online_id still
        // has the default name.
        const char *identity, *online_id, *lines;
    } cases[] = {
        {nullptr, nullptr, false, nullptr, "PS3Player", ""},
        {"9lives", nullptr, false, nullptr, "PS3Player",
         "[psnr] \"9lives\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n"},
        {"al.ice!", nullptr, false, "alice", "alice", "[psnr] player \"alice\" (offline)\n"},
        {"abcdefghijklmnopqrst", nullptr, true, "abcdefghijklmnop", "abcdefghijklmnop",
         "[psnr] player \"abcdefghijklmnop\"\n"},
        {"a.b", "carol", true, "carol", "carol",
         "[psnr] \"a.b\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n"
         "[psnr] player \"carol\"\n"},
        {nullptr, "1x", true, "PS3Player", "PS3Player", "[psnr] player \"PS3Player\"\n"},
        {nullptr, nullptr, true, "PS3Player", "PS3Player", "[psnr] player \"PS3Player\"\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.want ? k.want : "(unset)");
        std::string text = in_child([&] {
            if (k.want) setenv("PS3_NP_ONLINE_ID", k.want, 1);
            else unsetenv("PS3_NP_ONLINE_ID");
            if (k.user) setenv("USER", k.user, 1);
            else unsetenv("USER");
            if (k.online) online("127.0.0.1:1");
            const char* id = np_psnr_identity();
            std::string got = std::string(id ? id : "(null)") + "|" + np_psnr_online_id() + "|";
            // This second call must print nothing: the announcement would otherwise appear twice
            // in the child's text.
            np_psnr_identity();
            printf("%s", got.c_str());
        });
        EXPECT_EQ(text, std::string(k.lines) + (k.identity ? k.identity : "(null)") + "|" + k.online_id + "|");
    }
}

TEST_F(NpPsnr, ServerSettingNamesHostAndPort) {
    kt::RelayServer relay;
    const std::string p = std::to_string(relay.port());
    const struct {
        // Without a colon the port is 36100, and with a colon but no digits it is 0. The middle
        // row needs a machine where nothing listens on 36100.
        std::string server, line;
    } cases[] = {
        {"127.0.0.1:" + p, connected_line(relay.port(), "alice", 1)},
        {"127.0.0.1", "[psnr] could not reach 127.0.0.1:36100 -- NP stays offline\n"},
        {"127.0.0.1:", "[psnr] could not reach 127.0.0.1:0 -- NP stays offline\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.server);
        std::string text = in_child([&] {
            setenv("PS3_NP_ONLINE_ID", "alice", 1);
            online(k.server);
            // Choosing the ID first puts the player line ahead of the connection line.
            np_psnr_online_id();
            fflush(stdout);
            // The connect runs while the arguments are evaluated, so its own line is printed
            // before the result between bars.
            printf("|%d|", np_psnr_connect(COMM));
        });
        const std::string want_rc = k.line.find("connected") != std::string::npos ? "|0|" : "|-1|";
        EXPECT_EQ(text, "[psnr] player \"alice\"\n" + k.line + want_rc);
    }
}

TEST_F(NpPsnr, OneAttemptPerRunAndASecondIsSilent) {
    kt::RelayServer relay({"--welcome-error", "5"});
    kt::set_switch("PS3_NP_ONLINE_ID", "alice");
    online(relay.address());
    // The player line is printed here, before the capture starts, which leaves just the
    // connection's line to compare.
    np_psnr_online_id();
    kt::StdCapture out(1);
    EXPECT_EQ(np_psnr_connect(COMM), -1);
    EXPECT_EQ(np_psnr_connect(COMM), -1);
    EXPECT_EQ(out.take(), "[psnr] could not reach " + relay.address() + " -- NP stays offline\n")
        << "one line: the second call tried nothing";
    EXPECT_EQ(np_psnr_connected(), 0);
    // A request made while offline returns 0, the value that is never a valid request id.
    EXPECT_EQ(np_psnr_request(16, "x", 1, nullptr, nullptr), 0u);
}

TEST_F(NpPsnr, TakenOnlineIdNamesTheSetting) {
    kt::RelayServer relay;
    // This bare client holds the name alice on the relay, and must stay open until the presence
    // has tried to take it.
    psnr_client* first = psnr_connect("127.0.0.1", relay.port(), COMM, "alice", 3658, nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    kt::set_switch("PS3_NP_ONLINE_ID", "alice");
    online(relay.address());
    np_psnr_online_id();
    kt::StdCapture out(1);
    EXPECT_EQ(np_psnr_connect(COMM), -1);
    EXPECT_EQ(out.take(), "[psnr] " + relay.address() +
                              ": another player there is already \"alice\" -- pick another with PS3_NP_ONLINE_ID. "
                              "NP stays offline\n");
    psnr_close(first);
}

TEST_F(NpPsnr, RelayThatNeverAcceptsIsGivenUpInTime) {
    kt::RelayServer relay({"--never-accept"});
    online(relay.address());
    np_psnr_online_id();
    kt::StdCapture out(1);
    auto t0 = steady_clock::now();
    EXPECT_EQ(np_psnr_connect(COMM), -1);
    // The hello's timeout bounds the attempt (a loaded machine may add to
    // it, never another whole one).
    EXPECT_LT(steady_clock::now() - t0, milliseconds(2 * PSNR_HELLO_TIMEOUT_MS));
    EXPECT_EQ(out.take(), "[psnr] could not reach " + relay.address() + " -- NP stays offline\n");
}

TEST_F(NpPsnr, SixtyFifthPendingRequestIsRefused) {
    kt::RelayServer relay;
    online(relay.address());
    ASSERT_EQ(np_psnr_connect(COMM), 0);
    // No pump runs in this loop, so replies cannot free a slot and all 64 stay taken.
    for (int i = 0; i < 64; i++) ASSERT_NE(np_psnr_request(16, "x", 1, nullptr, nullptr), 0u) << i;
    EXPECT_EQ(np_psnr_request(16, "x", 1, nullptr, nullptr), 0u);
    // Replies free their slots, even without callbacks.
    EXPECT_TRUE(kt::eventually([] {
        // A reply frees its slot when the pump handles it, so pump and request are tried in turn
        // until one is accepted.
        np_psnr_pump();
        return np_psnr_request(16, "x", 1, nullptr, nullptr) != 0;
    }));
}

struct completion {
    int order;
    uint8_t type;
    uint32_t id, len;
};
std::vector<completion> s_done;
// The user pointer carries a small number rather than an address; it tells which request
// completed.
void note(void* user, const psnr_msg* m) { s_done.push_back({(int)(intptr_t)user, m->type, m->id, m->len}); }

TEST_F(NpPsnr, RepliesReachTheirCallbacksAndPushesTheHook) {
    kt::RelayServer relay;
    online(relay.address());
    ASSERT_EQ(np_psnr_connect(COMM), 0);
    s_done.clear();
    static std::vector<std::string> pushes;
    // A lambda converts to a function pointer only without captures, which is why pushes is
    // static.
    np_psnr_on_push([](const psnr_msg* m) { pushes.push_back(std::string((const char*)m->data, m->len)); });
    // Keep-alives, which the relay answers with their payload.
    const uint32_t a = np_psnr_request(2, "aa", 2, note, (void*)1);
    const uint32_t b = np_psnr_request(2, "bbb", 3, note, (void*)2);
    // The relay is told to push a message of type 0xA1 with the payload room. The length 2 is
    // given for the prefix, and the rest is appended as text.
    control(std::string("\x01\xA1", 2) + "room");
    ASSERT_TRUE(kt::eventually([] {
        np_psnr_pump();
        return s_done.size() == 2 && pushes.size() == 1;
    }));
    EXPECT_EQ(s_done[0].order, 1);
    EXPECT_EQ(s_done[0].id, a);
    // The reply's type is the request's with the top bit set: 2 becomes 0x82.
    EXPECT_EQ(s_done[0].type, 0x82);
    EXPECT_EQ(s_done[1].id, b);
    EXPECT_EQ(s_done[1].len, 3u);
    EXPECT_EQ(pushes[0], "room");
}

TEST_F(NpPsnr, LossCompletesOutstandingRequestsInSlotOrder) {
    kt::RelayServer relay;
    online(relay.address());
    ASSERT_EQ(np_psnr_connect(COMM), 0);
    control(std::string("\x02\x09", 2));  // the relay holds the next replies
    s_done.clear();
    // Numbered from 1 in the order of the slots they take, so the order of completion can be
    // checked after the loss.
    for (intptr_t i = 1; i <= 3; i++) ASSERT_NE(np_psnr_request(16, "x", 1, note, (void*)i), 0u);
    control(std::string(1, kt::RELAY_CLOSE));
    kt::StdCapture out(1);
    ASSERT_TRUE(kt::eventually([] {
        np_psnr_pump();
        return !np_psnr_connected();
    }));
    ASSERT_EQ(s_done.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s_done[i].order, i + 1);
        // A lost connection completes a request with type, id and length all 0, which is how a
        // callback tells it from a reply.
        EXPECT_EQ(s_done[i].type, 0);
        EXPECT_EQ(s_done[i].id, 0u);
        EXPECT_EQ(s_done[i].len, 0u);
    }
    EXPECT_EQ(out.take(), "[psnr] connection lost\n");
    EXPECT_EQ(np_psnr_request(16, "x", 1, note, nullptr), 0u);
    EXPECT_EQ(np_psnr_connect(COMM), -1) << "a lost connection is not re-opened";
}

// Relay fallback: a silent peer is relayed from the first pump 3001 ms
// after the first punch, only when the server offers relaying; a peer heard
// from directly within 3000 ms never is.
TEST_F(NpPsnr, DatagramsFallBackToTheRelayOnlyForSilentPeers) {
    const struct {
        bool offered;
        // The answer at 3000 tests the last moment that still counts as heard in time.
        int64_t answer_at;  // ms after the first punch; -1 silent
        bool relayed;
    } cases[] = {{true, -1, true}, {true, 3000, false}, {false, -1, false}};
    for (const auto& k : cases) {
        kt::RelayServer relay(k.offered ? std::vector<std::string>{} : std::vector<std::string>{"--no-relay"});
        std::string text = in_child([&] {
            static fake_clock clock;
            psnr_set_clock(&clock.rec);
            online(relay.address());
            // Returning early leaves the text without the expected lines, so the checks in the
            // parent fail and show it.
            if (np_psnr_connect(COMM) != 0) return;
            np_psnr_set_p2p_sender(record_send);
            uint8_t ip[4] = {10, 0, 0, 5};
            np_psnr_punch(7, ip, 4000);
            const uint64_t t0 = clock.ms;
            // Steps of 100 ms end at 3000, because the next one would pass 3001; the deciding pump
            // at 3001 comes after the loop.
            for (uint64_t t = 0; t <= 3001; t += 100) {
                clock.ms = t0 + (t == 3000 ? 3000 : t);
                if (k.answer_at >= 0 && (uint64_t)k.answer_at == t) {
                    uint8_t d[4] = {1, 2, 3, 4};
                    uint32_t n = 4;
                    uint16_t port = 4000;
                    uint8_t from[4] = {10, 0, 0, 5};
                    // An ordinary datagram is left for the game, result 0, but hearing it marks
                    // the peer as reachable.
                    if (np_psnr_p2p_filter(d, &n, from, &port) != 0) printf("direct datagram consumed\n");
                }
                // Route 0 means the datagram still goes out directly; exactly 3000 ms of silence
                // is not yet enough.
                if (t == 3000) printf("at 3000: %d\n", np_psnr_p2p_route("g", 1, ip, 4000));
                np_psnr_pump();
            }
            clock.ms = t0 + 3001;
            np_psnr_pump();
            // Much later the decision must still hold: a peer that answered once is not relayed
            // after 6000 more silent ms, and the punches stay at five.
            clock.ms = t0 + 9000;
            np_psnr_pump();
            printf("punches %d, route %d\n", sent_of_kind(PSNR_UDP_PUNCH), np_psnr_p2p_route("g", 1, ip, 4000));
            // Printed in a statement of its own, so that the relay packet sent by the route call
            // above is already counted.
            printf("relayed %d\n", sent_of_kind(PSNR_UDP_RELAY));
        });
        const std::string line = "[psnr] nothing direct from 10.0.0.5:4000; its datagrams go through the relay\n";
        EXPECT_NE(text.find("at 3000: 0\n"), std::string::npos) << text;
        EXPECT_EQ(text.find(line) != std::string::npos, k.relayed) << text;
        EXPECT_NE(text.find(k.relayed ? "punches 5, route 1\nrelayed 1\n" : "punches 5, route 0\nrelayed 0\n"),
                  std::string::npos)
            << text;
    }
}

// The server's address and port on the UDP side: the relay tool answers
// probes and forwards relay packets there.
struct udp_sock {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self = {};
    udp_sock() {
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0, so the system picks a free one; getsockname then stores the chosen
        // port in self.
        bind(fd, (sockaddr*)&self, sizeof self);
        socklen_t sl = sizeof self;
        getsockname(fd, (sockaddr*)&self, &sl);
        // A datagram that never comes makes recvfrom fail after two seconds instead of hanging the
        // test.
        timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~udp_sock() { close(fd); }
    void send_to(const std::string& d, const uint8_t* ip, uint16_t port) const {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        memcpy(&to.sin_addr, ip, 4);
        sendto(fd, d.data(), d.size(), 0, (sockaddr*)&to, sizeof to);
    }
    // A datagram and its source, as the socket layer hands it to the filter.
    bool recv_from(std::string* d, uint8_t ip[4], uint16_t* port) const {
        char buf[2048];
        sockaddr_in from = {};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
        if (n < 0) return false;
        d->assign(buf, (size_t)n);
        memcpy(ip, &from.sin_addr, 4);
        *port = ntohs(from.sin_port);
        return true;
    }
};
// The sender hook takes no user pointer, so it finds its socket here. The test must set this
// before installing the hook and remove the hook before the socket goes away.
udp_sock* s_p2p;
void send_on_p2p(const void* d, uint32_t n, const uint8_t* ip, uint16_t port) {
    s_p2p->send_to(std::string((const char*)d, n), ip, port);
}

int filter(std::string* d, uint8_t ip[4], uint16_t* port) {
    // The filter may change its data, length, address and port in place, so it works on a copy and
    // the shortened result is written back. 1 means consumed, 0 means meant for the game.
    std::vector<uint8_t> buf(d->begin(), d->end());
    uint32_t n = (uint32_t)buf.size();
    int r = np_psnr_p2p_filter(buf.data(), &n, ip, port);
    d->assign((const char*)buf.data(), n);
    return r;
}

TEST_F(NpPsnr, ProbesAndRelayPacketsAreTakenOnlyFromTheServer) {
    kt::RelayServer relay;
    udp_sock p2p;
    s_p2p = &p2p;
    online(relay.address());
    ASSERT_EQ(np_psnr_connect(COMM), 0);
    // bob, another player, whose relayed datagrams are to reach us.
    uint32_t bob_id = 0;
    psnr_client* bob = psnr_connect("127.0.0.1", relay.port(), COMM, "bob", 3658, &bob_id, nullptr);
    ASSERT_NE(bob, nullptr);
    udp_sock bob_udp;
    uint8_t probe[17], server_ip[4];
    uint16_t server_port;
    psnr_probe_packet(bob, probe);
    psnr_server_addr(bob, server_ip, &server_port);
    // bob sends a probe of his own before he relays anything.
    bob_udp.send_to(std::string((char*)probe, 17), server_ip, server_port);

    kt::StdCapture out(1);
    np_psnr_set_p2p_sender(send_on_p2p);
    np_psnr_pump();  // probes at once
    std::string d;
    uint8_t ip[4];
    uint16_t port;
    ASSERT_TRUE(p2p.recv_from(&d, ip, &port));
    ASSERT_EQ((uint8_t)d[4], PSNR_UDP_PROBE_REPLY);
    // A forged reply from elsewhere is consumed without effect.
    uint8_t elsewhere[4] = {127, 0, 0, 1};
    // Same address, different port: the filter has to compare both to recognise the server.
    uint16_t other_port = (uint16_t)(server_port + 1);
    std::string forged = d;
    EXPECT_EQ(filter(&forged, elsewhere, &other_port), 1);
    EXPECT_EQ(out.peek(), "");
    // Another copy, because filtering may rewrite d and the same reply is needed once more below.
    std::string again = d;
    EXPECT_EQ(filter(&d, ip, &port), 1);
    EXPECT_EQ(out.peek(), "[psnr] P2P socket seen at 127.0.0.1:" + std::to_string(ntohs(p2p.self.sin_port)) + "\n");
    EXPECT_EQ(filter(&again, ip, &port), 1) << "later replies are consumed silently";
    out.take();

    // bob relays a datagram to us; the server forwards it to our probed address.
    uint8_t us_ip[4] = {127, 0, 0, 1};
    auto relay_from_bob = [&](const std::string& data) {
        uint8_t wrapped[64];
        // User 1 is the presence, which connected before bob.
        uint32_t n = psnr_relay_wrap(bob, 1, data.data(), (uint32_t)data.size(), wrapped, sizeof wrapped);
        bob_udp.send_to(std::string((char*)wrapped, n), server_ip, server_port);
        std::string got;
        EXPECT_TRUE(p2p.recv_from(&got, ip, &port));
        return got;
    };
    std::string unknown = relay_from_bob("early");
    EXPECT_EQ(filter(&unknown, ip, &port), 1) << "bob is no peer yet";
    uint8_t bob_p2p[4] = {10, 1, 2, 3};
    np_psnr_punch(bob_id, bob_p2p, 5000);
    std::string pkt = relay_from_bob("hello");
    std::string spoofed = pkt;
    uint16_t spoof_port = 5000;
    EXPECT_EQ(filter(&spoofed, us_ip, &spoof_port), 1) << "a relay packet from a host that is not the server";
    // The wrapping is gone, and the server's address and port have been replaced by bob's.
    ASSERT_EQ(filter(&pkt, ip, &port), 0);
    EXPECT_EQ(pkt, "hello");
    EXPECT_EQ(std::string((char*)ip, 4), std::string((char*)bob_p2p, 4));
    EXPECT_EQ(port, 5000);
    psnr_close(bob);
    np_psnr_set_p2p_sender(nullptr);
}

// The presence online as user 1, and bob, another player on the relay, as
// a bare client; null when either could not connect.
psnr_client* connect_with_bob(const kt::RelayServer& relay, uint32_t* bob_id) {
    online(relay.address());
    // The presence must connect before bob to become user 1, the number the tests send to.
    if (np_psnr_connect(COMM) != 0) return nullptr;
    return psnr_connect("127.0.0.1", relay.port(), COMM, "bob", 3658, bob_id, nullptr);
}

TEST_F(NpPsnr, RelayOnlyPeerGetsItsStreamThroughTheRelay) {
    kt::RelayServer relay;
    uint32_t bob_id = 0;
    psnr_client* bob = connect_with_bob(relay, &bob_id);
    ASSERT_NE(bob, nullptr);
    uint8_t bob_ip[4] = {10, 1, 2, 3};
    EXPECT_EQ(np_psnr_stream_connect(bob_ip, 5000), -2) << "not a relay-only peer";
    np_psnr_punch(bob_id, bob_ip, 5000);
    kt::StdCapture out(1);
    // The message names bob by his number in four bytes, followed by a 1 that marks him as
    // relay-only.
    control(std::string(1, kt::RELAY_ONLY) + be32(bob_id) + "\x01");
    const std::string line = "[psnr] streams to user " + std::to_string(bob_id) + " go through the relay\n";
    ASSERT_TRUE(kt::eventually([&] {
        np_psnr_pump();
        return out.peek().find(line) != std::string::npos;
    }));
    int fd = -2;
    // The stream connect waits for the other side, while bob's half is driven below, so it needs
    // its own thread.
    std::thread opener([&] { fd = np_psnr_stream_connect(bob_ip, 5000); });
    psnr_msg m = {};
    ASSERT_TRUE(kt::eventually([&] { return psnr_poll(bob, &m) == 1; }));
    ASSERT_EQ(m.type, PSNR_PUSH_STREAM);
    // The push starts with the stream's token, most significant byte first; bob must present it to
    // be joined to the same stream.
    uint32_t token = (uint32_t)m.data[0] << 24 | m.data[1] << 16 | m.data[2] << 8 | m.data[3];
    psnr_msg_free(&m);
    int bob_fd = psnr_stream_accept(bob, token, 5000);
    // fd is written by the other thread and may be read only after the join.
    opener.join();
    ASSERT_GE(fd, 0);
    ASSERT_GE(bob_fd, 0);
    ASSERT_EQ(write(bob_fd, "hi", 2), 2);
    char got[4] = {};
    ASSERT_EQ(read(fd, got, 2), 2);
    EXPECT_STREQ(got, "hi");
    EXPECT_NE(out.take().find("[psnr] stream to 10.1.2.3:5000 through the relay: open\n"), std::string::npos);
    close(fd);
    close(bob_fd);
    psnr_close(bob);
}

std::atomic<int> s_sunk_fd{-1};
uint8_t s_sunk_ip[4];
uint16_t s_sunk_port;
void sink(int fd, const uint8_t* ip, uint16_t port) {
    memcpy(s_sunk_ip, ip, 4);
    s_sunk_port = port;
    // The descriptor is stored last: whoever sees it through the atomic also sees the address and
    // port written before it.
    s_sunk_fd = fd;
}

TEST_F(NpPsnr, IncomingRelayedStreamIsAcceptedAndHandedToTheSink) {
    kt::RelayServer relay;
    uint32_t bob_id = 0;
    psnr_client* bob = connect_with_bob(relay, &bob_id);
    ASSERT_NE(bob, nullptr);
    uint8_t bob_ip[4] = {10, 1, 2, 3};
    np_psnr_punch(bob_id, bob_ip, 5000);
    np_psnr_set_stream_sink(sink);
    kt::StdCapture out(1);
    int bob_fd = -2;
    // bob's connect needs the presence to accept, which happens in the pumps below, so it cannot
    // run on this thread.
    std::thread opener([&] { bob_fd = psnr_stream_connect(bob, 1, 3658, 5000); });
    EXPECT_TRUE(kt::eventually([] {
        np_psnr_pump();
        return s_sunk_fd.load() >= 0;
    }));
    opener.join();
    ASSERT_GE(bob_fd, 0);
    ASSERT_GE(s_sunk_fd.load(), 0);
    EXPECT_EQ(std::string((char*)s_sunk_ip, 4), std::string((char*)bob_ip, 4)) << "the opener's room address";
    EXPECT_EQ(s_sunk_port, 5000);
    ASSERT_EQ(write(bob_fd, "yo", 2), 2);
    char got[4] = {};
    ASSERT_EQ(read(s_sunk_fd.load(), got, 2), 2);
    EXPECT_STREQ(got, "yo");
    EXPECT_EQ(out.take(), "[psnr] stream from user " + std::to_string(bob_id) + " through the relay: open\n");
    close(bob_fd);
    close(s_sunk_fd.load());
    psnr_close(bob);
}

TEST_F(NpPsnr, RelayThatStopsReadingFailsASendInTime) {
    // A small receive buffer fills quickly once the relay stops reading, so a send soon has to
    // wait.
    kt::RelayServer relay({"--rcvbuf", "4096"});
    online(relay.address());
    ASSERT_EQ(np_psnr_connect(COMM), 0);
    control(std::string(1, kt::RELAY_STOP_READING));
    std::string chunk(PSNR_MAX_PAYLOAD, 's');
    auto t0 = steady_clock::now();
    int sent = 0;
    // The loop ends when a request returns 0. Full slots would give 0 too, so the elapsed time
    // checked below is what shows that a send really stalled.
    while (np_psnr_request(16, chunk.data(), PSNR_MAX_PAYLOAD, nullptr, nullptr) && sent < 10000) {
        sent++;
        if (sent % 60 == 0) np_psnr_pump();
    }
    EXPECT_LT(sent, 10000);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(PSNR_SEND_STALL_MS - 100)) << "not before the stall";
    // The pump takes notice of the failed send before the connection state is checked.
    np_psnr_pump();
    EXPECT_EQ(np_psnr_connected(), 0);
}

TEST_F(NpPsnr, FloodingRelayLetsThePumpReturn) {
    kt::RelayServer relay;
    online(relay.address());
    ASSERT_EQ(np_psnr_connect(COMM), 0);
    static std::atomic<uint64_t> bytes{0};
    np_psnr_on_push([](const psnr_msg* m) { bytes += m->len; });
    control(std::string(1, kt::RELAY_FLOOD));
    // Each pump reads one budget's worth and returns, however much waits.
    EXPECT_TRUE(kt::eventually([] {
        const uint64_t before = bytes.load();
        np_psnr_pump();
        // The extra 0x10000 bytes allow for a frame that an earlier pump had read in part and this
        // one completes.
        EXPECT_LE(bytes.load() - before, PSNR_READ_BUDGET + 0x10000u) << "one read budget and the partial frame before it";
        return bytes.load() > 8 * PSNR_READ_BUDGET;
    }));
    // A flood must not be mistaken for a lost connection.
    EXPECT_EQ(np_psnr_connected(), 1);
}

// Requests from one guest thread while another pumps (run under TSan).
TEST_F(NpPsnr, PumpAndRequestsOnTwoThreads) {
    kt::RelayServer relay;
    online(relay.address());
    ASSERT_EQ(np_psnr_connect(COMM), 0);
    static std::atomic<int> replies{0};
    std::atomic<bool> stop{false};
    std::thread pumper([&] {
        // The pumper runs until told to stop, which happens only after the wait for replies, since
        // it alone delivers them.
        while (!stop) {
            np_psnr_pump();
            std::this_thread::yield();
        }
    });
    int sent = 0;
    while (sent < 200) {
        // With 64 requests pending the call returns 0, so just the accepted ones are counted and
        // the thread yields until a slot is free. 200 requests therefore need slots to be used
        // again.
        if (np_psnr_request(16, "r", 1, [](void*, const psnr_msg*) { replies++; }, nullptr)) sent++;
        else std::this_thread::yield();
    }
    EXPECT_TRUE(kt::eventually([] { return replies.load() == 200; }));
    stop = true;
    pumper.join();
}

}  // namespace
