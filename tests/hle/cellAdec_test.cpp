// cellAdec: the fixed PCM places, the callback's messages around one access
// unit, pending PCM, and the ATRAC3plus sub-interface's sizes and counts.
#include <gtest/gtest.h>

#include <vector>

#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/lv2/lv2_syscalls.h"

// Calls the decoder entry points with guest addresses as plain integers and checks what they leave
// in guest memory. The fixture's open and decode helpers write the parameter records, make the
// call and hand back its handle or result; the tests then read the item record, the PCM buffer or
// the arguments a guest callback received. Open decoders outlive a single call, so TearDown closes
// them, and a test that expects a given handle number depends on that.
uint64_t cellAdecOpen(PS3_HLE_PARAMS);
uint64_t cellAdecClose(PS3_HLE_PARAMS);
uint64_t cellAdecEndSeq(PS3_HLE_PARAMS);
uint64_t cellAdecDecodeAu(PS3_HLE_PARAMS);
uint64_t cellAdecGetPcm(PS3_HLE_PARAMS);
uint64_t cellAdecGetPcmItem(PS3_HLE_PARAMS);
uint64_t cellAdecAtrac3pOpen(PS3_HLE_PARAMS);
uint64_t cellAdecAtrac3pClose(PS3_HLE_PARAMS);
uint64_t cellAdecAtrac3pDecode(PS3_HLE_PARAMS);
uint64_t cellAdecAtrac3pGetPcmInfo(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t ARG = 0x80610003u, BUSY = 0x80610004u, EMPTY = 0x80610005u, AT3P_ARG = 0x80612103u;
constexpr uint32_t TYPE = 0x0A800000, CB = 0x0A800010, OUT = 0x0A800020, AU = 0x0A800040, PARAM = 0x0A800080;
constexpr uint32_t INFO = 0x0A8000C0, BUF = 0x0A810000;

using fn = uint64_t (*)(PS3_HLE_PARAMS);
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0, uint64_t g = 0) {
    return f(a, b, c, d, e, g, 0, 0);
}

class Adec : public kt::GuestMemoryTest {
protected:
    void SetUp() override { lv2_install_core_hooks(); }
    // Closes every decoder the test left open (a closed handle answers ARG).
    void TearDown() override {
        kt::StdCapture quiet(1);
        // The first test gets handles 0 to 3 before BUSY, so sixteen covers that table with room
        // to spare.
        for (uint32_t h = 0; h < 16; h++) {
            call(cellAdecClose, h);
            call(cellAdecAtrac3pClose, h);
        }
    }
    // With no callback the record address is passed as 0, so open hands over no record at all.
    // Otherwise 0xCAFE is the argument that must come back as the callback's fourth value.
    uint32_t open(uint32_t cb_opd = 0) {
        kt::poke32(TYPE, 9);
        kt::poke32(CB, cb_opd);
        kt::poke32(CB + 4, 0xCAFE);
        EXPECT_EQ(call(cellAdecOpen, TYPE, 0, cb_opd ? CB : 0, OUT), 0u);
        return kt::peek32(OUT);
    }
    uint64_t decode(uint32_t h) {
        // Six different words, 0x100 to 0x105, so that a field copied from the wrong offset shows
        // up.
        for (uint32_t i = 0; i < 6; i++) kt::poke32(AU + 4 * i, 0x100 + i);
        return call(cellAdecDecodeAu, h, AU);
    }
};

TEST_F(Adec, DecoderTwoHasItsFixedPlaces) {
    open();
    open();
    kt::StdCapture out(1);
    EXPECT_EQ(open(), 2u);
    EXPECT_NE(out.take().find("[cellAdec] Open -> handle=2 item=0x20048000 pcm=0x20048100\n"), std::string::npos);
    // Dirties the PCM area first, so the zeroes read at the end must have been written since.
    kt::poke_bytes(0x20048100, "noise", 5);
    ASSERT_EQ(decode(2), 0u);
    ASSERT_EQ(call(cellAdecGetPcmItem, 2, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x20048000u);
    EXPECT_EQ(kt::peek32(0x20048000), 2u);
    // The item holds the PCM address at +8, its size at +12 and a pointer to the info record at
    // +16; that record repeats the size at +20.
    EXPECT_EQ(kt::peek32(0x20048008), 0x20048100u);
    EXPECT_EQ(kt::peek32(0x2004800C), 8192u);
    EXPECT_EQ(kt::peek32(0x20048010), 0x20048040u);
    EXPECT_EQ(kt::peek32(0x20048040 + 20), 8192u);
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(kt::peek32(0x20048018 + 4 * i), 0x100 + i);
    EXPECT_EQ(kt::peek_bytes(0x20048100, 5), std::string(5, '\0'));
    EXPECT_EQ(open(), 3u);
    // Handles 0 to 3 are now open, so a fifth decoder is refused.
    EXPECT_EQ(call(cellAdecOpen, TYPE, 0, 0, OUT), BUSY);
}

TEST_F(Adec, MessagesZeroAndOneBeforeDecodeReturns) {
    kt::GuestCallback cb;
    const uint32_t h = open(cb.opd());
    ASSERT_EQ(decode(h), 0u);
    // Counted straight after decode returns: a message delivered later would fail here.
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[0][0], h);
    EXPECT_EQ(cb.calls[0][1], 0u);
    EXPECT_EQ(cb.calls[0][2], AU);
    EXPECT_EQ(cb.calls[0][3], 0xCAFEu);
    EXPECT_EQ(cb.calls[1][1], 1u);
    EXPECT_EQ(cb.calls[1][2], 0u);
    EXPECT_EQ(call(cellAdecEndSeq, h), 0u);
    EXPECT_EQ(cb.calls.back()[1], 3u);
}

TEST_F(Adec, PcmIsTakenOnce) {
    const uint32_t h = open();
    EXPECT_EQ(call(cellAdecGetPcm, h, BUF), EMPTY);
    ASSERT_EQ(decode(h), 0u);
    // Marks the last word of the 8192-byte block and the first word behind it. The copy must clear
    // the one and leave the other alone.
    kt::poke32(BUF + 8188, 0xFFFFFFFF);
    kt::poke32(BUF + 8192, 0xFFFFFFFF);
    EXPECT_EQ(call(cellAdecGetPcm, h, BUF), 0u);
    EXPECT_EQ(kt::peek32(BUF + 8188), 0u);
    EXPECT_EQ(kt::peek32(BUF + 8192), 0xFFFFFFFFu);
    EXPECT_EQ(call(cellAdecGetPcm, h, BUF), EMPTY);
    EXPECT_EQ(call(cellAdecClose, h), 0u);
    EXPECT_EQ(call(cellAdecGetPcm, h, BUF), ARG);
}

TEST_F(Adec, PcmOutsideGuestMemoryIsRefusedAndStaysPending) {
    const uint32_t h = open();
    ASSERT_EQ(decode(h), 0u);
    // 8192 bytes from here run past 0xE0000000, up to 0xE0001000. The refusal must not use up the
    // pending PCM, which the next call still collects.
    EXPECT_EQ(call(cellAdecGetPcm, h, 0xDFFFF000u), ARG);
    EXPECT_EQ(call(cellAdecGetPcm, h, BUF), 0u);
}

TEST_F(Adec, Atrac3pSizesFollowTheChannelCount) {
    kt::poke32(PARAM, 2);
    kt::poke32(PARAM + 4, 44100);
    ASSERT_EQ(call(cellAdecAtrac3pOpen, PARAM, OUT), 0u);
    const uint32_t h = kt::peek32(OUT);
    // Two channels of 2048 samples at 16 bits need 2 * 2048 * 2 = 8192 bytes, so 8191 is one
    // short.
    EXPECT_EQ(call(cellAdecAtrac3pDecode, h, 0, 0, BUF, 8191, INFO), AT3P_ARG);
    kt::poke32(BUF + 8188, 0xFFFFFFFF);
    ASSERT_EQ(call(cellAdecAtrac3pDecode, h, 0, 0, BUF, 8192, INFO), 0u);
    EXPECT_EQ(kt::peek32(BUF + 8188), 0u);
    EXPECT_EQ(kt::peek32(INFO), 2u);
    EXPECT_EQ(kt::peek32(INFO + 4), 44100u);
    EXPECT_EQ(kt::peek32(INFO + 8), 2048u);
    EXPECT_EQ(kt::peek32(INFO + 12), 16u);
    EXPECT_EQ(call(cellAdecAtrac3pDecode, h, 0, 0, 0xDFFFF000u, 8192, INFO), AT3P_ARG);
    // A null parameter record is accepted and gives 2 channels at 48000.
    ASSERT_EQ(call(cellAdecAtrac3pOpen, 0, OUT), 0u);
    ASSERT_EQ(call(cellAdecAtrac3pGetPcmInfo, kt::peek32(OUT), INFO), 0u);
    EXPECT_EQ(kt::peek32(INFO), 2u);
    EXPECT_EQ(kt::peek32(INFO + 4), 48000u);
}

TEST_F(Adec, Atrac3pOpenRefusesChannelCountsOutsideOneToEight) {
    // 0x00100000 channels at 4096 bytes each come to 2^32, which is 0 in 32 bits and would pass a
    // size check; 0xFFFFFFFF is -1 when read as signed.
    for (uint32_t ch : {0u, 9u, 0x00100000u, 0xFFFFFFFFu}) {
        kt::poke32(PARAM, ch);
        EXPECT_EQ(call(cellAdecAtrac3pOpen, PARAM, OUT), AT3P_ARG) << ch;
    }
    kt::poke32(PARAM, 8);
    EXPECT_EQ(call(cellAdecAtrac3pOpen, PARAM, OUT), 0u);
}

}  // namespace
