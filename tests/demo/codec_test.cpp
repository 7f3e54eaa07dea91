// The demo's codec road: the sound file of its folder, read with cellFs and
// decoded to the end with cellAtrac over the real decoder.
#include <string>
#include <vector>

#include "demo_run.h"
#include "fixtures.h"

namespace {

using namespace demo;

TEST_F(Demo, CodecRoadDecodesItsToneToTheEnd) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] atrac:"),
              (std::vector<std::string>{"[demo] atrac: 2 channels, 10 calls, 20112 samples, then 0x80610331"}))
        << r.text;
    EXPECT_NE(r.text.find("[cellAtrac] SetData handle="), std::string::npos) << r.text;
    EXPECT_NE(r.text.find(" ch=2 frames=10 first=368 end=20480 loop=[-1,-1)\n"), std::string::npos) << r.text;
}

// Linux has no ATRAC3plus library: its build says so on a line of its own.
TEST_F(Demo, CodecRoadIsNotServedOnLinux) {
    EXPECT_EQ(lines_with(linux_run().text, "[demo] atrac:"),
              (std::vector<std::string>{"[demo] atrac: no ATRAC3plus decoder here"}))
        << linux_run().text;
}

}  // namespace
