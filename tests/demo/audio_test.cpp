// The demo's audio road: a 750 Hz tone through one port, paced by the notify
// events, reaches SDL2's disk driver as sox measures it; the Linux build has
// no audio output.
#include <cmath>
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

// sox's figure on a line "NAME:   value" of its stat output.
double stat_value(const std::string& text, const std::string& name) {
    size_t at = text.find(name);
    if (at == std::string::npos) return NAN;
    return std::stod(text.substr(text.find(':', at) + 1));
}

TEST_F(Demo, TheToneFollowsTheNotifyEvents) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] audio:"),
              std::vector<std::string>{
                  "[demo] audio: port 0 ring 0x58000000, 64 notify events, read index moved with each: yes"})
        << r.text;
    const char* const road[] = {
        "[cellAudio] Init()",
        "[cellAudio] PortOpen(nChannel=2, nBlock=8)",
        "[cellAudio] PortStart(port=0)",
        "[cellAudio] CreateNotifyEventQueue -> id=* key=0x8000000000000001",
        "[cellAudio] PortStop(port=0)",
        "[cellAudio] PortClose(port=0)",
        "[cellAudio] Quit()",
        "[cellAudio] Mixing thread stopped",
        "[demo] audio: *",
    };
    const char* missing = first_step_missing(r.text, road);
    EXPECT_EQ(missing, nullptr) << "missing, or out of order: " << missing << "\n" << r.text;

    const run_output st =
        run("sox -t raw -r 48000 -e floating-point -b 32 -c 2 -L " + audio_file() + " -n remix 1 stat");
    ASSERT_EQ(st.status, 0) << st.text;
    EXPECT_NEAR(stat_value(st.text, "Maximum amplitude"), 0.5, 1e-6) << st.text;
    EXPECT_NEAR(stat_value(st.text, "Rough   frequency"), 750.0, 30.0) << st.text;
}

TEST_F(Demo, TheLinuxBuildHasNoAudioOutput) {
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] audio:"), std::vector<std::string>{"[demo] audio: no audio output here"})
        << lx.text;
}

}  // namespace
