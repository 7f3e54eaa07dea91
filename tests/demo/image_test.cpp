// The demo's image road: the icon of its folder, decoded from its file with
// cellPngDec, pixel for pixel as the build wrote it.
#include <string>
#include <vector>

#include "demo_run.h"
#include "fixtures.h"

namespace {

using namespace demo;

TEST_F(Demo, ImageRoadDecodesItsIcon) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] image:"),
              (std::vector<std::string>{"[demo] image: icon.png 4x4, 4 components, pixels as written: yes"}))
        << r.text;
    EXPECT_NE(r.text.find("[cellPngDec]   file: '/dev_bdvd/PS3_GAME/USRDIR/icon.png'\n"), std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("[cellPngDec]   decoded 4x4 -> guest 0x"), std::string::npos) << r.text;
}

// Linux has no PNG decoder library: its build says so on a line of its own.
TEST_F(Demo, ImageRoadIsNotServedOnLinux) {
    EXPECT_EQ(lines_with(linux_run().text, "[demo] image:"),
              (std::vector<std::string>{"[demo] image: no PNG decoder here"}))
        << linux_run().text;
}

}  // namespace
