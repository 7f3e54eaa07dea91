// The demo's gcm3 road: 60 frames sent through the command buffer, walked
// by the frame clock into the state record, each one flipped, fenced with
// its reference and released into a label, with the buffer recycled.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, Gcm3FramesWalkThroughTheCommandBuffer) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] gcm road:"),
              (std::vector<std::string>{"[demo] gcm road: 60 frames; flip handler 60 x 0 and 60 x 1; reference 60; "
                                        "label 64 = 0x003C0000; buffer recycled: yes"}))
        << r.text;
    std::vector<std::string> clears;
    for (uint32_t f = 1; f <= 12; f++) {
        char line[80];
        snprintf(line, sizeof line, "[RSX] CLEAR_SURFACE mask=0xF3 color=0xFF0000%02X", f);
        clears.push_back(line);
    }
    EXPECT_EQ(lines_with(r.text, "[RSX] CLEAR_SURFACE"), clears) << r.text;
    EXPECT_NE(r.text.find("[RSX] DRAW_ARRAYS prim=5 first=0 count=3\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("[RSX] label write @0x20000400 = 0x00010000 (sync fence, raw 0x00000001)\n"),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("[demo] done: every check held"), std::string::npos) << r.text;
}

}  // namespace
