// The demo's pad road: seven ports with port 0 in press and sensor mode,
// read at rest; five reads on flips, which a replayed recording fills; and
// the peripheral libraries' answers.
#include <fstream>
#include <string>
#include <vector>

#include "demo_run.h"
#include "text.h"

namespace {

using namespace demo;

TEST_F(Demo, PadRoadReadsPortZeroAtRest) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] pad: "),
              (std::vector<std::string>{"[demo] pad: 7 ports, port 0 connected, capability 0x1F; len 28, word 1 "
                                        "0x7E, sticks 128 128 128 128, sensors 512 399 512 512"}))
        << r.text;
}

TEST_F(Demo, PadRoadWithoutReplayReadsAnIdlePort) {
    const run_output& r = demo_run();
    std::vector<std::string> want;
    for (int f = 0; f < 5; f++)
        want.push_back("[demo] pad replay: frame " + std::to_string(f) + " mask 0x0000 left 128,128 right 128,128");
    EXPECT_EQ(lines_with(r.text, "[demo] pad replay: "), want) << r.text;
}

// The camera's first frame, rendered by the Python script from the formula.
uint32_t python_frame_sum() {
    const std::string bytes =
        kt::command_output("python3 '" + kt::source_dir() + "/tests/hle/camera_frame.py' 1");
    EXPECT_EQ(bytes.size(), 307200u);
    uint32_t sum = 0;
    for (unsigned char c : bytes) sum += c;
    return sum;
}

TEST_F(Demo, PadRoadProbesThePeripherals) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] peripherals: "),
              (std::vector<std::string>{"[demo] peripherals: keyboard connected, mouse 0x80121305, camera frame 1 "
                                        "byte sum " +
                                        std::to_string(python_frame_sum()) +
                                        ", gem 0x120000, usb 0 devices, stereo available, gamma 1.25 refused"}))
        << r.text;
}

// Four samples at flips 0 to 3: cross; start with the left stick at 0,128;
// up; nothing. The fifth read repeats the last.
void write_replay(const std::string& file) {
    std::ofstream(file) << "# kestrune pad recording v1\n# t_ms flips mask lx ly rx ry\n"
                           "0 0 16384 128 128 128 128\n16 1 8 0 128 128 128\n33 2 16 128 128 128 128\n"
                           "50 3 0 128 128 128 128\n";
}

TEST_F(Demo, PadRoadReplaysARecordingOnFlips) {
    const temp_folder dir("kestrune-demo-pad");
    const std::string file = dir.path + "/replay.txt";
    write_replay(file);
    const run_output r = run(app_command(prefs_root(), "PAD_REPLAY=" + file));
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(lines_with(r.text, "[cellPad] PAD_REPLAY: "),
              (std::vector<std::string>{"[cellPad] PAD_REPLAY: 4 sample(s) from " + file + " (clock=flips)"}))
        << r.text;
    EXPECT_EQ(lines_with(r.text, "[demo] pad replay: "),
              (std::vector<std::string>{"[demo] pad replay: frame 0 mask 0x4000 left 128,128 right 128,128",
                                        "[demo] pad replay: frame 1 mask 0x0008 left 0,128 right 128,128",
                                        "[demo] pad replay: frame 2 mask 0x0010 left 128,128 right 128,128",
                                        "[demo] pad replay: frame 3 mask 0x0000 left 128,128 right 128,128",
                                        "[demo] pad replay: frame 4 mask 0x0000 left 128,128 right 128,128"}))
        << r.text;
    // The pad at rest before the replay's reads sees the first sample's sticks.
    EXPECT_EQ(lines_with(r.text, "[demo] pad: ").size(), 1u);
}

// The pause trace's wrapper of cellPadGetData sees the demo's reads: the
// start bit of port 0 as the replay presses and releases it. The game's
// hooks find none of their addresses in the demo's function table and
// leave the demo's lines as they are.
TEST_F(Demo, PauseTraceSeesTheReplayedStartPress) {
    const temp_folder dir("kestrune-demo-pause");
    const std::string file = dir.path + "/replay.txt";
    write_replay(file);
    // Every read reports new data, so that each sample is traced as one kind
    // whichever host poll happens to come first.
    const std::string env = "PAD_ALWAYS_CHANGE=1 PAD_REPLAY=" + file;
    const run_output plain = run(app_command(prefs_root(), env));
    const run_output traced = run(app_command(prefs_root(), env + " TELVORO_PAUSE_TRACE=1"));
    ASSERT_EQ(plain.status, 0) << plain.text;
    ASSERT_EQ(traced.status, 0) << traced.text;
    // Every line but the timings and the trophy file's, which a run changes.
    auto demo_lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& l : lines_with(text, "[demo] "))
            if (l.rfind("[demo] timing:", 0) != 0 && l.rfind("[demo] trophy:", 0) != 0) out.push_back(l);
        return out;
    };
    EXPECT_EQ(demo_lines(traced.text), demo_lines(plain.text));
    EXPECT_EQ(lines_with(traced.text, "[demo] pad replay: ").size(), 5u);
    const std::vector<std::string> pad = lines_with(traced.text, "[PAUSE PAD] ");
    ASSERT_EQ(pad.size(), 2u) << traced.text;
    EXPECT_NE(pad[0].find(" port=0 "), std::string::npos) << pad[0];
    EXPECT_TRUE(pad[0].ends_with(" buttons=0x8")) << pad[0];
    EXPECT_NE(pad[1].find(" port=0 "), std::string::npos) << pad[1];
    EXPECT_TRUE(pad[1].ends_with(" buttons=0")) << pad[1];
    EXPECT_TRUE(lines_with(plain.text, "[PAUSE PAD] ").empty());
    EXPECT_EQ(lines_with(traced.text, "[hooks] "),
              (std::vector<std::string>{
                  "[hooks] ps3_load_prx_modules: 2 of 2 addresses not in the function table, left unhooked",
                  "[hooks] telvoro_install_pause_trace: 2 of 2 addresses not in the function table, left unhooked",
                  "[hooks] telvoro_install_pc_input: 30 of 30 addresses not in the function table, left unhooked"}))
        << traced.text;
}

// The Linux build has no pads: it says so on the same prefix, which the
// comparison of the two runs leaves out.
TEST_F(Demo, LinuxBuildSaysThePadRoadIsNotServed) {
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] pad: "), (std::vector<std::string>{"[demo] pad: cellPad is not served here"}))
        << lx.text;
    EXPECT_TRUE(lines_with(lx.text, "[demo] pad replay: ").empty()) << lx.text;
    EXPECT_TRUE(lines_with(lx.text, "[demo] peripherals: ").empty()) << lx.text;
}

}  // namespace
