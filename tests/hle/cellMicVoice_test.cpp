// cellMic answers as a console with no microphone; cellVoice keeps sixteen
// ports that carry no sound.
#include <gtest/gtest.h>

#include "kit.h"
#include "runtime/core/hle_registry.h"

// Checks the answers of two libraries that move no audio. The microphone calls need Init first and
// then report no device, or write zeros for the queries. The voice calls manage a table of ports:
// creating one copies a 36-byte parameter block out of guest memory, the id it returns is used by
// the later calls, and deleting it frees the id for reuse. Both libraries share one fixture under
// two names and keep state between tests, so teardown ends both.
uint64_t cellMicInit(PS3_HLE_PARAMS);
uint64_t cellMicEnd(PS3_HLE_PARAMS);
uint64_t cellMicOpen(PS3_HLE_PARAMS);
uint64_t cellMicStart(PS3_HLE_PARAMS);
uint64_t cellMicRead(PS3_HLE_PARAMS);
uint64_t cellMicGetDeviceAttr(PS3_HLE_PARAMS);
uint64_t cellMicIsAttached(PS3_HLE_PARAMS);
uint64_t cellMicGetType(PS3_HLE_PARAMS);
uint64_t cellMicGetSignalState(PS3_HLE_PARAMS);
uint64_t cellMicGetDeviceGUID(PS3_HLE_PARAMS);
uint64_t cellMicSetNotifyCallback(PS3_HLE_PARAMS);
uint64_t cellVoiceInit(PS3_HLE_PARAMS);
uint64_t cellVoiceEnd(PS3_HLE_PARAMS);
uint64_t cellVoiceCreatePort(PS3_HLE_PARAMS);
uint64_t cellVoiceDeletePort(PS3_HLE_PARAMS);
uint64_t cellVoiceGetPortInfo(PS3_HLE_PARAMS);
uint64_t cellVoiceSetMuteFlag(PS3_HLE_PARAMS);
uint64_t cellVoiceSetVolume(PS3_HLE_PARAMS);
uint64_t cellVoiceWriteToIPort(PS3_HLE_PARAMS);
uint64_t cellVoiceReadFromOPort(PS3_HLE_PARAMS);
uint64_t cellVoiceStart(PS3_HLE_PARAMS);
uint64_t cellVoiceConnectIPortToOPort(PS3_HLE_PARAMS);

namespace {

using fn = uint64_t (*)(PS3_HLE_PARAMS);
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return f(a, b, c, d, 0, 0, 0, 0);
}

constexpr uint32_t OUT = 0x0A700000, PARAM = 0x0A700100, INFO = 0x0A700200;
// A nonzero address that the calls refuse, to separate a range check from a null check.
constexpr uint32_t BAD_EA = 0xF0000000u;

// Each test ends both libraries (an end of one not initialised is refused).
class MicVoice : public kt::GuestMemoryTest {
protected:
    void TearDown() override {
        kt::StdCapture quiet(1);
        call(cellMicEnd);
        call(cellVoiceEnd);
    }
};
using Mic = MicVoice;
using Voice = MicVoice;

TEST_F(Mic, InitializesButHasNoDevice) {
    EXPECT_EQ(call(cellMicSetNotifyCallback), 0x80140101u);
    EXPECT_EQ(call(cellMicInit), 0u);
    EXPECT_EQ(call(cellMicInit), 0x80140102u);
    EXPECT_EQ(call(cellMicSetNotifyCallback), 0u);
    EXPECT_EQ(call(cellMicOpen, 0), 0x80140104u);
    EXPECT_EQ(call(cellMicStart, 0), 0x80140104u);
    EXPECT_EQ(call(cellMicIsAttached, 0), 0u);
    // The output address is checked before the device: null gives 0x80140103, while a good address
    // gets as far as 0x80140104.
    EXPECT_EQ(call(cellMicGetDeviceAttr, 0, 0), 0x80140103u);
    EXPECT_EQ(call(cellMicGetDeviceAttr, 0, OUT), 0x80140104u);
    kt::poke32(OUT, 7);
    EXPECT_EQ(call(cellMicRead, 0, 0, 0, OUT), 0x80140104u);
    // The failed read still stores 0 through its fourth argument, so a caller does not see the old
    // 7.
    EXPECT_EQ(kt::peek32(OUT), 0u);
    // With an address it cannot write, the read keeps the no-device code, unlike the queries in
    // the next test.
    EXPECT_EQ(call(cellMicRead, 0, 0, 0, BAD_EA), 0x80140104u);
    EXPECT_EQ(call(cellMicEnd), 0u);
    EXPECT_EQ(call(cellMicInit), 0u);
}

TEST_F(Mic, QueriesWriteZeroOrRefuseBadAddresses) {
    for (fn f : {cellMicGetType, cellMicGetSignalState, cellMicGetDeviceGUID}) {
        kt::poke64(OUT, ~0ull);
        EXPECT_EQ(call(f, 0, 0), 0x80140103u);
        EXPECT_EQ(call(f, 0, BAD_EA), 0x80140103u);
        EXPECT_EQ(call(f, 0, OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), 0u);
    }
    // The GUID query is last in the list, so its result is the one still in memory.
    EXPECT_EQ(kt::peek64(OUT), 0u);  // the GUID is 64 bits
}

TEST_F(Voice, SixteenPortsKeepTheirParameters) {
    EXPECT_EQ(call(cellVoiceCreatePort, PARAM, OUT), 0x80310801u);
    EXPECT_EQ(call(cellVoiceStart), 0x80310801u);
    ASSERT_EQ(call(cellVoiceInit), 0u);
    EXPECT_EQ(call(cellVoiceInit), 0x80310802u);
    EXPECT_EQ(call(cellVoiceCreatePort, 0, OUT), 0x80310803u);
    EXPECT_EQ(call(cellVoiceCreatePort, PARAM, BAD_EA), 0x80310803u);
    // This is sixteen bytes below the top of the 32-bit range, so the end of a 36-byte block would
    // wrap to 0x14.
    EXPECT_EQ(call(cellVoiceCreatePort, 0xFFFFFFF0u, OUT), 0x80310803u);
    for (uint32_t i = 0; i < 16; i++) {
        // The bytes differ from port to port; port 5 gets 180 to 215.
        for (uint32_t b = 0; b < 36; b++) kt::poke8(PARAM + b, (uint8_t)(i * 36 + b));
        ASSERT_EQ(call(cellVoiceCreatePort, PARAM, OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), i);
    }
    EXPECT_EQ(call(cellVoiceCreatePort, PARAM, OUT), 0x80310805u);
    ASSERT_EQ(call(cellVoiceGetPortInfo, 5, INFO), 0u);
    // The guest block now holds port 15's bytes, so this matches only if the library kept its own
    // copy.
    for (uint32_t b = 0; b < 36; b++) EXPECT_EQ(kt::peek8(INFO + b), (uint8_t)(5 * 36 + b));
    EXPECT_EQ(call(cellVoiceGetPortInfo, 5, 0), 0x80310803u);
    EXPECT_EQ(call(cellVoiceGetPortInfo, 5, 0xFFFFFFF0u), 0x80310803u);
    EXPECT_EQ(call(cellVoiceDeletePort, 5), 0u);
    EXPECT_EQ(call(cellVoiceGetPortInfo, 5, INFO), 0x80310804u);
    ASSERT_EQ(call(cellVoiceCreatePort, PARAM, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 5u);
    EXPECT_EQ(call(cellVoiceStart), 0u);
    EXPECT_EQ(call(cellVoiceConnectIPortToOPort, 0, 1), 0u);
    EXPECT_EQ(call(cellVoiceEnd), 0u);
    // Port 0 was open before End; now the call reports the library as not initialised.
    EXPECT_EQ(call(cellVoiceSetVolume, 0), 0x80310801u);
}

TEST_F(Voice, PortSixteenIsBadInEveryPortCall) {
    ASSERT_EQ(call(cellVoiceInit), 0u);
    ASSERT_EQ(call(cellVoiceCreatePort, PARAM, OUT), 0u);
    for (fn f : {cellVoiceDeletePort, cellVoiceGetPortInfo, cellVoiceSetMuteFlag, cellVoiceSetVolume,
                 cellVoiceWriteToIPort, cellVoiceReadFromOPort}) {
        // The addresses passed are good ones, so the port id alone causes the refusal.
        EXPECT_EQ(call(f, 16, INFO, OUT), 0x80310804u);
        EXPECT_EQ(call(f, 1, INFO, OUT), 0x80310804u);  // free
    }
}

TEST_F(Voice, WritesAndReadsCarryNoBytes) {
    ASSERT_EQ(call(cellVoiceInit), 0u);
    ASSERT_EQ(call(cellVoiceCreatePort, PARAM, OUT), 0u);
    const uint32_t port = kt::peek32(OUT);
    for (fn f : {cellVoiceWriteToIPort, cellVoiceReadFromOPort}) {
        kt::poke32(INFO, 1024);
        EXPECT_EQ(call(f, port, 0x0A710000, INFO), 0u);
        EXPECT_EQ(kt::peek32(INFO), 0u);
        // The size word is optional: null is accepted, but a nonzero address must be usable.
        EXPECT_EQ(call(f, port, 0, 0), 0u);
        EXPECT_EQ(call(f, port, 0, BAD_EA), 0x80310803u);
    }
    EXPECT_EQ(call(cellVoiceSetMuteFlag, port, 1), 0u);
}

}  // namespace
