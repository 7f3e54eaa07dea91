// The relay tool under load, over loopback: 10,000 connections in its
// lifetime and 500 open at once, while 50 players in ten rooms exchange
// room messages and record scores. Every message reaches each roommate once
// and in order, every request is answered, every connection is welcomed,
// and the relay's memory after the churn is where it was before it.
// Nothing here is timed: the test counts messages and waits for each with a
// cap that only bounds a hang.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "psnr_relay.h"
#include "relay_wire.h"

namespace {

using namespace kt;

constexpr int kRooms = 10, kPerRoom = 5, kPlayers = kRooms * kPerRoom;
constexpr int kOpen = 500, kLifetime = 10000, kChurnPerRound = 100;

// A player: its connection, and the pushes that came while it waited for
// replies.
struct player {
    explicit player(uint16_t port) : w(port) {}
    Wire w;
    std::deque<WireFrame> pushes;
    uint64_t room = 0;
    uint16_t member = 0;
    // The reply to request `id`, keeping the pushes before it.
    bool reply_to(uint32_t id, WireFrame* f) {
        while (w.next(f)) {
            if (f->type >= 0xA0 && f->type <= 0xAF) pushes.push_back(*f);
            else return f->id == id;
        }
        return false;
    }
    bool ask(uint8_t type, const std::string& payload, WireFrame* f) { return reply_to(w.send(type, payload), f); }
    bool next_push(WireFrame* f) {
        if (pushes.empty() && !w.next(f)) return false;
        if (!pushes.empty()) {
            *f = pushes.front();
            pushes.pop_front();
        }
        return true;
    }
};

TEST(RelayLoad, TenThousandConnectionsWhilePlayersTalkInRooms) {
    kt::RelayServer relay({}, false);
    std::vector<std::unique_ptr<player>> players;
    for (int i = 0; i < kPlayers; i++) {
        players.push_back(std::make_unique<player>(relay.port()));
        ASSERT_TRUE(players.back()->w.hello(id16("player" + std::to_string(i))));
    }
    // Rooms of five: the first player creates, four join.
    WireFrame f;
    for (int r = 0; r < kRooms; r++) {
        player& owner = *players[(size_t)(r * kPerRoom)];
        ASSERT_TRUE(owner.ask(16, std::string(1, 8) + be32(0) + be16(0) + be16(0) + be16(0), &f));
        ASSERT_EQ(f.type, 0x90);
        owner.room = rd64(f.payload, 0);
        owner.member = rd16(f.payload, 8);
        for (int k = 1; k < kPerRoom; k++) {
            player& p = *players[(size_t)(r * kPerRoom + k)];
            ASSERT_TRUE(p.ask(18, be64(owner.room) + be16(0), &f));
            ASSERT_EQ(f.type, 0x90);
            p.room = owner.room;
            p.member = rd16(f.payload, 8);
        }
    }
    // The join pushes of the later members.
    for (int i = 0; i < kPlayers; i++) {
        player& p = *players[(size_t)i];
        for (int k = i % kPerRoom + 1; k < kPerRoom; k++) {
            ASSERT_TRUE(p.next_push(&f));
            EXPECT_EQ(f.type, 0xA1);
        }
    }

    std::deque<std::unique_ptr<Wire>> churn;
    int made = kPlayers;
    uint32_t last_user = 0;
    auto open_one = [&] {
        auto w = std::make_unique<Wire>(relay.port());
        const bool welcomed = w->hello(id16("churn" + std::to_string(made)));
        EXPECT_TRUE(welcomed) << "connection " << made;
        EXPECT_GT(w->user, last_user) << "a user id of its own";
        last_user = w->user;
        churn.push_back(std::move(w));
        made++;
        return welcomed;
    };
    auto close_one = [&] {
        // Most go with a reset, so that the test leaves few sockets waiting
        // out their close; every tenth closes in order.
        if (made % 10) churn.front()->reset();
        churn.pop_front();
    };
    while (made < kOpen)
        if (!open_one()) return;

    // A round: every player says something to its room and records a
    // score; every roommate hears each saying once, from its sayer.
    int round = 0;
    auto play_round = [&] {
        for (int i = 0; i < kPlayers; i++) {
            player& p = *players[(size_t)i];
            const std::string text = std::to_string(round) + ":" + std::to_string(i);
            p.w.send(21, be64(p.room) + be16(0) + be16((uint16_t)text.size()) + text);
            const uint32_t board = (uint32_t)(i / kPerRoom + 1);
            p.w.send(32, be32(board) + std::string(1, '\0') + be64((uint64_t)(round * 100 + i)) + be16(0));
        }
        for (int i = 0; i < kPlayers; i++) {
            player& p = *players[(size_t)i];
            int replies = 0;
            while (replies < 2 && p.w.next(&f)) {
                if (f.type >= 0xA0 && f.type <= 0xAF) {
                    p.pushes.push_back(f);
                } else {
                    EXPECT_TRUE(f.type == 0x93 || f.type == 0xB0) << "player " << i << " got 0x" << std::hex << (int)f.type;
                    replies++;
                }
            }
            EXPECT_EQ(replies, 2) << "player " << i << ", round " << round;
            const int first = i / kPerRoom * kPerRoom;
            for (int k = 0; k < kPerRoom; k++) {
                if (first + k == i) continue;
                const player& from = *players[(size_t)(first + k)];
                if (!p.next_push(&f)) {
                    ADD_FAILURE() << "player " << i << " heard nothing more in round " << round;
                    return false;
                }
                const std::string text = std::to_string(round) + ":" + std::to_string(first + k);
                EXPECT_EQ(f.type, 0xA4);
                EXPECT_EQ(rd64(f.payload, 0), p.room);
                EXPECT_EQ(rd16(f.payload, 8), from.member);
                EXPECT_EQ(f.payload.substr(14), text) << "player " << i;
            }
            EXPECT_TRUE(p.pushes.empty()) << "player " << i << ": more than its roommates said";
        }
        round++;
        return !::testing::Test::HasFailure();
    };
    ASSERT_TRUE(play_round());
    const uint64_t rss_before = relay.rss_kib();
    while (made < kLifetime) {
        for (int i = 0; i < kChurnPerRound && made < kLifetime; i++) {
            close_one();
            if (!open_one()) return;
        }
        if (!play_round()) return;
    }
    const uint64_t rss_after = relay.rss_kib();

    // Each player's best is its last score.
    for (int r = 0; r < kRooms; r++) {
        player& owner = *players[(size_t)(r * kPerRoom)];
        ASSERT_TRUE(owner.ask(33, be32((uint32_t)(r + 1)) + be32(1) + be16(10), &f));
        ASSERT_EQ(f.type, 0xB1);
        EXPECT_EQ(rd32(f.payload, 0), (uint32_t)kPerRoom);
        EXPECT_EQ(rd64(f.payload, 6 + 20), (uint64_t)((round - 1) * 100 + r * kPerRoom + kPerRoom - 1));
    }
    printf("[load] %d connections, %d open at once, %d rounds of %d messages; relay RSS %llu KiB before the churn, "
           "%llu KiB after (x%.3f)\n",
           made, kOpen, round, kPlayers, (unsigned long long)rss_before, (unsigned long long)rss_after,
           (double)rss_after / (double)rss_before);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed memory aside; their figures say nothing here.
    EXPECT_LE((double)rss_after, 1.10 * (double)rss_before) << "the relay's memory grew with the churn";
#endif
}

}  // namespace
