// The demo's modules road: a module loaded, queried and unloaded, the
// player's name from the on-screen keyboard, and two blocks of a small heap
// over the demo's own buffer.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, ModulesRoadLoadsAsksAndAllocates) {
    kt::set_switch("PS3_PLAYER_NAME", nullptr);  // the runner's default answer
    const run_output& r = demo_run();
    const std::vector<std::string> expected = {
        "[demo] sysmodule: 0x0009 loaded 0x00000000, after unload 0x80012003",
        "[demo] osk: player name 'PLAYER' (6 characters)",
        "[demo] sheap: blocks at +0 and +16, query max 968",
    };
    std::vector<std::string> got;
    for (const char* prefix : {"[demo] sysmodule:", "[demo] osk:", "[demo] sheap:"})
        for (const std::string& l : lines_with(r.text, prefix)) got.push_back(l);
    EXPECT_EQ(got, expected) << r.text;
    EXPECT_NE(r.text.find("[cellSysmodule] LoadModule(id=0x0009 'CELL_SYSMODULE_RTC')\n"), std::string::npos);
    EXPECT_NE(r.text.find("[cellOskDialog] LoadAsync - Prompt: \"Your name?\"\n"), std::string::npos);
    EXPECT_NE(r.text.find("[demo] done: every check held"), std::string::npos) << r.text;
}

// The Linux build has none of these services: it prints none of the lines.
TEST_F(Demo, ModulesRoadIsConsoleOnly) {
    const std::string& text = linux_run().text;
    for (const char* prefix : {"[demo] sysmodule:", "[demo] osk:", "[demo] sheap:"})
        EXPECT_TRUE(lines_with(text, prefix).empty()) << text;
    EXPECT_NE(text.find("[demo] done: every check held"), std::string::npos) << text;
}

}  // namespace
