// The demo's gcm road: the graphics library brought up through the system
// library's set-up, two display buffers, 30 direct flips completed by the
// frame clock, and the flip and vblank handlers run on the guest's thread;
// then the 2D engines' inline row and scaled blit, and the resolution
// converter's flips.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, GcmFlipsCompleteAndReachTheHandlers) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] gcm:"),
              (std::vector<std::string>{"[demo] gcm: local 0xC0000000 size 0x10000000; 30 flips, flip handler 30 x 0 "
                                        "and 30 x 1; vblank handler ran: yes"}))
        << r.text;
    EXPECT_NE(r.text.find("[demo] done: every check held"), std::string::npos) << r.text;
}

TEST_F(Demo, TheTwoDEnginesAndTheConverterDoTheirWork) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] gcm 2d:"),
              (std::vector<std::string>{"[demo] gcm 2d: inline row and 2x blit correct: yes"}))
        << r.text;
    EXPECT_EQ(lines_with(r.text, "[demo] resc:"),
              (std::vector<std::string>{"[demo] resc: flips to buffers 0, 1, 0; video out 1280x720 pitch 5120"}))
        << r.text;
}

}  // namespace
