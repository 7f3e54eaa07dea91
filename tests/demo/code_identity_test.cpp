// The executable must be the one the build translated: another build of it
// (here the demo's with one byte of its code changed) is refused with both
// digests of its code range, unless --force lets it run.
#include <regex>
#include <string>

#include "demo_run.h"
#include "fixtures.h"

namespace {

using namespace demo;

uint64_t be(const std::string& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | (uint8_t)b[at + i];
    return v;
}

// The demo's executable with a byte in the middle of its code segment
// changed.
std::string another_build() {
    std::string b = kt::read_file(KT_DEMO_EBOOT);
    const uint64_t phoff = be(b, 0x20, 8), phentsize = be(b, 0x36, 2), phnum = be(b, 0x38, 2);
    for (uint64_t i = 0; i < phnum; i++) {
        const size_t ph = (size_t)(phoff + i * phentsize);
        const bool load = be(b, ph, 4) == 1, exec = be(b, ph + 4, 4) & 1;
        if (!load || !exec) continue;
        const uint64_t at = be(b, ph + 8, 8) + be(b, ph + 32, 8) / 2;
        b[(size_t)(at & ~3ull)] ^= 0x5A;
        return b;
    }
    return "";
}

TEST_F(Demo, AnotherBuildsExecutableIsRefusedUnlessForced) {
    temp_folder dir("kestrune-other-build");
    const std::string other = another_build();
    ASSERT_FALSE(other.empty());
    const std::string exe = dir.path + "/EBOOT.elf";
    kt::write_file(exe, other);
    const std::string app = run_env() + "XDG_CONFIG_HOME=" + prefs_root() + " SDL_AUDIODRIVER=dummy " + KT_KESTRUNE +
                            " --console --game " + exe;

    const run_output refused = run(app);
    EXPECT_EQ(refused.status, 1) << refused.text;
    const std::regex line("ERROR: " + exe +
                          " is not the executable this build translated: its code 0x[0-9A-F]{8}\\.\\.0x[0-9A-F]{8} "
                          "has SHA-256 ([0-9a-f]{64}), the translation's ([0-9a-f]{64})\\.\nRun it anyway with "
                          "--force, or build kestrune for it \\(-DKESTRUNE_PPU_ELF\\)\\.\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(refused.text, m, line)) << refused.text;
    EXPECT_NE(m[1].str(), m[2].str());
    EXPECT_EQ(refused.text.find("[boot] dispatching entry"), std::string::npos) << refused.text;

    const run_output forced = run(app + " --force");
    EXPECT_EQ(forced.status, 0) << forced.text;
    EXPECT_NE(forced.text.find("[boot] --force: " + exe + " runs although its code (SHA-256 " + m[1].str() +
                               ") is not the translation's (" + m[2].str() + ")\n"),
              std::string::npos)
        << forced.text;
    EXPECT_NE(forced.text.find("\n[demo] done: every check held\n"), std::string::npos) << forced.text;
}

}  // namespace
