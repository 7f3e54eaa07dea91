// cellKb and cellMouse on guest memory: key events in both read modes and
// code types, the modifier bits, the queue's bound and the codes it refuses,
// mouse movement clamped and drained, the list form, the information
// records and the entry points' codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/input/cellKb.h"

// Feeds keyboard and mouse events in from the host side and reads them back as a guest would,
// through records at one guest address. Key events show up as held keys or as queued presses,
// depending on the read mode; mouse events add up until a read takes them. Init has to come first:
// events before it are dropped and reads are refused. A mouse port also needs an event before it
// counts as connected, while keyboard port 0 is connected from Init on. Teardown ends both
// libraries because their state outlives the fixture.
uint64_t cellKbInit(PS3_HLE_PARAMS);
uint64_t cellKbEnd(PS3_HLE_PARAMS);
uint64_t cellKbGetData(PS3_HLE_PARAMS);
uint64_t cellKbGetInfo(PS3_HLE_PARAMS);
uint64_t cellKbSetReadMode(PS3_HLE_PARAMS);
uint64_t cellKbSetCodeType(PS3_HLE_PARAMS);
uint64_t cellKbClearBuf(PS3_HLE_PARAMS);
uint64_t hle_cellKb_keyEvent(PS3_HLE_PARAMS);
uint64_t cellMouseInit(PS3_HLE_PARAMS);
uint64_t cellMouseEnd(PS3_HLE_PARAMS);
uint64_t cellMouseGetData(PS3_HLE_PARAMS);
uint64_t cellMouseGetDataList(PS3_HLE_PARAMS);
uint64_t cellMouseGetInfo(PS3_HLE_PARAMS);
uint64_t cellMouseClearBuf(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t k_data = 0x01000000;
constexpr uint32_t k_canary = 0xA5A5A5A5u;

uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    return fn(a, b, c, 0, 0, 0, 0, 0);
}

class KbMouse : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        // The fill spans 0x300 bytes, enough for the mouse information record, whose last checked
        // byte is at 647, so stray writes show as a changed 0xA5.
        for (uint32_t i = 0; i < 0x300 / 4; i++) kt::poke32(k_data + i * 4, k_canary);
    }
    void TearDown() override {
        kt::StdCapture quiet(1);
        call(cellKbEnd);
        call(cellMouseEnd);
    }
    std::vector<uint16_t> keys() {
        std::vector<uint16_t> v;
        // A keyboard record has the modifier bits at 4, the length at 8 and 16-bit codes from 12.
        // A negative length gives an empty list.
        const int32_t len = (int32_t)kt::peek32(k_data + 8);
        for (int32_t i = 0; i < len; i++) v.push_back(kt::peek16(k_data + 12 + i * 2));
        return v;
    }
    void press(uint32_t code, int32_t down = 1) { cellKb_keyEvent(0, code, down); }
};

TEST_F(KbMouse, IdleKeyboardIsConnectedWithNothingHeld) {
    ASSERT_EQ(call(cellKbInit, 1), 0u);
    EXPECT_EQ(call(cellKbGetData, 0, k_data), 0u);
    EXPECT_EQ(kt::peek32(k_data + 0), 0u);
    EXPECT_EQ(kt::peek32(k_data + 4), 0u);
    EXPECT_EQ(kt::peek32(k_data + 8), 0u);
    ASSERT_EQ(call(cellKbGetInfo, k_data), 0u);
    EXPECT_EQ(kt::peek32(k_data + 0), 1u);  // max_connect
    EXPECT_EQ(kt::peek32(k_data + 4), 1u);  // now_connect
    EXPECT_EQ(kt::peek32(k_data + 8), 0u);
    EXPECT_EQ(kt::peek8(k_data + 12), 1u);
    EXPECT_EQ(kt::peek8(k_data + 13), 0xA5u);  // only the ports below max_connect
}

TEST_F(KbMouse, HeldKeysInCharacterMode) {
    ASSERT_EQ(call(cellKbInit, 2), 0u);
    press(225);  // left shift
    press(4);
    ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
    // The modifier bit is 1 shifted left by the code minus 224: 225 gives 0x02 and 224, below,
    // gives 0x01.
    EXPECT_EQ(kt::peek32(k_data + 4), 0x02u);
    EXPECT_EQ(keys(), (std::vector<uint16_t>{0x41, 225}));  // a modifier reports its own code
    press(225, 0);
    press(224);  // left control: no shift
    ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
    EXPECT_EQ(kt::peek32(k_data + 4), 0x01u);
    // Key 4 was not pressed again: in this mode a read leaves held keys in place, and without
    // shift the same key now gives 0x61.
    EXPECT_EQ(keys(), (std::vector<uint16_t>{0x61, 224}));
    ASSERT_EQ(call(cellKbSetCodeType, 0, 0), 0u);
    ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
    EXPECT_EQ(keys(), (std::vector<uint16_t>{4, 224}));
}

TEST_F(KbMouse, CharacterConversionTable) {
    ASSERT_EQ(call(cellKbInit, 1), 0u);
    const struct {
        uint32_t key;
        bool shift;
        uint16_t want;
    } cases[] = {{29, false, 'z'}, {29, true, 'Z'}, {30, false, '1'}, {30, true, '!'}, {38, true, '('},
                 {39, false, '0'}, {39, true, ')'}, {40, true, 10},   {41, false, 27},  {42, false, 8},
                 {43, false, 9},   {44, true, 32},  {45, false, 45},  {45, true, 45}};
    for (const auto& c : cases) {
        // Drops the keys held from the row before; otherwise key 29 could still be listed ahead of
        // key 30 and be taken for its result.
        ASSERT_EQ(call(cellKbClearBuf, 0), 0u);
        press(229, c.shift);  // right shift
        press(c.key);
        ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
        const std::vector<uint16_t> got = keys();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], c.want) << c.key << (c.shift ? " shifted" : "");
    }
}

TEST_F(KbMouse, PacketModeKeeps62PressesAndRefusesCodesAbove255) {
    ASSERT_EQ(call(cellKbInit, 1), 0u);
    ASSERT_EQ(call(cellKbSetReadMode, 0, 1), 0u);
    ASSERT_EQ(call(cellKbSetCodeType, 0, 0), 0u);
    // The guest's entry takes any 32-bit code; only HID codes are queued.
    EXPECT_EQ(call(hle_cellKb_keyEvent, 0, 0x10004, 1), 0u);
    ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
    // Cut to 16 bits, 0x10004 would be the valid key 4, so an empty list shows that the code was
    // refused, not truncated.
    EXPECT_EQ(kt::peek32(k_data + 8), 0u);
    // One press more than the queue holds. The newest is the one lost: had the oldest gone, the
    // first code read would be 5 instead of 4.
    for (uint32_t i = 0; i < 63; i++) call(hle_cellKb_keyEvent, 0, 4 + i % 20, 1);
    ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
    const std::vector<uint16_t> got = keys();
    ASSERT_EQ(got.size(), 62u);
    for (uint32_t i = 0; i < 62; i++) EXPECT_EQ(got[i], 4 + i % 20) << i;
    EXPECT_EQ(kt::peek32(k_data + 12 + 62 * 2), k_canary);
    ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
    EXPECT_EQ(kt::peek32(k_data + 8), 0u);  // drained
}

TEST_F(KbMouse, KeyboardCodes) {
    EXPECT_EQ(call(cellKbGetData, 0, k_data), 0x80121204u);
    press(4);  // dropped before Init
    EXPECT_EQ(call(cellKbInit, 3), 0x80121202u);
    ASSERT_EQ(call(cellKbInit, 1), 0u);
    EXPECT_EQ(call(cellKbInit, 1), 0x80121203u);
    ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
    EXPECT_EQ(kt::peek32(k_data + 8), 0u);
    EXPECT_EQ(call(cellKbGetData, 1, k_data), 0x80121202u);  // not below max_connect
    EXPECT_EQ(call(cellKbGetData, 0, 0), 0x80121202u);
    EXPECT_EQ(call(cellKbGetData, 0, 0xDFFFFFF0u), 0x80121202u);
    EXPECT_EQ(call(cellKbSetReadMode, 2, 0), 0x80121202u);
    EXPECT_EQ(call(cellKbSetCodeType, 0, 2), 0x80121202u);
    ASSERT_EQ(call(cellKbEnd), 0u);
    EXPECT_EQ(call(cellKbEnd), 0x80121204u);
    ASSERT_EQ(call(cellKbInit, 2), 0u);
    // Port 1 is now below max_connect but has no keyboard, which gets a code of its own, unlike
    // the out-of-range port above.
    EXPECT_EQ(call(cellKbGetData, 1, k_data), 0x80121205u);
    EXPECT_EQ(kt::peek32(k_data + 8), 0u);
}

TEST_F(KbMouse, MouseMovementIsClampedAndDrained) {
    ASSERT_EQ(call(cellMouseInit, 1), 0u);
    EXPECT_EQ(call(cellMouseGetData, 0, k_data), 0x80121305u);
    // The call fails for lack of a mouse and still clears the eight bytes, which held the canary.
    EXPECT_EQ(kt::peek_bytes(k_data, 8), std::string(8, '\0'));
    cellMouse_moveEvent(0, 200, -3);
    cellMouse_moveEvent(0, 100, -300);
    cellMouse_buttonEvent(0, 0x5, 1);
    cellMouse_wheelEvent(0, -2);
    ASSERT_EQ(call(cellMouseGetData, 0, k_data), 0u);
    // The x moves sum to 300 and stop at 127 (0x7F); the y moves sum to -303 and stop at -128
    // (0x80). The length is given because the expected bytes contain NULs.
    EXPECT_EQ(kt::peek_bytes(k_data, 8), std::string("\x01\x05\x7F\x80\xFE\0\0\0", 8));
    cellMouse_buttonEvent(0, 0x1, 0);
    ASSERT_EQ(call(cellMouseGetData, 0, k_data), 0u);
    // Releasing bit 0 of 0x05 leaves 0x04 and counts as new data. The part of the x movement cut
    // off by the clamp, 300 - 127 = 173, is not carried into this read.
    EXPECT_EQ(kt::peek_bytes(k_data, 8), std::string("\x01\x04\0\0\0\0\0\0", 8));
    ASSERT_EQ(call(cellMouseGetData, 0, k_data), 0u);
    EXPECT_EQ(kt::peek8(k_data), 0u);  // nothing new
    EXPECT_EQ(kt::peek8(k_data + 2), 0u);
}

TEST_F(KbMouse, MouseListReturnsTheMovementSinceTheLastCall) {
    ASSERT_EQ(call(cellMouseInit, 2), 0u);
    EXPECT_EQ(call(cellMouseGetDataList, 1, k_data), 0x80121305u);
    EXPECT_EQ(kt::peek32(k_data), 0u);
    cellMouse_moveEvent(1, 5, 6);
    ASSERT_EQ(call(cellMouseGetDataList, 1, k_data), 0u);
    EXPECT_EQ(kt::peek32(k_data), 1u);
    EXPECT_EQ(kt::peek_bytes(k_data + 4, 8), std::string("\x01\0\x05\x06\0\0\0\0", 8));
    ASSERT_EQ(call(cellMouseGetDataList, 1, k_data), 0u);
    EXPECT_EQ(kt::peek32(k_data), 0u);
}

TEST_F(KbMouse, MouseInfoAndCodes) {
    EXPECT_EQ(call(cellMouseGetData, 0, k_data), 0x80121304u);
    cellMouse_moveEvent(0, 1, 1);  // dropped before Init
    EXPECT_EQ(call(cellMouseInit, 3), 0x80121302u);
    ASSERT_EQ(call(cellMouseInit, 2), 0u);
    EXPECT_EQ(call(cellMouseInit, 2), 0x80121303u);
    EXPECT_EQ(call(cellMouseGetData, 0, 0), 0x80121302u);
    EXPECT_EQ(call(cellMouseGetData, 2, k_data), 0x80121302u);
    EXPECT_EQ(call(cellMouseClearBuf, 2), 0x80121302u);
    cellMouse_moveEvent(2, 1, 1);  // no such port
    cellMouse_moveEvent(1, 1, 1);
    ASSERT_EQ(call(cellMouseGetInfo, k_data), 0u);
    EXPECT_EQ(kt::peek32(k_data + 0), 2u);
    // Only port 1 counts: the event for port 0 came before Init, and port 2 does not exist.
    EXPECT_EQ(kt::peek32(k_data + 4), 1u);
    EXPECT_EQ(kt::peek16(k_data + 12), 0u);
    // The offsets fit arrays of 127 entries: 16-bit values from 12 and from 266, then a status
    // byte per port from 520 to 646. Port 1 is therefore at 14, 268 and 521.
    EXPECT_EQ(kt::peek16(k_data + 14), 0x054Cu);
    EXPECT_EQ(kt::peek16(k_data + 268), 1u);
    EXPECT_EQ(kt::peek8(k_data + 520), 0u);
    EXPECT_EQ(kt::peek8(k_data + 521), 1u);
    EXPECT_EQ(kt::peek8(k_data + 646), 0u);
    EXPECT_EQ(kt::peek8(k_data + 647), 0xA5u);
    ASSERT_EQ(call(cellMouseClearBuf, 1), 0u);
    // Clearing discards the pending movement but keeps the mouse connected, so the read succeeds
    // instead of giving 0x80121305.
    ASSERT_EQ(call(cellMouseGetData, 1, k_data), 0u);
    EXPECT_EQ(kt::peek8(k_data), 0u);
    ASSERT_EQ(call(cellMouseEnd), 0u);
    EXPECT_EQ(call(cellMouseEnd), 0x80121304u);
}

// Events arrive on the host's main thread while a guest thread reads: the
// reads see whole states (the sanitizer build checks the sharing).
TEST_F(KbMouse, EventsAndReadsOnTwoThreads) {
    ASSERT_EQ(call(cellMouseInit, 1), 0u);
    ASSERT_EQ(call(cellKbInit, 1), 0u);
    ASSERT_EQ(call(cellKbSetReadMode, 0, 1), 0u);
    // A zero move connects the mouse before the reader starts; without it the first read could
    // give 0x80121305.
    cellMouse_moveEvent(0, 0, 0);
    std::atomic<bool> done{false};
    std::thread feeder([&done] {
        for (int i = 0; i < 5000; i++) {
            cellMouse_moveEvent(0, 1, 0);
            cellMouse_buttonEvent(0, 1, i & 1);
            cellKb_keyEvent(0, 4 + i % 20, 1);
        }
        done = true;
    });
    while (!done) {
        ASSERT_EQ(call(cellMouseGetData, 0, k_data + 0x100), 0u);
        ASSERT_LE(kt::peek8(k_data + 0x100), 1u);
        ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
        ASSERT_LE(kt::peek32(k_data + 8), 62u);
    }
    feeder.join();
    // After the join no event can arrive, so this read takes what the feeder left in the queue,
    // still at most 62 codes out of 5000 presses.
    ASSERT_EQ(call(cellKbGetData, 0, k_data), 0u);
    ASSERT_LE(kt::peek32(k_data + 8), 62u);
}

}  // namespace
