// The demo's np road: offline in the main job, and online through the
// project's relay server with an online id of its own, where the manager's
// one event reaches the guest inside its callback check. The Linux build
// has no NP manager; its line is left out of the comparison.
#include <string>
#include <vector>

#include "demo_run.h"
#include "psnr_relay.h"

namespace {

using namespace demo;

TEST_F(Demo, NpManagerIsOfflineInTheMainJob) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] np:"),
              std::vector<std::string>{"[demo] np: status -1, online id PS3Player, manager events: none"})
        << r.text;
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] np:"), std::vector<std::string>{"[demo] np: no NP manager here"}) << lx.text;
}

TEST_F(Demo, NpManagerIsOnlineThroughTheRelay) {
    kt::RelayServer relay;
    const run_output r = run(app_command(prefs_root(), "PS3_NET_ONLINE=1 PSNR_SERVER=" + relay.address() +
                                                           " PS3_NP_ONLINE_ID=demoplayer SDL_AUDIODRIVER=disk "
                                                           "SDL_DISKAUDIOFILE=" +
                                                           audio_file()));
    EXPECT_EQ(lines_with(r.text, "[demo] np:"),
              std::vector<std::string>{"[demo] np: status 3, online id demoplayer, manager events: 3"})
        << r.text;
    const char* const road[] = {
        "[psnr] player \"demoplayer\"",
        "[sceNp] Init(poolSize=4096, username=\"demoplayer\")",
        "[sceNp] ManagerRegisterCallback()",
        "[sceNp] ManagerGetStatus() -> ONLINE",
        "[demo] np: status 3, online id demoplayer, manager events: 3",
        "[demo] done: every check held",
    };
    const char* missing = first_step_missing(r.text, road);
    EXPECT_EQ(missing, nullptr) << "missing, or out of order: " << missing << "\n" << r.text;
    EXPECT_EQ(r.status, 0) << r.text;
}

}  // namespace
