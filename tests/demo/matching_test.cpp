// The demo's matching road: the matching and ranking records as the
// PowerPC compiler lays them out, printed by both builds (the Linux one
// under qemu-ppc64); a context that cannot start offline in the main job;
// and, through the project's relay server, a started context that creates
// a room of four and reads its joined record.
#include <string>
#include <vector>

#include "demo_run.h"
#include "psnr_relay.h"

namespace {

using namespace demo;

const std::vector<std::string> k_layout = {
    "[demo] matching layout: room 72, member 88, external 88, updates 28 36, message 20, search 16, user 44, "
    "rank 128 136",
    "[demo] matching offsets: room 36 44 60 64, member 4 48 56 72 76, external 24 38 48 60 80, rank 88 104 120",
};

std::vector<std::string> layout_lines(const std::string& text) {
    std::vector<std::string> v = lines_with(text, "[demo] matching layout:");
    for (const std::string& l : lines_with(text, "[demo] matching offsets:")) v.push_back(l);
    return v;
}

TEST_F(Demo, MatchingRecordsHaveTheRuntimesLayout) {
    EXPECT_EQ(layout_lines(linux_run().text), k_layout) << linux_run().text;
    EXPECT_EQ(layout_lines(demo_run().text), k_layout);
}

TEST_F(Demo, MatchingCannotStartOffline) {
    const run_output& r = demo_run();
    EXPECT_EQ(lines_with(r.text, "[demo] matching:"),
              std::vector<std::string>{"[demo] matching: start event 0x6F01, error 0x80022C05 (offline)"})
        << r.text;
}

TEST_F(Demo, MatchingCreatesARoomThroughTheRelay) {
    kt::RelayServer relay;
    const run_output r = run(app_command(prefs_root(), "PS3_NET_ONLINE=1 PSNR_SERVER=" + relay.address() +
                                                           " PS3_NP_ONLINE_ID=demoplayer SDL_AUDIODRIVER=disk "
                                                           "SDL_DISKAUDIOFILE=" + audio_file()));
    EXPECT_EQ(lines_with(r.text, "[demo] matching:"),
              std::vector<std::string>{"[demo] matching: started (0x6F02); room created, member 1 of 1, max 4"})
        << r.text;
    const char* const road[] = {
        "[sceNpMatching2] Init (online via psnr)",
        "[sceNpMatching2] CreateContext(KESTRUNE1_01) -> 1",
        "[sceNpMatching2] request 1: event 0x0101",
        "[sceNpMatching2] created room * as member 1 (1/4)",
        "[demo] matching: started (0x6F02); room created, member 1 of 1, max 4",
        "[demo] done: every check held",
    };
    const char* missing = first_step_missing(r.text, road);
    EXPECT_EQ(missing, nullptr) << "missing, or out of order: " << missing << "\n" << r.text;
}

}  // namespace
