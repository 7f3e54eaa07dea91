// sceNpMatching2's frame: contexts and their callbacks, request ids, the
// ring of event data and its fetch into short buffers and at the end of
// guest memory, and the requests answered without the server. Online cases
// connect to the project's relay server; each test runs in its own process,
// so each gets a fresh presence.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fresh_process.h"
#include "guest_callback.h"
#include "kit.h"
#include "np_kit.h"
#include "psnr_relay.h"
#include "runtime/core/hle_registry.h"
#include "runtime/lv2/lv2_syscalls.h"

// All these handlers share one signature of eight 64-bit arguments, so a single pointer type,
// np_fn, fits each of them and call() can invoke them directly as C++ functions.
uint64_t sceNpMatching2Init(PS3_HLE_PARAMS);
uint64_t sceNpMatching2CreateContext(PS3_HLE_PARAMS);
uint64_t sceNpMatching2DestroyContext(PS3_HLE_PARAMS);
uint64_t sceNpMatching2ContextStart(PS3_HLE_PARAMS);
uint64_t sceNpMatching2ContextStop(PS3_HLE_PARAMS);
uint64_t sceNpMatching2RegisterContextCallback(PS3_HLE_PARAMS);
uint64_t sceNpMatching2SetDefaultRequestOptParam(PS3_HLE_PARAMS);
uint64_t sceNpMatching2GetEventData(PS3_HLE_PARAMS);
uint64_t sceNpMatching2GetServerIdListLocal(PS3_HLE_PARAMS);
uint64_t sceNpMatching2GetServerInfo(PS3_HLE_PARAMS);
uint64_t sceNpMatching2GetWorldInfoList(PS3_HLE_PARAMS);
uint64_t sceNpMatching2CreateServerContext(PS3_HLE_PARAMS);
uint64_t cellSysutilCheckCallback(PS3_HLE_PARAMS);

namespace {

using np_fn = uint64_t (*)(PS3_HLE_PARAMS);

constexpr uint32_t COMM = 0x0A700000;  // communication id record
constexpr uint32_t OUT = 0x0A700100;
constexpr uint32_t OPT = 0x0A700200;   // option record
constexpr uint32_t BUF = 0x0A701000;
constexpr uint32_t END = 0xE0000000;   // the end of guest memory in the tests
constexpr uint64_t BAD_ARG = 0x80022c03, CTX_MAX = 0x80022c04, NOT_STARTED = 0x80022c05, NO_CTX = 0x80022c07,
                   NO_DATA = 0x80022c08;

// Arguments left out are passed as 0, so a short call hands the handler null pointers and zero
// sizes.
uint64_t call(np_fn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

class Matching : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        lv2_install_core_hooks();
        // Eleven bytes: nine characters of id, a zero at offset 9 and the number 7 at offset 10.
        // The log prints this record as KESTRUNE1_07.
        kt::poke_bytes(COMM, "KESTRUNE1\0\x07", 11);
        ASSERT_EQ(call(sceNpMatching2Init), 0u);
    }
    void TearDown() override { np_kit::forget(); }
    // The new id comes back through guest memory as a 16-bit value at OUT, so each call overwrites
    // what OUT held. It uses EXPECT because an ASSERT cannot stand in a function that returns a
    // value.
    uint16_t create() {
        EXPECT_EQ(call(sceNpMatching2CreateContext, 0, COMM, 0, OUT), 0u);
        return kt::peek16(OUT);
    }
    void pump() { call(cellSysutilCheckCallback); }
};

// Online: a relay server, a context started on it, a default callback.
class OnlineMatching : public Matching {
protected:
    void SetUp() override {
        // The switches are set before the base SetUp so that Init and every later handler run with
        // them in place.
        kt::set_switch("PS3_NET_ONLINE", "1");
        kt::set_switch("PSNR_SERVER", relay.address().c_str());
        Matching::SetUp();
        // Kept in a member because the tests reuse OUT for request ids and further contexts.
        id = create();
        ASSERT_EQ(call(sceNpMatching2ContextStart, id), 0u);
        // An option record holds the callback's descriptor address at 0 and its argument at 4. The
        // argument 0x55 comes back as element 6 of a recorded call.
        kt::poke32(OPT, req.opd());
        kt::poke32(OPT + 4, 0x55);
        ASSERT_EQ(call(sceNpMatching2SetDefaultRequestOptParam, id, OPT), 0u);
    }
    kt::RelayServer relay;
    // Callbacks alive at the same time need addresses of their own, so the tests that add a second
    // one pass a different pair.
    kt::GuestCallback req{0x0A3F0000, 0x00013F00};
    uint16_t id = 0;
};

TEST_F(Matching, ContextsTakeTheLowestFreeIdUpToEight) {
    {
        kt::StdCapture out(1);
        EXPECT_EQ(create(), 1u);
        EXPECT_EQ(out.take(), "[sceNpMatching2] CreateContext(KESTRUNE1_07) -> 1\n");
    }
    for (uint16_t i = 2; i <= 8; i++) EXPECT_EQ(create(), i);
    EXPECT_EQ(call(sceNpMatching2CreateContext, 0, COMM, 0, OUT), CTX_MAX);
    // Destroying 3 frees it once; the second try finds no context. The next create must fill that
    // gap, although 4 to 8 are still in use.
    EXPECT_EQ(call(sceNpMatching2DestroyContext, 3), 0u);
    EXPECT_EQ(call(sceNpMatching2DestroyContext, 3), NO_CTX);
    EXPECT_EQ(create(), 3u);
    // All eight ids are taken again here, so getting BAD_ARG and not CTX_MAX shows that the
    // arguments are checked before a free id is sought.
    EXPECT_EQ(call(sceNpMatching2CreateContext, 0, 0, 0, OUT), BAD_ARG);
    EXPECT_EQ(call(sceNpMatching2CreateContext, 0, COMM, 0, 0), BAD_ARG);
    EXPECT_EQ(call(sceNpMatching2CreateContext, 0, END - 4, 0, OUT), BAD_ARG) << "record past guest memory";
    for (uint64_t bad : {0ull, 9ull}) EXPECT_EQ(call(sceNpMatching2DestroyContext, bad), NO_CTX);
}

// Without a relay the start call itself still returns 0. The failure reaches the game later, as an
// event for the context callback, and requests on that context are then refused with NOT_STARTED.
TEST_F(Matching, StartWithoutTheRelayQueuesFailureAndRequestsAreRefused) {
    kt::GuestCallback ctx_cb;
    const uint16_t id = create();
    ASSERT_EQ(call(sceNpMatching2RegisterContextCallback, id, ctx_cb.opd(), 0x77), 0u);
    kt::StdCapture out(1);
    EXPECT_EQ(call(sceNpMatching2ContextStart, id), 0u);
    EXPECT_TRUE(ctx_cb.calls.empty()) << "callbacks run only in the check";
    pump();
    ASSERT_EQ(ctx_cb.calls.size(), 1u);
    // In order: the context id, the event, 10, the error, the argument given at registration
    // (0x77), and zeros.
    const kt::GuestCallback::args want = {id, 0x6F01, 10, NOT_STARTED, 0x77, 0, 0, 0};
    EXPECT_EQ(ctx_cb.calls[0], want);
    EXPECT_EQ(call(sceNpMatching2GetServerInfo, id, 0, 0, OUT), NOT_STARTED);
    EXPECT_EQ(call(sceNpMatching2GetServerIdListLocal, id, BUF, 1), NOT_STARTED);
    // Id 9 names no context, which gives a different error from a context that exists but is not
    // started.
    EXPECT_EQ(call(sceNpMatching2GetServerInfo, 9, 0, 0, OUT), NO_CTX);
    EXPECT_EQ(out.take().find("[sceNpMatching2] request"), std::string::npos) << "nothing started";
}

TEST_F(OnlineMatching, StartAndStopCallTheContextCallback) {
    // Registered on the second context alone; the fixture's own context was started without a
    // context callback and adds no calls here.
    kt::GuestCallback ctx_cb{0x0A3E0000, 0x00013E00};
    const uint16_t second = create();
    ASSERT_EQ(call(sceNpMatching2RegisterContextCallback, second, ctx_cb.opd(), 9), 0u);
    EXPECT_EQ(call(sceNpMatching2ContextStart, second), 0u);
    EXPECT_EQ(call(sceNpMatching2ContextStop, second), 0u);
    // Start and stop are both queued before this single pump, so the calls must arrive in the
    // order in which the events happened.
    pump();
    ASSERT_EQ(ctx_cb.calls.size(), 2u);
    // Element 1 is the event and element 3 the error: a successful start gives 0x6F02 with error
    // 0, where the offline start gives 0x6F01.
    EXPECT_EQ(ctx_cb.calls[0][1], 0x6F02u);
    EXPECT_EQ(ctx_cb.calls[0][2], 11u);
    EXPECT_EQ(ctx_cb.calls[0][3], 0u);
    EXPECT_EQ(ctx_cb.calls[1][1], 0x6F03u);
    EXPECT_EQ(call(sceNpMatching2GetServerInfo, second, 0, 0, OUT), NOT_STARTED) << "stopped";
}

TEST_F(OnlineMatching, FirstRequestGetsIdOneAndItsRecordKeyOne) {
    KT_NEEDS_FRESH_PROCESS("the request ids and event-data keys, counted from the process's first");
    kt::StdCapture out(1);
    EXPECT_EQ(call(sceNpMatching2GetServerInfo, id, 0, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);
    // Both lines are expected before the pump: the answer is already stored when the request
    // returns, and only the callback waits for the check.
    EXPECT_EQ(out.take(), "[sceNpMatching2] request 1: event 0x0001\n"
                          "[sceNpMatching2] -> request 1 event 0x0001 err 0x00000000, 4 bytes\n");
    pump();
    ASSERT_EQ(req.calls.size(), 1u);
    // In order: context id, request id, event, event-data key, error, size in bytes, the default
    // argument and 0. The game uses the key and the size to fetch the record.
    const kt::GuestCallback::args want = {id, 1, 0x0001, 1, 0, 4, 0x55, 0};
    EXPECT_EQ(req.calls[0], want);
    EXPECT_EQ(call(sceNpMatching2GetEventData, 0, 1, BUF, 64), 4u);
    // The length is given because the record contains zero bytes, which would end a plain C
    // string.
    EXPECT_EQ(kt::peek_bytes(BUF, 4), std::string("\x00\x01\x01\x00", 4));
    EXPECT_EQ(call(sceNpMatching2GetEventData, 0, 1, 0, 64), BAD_ARG);
}

// An answer without data still calls back, but with key 0 and size 0. Key 0 is therefore never a
// stored record, and fetching it gives NO_DATA.
TEST_F(OnlineMatching, RecordsWithoutBytesHaveNoKey) {
    EXPECT_EQ(call(sceNpMatching2CreateServerContext, id, 0, 0, 0), 0u);
    pump();
    ASSERT_EQ(req.calls.size(), 1u);
    EXPECT_EQ(req.calls[0][3], 0u) << "key";
    EXPECT_EQ(req.calls[0][5], 0u) << "size";
    EXPECT_EQ(call(sceNpMatching2GetEventData, 0, 0, BUF, 64), NO_DATA);
}

TEST_F(OnlineMatching, TheRingKeepsTheLastSixtyFourRecords) {
    KT_NEEDS_FRESH_PROCESS("the request ids and event-data keys, counted from the process's first");
    // Keys 1 to 67 go into 64 slots, so 65, 66 and 67 replace 1, 2 and 3, and 4 is the oldest
    // left. Nothing is pumped: records can be fetched before their callbacks run. The null fourth
    // argument shows that the request id may be left unasked.
    for (int i = 0; i < 67; i++) ASSERT_EQ(call(sceNpMatching2GetServerInfo, id, 0, 0, 0), 0u);
    EXPECT_EQ(call(sceNpMatching2GetEventData, 0, 3, BUF, 64), NO_DATA) << "key 67 took its slot";
    EXPECT_EQ(call(sceNpMatching2GetEventData, 0, 4, BUF, 64), 4u);
    EXPECT_EQ(call(sceNpMatching2GetEventData, 0, 67, BUF, 64), 4u);
    EXPECT_EQ(call(sceNpMatching2GetEventData, 0, 67, BUF, 64), 4u) << "fetched again";
    EXPECT_EQ(call(sceNpMatching2GetEventData, 0, 68, BUF, 64), NO_DATA) << "never stored";
}

// The 68-byte world list: a pointer at 0 to the entry at 8, count 1, world 1.
TEST_F(OnlineMatching, ShortBuffersGetTheCutRecordAndOnlyPointersInsideIt) {
    KT_NEEDS_FRESH_PROCESS("the request ids and event-data keys, counted from the process's first");
    ASSERT_EQ(call(sceNpMatching2GetWorldInfoList, id, 0, 0, 0), 0u);
    // copied is the smallest of the size asked for, the record's 68 bytes and the room before END:
    // 100 gives 68, END - 10 gives 10. rewritten is true when at least four bytes fit, so that the
    // whole pointer at offset 0 lies in the buffer.
    struct row {
        uint32_t buf, size;
        uint64_t copied;
        bool rewritten;
    } rows[] = {
        {BUF, 100, 68, true},
        {BUF, 6, 6, true},
        {BUF, 3, 3, false},
        {END - 10, 68, 10, true},  // cut at the end of guest memory
        {END - 3, 68, 3, false},
    };
    for (const row& r : rows) {
        // Refilled for each row with 80 bytes, more than the record's 68, so that a marker byte
        // still follows the longest copy.
        kt::poke_bytes(BUF, std::string(80, '\xEE').data(), 80);
        EXPECT_EQ(call(sceNpMatching2GetEventData, 0, 1, r.buf, r.size), r.copied) << r.buf << " " << r.size;
        // Reads no more than was copied, since the row at END - 3 has just three bytes before
        // guest memory ends.
        const std::string head = kt::peek_bytes(r.buf, r.copied < 4 ? r.copied : 4);
        if (r.rewritten) {
            // The record's offset 8 becomes a guest address relative to the buffer, even in the
            // 6-byte row, where the entry it points to was not copied.
            EXPECT_EQ(kt::peek32(r.buf), r.buf + 8) << r.size;
        } else {
            // The first three bytes of a big-endian 8 are zero, so an untouched offset reads as
            // zeros.
            EXPECT_EQ(head, std::string(r.copied, '\0')) << "offset bytes as they are";
        }
        // The rows at END have no byte after the copy to look at.
        if (r.buf == BUF) {
            EXPECT_EQ(kt::peek8(BUF + r.copied), 0xEEu) << "past the copy";
        }
    }
    EXPECT_EQ(kt::peek32(BUF + 4), 0xEEEEEEEEu) << "last row wrote nowhere near BUF";
    call(sceNpMatching2GetEventData, 0, 1, BUF, 68);
    EXPECT_EQ(kt::peek32(BUF + 4), 1u);
    EXPECT_EQ(kt::peek32(BUF + 8), 1u);
}

TEST_F(OnlineMatching, ServerIdListGivesOneServer) {
    kt::poke16(BUF, 0xEEEE);
    // The count of servers is returned even with a null array or a size of 0, and nothing is
    // written then, so a game can ask for the count first.
    EXPECT_EQ(call(sceNpMatching2GetServerIdListLocal, id, 0, 4), 1u);
    EXPECT_EQ(call(sceNpMatching2GetServerIdListLocal, id, BUF, 0), 1u);
    EXPECT_EQ(kt::peek16(BUF), 0xEEEEu);
    EXPECT_EQ(call(sceNpMatching2GetServerIdListLocal, id, BUF, 4), 1u);
    EXPECT_EQ(kt::peek16(BUF), 1u);
}

TEST_F(OnlineMatching, AnOptionRecordBeatsTheDefaultPair) {
    kt::GuestCallback own{0x0A3D0000, 0x00013D00};
    // A second option record, right after the default one at OPT. Passed as the request's third
    // argument, it replaces both the default callback and its argument for that request.
    kt::poke32(OPT + 8, own.opd());
    kt::poke32(OPT + 12, 0x66);
    EXPECT_EQ(call(sceNpMatching2GetServerInfo, id, 0, OPT + 8, 0), 0u);
    pump();
    EXPECT_TRUE(req.calls.empty());
    ASSERT_EQ(own.calls.size(), 1u);
    EXPECT_EQ(own.calls[0][6], 0x66u);
    EXPECT_EQ(call(sceNpMatching2SetDefaultRequestOptParam, id, 0), BAD_ARG);
}

}  // namespace
