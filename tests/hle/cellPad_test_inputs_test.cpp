// cellPad's test inputs on guest memory: the recording file and its replay
// on flips, the reader's rules, capture requests, the button script, the
// command file, forced sticks, the sweep and the automatic press. Each
// case sets its switches before the library first reads them, once per
// process (such a test runs alone); time and flips come from injected
// clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/input/cellPad.h"
#include "runtime/hle/input/pad_test_inputs.h"

// The tests call these entry points directly. Each takes eight arguments, so the calls below fill
// the unused ones with zeros.
uint64_t cellPadInit(PS3_HLE_PARAMS);
uint64_t cellPadEnd(PS3_HLE_PARAMS);
uint64_t cellPadGetData(PS3_HLE_PARAMS);
uint64_t cellPad_replay_cursor(PS3_HLE_PARAMS);
uint64_t cellPad_poll(PS3_HLE_PARAMS);

namespace {

// Guest address of the record cellPadGetData fills. word() reads it from byte 4 on.
constexpr uint32_t k_data = 0x01000000;

// Milliseconds. Tests compare offsets from the first read, so the starting 1000 only has to stay
// below whatever is set later.
std::atomic<uint64_t> s_now{1000};
uint64_t test_now(void*) { return s_now.load(); }
const pad_clock k_clock = {nullptr, test_now};

// Nothing resets this between tests. The cases that count flips rely on a fresh process to start
// at 0.
std::atomic<uint32_t> s_flips{0};
uint32_t test_flips(void*) { return s_flips.load(); }
const pad_test_flips k_flips = {nullptr, test_flips};

// Port 1 has a centred controller, so the every-port inputs can be seen.
int one_controller(void*, uint32_t port, uint16_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*) {
    // The output pointers are left untouched, so any stick or button value a test sees on port 1
    // comes from the library's own defaults or from a forced input.
    return port == 1;
}
void no_start(void*) {}
const pad_controller_source k_source = {nullptr, one_controller, no_start};

// A file that cannot be opened gives an empty string, the same as an empty file. Tests that care
// whether a file exists open a stream and check good() instead.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// pad read. An existing file is replaced.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Common ground for the cases: SetUp puts the clocks and controller in place but does not start
// the library. Each test sets its switches, calls init() and then drives everything through get(),
// because the inputs are opened, parsed and advanced by reads.
class PadTestInputs : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        cellPad_set_clock(&k_clock);
        cellPad_install_controllers(&k_source);
        pad_test_set_flips(&k_flips);
    }
    void TearDown() override {
        // Ends the library while the injected clock, flips and controller are still installed,
        // then removes them in the reverse order of SetUp.
        kt::StdCapture quiet(1);
        cellPadEnd(0, 0, 0, 0, 0, 0, 0, 0);
        pad_test_set_flips(nullptr);
        cellPad_install_controllers(nullptr);
        cellPad_set_clock(nullptr);
    }
    // A failed ASSERT leaves only this helper, not the test that called it. The same holds for
    // get().
    void init() { ASSERT_EQ(cellPadInit(2, 0, 0, 0, 0, 0, 0, 0), 0u); }
    // One read of a port; the words land in guest memory.
    void get(uint32_t port = 0) { ASSERT_EQ(cellPadGetData(port, k_data, 0, 0, 0, 0, 0, 0), 0u); }
    // Sixteen-bit words starting 4 bytes into the record: 2 and 3 hold the buttons, 4 and 5 the
    // right stick's x and y, 6 and 7 the left stick's.
    uint16_t word(int i) { return kt::peek16(k_data + 4 + i * 2); }
    // Joins the two button words into the mask form the inputs use: word 2 is the low byte, word 3
    // the high one. With word 2 = 0 and word 3 = 0x40 the result is 0x4000.
    uint16_t mask() { return (uint16_t)(word(2) | word(3) << 8); }
    // Index of the sample being played. The cast turns an all-ones answer into -1, which stands
    // for no replay: not loaded yet, failed to load, or finished.
    int32_t cursor() { return (int32_t)cellPad_replay_cursor(0, 0, 0, 0, 0, 0, 0, 0); }
    std::string path(const char* name) { return dir.path() + "/" + name; }
    kt::TempDir dir;
};

// The two lines the recorder puts first. Replay tests feed them back to show that a recording can
// be replayed as written. Masks in the rows are decimal, so 16384 is 0x4000.
const char* k_header = "# kestrune pad recording v1\n# t_ms flips mask lx ly rx ry\n";

TEST_F(PadTestInputs, IdleRecordingWritesALineEvery250ms) {
    KT_NEEDS_FRESH_PROCESS("PAD_RECORD");
    const std::string rec = path("rec.txt");
    kt::set_switch("PAD_RECORD", rec.c_str());
    init();
    // Opened after init, so the announcement checked below has to come from a read.
    kt::StdCapture out(1);
    // One read and one flip every 10 ms for a second.
    for (int ms = 0; ms <= 1000; ms += 10) {
        // Times in the file count from the first read: clock 1250 is written as 250, with flip 250
        // / 10 = 25. Of the 101 reads only five give a line, the first one and then one each time
        // 250 ms have passed.
        s_now = 1000 + ms;
        s_flips = ms / 10;
        get();
    }
    EXPECT_NE(out.take().find("[cellPad] PAD_RECORD -> " + rec + "\n"), std::string::npos);
    EXPECT_EQ(read_file(rec), std::string(k_header) +
                                  "0 0 0 128 128 128 128\n"
                                  "250 25 0 128 128 128 128\n"
                                  "500 50 0 128 128 128 128\n"
                                  "750 75 0 128 128 128 128\n"
                                  "1000 100 0 128 128 128 128\n");
}

TEST_F(PadTestInputs, RecordingWritesEveryChange) {
    KT_NEEDS_FRESH_PROCESS("PAD_RECORD");
    const std::string rec = path("rec.txt");
    kt::set_switch("PAD_RECORD", rec.c_str());
    init();
    get();
    s_now += 10;
    // Both changes fall between two reads and so share one line: t = 10, mask 0x4000 as 16384,
    // left x 0 and right y 255. The flip column stays 0 because only the clock moved.
    telvoro_ios_touch_button(0x4000, 1);
    telvoro_ios_touch_set_sticks(0, 128, 128, 255);
    get();
    s_now += 10;
    get();  // unchanged and within 250 ms: no line
    EXPECT_EQ(read_file(rec), std::string(k_header) + "0 0 0 128 128 128 128\n10 0 16384 0 128 128 255\n");
}

TEST_F(PadTestInputs, ReplayWithoutClockSwitchRunsOnFlipsToTheEnd) {
    KT_NEEDS_FRESH_PROCESS("PAD_REPLAY and PAD_CLOCK");
    const std::string rep = path("idle.txt");
    // The same rows the idle recording test expects from the recorder, one sample every 25 flips.
    write_file(rep, std::string(k_header) +
                        "0 0 0 128 128 128 128\n250 25 0 128 128 128 128\n500 50 0 128 128 128 128\n"
                        "750 75 0 128 128 128 128\n1000 100 0 128 128 128 128\n");
    kt::set_switch("PAD_REPLAY", rep.c_str());
    // With the clock switch unset, the log line checked below must still name flips as the clock.
    kt::set_switch("PAD_CLOCK", nullptr);
    init();
    kt::StdCapture out(1);
    EXPECT_EQ(cursor(), -1);  // not loaded before the first read
    get();
    EXPECT_EQ(cursor(), 0);
    // Wall time alone moves nothing on the flips clock.
    s_now += 100000;
    get();
    EXPECT_EQ(cursor(), 0);
    std::vector<int32_t> at;
    // Samples fall due at flips 25, 50, 75 and 100, so the cursor is 3 at flip 99 and 4 at flip
    // 100. The last sample is held through flip 130, and flip 131, more than 30 past it, ends the
    // replay.
    for (uint32_t f = 1; f <= 131; f++) {
        s_flips = f;
        get();
        if (f == 25 || f == 99 || f == 100 || f == 130) at.push_back(cursor());
    }
    EXPECT_EQ(at, (std::vector<int32_t>{1, 3, 4, 4}));
    const std::string text = out.take();
    EXPECT_NE(text.find("[cellPad] PAD_REPLAY: 5 sample(s) from " + rep + " (clock=flips)\n"), std::string::npos);
    EXPECT_NE(text.find("[cellPad] PAD_REPLAY done: 5 sample(s) played, host pad takes over\n"), std::string::npos);
    EXPECT_EQ(cursor(), -1);
}

TEST_F(PadTestInputs, ReplayStepsOneSampleAtATimeWhenPollingIsSlow) {
    KT_NEEDS_FRESH_PROCESS("PAD_REPLAY");
    const std::string rep = path("cross.txt");
    // No header is needed, and text after the seventh field does not spoil a sample.
    write_file(rep, "0 0 0 128 128 128 128\n100 6 16384 128 128 128 128\n200 7 8 1 2 3 4 trailing text\n");
    kt::set_switch("PAD_REPLAY", rep.c_str());
    init();
    telvoro_ios_touch_button(0x0001, 1);  // replaced by the sample
    get();
    EXPECT_EQ(mask(), 0);
    // Flip 10 is past both 6 and 7, yet a read advances by one sample only. The short press in
    // sample 1 is therefore seen by one read instead of being jumped over.
    s_flips = 10;  // both later samples are due
    get();
    EXPECT_EQ(cursor(), 1);
    EXPECT_EQ(word(3), 0x40);
    EXPECT_EQ(word(2), 0);
    get();
    EXPECT_EQ(cursor(), 2);
    EXPECT_EQ(mask(), 0x0008);
    EXPECT_EQ(word(6), 1);  // lx
    EXPECT_EQ(word(7), 2);  // ly
    EXPECT_EQ(word(4), 3);  // rx
    EXPECT_EQ(word(5), 4);  // ry
}

TEST_F(PadTestInputs, ReplayOnWallClockEndsASecondAfterTheLastSample) {
    KT_NEEDS_FRESH_PROCESS("PAD_REPLAY and PAD_CLOCK");
    const std::string rep = path("wall.txt");
    // Both samples carry flip 0 and the flip counter never moves, so only the time column can hold
    // the second one back until 500 ms.
    write_file(rep, "0 0 0 128 128 128 128\n500 0 16384 128 128 128 128\n");
    kt::set_switch("PAD_REPLAY", rep.c_str());
    kt::set_switch("PAD_CLOCK", "wall");
    init();
    kt::StdCapture out(1);
    get();
    s_now += 499;
    get();
    EXPECT_EQ(mask(), 0);
    s_now += 1;
    get();
    EXPECT_EQ(mask(), 0x4000);
    // The clock is now 1500 ms after the start, exactly 1000 past the last sample, which still
    // plays. One more millisecond ends the replay.
    s_now += 1000;
    get();
    EXPECT_EQ(cursor(), 1);
    s_now += 1;
    get();
    EXPECT_EQ(cursor(), -1);
    EXPECT_NE(out.take().find("(clock=wall)"), std::string::npos);
}

// The reader takes a line's first 255 characters: the tail of a longer line
// is skipped, never read as a sample of its own.
TEST_F(PadTestInputs, ReaderSkipsCommentsBadLinesAndTheTailOfLongLines) {
    KT_NEEDS_FRESH_PROCESS("PAD_REPLAY");
    // The 255 filler characters use up what the reader takes, so the seven valid numbers start
    // exactly at the tail. If the tail were read as a line of its own, the count below would be 2
    // instead of 1.
    std::string longline(255, 'x');
    longline += "9 9 16384 9 9 9 9";
    longline.resize(300, ' ');
    const std::string rep = path("long.txt");
    // Four kinds of line to pass over: a comment that contains seven numbers, an empty line ending
    // in CR LF, a line with too few fields, and the long one. Only the last line counts, and its
    // 32 is mask 0x20.
    write_file(rep, "# comment 1 2 3 4 5 6 7\n\r\n1 2 3\n" + longline + "\n0 0 32 10 20 30 40\n");
    kt::set_switch("PAD_REPLAY", rep.c_str());
    init();
    kt::StdCapture out(1);
    get();
    EXPECT_NE(out.take().find("[cellPad] PAD_REPLAY: 1 sample(s) from "), std::string::npos);
    EXPECT_EQ(mask(), 0x20);
    EXPECT_EQ(word(6), 10);
}

TEST_F(PadTestInputs, LongLineAloneGivesNoSamples) {
    KT_NEEDS_FRESH_PROCESS("PAD_REPLAY");
    std::string longline(255, 'x');
    longline += "1 2 3 4 5 6 7";
    longline.resize(300, ' ');
    const std::string rep = path("long.txt");
    // With no other line in the file, a tail taken for a sample would start a replay instead of
    // giving the error.
    write_file(rep, longline + "\n");
    kt::set_switch("PAD_REPLAY", rep.c_str());
    init();
    kt::StdCapture err(2);
    get();
    EXPECT_NE(err.take().find("[cellPad] PAD_REPLAY: no samples in " + rep + "\n"), std::string::npos);
    EXPECT_EQ(cursor(), -1);
}

TEST_F(PadTestInputs, MissingReplayFileIsReported) {
    KT_NEEDS_FRESH_PROCESS("PAD_REPLAY");
    const std::string rep = path("none.txt");
    kt::set_switch("PAD_REPLAY", rep.c_str());
    init();
    kt::StdCapture err(2);
    get();
    // Compares the whole of stderr, so the failed open must give this one line and nothing else.
    EXPECT_EQ(err.take(), "[cellPad] PAD_REPLAY: cannot open " + rep + "\n");
}

TEST_F(PadTestInputs, CaptureRequestsWaitForTheLastTriggerToBeTaken) {
    KT_NEEDS_FRESH_PROCESS("PAD_REPLAY, RSX_CAP_FLIP and RSX_CAP_TRIGGER");
    const std::string rep = path("cap.txt"), trig = path("trigger");
    // The second sample waits at flip 100, so the replay is still running at every step of this
    // test.
    write_file(rep, "0 0 0 128 128 128 128\n1000 100 0 128 128 128 128\n");
    kt::set_switch("PAD_REPLAY", rep.c_str());
    kt::set_switch("RSX_CAP_FLIP", "2,4");
    kt::set_switch("RSX_CAP_TRIGGER", trig.c_str());
    init();
    get();
    s_flips = 1;
    get();
    EXPECT_FALSE(std::ifstream(trig).good());
    s_flips = 5;  // both are due: one request per call, and only once taken
    get();
    // Flips 2 and 4 have both passed, but the first request takes the file. The next read finds it
    // still there and must leave the second request pending.
    EXPECT_EQ(read_file(trig), "capture");
    get();
    // Deleting the file plays the part of whoever takes the capture. Only then may the next read
    // write the second request.
    std::remove(trig.c_str());
    get();
    EXPECT_EQ(read_file(trig), "capture");
    std::remove(trig.c_str());
    // Both listed flips are used up, so a further flip with the file gone must not create it
    // again.
    s_flips = 6;
    get();
    EXPECT_FALSE(std::ifstream(trig).good());
}

TEST_F(PadTestInputs, ScriptPressesEachEventFor40Reads) {
    KT_NEEDS_FRESH_PROCESS("PAD_SCRIPT and PAD_CLOCK");
    // Each event is seconds:mask. The first falls due 1500 ms after the read that parses the
    // script, the second at 3000.
    kt::set_switch("PAD_SCRIPT", "1.5:0x8, 3:0x4000");
    kt::set_switch("PAD_CLOCK", "wall");
    init();
    kt::StdCapture out(1);
    get();  // parsed here: the script's start
    EXPECT_EQ(mask(), 0);
    s_now += 1499;
    get();
    EXPECT_EQ(mask(), 0);
    s_now += 1;
    int start_reads = 0;
    // The clock stands still through these 45 reads, which shows that the hold is counted in reads
    // and not in time: 40 see the button, the last 5 do not.
    for (int i = 0; i < 45; i++) {
        get();
        start_reads += mask() == 0x0008;
    }
    EXPECT_EQ(start_reads, 40);
    s_now += 1500;
    get();
    EXPECT_EQ(mask(), 0x4000);
    const std::string text = out.take();
    EXPECT_NE(text.find("[cellPad] PAD_SCRIPT: 2 event(s)\n"), std::string::npos);
    EXPECT_NE(text.find("[cellPad] PAD_SCRIPT t=1.5s press 0x0008\n"), std::string::npos);
    EXPECT_NE(text.find("[cellPad] PAD_SCRIPT t=3.0s press 0x4000\n"), std::string::npos);
}

TEST_F(PadTestInputs, ScriptKeepsThe256FirstEvents) {
    KT_NEEDS_FRESH_PROCESS("PAD_SCRIPT and PAD_CLOCK");
    std::string script;
    // One event over the limit. The times start at 1000 s, far beyond the first read, so the parse
    // happens without a press.
    for (int i = 0; i < 257; i++) script += std::to_string(i + 1000) + ":" + std::to_string(1u << (i % 16)) + " ";
    kt::set_switch("PAD_SCRIPT", script.c_str());
    kt::set_switch("PAD_CLOCK", "flips");
    init();
    kt::StdCapture out(1);
    get();
    EXPECT_NE(out.take().find("[cellPad] PAD_SCRIPT: 256 event(s) -- TRUNCATED at 256, the rest are ignored\n"),
              std::string::npos);
}

TEST_F(PadTestInputs, CommandFilePressesForItsHoldAndIsConsumed) {
    KT_NEEDS_FRESH_PROCESS("PAD_FILE");
    const std::string cmd = path("cmd");
    kt::set_switch("PAD_FILE", cmd.c_str());
    init();
    get();  // no file yet
    EXPECT_EQ(mask(), 0);
    // The mask, then the number of reads to hold it.
    write_file(cmd, "0x4000 5\n");
    kt::StdCapture out(1);
    std::vector<uint16_t> masks;
    // Five reads see the press and the sixth sees it released. The file is emptied along the way,
    // so the same command cannot fire twice.
    for (int i = 0; i < 6; i++) {
        get();
        masks.push_back(mask());
    }
    EXPECT_EQ(masks, (std::vector<uint16_t>{0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0}));
    EXPECT_EQ(read_file(cmd), "");
    EXPECT_EQ(out.take(), "[cellPad] PAD_FILE press 0x4000\n");
    // A zero mask is no command: nothing is pressed and the file keeps its text.
    write_file(cmd, "0\n");
    get();
    EXPECT_EQ(mask(), 0);
    EXPECT_EQ(read_file(cmd), "0\n");
}

TEST_F(PadTestInputs, ForcedSticksHoldInTheirWindowOnEveryPort) {
    KT_NEEDS_FRESH_PROCESS("PAD_STICK and PAD_CLOCK");
    // Left x and y, right x and y, then the window's start and end in seconds. The end is
    // exclusive: 3999 ms is still forced, 4000 ms is centred again.
    kt::set_switch("PAD_STICK", "0,128,255,128,2,4");
    kt::set_switch("PAD_CLOCK", "wall");
    init();
    const struct {
        uint64_t at_ms;
        uint16_t lx, rx;
    } cases[] = {{0, 128, 128}, {1999, 128, 128}, {2000, 0, 255}, {3999, 0, 255}, {4000, 128, 128}};
    const uint64_t start = s_now;
    for (const auto& c : cases) {
        s_now = start + c.at_ms;
        // Port 0 has no controller and port 1 has a centred one. Both must show the forced values.
        for (uint32_t port = 0; port < 2; port++) {
            get(port);
            EXPECT_EQ(word(6), c.lx) << c.at_ms << " port " << port;
            EXPECT_EQ(word(4), c.rx) << c.at_ms << " port " << port;
            EXPECT_EQ(word(7), 128);
        }
    }
}

// The sweep steps on the pad clock's monotonic milliseconds, whatever
// processor time the process uses.
TEST_F(PadTestInputs, SweepStepsOnTheMonotonicClock) {
    KT_NEEDS_FRESH_PROCESS("PAD_SWEEP");
    // Two seconds per step. At 16000 ms the step is 16000 / 2000 = 8, and at 18000 it would be 9,
    // which wraps to 0: the cycle has nine steps.
    kt::set_switch("PAD_SWEEP", "2");
    init();
    kt::StdCapture err(2);
    const uint64_t start = s_now;
    const struct {
        uint64_t at_ms;
        uint16_t lx, ly, rx, ry;
    } cases[] = {{0, 128, 128, 128, 128},     {1999, 128, 128, 128, 128}, {2000, 128, 0, 128, 128},
                 {16000, 128, 128, 255, 128}, {18000, 128, 128, 128, 128}};
    for (const auto& c : cases) {
        s_now = start + c.at_ms;
        get(1);
        EXPECT_EQ(word(6), c.lx) << c.at_ms;
        EXPECT_EQ(word(7), c.ly) << c.at_ms;
        EXPECT_EQ(word(4), c.rx) << c.at_ms;
        EXPECT_EQ(word(5), c.ry) << c.at_ms;
    }
    // A line appears only when the step changes. The read at 1999 ms is still step 0 and adds
    // none, and the jump from step 1 to step 8 does not list the steps between.
    EXPECT_EQ(err.take(),
              "[PADSWEEP] step 0: l=(128,128) r=(128,128)\n[PADSWEEP] step 1: l=(128,0) r=(128,128)\n"
              "[PADSWEEP] step 8: l=(128,128) r=(255,128)\n[PADSWEEP] step 0: l=(128,128) r=(128,128)\n");
}

TEST_F(PadTestInputs, AutopressCyclesCrossAndStart) {
    KT_NEEDS_FRESH_PROCESS("PAD_AUTOPRESS");
    kt::set_switch("PAD_AUTOPRESS", "");
    init();
    std::vector<uint16_t> masks;
    // The clock is never moved, so the cycle is counted in reads. Read 240 is included to see the
    // second round begin.
    for (int n = 0; n <= 240; n++) {
        get();
        masks.push_back(mask());
    }
    for (int n = 0; n <= 240; n++) {
        // Each press lasts 12 reads of a 240-read cycle: 0x4000 on reads 0 to 11 and 0x0008 on
        // reads 120 to 131. Read 240 is 0 again modulo 240 and expects 0x4000.
        const uint16_t want = (n % 240) < 12 ? 0x4000 : (n >= 120 && n < 132) ? 0x0008 : 0;
        EXPECT_EQ(masks[n], want) << n;
    }
}

// The one case that never calls init(). It sets no switch either, so it needs no process of its
// own.
TEST_F(PadTestInputs, PollEntryDoesNothingBeforeInit) {
    EXPECT_EQ(cellPad_poll(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cursor(), -1);
}

}  // namespace
