// The demo's d00 road: the content mod's overlay installed by the runner
// over the demo's fixture pair, and entry 811 read from its window.
#include <cstdio>
#include <string>
#include <vector>

#include "demo_run.h"
#include "fixtures.h"

namespace {

using namespace demo;

TEST_F(Demo, D00RoadReadsEntry811FromTheOverlayWindow) {
    const run_output& r = demo_run();
    EXPECT_NE(r.text.find("[qeth] D00 overlay active (7 entries from "), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("[qeth] store/stats patch skipped (ELF signature mismatch)\n"), std::string::npos)
        << r.text;
    EXPECT_EQ(r.text.find("portrait patch bridge active"), std::string::npos) << "no guard holds: no bridge";
    const std::string mod = kt::read_file(game_root() + "/mods/qeth/811.bin");
    ASSERT_EQ(mod.size(), 4096u);
    char want[160];
    snprintf(want, sizeof want,
             "[demo] d00: 4017 entries; entry 811: 4096 bytes at 0x72000000, checksum 0x%08X; archive end 0x73C00000",
             fnv1a(mod));
    const std::vector<std::string> d00 = lines_with(r.text, "[demo] d00: ");
    ASSERT_EQ(d00.size(), 1u) << r.text;
    EXPECT_EQ(d00[0], want);
}

// Without the overlay the Linux build reads the game's own index.
TEST_F(Demo, D00RoadOnLinuxSeesTheUntouchedIndex) {
    const std::vector<std::string> theirs = lines_with(linux_run().text, "[demo] d00: ");
    ASSERT_EQ(theirs.size(), 1u) << linux_run().text;
    EXPECT_EQ(theirs[0].rfind("[demo] d00: 4017 entries; no overlay (entry 811 at 0x", 0), 0u) << theirs[0];
}

}  // namespace
