// cellPamf over hand-made headers: size and magic checks, stream selection
// by type, the information records, the time and entry-point answers, the
// eight reader slots, and tables the header places outside guest memory.
#include <gtest/gtest.h>

#include <string>

#include "kit.h"
#include "runtime/core/hle_registry.h"

uint64_t cellPamfReaderInitialize(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetPresentationStartTime(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetMuxRateBound(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetNumberOfStreams(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetNumberOfSpecificStreams(PS3_HLE_PARAMS);
uint64_t cellPamfReaderSetStreamWithType(PS3_HLE_PARAMS);
uint64_t cellPamfReaderSetStreamWithTypeAndChannel(PS3_HLE_PARAMS);
uint64_t cellPamfReaderSetStreamWithIndex(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetStreamInfo(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetStreamIndex(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetNumberOfEp(PS3_HLE_PARAMS);
uint64_t cellPamfReaderGetEp(PS3_HLE_PARAMS);

namespace {

// ARG also answers for a reader that can get no slot. STREAM and EP mean that the stream or entry
// point asked for does not exist.
constexpr uint32_t ARG = 0x80610301u, MAGIC = 0x80610302u, STREAM = 0x80610303u, EP = 0x80610304u;
constexpr uint32_t NO_INFO = 0x80610305u;
// The spacing matters: the slot test uses nine reader addresses 16 bytes apart, up to READER +
// 0x80, and they must stay below OUT. The header lies well clear of both.
constexpr uint32_t READER = 0x0AD00000, OUT = 0x0AD00100, HDR = 0x0AD10000;

using fn = uint64_t (*)(PS3_HLE_PARAMS);
// Fills the arguments a test leaves out with zeros.
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) { return f(a, b, c, 0, 0, 0, 0, 0); }

// Tests build a header in guest memory, may patch its bytes, and then call init(). The stream
// tests go on to select a stream before asking about it.
class Pamf : public kt::GuestMemoryTest {
protected:
    // A header with the streams' raw types at stream-table offset 0x40 and
    // two entry points at 0x200.
    void header(std::initializer_list<uint8_t> raw_types, uint32_t table = 0x40, uint32_t eps = 0x200) {
        kt::poke_bytes(HDR, "PAMF", 4);
        kt::poke32(HDR + 4, 0x30303431);
        kt::poke32(HDR + 8, 0x800);
        kt::poke32(HDR + 12, 0x10000);
        // Both table offsets count from HDR. The records below are written at 0x40 and 0x200
        // whatever offsets are passed, so a test can point the header elsewhere.
        kt::poke32(HDR + 16, table);
        kt::poke8(HDR + 21, (uint8_t)raw_types.size());
        // The start time, 90000 in decimal, which the time test expects back as a 64-bit value.
        kt::poke32(HDR + 24, 0x00015F90);
        kt::poke32(HDR + 32, 4000);
        kt::poke32(HDR + 36, eps);
        kt::poke32(HDR + 40, 2);
        uint32_t i = 0;
        for (uint8_t t : raw_types) {
            // Clears the whole 24-byte record first, so fields set by an earlier call do not
            // linger.
            kt::poke_bytes(HDR + 0x40 + 24 * i, std::string(24, '\0').data(), 24);
            kt::poke8(HDR + 0x40 + 24 * i, t);
            // Channel bytes run 9, 8, 7 and so on, never equal to a stream's place among those of
            // its type. A lookup that used the byte would miss.
            kt::poke8(HDR + 0x40 + 24 * i + 1, (uint8_t)(9 - i));
            i++;
        }
        // Each entry point is 8 bytes, two words, so the second one starts at 0x208.
        kt::poke32(HDR + 0x200, 0x11111111);
        kt::poke32(HDR + 0x204, 0x22222222);
        kt::poke32(HDR + 0x208, 0x33333333);
        kt::poke32(HDR + 0x20C, 0x44444444);
    }
    // Returns the result unchecked, so tests can expect refusals. The default size covers the
    // entry points, which end at 0x210.
    uint64_t init(uint32_t size = 0x400, uint32_t reader = READER) {
        return call(cellPamfReaderInitialize, reader, HDR, size);
    }
};

TEST_F(Pamf, SizeBelow44IsRefused) {
    header({1});
    // The entry point count is the last field, at bytes 40 to 43, so 44 is the smallest size that
    // holds the fixed part.
    EXPECT_EQ(init(43), ARG);
    EXPECT_EQ(init(44), 0u) << "the stream table may lie beyond the 44 bytes";
    EXPECT_EQ(call(cellPamfReaderGetNumberOfStreams, READER), 1u);
}

TEST_F(Pamf, WrongMagicIsLoggedAsRead) {
    header({1});
    kt::poke_bytes(HDR, "FMAP", 4);
    kt::StdCapture out(1);
    EXPECT_EQ(init(), MAGIC);
    // The four bytes F, M, A, P appear in the log in memory order as 46 4D 41 50.
    EXPECT_NE(out.take().find("[cellPamf] Invalid PAMF magic: 0x464D4150\n"), std::string::npos);
}

TEST_F(Pamf, ChannelCountsStreamsOfTheTypeNotChannelBytes) {
    header({3, 1, 3, 3});
    ASSERT_EQ(init(), 0u);
    // The type argument is not the raw byte: type 2 finds the streams with raw type 3, and type 0
    // the one with raw type 1.
    EXPECT_EQ(call(cellPamfReaderGetNumberOfSpecificStreams, READER, 2), 3u);
    // Streams of raw type 3 sit at indices 0, 2 and 3. Channel 1 is the second of them, index 2.
    EXPECT_EQ(call(cellPamfReaderSetStreamWithTypeAndChannel, READER, 2, 1), 0u);
    EXPECT_EQ(call(cellPamfReaderGetStreamIndex, READER), 2u);
    EXPECT_EQ(call(cellPamfReaderSetStreamWithType, READER, 0, 0), 0u);
    EXPECT_EQ(call(cellPamfReaderGetStreamIndex, READER), 1u);
    // Channel 3 would be a fourth stream of the type, but there are three. The failed call must
    // leave the earlier selection, index 1, in place.
    EXPECT_EQ(call(cellPamfReaderSetStreamWithType, READER, 2, 3), STREAM);
    EXPECT_EQ(call(cellPamfReaderGetStreamIndex, READER), 1u) << "unchanged";
    EXPECT_EQ(call(cellPamfReaderSetStreamWithIndex, READER, 4), STREAM);
}

TEST_F(Pamf, RawTypesWithoutRecordAnswerNoInfo) {
    header({2, 6, 9});
    ASSERT_EQ(init(), 0u);
    // Streams 0 and 1, raw types 2 and 6, can be selected, and only the request for their
    // information fails.
    for (uint32_t i = 0; i < 2; i++) {
        ASSERT_EQ(call(cellPamfReaderSetStreamWithIndex, READER, i), 0u);
        EXPECT_EQ(call(cellPamfReaderGetStreamInfo, READER, OUT, 64), NO_INFO) << i;
    }
    // Exactly one of the three streams counts under this type value.
    EXPECT_EQ(call(cellPamfReaderGetNumberOfSpecificStreams, READER, 0xFFFFFFFFu), 1u);
}

TEST_F(Pamf, LpcmRecord) {
    header({5});
    kt::poke8(HDR + 0x40 + 10, 6);
    kt::poke8(HDR + 0x40 + 11, 2);
    kt::poke8(HDR + 0x40 + 12, 1);
    ASSERT_EQ(init(), 0u);
    // Fills the output with a pattern, because a size of 7 also returns 0: only the untouched
    // bytes show that nothing was written.
    kt::poke64(OUT, 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(call(cellPamfReaderGetStreamInfo, READER, OUT, 7), 0u);
    EXPECT_EQ(kt::peek64(OUT), 0xEEEEEEEEEEEEEEEEull) << "too small: nothing written";
    kt::StdCapture out(1);
    EXPECT_EQ(call(cellPamfReaderGetStreamInfo, READER, OUT, 8), 0u);
    // The record is 8 bytes: a 32-bit rate, channels, bits, and two bytes that must come out as
    // zero over the pattern. The 6 at record byte 10 returns as the channel count, while the small
    // codes in bytes 11 and 12 become 44100 and 24.
    EXPECT_EQ(kt::peek32(OUT), 44100u);
    EXPECT_EQ(kt::peek8(OUT + 4), 6u);
    EXPECT_EQ(kt::peek8(OUT + 5), 24u);
    EXPECT_EQ(kt::peek16(OUT + 6), 0u);
    EXPECT_NE(out.take().find("[cellPamf] LPCM info: 6 ch, 44100 Hz, 24 bits\n"), std::string::npos);
}

TEST_F(Pamf, VideoRecord) {
    header({1});
    const uint8_t e[24] = {1, 0, 100, 41, 0x80, 0x43, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0,
                           0x07, 0x80, 0x04, 0x38, 1, 2, 3, 4, 0, 0};
    kt::poke_bytes(HDR + 0x40, e, 24);
    ASSERT_EQ(init(), 0u);
    ASSERT_EQ(call(cellPamfReaderGetStreamInfo, READER, OUT, 18), 0u);
    // Fields move between the two layouts: width 0x0780 and height 0x0438 come from bytes 14 to
    // 17, 0x43 is split into 4 and 3, and 0x12345678 moves from byte 6 to the end.
    const uint8_t want[18] = {100, 41, 0x07, 0x80, 0x04, 0x38, 1, 2, 3, 4, 1, 0, 4, 3, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(kt::peek_bytes(OUT, 18), std::string((const char*)want, 18));
}

TEST_F(Pamf, TimesAndEntryPoints) {
    header({1});
    ASSERT_EQ(init(), 0u);
    ASSERT_EQ(call(cellPamfReaderGetPresentationStartTime, READER, OUT), 0u);
    // The header's 32-bit value comes back widened to 64 bits, high bytes first. The string needs
    // its explicit length because it starts with zeros.
    EXPECT_EQ(kt::peek_bytes(OUT, 8), std::string("\0\0\0\0\0\x01\x5F\x90", 8));
    EXPECT_EQ(call(cellPamfReaderGetMuxRateBound, READER), 4000u);
    ASSERT_EQ(call(cellPamfReaderGetNumberOfEp, READER, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);
    ASSERT_EQ(call(cellPamfReaderGetEp, READER, 1, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x33333333u);
    EXPECT_EQ(kt::peek32(OUT + 4), 0x44444444u);
    // Valid indices are 0 and 1, so an index equal to the count is refused.
    EXPECT_EQ(call(cellPamfReaderGetEp, READER, 2, OUT), EP);
}

TEST_F(Pamf, TablesOutsideGuestMemoryAreMissing) {
    // Offsets that put both tables beyond the end of guest memory.
    header({1, 3}, 0xDFFFFFF0u - HDR, 0xDFFFFFFCu - HDR);
    // Opening still succeeds, since the tables are judged only when used. The first stream record
    // would run from 0xDFFFFFF0 to 0xE0000008, and the first entry point from 0xDFFFFFFC to
    // 0xE0000004.
    ASSERT_EQ(init(), 0u);
    EXPECT_EQ(call(cellPamfReaderSetStreamWithType, READER, 2, 0), STREAM);
    EXPECT_EQ(call(cellPamfReaderGetStreamInfo, READER, OUT, 64), STREAM);
    EXPECT_EQ(call(cellPamfReaderGetNumberOfSpecificStreams, READER, 0), 0u);
    EXPECT_EQ(call(cellPamfReaderGetEp, READER, 0, OUT), EP);
    header({1}, 0x40, 0xFFFFFFF8u);  // wraps past 2^32 from the buffer
    ASSERT_EQ(init(), 0u);
    // In 32 bits the table would start at 0x0AD0FFF8 and entry 1 at 0x0AD10000, the header itself.
    // A wrapped sum would return the magic as an entry point instead of failing.
    EXPECT_EQ(call(cellPamfReaderGetEp, READER, 1, OUT), EP);
}

TEST_F(Pamf, EightReaderAddressesAtMost) {
    // Slots are the process's and never freed: READER's may be an earlier
    // test's, the seven after it are taken here by a first look.
    header({1});
    ASSERT_EQ(init(), 0u);
    // A query alone claims a slot for a new address and answers 0 streams. With READER this fills
    // all eight, so other tests in the file must keep to READER or this count breaks.
    for (uint32_t i = 1; i < 8; i++) EXPECT_EQ(call(cellPamfReaderGetNumberOfStreams, READER + 16 * i), 0u) << i;
    const uint32_t ninth = READER + 16 * 8;
    EXPECT_EQ(init(0x400, ninth), ARG);
    EXPECT_EQ(call(cellPamfReaderGetNumberOfStreams, ninth), ARG);
    // This call has no error answer, so a reader without a slot gives 0.
    EXPECT_EQ(call(cellPamfReaderGetMuxRateBound, ninth), 0u);
    // An address that already holds a slot can still be opened when all are taken. Its neighbour
    // has a slot too but was never opened, and must not pick up the header's 4000.
    EXPECT_EQ(init(0x400, READER + 16 * 3), 0u);
    EXPECT_EQ(call(cellPamfReaderGetMuxRateBound, READER + 16 * 4), 0u) << "never initialised";
}

}  // namespace
