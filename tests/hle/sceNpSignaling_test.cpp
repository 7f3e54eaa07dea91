// sceNpSignaling and sceNpSns offline: contexts and initialisation behave
// consistently, queries answer loopback or zeros, connections and posts
// are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"

// Calls the offline signaling and social functions directly through plain_call, then checks the
// returned code and what reached guest memory. Both libraries keep state between calls, so the
// context and Sns tests are ordered sequences: a refusal before Init, work after it, and the
// effect of a repeated Init and of Term. Query outputs are filled with 0xEE beforehand, so a
// written zero can be told from memory left alone.
uint64_t sceNpSignalingInit(PS3_HLE_PARAMS);
uint64_t sceNpSignalingTerm(PS3_HLE_PARAMS);
uint64_t sceNpSignalingCreateCtx(PS3_HLE_PARAMS);
uint64_t sceNpSignalingDestroyCtx(PS3_HLE_PARAMS);
uint64_t sceNpSignalingActivateConnection(PS3_HLE_PARAMS);
uint64_t sceNpSignalingGetConnectionStatus(PS3_HLE_PARAMS);
uint64_t sceNpSignalingGetConnectionInfo(PS3_HLE_PARAMS);
uint64_t sceNpSignalingGetLocalNetInfo(PS3_HLE_PARAMS);
uint64_t sceNpSignalingGetPeerNetInfo(PS3_HLE_PARAMS);
uint64_t sceNpSnsInit(PS3_HLE_PARAMS);
uint64_t sceNpSnsTerm(PS3_HLE_PARAMS);
uint64_t sceNpSnsFbCheckThisUserAccount(PS3_HLE_PARAMS);
uint64_t sceNpSnsFbGetLongAccessToken(PS3_HLE_PARAMS);
uint64_t sceNpSnsFbPostFeedMessage(PS3_HLE_PARAMS);
uint64_t sceNpSnsCheckCallback(PS3_HLE_PARAMS);

namespace {

// W1, W2 and H lie 4 bytes apart, so one 12-byte fill from W1 covers all three outputs.
constexpr uint32_t OUT = 0x0A400000, W1 = 0x0A400010, W2 = 0x0A400014, H = 0x0A400018, BLOCK = 0x0A400100;

using kt::plain_call;

class Signaling : public kt::GuestMemoryTest {};

TEST_F(Signaling, ContextsTakeTheLowestFreeIdOfEight) {
    EXPECT_EQ(plain_call(sceNpSignalingCreateCtx, 0, 0, 0, OUT), 0x80022A01u) << "before Init";
    EXPECT_EQ(plain_call(sceNpSignalingInit), 0u);
    for (uint32_t i = 0; i < 8; i++) {
        // Identical arguments give a new context on each pass, so equal requests do not share a
        // slot.
        EXPECT_EQ(plain_call(sceNpSignalingCreateCtx, 0, 0x0A500000, 9, OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), i);
    }
    EXPECT_EQ(plain_call(sceNpSignalingCreateCtx, 0, 0, 0, OUT), 0x80022A04u) << "the ninth";
    // The table is still full here, yet the code differs from the one above: the output address is
    // checked before a slot is looked for.
    EXPECT_EQ(plain_call(sceNpSignalingCreateCtx, 0, 0, 0, 0), 0x80022A03u);
    EXPECT_EQ(plain_call(sceNpSignalingDestroyCtx, 8), 0x80022A06u);
    EXPECT_EQ(plain_call(sceNpSignalingDestroyCtx, 5), 0u);
    EXPECT_EQ(plain_call(sceNpSignalingDestroyCtx, 5), 0x80022A06u);
    EXPECT_EQ(plain_call(sceNpSignalingInit), 0x80022A02u);
    EXPECT_EQ(plain_call(sceNpSignalingCreateCtx, 0, 0, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 5u) << "a second Init kept the slots";
    // Slot 5 was the single free one, so a full table again shows that the refused Init released
    // nothing.
    EXPECT_EQ(plain_call(sceNpSignalingCreateCtx, 0, 0, 0, OUT), 0x80022A04u);
    EXPECT_EQ(plain_call(sceNpSignalingTerm), 0u);
    EXPECT_EQ(plain_call(sceNpSignalingInit), 0u);
    EXPECT_EQ(plain_call(sceNpSignalingCreateCtx, 0, 0, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u) << "a new Init cleared them";
}

TEST_F(Signaling, QueriesAnswerLoopbackOrZerosAtTheirArgumentPositions) {
    kt::poke_bytes(W1, std::string(12, '\xEE').data(), 12);
    EXPECT_EQ(plain_call(sceNpSignalingGetLocalNetInfo, W1, H), 0u);
    EXPECT_EQ(kt::peek32(W1), 0x7F000001u);
    EXPECT_EQ(kt::peek16(H), 0u);
    EXPECT_EQ(kt::peek32(W2), 0xEEEEEEEEu);

    kt::poke_bytes(W1, std::string(12, '\xEE').data(), 12);
    EXPECT_EQ(plain_call(sceNpSignalingGetConnectionStatus, W1, W2, W1, W2, H), 0u);
    EXPECT_EQ(kt::peek_bytes(W1, 8), std::string(8, '\0'));
    EXPECT_EQ(kt::peek16(H), 0u);
    EXPECT_EQ(plain_call(sceNpSignalingGetConnectionStatus, 0, 0, 0, 0, 0), 0u);

    kt::poke_bytes(W1, std::string(12, '\xEE').data(), 12);
    EXPECT_EQ(plain_call(sceNpSignalingGetPeerNetInfo, W1, H, W2, H), 0u);
    EXPECT_EQ(kt::peek32(W1), 0xEEEEEEEEu) << "r3 is not an output";
    EXPECT_EQ(kt::peek32(W2), 0u);

    kt::poke_bytes(BLOCK, std::string(20, '\xEE').data(), 20);
    EXPECT_EQ(plain_call(sceNpSignalingGetConnectionInfo, 0, 0, BLOCK), 0u);
    // The block is 16 bytes long; the last 4 of the 20 filled bytes must keep 0xEE.
    EXPECT_EQ(kt::peek_bytes(BLOCK, 20), std::string(16, '\0') + std::string(4, '\xEE'));
    EXPECT_EQ(plain_call(sceNpSignalingGetConnectionInfo, 0, 0, 0), 0x80022A03u);
    // A 16-byte block from here would end at 0xE0000008, so a valid first byte is not enough.
    EXPECT_EQ(plain_call(sceNpSignalingGetConnectionInfo, 0, 0, 0xDFFFFFF8), 0x80022A03u) << "leaving guest memory";

    EXPECT_EQ(plain_call(sceNpSignalingActivateConnection, 0, 0, 0), 0x80022A05u);
}

TEST(Sns, OnlyInitialisationIsKeptAndEveryServiceIsRefused) {
    EXPECT_EQ(plain_call(sceNpSnsCheckCallback), 0x80024501u) << "before Init";
    EXPECT_EQ(plain_call(sceNpSnsInit), 0u);
    EXPECT_EQ(plain_call(sceNpSnsInit), 0x80024502u);
    EXPECT_EQ(plain_call(sceNpSnsCheckCallback), 0u);
    // The library is initialised at this point, so 0x80024504 is the services' own refusal and not
    // the 0x80024501 given before Init.
    for (auto f : {sceNpSnsFbCheckThisUserAccount, sceNpSnsFbGetLongAccessToken, sceNpSnsFbPostFeedMessage})
        EXPECT_EQ(plain_call(f), 0x80024504u);
    EXPECT_EQ(plain_call(sceNpSnsTerm), 0u);
    EXPECT_EQ(plain_call(sceNpSnsCheckCallback), 0x80024501u);
}

}  // namespace
