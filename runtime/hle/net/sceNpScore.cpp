// The sceNpScore firmware library over the relay: recordings (frame 32) and
// rankings by range (33) or of given players (34), written straight into the
// game's arrays. The library has no callbacks: the game polls or waits, and
// polling and waiting pump the relay, so replies are read on its thread.
//
// Each operation of a transaction gets a new request number, which its reply
// carries back as user data: a reply for an earlier operation (after an
// abort or a timeout) finds another number and changes nothing. s_lock
// guards the tables; it is never held while the relay is called.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ps3_nid.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/net/sceNp.h"
#include "runtime/hle/net/sceNpScore.h"

namespace {

constexpr uint32_t TITLE_MAX = 8;
constexpr uint32_t TRANS_MAX = 32;
constexpr uint32_t RANK_DATA = 128;
constexpr uint32_t PLAYER_RANK_DATA = 136;  // has-data word, 4 bytes, rank data
constexpr uint32_t COMMENT = 64;
// One less than the 64-byte slot, which leaves room for the terminating zero.
constexpr uint32_t COMMENT_CHARS = 63;
constexpr uint32_t ID_CHARS = 16;
// The distance between ids in the game's array. Only the first 16 bytes of each are read.
constexpr uint32_t ID_RECORD = 36;
// Bounds the frame that `ranking` builds on the stack: 6 + 16 * 100 = 1606 bytes.
constexpr uint32_t ASK_MAX = 100;
// Each round sleeps for 10 ms, and time spent in the pump comes on top.
constexpr int WAIT_ROUNDS = 1000;
constexpr uint64_t TICKS_AT_1970 = 62135596800000000ull;  // microseconds from 0001-01-01

// A transaction goes from CREATED to PENDING when an operation begins and to DONE when it ends;
// from DONE it can become PENDING again. FREE has to stay 0, because zeroed entries count as
// unused.
enum trans_state { FREE, CREATED, PENDING, DONE };

// A transaction runs one operation at a time. The out fields are guest addresses noted when the
// operation begins, for the reply handler to write to. `result` holds an error code or, for a
// ranking, the number of entries.
struct score_trans {
    trans_state state;
    uint32_t title;
    uint32_t result;
    uint32_t request;  // the number of the operation now running
    uint32_t rank_out;
    uint32_t rank_array, comment_array;
    uint32_t total_out, sort_date_out;
    uint32_t array_count;
    bool by_npid;
};

std::mutex s_lock;
bool s_score_initialized = false;
bool s_titles[TITLE_MAX + 1];
score_trans s_trans[TRANS_MAX + 1];  // by id; 0 unused
// Shared by all transactions, so a late reply is also told apart when its transaction id has been
// destroyed and given out again.
uint32_t s_next_request = 1;

uint64_t code(uint32_t c) { return cell_plain_code(c); }

// The caller holds s_lock; valid_trans is the variant that takes it.
bool trans_ok(uint64_t id) { return id >= 1 && id <= TRANS_MAX && s_trans[id].state != FREE; }

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, (uint32_t)(v >> 32));
    put32(p + 4, (uint32_t)v);
}

// User data of a reply: transaction id and request number.
void* tag(uint32_t id, uint32_t request) { return (void*)(uintptr_t)((uint64_t)request << 8 | id); }

// Ends the transaction's operation `request` with `result`; nothing when the
// transaction has gone on to another operation or is no longer pending.
bool finish(uint32_t id, uint32_t request, uint32_t result) {
    std::lock_guard<std::mutex> g(s_lock);
    score_trans& t = s_trans[id];
    // With request 7 running, a late reply to request 6 is turned away here. The same test lets
    // only the first of a reply, an abort and a timeout set the result.
    if (id < 1 || id > TRANS_MAX || t.state != PENDING || t.request != request) return false;
    t.state = DONE;
    t.result = result;
    return true;
}

// Makes the transaction pending with a new request number, filled by `set`.
template <typename F>
uint32_t begin(uint32_t id, F set) {
    std::lock_guard<std::mutex> g(s_lock);
    score_trans& t = s_trans[id];
    const uint32_t title = t.title;
    // Everything but the title is cleared, so no output address of the previous operation remains.
    // If that one was still pending, its reply no longer matches the new number.
    t = {};
    t.title = title;
    t.state = PENDING;
    t.request = s_next_request++;
    set(t);
    return t.request;
}

// A request that cannot be sent ends the transaction with a server error, which the game then
// finds by polling or waiting. The caller must not hold s_lock, since `finish` takes it.
void send_or_fail(uint32_t id, uint32_t request, uint8_t type, const uint8_t* frame, uint32_t len,
                  np_psnr_reply_fn fn) {
    if (!np_psnr_connected() || !np_psnr_request(type, frame, len, fn, tag(id, request)))
        finish(id, request, SCE_NP_SCORE_ERROR_SERVER);
}

void untag(void* user, uint32_t* id, uint32_t* request) {
    // The low 8 bits are the transaction id, which fits as ids end at 32, and the rest is the
    // request number: 0x503 is transaction 3, request 5.
    const uint64_t v = (uintptr_t)user;
    *id = (uint32_t)(v & 0xFF);
    *request = (uint32_t)(v >> 8);
}

void on_recorded(void* user, const psnr_msg* m) {
    uint32_t id, request, rank_out;
    untag(user, &id, &request);
    {
        std::lock_guard<std::mutex> g(s_lock);
        // `finish` makes the same test, but only after the rank has been written. Without this
        // one, a stale reply could write to an address the game has since put to other use.
        if (id < 1 || id > TRANS_MAX || s_trans[id].state != PENDING || s_trans[id].request != request) return;
        rank_out = s_trans[id].rank_out;
    }
    const bool ok = m->type == 0xB0 && m->len >= 4;
    // Written before `finish`, so a game that sees the transaction done finds the rank in place.
    if (ok && rank_out) vm_hle_write32(rank_out, be32(m->data));
    finish(id, request, ok ? 0 : SCE_NP_SCORE_ERROR_SERVER);
}

// One ranking entry into the rank data at `ea` (zeroed first).
void write_rank_data(uint32_t ea, const uint8_t* e, uint32_t comment_len) {
    // Checking the whole 128 bytes once covers the fixed offsets written below.
    if (!vm_host_range(ea, RANK_DATA)) return;
    vm_fill_guest(ea, 0, RANK_DATA);
    // An entry holds the rank at 0, the player id at 4, the score at 20, the comment length at 28
    // and the comment at 30, followed by an 8-byte date. The caller has checked that all of it was
    // received.
    const uint8_t* id = e + 4;
    // An id of the full 16 characters has no terminating zero, so the count also stops at the
    // field's end.
    uint32_t n = 0;
    while (n < ID_CHARS && id[n]) n++;
    vm_copy_to_guest(ea, id, n);
    vm_copy_to_guest(ea + 36, id, n);
    const uint32_t rank = be32(e);
    vm_hle_write32(ea + 88, rank);
    vm_hle_write32(ea + 92, rank);
    vm_hle_write32(ea + 96, rank);
    vm_hle_write64(ea + 104, be64(e + 20));
    // The date follows the comment, so its place varies: at offset 35 after a comment of 5 bytes.
    const uint64_t date = be64(e + 30 + comment_len);
    // Seconds since 1970 become microseconds since year 1, so a date of 1 gives 62135596801000000.
    // A date of 0 stays 0 instead of turning into 1970.
    vm_hle_write64(ea + 120, date ? date * 1000000ull + TICKS_AT_1970 : 0);
}

void on_ranking(void* user, const psnr_msg* m) {
    uint32_t id, request;
    untag(user, &id, &request);
    score_trans t;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (id < 1 || id > TRANS_MAX || s_trans[id].state != PENDING || s_trans[id].request != request) return;
        // A copy, so that the game's arrays can be filled without holding the lock.
        t = s_trans[id];
    }
    // The reply starts with a 6-byte header: the total in four bytes and the number of entries in
    // two.
    if (m->type != 0xB1 || m->len < 6) {
        finish(id, request, SCE_NP_SCORE_ERROR_SERVER);
        return;
    }
    const uint8_t* p = m->data;
    const uint32_t total = be32(p), count = (uint32_t)p[4] << 8 | p[5];
    uint32_t at = 6, taken = 0;
    // Stops at the end of the game's array even when the reply lists more entries.
    while (taken < count && taken < t.array_count) {
        const uint32_t b = taken++;
        const uint8_t* e = p + at;
        uint32_t rank_ea = t.rank_array + RANK_DATA * b;
        if (t.by_npid) {
            // Each element starts with the has-data word, and the rank data follows 8 bytes in.
            // For the second player the word is at offset 136 and the rank data at 144.
            rank_ea = t.rank_array + PLAYER_RANK_DATA * b + 8;
            // A rank of 0 means that the player has no entry on the board. The word needs only the
            // first four bytes, hence its own length check ahead of the one for the fixed part.
            if (at + 4 <= m->len) vm_hle_write32(t.rank_array + PLAYER_RANK_DATA * b, be32(e) != 0);
        }
        // The fixed 30 bytes have to be present before the comment length inside them can be read.
        if (at + 30 > m->len) break;
        const uint32_t c = (uint32_t)e[28] << 8 | e[29];
        // Now that the length is known, the comment and the date behind it are checked as well.
        if (at + 30 + c + 8 > m->len) break;
        write_rank_data(rank_ea, e, c);
        if (t.comment_array) {
            const uint32_t slot = t.comment_array + COMMENT * b;
            // A comment is cut to 63 bytes, and the zero fill before the copy supplies the
            // terminator.
            if (vm_fill_guest(slot, 0, COMMENT)) vm_copy_to_guest(slot, e + 30, c < COMMENT_CHARS ? c : COMMENT_CHARS);
        }
        // Entries vary in size: one with a 5-byte comment takes 43 bytes.
        at += 30 + c + 8;
    }
    if (t.total_out) vm_hle_write32(t.total_out, total);
    if (t.sort_date_out) vm_hle_write64(t.sort_date_out, 0);
    // On success the result is the number of array elements handled, not 0. This comes last, so
    // the arrays and totals are written before the transaction shows as done.
    finish(id, request, taken);
}

// Pumps while pending, at most about ten seconds; the result.
uint32_t wait(uint32_t id) {
    for (int round = 0;; round++) {
        uint32_t request;
        {
            std::lock_guard<std::mutex> g(s_lock);
            if (s_trans[id].state != PENDING) return s_trans[id].result;
            // Remembered so that the timeout below can end only the operation seen in this round.
            request = s_trans[id].request;
        }
        // Called without the lock, because the reply handlers run inside the pump and take s_lock
        // themselves.
        np_psnr_pump();
        {
            std::lock_guard<std::mutex> g(s_lock);
            // Looks again right after the pump, which saves the sleep when the reply has just
            // arrived.
            if (s_trans[id].state != PENDING) return s_trans[id].result;
        }
        if (round + 1 >= WAIT_ROUNDS) {
            finish(id, request, SCE_NP_SCORE_ERROR_SERVER);
            std::lock_guard<std::mutex> g(s_lock);
            // Read back instead of assumed: if an abort or a reply came first, `finish` changed
            // nothing and that result stands.
            return s_trans[id].result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool valid_trans(uint64_t id) {
    std::lock_guard<std::mutex> g(s_lock);
    return trans_ok(id);
}

// Begins a recording and returns without waiting for the reply. An unknown transaction is the one
// error returned directly; a missing connection or a failed send is kept as the transaction's
// result, with CELL_OK returned.
uint32_t record(uint64_t trans, uint64_t board, uint64_t score, uint64_t comment, uint64_t rank_out) {
    const uint32_t id = (uint32_t)trans;
    if (!valid_trans(id)) return SCE_NP_SCORE_ERROR_INVALID_ID;
    const uint32_t request = begin(id, [&](score_trans& t) { t.rank_out = (uint32_t)rank_out; });
    if (!np_psnr_connected()) {
        finish(id, request, SCE_NP_SCORE_ERROR_SERVER);
        return CELL_OK;
    }
    char text[COMMENT_CHARS + 1] = {};
    // The comment is optional. With a null or unreadable address the text stays empty and the
    // length sent is 0.
    if ((uint32_t)comment && vm_host_range((uint32_t)comment, 1)) np_guest_text((uint32_t)comment, COMMENT_CHARS, text);
    const uint32_t c = (uint32_t)strlen(text);
    // The frame has the board at 0, a byte left zero at 4, the score at 5, the comment length at
    // 13 and the comment from 15 on. Only the bytes in use are sent, so a 5-byte comment makes 20.
    uint8_t f[15 + COMMENT_CHARS] = {};
    put32(f, (uint32_t)board);
    put64(f + 5, score);
    put16(f + 13, (uint16_t)c);
    memcpy(f + 15, text, c);
    printf("[sceNpScore] RecordScore(board %u, %lld)\n", (uint32_t)board, (long long)score);
    send_or_fail(id, request, 32, f, 15 + c, on_recorded);
    return CELL_OK;
}

// The ranking handlers' arguments: registers, then 64-bit stack slots.
struct ranking_args {
    uint32_t trans, board, first_or_ids, rank_array, comment_array;
    uint32_t count, sort_date, total;
};

// Serves the four ranking calls. They take more arguments than fit in the eight argument
// registers, so this works on the guest's register context and reads the rest from its stack.
void ranking(ppu_context* ctx, bool by_npid, bool blocking) {
    const uint64_t* r = ctx->gpr;
    const uint32_t sp = (uint32_t)r[1];
    // The call by player id has one more argument ahead of the arrays, which moves the later ones
    // up by one register or by one 8-byte stack slot.
    const uint32_t slot0 = by_npid ? 128 : 120;
    ranking_args a = {(uint32_t)r[3],
                      (uint32_t)r[4],
                      (uint32_t)r[5],
                      (uint32_t)(by_npid ? r[7] : r[6]),
                      (uint32_t)(by_npid ? r[9] : r[8]),
                      (uint32_t)vm_read64(sp + slot0),
                      (uint32_t)vm_read64(sp + slot0 + 8),
                      (uint32_t)vm_read64(sp + slot0 + 16)};
    if (!valid_trans(a.trans)) {
        ctx->gpr[3] = SCE_NP_SCORE_ERROR_INVALID_ID;
        return;
    }
    // The output addresses have to be stored before the request is sent, as on_ranking takes them
    // from the transaction.
    const uint32_t request = begin(a.trans, [&](score_trans& t) {
        t.rank_array = a.rank_array;
        t.comment_array = a.comment_array;
        t.total_out = a.total;
        t.sort_date_out = a.sort_date;
        t.array_count = a.count;
        t.by_npid = by_npid;
    });
    // At most 100 entries are asked for, however large the game's array is.
    const uint32_t n = a.count < ASK_MAX ? a.count : ASK_MAX;
    if (!np_psnr_connected()) {
        finish(a.trans, request, SCE_NP_SCORE_ERROR_SERVER);
    } else if (!by_npid) {
        uint8_t f[10];
        put32(f, a.board);
        // Ranks are counted from 1, so a first rank of 0 is sent as 1.
        put32(f + 4, a.first_or_ids > 1 ? a.first_or_ids : 1);
        put16(f + 8, (uint16_t)n);
        send_or_fail(a.trans, request, 33, f, sizeof f, on_ranking);
    } else {
        uint8_t f[6 + ID_CHARS * ASK_MAX] = {};
        put32(f, a.board);
        put16(f + 4, (uint16_t)n);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t rec[ID_CHARS] = {};
            // An unreadable id leaves its 16 bytes zero instead of closing the gap, so every other
            // id keeps its index. on_ranking writes entry i of the reply to element i of the
            // array.
            if (!vm_copy_from_guest(rec, a.first_or_ids + ID_RECORD * i, ID_CHARS)) continue;
            uint32_t k = 0;
            while (k < ID_CHARS && rec[k]) k++;
            // Only the characters before the first zero are copied, so whatever the game left
            // behind it is not sent.
            memcpy(f + 6 + ID_CHARS * i, rec, k);
        }
        send_or_fail(a.trans, request, 34, f, 6 + ID_CHARS * n, on_ranking);
    }
    // After a failed send the transaction is already done, so `wait` returns the error at once.
    ctx->gpr[3] = blocking ? wait(a.trans) : CELL_OK;
}

void by_range_async(ppu_context* ctx) { ranking(ctx, false, false); }
void by_range(ppu_context* ctx) { ranking(ctx, false, true); }
void by_npid_async(ppu_context* ctx) { ranking(ctx, true, false); }
void by_npid(ppu_context* ctx) { ranking(ctx, true, true); }

}  // namespace

uint64_t sceNpScoreInit(PS3_HLE_PARAMS) {
    std::lock_guard<std::mutex> g(s_lock);
    if (s_score_initialized) return code(SCE_NP_SCORE_ERROR_ALREADY_INITIALIZED);
    // The base library must be running before this one can start.
    if (!np_is_initialized()) return code(SCE_NP_ERROR_NOT_INITIALIZED);
    s_score_initialized = true;
    return CELL_OK;
}

uint64_t sceNpScoreTerm(PS3_HLE_PARAMS) {
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_score_initialized) return code(SCE_NP_SCORE_ERROR_NOT_INITIALIZED);
    if (!np_is_initialized()) return code(SCE_NP_ERROR_NOT_INITIALIZED);
    s_score_initialized = false;
    return CELL_OK;
}

uint64_t sceNpScoreCreateTitleCtx(uint64_t comm_id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint32_t id = 1;
    {
        std::lock_guard<std::mutex> g(s_lock);
        while (id <= TITLE_MAX && s_titles[id]) id++;
        if (id > TITLE_MAX) return code(SCE_NP_ERROR_OUT_OF_MEMORY);
        s_titles[id] = true;
    }
    char text[16];
    // The connection is made outside the lock and its outcome is not reported. The game gets its
    // title id either way, and operations without a connection end with a server error.
    if (np_comm_id_text((uint32_t)comm_id, text)) np_psnr_connect(text);
    return id;
}

uint64_t sceNpScoreDestroyTitleCtx(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    std::lock_guard<std::mutex> g(s_lock);
    if (id < 1 || id > TITLE_MAX || !s_titles[id]) return code(SCE_NP_SCORE_ERROR_INVALID_ID);
    s_titles[id] = false;
    return CELL_OK;
}

uint64_t sceNpScoreCreateTransactionCtx(uint64_t title, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_lock);
    if (title < 1 || title > TITLE_MAX || !s_titles[title]) return code(SCE_NP_SCORE_ERROR_INVALID_ID);
    uint32_t id = 1;
    while (id <= TRANS_MAX && s_trans[id].state != FREE) id++;
    // The search takes the lowest free id and ends one past the maximum when the table is full.
    if (id > TRANS_MAX) return code(SCE_NP_ERROR_OUT_OF_MEMORY);
    s_trans[id] = {};
    s_trans[id].state = CREATED;
    s_trans[id].title = (uint32_t)title;
    return id;
}

uint64_t sceNpScoreDestroyTransactionCtx(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    std::lock_guard<std::mutex> g(s_lock);
    if (!trans_ok(id)) return code(SCE_NP_SCORE_ERROR_INVALID_ID);
    // Zeroing makes the entry FREE, so a reply still on its way finds nothing pending and is
    // ignored.
    s_trans[id] = {};
    return CELL_OK;
}

uint64_t sceNpScoreSetTimeout(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t sceNpScoreSetPlayerCharacterId(PS3_HLE_PARAMS) { return CELL_OK; }

uint64_t sceNpScoreAbortTransaction(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    std::lock_guard<std::mutex> g(s_lock);
    if (!trans_ok(id)) return code(SCE_NP_SCORE_ERROR_INVALID_ID);
    // Only a running operation is aborted; one that has finished keeps its result. The abort is
    // seen through the next poll or wait, while this call returns CELL_OK in both cases.
    if (s_trans[id].state == PENDING) {
        s_trans[id].state = DONE;
        s_trans[id].result = SCE_NP_SCORE_ERROR_ABORTED;
    }
    return CELL_OK;
}

// Returns 1 while the operation runs. Once it is over, returns CELL_OK and puts the result, an
// error code or an entry count, in `out`.
uint64_t sceNpScorePollAsync(uint64_t id, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    if (!valid_trans(id)) return code(SCE_NP_SCORE_ERROR_INVALID_ID);
    bool pending;
    {
        std::lock_guard<std::mutex> g(s_lock);
        pending = s_trans[id].state == PENDING;
    }
    if (pending) {
        // One pump per poll, so a game that only polls still gets its replies. A reply handled
        // here can end the transaction at once, hence the second look at the state.
        np_psnr_pump();
        std::lock_guard<std::mutex> g(s_lock);
        if (s_trans[id].state == PENDING) return 1;
    }
    uint32_t result;
    {
        std::lock_guard<std::mutex> g(s_lock);
        result = s_trans[id].result;
    }
    if ((uint32_t)out) vm_hle_write32((uint32_t)out, result);
    return CELL_OK;
}

uint64_t sceNpScoreWaitAsync(uint64_t id, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    if (!valid_trans(id)) return code(SCE_NP_SCORE_ERROR_INVALID_ID);
    const uint32_t result = wait((uint32_t)id);
    if ((uint32_t)out) vm_hle_write32((uint32_t)out, result);
    // Unlike a poll, a wait also returns the operation's result directly.
    return result;
}

uint64_t sceNpScoreRecordScoreAsync(uint64_t id, uint64_t board, uint64_t score, uint64_t comment, uint64_t,
                                    uint64_t rank_out, uint64_t, uint64_t) {
    return record(id, board, score, comment, rank_out);
}

uint64_t sceNpScoreRecordScore(uint64_t id, uint64_t board, uint64_t score, uint64_t comment, uint64_t,
                               uint64_t rank_out, uint64_t, uint64_t) {
    const uint32_t e = record(id, board, score, comment, rank_out);
    // `record` gives an error only for an unknown transaction, so otherwise there is an operation
    // to wait for.
    return e ? e : wait((uint32_t)id);
}

// These four are registered as context handlers because they read guest registers and stack slots
// themselves. The firmware id of each is computed from its name, so both strings in a call must
// stay the same.
void np_score_register_ctx(void) {
    ps3_hle_register_ctx(ps3_compute_nid("sceNpScoreGetRankingByRangeAsync"), "sceNpScoreGetRankingByRangeAsync",
                         by_range_async);
    ps3_hle_register_ctx(ps3_compute_nid("sceNpScoreGetRankingByRange"), "sceNpScoreGetRankingByRange", by_range);
    ps3_hle_register_ctx(ps3_compute_nid("sceNpScoreGetRankingByNpIdAsync"), "sceNpScoreGetRankingByNpIdAsync",
                         by_npid_async);
    ps3_hle_register_ctx(ps3_compute_nid("sceNpScoreGetRankingByNpId"), "sceNpScoreGetRankingByNpId", by_npid);
}
