// cellAudio's ports and notify slots: the checks of open, the guest layout
// of rings and read indexes, block tags and time stamps after the mixer has
// consumed blocks, notify keys, and a library switched off.
#include <gtest/gtest.h>

#include <thread>

#include "audio_kit.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/host_clock.h"
#include "waits.h"

using namespace audio_kit;

namespace {

constexpr uint32_t BAD_EA = 0xF0000000u;  // beyond guest memory

using CellAudio = AudioTest;

// The refused requests come first and must not use up a port: the first success still gets number
// 0, and the eight successes run to 7. The last request is well formed and fails just because all
// eight ports are taken.
TEST_F(CellAudio, OpenTakesTwoOrEightChannelsOfEightSixteenOrThirtyTwoBlocks) {
    struct { uint64_t channels, blocks; uint32_t rc; } cases[] = {
        {6, 8, CELL_AUDIO_ERROR_PARAM}, {2, 4, CELL_AUDIO_ERROR_PARAM}, {1, 8, CELL_AUDIO_ERROR_PARAM},
        {8, 64, CELL_AUDIO_ERROR_PARAM}, {2, 8, 0}, {8, 16, 0}, {2, 32, 0}, {8, 8, 0},
        {2, 16, 0}, {8, 32, 0}, {2, 8, 0}, {2, 8, 0}, {2, 8, CELL_AUDIO_ERROR_PORT_FULL},
    };
    uint32_t next = 0;
    for (const auto& c : cases) {
        kt::poke64(PARAM, c.channels);
        kt::poke64(PARAM + 8, c.blocks);
        // A marker that is no port number, so the check below passes only if the call wrote its
        // result.
        kt::poke32(OUT, 0xEEEEEEEE);
        EXPECT_EQ(call(cellAudioPortOpen, PARAM, OUT), c.rc) << c.channels << "x" << c.blocks;
        if (c.rc == 0) {
            EXPECT_EQ(kt::peek32(OUT), next++);
        }
    }
    EXPECT_EQ(next, 8u);
    EXPECT_EQ(call(cellAudioPortClose, 5), 0u);
    EXPECT_EQ(open_port(2, 8), 5u);  // the lowest free port again
}

// Three opens make port 3 the next one free. Its read index and the last word of its ring are
// dirtied beforehand, so the zeros found later must come from the open itself.
TEST_F(CellAudio, RingAndReadIndexLieAtTheirFixedAddresses) {
    for (int i = 0; i < 3; i++) open_port(2, 8);
    kt::poke64(read_index_ea(3), 0xDEAD);
    kt::poke32(ring(3) + 0x3FFFC, 0xFFFFFFFF);  // last word of a 256 KiB ring
    ASSERT_EQ(open_port(8, 32), 3u);
    const uint32_t cfg = 0x0A600200;
    // The record holds the read index's address at +0, the state at +4, channels at +8, blocks at
    // +16, the ring's size in bytes at +24 and the ring's address at +28. The size is 8 channels x
    // 32 blocks x 256 frames x 4 bytes = 262144.
    ASSERT_EQ(call(cellAudioGetPortConfig, 3, cfg), 0u);
    EXPECT_EQ(kt::peek32(cfg), 0x58700000u);
    EXPECT_EQ(kt::peek32(cfg + 4), 1u);  // open, not started
    EXPECT_EQ(kt::peek64(cfg + 8), 8u);
    EXPECT_EQ(kt::peek64(cfg + 16), 32u);
    EXPECT_EQ(kt::peek32(cfg + 24), 262144u);
    EXPECT_EQ(kt::peek32(cfg + 28), 0x58600000u);
    EXPECT_EQ(kt::peek64(0x58700000), 0u);
    EXPECT_EQ(kt::peek32(ring(3) + 0x3FFFC), 0u);  // the whole ring is cleared
    ASSERT_EQ(call(cellAudioPortStart, 3), 0u);
    ASSERT_EQ(call(cellAudioGetPortConfig, 3, cfg), 0u);
    EXPECT_EQ(kt::peek32(cfg + 4), 2u);
    ASSERT_EQ(call(cellAudioPortGetStatus, 3, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);
    // For a port that isn't open, the status query succeeds with state 0, whereas
    // cellAudioGetPortConfig answers an error.
    ASSERT_EQ(call(cellAudioPortGetStatus, 7, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
}

// Ten blocks through an 8-block ring leave the read index at 10 % 8 = 2. Tags count blocks from 0,
// so slot 2, next to be read, has tag 10, and slot 1, just consumed, has the tag of its next turn,
// seven blocks later: 17.
TEST_F(CellAudio, TagsAndTimestampsFollowTheBlocksConsumed) {
    const uint32_t p = open_port(2, 8);
    ASSERT_EQ(call(cellAudioPortStart, p), 0u);
    run_blocks(10);
    EXPECT_EQ(kt::peek64(read_index_ea(p)), 2u);
    ASSERT_EQ(call(cellAudioGetPortBlockTag, p, 1, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 17u);
    ASSERT_EQ(call(cellAudioGetPortBlockTag, p, 2, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 10u);
    EXPECT_EQ(call(cellAudioGetPortBlockTag, p, 8, OUT), CELL_AUDIO_ERROR_PARAM);

    // The virtual clock read 1 s at initialisation.
    ASSERT_EQ(call(cellAudioGetPortTimestamp, p, 3, OUT), 0u);
    // Times are in microseconds: three blocks of 256 frames at 48 kHz last 3 x 5333.3 = 16000. Tag
    // 10, the block about to be read, is the newest with a time; 11 is not found.
    EXPECT_EQ(kt::peek64(OUT), 1000000u + 16000u);
    ASSERT_EQ(call(cellAudioGetPortTimestamp, p, 10, OUT), 0u);
    EXPECT_EQ(call(cellAudioGetPortTimestamp, p, 11, OUT), CELL_AUDIO_ERROR_TAG_NOT_FOUND);

    // Stopped, the port is left alone.
    ASSERT_EQ(call(cellAudioPortStop, p), 0u);
    run_blocks(3);
    EXPECT_EQ(kt::peek64(read_index_ea(p)), 2u);
}

// Port 9 is outside the eight ports and port 4 is merely closed. Close answers "not open" for a
// number out of range, but the config query separates the two cases, with a parameter error for 9
// and "not open" for 4.
TEST_F(CellAudio, StartStopCloseAndConfigAnswerTheirCodes) {
    const uint32_t p = open_port(2, 8);
    EXPECT_EQ(call(cellAudioPortStop, p), CELL_AUDIO_ERROR_PORT_NOT_RUN);
    EXPECT_EQ(call(cellAudioPortStart, p), 0u);
    EXPECT_EQ(call(cellAudioPortStart, p), CELL_AUDIO_ERROR_PORT_ALREADY_RUN);
    EXPECT_EQ(call(cellAudioPortClose, 9), CELL_AUDIO_ERROR_PORT_NOT_OPEN);
    EXPECT_EQ(call(cellAudioPortStart, 4), CELL_AUDIO_ERROR_PORT_NOT_OPEN);
    EXPECT_EQ(call(cellAudioGetPortConfig, 9, OUT), CELL_AUDIO_ERROR_PARAM);
    EXPECT_EQ(call(cellAudioGetPortConfig, 4, OUT), CELL_AUDIO_ERROR_PORT_NOT_OPEN);
    EXPECT_EQ(call(cellAudioGetPortBlockTag, p, 0, 0), CELL_AUDIO_ERROR_PARAM);
    EXPECT_EQ(call(cellAudioPortClose, p), 0u);
    EXPECT_EQ(call(cellAudioPortClose, p), CELL_AUDIO_ERROR_PORT_NOT_OPEN);
}

TEST_F(CellAudio, AddressesOutsideGuestMemoryAreBadArguments) {
    const uint32_t p = open_port(2, 8);
    // The open record is valid, so in the first three calls a bad address is the one thing that
    // can be refused.
    kt::poke64(PARAM, 2);
    kt::poke64(PARAM + 8, 8);
    EXPECT_EQ(call(cellAudioPortOpen, BAD_EA, OUT), CELL_AUDIO_ERROR_PARAM);
    EXPECT_EQ(call(cellAudioPortOpen, PARAM, BAD_EA), CELL_AUDIO_ERROR_PARAM);
    // The record is 16 bytes long, so from 0xFFFFFFF8 its end wraps in 32 bits to 8; a check of
    // the wrapped end alone would accept it.
    EXPECT_EQ(call(cellAudioPortOpen, 0xFFFFFFF8u, OUT), CELL_AUDIO_ERROR_PARAM);  // record wraps
    EXPECT_EQ(call(cellAudioGetPortBlockTag, p, 0, BAD_EA), CELL_AUDIO_ERROR_PARAM);
    EXPECT_EQ(call(cellAudioGetPortTimestamp, p, 0, BAD_EA), CELL_AUDIO_ERROR_PARAM);
    EXPECT_EQ(call(cellAudioGetPortConfig, p, BAD_EA), CELL_AUDIO_ERROR_PARAM);
    EXPECT_EQ(call(cellAudioPortGetStatus, p, BAD_EA), CELL_AUDIO_ERROR_PARAM);
    EXPECT_EQ(call(cellAudioCreateNotifyEventQueue, BAD_EA, OUT2), CELL_AUDIO_ERROR_PARAM);
    EXPECT_EQ(call(cellAudioCreateNotifyEventQueue, OUT, BAD_EA), CELL_AUDIO_ERROR_PARAM);
}

// The key counter is the process's, never reset: keys count from the first.
TEST_F(CellAudio, NotifyQueuesGetOneEventPerBlockUnderFreshKeys) {
    ASSERT_EQ(call(cellAudioCreateNotifyEventQueue, OUT, OUT2), 0u);
    const uint32_t q1 = kt::peek32(OUT);
    const uint64_t k1 = kt::peek64(OUT2);
    // Tests run earlier in the same process may have taken keys, so the first is bounded from
    // below and later ones are checked relative to it.
    EXPECT_GE(k1, 0x8000000000000001ull);
    ASSERT_EQ(call(cellAudioCreateNotifyEventQueue, OUT, OUT2), 0u);
    const uint32_t q2 = kt::peek32(OUT);
    EXPECT_EQ(kt::peek64(OUT2), k1 + 1);
    EXPECT_NE(q1, q2);
    // Registering a key again succeeds without adding a second slot: q2 below gets three events
    // for three blocks, not six.
    EXPECT_EQ(call(cellAudioSetNotifyEventQueue, k1 + 1), 0u);  // already registered

    run_blocks(3);
    EXPECT_EQ(take_events(q1), std::vector<uint64_t>(3, k1));
    EXPECT_EQ(take_events(q2), std::vector<uint64_t>(3, k1 + 1));

    // Removing a key ends the events but leaves the queue alive, so q1 can still be drained and
    // must be destroyed at the end. The second removal finds no such key.
    EXPECT_EQ(call(cellAudioRemoveNotifyEventQueue, k1), 0u);
    EXPECT_EQ(call(cellAudioRemoveNotifyEventQueue, k1), CELL_AUDIO_ERROR_PARAM);
    run_blocks(2);
    EXPECT_TRUE(take_events(q1).empty());
    EXPECT_EQ(take_events(q2).size(), 2u);
    destroy_queues({q1, q2});
}

// The eight slots take k1 to k1 + 7 and the refused ninth request uses up k1 + 8. Once a slot has
// been freed, the next queue therefore gets k1 + 9.
TEST_F(CellAudio, ANinthSlotIsRefusedButStillUsesAKey) {
    std::vector<uint32_t> queues;
    uint64_t k1 = 0;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(call(cellAudioCreateNotifyEventQueue, OUT, OUT2), 0u);
        queues.push_back(kt::peek32(OUT));
        if (i == 0) k1 = kt::peek64(OUT2);
    }
    EXPECT_EQ(call(cellAudioCreateNotifyEventQueue, OUT, OUT2), CELL_AUDIO_ERROR_PARAM);
    EXPECT_EQ(call(cellAudioSetNotifyEventQueue, 0x1234), CELL_AUDIO_ERROR_PARAM);
    ASSERT_EQ(call(cellAudioRemoveNotifyEventQueue, k1 + 2), 0u);
    ASSERT_EQ(call(cellAudioCreateNotifyEventQueue, OUT, OUT2), 0u);
    // The queue of the removed slot is still in the list, so nine queues are destroyed in all.
    queues.push_back(kt::peek32(OUT));
    EXPECT_EQ(kt::peek64(OUT2), k1 + 9);
    destroy_queues(queues);
}

// Quit drops the ports with the library: a start on the old port answers "not initialised" and,
// after a second init, numbering begins again at 0.
TEST_F(CellAudio, InitTwiceIsRefusedAndQuitClosesEverything) {
    const uint32_t p = open_port(2, 8);
    EXPECT_EQ(call(cellAudioInit), CELL_AUDIO_ERROR_ALREADY_INIT);
    EXPECT_EQ(quit(), 0u);
    EXPECT_TRUE(rec().closed);
    EXPECT_EQ(quit(), CELL_AUDIO_ERROR_NOT_INIT);
    EXPECT_EQ(call(cellAudioPortStart, p), CELL_AUDIO_ERROR_NOT_INIT);
    {
        // The recorder is shared with the mixing thread, hence the lock. free_run goes back to
        // false before the second init so that the new mixer parks, as wait_parked expects.
        std::lock_guard<std::mutex> l(rec().m);
        rec().free_run = false;
    }
    ASSERT_EQ(call(cellAudioInit), 0u);  // afresh: port 0 is free again
    wait_parked();
    EXPECT_EQ(open_port(2, 8), 0u);
}

// Even the value "0" turns the library off. Init is then refused without opening the device, and
// the other calls behave as if it had never run.
TEST(CellAudioOff, NoAudioMakesEveryCallNotInitialised) {
    kt::guest_memory_init();
    reset_recorder();
    kt::set_switch("PS3_NO_AUDIO", "0");
    audio_output_install(&k_output);
    EXPECT_EQ(call(cellAudioInit), CELL_AUDIO_ERROR_NOT_INIT);
    EXPECT_FALSE(rec().opened);
    kt::poke64(PARAM, 2);
    kt::poke64(PARAM + 8, 8);
    const fn calls[] = {cellAudioPortOpen,        cellAudioPortClose,        cellAudioPortStart,
                        cellAudioPortStop,        cellAudioGetPortBlockTag,  cellAudioGetPortTimestamp,
                        cellAudioCreateNotifyEventQueue, cellAudioSetNotifyEventQueue,
                        cellAudioRemoveNotifyEventQueue, cellAudioGetPortConfig, cellAudioPortGetStatus,
                        hle_cellAudioQuit};
    // The arguments don't suit each call, for instance address 0 as the open record, so this also
    // shows that the initialised check comes before the argument checks. The open is repeated
    // below with a valid record.
    for (fn f : calls) EXPECT_EQ(f(0, OUT, OUT2, 0, 0, 0, 0, 0), CELL_AUDIO_ERROR_NOT_INIT);
    EXPECT_EQ(call(cellAudioPortOpen, PARAM, OUT), CELL_AUDIO_ERROR_NOT_INIT);
}

// An output with the host's clock and no device.
uint64_t host_now(void*) { return ps3_mono_ns(); }
void host_sleep_until(void*, uint64_t t) { ps3_sleep_until_ns(t); }
int no_device(void*) { return 0; }
// no_device answers 0, meaning there is nothing to play on, so the last three entries, which
// k_counting_host fills with its block, backlog and close functions, can stay null.
const audio_output k_silent_host = {nullptr, host_now, host_sleep_until, no_device, nullptr, nullptr, nullptr};

// An output with the host's clock and a device that counts blocks.
std::atomic<uint32_t> s_queued{0};
int counting_device(void*) { return 1; }
// Runs on the mixing thread while the test polls the count, which is why the counter is atomic.
void count_block(void*, const void*, uint32_t) { s_queued.fetch_add(1); }
uint32_t nothing_queued(void*) { return 0; }
void close_nothing(void*) {}
const audio_output k_counting_host = {nullptr,     host_now,     host_sleep_until, counting_device,
                                      count_block, nothing_queued, close_nothing};

// The shell flips the switch on its own thread while the mixer reads it
// once a block; under ThreadSanitizer a plain word here is a reported race.
TEST(CellAudioMute, TheSwitchMayBeFlippedWhileTheMixerRuns) {
    kt::guest_memory_init();
    audio_output_install(&k_counting_host);
    ASSERT_EQ(call(cellAudioInit), 0u);
    // Each poll flips the switch, 1, 0, 1 and so on, until six blocks have been queued. Muted
    // blocks count too, since mute sends silence instead of holding blocks back. The last value
    // passed must be the one read back.
    int on = 0;
    EXPECT_TRUE(kt::eventually([&] {
        telvoro_ios_set_mute(on ^= 1);
        return s_queued.load() >= 6;
    }));
    EXPECT_EQ(telvoro_ios_is_muted(), on);
    EXPECT_EQ(cellAudioQuit(), 0u);
}

// The flag releases both callers as close together as possible, and twenty rounds give the overlap
// many chances to occur. Each round starts with a fresh init, which itself fails if the previous
// shutdown was incomplete.
TEST(CellAudioQuit, OneOfTwoQuittersAtOnceShutsDown) {
    kt::guest_memory_init();
    audio_output_install(&k_silent_host);
    for (int round = 0; round < 20; round++) {
        ASSERT_EQ(call(cellAudioInit), 0u);
        std::atomic<int> go{0};
        uint32_t rc[2];
        std::thread t([&] {
            while (!go.load()) {
            }
            rc[1] = cellAudioQuit();  // the frame clock's shutdown
        });
        go.store(1);
        rc[0] = (uint32_t)call(hle_cellAudioQuit);  // the guest's
        // The join must come before the checks: it makes the other thread's write to rc[1] visible
        // here.
        t.join();
        EXPECT_EQ((rc[0] == 0) + (rc[1] == 0), 1) << "round " << round;
        // With one result 0, the OR equals the other result, so this pins the loser's code
        // whichever thread lost.
        EXPECT_EQ(rc[0] | rc[1], CELL_AUDIO_ERROR_NOT_INIT);
    }
}

}  // namespace
