// sceNpScore against the project's relay server: recordings and their
// provisional rank, rankings by range and of given players written into the
// game's arrays (rank data, comments, totals, record dates), the 13-argument
// ranking handlers reached by NID with their stack arguments, transactions
// offline, and replies that come after their operation was abandoned.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <string>

#include "kit.h"
#include "np_kit.h"
#include "psnr_relay.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ps3_nid.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/net/sceNpScore.h"

// The ranking handlers are not declared here: they take more arguments than the eight registers
// hold, so Score::ranking finds them by NID and hands them a whole register context.
uint64_t sceNpInit(PS3_HLE_PARAMS);
uint64_t sceNpScoreInit(PS3_HLE_PARAMS);
uint64_t sceNpScoreTerm(PS3_HLE_PARAMS);
uint64_t sceNpScoreCreateTitleCtx(PS3_HLE_PARAMS);
uint64_t sceNpScoreDestroyTitleCtx(PS3_HLE_PARAMS);
uint64_t sceNpScoreCreateTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpScoreDestroyTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpScoreAbortTransaction(PS3_HLE_PARAMS);
uint64_t sceNpScorePollAsync(PS3_HLE_PARAMS);
uint64_t sceNpScoreWaitAsync(PS3_HLE_PARAMS);
uint64_t sceNpScoreRecordScoreAsync(PS3_HLE_PARAMS);
uint64_t sceNpScoreRecordScore(PS3_HLE_PARAMS);

namespace {

using np_fn = uint64_t (*)(PS3_HLE_PARAMS);

constexpr uint32_t COMM = 0x0A800000;
constexpr uint32_t OUT = 0x0A800100;
constexpr uint32_t TEXT = 0x0A800200;
constexpr uint32_t IDS = 0x0A800400;       // 36-byte online-id records
// Ranges use 128 bytes an entry, so the full 100 end at 0x0A804200, before COMMENTS. A hundred
// 64-byte comments end at 0x0A809900, before TOTAL.
constexpr uint32_t RANKS = 0x0A801000;
constexpr uint32_t COMMENTS = 0x0A808000;
constexpr uint32_t TOTAL = 0x0A80A000;
constexpr uint32_t SORT_DATE = 0x0A80A010;
constexpr uint32_t STACK = 0x0A80B000;
constexpr uint64_t BAD_ID = 0x8002a106, ABORTED = 0x8002a10a, SERVER = 0x8002a1a1;
// Microseconds from the start of year 1 to 1970: 62135596800 seconds times a million. Server dates
// count from 1970, so the handlers add this.
constexpr uint64_t TICKS_1970 = 62135596800000000ull;

uint64_t call(np_fn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
              uint64_t f = 0) {
    return fn(a, b, c, d, e, f, 0, 0);
}

using kt::be16;
using kt::be32;
using kt::be64;

// Copies the bytes because np_psnr_request is given a writable pointer. The tests that use it
// build on OnlineScore, whose SetUp asserts the connection.
void control(const std::string& bytes) {
    std::string f = bytes;
    np_psnr_request(kt::RELAY_CONTROL, f.data(), (uint32_t)f.size(), nullptr, nullptr);
}

// Fills board `board` on the server with n players.
void fill_board(uint32_t board, uint16_t n) { control(std::string(1, (char)kt::RELAY_BOARD) + be32(board) + be16(n)); }

// The next request of `type` is answered with reply (type 0xB1 here).
void script(uint8_t type, uint8_t reply, const std::string& payload) {
    // The payload is appended as it is, so a test can also send replies with wrong counts or cut
    // entries.
    control(std::string{(char)kt::RELAY_SCRIPT, (char)type, (char)reply} + payload);
}

// One ranking entry as the server sends it: rank (4 bytes), id padded with zeros to 16, score (8),
// comment length (2), the comment and the date (8). With an empty comment that is 38 bytes. The id
// must not be longer than 16, or the padding length wraps around.
std::string entry(uint32_t rank, const std::string& id, int64_t score, const std::string& comment, uint64_t date) {
    return be32(rank) + id + std::string(16 - id.size(), '\0') + be64((uint64_t)score) +
           be16((uint16_t)comment.size()) + comment + be64(date);
}

class Score : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        kt::poke_bytes(COMM, "KESTRUNE1\0\x03", 11);
        call(sceNpInit);
        ASSERT_EQ(call(sceNpScoreInit), 0u);
        // Context ids are the return values themselves, and the first of each kind is 1.
        // BadIdsTouchNothing relies on this when it uses 2 as an unused id.
        title = (uint32_t)call(sceNpScoreCreateTitleCtx, COMM);
        ASSERT_EQ(title, 1u);
        trans = (uint32_t)call(sceNpScoreCreateTransactionCtx, title);
        ASSERT_EQ(trans, 1u);
        // Needed before ranking(), which looks for handlers that take a register context.
        np_score_register_ctx();
    }
    void TearDown() override { np_kit::forget(); }
    // Calls a ranking handler by its NID with registers r3 to r9 and the
    // 64-bit stack slots from `slot` on.
    uint64_t ranking(const char* name, std::initializer_list<uint64_t> regs, uint32_t slot,
                     std::initializer_list<uint64_t> stack) {
        // Zeroed, so registers that a caller does not list reach the handler as 0.
        ppu_context ctx = {};
        ctx.gpr[1] = STACK;
        int r = 3;
        for (uint64_t v : regs) ctx.gpr[r++] = v;
        // Arguments one to eight travel in r3 to r10 and the ninth lies at r1 + 112, so slot 120
        // is the tenth argument and slot 128 the eleventh.
        uint32_t at = STACK + slot;
        for (uint64_t v : stack) kt::poke64(at, v), at += 8;
        const ps3_hle_target t = ps3_hle_find(ps3_compute_nid(name));
        EXPECT_NE(t.ctx, nullptr) << name;
        // A missing handler ends the call with all ones, a value that no test expects as a result.
        if (!t.ctx) return ~0ull;
        t.ctx->fn(&ctx);
        return ctx.gpr[3];
    }
    // Blocking ranking by range: array of `count`, comments, total, date.
    uint64_t by_range(uint32_t board, uint32_t first, uint64_t count) {
        // The count, the sort date and the total are arguments ten to twelve, at 120, 128 and 136.
        return ranking("sceNpScoreGetRankingByRange", {trans, board, first, RANKS, 0, COMMENTS}, 120,
                       {count, SORT_DATE, TOTAL});
    }
    uint32_t title = 0, trans = 0;
};

class OnlineScore : public Score {
protected:
    void SetUp() override {
        // Set before the base SetUp, so that sceNpInit and the score handlers start with the
        // relay's address and the player's id in place.
        kt::set_switch("PS3_NET_ONLINE", "1");
        kt::set_switch("PSNR_SERVER", relay.address().c_str());
        kt::set_switch("PS3_NP_ONLINE_ID", "scorer");
        Score::SetUp();
        ASSERT_TRUE(np_psnr_connected());
    }
    kt::RelayServer relay;
};

TEST_F(Score, TransactionsOfflineEndAtOnceWithTheServerError) {
    EXPECT_EQ(call(sceNpScorePollAsync, trans, OUT), 0u) << "never run";
    EXPECT_EQ(kt::peek32(OUT), 0u);
    kt::StdCapture out(1);
    // Starting succeeds even offline. The error is the operation's result: a poll returns 0 for
    // finished and writes the error to OUT, and a wait returns it directly.
    EXPECT_EQ(call(sceNpScoreRecordScoreAsync, trans, 1, 500, 0, 0, OUT), 0u);
    EXPECT_EQ(out.take(), "") << "nothing sent";
    EXPECT_EQ(call(sceNpScorePollAsync, trans, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), SERVER);
    // The poll before this did not use up the result; the wait still gets it.
    EXPECT_EQ(call(sceNpScoreWaitAsync, trans, 0), SERVER);
    EXPECT_EQ(by_range(1, 1, 10), SERVER);
}

TEST_F(Score, BadIdsTouchNothing) {
    // SetUp created transaction 1 alone, so 0, 2 and 33 name nothing.
    for (uint64_t bad : {0ull, 2ull, 33ull}) {
        EXPECT_EQ(call(sceNpScorePollAsync, bad, OUT), BAD_ID) << bad;
        EXPECT_EQ(call(sceNpScoreRecordScoreAsync, bad, 1, 5), BAD_ID) << bad;
        EXPECT_EQ(call(sceNpScoreAbortTransaction, bad), BAD_ID) << bad;
        EXPECT_EQ(call(sceNpScoreDestroyTransactionCtx, bad), BAD_ID) << bad;
    }
    EXPECT_EQ(ranking("sceNpScoreGetRankingByRangeAsync", {7, 1, 1, RANKS}, 120, {1, 0, 0}), BAD_ID);
    EXPECT_EQ(call(sceNpScoreCreateTransactionCtx, 2), BAD_ID);
    // The title can be destroyed while its transaction still exists; a second destroy no longer
    // finds it.
    EXPECT_EQ(call(sceNpScoreDestroyTitleCtx, title), 0u);
    EXPECT_EQ(call(sceNpScoreDestroyTitleCtx, title), BAD_ID);
    // SetUp has already called Init, so another is refused. Term works once and then reports its
    // own error.
    EXPECT_EQ(call(sceNpScoreInit), 0x8002a101u);
    EXPECT_EQ(call(sceNpScoreTerm), 0u);
    EXPECT_EQ(call(sceNpScoreTerm), 0x8002a102u);
}

TEST_F(OnlineScore, RecordingGivesTheProvisionalRankAndCutsTheComment) {
    fill_board(4, 2);  // scores 2 and 1
    // Seventy characters and their end byte, longer than the 64-byte comment slot that the game
    // reads back.
    const std::string comment(70, 'x');
    kt::poke_bytes(TEXT, comment.c_str(), 71);
    kt::StdCapture out(1);
    EXPECT_EQ(call(sceNpScoreRecordScore, trans, 4, (uint64_t)(int64_t)1, TEXT, 0, OUT), 0u);
    // The board holds 2 and 1; the new 1 goes below the equal older score, at rank 3.
    EXPECT_EQ(kt::peek32(OUT), 3u) << "a tie ranks below the earlier score";
    EXPECT_NE(out.take().find("[sceNpScore] RecordScore(board 4, 1)\n"), std::string::npos);
    // A score of 10 beats both players. It replaces this player's earlier 1 and adds no entry,
    // which is why the total below is 3 and not 4.
    EXPECT_EQ(call(sceNpScoreRecordScore, trans, 4, 10, TEXT, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);
    EXPECT_EQ(by_range(4, 1, 1), 1u);
    // The process's online id: "scorer" in a process of its own.
    const std::string me = np_psnr_online_id();
    // One byte more than the name is read, to check that the name ends in a zero.
    EXPECT_EQ(kt::peek_bytes(RANKS, me.size() + 1), me + std::string(1, '\0'));
    EXPECT_EQ(kt::peek64(RANKS + 104), 10u);
    EXPECT_EQ(kt::peek_bytes(COMMENTS, 64), std::string(63, 'x') + '\0') << "sent as 63 characters";
    EXPECT_EQ(kt::peek32(TOTAL), 3u);
}

TEST_F(OnlineScore, RankingByRangeAsksFromRankOneAndAtMostAHundred) {
    fill_board(1, 150);
    // Filled with ones so that the 0 expected below shows that the handler wrote the date.
    kt::poke64(SORT_DATE, ~0ull);
    // A first rank of 0 is taken as 1, and a count of 250 is lowered to 100.
    EXPECT_EQ(by_range(1, 0, 250), 100u) << "100 asked, 100 taken";
    EXPECT_EQ(kt::peek32(TOTAL), 150u);
    EXPECT_EQ(kt::peek64(SORT_DATE), 0u);
    // Player b, counted from 0, has rank b + 1, score 150 - b and a date b seconds after 1970: b =
    // 99 gives rank 100, score 51 and 99000000 microseconds plus TICKS_1970. Date 0 stays 0 and
    // does not become TICKS_1970.
    struct row {
        uint32_t b;
        const char* id;
        uint32_t rank;
        uint64_t score, date;
        const char* comment;
    } rows[] = {
        {0, "player000", 1, 150, 0, "c0"},
        {1, "player001", 2, 149, 1000000 + TICKS_1970, "c1"},
        {99, "player099", 100, 51, 99 * 1000000ull + TICKS_1970, "c99"},
    };
    for (const row& r : rows) {
        const uint32_t at = RANKS + 128 * r.b;
        EXPECT_EQ(kt::peek_bytes(at, 10), std::string(r.id) + '\0') << r.b;
        EXPECT_EQ(kt::peek_bytes(at + 36, 10), std::string(r.id) + '\0') << "online name";
        // The record carries the rank in three fields, and a plain ranking gives all of them the
        // same value.
        for (uint32_t off : {88u, 92u, 96u}) EXPECT_EQ(kt::peek32(at + off), r.rank) << r.b << " " << off;
        EXPECT_EQ(kt::peek64(at + 104), r.score) << r.b;
        EXPECT_EQ(kt::peek64(at + 120), r.date) << r.b;
        // Four bytes hold the longest comment, c99, with its end byte; c_str() stops at the first
        // zero for the shorter ones.
        EXPECT_EQ(kt::peek_bytes(COMMENTS + 64 * r.b, 4).c_str(), std::string(r.comment)) << r.b;
    }
    EXPECT_EQ(kt::peek32(RANKS + 128 * 100 + 88), 0u) << "nothing past the 100th";
}

TEST_F(OnlineScore, RepliesAreCutToTheArrayAndAlwaysGiveTheTotal) {
    // Request type 33 is the ranking by range. The reply claims 9 players in total and carries 3
    // entries, while the game's array has room for 2.
    script(33, 0xB1, be32(9) + be16(3) + entry(1, "a", 3, "", 0) + entry(2, "b", 2, "", 0) + entry(3, "c", 1, "", 0));
    kt::poke32(RANKS + 128 * 2 + 88, 0xEEEEEEEE);
    EXPECT_EQ(by_range(1, 1, 2), 2u);
    EXPECT_EQ(kt::peek32(RANKS + 128 + 88), 2u);
    EXPECT_EQ(kt::peek32(RANKS + 128 * 2 + 88), 0xEEEEEEEEu) << "third entry not written";

    // A reply without entries still writes the total, returns 0 and leaves the array as it was.
    script(33, 0xB1, be32(7) + be16(0));
    kt::poke32(RANKS + 88, 0xEEEEEEEE);
    EXPECT_EQ(by_range(1, 1, 2), 0u);
    EXPECT_EQ(kt::peek32(TOTAL), 7u);
    EXPECT_EQ(kt::peek32(RANKS + 88), 0xEEEEEEEEu);

    // A second entry that runs past the payload is counted, not written.
    const std::string whole = entry(2, "b", 2, "hi", 0);
    // The second entry is 40 bytes long and loses the last byte of its date. The result is still
    // the 2 that the reply announces, but just the first entry reaches the array.
    script(33, 0xB1, be32(5) + be16(2) + entry(1, "a", 3, "", 0) + whole.substr(0, whole.size() - 1));
    kt::poke32(RANKS + 128 + 88, 0xEEEEEEEE);
    EXPECT_EQ(by_range(1, 1, 2), 2u);
    EXPECT_EQ(kt::peek32(RANKS + 88), 1u);
    EXPECT_EQ(kt::peek32(RANKS + 128 + 88), 0xEEEEEEEEu);
    // A reply of another type than 0xB1 ends the ranking with the server error, whatever its
    // payload holds.
    script(33, 0x8F, be32(1));
    EXPECT_EQ(by_range(1, 1, 2), SERVER);
}

TEST_F(OnlineScore, GivenPlayersGetHasDataFromTheirRank) {
    fill_board(2, 3);
    kt::poke_bytes(IDS, "player001", 10);
    kt::poke_bytes(IDS + 36, "nobody\0", 7);
    // Each element here is 136 bytes: the has-data word at 0 and the 128-byte rank record at 8.
    // The marker sits on the second element's has-data, so the 0 expected later must have been
    // written.
    kt::poke32(RANKS + 136, 0xEEEEEEEE);
    const uint64_t r = ranking("sceNpScoreGetRankingByNpId", {trans, 2, IDS, 0, RANKS, 0, COMMENTS}, 128,
                               {2, SORT_DATE, TOTAL});
    // Both requested players count, with or without a score.
    EXPECT_EQ(r, 2u);
    EXPECT_EQ(kt::peek32(RANKS), 1u);
    EXPECT_EQ(kt::peek_bytes(RANKS + 8, 10), std::string("player001") + '\0');
    EXPECT_EQ(kt::peek32(RANKS + 8 + 88), 2u);
    EXPECT_EQ(kt::peek32(RANKS + 136), 0u) << "no score: has-data 0";
    // The id is filled in even for a player without a score, while the rank and the date stay 0;
    // TICKS_1970 is not added to an empty date.
    EXPECT_EQ(kt::peek_bytes(RANKS + 136 + 8, 7), std::string("nobody\0", 7));
    EXPECT_EQ(kt::peek32(RANKS + 136 + 8 + 88), 0u);
    EXPECT_EQ(kt::peek64(RANKS + 136 + 8 + 120), 0u);
    EXPECT_EQ(kt::peek32(TOTAL), 3u);
}

TEST_F(OnlineScore, AReplyAfterAnAbortLeavesTheNextOperationToItsOwnReply) {
    fill_board(3, 1);
    // OUT is where the recording would write its rank, so the marker shows whether the late reply
    // still got through.
    kt::poke32(OUT, 0xEEEEEEEE);
    EXPECT_EQ(call(sceNpScoreRecordScoreAsync, trans, 3, 100, 0, 0, OUT), 0u);
    EXPECT_EQ(call(sceNpScoreAbortTransaction, trans), 0u);
    EXPECT_EQ(call(sceNpScoreWaitAsync, trans, 0), ABORTED);
    // Uses the same transaction id again while the recording's reply may still be on its way; that
    // reply must not finish this operation.
    EXPECT_EQ(ranking("sceNpScoreGetRankingByRangeAsync", {trans, 3, 1, RANKS, 0, 0}, 120, {2, 0, TOTAL}), 0u);
    // Two entries: the player from fill_board and the recording itself. The abort ended the wait
    // on this side, but the score still reached the server.
    EXPECT_EQ(call(sceNpScoreWaitAsync, trans, 0), 2u) << "the ranking's own answer, not the recording's";
    EXPECT_EQ(kt::peek32(OUT), 0xEEEEEEEEu) << "the old reply wrote no rank";
    EXPECT_EQ(kt::peek32(TOTAL), 2u);
}

// Replies read on a pumping thread while the game's thread starts, aborts
// and polls operations of the same transaction.
TEST_F(OnlineScore, RepliesOnAnotherThreadMeetTheGamesCalls) {
    fill_board(5, 3);
    // Atomic because the test's thread sets it while the pumping thread reads it.
    std::atomic<bool> stop{false};
    std::thread pumper([&] {
        while (!stop.load()) np_psnr_pump();
    });
    // Odd rounds abort, even rounds leave the operation to be overtaken by the next start. The
    // poll's result is not checked, since it depends on whether the reply has come yet. Checks use
    // EXPECT, because an ASSERT would return with the thread still running.
    for (int i = 0; i < 30; i++) {
        EXPECT_EQ(call(sceNpScoreRecordScoreAsync, trans, 5, (uint64_t)i, 0, 0, OUT), 0u);
        if (i % 2) call(sceNpScoreAbortTransaction, trans);
        call(sceNpScorePollAsync, trans, OUT);
    }
    // The loop recorded at most 29 and the board's own players at most 3, so 100 must rank first,
    // whatever old replies arrive in between.
    EXPECT_EQ(call(sceNpScoreRecordScore, trans, 5, 100, 0, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);
    stop = true;
    // Joined before the test returns: the thread uses stop by reference, and destroying a
    // std::thread that is still joinable ends the process.
    pumper.join();
}

}  // namespace
