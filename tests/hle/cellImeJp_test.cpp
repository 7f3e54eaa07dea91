// cellImeJp: four contexts, each with up to 255 UTF-16 units typed by the
// game, and the bad-context code for every call on an id that is not open.
#include <gtest/gtest.h>

#include "kit.h"
#include "runtime/core/hle_registry.h"

// Runs the input-method calls through the eight-argument entry signature and checks both the
// returned code and what reaches guest memory. Parameters, ids, counts and text travel through
// fixed guest addresses that the tests fill before a call and read after it. The contexts live in
// the library, not in the fixture, so they outlast a test; teardown closes ids 0 to 3, and the
// tests rely on that when they expect the first open to give id 0. A read uses the same count word
// for the request and the result.
uint64_t cellImeJpOpen(PS3_HLE_PARAMS);
uint64_t cellImeJpClose(PS3_HLE_PARAMS);
uint64_t cellImeJpReset(PS3_HLE_PARAMS);
uint64_t cellImeJpSetInputMode(PS3_HLE_PARAMS);
uint64_t cellImeJpGetInputMode(PS3_HLE_PARAMS);
uint64_t cellImeJpAddChar(PS3_HLE_PARAMS);
uint64_t cellImeJpBackspace(PS3_HLE_PARAMS);
uint64_t cellImeJpConfirm(PS3_HLE_PARAMS);
uint64_t cellImeJpGetInputString(PS3_HLE_PARAMS);
uint64_t cellImeJpGetConvertedString(PS3_HLE_PARAMS);

namespace {

// FULL answers two cases here: the 256th unit typed into a context, and an open with no free
// context. BAD_CONTEXT also covers a null output address, not just a bad id.
constexpr uint32_t BAD_CONTEXT = 0x80040603u, FULL = 0x80040604u;
constexpr uint32_t PARAM = 0x0A300000;  // the u32 input mode
constexpr uint32_t ID = 0x0A300010;
constexpr uint32_t COUNT = 0x0A300020;
constexpr uint32_t MODE = 0x0A300030;
constexpr uint32_t BUF = 0x0A301000;

using fn = uint64_t (*)(PS3_HLE_PARAMS);
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) { return f(a, b, c, 0, 0, 0, 0, 0); }

class ImeJp : public kt::GuestMemoryTest {
protected:
    // Output that was never written reads back as 0xEEEE, which exposes a terminator or a unit
    // stored too many.
    void SetUp() override { vm_fill_guest(BUF, 0xEE, 0x1000); }
    void TearDown() override {
        kt::StdCapture quiet(1);
        for (uint32_t id = 0; id < 4; id++) call(cellImeJpClose, id);
    }
    uint32_t open(uint32_t mode = 0) {
        kt::poke32(PARAM, mode);
        // A failed open is recorded but does not stop the test, and the id returned is then
        // whatever the word held before.
        EXPECT_EQ(call(cellImeJpOpen, PARAM, ID), 0u);
        return kt::peek32(ID);
    }
    void type(uint32_t id, const char* s) {
        // The cast keeps a char above 0x7F from being sign-extended to 64 bits. ASSERT leaves just
        // this helper, so the calling test goes on after a failure.
        for (; *s; s++) ASSERT_EQ(call(cellImeJpAddChar, id, (uint8_t)*s), 0u);
    }
    uint64_t read(fn f, uint32_t id, uint32_t want) {
        kt::poke32(COUNT, want);
        return call(f, id, BUF, COUNT);
    }
};

TEST_F(ImeJp, AddCharKeeps255Units) {
    const uint32_t id = open();
    for (uint32_t i = 0; i < 255; i++) ASSERT_EQ(call(cellImeJpAddChar, id, 0x3042 + (i % 80)), 0u) << i;
    EXPECT_EQ(call(cellImeJpAddChar, id, 0x3042), FULL);
    EXPECT_EQ(read(cellImeJpGetInputString, id, 1000), 0u);
    EXPECT_EQ(kt::peek32(COUNT), 255u);
    // The last unit typed had i = 254, and 254 % 80 is 14, so 0x3050 is due at byte offset 508.
    EXPECT_EQ(kt::peek16(BUF + 2 * 254), 0x3042 + 254 % 80);
    EXPECT_EQ(kt::peek16(BUF + 2 * 255), 0xEEEEu);  // no terminator
}

TEST_F(ImeJp, StringReadsStoreAtMostTheCountAsked) {
    const uint32_t id = open();
    type(id, "0123456789");
    for (fn f : {cellImeJpGetInputString, cellImeJpGetConvertedString}) {
        // Without a new fill, the first getter's four units would satisfy the checks on the
        // second.
        vm_fill_guest(BUF, 0xEE, 0x100);
        EXPECT_EQ(read(f, id, 4), 0u);
        EXPECT_EQ(kt::peek32(COUNT), 4u);
        for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(kt::peek16(BUF + 2 * i), '0' + i);
        EXPECT_EQ(kt::peek16(BUF + 8), 0xEEEEu);
    }
    EXPECT_EQ(call(cellImeJpGetInputString, id, 0, COUNT), BAD_CONTEXT);
    EXPECT_EQ(call(cellImeJpGetInputString, id, BUF, 0), BAD_CONTEXT);
}

TEST_F(ImeJp, EditingCalls) {
    const uint32_t id = open(2);
    EXPECT_EQ(call(cellImeJpGetInputMode, id, MODE), 0u);
    EXPECT_EQ(kt::peek32(MODE), 2u);
    EXPECT_EQ(call(cellImeJpSetInputMode, id, 5), 0u);
    EXPECT_EQ(call(cellImeJpGetInputMode, id, MODE), 0u);
    EXPECT_EQ(kt::peek32(MODE), 5u);
    EXPECT_EQ(call(cellImeJpGetInputMode, id, 0), BAD_CONTEXT);
    type(id, "abc");
    EXPECT_EQ(call(cellImeJpBackspace, id), 0u);
    EXPECT_EQ(read(cellImeJpGetInputString, id, 10), 0u);
    EXPECT_EQ(kt::peek32(COUNT), 2u);
    EXPECT_EQ(call(cellImeJpReset, id), 0u);
    EXPECT_EQ(call(cellImeJpBackspace, id), 0u);  // nothing left to remove
    EXPECT_EQ(read(cellImeJpGetInputString, id, 10), 0u);
    EXPECT_EQ(kt::peek32(COUNT), 0u);
    EXPECT_EQ(call(cellImeJpConfirm, id), 0u);
}

TEST_F(ImeJp, OpenTakesTheFirstClosedOfFourContexts) {
    EXPECT_EQ(call(cellImeJpOpen, 0, 0), BAD_CONTEXT);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(open(), i);
    kt::poke32(ID, 0xAAAAAAAA);
    EXPECT_EQ(call(cellImeJpOpen, 0, ID), FULL);
    EXPECT_EQ(kt::peek32(ID), 0xAAAAAAAAu);
    // Freeing a slot in the middle shows that open looks for the lowest closed one: it must give 2
    // again.
    EXPECT_EQ(call(cellImeJpClose, 2), 0u);
    EXPECT_EQ(call(cellImeJpOpen, 0, ID), 0u);  // without parameters: mode 0
    EXPECT_EQ(kt::peek32(ID), 2u);
    EXPECT_EQ(call(cellImeJpGetInputMode, 2, MODE), 0u);
    EXPECT_EQ(kt::peek32(MODE), 0u);
}

TEST_F(ImeJp, ReopenedContextStartsEmpty) {
    const uint32_t id = open();
    type(id, "kana");
    EXPECT_EQ(call(cellImeJpClose, id), 0u);
    // The same id comes back, so text left over from before the close would show in the count.
    EXPECT_EQ(open(), id);
    EXPECT_EQ(read(cellImeJpGetInputString, id, 10), 0u);
    EXPECT_EQ(kt::peek32(COUNT), 0u);
}

// Every call on an id above 3 or a closed context gives the bad-context code
// and touches no guest memory.
TEST_F(ImeJp, CallsOnAContextNotOpenAreRefused) {
    const uint32_t open_id = open();
    ASSERT_EQ(open_id, 0u);
    ASSERT_EQ(open(), 1u);
    ASSERT_EQ(call(cellImeJpClose, 1), 0u);
    // 1 was opened and closed, 3 was not opened in this test, and 4 is the first id out of range.
    for (uint64_t id : {(uint64_t)1, (uint64_t)3, (uint64_t)4, (uint64_t)0xFFFFFFFFu, (uint64_t)1000000}) {
        SCOPED_TRACE(id);
        kt::poke32(COUNT, 4);
        kt::poke32(MODE, 0xAAAAAAAA);
        EXPECT_EQ(call(cellImeJpClose, id), BAD_CONTEXT);
        EXPECT_EQ(call(cellImeJpReset, id), BAD_CONTEXT);
        EXPECT_EQ(call(cellImeJpSetInputMode, id, 1), BAD_CONTEXT);
        EXPECT_EQ(call(cellImeJpGetInputMode, id, MODE), BAD_CONTEXT);
        EXPECT_EQ(call(cellImeJpAddChar, id, 'x'), BAD_CONTEXT);
        EXPECT_EQ(call(cellImeJpBackspace, id), BAD_CONTEXT);
        EXPECT_EQ(call(cellImeJpConfirm, id), BAD_CONTEXT);
        EXPECT_EQ(call(cellImeJpGetInputString, id, BUF, COUNT), BAD_CONTEXT);
        EXPECT_EQ(call(cellImeJpGetConvertedString, id, BUF, COUNT), BAD_CONTEXT);
        EXPECT_EQ(kt::peek32(COUNT), 4u);
        EXPECT_EQ(kt::peek32(MODE), 0xAAAAAAAAu);
        EXPECT_EQ(kt::peek16(BUF), 0xEEEEu);
    }
    // The open context was not disturbed.
    EXPECT_EQ(read(cellImeJpGetInputString, open_id, 10), 0u);
    // If 4 were masked to two bits it would land on context 0, and its 'x' would make this count
    // 1.
    EXPECT_EQ(kt::peek32(COUNT), 0u);
}

}  // namespace
