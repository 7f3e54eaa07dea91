// The demo's sysutil road: two dialogs answered through the guest's own
// callback check on the console build, and the clock's date texts, the same
// under qemu-ppc64 where the C library serves them.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, DialogsAreAnsweredInsideTheCallbackCheck) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] sysutil:"),
              std::vector<std::string>{"[demo] sysutil: dialog answers 1 and 1, both inside the callback check"})
        << r.text;
    // The two answers, in the order the dialogs opened, after the notice of
    // the first check.
    const char* const road[] = {
        "[cellMsgDialog] Auto-responding: YES",
        "[cellMsgDialog] Auto-responding: OK",
        "[cellSysutil] CheckCallback: the title pumps sysutil",
        "[demo] sysutil: dialog answers 1 and 1, both inside the callback check",
    };
    const char* missing = first_step_missing(r.text, road);
    EXPECT_EQ(missing, nullptr) << "missing, or out of order: " << missing << "\n" << r.text;
}

TEST_F(Demo, ClockTextsMatchTheLinuxBuild) {
    const std::vector<std::string> want = {
        "[demo] rtc: Wed, 31 Dec 1969 22:30:00 -0130; 1970-01-01T00:00:00Z; 2024-02-29 is day 4"};
    EXPECT_EQ(lines_with(demo_run().text, "[demo] rtc:"), want) << demo_run().text;
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] rtc:"), want) << lx.text;
    EXPECT_EQ(lines_with(lx.text, "[demo] sysutil:"), std::vector<std::string>{"[demo] sysutil: no message dialogs here"})
        << lx.text;
}

}  // namespace
