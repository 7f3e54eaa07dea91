// The signals a person sends a run, mid-demo: SIGINT and SIGTERM end it as
// a player's quit does, with 130 and 143, within 2 s of the signal.
#include <signal.h>

#include <chrono>
#include <string>

#include "demo_run.h"
#include "pty_run.h"

namespace {

using namespace demo;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_end_within_ms = 10000;  // the sanitizers slow every step of the end
#else
constexpr int k_end_within_ms = 2000;
#endif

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
        const auto sent = std::chrono::steady_clock::now();
        kill(s.pid(), c.sig);
        const int status = s.finish();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_EQ(status, c.status) << s.text();
        EXPECT_LE(took, k_end_within_ms) << s.text();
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
