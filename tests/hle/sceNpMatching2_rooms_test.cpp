// sceNpMatching2's rooms against the project's relay server: creating and
// joining, the local copy and its guest records, a virtual peer's joins,
// leaves and messages as room events, simulated signaling, owner hand-over,
// server errors, leaving, messages to chosen members, answers for a context
// that is gone, and two client processes in one room.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <atomic>
#include <functional>
#include <thread>
#include <string>

#include "fresh_process.h"
#include "guest_callback.h"
#include "kit.h"
#include "np_kit.h"
#include "psnr_relay.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "waits.h"

// Drives the matching calls as a game would: a test writes a request into guest memory, sends it
// through call(), and pumps cellSysutilCheckCallback until the relay's answer or push reaches a
// recorded guest callback. The callback hands over a key, with which sceNpMatching2GetEventData
// copies the event's record to BUF, where the test follows its guest pointers. The Rooms fixture
// brings one client up in the order the library is used, from init and context to start and
// callbacks, while control() plays the other peers and the server. The last test forks two real
// clients and judges them by what they print.
uint64_t sceNpMatching2Init(PS3_HLE_PARAMS);
uint64_t sceNpMatching2CreateContext(PS3_HLE_PARAMS);
uint64_t sceNpMatching2DestroyContext(PS3_HLE_PARAMS);
uint64_t sceNpMatching2ContextStart(PS3_HLE_PARAMS);
uint64_t sceNpMatching2RegisterRoomEventCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2RegisterRoomMessageCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2RegisterSignalingCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SetDefaultRequestOptParam(PS3_HLE_PARAMS);
uint64_t sceNpMatching2GetEventData(PS3_HLE_PARAMS);
uint64_t sceNpMatching2CreateJoinRoom(PS3_HLE_PARAMS);
uint64_t sceNpMatching2JoinRoom(PS3_HLE_PARAMS);
uint64_t sceNpMatching2LeaveRoom(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SendRoomMessage(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SignalingGetConnectionStatus(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SearchRoom(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SetRoomDataInternal(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SetRoomDataExternal(PS3_HLE_PARAMS);
uint64_t sceNpMatching2KickoutRoomMember(PS3_HLE_PARAMS);
uint64_t cellSysutilCheckCallback(PS3_HLE_PARAMS);

namespace {

using np_fn = uint64_t (*)(PS3_HLE_PARAMS);
using args = kt::GuestCallback::args;

// Fixed guest addresses shared by the tests. REQ, LIST and TEXT keep what an earlier call left in
// them, so fields a request does not set must be cleared first. BUF is last because copies of up
// to 0x10000 bytes go there.
constexpr uint32_t COMM = 0x0A900000;
constexpr uint32_t OUT = 0x0A900100;
constexpr uint32_t OPT = 0x0A900200;
constexpr uint32_t REQ = 0x0A901000;
constexpr uint32_t LIST = 0x0A902000;
constexpr uint32_t TEXT = 0x0A903000;
constexpr uint32_t BUF = 0x0A910000;

// Fills the arguments a test does not give with zero, up to the eight an entry point takes.
uint64_t call(np_fn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
              uint64_t f = 0) {
    return fn(a, b, c, d, e, f, 0, 0);
}

using kt::be16;
using kt::be32;
using kt::be64;
// Pads a name to the 16-byte field of the wire format. The name must not be longer: 16 - s.size()
// is unsigned and would wrap to a huge length.
std::string id16(const std::string& s) { return s + std::string(16 - s.size(), '\0'); }

// Sends the relay a test command: one command byte, then its fields in big-endian order. As used
// here, 11 adds a named peer to a room, 12 takes a member out, 13 sends a message from a member,
// 14 changes room data and 15 ends the room. RELAY_PUSH passes on a raw server push, and
// RELAY_SCRIPT sets the reply to a request type. Nothing is returned, so tests pump until the
// effect shows.
void control(uint8_t cmd, const std::string& rest) {
    std::string f = std::string(1, (char)cmd) + rest;
    np_psnr_request(kt::RELAY_CONTROL, f.data(), (uint32_t)f.size(), nullptr, nullptr);
}

// One client, alice, connected to a relay of its own. TearDown runs before the members are
// destroyed, so np_kit::forget() is called while the relay and the guest callbacks still exist.
class Rooms : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        lv2_install_core_hooks();
        kt::set_switch("PS3_NET_ONLINE", "1");
        kt::set_switch("PSNR_SERVER", relay.address().c_str());
        kt::set_switch("PS3_NP_ONLINE_ID", "alice");
        // Set only when absent, so that the delay DelayedRooms chose before calling this SetUp
        // survives.
        if (!getenv("PS3_NP_SIGNALING_DELAY_MS")) kt::set_switch("PS3_NP_SIGNALING_DELAY_MS", "0");
        // The length is given because the id has a zero byte inside: 9 letters and digits, the
        // zero, and one more byte.
        kt::poke_bytes(COMM, "KESTRUNE1\0\x01", 11);
        ASSERT_EQ(call(sceNpMatching2Init), 0u);
        ASSERT_EQ(call(sceNpMatching2CreateContext, 0, COMM, 0, OUT), 0u);
        id = kt::peek16(OUT);
        ASSERT_EQ(call(sceNpMatching2ContextStart, id), 0u);
        // The first word of the option record is the request callback. As the default, it serves
        // the requests that pass 0 for their options.
        kt::poke32(OPT, req.opd());
        ASSERT_EQ(call(sceNpMatching2SetDefaultRequestOptParam, id, OPT), 0u);
        ASSERT_EQ(call(sceNpMatching2RegisterRoomEventCallback, id, room.opd(), 0), 0u);
        ASSERT_EQ(call(sceNpMatching2RegisterRoomMessageCallback, id, msg.opd(), 0), 0u);
        ASSERT_EQ(call(sceNpMatching2RegisterSignalingCallback, id, sig.opd(), 0), 0u);
    }
    void TearDown() override { np_kit::forget(); }
    void pump() { call(cellSysutilCheckCallback); }
    // Pumps until the request callback has been called n times in all.
    bool answered(size_t n) {
        // n is a total since the start of the test, not a number of new calls: after create() the
        // next answer is number 2.
        return kt::eventually([&] {
            pump();
            return req.calls.size() >= n;
        });
    }
    // Creates a room of `max` members; its id.
    uint64_t create(uint32_t max) {
        // REQ is reused between calls, and leftovers would be read as the pointers and counts of
        // this request.
        kt::poke_bytes(REQ, std::string(100, '\0').data(), 100);
        kt::poke32(REQ + 16, max);
        EXPECT_EQ(call(sceNpMatching2CreateJoinRoom, id, REQ, 0, OUT), 0u);
        // Counted after the request went out, which relies on the callback running from pump() and
        // not inside the call; otherwise answered() would wait for one call too many.
        const size_t before = req.calls.size();
        EXPECT_TRUE(answered(before + 1));
        // A request callback gets the event in a[2], the key of its data in a[3], the result in
        // a[4] and the size of the data in a[5].
        const args& a = req.calls.back();
        EXPECT_EQ(a[4], 0u) << std::hex << a[4];
        EXPECT_EQ(call(sceNpMatching2GetEventData, 0, a[3], BUF, 0x10000), a[5]);
        // The record starts with a pointer to the room, whose id is at offset 16. BUF stays
        // filled, so a test can go on reading the room after create() returns.
        const uint32_t rd = kt::peek32(BUF);
        return kt::peek64(rd + 16);
    }
    // Room events seen so far, in order.
    std::vector<uint64_t> room_events() const {
        std::vector<uint64_t> v;
        for (const args& a : room.calls) v.push_back(a[2]);
        return v;
    }
    std::vector<uint64_t> sig_events() const {
        std::vector<uint64_t> v;
        // The signaling callback has the member in a[2] and the event in a[3], one place later
        // than the room callback.
        for (const args& a : sig.calls) v.push_back(a[3]);
        return v;
    }
    kt::RelayServer relay;
    // Each callback has its own pair of guest addresses, so a call lands in the record of the
    // callback it was meant for.
    kt::GuestCallback req{0x0A3F0000, 0x00013F00};
    kt::GuestCallback room{0x0A3E0000, 0x00013E00};
    kt::GuestCallback msg{0x0A3D0000, 0x00013D00};
    kt::GuestCallback sig{0x0A3C0000, 0x00013C00};
    uint16_t id = 0;
};

TEST_F(Rooms, CreatingARoomMakesThePlayerMemberOneAndOwner) {
    // Capturing starts before the room is made, because the line is printed while create() pumps.
    kt::StdCapture out(1);
    const uint64_t rid = create(4);
    EXPECT_NE(out.take().find("[sceNpMatching2] created room " + std::to_string(rid) + " as member 1 (1/4)\n"),
              std::string::npos);
    const uint32_t rd = kt::peek32(BUF);
    EXPECT_EQ(kt::peek16(rd), 1u) << "server id";
    EXPECT_EQ(kt::peek32(rd + 4), 1u) << "world id";
    EXPECT_EQ(kt::peek32(rd + 32), 4u);
    EXPECT_EQ(kt::peek32(rd + 40), 1u);
    // With one member, the head of the member list (36) and the pointers at 44 and 48 must all
    // lead to the same record.
    const uint32_t me = kt::peek32(rd + 36);
    EXPECT_EQ(kt::peek32(rd + 44), me);
    EXPECT_EQ(kt::peek32(rd + 48), me);
    EXPECT_EQ(kt::peek32(me), 0u) << "last member";
    // Six bytes, to check the terminating zero along with the name.
    EXPECT_EQ(kt::peek_bytes(me + 4, 6), std::string("alice\0", 6));
    EXPECT_EQ(kt::peek_bytes(kt::peek32(me + 40), 6), std::string("alice\0", 6)) << "online name";
    EXPECT_EQ(kt::peek16(me + 56), 1u);
    EXPECT_EQ(kt::peek32(me + 60), 0x80000000u) << "owner";
    EXPECT_EQ(kt::peek8(me + 72), 2u) << "NAT type";
}

TEST_F(Rooms, AVirtualPeerJoinsIsSignaledAndLeaves) {
    const uint64_t rid = create(4);
    kt::StdCapture out(1);
    // Alice holds number 1, so bob becomes member 2.
    control(11, be64(rid) + id16("bob"));
    // The join comes as a server push at no fixed moment, so the test pumps until the room
    // callback has run.
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return room.calls.size() >= 1;
    }));
    EXPECT_NE(out.take().find("[sceNpMatching2] room " + std::to_string(rid) + ": bob joined as member 2\n"),
              std::string::npos);
    EXPECT_EQ(room.calls[0][1], rid);
    EXPECT_EQ(room.calls[0][2], 0x1101u);
    ASSERT_EQ(call(sceNpMatching2GetEventData, 0, room.calls[0][3], BUF, 0x1000), room.calls[0][5]);
    EXPECT_EQ(kt::peek_bytes(kt::peek32(BUF) + 4, 4), std::string("bob\0", 4));
    EXPECT_EQ(kt::peek8(BUF + 4), 0u) << "cause joined";
    pump();
    EXPECT_EQ(sig_events(), std::vector<uint64_t>{0x5102}) << "delay 0: at the next pump";
    EXPECT_EQ(sig.calls[0][2], 2u);
    // A value the call never gives here, so that the 2 read below must have been written by it.
    kt::poke32(OUT, 9);
    EXPECT_EQ(call(sceNpMatching2SignalingGetConnectionStatus, id, rid, 2, OUT, OUT + 4, OUT + 8), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);
    // The peer's address in network byte order, 127.0.0.1.
    EXPECT_EQ(kt::peek_bytes(OUT + 4, 4), std::string("\x7f\0\0\x01", 4));
    // Asking about a member who is not in the room is no error: the call succeeds with status 0.
    // The address and port outputs may be null.
    EXPECT_EQ(call(sceNpMatching2SignalingGetConnectionStatus, id, rid, 7, OUT, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);

    control(12, be64(rid) + be16(2));
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return room.calls.size() >= 2;
    }));
    EXPECT_EQ(room_events(), (std::vector<uint64_t>{0x1101, 0x1102}));
    // No extra pump here: the dead event must have come by the pump that delivered the leave.
    EXPECT_EQ(sig_events(), (std::vector<uint64_t>{0x5102, 0x5101}));
}

TEST_F(Rooms, AMessageFromTheVirtualPeerIsEvent2102) {
    const uint64_t rid = create(4);
    control(11, be64(rid) + id16("bob"));
    // Sent right behind the join: the message names member 2 as its sender, and the record below
    // must already carry bob's name. The receiver field 0 addresses the whole room.
    control(13, be64(rid) + be16(2) + be16(0) + "hello");
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return msg.calls.size() >= 1;
    }));
    // The message callback has the sender as an extra argument, so event, key and size sit one
    // place later than in a room event, with the size in a[6].
    const args& a = msg.calls[0];
    EXPECT_EQ(a[1], rid);
    EXPECT_EQ(a[2], 2u) << "sender";
    EXPECT_EQ(a[3], 0x2102u);
    ASSERT_EQ(call(sceNpMatching2GetEventData, 0, a[4], BUF, 0x1000), a[6]);
    EXPECT_EQ(kt::peek8(BUF + 1), 4u) << "cast to all";
    EXPECT_EQ(kt::peek16(kt::peek32(BUF + 4)), 1u) << "to the player";
    EXPECT_EQ(kt::peek_bytes(kt::peek32(BUF + 8), 4), std::string("bob\0", 4));
    EXPECT_EQ(kt::peek_bytes(kt::peek32(BUF + 12), 5), "hello");
    // The length is stored apart from the text, so a reader need not look for a terminating zero.
    EXPECT_EQ(kt::peek32(BUF + 16), 5u);
}

TEST_F(Rooms, ALeaveNamingANewOwnerAndARoomGone) {
    const uint64_t rid = create(4);
    control(11, be64(rid) + id16("bob"));
    control(11, be64(rid) + id16("carol"));
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return room.calls.size() >= 2;
    }));
    // Pushes as a server might send them: bob leaves naming carol owner.
    control(kt::RELAY_PUSH, std::string(1, (char)0xA2) + be64(rid) + be16(2) + be16(3));
    // Member 9 never joined. This push must raise neither a leave nor an owner change, although it
    // names member 2 as owner.
    control(kt::RELAY_PUSH, std::string(1, (char)0xA2) + be64(rid) + be16(9) + be16(2));
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return room.calls.size() >= 4;
    }));
    EXPECT_EQ(room_events(), (std::vector<uint64_t>{0x1101, 0x1101, 0x1102, 0x1105}));
    // The owner-change record is 28 bytes: the previous owner, alice as 1, then the new one, carol
    // as 3.
    ASSERT_EQ(call(sceNpMatching2GetEventData, 0, room.calls[3][3], BUF, 64), 28u);
    EXPECT_EQ(kt::peek16(BUF), 1u);
    EXPECT_EQ(kt::peek16(BUF + 2), 3u);
    EXPECT_EQ(kt::peek8(BUF + 4), 1u);
    // Ending the room gives one more event to wait for. The wait above can end before the push
    // about member 9 is handled, so only the total after this later event shows that it raised
    // nothing.
    control(15, be64(rid));
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return room.calls.size() >= 5;
    }));
    EXPECT_EQ(room.calls.size(), 5u) << "member 9 is not in the table: nothing";
    EXPECT_EQ(room.calls[4][2], 0x1103u);
    size_t dead = 0;
    // Adds 1 for each dead event. Bob left earlier, so the end of the room must not report him a
    // second time.
    for (const args& a : sig.calls) dead += a[3] == 0x5101;
    EXPECT_EQ(dead, 2u) << "bob on leaving, carol when the room went";
}

TEST_F(Rooms, ServerCodesMapToResults) {
    struct row {
        uint32_t server;
        uint64_t result;
    } rows[] = {{2, 0x80022b13}, {3, 0x80022b19}, {4, 0x80022b07}, {9, 0x80022b01}};
    // No room is created first, so n alone counts the request callbacks of this test.
    size_t n = 0;
    for (const row& r : rows) {
        // The braces make a two-character string, request type 16 and reply type 0x8F; with
        // parentheses it would be sixteen copies of one character. The server's 32-bit code
        // follows.
        control(kt::RELAY_SCRIPT, std::string{16, (char)0x8F} + be32(r.server));
        kt::poke32(REQ + 16, 4);
        EXPECT_EQ(call(sceNpMatching2CreateJoinRoom, id, REQ, 0, 0), 0u);
        ASSERT_TRUE(answered(++n));
        EXPECT_EQ(req.calls.back()[4], r.result) << r.server;
        EXPECT_EQ(req.calls.back()[3], 0u) << "no record";
    }
    // Nothing is scripted for this join: the relay itself refuses the unknown room, which gives
    // the same result as code 2 in the table.
    kt::poke64(REQ, 12345);
    EXPECT_EQ(call(sceNpMatching2JoinRoom, id, REQ, 0, 0), 0u);
    ASSERT_TRUE(answered(++n));
    EXPECT_EQ(req.calls.back()[4], 0x80022b13u) << "no such room on the server";
}

TEST_F(Rooms, ARefusedLeaveStillLeavesWithTheRoomId) {
    const uint64_t rid = create(4);
    // Type 19 is the leave request. Code 3 becomes 0x80022b19, as in the table of the test above.
    control(kt::RELAY_SCRIPT, std::string{19, (char)0x8F} + be32(3));
    kt::poke64(REQ, rid);
    EXPECT_EQ(call(sceNpMatching2LeaveRoom, id, REQ, 0, 0), 0u);
    // The first answer was the one to create().
    ASSERT_TRUE(answered(2));
    const args& a = req.calls.back();
    EXPECT_EQ(a[2], 0x0103u);
    EXPECT_EQ(a[4], 0x80022b19u);
    // Even with an error result the leave has a record, 8 bytes that hold only the room id.
    ASSERT_EQ(call(sceNpMatching2GetEventData, 0, a[3], BUF, 64), 8u);
    EXPECT_EQ(kt::peek64(BUF), rid);
    // Asks about the player's own number: status 0 shows that the client dropped the room in spite
    // of the server's refusal.
    EXPECT_EQ(call(sceNpMatching2SignalingGetConnectionStatus, id, rid, 1, OUT, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u) << "out of the room";
}

TEST_F(Rooms, MessagesToChosenMembers) {
    const uint64_t rid = create(4);
    // The message request: room id at 0, cast type at 8 (2 for chosen members, 4 for all), target
    // list at 12 and its count at 16, text at 20 and its length at 24. This first try has a list
    // but a count of zero.
    kt::poke64(REQ, rid);
    kt::poke8(REQ + 8, 2);
    kt::poke32(REQ + 12, LIST);
    kt::poke32(REQ + 16, 0);
    kt::poke32(REQ + 20, TEXT);
    kt::poke32(REQ + 24, 2);
    kt::StdCapture out(1);
    EXPECT_EQ(call(sceNpMatching2SendRoomMessage, id, REQ, 0, OUT), 0x80022c03u) << "no targets";
    kt::poke32(REQ + 12, 0);
    kt::poke32(REQ + 16, 3);
    EXPECT_EQ(call(sceNpMatching2SendRoomMessage, id, REQ, 0, OUT), 0x80022c03u) << "no list";
    EXPECT_EQ(out.take().find("request"), std::string::npos) << "nothing started";
    kt::poke32(REQ + 24, 65281);
    EXPECT_EQ(call(sceNpMatching2SendRoomMessage, id, REQ, 0, OUT), 0x80022c03u) << "too long";

    kt::poke32(REQ + 12, LIST);
    kt::poke32(REQ + 24, 2);
    // Members 2, 3 and 4 as big-endian 16-bit numbers. None of them has joined, yet the request
    // still ends with result 0.
    kt::poke_bytes(LIST, "\0\x02\0\x03\0\x04", 6);
    kt::poke_bytes(TEXT, "hi", 2);
    EXPECT_EQ(call(sceNpMatching2SendRoomMessage, id, REQ, 0, OUT), 0u);
    ASSERT_TRUE(answered(2));
    // One more pump gives a second callback, which would be wrong, the chance to show up.
    pump();
    EXPECT_EQ(req.calls.size(), 2u) << "one callback for three frames";
    EXPECT_EQ(req.calls.back()[2], 0x0108u);
    EXPECT_EQ(req.calls.back()[4], 0u);
}

TEST_F(Rooms, AJoinedReplyForADestroyedContextPutsNoNewContextInTheRoom) {
    kt::poke32(REQ + 16, 4);
    EXPECT_EQ(call(sceNpMatching2CreateJoinRoom, id, REQ, 0, 0), 0u);
    // Destroyed before any pump, so the create request is still unanswered when its context goes.
    EXPECT_EQ(call(sceNpMatching2DestroyContext, id), 0u);
    ASSERT_EQ(call(sceNpMatching2CreateContext, 0, COMM, 0, OUT), 0u);
    // The point of the test: the late reply cannot be told apart by id alone, since the new
    // context has the same one.
    ASSERT_EQ(kt::peek16(OUT), id) << "the same id again";
    ASSERT_TRUE(answered(1));
    // The old request still gets its callback, with the result a call on an unknown context id
    // returns.
    EXPECT_EQ(req.calls[0][4], 0x80022c07u);
    EXPECT_EQ(call(sceNpMatching2SignalingGetConnectionStatus, id, 1, 1, OUT, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u) << "the new context is in no room";
}

TEST_F(Rooms, AJoinedReplyOfTwentyMembersKeepsSixteen) {
    // A joined reply built by hand: room id 77 first, 32 as the maximum, then a count byte of 20
    // and one record for each member with number, padded name and address.
    std::string j = be64(77) + be16(1) + be16(1) + std::string(1, (char)32) + be32(0) + be16(0) + be16(0);
    j.push_back(20);
    for (int i = 1; i <= 20; i++)
        j += be16((uint16_t)i) + be32(100 + i) + id16("m" + std::to_string(i)) + std::string("\x7f\0\0\x01", 4) +
             be16(3658) + std::string(1, '\0') + be16(0);
    // Reply type 0x90, a joined room, in place of the relay's own answer to the create request.
    control(kt::RELAY_SCRIPT, std::string{16, (char)0x90} + j);
    kt::poke32(REQ + 16, 32);
    kt::StdCapture out(1);
    EXPECT_EQ(call(sceNpMatching2CreateJoinRoom, id, REQ, 0, 0), 0u);
    ASSERT_TRUE(answered(1));
    EXPECT_NE(out.take().find("created room 77 as member 1 (16/32)"), std::string::npos);
    ASSERT_EQ(call(sceNpMatching2GetEventData, 0, req.calls[0][3], BUF, 0x10000), req.calls[0][5]);
    // The guest record must agree with the printed 16/32: the last four of the twenty members are
    // dropped, and the count says so.
    EXPECT_EQ(kt::peek32(kt::peek32(BUF) + 40), 16u);
}

class DelayedRooms : public Rooms {
protected:
    // The delay must be in place before Rooms::SetUp, which sets 0 when it finds none. At 600,000
    // ms, ten minutes, no connection comes up while the test runs.
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_NP_SIGNALING_DELAY_MS");
        kt::set_switch("PS3_NP_SIGNALING_DELAY_MS", "600000");
        Rooms::SetUp();
    }
};

TEST_F(DelayedRooms, APeerLeavingBeforeTheDelayGetsOnlyTheDeadEvent) {
    const uint64_t rid = create(4);
    control(11, be64(rid) + id16("bob"));
    control(12, be64(rid) + be16(2));
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return room.calls.size() >= 2;
    }));
    pump();
    // Bob left while his connection was still pending, so 0x5102 must not appear, neither before
    // the dead event nor after it.
    EXPECT_EQ(sig_events(), std::vector<uint64_t>{0x5101});
}

// A search result entry: room id, owner, current and maximum members,
// flags, attribute block.
std::string room_entry(uint64_t rid, uint8_t cur, uint8_t max, uint32_t flags, const std::string& attrs) {
    // Both member counts are single bytes. The attribute block has its size in bytes in front and
    // no count of attributes, so a reader must walk it by the size of each attribute.
    return be64(rid) + id16("owner" + std::to_string(rid)) + std::string{(char)cur, (char)max} + be32(flags) +
           be16((uint16_t)attrs.size()) + attrs;
}
// Type 0: a fixed 32-bit value, 7 bytes in all with the id and type.
std::string int_attr(uint16_t id, uint32_t v) { return be16(id) + std::string(1, '\0') + be32(v); }
// Type 1: a 16-bit length and then the bytes, so "ab" takes 2 + 1 + 2 + 2 = 7 bytes.
std::string bin_attr(uint16_t id, const std::string& d) { return be16(id) + std::string(1, '\1') + be16((uint16_t)d.size()) + d; }

class Search : public Rooms {
protected:
    // Searches over the scripted entries; the search result's address.
    uint32_t search(const std::string& entries, uint16_t count, uint32_t first, uint32_t max,
                    uint32_t flag_filter = 0, uint32_t flag_values = 0) {
        // Type 17 is the search request and 0x91 its result. The script is set anew for each
        // search, before the request is sent.
        control(kt::RELAY_SCRIPT, std::string{17, (char)0x91} + be16(0) + be16(count) + entries);
        kt::poke32(REQ + 16, first);
        kt::poke32(REQ + 20, max);
        kt::poke32(REQ + 24, flag_filter);
        kt::poke32(REQ + 28, flag_values);
        EXPECT_EQ(call(sceNpMatching2SearchRoom, id, REQ, 0, 0), 0u);
        const size_t n = req.calls.size() + 1;
        EXPECT_TRUE(answered(n));
        EXPECT_EQ(req.calls.back()[4], 0u);
        EXPECT_EQ(call(sceNpMatching2GetEventData, 0, req.calls.back()[3], BUF, 0x10000), req.calls.back()[5]);
        // The result lives in BUF only until the next search or event copy overwrites it.
        return BUF;
    }
    // Room ids of the listed rooms, in order.
    std::vector<uint64_t> listed(uint32_t res) {
        std::vector<uint64_t> v;
        // The rooms form a linked list: its head is at offset 12 of the result, the next pointer
        // at 0 of each room and the room id at 24. A null pointer ends it.
        for (uint32_t r = kt::peek32(res + 12); r; r = kt::peek32(r)) v.push_back(kt::peek64(r + 24));
        return v;
    }
    void SetUp() override {
        Rooms::SetUp();
        // Cleared once here and not in search(), so that filters and wanted attributes a test
        // writes stay in force over several searches.
        kt::poke_bytes(REQ, std::string(64, '\0').data(), 64);
    }
};

TEST_F(Search, PagingListsTheThirdAndFourthMatch) {
    std::string e;
    for (uint64_t r = 1; r <= 5; r++) e += room_entry(r, 1, 4, 0, int_attr(1, 10));
    kt::StdCapture out(1);
    // The start counts from 1: from the 3rd match, at most 2, gives rooms 3 and 4 of the five.
    const uint32_t res = search(e, 5, 3, 2);
    EXPECT_NE(out.take().find("[sceNpMatching2] SearchRoom: 5 of 5 rooms match, 2 listed\n"), std::string::npos);
    EXPECT_EQ(kt::peek32(res), 3u);
    // The total counts all matches, not just the two on this page.
    EXPECT_EQ(kt::peek32(res + 4), 5u);
    EXPECT_EQ(kt::peek32(res + 8), 2u);
    EXPECT_EQ(listed(res), (std::vector<uint64_t>{3, 4}));
}

TEST_F(Search, IntegerFiltersAndTheFullRoomBit) {
    // Under id 7, room 1 has 10, room 2 has 11, room 3 nothing, room 4 a binary value and room 5
    // has 1. Room 5 is also full, with 4 of 4 members.
    const std::string e = room_entry(1, 1, 4, 0, int_attr(7, 10)) + room_entry(2, 1, 4, 0, int_attr(7, 11)) +
                          room_entry(3, 1, 4, 0, "") + room_entry(4, 1, 4, 0, bin_attr(7, "x")) +
                          room_entry(5, 4, 4, 0x10, int_attr(7, 1));
    kt::poke32(REQ + 32, LIST);
    kt::poke32(REQ + 36, 1);
    // A filter has its operator at 0, the attribute id at 4 and the value to compare with at 8.
    kt::poke8(LIST, 4);
    kt::poke16(LIST + 4, 7);
    kt::poke32(LIST + 8, 10);
    // 10 and 1 pass and 11 fails. Rooms 3 and 4 are out as well: without an integer under id 7
    // there is nothing to compare.
    EXPECT_EQ(listed(search(e, 5, 0, 10)), (std::vector<uint64_t>{1, 5})) << "operator 4: v <= 10";
    kt::poke8(LIST, 9);
    // An operator outside the known ones keeps even the rooms that lack the attribute.
    EXPECT_EQ(listed(search(e, 5, 0, 10)), (std::vector<uint64_t>{1, 2, 3, 4, 5})) << "operator 9 never excludes";
    kt::poke32(REQ + 36, 0);
    const uint32_t res = search(e, 5, 0, 10);
    uint32_t r = kt::peek32(res + 12);
    // Four links on from room 1 is room 5, the full one.
    for (int i = 0; i < 4; i++) r = kt::peek32(r);
    EXPECT_EQ(kt::peek64(r + 24), 5u);
    // The server sent 0x10; the client adds 0x20000000 itself because current and maximum are both
    // 4.
    EXPECT_EQ(kt::peek32(r + 60), 0x20000010u) << "bit 29 on a full room";
    EXPECT_EQ(kt::peek16(r + 32), 0u) << "no open slots";
    EXPECT_EQ(kt::peek16(r + 38), 4u);
    EXPECT_EQ(kt::peek_bytes(kt::peek32(r + 48), 7), std::string("owner5\0", 7));
    // Asks for rooms with bit 29 clear. Room 5 drops out, so the bit the client adds takes part in
    // the flag filter.
    EXPECT_EQ(listed(search(e, 5, 0, 10, 0x20000000, 0)), (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST_F(Search, WantedAttributesGoToTheirThreeLists) {
    const std::string e = room_entry(1, 1, 4, 0, int_attr(1, 5) + bin_attr(0x54, "ab") + bin_attr(0x55, "c"));
    kt::poke32(REQ + 48, LIST);
    kt::poke32(REQ + 52, 3);
    // The wanted ids 0x55, 1 and 0x54, in another order than the room has them: the list an
    // attribute goes to depends on its kind and id, not on its position.
    kt::poke_bytes(LIST, "\0\x55\0\x01\0\x54", 6);
    // Three pairs of pointer and count: integers at 64, the binary attribute 0x54 at 72 and 0x55
    // at 80.
    const uint32_t r = kt::peek32(search(e, 1, 1, 1) + 12);
    EXPECT_EQ(kt::peek32(r + 68), 1u);
    EXPECT_EQ(kt::peek32(kt::peek32(r + 64) + 4), 5u);
    EXPECT_EQ(kt::peek32(r + 76), 1u);
    EXPECT_EQ(kt::peek_bytes(kt::peek32(kt::peek32(r + 72) + 4), 2), "ab");
    EXPECT_EQ(kt::peek32(r + 84), 1u);
    EXPECT_EQ(kt::peek16(kt::peek32(r + 80)), 0x55u);
}

TEST_F(Rooms, RoomDataChangesRaiseTheUpdateExceptForExternalAttributes) {
    const uint64_t rid = create(4);
    // Kind 0 carries attributes, kind 2 carries flags. The silent kind goes first, so when the
    // event for the flags arrives, one for the attributes would already have been recorded.
    control(14, be64(rid) + std::string(1, '\0') + int_attr(1, 2));
    control(14, be64(rid) + std::string(1, '\2') + be32(0x40));
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return room.calls.size() >= 1;
    }));
    pump();
    ASSERT_EQ(room_events(), std::vector<uint64_t>{0x1106}) << "kind 0 raises nothing";
    ASSERT_EQ(call(sceNpMatching2GetEventData, 0, room.calls[0][3], BUF, 0x10000), room.calls[0][5]);
    // The update record points to the room, to the new flags and to the previous flags, in that
    // order.
    EXPECT_EQ(kt::peek32(kt::peek32(BUF + 4)), 0x40u) << "new flags";
    EXPECT_EQ(kt::peek32(kt::peek32(BUF + 8)), 0u) << "previous flags";
    EXPECT_EQ(kt::peek32(kt::peek32(BUF) + 60), 0x40u);

    kt::poke64(REQ, rid);
    // The mask at 8 picks the bits to change and the word at 12 gives their values: bit 0 is set,
    // bit 1 cleared and the rest kept, so 0x40 becomes 0x41.
    kt::poke32(REQ + 8, 0x3);
    kt::poke32(REQ + 12, 0x1);
    kt::poke32(REQ + 16, LIST);
    kt::poke32(REQ + 20, 1);
    kt::poke16(LIST, 0x4C);
    kt::poke32(LIST + 4, TEXT);
    kt::poke32(LIST + 8, 3);
    kt::poke_bytes(TEXT, "xyz", 3);
    EXPECT_EQ(call(sceNpMatching2SetRoomDataInternal, id, REQ, 0, 0), 0u);
    ASSERT_TRUE(answered(2));
    pump();
    // The player's own change comes back as an update event too, beside the answer to the request.
    ASSERT_EQ(room.calls.size(), 2u);
    ASSERT_EQ(call(sceNpMatching2GetEventData, 0, room.calls[1][3], BUF, 0x10000), room.calls[1][5]);
    EXPECT_EQ(kt::peek32(kt::peek32(BUF + 4)), 0x41u);
    EXPECT_EQ(kt::peek32(kt::peek32(BUF + 8)), 0x40u);
    EXPECT_EQ(kt::peek32(BUF + 32), 1u);
    // Two steps: offset 28 points to an array of pointers, and its first entry points to the
    // changed attribute.
    const uint32_t rec = kt::peek32(kt::peek32(BUF + 28));
    EXPECT_EQ(kt::peek16(rec), 0x4Cu);
    EXPECT_EQ(kt::peek_bytes(kt::peek32(rec + 4), 3), "xyz");
}

TEST_F(Rooms, RoomDataNeedsARoomAndAKickRemovesTheMember) {
    kt::poke_bytes(REQ, std::string(64, '\0').data(), 64);
    EXPECT_EQ(call(sceNpMatching2SetRoomDataExternal, id, REQ, 0, 0), 0x80022c03u) << "not in a room";
    EXPECT_EQ(call(sceNpMatching2SetRoomDataInternal, id, REQ, 0, 0), 0x80022c03u);
    EXPECT_EQ(call(sceNpMatching2SetRoomDataExternal, id, 0, 0, 0), 0x80022c03u);
    // An unknown context has its own code, unlike a missing request or room.
    EXPECT_EQ(call(sceNpMatching2SetRoomDataExternal, 7, REQ, 0, 0), 0x80022c07u);
    const uint64_t rid = create(4);
    kt::poke32(REQ + 8, LIST);
    kt::poke32(REQ + 12, 1);
    // One integer attribute: the id at 0 and the value at 4.
    kt::poke16(LIST, 3);
    kt::poke32(LIST + 4, 99);
    EXPECT_EQ(call(sceNpMatching2SetRoomDataExternal, id, REQ, 0, 0), 0u);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(req.calls.back()[2], 0x0004u);
    EXPECT_EQ(req.calls.back()[4], 0u);

    control(11, be64(rid) + id16("bob"));
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return room.calls.size() >= 1;
    }));
    kt::poke64(REQ, rid);
    kt::poke16(REQ + 8, 2);
    EXPECT_EQ(call(sceNpMatching2KickoutRoomMember, id, REQ, 0, 0), 0u);
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(req.calls.back()[2], 0x0105u);
    EXPECT_EQ(req.calls.back()[4], 0u);
    // The kicked member's leave is an event apart from the answer to the kick, so it gets a wait
    // of its own.
    ASSERT_TRUE(kt::eventually([&] {
        pump();
        return room.calls.size() >= 2;
    }));
    EXPECT_EQ(room_events(), (std::vector<uint64_t>{0x1101, 0x1102}));
    kt::poke16(REQ + 8, 2);
    EXPECT_EQ(call(sceNpMatching2KickoutRoomMember, id, REQ, 0, 0), 0u);
    ASSERT_TRUE(answered(4));
    // The same result that server code 3 maps to.
    EXPECT_EQ(req.calls.back()[4], 0x80022b19u) << "no longer a member";
}

// The relay pumped on one thread while the game's thread uses the room:
// pushes change the room state the entry points read.
TEST_F(Rooms, PumpingThreadAndGameThreadShareTheRoom) {
    const uint64_t rid = create(16);
    std::atomic<bool> stop{false};
    // This thread only pumps the relay connection. The game's thread does not call pump() while it
    // runs, so room changes below come in through here.
    std::thread pumper([&] {
        while (!stop.load()) np_psnr_pump();
    });
    kt::poke64(REQ, rid);
    kt::poke8(REQ + 8, 4);
    kt::poke32(REQ + 20, TEXT);
    kt::poke32(REQ + 24, 1);
    for (int i = 0; i < 20; i++) {
        control(11, be64(rid) + id16("p" + std::to_string(i)));
        // Numbers are not used again after a leave: alice is 1, so peer i is i + 2, from 2 for p0
        // to 21 for p19.
        control(12, be64(rid) + be16((uint16_t)(i + 2)));
        // The results of these three calls depend on how far the other thread has come, so they
        // are not checked; the calls are there to overlap with the pushes.
        call(sceNpMatching2SignalingGetConnectionStatus, id, rid, (uint64_t)(i + 2), OUT, 0, 0);
        call(sceNpMatching2SendRoomMessage, id, REQ, 0, 0);
        call(sceNpMatching2GetEventData, 0, (uint64_t)i, BUF, 64);
    }
    control(11, be64(rid) + id16("last"));
    // "last" is the 22nd member. EXPECT and not ASSERT, because returning early would destroy a
    // running std::thread, which ends the process.
    EXPECT_TRUE(kt::eventually([&] {
        // Cleared on each try, so that an old 2 cannot pass for a new answer.
        kt::poke32(OUT, 0);
        call(sceNpMatching2SignalingGetConnectionStatus, id, rid, 22, OUT, 0, 0);
        return kt::peek32(OUT) == 2;
    })) << "the last peer reached the room through the pumping thread";
    stop = true;
    pumper.join();
}

// Runs fn in a child process; its output comes back through `read_end`.
pid_t spawn(const std::function<void()>& fn, int* read_end) {
    int out[2];
    if (pipe(out) != 0) return -1;
    // Text still in the buffer would be copied by fork and printed twice.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        fn();
        // _exit does not flush stdio, so this must come first. _exit is used so that the child
        // does not run the parent's exit handlers or destroy its copy of the relay.
        fflush(stdout);
        _exit(0);
    }
    // While the parent held a write end, collect() would never see the end of the output.
    close(out[1]);
    *read_end = out[0];
    return pid;
}

std::string collect(pid_t pid, int fd) {
    std::string text;
    char buf[512];
    // Reads to the end before waiting: a child blocked on a full pipe would never exit.
    for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) text.append(buf, (size_t)k);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// One player of the two: the room setup of the fixture without the fixture.
struct player {
    kt::GuestCallback req{0x0A3F0000, 0x00013F00};
    kt::GuestCallback msg{0x0A3D0000, 0x00013D00};
    uint16_t id = 0;
    // Checks nothing, since a failed expectation in a child would not count in the parent; a setup
    // that goes wrong shows as missing output. Both players can use the same guest addresses
    // because each has its process to itself.
    explicit player(const std::string& server, const char* name) {
        lv2_install_core_hooks();
        setenv("PS3_NET_ONLINE", "1", 1);
        setenv("PSNR_SERVER", server.c_str(), 1);
        setenv("PS3_NP_ONLINE_ID", name, 1);
        kt::poke_bytes(COMM, "KESTRUNE1\0\x01", 11);
        call(sceNpMatching2Init);
        call(sceNpMatching2CreateContext, 0, COMM, 0, OUT);
        id = kt::peek16(OUT);
        call(sceNpMatching2ContextStart, id);
        kt::poke32(OPT, req.opd());
        call(sceNpMatching2SetDefaultRequestOptParam, id, OPT);
        call(sceNpMatching2RegisterRoomMessageCallback, id, msg.opd(), 0);
    }
    // Pumps before each test of the condition, and gives false when the wait runs out.
    bool until(const std::function<bool()>& p) {
        return kt::eventually([&] {
            call(cellSysutilCheckCallback);
            return p();
        });
    }
    void say(uint64_t rid, const char* text) {
        kt::poke64(REQ, rid);
        kt::poke8(REQ + 8, 4);
        kt::poke32(REQ + 20, TEXT);
        kt::poke32(REQ + 24, (uint32_t)strlen(text));
        kt::poke_bytes(TEXT, text, strlen(text));
        call(sceNpMatching2SendRoomMessage, id, REQ, 0, 0);
    }
    // Prints the first room message received.
    void heard() {
        // On a timeout nothing is printed, and the parent's search for the line fails.
        if (!until([&] { return !msg.calls.empty(); })) return;
        const args& a = msg.calls[0];
        call(sceNpMatching2GetEventData, 0, a[4], BUF, 0x1000);
        printf("heard 0x%04X from member %u: %s\n", (unsigned)a[3], (unsigned)a[2],
               kt::peek_bytes(kt::peek32(BUF + 12), kt::peek32(BUF + 16)).c_str());
    }
};

// Not derived from Rooms: its SetUp would start a client in the parent, and both children would
// inherit that state through fork.
class TwoProcesses : public kt::GuestMemoryTest {};

TEST_F(TwoProcesses, EachSeesTheOtherAndGetsItsMessage) {
    KT_NEEDS_FRESH_PROCESS("PS3_NP_ONLINE_ID, which each player's process chooses once");
    kt::RelayServer relay;
    // Carries the room id from alice to bob; made before the forks so that both children have it.
    int room_pipe[2];
    ASSERT_EQ(pipe(room_pipe), 0);
    const std::string server = relay.address();
    int a_out = -1, b_out = -1;
    const pid_t a = spawn([&] {
        player p(server, "alice");
        kt::poke_bytes(REQ, std::string(100, '\0').data(), 100);
        kt::poke32(REQ + 16, 4);
        call(sceNpMatching2CreateJoinRoom, p.id, REQ, 0, 0);
        if (!p.until([&] { return !p.req.calls.empty(); })) return;
        call(sceNpMatching2GetEventData, 0, p.req.calls[0][3], BUF, 0x10000);
        const uint64_t rid = kt::peek64(kt::peek32(BUF) + 16);
        if (write(room_pipe[1], &rid, sizeof rid) != sizeof rid) return;
        // Alice listens first and bob speaks first, after he has joined, so neither message is
        // sent before the other player is in the room.
        p.heard();
        p.say(rid, "from alice");
        // Waits for the answer to the send; leaving at once could end the process before the
        // message is out.
        p.until([&] { return p.req.calls.size() >= 2; });
    }, &a_out);
    const pid_t b = spawn([&] {
        player p(server, "bob");
        uint64_t rid = 0;
        // Blocks until alice has created the room and written its id.
        if (read(room_pipe[0], &rid, sizeof rid) != sizeof rid) return;
        kt::poke64(REQ, rid);
        kt::poke32(REQ + 16, 0);
        call(sceNpMatching2JoinRoom, p.id, REQ, 0, 0);
        if (!p.until([&] { return !p.req.calls.empty(); })) return;
        p.say(rid, "from bob");
        p.heard();
    }, &b_out);
    close(room_pipe[0]);
    close(room_pipe[1]);
    const std::string at = collect(a, a_out), bt = collect(b, b_out);
    EXPECT_NE(at.find(": bob joined as member 2\n"), std::string::npos) << at;
    EXPECT_NE(bt.find("[sceNpMatching2] joined room "), std::string::npos) << bt;
    EXPECT_NE(bt.find(" as member 2 (2/4)\n"), std::string::npos) << bt;
    EXPECT_NE(at.find("heard 0x2102 from member 2: from bob\n"), std::string::npos) << at;
    EXPECT_NE(bt.find("heard 0x2102 from member 1: from alice\n"), std::string::npos) << bt;
}

}  // namespace
