// The page check and the stale test against guest write stamps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../hle/gcm_fifo_kit.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/rsx/rsx_draw_coherence.h"
#include "waits.h"

namespace {

class Coherence : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        local_ = cellGcmResolveLocated(1, 0);
    }
    uint32_t local_ = 0;
};

TEST_F(Coherence, OnlyLinesInsideTheRangeCountOnItsEdgeLocalPages) {
    const uint32_t off = 0x500000 + 0x100; // a range from line 2 of a page ...
    const uint64_t len = 0x2000;           // ... to line 1 of the page two on
    const uint64_t gen = vm_stamp_take();
    struct Case {
        uint32_t store; // local offset stamped after the generation was taken
        int dirty;
    } cases[] = {
        {0x500000 + 0x80, 0},   // first page, a line before the range
        {0x502000 + 0x180, 0},  // last page, a line after the range
        {0x502000 + 0x0C0, 1},  // last page, a line inside
        {0x500000 + 0x100, 1},  // first byte
        {0x501800, 1},          // the middle page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        const uint64_t g = vm_stamp_take();
        ps3_guest_stamp(local_ + c.store, 4);
        EXPECT_EQ(c.dirty, eng_pages_dirty(0, off, len, g));
    }
    EXPECT_EQ(1, eng_pages_dirty(0, off, len, gen)) << "older generations see every store";
}

TEST_F(Coherence, GenerationZeroAndAWrappingRangeAreDirty) {
    const uint64_t g = vm_stamp_take();
    EXPECT_EQ(0, eng_pages_dirty(0, 0x600000, 0x1000, g));
    EXPECT_EQ(1, eng_pages_dirty(0, 0x600000, 0x1000, 0));
    EXPECT_EQ(1, eng_pages_dirty(0, 0x600000, 0x100000000ull, g)) << "wraps past 2^32";
    EXPECT_EQ(1, eng_pages_dirty(0, 0x20000000, 0x10, g)) << "does not resolve";
}

TEST_F(Coherence, TheStaleTestCoversTheFootprint) {
    const uint64_t g = vm_stamp_take();
    EXPECT_EQ(0, eng_target_stale(0, 0x700000, 0x1000, 256, 4, g));
    EXPECT_EQ(0, eng_target_stale(0, 0x700000, 0x1000, 256, 0, g)) << "no rows";
    EXPECT_EQ(0, eng_target_stale(0, 0x700000, 0x1000, 256, 4, 0)) << "no generation";
    ps3_guest_stamp(local_ + 0x703000 + 0x200, 4); // row 3, beyond its 256 bytes
    EXPECT_EQ(0, eng_target_stale(0, 0x700000, 0x1000, 256, 4, g));
    kt::StdCapture err(2);
    ps3_guest_stamp(local_ + 0x703000 + 0x80, 4); // row 3, inside
    EXPECT_EQ(1, eng_target_stale(0, 0x700000, 0x1000, 256, 4, g));
    EXPECT_EQ("[RSX alias] guest newer 0:00700000 pitch=4096 row=256 h=4\n", err.take());
}

TEST_F(Coherence, ChecksWhileAnotherThreadRaisesStamps) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        uint32_t i = 0;
        while (!stop.load()) ps3_guest_stamp(local_ + 0x800000 + (i++ % 64) * 0x80, 4);
    });
    const uint64_t g = vm_stamp_take();
    EXPECT_TRUE(kt::eventually([&] { return eng_pages_dirty(0, 0x800000, 0x2000, g) == 1; }));
    for (int i = 0; i < 1000; ++i) (void)eng_target_stale(0, 0x800000, 0x100, 0x80, 32, g);
    stop = true;
    writer.join();
}

} // namespace
