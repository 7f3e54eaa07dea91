// cellDmux: each stream is the one AU of every ES of its demuxer, time
// stamps counted per stream, callbacks in order, and the AU record the
// getters hand out.
#include <gtest/gtest.h>

#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/lv2/lv2_syscalls.h"

// Feeds streams to demuxers and checks what their ES hand out and which callbacks run. The order
// is open, enable an ES, set a stream, then get or peek the AU; release, flush, reset and close
// take it away again. A getter writes the address of a record in guest memory, and the fixture's
// au() reads that record into a vector to compare. Opens and enables share OUT for their handles,
// so the helpers read it back at once.
uint64_t cellDmuxOpen(PS3_HLE_PARAMS);
uint64_t cellDmuxClose(PS3_HLE_PARAMS);
uint64_t cellDmuxEnableEs(PS3_HLE_PARAMS);
uint64_t cellDmuxSetStream(PS3_HLE_PARAMS);
uint64_t cellDmuxResetStream(PS3_HLE_PARAMS);
uint64_t cellDmuxGetAu(PS3_HLE_PARAMS);
uint64_t cellDmuxPeekAu(PS3_HLE_PARAMS);
uint64_t cellDmuxReleaseAu(PS3_HLE_PARAMS);
uint64_t cellDmuxFlushEs(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t ARG = 0x80610201u, BUSY = 0x80610203u, EMPTY = 0x80610204u;
constexpr uint32_t TYPE = 0x0A900000, FILTER = 0x0A900010, OUT = 0x0A900020, AU_OUT = 0x0A900024;
constexpr uint32_t SPEC_OUT = 0x0A900028;

using fn = uint64_t (*)(PS3_HLE_PARAMS);
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0, uint64_t g = 0) {
    return f(a, b, c, d, e, g, 0, 0);
}

class Dmux : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        lv2_install_core_hooks();
        kt::poke32(TYPE, 5);
        kt::poke32(FILTER, 0xE0);
        kt::poke32(FILTER + 4, 0);
    }
    // Closes what the test left open, with its streams.
    void TearDown() override {
        kt::StdCapture quiet(1);
        // Handles 0 to 7 cover the eight demuxers that can be open at once. Results are ignored
        // because each test leaves a different number open.
        for (uint32_t h = 0; h < 8; h++) call(cellDmuxClose, h);
    }
    // 0x77 is the demuxer callback's own argument, which the callback test finds again as the
    // fourth value it receives.
    uint32_t open(uint32_t cb = 0) {
        EXPECT_EQ(call(cellDmuxOpen, TYPE, 0, cb, 0x77, OUT), 0u);
        return kt::peek32(OUT);
    }
    // arg comes back as the fifth value of the ES callback, which lets one callback serve several
    // ES.
    uint32_t enable(uint32_t d, uint32_t cb = 0, uint32_t arg = 0) {
        EXPECT_EQ(call(cellDmuxEnableEs, d, FILTER, 0, cb, arg, OUT), 0u);
        return kt::peek32(OUT);
    }
    // The AU record a getter hands out, as {address, size, PTS, DTS, user, random access}.
    std::vector<uint64_t> au(uint32_t es, fn getter = cellDmuxGetAu) {
        // Cleared first, so a getter that writes nothing fails the address check instead of
        // passing on a value from an earlier call.
        kt::poke32(AU_OUT, 0);
        EXPECT_EQ(call(getter, es, AU_OUT, SPEC_OUT), 0u);
        const uint32_t r = kt::peek32(AU_OUT);
        // Each ES has its own record, 0x40 bytes apart: ES 1 has it at 0x20060040.
        EXPECT_EQ(r, 0x20060000u + es * 0x40);
        EXPECT_EQ(kt::peek32(SPEC_OUT), 1u);
        // Seven values come back: index 2 is the PTS, 5 the random access mark, and 6 the word at
        // +36, which is 0 in the tests that compare it.
        return {kt::peek32(r), kt::peek32(r + 4), kt::peek64(r + 8), kt::peek64(r + 16), kt::peek64(r + 24),
                kt::peek32(r + 32), kt::peek32(r + 36)};
    }
};

TEST_F(Dmux, StreamsCountTimeStampsFromTheFirst) {
    const uint32_t d = open();
    const uint32_t es = enable(d);
    ASSERT_EQ(call(cellDmuxSetStream, d, 0x0AA00000, 2048, 0, 0x1234), 0u);
    EXPECT_EQ(au(es), (std::vector<uint64_t>{0x0AA00000, 2048, 0, 0, 0x1234, 1, 0}));
    // Two streams are set without a read between them, so the later one replaces the AU still
    // waiting.
    ASSERT_EQ(call(cellDmuxSetStream, d, 0x0AA01000, 100, 0, 0), 0u);
    ASSERT_EQ(call(cellDmuxSetStream, d, 0x0AA02000, 300, 0, 5), 0u);
    // Each stream adds 3003, so the third one, after two steps, stands at 6006. Its random access
    // mark is 0, as only a first stream carries it.
    EXPECT_EQ(au(es, cellDmuxPeekAu), (std::vector<uint64_t>{0x0AA02000, 300, 6006, 6006, 5, 0, 0}));
    ASSERT_EQ(call(cellDmuxSetStream, d, 0x0AA03000, 1, 1, 0), 0u);
    EXPECT_EQ(au(es)[5], 1u) << "a discontinuity starts over";
    // A reset drops the waiting AU and also restarts the count, so the next stream has PTS 0
    // again.
    ASSERT_EQ(call(cellDmuxResetStream, d), 0u);
    EXPECT_EQ(call(cellDmuxGetAu, es, AU_OUT, 0), EMPTY);
    ASSERT_EQ(call(cellDmuxSetStream, d, 0x0AA03000, 1, 0, 0), 0u);
    EXPECT_EQ(au(es)[2], 0u);
}

TEST_F(Dmux, TwoEsGetOneAuWithCallbacksInIndexOrderThenTheDemuxers) {
    std::vector<std::string> order;
    // One callback object serves both ES; the handle in a[1] and the arguments 0x10 and 0x11 tell
    // them apart.
    kt::GuestCallback dcb(0x0A3F0000, 0x00013F00), ecb(0x0A3F0010, 0x00013F10);
    dcb.on_call = [&](const kt::GuestCallback::args&) { order.push_back("dmux"); return 0ull; };
    ecb.on_call = [&](const kt::GuestCallback::args& a) { order.push_back("es" + std::to_string(a[1])); return 0ull; };
    const uint32_t d = open(dcb.opd());
    const uint32_t e0 = enable(d, ecb.opd(), 0x10), e1 = enable(d, ecb.opd(), 0x11);
    ASSERT_EQ(call(cellDmuxSetStream, d, 0x0AA00000, 64, 0, 0), 0u);
    EXPECT_EQ(order, (std::vector<std::string>{"es" + std::to_string(e0), "es" + std::to_string(e1), "dmux"}));
    EXPECT_EQ(ecb.calls[0], (kt::GuestCallback::args{d, e0, 0, 0, 0x10, 0, 0, 0}));
    EXPECT_EQ(dcb.calls[0], (kt::GuestCallback::args{d, 0, 0, 0x77, 0, 0, 0, 0}));
    // Both ES point at the same stream buffer, though each has its own record.
    EXPECT_EQ(au(e0)[0], au(e1)[0]);
    ASSERT_EQ(call(cellDmuxFlushEs, e1), 0u);
    // The third value tells the events apart: 0 for a new AU, 1 for a flush. The flush also drops
    // the AU of e1, hence EMPTY below.
    EXPECT_EQ(ecb.calls.back(), (kt::GuestCallback::args{d, e1, 1, 0, 0x11, 0, 0, 0}));
    EXPECT_EQ(call(cellDmuxGetAu, e1, AU_OUT, 0), EMPTY);
}

TEST_F(Dmux, GetAuTwiceThenReleased) {
    const uint32_t d = open();
    const uint32_t es = enable(d);
    ASSERT_EQ(call(cellDmuxSetStream, d, 0x0AA00000, 512, 0, 0), 0u);
    EXPECT_EQ(au(es)[1], 512u);
    // Getting an AU does not consume it; the same one comes back until it is released.
    EXPECT_EQ(au(es)[1], 512u);
    ASSERT_EQ(call(cellDmuxReleaseAu, es), 0u);
    EXPECT_EQ(call(cellDmuxGetAu, es, AU_OUT, SPEC_OUT), EMPTY);
}

TEST_F(Dmux, ClosingFreesOnlyItsOwnEs) {
    const uint32_t d0 = open(), d1 = open();
    const uint32_t e0 = enable(d0), e1 = enable(d1);
    // Set before the other demuxer closes, so that e1 has an AU which the close could wrongly take
    // along.
    ASSERT_EQ(call(cellDmuxSetStream, d1, 0x0AA00000, 8, 0, 0), 0u);
    ASSERT_EQ(call(cellDmuxClose, d0), 0u);
    // ARG and not EMPTY: the ES went with its demuxer, so the handle itself is no longer valid.
    EXPECT_EQ(call(cellDmuxGetAu, e0, AU_OUT, 0), ARG);
    EXPECT_EQ(au(e1)[1], 8u);
}

TEST_F(Dmux, NinthOpenIsBusyAndWritesNothing) {
    for (int i = 0; i < 8; i++) open();
    // A marker value, so that a handle written by the refused open would show.
    kt::poke32(OUT, 0xEEEEEEEE);
    EXPECT_EQ(call(cellDmuxOpen, TYPE, 0, 0, 0, OUT), BUSY);
    EXPECT_EQ(kt::peek32(OUT), 0xEEEEEEEEu);
    // With all eight open, a null type still gives ARG, so arguments are checked before a free
    // demuxer is looked for.
    EXPECT_EQ(call(cellDmuxOpen, 0, 0, 0, 0, OUT), ARG);
}

}  // namespace
