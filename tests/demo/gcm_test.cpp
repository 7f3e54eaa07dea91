// The demo's gcm road: the graphics library brought up through the system
// library's set-up, two display buffers, 30 direct flips completed by the
// frame clock, and the flip and vblank handlers run on the guest's thread.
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

}  // namespace
