// The demo's fs road: its data folder listed, and its data file read three
// ways, each copy checked against the file itself.
#include <cstdio>
#include <string>
#include <vector>

#include "demo_run.h"
#include "fixtures.h"

namespace {

using namespace demo;

TEST_F(Demo, FsRoadReadsItsDataFileThreeWays) {
    const run_output& r = demo_run();
    const std::string data = kt::read_file(game_root() + "/PS3_GAME/USRDIR/DEMO.DAT");
    ASSERT_EQ(data.size(), 4096u);
    char sum[16];
    snprintf(sum, sizeof sum, "0x%08X", fnv1a(data));
    const std::vector<std::string> fs = lines_with(r.text, "[demo] fs: ");
    ASSERT_EQ(fs.size(), 4u) << r.text;
    EXPECT_EQ(fs[0], "[demo] fs: USRDIR lists DEMO.DAT EBOOT.elf icon.png movie sound");
    const std::string reads[] = {
        "cellFs read 4096 bytes, checksum " + std::string(sum) + "; fstat size 4096, seek to 0: yes",
        "cellFsAioRead read 4096 bytes, checksum " + std::string(sum) +
            "; callback before return: yes, position kept: yes",
        "kernel calls read 4096 bytes, checksum " + std::string(sum) + "; closed: yes",
    };
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(fs[i + 1], "[demo] fs: " + reads[i]);
    EXPECT_NE(r.text.find("[fs] open '/dev_bdvd/PS3_GAME/USRDIR/DEMO.DAT' -> fd 3\n"), std::string::npos) << r.text;
    // The kernel's calls found the folder through PS3_VFS_ROOT.
    EXPECT_NE(r.text.find("[sys_fs] open OK: " + game_root() + "/PS3_GAME/USRDIR/DEMO.DAT"), std::string::npos)
        << r.text;
}

// The Linux build serves the same calls with POSIX: the same lines.
TEST_F(Demo, FsRoadLinesMatchTheLinuxBuild) {
    const std::vector<std::string> ours = lines_with(demo_run().text, "[demo] fs: ");
    const std::vector<std::string> theirs = lines_with(linux_run().text, "[demo] fs: ");
    ASSERT_EQ(theirs.size(), 4u) << linux_run().text;
    EXPECT_EQ(ours, theirs);
}

}  // namespace
