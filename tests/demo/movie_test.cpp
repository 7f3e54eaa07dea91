// The demo's movie road: the movie of its folder played through cellSail to
// the end on the native plane.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, MovieRoadPlaysItsMovieToTheEnd) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] movie:"),
              (std::vector<std::string>{
                  "[demo] movie: 320x180, events 3:3 2:2 3:4 3:5 2:10 3:6 3:7 3:4 3:8 2:3 3:2"}))
        << r.text;
    EXPECT_NE(r.text.find("[video] open x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movie/demo.mp4 320x180 (native plane)\n"),
              std::string::npos)
        << r.text;
}

// Linux has no movie player: its build says so on a line of its own.
TEST_F(Demo, MovieRoadIsNotServedOnLinux) {
    EXPECT_EQ(lines_with(linux_run().text, "[demo] movie:"),
              (std::vector<std::string>{"[demo] movie: no movie player here"}))
        << linux_run().text;
}

}  // namespace
