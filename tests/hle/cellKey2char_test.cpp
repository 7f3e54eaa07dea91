// cellKey2char: the US table of key codes with Shift and Caps Lock, and the
// four contexts with their bad-handle code.
#include <gtest/gtest.h>

#include "kit.h"
#include "runtime/core/hle_registry.h"

// Checks the mapping from a key code, modifier bits and LED bits to one 16-bit character, and the
// handling of the four contexts that a call must name. The conversion stores its character and a
// count at separate guest addresses, so the tests can tell a key without a character from a failed
// call. Open contexts belong to the library and stay open until closed, so teardown closes them
// and each test can expect handles from 0 upwards.
uint64_t cellKey2CharOpen(PS3_HLE_PARAMS);
uint64_t cellKey2CharClose(PS3_HLE_PARAMS);
uint64_t cellKey2CharKeyCodeToChar(PS3_HLE_PARAMS);
uint64_t cellKey2CharSetMode(PS3_HLE_PARAMS);
uint64_t cellKey2CharGetMode(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t NO_CONTEXT = 0x80121601u, BAD_HANDLE = 0x80121602u, MISSING = 0x80121603u;
constexpr uint32_t HANDLE = 0x0A400000;
constexpr uint32_t CHAR = 0x0A400010;
constexpr uint32_t COUNT = 0x0A400020;
constexpr uint32_t MODE = 0x0A400030;

// CAPS has the same value as L_SHIFT but belongs to the LED argument, not the modifiers; the two
// must not be swapped.
constexpr uint32_t L_SHIFT = 0x02, R_SHIFT = 0x20, CAPS = 0x02;

using fn = uint64_t (*)(PS3_HLE_PARAMS);
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0) { return f(a, b, 0, 0, 0, 0, 0, 0); }

uint32_t open() {
    EXPECT_EQ(call(cellKey2CharOpen, 1, HANDLE), 0u);
    return kt::peek32(HANDLE);
}

// Closes the contexts a test left open (a closed handle is refused).
class Key2Char : public kt::GuestMemoryTest {
protected:
    void TearDown() override {
        for (uint32_t h = 0; h < 4; h++) call(cellKey2CharClose, h);
    }
};

struct key_case {
    uint32_t code, mods, leds;
    int ch;  // -1: no character
};

TEST_F(Key2Char, UsTable) {
    const uint32_t h = open();
    // Shift and Caps Lock cancel out on letters, so key 4 with both gives 'a'. Caps Lock leaves
    // digits alone: key 39 still gives '0'. Codes 0, 3, 57 and 0xFFFF lie outside the range that
    // yields characters, 4 to 56 in these rows.
    const key_case cases[] = {
        {4, 0, 0, 'a'},       {4, L_SHIFT, 0, 'A'},     {4, R_SHIFT, 0, 'A'},   {4, L_SHIFT, CAPS, 'a'},
        {4, 0, CAPS, 'A'},    {29, 0, 0, 'z'},          {29, L_SHIFT, 0, 'Z'},  {30, 0, 0, '1'},
        {30, L_SHIFT, 0, '!'}, {31, R_SHIFT, 0, '@'},  {35, L_SHIFT, 0, '^'},  {38, 0, 0, '9'},
        {38, L_SHIFT, 0, '('}, {39, 0, 0, '0'},        {39, L_SHIFT, 0, ')'},  {39, 0, CAPS, '0'},
        {40, 0, 0, 10},       {41, 0, 0, 27},           {42, 0, 0, 8},          {43, 0, 0, 9},
        {44, L_SHIFT, 0, ' '}, {45, 0, 0, '-'},        {45, L_SHIFT, 0, '_'},  {49, 0, 0, '\\'},
        {49, L_SHIFT, 0, '|'}, {50, 0, 0, '#'},        {50, L_SHIFT, 0, '~'},  {52, L_SHIFT, 0, '"'},
        {53, 0, 0, '`'},      {53, L_SHIFT, 0, '~'},    {56, 0, 0, '/'},        {56, L_SHIFT, 0, '?'},
        {0, 0, 0, -1},        {3, 0, 0, -1},            {57, 0, 0, -1},         {0xFFFF, 0, 0, -1},
    };
    for (const key_case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << k.code << " mods " << k.mods << " leds " << k.leds);
        kt::poke16(CHAR, 0xEEEE);
        kt::poke32(COUNT, 0xEEEEEEEE);
        EXPECT_EQ(cellKey2CharKeyCodeToChar(h, k.mods, k.leds, k.code, CHAR, COUNT, 0, 0), 0u);
        if (k.ch < 0) {
            // A key with no character is still a success: the count becomes 0 and the character
            // word keeps its fill.
            EXPECT_EQ(kt::peek32(COUNT), 0u);
            EXPECT_EQ(kt::peek16(CHAR), 0xEEEEu);
        } else {
            EXPECT_EQ(kt::peek32(COUNT), 1u);
            EXPECT_EQ(kt::peek16(CHAR), (uint16_t)k.ch);
        }
    }
}

TEST_F(Key2Char, FourContextsAndTheirModes) {
    // This refusal takes no context, since the loop below still gets all four.
    EXPECT_EQ(call(cellKey2CharOpen, 1, 0), MISSING);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(open(), i);
    EXPECT_EQ(call(cellKey2CharOpen, 1, HANDLE), NO_CONTEXT);
    EXPECT_EQ(call(cellKey2CharSetMode, 3, 7), 0u);
    EXPECT_EQ(call(cellKey2CharGetMode, 3, MODE), 0u);
    EXPECT_EQ(kt::peek32(MODE), 7u);
    EXPECT_EQ(call(cellKey2CharClose, 3), 0u);
    EXPECT_EQ(open(), 3u);
    EXPECT_EQ(call(cellKey2CharGetMode, 3, MODE), 0u);
    EXPECT_EQ(kt::peek32(MODE), 0u);  // a new context starts in mode 0
    // Context 0 is open here, so the refusal comes from the null address and not from the handle.
    EXPECT_EQ(cellKey2CharKeyCodeToChar(0, 0, 0, 4, 0, COUNT, 0, 0), MISSING);
    EXPECT_EQ(cellKey2CharKeyCodeToChar(0, 0, 0, 4, CHAR, 0, 0, 0), MISSING);
}

TEST_F(Key2Char, CallsOnAHandleNotOpenAreRefused) {
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(open(), 1u);
    ASSERT_EQ(call(cellKey2CharClose, 1), 0u);
    // 1 was closed again, 2 was not opened in this test, and 4 is the first handle out of range.
    for (uint64_t h : {(uint64_t)1, (uint64_t)2, (uint64_t)4, (uint64_t)0xFFFFFFFFu}) {
        SCOPED_TRACE(h);
        kt::poke32(MODE, 0xAAAAAAAA);
        kt::poke32(COUNT, 0xAAAAAAAA);
        EXPECT_EQ(call(cellKey2CharClose, h), BAD_HANDLE);
        EXPECT_EQ(call(cellKey2CharSetMode, h, 1), BAD_HANDLE);
        EXPECT_EQ(call(cellKey2CharGetMode, h, MODE), BAD_HANDLE);
        EXPECT_EQ(cellKey2CharKeyCodeToChar(h, 0, 0, 4, CHAR, COUNT, 0, 0), BAD_HANDLE);
        EXPECT_EQ(kt::peek32(MODE), 0xAAAAAAAAu);
        EXPECT_EQ(kt::peek32(COUNT), 0xAAAAAAAAu);
    }
}

}  // namespace
