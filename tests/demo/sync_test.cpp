// The demo's sync road: its workers count under a cellSync mutex and meet
// at a cellSync barrier every round, and three fibers run in the order of
// their priorities on the main thread.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, SyncRoadCountsUnderTheMutexAndMeetsEveryRound) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] sync: "),
              (std::vector<std::string>{"[demo] sync: cellSync counter = 10000 (expected 10000), barrier rounds 2500"}))
        << r.text;
}

TEST_F(Demo, FibersRunByPriorityAndGiveTheirExitCode) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] fibers: "),
              (std::vector<std::string>{"[demo] fibers: order b c a, exit code 7"}))
        << r.text;
}

// The Linux build has no stand-ins for these libraries: it says so on the
// same prefixes, which the comparison of the two runs leaves out.
TEST_F(Demo, LinuxBuildSaysTheSyncRoadIsNotServed) {
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] sync: "),
              (std::vector<std::string>{"[demo] sync: cellSync is not served here"}))
        << lx.text;
    EXPECT_EQ(lines_with(lx.text, "[demo] fibers: "),
              (std::vector<std::string>{"[demo] fibers: cellFiberPpu is not served here"}))
        << lx.text;
}

}  // namespace
