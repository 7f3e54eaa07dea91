// The cellSail base layer: its slot tables and their limits, futures, the
// descriptor queries, the boot events and the PS3_NO_SAIL refusal.
#include <gtest/gtest.h>

#include <cstring>

#include "guest_callback.h"
#include "kit.h"
#include "runtime/hle/codec/cellSail.h"
#include "runtime/lv2/lv2_syscalls.h"

// The tests drive process-wide tables with room for four players, found by their guest address,
// and sixteen descriptors, found by index. A player must be initialised before descriptors are
// created through it, and results come back either as the return value or in a word at OUT.
// Because the tables outlive a test, the fixture empties them afterwards. The boot tests also pass
// a guest callback and look at the events it receives.
uint64_t cellSailFutureInitialize(PS3_HLE_PARAMS);
uint64_t cellSailFutureSet(PS3_HLE_PARAMS);
uint64_t cellSailFutureGet(PS3_HLE_PARAMS);
uint64_t cellSailInit(PS3_HLE_PARAMS);
uint64_t cellSailPlayerCreate(PS3_HLE_PARAMS);
uint64_t cellSailPlayerBoot(PS3_HLE_PARAMS);
uint64_t cellSailPlayerPause(PS3_HLE_PARAMS);
uint64_t cellSailPlayerIsPaused(PS3_HLE_PARAMS);
uint64_t cellSailPlayerGetState(PS3_HLE_PARAMS);
uint64_t cellSailPlayerDestroy(PS3_HLE_PARAMS);
uint64_t cellSailPlayerSetRepeatMode(PS3_HLE_PARAMS);
uint64_t cellSailPlayerAddDescriptor(PS3_HLE_PARAMS);
uint64_t cellSailPlayerRemoveDescriptor(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorCreateDatabase(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorDestroyDatabase(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorSetAutoSelection(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorGetStreamType(PS3_HLE_PARAMS);
uint64_t cellSailDescriptorGetUri(PS3_HLE_PARAMS);
uint64_t cellSailMemAllocatorInitialize(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t NOT_INIT = 0x80610701, ALREADY = 0x80610702, ARG = 0x80610703, FULL = 0x80610707,
                   NOT_READY = 0x80610708;
// Players are placed 0x200 apart from PLAYER, so even the fifth, at PLAYER + 0x800, stays well
// below OUT.
constexpr uint32_t PLAYER = 0x0A800000, OUT = 0x0A810000, URI = 0x0A810100, FUTURE = 0x0A810200,
                   BUF = 0x0A810300, ALLOC = 0x0A810400, FUNCS = 0x0A810500;

using fn = uint64_t (*)(PS3_HLE_PARAMS);
// The functions here need at most five arguments; the remaining slots are zero.
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return f(a, b, c, d, e, 0, 0, 0);
}

class Sail : public kt::GuestMemoryTest {
protected:
    // Frees the descriptors and players the test left (a free one answers ARG).
    void TearDown() override {
        // Keeps whatever the clean-up prints on standard output out of the test's own output.
        kt::StdCapture quiet(1);
        // Tries all sixteen indices whatever the test did. Descriptors go before players, since
        // the call that frees them names a player.
        for (uint32_t i = 0; i < 16; i++) call(cellSailPlayerDestroyDescriptor, PLAYER, i);
        for (uint32_t i = 0; i < 4; i++) call(cellSailPlayerFinalize, PLAYER + 0x200 * i);
    }
    // 0xA5 is the callback's own argument and returns as the first value of each boot event. A cb
    // of 0 means no callback.
    uint64_t init_player(uint32_t address, uint32_t cb = 0) {
        return call(cellSailPlayerInitialize2, address, 0, cb, 0xA5, 0);
    }
    // Creates a descriptor of stream type 1 and returns the index written to OUT, so OUT's earlier
    // content is lost. The URI is copied with its terminator.
    uint32_t descriptor(const char* uri) {
        kt::poke_bytes(URI, uri, strlen(uri) + 1);
        EXPECT_EQ(call(cellSailPlayerCreateDescriptor, PLAYER, 1, 0, URI, OUT), 0u);
        return kt::peek32(OUT);
    }
};

TEST_F(Sail, SlotTablesRefuseWhatTheyCannotHold) {
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(init_player(PLAYER + 0x200 * i), 0u) << i;
    // All four slots are taken from here on. A known address still answers ALREADY and a null one
    // ARG, so both are checked ahead of the lack of room.
    EXPECT_EQ(init_player(PLAYER + 0x800), FULL);
    EXPECT_EQ(init_player(PLAYER), ALREADY);
    EXPECT_EQ(init_player(0), ARG);
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(descriptor("x-cell-fs:///dev_bdvd/m.mp4"), i);
    // A marker that shows a refused creation leaves the output word alone.
    kt::poke32(OUT, 0xDEAD);
    EXPECT_EQ(call(cellSailPlayerCreateDescriptor, PLAYER, 1, 0, URI, OUT), FULL);
    EXPECT_EQ(kt::peek32(OUT), 0xDEADu);
    EXPECT_EQ(call(cellSailPlayerCreateDescriptor, PLAYER, 1, 0, URI, 0), ARG);
}

// Index 16 lies past the table, index 3 is a freed slot: both are refused
// by every descriptor function; a live index is accepted.
TEST_F(Sail, DescriptorIndicesAreChecked) {
    ASSERT_EQ(init_player(PLAYER), 0u);
    // Gives indices 0 to 3; freeing 3 leaves 0, 1 and 2 live.
    for (int i = 0; i < 4; i++) descriptor("x-cell-fs:///dev_bdvd/m.mp4");
    ASSERT_EQ(call(cellSailPlayerDestroyDescriptor, PLAYER, 3), 0u);
    struct {
        const char* name;
        // A plain function pointer is enough, because none of the lambdas captures anything.
        uint64_t (*run)(uint64_t index);
    } const k_cases[] = {
        {"Destroy", [](uint64_t i) { return call(cellSailPlayerDestroyDescriptor, PLAYER, i); }},
        {"Add", [](uint64_t i) { return call(cellSailPlayerAddDescriptor, PLAYER, i); }},
        {"Remove", [](uint64_t i) { return call(cellSailPlayerRemoveDescriptor, PLAYER, i); }},
        {"CreateDatabase", [](uint64_t i) { return call(cellSailDescriptorCreateDatabase, i); }},
        {"DestroyDatabase", [](uint64_t i) { return call(cellSailDescriptorDestroyDatabase, i); }},
        {"AutoSelection", [](uint64_t i) { return call(cellSailDescriptorSetAutoSelection, i); }},
        {"StreamType", [](uint64_t i) { return call(cellSailDescriptorGetStreamType, i, OUT); }},
        {"Uri", [](uint64_t i) { return call(cellSailDescriptorGetUri, i, BUF, 16); }},
    };
    for (const auto& c : k_cases) {
        EXPECT_EQ(c.run(16), ARG) << c.name;
        EXPECT_EQ(c.run(3), ARG) << c.name;
        // The low word is 1, a live index, so a function that cut the argument to 32 bits before
        // checking it would wrongly accept this one.
        EXPECT_EQ(c.run(0x100000001ull), ARG) << c.name;
    }
    // Starts at 1 to skip Destroy, which would free index 2 before the other functions could be
    // tried on it.
    for (size_t k = 1; k < sizeof k_cases / sizeof k_cases[0]; k++) EXPECT_EQ(k_cases[k].run(2), 0u) << k_cases[k].name;
    EXPECT_EQ(call(cellSailDescriptorGetStreamType, 2, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);
}

TEST_F(Sail, UriCopyIsCutToTheBuffer) {
    ASSERT_EQ(init_player(PLAYER), 0u);
    const uint32_t d = descriptor("x-cell-fs:///dev_bdvd/m.mp4");
    kt::poke_bytes(BUF, "########", 8);
    ASSERT_EQ(call(cellSailDescriptorGetUri, d, BUF, 4), 0u);
    // Four bytes hold three characters and the terminator; the fifth keeps its '#'. The length is
    // given explicitly because the literal contains a NUL.
    EXPECT_EQ(kt::peek_bytes(BUF, 5), std::string("x-c\0#", 5));
    ASSERT_EQ(call(cellSailDescriptorGetUri, d, BUF, 64), 0u);
    // 27 characters and the terminator.
    EXPECT_EQ(kt::peek_bytes(BUF, 28), std::string("x-cell-fs:///dev_bdvd/m.mp4\0", 28));
    // A size of zero leaves no room even for the terminator.
    EXPECT_EQ(call(cellSailDescriptorGetUri, d, BUF, 0), ARG);
    EXPECT_EQ(call(cellSailDescriptorGetUri, d, 0, 4), ARG);
}

TEST_F(Sail, FutureIsNotReadyUntilSet) {
    // Puts a nonzero word into the record first, so initialisation is tried on memory that is not
    // already clear.
    kt::poke32(FUTURE + 8, 7);
    ASSERT_EQ(call(cellSailFutureInitialize, FUTURE), 0u);
    EXPECT_EQ(call(cellSailFutureGet, FUTURE, 0, OUT), NOT_READY);
    ASSERT_EQ(call(cellSailFutureSet, FUTURE, 0x1234), 0u);
    ASSERT_EQ(call(cellSailFutureGet, FUTURE, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x1234u);
    EXPECT_EQ(call(cellSailFutureGet, FUTURE, 0, 0), ARG);
    EXPECT_EQ(call(cellSailFutureSet, 0, 1), ARG);
    EXPECT_EQ(call(cellSailFutureInitialize, 0), ARG);
}

TEST_F(Sail, PlayerStateAndRepeatMode) {
    ASSERT_EQ(init_player(PLAYER), 0u);
    // This call returns the mode it was given, so 2 here is success and not an error.
    EXPECT_EQ(call(cellSailPlayerSetRepeatMode, PLAYER, 2), 2u);
    // Players are matched by exact start address; one a few bytes further on is unknown.
    EXPECT_EQ(call(cellSailPlayerSetRepeatMode, PLAYER + 4, 2), ARG);
    // The answer is the return value itself, 0 or 1, while GetState writes to memory.
    EXPECT_EQ(call(cellSailPlayerIsPaused, PLAYER), 0u);
    ASSERT_EQ(call(cellSailPlayerPause, PLAYER), 0u);
    EXPECT_EQ(call(cellSailPlayerIsPaused, PLAYER), 1u);
    ASSERT_EQ(call(cellSailPlayerGetState, PLAYER, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 4u);
    ASSERT_EQ(call(cellSailPlayerDestroy, PLAYER), 0u);
    // After destruction the address is no longer a player, so a second release is refused too.
    EXPECT_EQ(call(cellSailPlayerGetState, PLAYER, OUT), ARG);
    EXPECT_EQ(call(cellSailPlayerFinalize, PLAYER), ARG);
}

TEST_F(Sail, CreationNeedsTheLibrary) {
    // Has to run before cellSailInit, which is what lifts this refusal.
    EXPECT_EQ(call(cellSailPlayerCreate, 0, 0, 1, 2, OUT), NOT_INIT);
    ASSERT_EQ(call(cellSailInit), 0u);
    EXPECT_EQ(call(cellSailInit), ALREADY);
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(call(cellSailPlayerCreate, 0, 0, 1, 2, OUT), 0u);
        // Handles are slot numbers, given out in order from 0.
        EXPECT_EQ(kt::peek32(OUT), i);
    }
    EXPECT_EQ(call(cellSailPlayerCreate, 0, 0, 1, 2, OUT), FULL);
}

TEST_F(Sail, AllocatorTakesTheTwoFunctionWords) {
    kt::poke32(FUNCS, 0x11112222);
    kt::poke32(FUNCS + 4, 0x33334444);
    ASSERT_EQ(call(cellSailMemAllocatorInitialize, ALLOC, FUNCS), 0u);
    EXPECT_EQ(kt::peek32(ALLOC), 0x11112222u);
    EXPECT_EQ(kt::peek32(ALLOC + 4), 0x33334444u);
    EXPECT_EQ(call(cellSailMemAllocatorInitialize, 0, FUNCS), ARG);
}

TEST_F(Sail, BootSendsItsThreeEvents) {
    lv2_install_core_hooks();
    kt::GuestCallback cb;
    ASSERT_EQ(init_player(PLAYER, cb.opd()), 0u);
    ASSERT_EQ(call(cellSailPlayerBoot, PLAYER, 0x77), 0u);
    ASSERT_EQ(cb.calls.size(), 3u);
    // The second value packs two 32-bit words: 3ull << 32 is 3 above 0, and the middle event has 2
    // above 1. Only that event carries 0x77, the argument given to the boot.
    const uint64_t k_expected[3][4] = {{0xA5, 3ull << 32, 1, 0}, {0xA5, 2ull << 32 | 1, 0, 0x77}, {0xA5, 3ull << 32, 2, 0}};
    for (int i = 0; i < 3; i++)
        for (int a = 0; a < 4; a++) EXPECT_EQ(cb.calls[i][a], k_expected[i][a]) << i << "," << a;
    ASSERT_EQ(call(cellSailPlayerGetState, PLAYER, OUT), 0u);
    // A booted player is in state 3; pausing one gives 4, as the state test shows.
    EXPECT_EQ(kt::peek32(OUT), 3u);
}

// A callback that finalises its player ends the boot's events.
TEST_F(Sail, BootStopsWhenTheCallbackFinalises) {
    lv2_install_core_hooks();
    kt::GuestCallback cb;
    // The player is gone when the first event returns, so the boot must check it again before
    // sending another. The boot itself still reports success.
    cb.on_call = [](const kt::GuestCallback::args&) { return call(cellSailPlayerFinalize, PLAYER); };
    ASSERT_EQ(init_player(PLAYER, cb.opd()), 0u);
    ASSERT_EQ(call(cellSailPlayerBoot, PLAYER, 0x77), 0u);
    EXPECT_EQ(cb.calls.size(), 1u);
}

TEST_F(Sail, NoSailRefusesEveryPlayer) {
    kt::set_switch("PS3_NO_SAIL", "");
    kt::StdCapture out(1);
    // The code is the same as for a null address, so the printed line is what identifies the
    // reason.
    EXPECT_EQ(init_player(PLAYER), ARG);
    EXPECT_NE(out.take().find("[cellSail] PS3_NO_SAIL -- reporting player creation failure\n"), std::string::npos);
}

}  // namespace
