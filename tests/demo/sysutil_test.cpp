// The demo's sysutil road: the system language the launcher's setting
// gives, two dialogs answered through the guest's own callback check on the
// console build, and the clock's date texts, the same under qemu-ppc64
// where the C library serves them.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, DialogsAreAnsweredInsideTheCallbackCheck) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] sysutil: dialog"),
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
    EXPECT_EQ(lines_with(lx.text, "[demo] sysutil:"),
              (std::vector<std::string>{"[demo] sysutil: no system language here",
                                        "[demo] sysutil: no message dialogs here"}))
        << lx.text;
}

// The launcher's language setting reaches the game: a stored language
// whatever the host's, and "auto" through the host's preferred language.
TEST_F(Demo, SystemLanguageFollowsTheLauncherSetting) {
    struct {
        const char* stored;
        const char* line;
    } cases[] = {
        {"de", "[demo] sysutil: system language 4"},
        {"auto", "[demo] sysutil: system language 13"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const temp_folder config("kestrune-demo-lang");
        std::filesystem::create_directories(config.path + "/kestrune");
        std::ofstream(config.path + "/kestrune/preferences.json") << "{\"telvoro.language\": \"" << c.stored << "\"}";
        const run_output r = run(app_command(
            config.path, "LANGUAGE=sv_SE SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + config.path + "/demo.raw"));
        EXPECT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(lines_with(r.text, "[demo] sysutil: system language"), std::vector<std::string>{c.line}) << r.text;
        EXPECT_EQ(lines_with(r.text, "[settings] ").size(), 1u) << r.text;
    }
}

}  // namespace
