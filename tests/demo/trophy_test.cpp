// The demo's trophy road: registration with its two statuses, trophy 5
// unlocked once, and a second context that reads the file back; the file
// it leaves under the game-data root holds exactly that trophy.
#include <ctime>
#include <string>
#include <vector>

#include "demo_run.h"
#include "fixtures.h"
#include "text.h"

namespace {

using namespace demo;

TEST_F(Demo, TrophyRoadUnlocksOnceAndReadsTheFileBack) {
    // Each test runs in a process of its own, so the run happens here.
    const time_t before = time(nullptr);
    const run_output& r = demo_run();
    const time_t after = time(nullptr);
    EXPECT_EQ(lines_with(r.text, "[demo] trophy:"),
              (std::vector<std::string>{
                  "[demo] trophy: registered, status 3 then 8",
                  "[demo] trophy: unlock 5 -> 0x00000000, again -> 0x80022915",
                  "[demo] trophy: read back by a new context: 1 of 128 unlocked (trophy 5), tick set: yes"}))
        << r.text;
    const char* const road[] = {
        "[sceNpTrophy] CreateContext(commId=\"KESTRUNE1\") -> ctx=1",
        "[sceNpTrophy] RegisterContext(ctx=1, handle=1, statusCb=0x*, arg=0x00005EED) -> loaded saved data",
        "[sceNpTrophy] Unlocked trophy 5 (context 1)",
        "[sceNpTrophy] CreateContext(commId=\"KESTRUNE1\") -> ctx=2",
    };
    const char* missing = first_step_missing(r.text, road);
    EXPECT_EQ(missing, nullptr) << "missing, or out of order: " << missing << "\n" << r.text;

    const std::string text = kt::read_file(gamedata_root() + "/trophies/KESTRUNE1.json");
    const std::string head = "{\n  \"trophies\": [\n    { \"id\": 5, \"timestamp\": ";
    const std::string tail = " }\n  ]\n}\n";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    ASSERT_GT(text.size(), head.size() + tail.size());
    const std::string stamp = text.substr(head.size(), text.size() - head.size() - tail.size());
    ASSERT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_GE(std::stoll(stamp), (long long)before);
    EXPECT_LE(std::stoll(stamp), (long long)after);
    EXPECT_EQ(text.substr(head.size() + stamp.size()), tail);
    EXPECT_EQ(kt::command_output("jq -c '.trophies|map(.id)' " + gamedata_root() + "/trophies/KESTRUNE1.json"), "[5]\n");
}

TEST_F(Demo, TrophyRoadIsNotServedOnLinux) {
    EXPECT_EQ(lines_with(linux_run().text, "[demo] trophy:"),
              (std::vector<std::string>{"[demo] trophy: no trophies here"}))
        << linux_run().text;
}

}  // namespace
