// The relay tool (tools/psnr_relay) against clients that misbehave, each
// attack played over loopback: a client that stops reading, replies and
// stream bytes nobody takes, connections past the open-file limit, control
// requests without their switch, requests on rooms and boards that are not
// the sender's, rooms whose members left, room ids guessed from one's own,
// contents past a 16-bit length field, and where the relay listens.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "psnr_relay.h"
#include "relay_wire.h"
#include "waits.h"

namespace {

using kt::be16;
using kt::be32;
using kt::be64;
using kt::id16;
using kt::rd16;
using kt::rd32;
using kt::rd64;
using kt::Wire;
using kt::WireFrame;

// The relay with its log in a file of the test's own.
class LoggedRelay {
public:
    explicit LoggedRelay(std::vector<std::string> args = {}, bool controls = false)
        : server_(std::move(args), controls, dir_.path() + "/relay.log") {}
    uint16_t port() const { return server_.port(); }
    pid_t pid() const { return server_.pid(); }
    uint64_t rss_kib() const { return server_.rss_kib(); }
    std::string log() const {
        std::ifstream in(dir_.path() + "/relay.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    size_t log_count(const std::string& text) const {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
        return n;
    }

private:
    kt::TempDir dir_;
    kt::RelayServer server_;
};

// The processor time of a process, from /proc.
uint64_t cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return (utime + stime) * 1000 / (uint64_t)sysconf(_SC_CLK_TCK);
}

// Bytes the relay has not yet read from the connection of a client at
// local port `client` (its receive queue, from /proc/net/tcp); -1 when
// the connection is not listed.
long relay_unread(uint16_t relay_port, uint16_t client) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues;
        f >> sl >> local >> remote >> st >> queues;
        if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == relay_port &&
            std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == client)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}
uint16_t local_port(int fd) {
    sockaddr_in sa = {};
    socklen_t sl = sizeof sa;
    getsockname(fd, (sockaddr*)&sa, &sl);
    return ntohs(sa.sin_port);
}

void limit_files(pid_t pid, rlim_t n) {
    const rlimit r = {n, n};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &r, nullptr), 0);
}

// Requests, with the payloads of the protocol.
std::string create_req(uint8_t max, const std::string& ext = "", const std::string& attrs = "") {
    return std::string(1, (char)max) + be32(0) + be16((uint16_t)ext.size()) + ext + be16(0) +
           be16((uint16_t)attrs.size()) + attrs;
}
std::string join_req(uint64_t rid, const std::string& attrs = "") { return be64(rid) + be16((uint16_t)attrs.size()) + attrs; }
std::string message_req(uint64_t rid, uint16_t to, const std::string& text) {
    return be64(rid) + be16(to) + be16((uint16_t)text.size()) + text;
}
std::string record_req(uint32_t board, int64_t score) { return be32(board) + std::string(1, '\0') + be64((uint64_t)score) + be16(0); }

WireFrame ask(Wire& w, uint8_t type, const std::string& payload) {
    WireFrame f;
    const uint32_t id = w.send(type, payload);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(w.reply(&f)) << "no answer to request " << (int)type;
    EXPECT_EQ(f.id, id);
    return f;
}
uint32_t refusal(const WireFrame& f) { return f.type == 0x8F && f.payload.size() >= 4 ? rd32(f.payload, 0) : 0; }
uint64_t create(Wire& w, uint8_t max, const std::string& ext = "") {
    const WireFrame f = ask(w, 16, create_req(max, ext));
    return f.type == 0x90 ? rd64(f.payload, 0) : 0;
}
// The next push, which must come before any reply.
WireFrame push(Wire& w) {
    WireFrame f;
    EXPECT_TRUE(w.next(&f));
    EXPECT_TRUE(f.type >= 0xA0 && f.type <= 0xAF) << std::hex << (int)f.type;
    return f;
}
// Nothing came for `w` before the answer to a keep-alive sent now.
bool nothing_waiting(Wire& w) {
    const uint32_t id = w.send(2, "quiet?");
    WireFrame f;
    return w.next(&f) && f.type == 0x82 && f.id == id;
}

// The relay writes what a client has not read from a queue of its own: a
// client that stops reading, even in the middle of a reply split after its
// header, keeps nobody else waiting, and gets everything once it reads.
TEST(RelayTool, AClientThatStopsReadingHoldsUpNoOne) {
    // A queue that takes more than the sockets' buffers hold (4 MiB at most).
    LoggedRelay relay({"--queue-limit", "33554432"}, true);
    Wire stuck(relay.port(), 4096);
    ASSERT_TRUE(stuck.hello(id16("stuck")));
    const std::string big(60000, 's');
    constexpr int n = 200;
    for (int i = 0; i < n; i++) ASSERT_NE(stuck.send(2, big), 0u);
    ASSERT_NE(stuck.send(0x7E, std::string(1, kt::RELAY_SPLIT)), 0u);
    ASSERT_NE(stuck.send(2, "split"), 0u);
    // The relay has read it all, so the split reply is under way.
    ASSERT_TRUE(kt::eventually([&] { return relay_unread(relay.port(), local_port(stuck.fd())) == 0; }));

    Wire other(relay.port());
    EXPECT_TRUE(other.hello(id16("other"))) << "welcomed while the first client reads nothing";

    WireFrame f;
    int echoes = 0;
    for (int i = 0; i < n && stuck.next(&f); i++) echoes += f.type == 0x82 && f.payload == big;
    EXPECT_EQ(echoes, n);
    ASSERT_TRUE(stuck.next(&f));
    EXPECT_EQ(f.type, 0xFE);
    ASSERT_TRUE(stuck.next(&f));
    EXPECT_EQ(f.payload, "split");
}

// What a client makes the relay hold is bounded by the queue limit: past
// it the client is dropped with one line in the log, and the relay's
// memory stays where it was.
TEST(RelayTool, AClientThatSendsWithoutEndIsDroppedAtTheQueueLimit) {
    const struct {
        const char* name;
        bool leg;  // a connect leg that sends before its stream began
        const char* line;
    } cases[] = {
        {"replies never read", false, "dropped: its queue passed 1048576 bytes"},
        {"a waiting connect leg", true, "dropped: a waiting stream leg sent more than 1048576 bytes"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LoggedRelay relay;
        Wire alice(relay.port(), 4096), bob(relay.port(), 4096);
        ASSERT_TRUE(alice.hello(id16("alice")));
        ASSERT_TRUE(bob.hello(id16("bob")));
        const uint64_t before = relay.rss_kib();
        Wire leg(relay.port());
        Wire& hostile = k.leg ? leg : alice;
        if (k.leg) {
            ASSERT_TRUE(leg.send_raw(std::string("\x30\x00\x12", 3) + be32(1) + be32(alice.user) + be32(alice.key) +
                                     be32(bob.user) + be16(5000)));
        }
        const std::string chunk = k.leg ? std::string(65536, 'b') : std::string(1, '\x02') + be16(0xFFFF) + be32(7) +
                                                                        std::string(0xFFFB, 'k');
        uint64_t sent = 0;
        constexpr uint64_t cap = 64u << 20;
        while (sent < cap && hostile.send_raw(chunk)) sent += chunk.size();
        EXPECT_LT(sent, cap) << "the relay took everything";
        EXPECT_TRUE(kt::eventually([&] { return relay.log_count(k.line) == 1; })) << relay.log();
        EXPECT_EQ(relay.log_count("dropped"), 1u) << relay.log();
        EXPECT_LT(relay.rss_kib(), before + 16 * 1024) << "KiB";
        Wire later(relay.port());
        EXPECT_TRUE(later.hello(id16("later")));
    }
}

// Closed connections give their slots back: the relay serves any number of
// connections in its lifetime, one after another, under a low open-file
// limit.
TEST(RelayTool, ConnectionsOneAfterAnotherOutliveTheOpenFileLimit) {
    LoggedRelay relay;
    limit_files(relay.pid(), 64);
    for (int i = 0; i < 300; i++) {
        Wire w(relay.port());
        ASSERT_TRUE(w.hello(id16("c" + std::to_string(i)))) << "connection " << i << "\n" << relay.log();
    }
}

// At the open-file limit the relay leaves new connections queued, says so
// once and rests instead of spinning; they are served as others close.
TEST(RelayTool, AcceptAtTheOpenFileLimitWaitsForAClose) {
    LoggedRelay relay;
    limit_files(relay.pid(), 32);
    std::vector<std::unique_ptr<Wire>> ws;
    for (int i = 0; i < 40; i++) {
        ws.push_back(std::make_unique<Wire>(relay.port()));
        ASSERT_TRUE(ws.back()->ok());
        ASSERT_NE(ws.back()->send(1, std::string(12, '\0') + id16("w" + std::to_string(i)) + be16(3658)), 0u);
    }
    const std::string line = "accept: Too many open files; new connections wait";
    ASSERT_TRUE(kt::eventually([&] { return relay.log_count(line) == 1; })) << relay.log();
    const uint64_t cpu0 = cpu_ms(relay.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(cpu_ms(relay.pid()) - cpu0, 250u) << "ms of processor time while the connections wait";
    for (int i = 0; i < 20; i++) ws[(size_t)i]->end();
    for (int i = 20; i < 40; i++) {
        WireFrame f;
        EXPECT_TRUE(ws[(size_t)i]->reply(&f) && f.type == 0x81) << "connection " << i;
    }
    EXPECT_EQ(relay.log_count(line), 1u) << relay.log();
}

// Control requests are for the tests: without --test-controls they are
// refused like any request the relay does not know, and change nothing.
TEST(RelayTool, ControlsNeedTheirSwitch) {
    for (const bool controls : {false, true}) {
        SCOPED_TRACE(controls ? "with --test-controls" : "without");
        LoggedRelay relay({}, controls);
        Wire bob(relay.port()), mallory(relay.port());
        ASSERT_TRUE(bob.hello(id16("bob")));
        ASSERT_TRUE(mallory.hello(id16("mallory")));
        EXPECT_EQ(ask(bob, 32, record_req(7, 10)).type, 0xB0);
        const WireFrame wipe = ask(mallory, 0x7E, std::string(1, kt::RELAY_BOARD) + be32(7) + be16(0));
        EXPECT_EQ(ask(bob, 33, be32(7) + be32(1) + be16(10)).payload.substr(0, 4), be32(controls ? 0 : 1));
        if (controls) {
            EXPECT_EQ(wipe.type, 0xFE);
            continue;
        }
        EXPECT_EQ(refusal(wipe), 1u);
        EXPECT_EQ(refusal(ask(mallory, 0x7E, std::string(1, kt::RELAY_CLOSE))), 1u);
        EXPECT_EQ(ask(mallory, 2, "still here").payload, "still here");
    }
}

// The virtual peer of the test controls plays only in its sender's rooms,
// and only as a virtual member: no forged message, data change or end of a
// room by anyone else.
TEST(RelayTool, TheVirtualPeerActsOnlyInTheSendersRooms) {
    LoggedRelay relay({}, true);
    Wire alice(relay.port()), bob(relay.port()), mallory(relay.port());
    ASSERT_TRUE(alice.hello(id16("alice")));
    ASSERT_TRUE(bob.hello(id16("bob")));
    ASSERT_TRUE(mallory.hello(id16("mallory")));
    const uint64_t rid = create(alice, 4);
    ASSERT_NE(rid, 0u);
    ASSERT_EQ(ask(bob, 18, join_req(rid)).type, 0x90);
    EXPECT_EQ(push(alice).type, 0xA1);
    const std::string forged = be64(rid) + be16(1) + be16(0) + "forged";
    for (const std::string& c : {std::string(1, 13) + forged, std::string(1, 14) + be64(rid) + '\0' + "data",
                                 std::string(1, 15) + be64(rid), std::string(1, 11) + be64(rid) + id16("ghost")})
        EXPECT_EQ(ask(mallory, 0x7E, c).type, 0xFE);
    // A member may not speak as a real member either.
    EXPECT_EQ(ask(bob, 0x7E, std::string(1, 13) + forged).type, 0xFE);
    EXPECT_TRUE(nothing_waiting(alice));
    EXPECT_TRUE(nothing_waiting(bob));
    EXPECT_EQ(ask(alice, 21, message_req(rid, 0, "real")).type, 0x93) << "the room is still there";
    const WireFrame m = push(bob);
    EXPECT_EQ(m.type, 0xA4);
    EXPECT_EQ(rd16(m.payload, 8), 1u) << "from alice";
}

// Only members send room messages, as themselves; only the owner kicks or
// changes the room; a kicked member is told and is out.
TEST(RelayTool, OnlyTheOwnerKicksOrChangesTheRoom) {
    LoggedRelay relay;
    Wire alice(relay.port()), bob(relay.port()), mallory(relay.port());
    ASSERT_TRUE(alice.hello(id16("alice")));
    ASSERT_TRUE(bob.hello(id16("bob")));
    ASSERT_TRUE(mallory.hello(id16("mallory")));
    const uint64_t rid = create(alice, 4);
    ASSERT_EQ(ask(bob, 18, join_req(rid)).type, 0x90);
    EXPECT_EQ(push(alice).type, 0xA1);

    EXPECT_EQ(refusal(ask(mallory, 21, message_req(rid, 0, "not in it"))), 3u);
    EXPECT_EQ(refusal(ask(mallory, 22, be64(rid) + be16(1))), 3u);
    EXPECT_EQ(refusal(ask(bob, 22, be64(rid) + be16(1))), 5u) << "bob kicks the owner";
    EXPECT_EQ(refusal(ask(bob, 20, be64(rid) + '\0' + be16(2) + "xx")), 5u);
    EXPECT_EQ(refusal(ask(alice, 22, be64(rid) + be16(1))), 5u) << "the owner kicks herself";
    EXPECT_TRUE(nothing_waiting(alice));

    EXPECT_EQ(ask(alice, 22, be64(rid) + be16(2)).type, 0x93);
    const WireFrame told = push(bob);
    EXPECT_EQ(told.type, 0xA5);
    EXPECT_EQ(rd64(told.payload, 0), rid);
    const WireFrame left = push(alice);
    EXPECT_EQ(left.type, 0xA2);
    EXPECT_EQ(left.payload, be64(rid) + be16(2) + be16(1));
    EXPECT_EQ(refusal(ask(bob, 21, message_req(rid, 0, "still?"))), 3u);
    EXPECT_EQ(ask(alice, 20, be64(rid) + '\0' + be16(2) + "xx").type, 0x93);
}

// A member whose connection closes leaves its rooms: the others are told,
// ownership passes on, and the last one out ends the room.
TEST(RelayTool, RoomsLoseMembersWhoseConnectionClosed) {
    LoggedRelay relay;
    Wire alice(relay.port()), carol(relay.port()), dave(relay.port());
    auto bob = std::make_unique<Wire>(relay.port());
    ASSERT_TRUE(alice.hello(id16("alice")));
    ASSERT_TRUE(bob->hello(id16("bob")));
    ASSERT_TRUE(carol.hello(id16("carol")));
    ASSERT_TRUE(dave.hello(id16("dave")));
    const uint64_t rid = create(alice, 2);
    ASSERT_EQ(ask(*bob, 18, join_req(rid)).type, 0x90);
    EXPECT_EQ(push(alice).type, 0xA1);
    bob->reset();
    EXPECT_EQ(push(alice).payload, be64(rid) + be16(2) + be16(1));
    const WireFrame j = ask(carol, 18, join_req(rid));
    ASSERT_EQ(j.type, 0x90) << "refused: " << refusal(j);
    EXPECT_EQ(rd16(j.payload, 8), 3u);
    alice.end();
    EXPECT_EQ(push(carol).payload, be64(rid) + be16(1) + be16(3)) << "carol owns the room";
    carol.end();
    EXPECT_TRUE(kt::eventually([&] { return ask(dave, 17, be32(100)).payload == be16(0) + be16(0); }))
        << "the empty room is gone";
}

// Room ids are random: one's own tells nothing of another's.
TEST(RelayTool, RoomIdsAreNotToBeGuessed) {
    LoggedRelay relay;
    Wire alice(relay.port()), mallory(relay.port());
    ASSERT_TRUE(alice.hello(id16("alice")));
    ASSERT_TRUE(mallory.hello(id16("mallory")));
    const uint64_t a = create(alice, 4), b = create(mallory, 4);
    EXPECT_GT(a, 0xFFFFFFFFull);
    EXPECT_GT(b, 0xFFFFFFFFull);
    for (const uint64_t guess : {b - 1, b + 1, (uint64_t)1, (uint64_t)2})
        if (guess != a) {
            EXPECT_EQ(refusal(ask(mallory, 18, join_req(guess))), 2u) << guess;
        }
}

// An online id is its connection's while that is open, in one form only,
// and scores go under the poster's own id.
TEST(RelayTool, AnOnlineIdBelongsToItsOpenConnection) {
    LoggedRelay relay;
    Wire alice(relay.port()), m1(relay.port()), m2(relay.port()), mallory(relay.port());
    ASSERT_TRUE(alice.hello(id16("alice")));
    EXPECT_EQ(ask(alice, 32, record_req(3, 100)).type, 0xB0);
    WireFrame f;
    EXPECT_FALSE(m1.hello(id16("alice"), &f));
    EXPECT_EQ(refusal(f), 8u);
    EXPECT_FALSE(m2.hello(id16(std::string("alice\0x", 7)), &f)) << "a look-alike of alice";
    EXPECT_EQ(refusal(f), 9u);
    ASSERT_TRUE(mallory.hello(id16("mallory")));
    EXPECT_EQ(ask(mallory, 32, record_req(3, 999999)).type, 0xB0);
    const WireFrame r = ask(mallory, 34, be32(3) + be16(1) + id16("alice"));
    ASSERT_EQ(r.type, 0xB1);
    EXPECT_EQ(rd32(r.payload, 0), 2u) << "two players on the board";
    EXPECT_EQ(rd64(r.payload, 6 + 20), 100u) << "alice's score is hers";
}

// What one client makes the relay keep is bounded: it is in at most 16
// rooms, and score boards are at most 1024, whoever posts.
TEST(RelayTool, RoomsAndBoardsAreBoundedInNumber) {
    LoggedRelay relay;
    Wire mallory(relay.port());
    ASSERT_TRUE(mallory.hello(id16("mallory")));
    for (int i = 0; i < 16; i++) ASSERT_NE(create(mallory, 4), 0u) << i;
    EXPECT_EQ(refusal(ask(mallory, 16, create_req(4))), 5u);
    for (uint32_t b = 0; b < 1024; b++) ASSERT_EQ(ask(mallory, 32, record_req(b, 1)).type, 0xB0) << b;
    EXPECT_EQ(refusal(ask(mallory, 32, record_req(5000, 1))), 5u);
    EXPECT_EQ(ask(mallory, 32, record_req(7, 2)).type, 0xB0) << "a board that exists takes more";
}

// Frames never carry more than their 16-bit length says: a search lists
// fewer rooms, and a room that would outgrow its joined reply is refused.
TEST(RelayTool, LongContentsNeverWrapALengthField) {
    LoggedRelay relay;
    Wire alice(relay.port()), bob(relay.port()), carol(relay.port());
    ASSERT_TRUE(alice.hello(id16("alice")));
    ASSERT_TRUE(bob.hello(id16("bob")));
    ASSERT_TRUE(carol.hello(id16("carol")));
    const std::string ext(40000, 'e');
    const uint64_t rid = create(alice, 4, ext);
    ASSERT_NE(rid, 0u);
    ASSERT_NE(create(bob, 4, ext), 0u);
    const WireFrame s = ask(carol, 17, be32(100));
    ASSERT_EQ(s.type, 0x91);
    size_t at = 4, listed = 0;
    while (at + 32 <= s.payload.size()) {
        at += 32 + rd16(s.payload, at + 30);
        listed++;
    }
    EXPECT_EQ(at, s.payload.size()) << "entries fill the payload exactly";
    EXPECT_EQ(listed, rd16(s.payload, 2));
    EXPECT_EQ(listed, 1u);
    EXPECT_EQ(ask(carol, 2, "next").payload, "next") << "the stream is read right after it";
    EXPECT_EQ(refusal(ask(carol, 18, join_req(rid, std::string(30000, 'a')))), 6u);
    EXPECT_EQ(refusal(ask(alice, 20, be64(rid) + '\1' + be16(30000) + std::string(30000, 'i'))), 6u);
    std::string ids;
    for (int i = 0; i < 4000; i++) ids += id16("p" + std::to_string(i));
    const WireFrame r = ask(carol, 34, be32(1) + be16(4000) + ids);
    ASSERT_EQ(r.type, 0xB1);
    EXPECT_EQ(rd16(r.payload, 4), 100u) << "at most 100 entries";
}

// --listen ADDR:PORT names where the relay listens; a bad one stops it.
TEST(RelayTool, ListenNamesTheAddressAndPort) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, (sockaddr*)&sa, sizeof sa), 0);
    socklen_t sl = sizeof sa;
    getsockname(probe, (sockaddr*)&sa, &sl);
    const uint16_t free_port = ntohs(sa.sin_port);
    close(probe);
    const struct {
        std::string listen;
        uint16_t port;  // expected; 0 any
        bool ok;
    } cases[] = {
        {"127.0.0.1:0", 0, true},
        {"0.0.0.0:0", 0, true},
        {"127.0.0.1:" + std::to_string(free_port), free_port, true},
        {"localhost:4000", 0, false},
        {"127.0.0.1", 0, false},
        {"127.0.0.1:70000", 0, false},
        {"127.0.0.1:", 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.listen);
        psnr_relay_process p = psnr_relay_start(KT_PSNR_RELAY, {"--listen", k.listen});
        if (!k.ok) {
            EXPECT_EQ(p.port, 0);
            int status = 0;
            waitpid(p.pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
            continue;
        }
        EXPECT_NE(p.port, 0);
        if (k.port) {
            EXPECT_EQ(p.port, k.port);
        }
        Wire w(p.port);
        EXPECT_TRUE(w.hello(id16("alice")));
        psnr_relay_stop(&p);
    }
}

}  // namespace
