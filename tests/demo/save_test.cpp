// The demo's save road: the application saves a secure file with the
// automatic save, loads it back, and leaves a save folder that an
// independent reader of PARAM.SFO, the secure-file list and sha1sum agree on.
#include <string>
#include <vector>

#include "demo_run.h"
#include "fixtures.h"
#include "text.h"

namespace {

using namespace demo;

// The bytes the demo saves.
std::string demo_bytes() {
    std::string b;
    for (uint32_t i = 0; i < 4096; i++) b.push_back((char)(uint8_t)(i * 13 + (i >> 8)));
    return b;
}

TEST_F(Demo, SavesASecureFileAndReadsItBack) {
    const run_output& r = demo_run();
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(lines_with(r.text, "[demo] save:"),
              (std::vector<std::string>{
                  "[demo] save: wrote 4096 bytes to KXPA41862-DEMO-00, read back equal: yes"}))
        << r.text;

    const std::string folder = save_root() + "/KXPA41862-DEMO-00";
    const std::string sfo = kt::command_output("python3 " + kt::source_dir() + "/tests/kit/sfo_read.py " + folder +
                                               "/PARAM.SFO");
    for (const char* line : {"TITLE=kestrune demo\n", "SUB_TITLE=The save road\n",
                             "DETAIL=4096 bytes, written and read back\n", "SAVEDATA_DIRECTORY=KXPA41862-DEMO-00\n"})
        EXPECT_NE(sfo.find(line), std::string::npos) << line << sfo;
    EXPECT_EQ(kt::read_file(folder + "/PARAM.PFD"), "DATA.BIN\n");

    const std::string expected = save_root() + "/expected.bin";
    kt::write_file(expected, demo_bytes());
    const std::string sums = kt::command_output("sha1sum " + folder + "/DATA.BIN " + expected + " | cut -d' ' -f1");
    const std::vector<std::string> two = lines_of(sums);
    ASSERT_EQ(two.size(), 2u) << sums;
    EXPECT_EQ(two[0].size(), 40u);
    EXPECT_EQ(two[0], two[1]);
}

TEST_F(Demo, TheLinuxBuildHasNoSaveData) {
    const run_output& r = linux_run();
    EXPECT_EQ(lines_with(r.text, "[demo] save:"), (std::vector<std::string>{"[demo] save: no save data here"}))
        << r.text;
}

}  // namespace
