// The signals a person sends a run, mid-demo: SIGINT and SIGTERM end it as
// a player's quit does, with 130 and 143, before the demo's remaining roads
// run.
#include <signal.h>

#include <string>

#include "demo_run.h"
#include "pty_run.h"

namespace {

using namespace demo;

struct signal_case {
    int sig;
    int status;
    const char* name;
};

TEST_F(Demo, SigintAndSigtermEndTheRunAsAQuit) {
    for (const signal_case c : {signal_case{SIGINT, 130, "SIGINT"}, signal_case{SIGTERM, 143, "SIGTERM"}}) {
        SCOPED_TRACE(c.name);
        pty_session s;
        // exec: env and then the application take the shell's process.
        ASSERT_TRUE(s.start("exec " + run_env() + "XDG_CONFIG_HOME=" + prefs_root() + " SDL_AUDIODRIVER=dummy " +
                            KT_KESTRUNE + " --console --game " + KT_DEMO_EBOOT));
        // Mid-demo: its threads, SPUs and sound all running.
        ASSERT_TRUE(s.wait_for("[demo] audio: ")) << s.text();
        kill(s.pid(), c.sig);
        // The end is the quit's, not the demo's: it stops the roads still to
        // run (checked below), however long a loaded machine takes over it.
        const int status = s.finish();
        EXPECT_EQ(status, c.status) << s.text();
        const std::string text = s.text();
        EXPECT_NE(text.find(std::string("[launcher] ") + c.name + ": ending the game"), std::string::npos) << text;
        EXPECT_NE(text.find("[cellAudio] Quit()"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("[launcher] ended by ") + c.name + " (exit " + std::to_string(c.status) + ")"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("[demo] done:"), std::string::npos) << "the run did not go on to its end";
    }
}

}  // namespace
