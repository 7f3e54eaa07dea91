// The mixing thread's pacing and regimes on a virtual clock: the backlog
// throttle, host stalls, mute, and the two-second report.
#include <gtest/gtest.h>

#include "audio_kit.h"
#include "fresh_process.h"

using namespace audio_kit;

namespace {

// One started stereo port of 32 blocks of 0.5 and one notify queue.
class Pacing : public AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        port_ = open_port(2, 32);
        for (uint32_t b = 0; b < 32; b++) fill_block(port_, 2, b, 0.5f);
        ASSERT_EQ(call(cellAudioCreateNotifyEventQueue, OUT, OUT2), 0u);
        queue_ = kt::peek32(OUT);
        ASSERT_EQ(call(cellAudioPortStart, port_), 0u);
    }
    void TearDown() override {
        cellAudioHostStallEnd(0);
        AudioTest::TearDown();
        if (queue_) destroy_queues({queue_});
    }
    uint64_t index() { return kt::peek64(read_index_ea(port_)); }
    size_t events() { return take_events(queue_).size(); }
    bool silent(size_t i) {
        for (float v : block(i))
            if (v != 0.0f) return false;
        return true;
    }
    uint64_t last_gap() {
        std::lock_guard<std::mutex> l(rec().m);
        const std::vector<uint64_t>& d = rec().deadlines;
        return d[d.size() - 1] - d[d.size() - 2];
    }
    uint32_t port_ = 0, queue_ = 0;
};

TEST_F(Pacing, ABacklogAboveTheBoundDelaysTheNextBlockByTwoPeriods) {
    run_blocks(1);
    EXPECT_EQ(last_gap(), PERIOD_NS);
    set_backlog_frames(3000);
    run_blocks(1);
    EXPECT_EQ(last_gap(), 2 * PERIOD_NS);
    set_backlog_frames(2560);
    run_blocks(1);
    EXPECT_EQ(last_gap(), PERIOD_NS);
}

TEST_F(Pacing, AHostStallSilencesAndFreezesThePortsUntilItEnds) {
    const uint64_t start = cellAudioHostStallBegin();
    // Blocks within 1/30 s of the start mix as usual: 0 to 32 ms.
    run_blocks(7);
    EXPECT_EQ(index(), 7u);
    EXPECT_EQ(events(), 7u);
    const size_t before = block_count();
    run_blocks(3);
    EXPECT_EQ(index(), 7u);
    EXPECT_EQ(events(), 0u);
    // The first held block fades the last sound out, the others are silent.
    EXPECT_FLOAT_EQ(block(before)[0], 0.5f * 63 / 64);
    EXPECT_EQ(block(before)[128], 0.0f);
    EXPECT_TRUE(silent(before + 1));
    EXPECT_EQ(cellAudioHostStallEnd(start), start);
    run_blocks(1);
    EXPECT_EQ(index(), 8u);
    EXPECT_EQ(events(), 1u);
    EXPECT_FALSE(silent(block_count() - 1));
}

TEST_F(Pacing, AStallThatNeverEndsStopsHoldingAfterTenSeconds) {
    cellAudioHostStallBegin();
    run_blocks(9);
    EXPECT_EQ(index(), 7u);
    events();
    rec().now += 10000000000ull;
    const uint64_t resumed = rec().now;
    // Far behind its deadline, the mixer does not catch up: it mixes at once
    // and paces from the present.
    run_blocks(1);
    EXPECT_EQ(index(), 9u);
    EXPECT_EQ(events(), 2u);
    std::lock_guard<std::mutex> l(rec().m);
    EXPECT_EQ(rec().deadlines.back(), resumed + PERIOD_NS);
}

TEST_F(Pacing, MuteSendsSilenceWhileTheGameClockGoesOn) {
    telvoro_ios_set_mute(1);
    EXPECT_EQ(telvoro_ios_is_muted(), 1);
    run_blocks(2);
    EXPECT_TRUE(silent(block_count() - 1));
    EXPECT_TRUE(silent(block_count() - 2));
    EXPECT_EQ(index(), 2u);
    EXPECT_EQ(events(), 2u);
    telvoro_ios_set_mute(0);
    run_blocks(1);
    EXPECT_FALSE(silent(block_count() - 1));
}

class PacingMutedAtStart : public Pacing {
protected:
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_MUTE");
        kt::set_switch("PS3_MUTE", "1");
        Pacing::SetUp();
    }
};

TEST_F(PacingMutedAtStart, TheSwitchMutesTheFirstSubmission) {
    EXPECT_TRUE(silent(0));
    run_blocks(1);
    EXPECT_TRUE(silent(1));
    EXPECT_EQ(index(), 1u);
    EXPECT_EQ(telvoro_ios_is_muted(), 1);
    telvoro_ios_set_mute(0);
    run_blocks(1);
    EXPECT_FALSE(silent(2));
}

TEST_F(Pacing, EveryTwoSecondsTheQueueIsReported) {
    kt::StdCapture err(2);
    set_backlog_frames(3000);
    // The window opened with the silent block of initialisation, before the
    // backlog; at two periods a block its 2 s are up at the 189th.
    run_blocks(188);
    EXPECT_EQ(err.peek().find("[AV]"), std::string::npos);
    run_blocks(1);
    const std::string text = err.take();
    EXPECT_NE(text.find("[AV] queue_ms=0.0..62.5 held_ms=0.0 throttle_blocks=189\n"), std::string::npos) << text;
}

}  // namespace
