// sceNpUtil: online-id checks, NP-id comparisons and the fixed answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"

// Checks the sceNpUtil calls by placing texts and 36-byte ids in guest memory, calling the
// functions through plain_call and reading back the code and the output words. The three tests
// cover online-id syntax, the comparison of two NP ids, and calls that answer with constants or
// with a value set before. No initialising call is needed first.
uint64_t sceNpUtilBandwidthTestGetStatus(PS3_HLE_PARAMS);
uint64_t sceNpUtilGetNpEnv(PS3_HLE_PARAMS);
uint64_t sceNpUtilSetNpEnv(PS3_HLE_PARAMS);
uint64_t sceNpUtilCheckOnlineId(PS3_HLE_PARAMS);
uint64_t sceNpUtilGetParentalControlInfo(PS3_HLE_PARAMS);
uint64_t sceNpUtilCmpNpId(PS3_HLE_PARAMS);
uint64_t sceNpUtilCmpNpIdInOrder(PS3_HLE_PARAMS);

namespace {

constexpr uint64_t NULL_ADDR = 0x80022502, BAD_ID = 0x80022505;
constexpr uint32_t TEXT = 0x0A300000, A = 0x0A300100, B = 0x0A300200, OUT = 0x0A300300, OUT2 = 0x0A300310;

using kt::plain_call;

class NpUtil : public kt::GuestMemoryTest {};

TEST_F(NpUtil, OnlineIdsAreThreeToSixteenLettersDigitsUnderscoresAndHyphens) {
    struct Case {
        const char* id;
        uint64_t want;
    } cases[] = {
        {"Abcdefgh12345678", 0},    {"abc", 0},          {"a_b-C9", 0},       {"Abcdefgh123456789", BAD_ID},
        {"ab", BAD_ID},             {"1abc", BAD_ID},    {"ab.cd", BAD_ID},   {"_abc", BAD_ID},
        {"", BAD_ID},               {"ab c", BAD_ID},
    };
    // The length limits show in the 16 characters that pass and the 17 that fail. Digits and
    // underscores are fine later in an id but not as its first character, hence "1abc" and "_abc".
    // The terminator is copied too, or the tail of a longer earlier id would join a shorter one.
    for (const Case& c : cases) {
        kt::poke_bytes(TEXT, c.id, strlen(c.id) + 1);
        EXPECT_EQ(plain_call(sceNpUtilCheckOnlineId, TEXT), c.want) << c.id;
    }
    EXPECT_EQ(plain_call(sceNpUtilCheckOnlineId, 0), NULL_ADDR);
    // The four letters would make a valid id, but they fill the last bytes before 0xE0000000. The
    // answer is BAD_ID and not NULL_ADDR, since the address itself is readable.
    kt::poke_bytes(0xDFFFFFFC, "abcd", 4);
    EXPECT_EQ(plain_call(sceNpUtilCheckOnlineId, 0xDFFFFFFC), BAD_ID) << "no terminator before the end of guest memory";
}

TEST_F(NpUtil, NpIdsCompareAsBigEndianWordsUpToTheLastFourBytes) {
    std::string x(36, '\x11'), y = x;
    kt::poke_bytes(A, x.data(), 36);
    kt::poke_bytes(B, y.data(), 36);
    EXPECT_EQ(plain_call(sceNpUtilCmpNpId, A, B), 0u);
    EXPECT_EQ(plain_call(sceNpUtilCmpNpIdInOrder, A, B, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    // Differing only in the last four bytes: 0x00000100 against 0x000000FF.
    kt::poke32(A + 32, 0x00000100);
    kt::poke32(B + 32, 0x000000FF);
    EXPECT_EQ(plain_call(sceNpUtilCmpNpId, A, B), 1u);
    EXPECT_EQ(plain_call(sceNpUtilCmpNpIdInOrder, A, B, OUT), 0u);
    EXPECT_EQ((int32_t)kt::peek32(OUT), 1);
    EXPECT_EQ(plain_call(sceNpUtilCmpNpIdInOrder, B, A, OUT), 0u);
    EXPECT_EQ((int32_t)kt::peek32(OUT), -1);
    // An earlier word decides before a later one.
    kt::poke8(B + 7, 0x12);
    EXPECT_EQ(plain_call(sceNpUtilCmpNpIdInOrder, A, B, OUT), 0u);
    EXPECT_EQ((int32_t)kt::peek32(OUT), -1);

    // The third pair starts 16 bytes before the end of guest memory, too few for a 36-byte id, and
    // gets the same code as a null address.
    for (auto args : {std::pair<uint32_t, uint32_t>{0, B}, {A, 0}, {A, 0xDFFFFFF0}})
        EXPECT_EQ(plain_call(sceNpUtilCmpNpId, args.first, args.second), NULL_ADDR);
    EXPECT_EQ(plain_call(sceNpUtilCmpNpIdInOrder, A, B, 0), NULL_ADDR);
}

TEST_F(NpUtil, FixedAnswers) {
    EXPECT_EQ(plain_call(sceNpUtilBandwidthTestGetStatus, OUT), 0u);
    double up, down;
    // The doubles are read as 64-bit words and their bits then moved with memcpy, which
    // reinterprets them without a numeric conversion. 100000000 is exact in a double, so plain
    // equality works.
    const uint64_t u = kt::peek64(OUT), d = kt::peek64(OUT + 8);
    memcpy(&up, &u, 8);
    memcpy(&down, &d, 8);
    EXPECT_EQ(up, 100000000.0);
    EXPECT_EQ(down, 100000000.0);
    EXPECT_EQ(kt::peek32(OUT + 16), 0u);
    EXPECT_EQ(plain_call(sceNpUtilBandwidthTestGetStatus, 0), NULL_ADDR);

    EXPECT_EQ(plain_call(sceNpUtilGetNpEnv, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    EXPECT_EQ(plain_call(sceNpUtilSetNpEnv, 2), 0u);
    EXPECT_EQ(plain_call(sceNpUtilGetNpEnv, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);
    EXPECT_EQ(plain_call(sceNpUtilGetNpEnv, 0), NULL_ADDR);

    kt::poke32(OUT, 1);
    kt::poke32(OUT2, 1);
    EXPECT_EQ(plain_call(sceNpUtilGetParentalControlInfo, OUT, OUT2), 0u);
    EXPECT_EQ(kt::peek32(OUT), 18u);
    EXPECT_EQ(kt::peek32(OUT2), 0u);
    // Null outputs are accepted here, unlike in the two calls above.
    EXPECT_EQ(plain_call(sceNpUtilGetParentalControlInfo, 0, 0), 0u);
}

}  // namespace
