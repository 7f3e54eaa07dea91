// What reaches a terminal while the diagnostic log takes the standard
// streams: the status lines, the reasons of an exit 1, "[settings]" and the
// probe's verdict, each also in the log; the runtime's own lines only in the
// log; with --quiet only the reasons.
#include <string>

#include "child.h"
#include "demo_run.h"
#include "pty_run.h"

namespace {

using namespace demo;

struct terminal_run {
    int status;
    std::string terminal, log;
};

terminal_run on_terminal(const std::string& args) {
    temp_folder docs("kestrune-term-docs"), xdg("kestrune-term-xdg");
    pty_session s;
    const std::string cmd = "env -u PS3_VFS_ROOT XDG_CONFIG_HOME=" + xdg.path + "/config XDG_DATA_HOME=" + xdg.path +
                            "/data SDL_AUDIODRIVER=dummy " + KT_KESTRUNE + " --data " + docs.path + " " + args;
    if (!s.start(cmd)) return {-1, "", ""};
    const int status = s.finish();
    return {status, s.text(), kt::file_text(docs.path + "/TelvoroMetal.log")};
}

bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST(Terminal, TheLauncherSaysOnTheTerminalWhyItStops) {
    const terminal_run r = on_terminal("");
    EXPECT_EQ(r.status, 1) << r.terminal;
    for (const char* line : {"[launcher] Diagnostic log: ", "\nControl: Touch\n", "\nCopy romfs.img into "}) {
        EXPECT_TRUE(has(r.terminal, line)) << line << "\n" << r.terminal;
    }
    for (const char* line : {"\nControl: Touch\n", "\nCopy romfs.img into ", "[data] Scan (startup): "})
        EXPECT_TRUE(has(r.log, line)) << line << "\n" << r.log;
    EXPECT_FALSE(has(r.terminal, "[data] Scan")) << r.terminal;
}

TEST(Terminal, QuietKeepsOnlyTheReason) {
    const terminal_run r = on_terminal("--quiet");
    EXPECT_EQ(r.status, 1) << r.terminal;
    EXPECT_EQ(r.terminal.rfind("Copy romfs.img into ", 0), 0u) << r.terminal;
    EXPECT_EQ(r.terminal.find('\n'), r.terminal.size() - 1) << "one line: " << r.terminal;
    EXPECT_TRUE(has(r.log, "\nControl: Touch\n")) << r.log;
}

// A boot failure of the runner reaches the terminal with the settings line
// and the session's end; the runner's progress stays in the log.
TEST(Terminal, TheRunnersReasonReachesTheTerminal) {
    const terminal_run r = on_terminal("--game /nonexistent/EBOOT.elf");
    EXPECT_EQ(r.status, 1) << r.terminal;
    for (const char* line : {"[settings] res=", "ERROR: could not load /nonexistent/EBOOT.elf\n",
                             "Session ended (1). Run kestrune again to play again.\n"}) {
        EXPECT_TRUE(has(r.terminal, line)) << line << "\n" << r.terminal;
        EXPECT_TRUE(has(r.log, line)) << line << "\n" << r.log;
    }
    EXPECT_FALSE(has(r.terminal, "=== kestrune game runner ===")) << r.terminal;
    EXPECT_TRUE(has(r.log, "=== kestrune game runner ===")) << r.log;
}

}  // namespace
