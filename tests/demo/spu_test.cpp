// The demo's spu road: an SPU program assembled into the program's data
// runs on one lv2 SPU thread by the code generated from it at build time,
// found under its image's fingerprint, and a second thread of it answers
// mailbox words on its event port; a third thread, of another program
// generated in exact float mode, computes and writes its results by DMA.
// The Linux build runs a C model of each.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, SpuThreadRunsItsGeneratedFormAndGivesItsExitStatus) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] spu: exit "),
              (std::vector<std::string>{"[demo] spu: exit status 42, join cause 2 status 0"}))
        << r.text;
    std::vector<std::string> start = lines_with(r.text, "[SPU] group_start id=0x1000 tid=0x2000 entry=0x00000100 ");
    ASSERT_EQ(start.size(), 1u) << r.text;
    EXPECT_NE(start[0].find("-> LIFTED SPU execution (image 1, r3=0x0000000000000006 r4=0x0000000000000007"),
              std::string::npos)
        << start[0];
}

TEST_F(Demo, LinuxBuildRunsTheSpuModelToTheSameLine) {
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] spu: exit "),
              (std::vector<std::string>{"[demo] spu: exit status 42, join cause 2 status 0"}))
        << lx.text;
}

constexpr const char* k_exchange =
    "[demo] spu: mailbox words 1 2 3 4 in, replies 1 4 9 16 on port 1, exit status 30";

TEST_F(Demo, ASecondSpuThreadAnswersMailboxWordsOnItsEventPort) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] spu: mailbox "), (std::vector<std::string>{k_exchange})) << r.text;
    std::vector<std::string> start = lines_with(r.text, "[SPU] group_start id=0x1001 tid=0x2001 entry=0x00000200 ");
    ASSERT_EQ(start.size(), 1u) << r.text;
    EXPECT_NE(start[0].find("-> LIFTED SPU execution (image 1"), std::string::npos) << start[0];
}

TEST_F(Demo, LinuxBuildModelsTheMailboxExchange) {
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] spu: mailbox "), (std::vector<std::string>{k_exchange})) << lx.text;
}

constexpr const char* k_calc =
    "[demo] spu: float loop sum 0x41816F54, shuffled 0x546F8141, 4 quadwords, mark 0x43414C43, exit status 4";

TEST_F(Demo, AThirdSpuThreadComputesInExactFloatModeAndWritesItsResultsByDma) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] spu: float "), (std::vector<std::string>{k_calc})) << r.text;
    std::vector<std::string> start = lines_with(r.text, "[SPU] group_start id=0x1002 tid=0x2002 entry=0x00000100 ");
    ASSERT_EQ(start.size(), 1u) << r.text;
    EXPECT_NE(start[0].find("-> LIFTED SPU execution (image 5"), std::string::npos) << start[0];
    EXPECT_EQ(lines_with(r.text, "[spu] UNSUPPORTED").size(), 0u) << r.text;
}

TEST_F(Demo, LinuxBuildModelsTheCalculatingThread) {
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] spu: float "), (std::vector<std::string>{k_calc})) << lx.text;
}

}  // namespace
