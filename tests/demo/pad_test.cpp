// The demo's pad road: seven ports with port 0 in press and sensor mode,
// read at rest.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, PadRoadReadsPortZeroAtRest) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] pad: "),
              (std::vector<std::string>{"[demo] pad: 7 ports, port 0 connected, capability 0x1F; len 28, word 1 "
                                        "0x7E, sticks 128 128 128 128, sensors 512 399 512 512"}))
        << r.text;
}

// The Linux build has no pads: it says so on the same prefix, which the
// comparison of the two runs leaves out.
TEST_F(Demo, LinuxBuildSaysThePadRoadIsNotServed) {
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] pad: "), (std::vector<std::string>{"[demo] pad: cellPad is not served here"}))
        << lx.text;
}

}  // namespace
