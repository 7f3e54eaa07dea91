// cellDaisy: pipe shapes, full and empty pipes, the 32 pipe slots, bad pipe
// objects, and pushes, pops and destroys racing on one pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_registry.h"

// Exercises the pipe calls through their eight-argument entry points and checks return codes,
// guest memory and what racing threads leave behind. A pipe takes two calls: the attribute
// initialiser checks a shape and stores it at ATTR, then the creation writes a slot number into a
// guest word, the pipe object. Pushes, pops, counts and destroys take the address of that word and
// find the slot through it. Slots outlive a test, so the fixture destroys what is left and the
// next test finds all 32 free.
uint64_t cellDaisyPipeAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellDaisyCreatePipe(PS3_HLE_PARAMS);
uint64_t cellDaisyDestroyPipe(PS3_HLE_PARAMS);
uint64_t cellDaisyPipePush(PS3_HLE_PARAMS);
uint64_t cellDaisyPipeTryPush(PS3_HLE_PARAMS);
uint64_t cellDaisyPipePop(PS3_HLE_PARAMS);
uint64_t cellDaisyPipeTryPop(PS3_HLE_PARAMS);
uint64_t cellDaisyPipeGetCount(PS3_HLE_PARAMS);
uint64_t cellDaisyPipeGetFreeCount(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t ATTR = 0x0A400000, PIPES = 0x0A400100, OUT = 0x0A400400, IO = 0x0A401000;
constexpr uint32_t INVAL = 0x80410B03, NO_PIPE = 0x80410B04, FULL = 0x80410B05, EMPTY = 0x80410B06;

// Arguments a test leaves out arrive as 0, so a pointer not given reaches the call as a null guest
// address.
uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

class CellDaisy : public kt::GuestMemoryTest {
protected:
    // Destroys the pipes the test left (a word naming none is refused).
    void TearDown() override {
        // DestroyPipe logs to descriptor 2, which would otherwise print a line for each pipe
        // cleaned up.
        kt::StdCapture quiet(2);
        // The bound is inclusive because one test puts a 33rd pipe object at PIPES + 4 * 32.
        for (uint32_t n = 0; n <= 32; n++) call(cellDaisyDestroyPipe, PIPES + 4 * n);
    }
    // A pipe object at PIPES + 4 * n of the given shape.
    static uint32_t make(uint32_t n, uint32_t entry, uint32_t depth) {
        // EXPECT and not ASSERT, since gtest's ASSERT needs a function returning void. After a
        // failure the address still comes back and the test goes on.
        EXPECT_EQ(call(cellDaisyPipeAttributeInitialize, ATTR, 0, entry, depth), 0u);
        EXPECT_EQ(call(cellDaisyCreatePipe, 0, PIPES + 4 * n, ATTR), 0u);
        return PIPES + 4 * n;
    }
};

TEST_F(CellDaisy, DepthOnePipeTakesOneEntryAndGivesItBack) {
    uint32_t pipe = make(0, 16, 1);
    kt::poke_bytes(IO, "entry-of-16bytes", 16);
    EXPECT_EQ(call(cellDaisyPipePush, pipe, IO), 0u);
    // The one place is taken, so a second entry gets FULL. The Pop below empties the pipe again,
    // which is why TryPop then answers EMPTY.
    EXPECT_EQ(call(cellDaisyPipeTryPush, pipe, IO), FULL);
    EXPECT_EQ(call(cellDaisyPipePop, pipe, IO + 0x100), 0u);
    EXPECT_EQ(kt::peek_bytes(IO + 0x100, 16), "entry-of-16bytes");
    EXPECT_EQ(call(cellDaisyPipeTryPop, pipe, IO + 0x100), EMPTY);
}

TEST_F(CellDaisy, CountsOfANewPipeAndAfterPushes) {
    uint32_t pipe = make(0, 4, 8);
    EXPECT_EQ(call(cellDaisyPipeGetFreeCount, pipe, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 8u);
    // The same entry goes in three times, so of 8 places 3 count as used and 5 as free.
    for (int i = 0; i < 3; i++) ASSERT_EQ(call(cellDaisyPipePush, pipe, IO), 0u);
    EXPECT_EQ(call(cellDaisyPipeGetCount, pipe, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 3u);
    EXPECT_EQ(call(cellDaisyPipeGetFreeCount, pipe, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 5u);
    EXPECT_EQ(call(cellDaisyPipeGetCount, pipe, 0), INVAL);
}

TEST_F(CellDaisy, ShapesOutsideTheLimitsAreRefused) {
    struct Case {
        uint32_t entry, depth, want;
    } cases[] = {
        {16, 256, 0}, {16, 257, INVAL}, {16, 0, INVAL}, {0, 4, INVAL},
        // Their product wraps to 0 in 32 bits.
        {0x01000000, 256, INVAL}, {0x00100000, 256, 0}, {0x00100001, 256, INVAL},
    };
    // Depth 256 is accepted and 257 is not. The size is bounded too: 0x00100000 x 256 is
    // 0x10000000 bytes and passes, while one more byte per entry gives 0x10000100 and is refused.
    for (const Case& c : cases)
        EXPECT_EQ(call(cellDaisyPipeAttributeInitialize, ATTR, 0, c.entry, c.depth), c.want)
            << c.entry << " x " << c.depth;
    EXPECT_EQ(call(cellDaisyPipeAttributeInitialize, 0, 0, 16, 4), INVAL);
    // An attribute changed after its initialiser is checked again.
    ASSERT_EQ(call(cellDaisyPipeAttributeInitialize, ATTR, 0, 16, 4), 0u);
    uint32_t words[3] = {0, 0x01000000, 256};
    kt::poke_bytes(ATTR, words, sizeof words);
    EXPECT_EQ(call(cellDaisyCreatePipe, 0, PIPES, ATTR), INVAL);
    words[1] = 16;
    words[2] = 0;
    kt::poke_bytes(ATTR, words, sizeof words);
    EXPECT_EQ(call(cellDaisyCreatePipe, 0, PIPES, ATTR), INVAL);
    EXPECT_EQ(call(cellDaisyCreatePipe, 0, PIPES, 0), INVAL);
}

TEST_F(CellDaisy, ThirtyThirdPipeIsRefusedUntilOneIsDestroyed) {
    for (uint32_t n = 0; n < 32; n++) {
        make(n, 8, 2);
        // Slots are handed out from the lowest number up, so pipe object n holds n.
        EXPECT_EQ(kt::peek32(PIPES + 4 * n), n);
    }
    // make() expects success, so the creation that must be refused is written out here.
    ASSERT_EQ(call(cellDaisyPipeAttributeInitialize, ATTR, 0, 8, 2), 0u);
    EXPECT_EQ(call(cellDaisyCreatePipe, 0, PIPES + 4 * 32, ATTR), NO_PIPE);
    kt::StdCapture err(2);
    EXPECT_EQ(call(cellDaisyDestroyPipe, PIPES + 4 * 7), 0u);
    EXPECT_NE(err.take().find("[cellDaisy] DestroyPipe(7)\n"), std::string::npos);
    // Slot 7 is the one free slot, so the new object must hold 7. Word 7 still holds 7 as well; in
    // TearDown the first of the two destroys the pipe and the other is refused.
    EXPECT_EQ(call(cellDaisyCreatePipe, 0, PIPES + 4 * 32, ATTR), 0u);
    EXPECT_EQ(kt::peek32(PIPES + 4 * 32), 7u);
}

TEST_F(CellDaisy, BadPipeObjectsAreRefusedByEveryOperation) {
    uint32_t pipe = make(0, 8, 2);
    ASSERT_EQ(call(cellDaisyDestroyPipe, pipe), 0u);  // names a destroyed pipe now
    // 32 is the first number past the last slot, 31.
    kt::poke32(PIPES + 4, 32);
    // In order: a word naming a destroyed pipe, a word with a number out of range, a null address,
    // and an address outside guest memory.
    const uint32_t bad[] = {pipe, PIPES + 4, 0, 0xF0000000};
    for (uint32_t obj : bad) {
        EXPECT_EQ(call(cellDaisyPipePush, obj, IO), INVAL) << obj;
        EXPECT_EQ(call(cellDaisyPipeTryPush, obj, IO), INVAL) << obj;
        EXPECT_EQ(call(cellDaisyPipePop, obj, IO), INVAL) << obj;
        EXPECT_EQ(call(cellDaisyPipeTryPop, obj, IO), INVAL) << obj;
        EXPECT_EQ(call(cellDaisyPipeGetCount, obj, OUT), INVAL) << obj;
        EXPECT_EQ(call(cellDaisyPipeGetFreeCount, obj, OUT), INVAL) << obj;
        EXPECT_EQ(call(cellDaisyDestroyPipe, obj), INVAL) << obj;
    }
    // With a live pipe, the INVAL results below can come only from the entry's address. An 8-byte
    // entry at 0xDFFFFFFC would end at 0xE0000004, four bytes past the end.
    uint32_t live = make(2, 8, 2);
    EXPECT_EQ(call(cellDaisyPipePush, live, 0), INVAL);
    EXPECT_EQ(call(cellDaisyPipePush, live, 0xDFFFFFFC), INVAL);  // the entry runs out of guest memory
}

// Entries stay whole and in order while pushes and pops race, and a destroy
// in the middle of them frees nothing in use (run under the sanitizers).
TEST_F(CellDaisy, PushPopAndDestroyRacingAreClean) {
    uint32_t pipe = make(0, 64, 16);
    constexpr int k_items = 20000;
    std::atomic<int> pushed{0}, popped{0}, torn{0};
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        uint8_t e[64];
        // i moves on only after a push succeeds, so a full pipe makes the loop retry the same item
        // and no number is skipped.
        for (int i = 0; i < k_items && !stop;) {
            memset(e, (uint8_t)i, sizeof e);
            kt::poke_bytes(IO + 0x1000, e, 64);
            uint64_t rc = call(cellDaisyPipeTryPush, pipe, IO + 0x1000);
            if (rc == 0) pushed++, i++;
            else if (rc == INVAL) break;
        }
    });
    std::thread consumer([&] {
        // Wraps at 256 just as the producer's fill byte does: item 256 is filled with 0 and
        // expected as 0. One lost, repeated or reordered entry therefore shows up as a mismatch.
        uint8_t expect = 0;
        // Entries still queued at the destroy cannot be popped any more, so popped may stay below
        // pushed. The INVAL check is what ends the loop then.
        while (!stop || popped < pushed) {
            uint64_t rc = call(cellDaisyPipeTryPop, pipe, IO + 0x2000);
            if (rc == INVAL) break;
            if (rc) continue;
            std::string e = kt::peek_bytes(IO + 0x2000, 64);
            if (e != std::string(64, (char)expect)) torn++;
            expect++;
            popped++;
        }
    });
    std::thread counter([&] {
        while (!stop) {
            uint64_t rc = call(cellDaisyPipeGetCount, pipe, OUT + 0x10);
            // A count above the depth of 16 is recorded as torn too, so one total covers both
            // kinds of damage.
            if (rc == 0 && kt::peek32(OUT + 0x10) > 16) torn++;
            if (rc == INVAL) break;
        }
    });
    while (popped < k_items / 2) std::this_thread::yield();
    // Comes after at least 10000 pops and before stop is set, so the other threads can be inside a
    // call on the pipe when it goes away. They leave on INVAL or on stop.
    EXPECT_EQ(call(cellDaisyDestroyPipe, pipe), 0u);
    stop = true;
    producer.join();
    consumer.join();
    counter.join();
    EXPECT_EQ(torn.load(), 0);
    // No pipe was created since, so the slot is still empty and its old object must be refused.
    EXPECT_EQ(call(cellDaisyPipeTryPop, pipe, IO), INVAL);
}

}  // namespace
