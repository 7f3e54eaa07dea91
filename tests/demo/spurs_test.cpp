// The demo's spurs road: a workload whose policy module is the road's own
// SPU program, found under its image's fingerprint, runs on a lane of an
// instance of two SPUs when its ready count is stored, and writes its mark
// into the program's memory by DMA; a taskset's two tasks of the road's
// task program write their arguments by DMA and the taskset joins; a job
// chain of two jobs of the road's job binary writes two marks and sends its
// events to the attached queue; the Linux build has no SPURS.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, SpursRoadRunsItsPolicyModuleOnALane) {
    const run_output& r = demo_run();
    const std::vector<std::string> resolved = lines_with(r.text, "[cellSpurs] wid=0 PM resolved (fp=0x");
    ASSERT_EQ(resolved.size(), 1u) << r.text;
    EXPECT_NE(resolved[0].find(" image=2)"), std::string::npos) << resolved[0];
    EXPECT_EQ(lines_with(r.text, "[demo] spurs: "),
              (std::vector<std::string>{"[demo] spurs: 2 tasks ran, results 0x11 0x22, taskset joined",
                                        "[demo] spurs: policy module ran on a lane, mark written: yes",
                                        "[demo] spurs: job chain events 0 1 1 0, marks written: yes"}))
        << r.text;
    // The instance came up with two SPUs and went away again.
    EXPECT_EQ(lines_with(r.text, "[cellSpurs] Initialize \"\" ea=0x").size(), 1u) << r.text;
    EXPECT_NE(r.text.find("nSpus=2 (real BE instance + kernel poll)"), std::string::npos) << r.text;
    EXPECT_EQ(lines_with(r.text, "[cellSpurs] RemoveWorkload(wid=0)"),
              (std::vector<std::string>{"[cellSpurs] RemoveWorkload(wid=0)"}))
        << r.text;
    // Both jobs ran as the job image's generated code, and the chain ended.
    EXPECT_NE(r.text.find(": END after 2 job(s)\n"), std::string::npos) << r.text;
    EXPECT_EQ(lines_with(r.text, "[spurs-job] dispatch MISS").size(), 0u) << r.text;
}

TEST_F(Demo, LinuxBuildSaysSpursIsNotServed) {
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] spurs: "),
              (std::vector<std::string>{"[demo] spurs: cellSpurs is not served here"}))
        << lx.text;
}

}  // namespace
