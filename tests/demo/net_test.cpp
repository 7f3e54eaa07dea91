// The demo's net road: offline in the main job, where the socket library's
// stubs answer and nothing comes back; online with PS3_NET_ONLINE, where
// host sockets carry the datagram to the program itself. The Linux build
// has no network control; its line is left out of the comparison.
#include <string>
#include <vector>

#include "demo_run.h"

namespace {

using namespace demo;

TEST_F(Demo, NetIsOfflineInTheMainJob) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] net:"),
              std::vector<std::string>{"[demo] net: state 0x80130101 (offline); udp loopback: recvfrom would block"})
        << r.text;
    const run_output& lx = linux_run();
    EXPECT_EQ(lines_with(lx.text, "[demo] net:"), std::vector<std::string>{"[demo] net: no network here"}) << lx.text;
}

TEST_F(Demo, NetSendsItselfADatagramOnline) {
    const run_output r = run(app_command(prefs_root(), "PS3_NET_ONLINE=1 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" +
                                                           audio_file()));
    EXPECT_EQ(lines_with(r.text, "[demo] net:"),
              std::vector<std::string>{"[demo] net: state 3; udp loopback: 16 bytes back, same: yes"})
        << r.text;
    const char* const road[] = {
        "[sys_net] PS3_NET_ONLINE: host sockets registered (28 exports)",
        "[cellNetCtl] GetState() -> IPObtained",
        "[sys_net] socket(2, 2, 0) -> *",
        "[sys_net] bind(*, 127.0.0.1:*)",
        "[demo] net: state 3; udp loopback: 16 bytes back, same: yes",
        "[demo] done: every check held",
    };
    const char* missing = first_step_missing(r.text, road);
    EXPECT_EQ(missing, nullptr) << "missing, or out of order: " << missing << "\n" << r.text;
    EXPECT_EQ(r.status, 0) << r.text;
}

}  // namespace
