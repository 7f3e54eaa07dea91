// Preferences: the registration domain, typed values in the file, and the
// file as other processes see it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "kit.h"
#include "platform/host_prefs.h"
#include "waits.h"

namespace {

class Prefs : public ::testing::Test {
protected:
    kt::TempDir config;
    void SetUp() override {
        kt::set_switch("XDG_CONFIG_HOME", config.path().c_str());
        host_prefs_reload();
    }
    std::string file() const { return config.path() + "/kestrune/preferences.json"; }
    std::string file_text() const { return kt::file_text(file()); }
};

std::string text(const char* key) {
    char buf[256];
    return host_prefs_string(key, buf, sizeof buf) ? buf : "<none>";
}

TEST_F(Prefs, DefaultUntilSetAndAfterRemoval) {
    host_prefs_register_string("t.res", "720p");
    host_prefs_register_integer("t.aniso", 1);
    EXPECT_EQ(text("t.res"), "720p");
    EXPECT_FALSE(host_prefs_is_set("t.res"));
    ASSERT_TRUE(host_prefs_set_string("t.res", "1080p"));
    EXPECT_EQ(text("t.res"), "1080p");
    EXPECT_TRUE(host_prefs_is_set("t.res"));
    ASSERT_TRUE(host_prefs_remove("t.res"));
    EXPECT_EQ(text("t.res"), "720p");
    EXPECT_EQ(host_prefs_integer("t.aniso", 99), 1);
    EXPECT_EQ(host_prefs_integer("t.unknown", 99), 99);
    EXPECT_EQ(text("t.unknown"), "<none>");
    EXPECT_EQ(host_prefs_type("t.unknown"), HOST_PREF_NONE);
}

// The file holds only the keys that were set, never a default, and a
// second process reads them with their types.
TEST_F(Prefs, FileHoldsOnlySetKeysAndAnotherProcessReadsThem) {
    const int st = kt::in_child([] {
        host_prefs_register_string("t.default", "kept in memory");
        host_prefs_set_string("t.s", "de");
        host_prefs_set_bool("t.b", true);
        host_prefs_set_integer("t.i", -3);
        host_prefs_set_double("t.d", 35.0);
        host_prefs_set_string("t.gone", "x");
        host_prefs_remove("t.gone");
    });
    ASSERT_TRUE(WIFEXITED(st));
    const nlohmann::json j = nlohmann::json::parse(file_text());
    EXPECT_EQ(j.size(), 4u) << j.dump();
    EXPECT_FALSE(j.contains("t.default"));
    host_prefs_reload();
    EXPECT_EQ(text("t.s"), "de");
    EXPECT_TRUE(host_prefs_bool("t.b", false));
    EXPECT_EQ(host_prefs_integer("t.i", 0), -3);
    EXPECT_EQ(host_prefs_type("t.i"), HOST_PREF_INTEGER);
    EXPECT_EQ(host_prefs_double("t.d", 0), 35.0);
    EXPECT_EQ(host_prefs_type("t.d"), HOST_PREF_DOUBLE) << "a whole double stays a double";
    EXPECT_EQ(text("t.gone"), "<none>");
}

TEST_F(Prefs, DictionaryRoundTrips) {
    const char* layout = R"({"dpad":{"scale":1.25,"x":-12.5,"y":40.0},"face":{"scale":0.8,"x":3,"y":-7}})";
    ASSERT_TRUE(host_prefs_set_dictionary("t.layout", layout));
    EXPECT_EQ(host_prefs_type("t.layout"), HOST_PREF_DICTIONARY);
    host_prefs_reload();
    char buf[512];
    const size_t n = host_prefs_dictionary("t.layout", buf, sizeof buf);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(nlohmann::json::parse(buf), nlohmann::json::parse(layout));
    EXPECT_EQ(host_prefs_dictionary("t.layout", buf, 4), n) << "the length even when it does not fit";
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(host_prefs_set_dictionary("t.layout2", "[1,2]")) << "not an object";
    EXPECT_FALSE(host_prefs_set_dictionary("t.layout2", "{"));
    EXPECT_EQ(host_prefs_type("t.layout2"), HOST_PREF_NONE);
}

// A stored value of another type than the one read falls back to the
// registered default; numbers serve the numeric and boolean reads.
TEST_F(Prefs, WrongTypeReadsTheRegisteredDefault) {
    std::filesystem::create_directories(config.path() + "/kestrune");
    std::ofstream(file()) << R"({"t.res": 1080, "t.flag": "yes", "t.num": "12", "t.on": 1, "t.int": 7.9,
                                 "t.dict": "x"})";
    host_prefs_reload();
    host_prefs_register_string("t.res", "720p");
    host_prefs_register_bool("t.flag", false);
    host_prefs_register_double("t.num", 4.5);
    host_prefs_register_bool("t.on", false);
    EXPECT_EQ(text("t.res"), "720p");
    EXPECT_EQ(host_prefs_type("t.res"), HOST_PREF_INTEGER) << "what is stored";
    EXPECT_FALSE(host_prefs_bool("t.flag", true));
    EXPECT_EQ(host_prefs_double("t.num", 0), 4.5);
    EXPECT_TRUE(host_prefs_bool("t.on", false));
    EXPECT_EQ(host_prefs_integer("t.int", 0), 7);
    EXPECT_EQ(host_prefs_dictionary("t.dict", nullptr, 0), 0u);
}

// The files beside the preferences file.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A damaged file (no JSON, no object, nested past 64 levels) is moved aside
// as preferences.json.bad-<time> with one line naming both and why, before
// anything writes: the next change writes a new file and the old one stays.
TEST_F(Prefs, ADamagedFileIsKeptAsideWithOneLine) {
    const std::string dir = config.path() + "/kestrune";
    const struct {
        std::string text, why;
    } cases[] = {
        {"{\"t.s\": \"de\"", "parse error"},
        {"[\"t.s\"]", "it is not a JSON object"},
        {"{\"t.deep\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
         "it nests deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::ofstream(file()) << c.text;
        kt::StdCapture err(2);
        host_prefs_reload();
        EXPECT_EQ(text("t.s"), "<none>");
        const std::string said = err.take();
        const std::vector<std::string> names = names_in(dir);
        ASSERT_EQ(names.size(), 1u);
        ASSERT_EQ(names[0].rfind("preferences.json.bad-", 0), 0u) << names[0];
        EXPECT_EQ(kt::file_text(dir + "/" + names[0]), c.text) << "kept as it was";
        EXPECT_EQ(said.rfind("[prefs] " + file() + " is damaged (", 0), 0u) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_NE(said.find("; kept as " + dir + "/" + names[0] + ", the settings start from their defaults\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        ASSERT_TRUE(host_prefs_set_string("t.s", "fr"));
        EXPECT_EQ(nlohmann::json::parse(file_text()), nlohmann::json::parse(R"({"t.s":"fr"})"));
        EXPECT_EQ(names_in(dir).size(), 2u);
    }
    EXPECT_FALSE(host_prefs_set_dictionary("t.deep", (std::string(65, '{') + std::string(65, '}')).c_str()));
}

// Temporary files of writers that ended before their rename are removed at
// the first read; a running writer's is left alone.
TEST_F(Prefs, StaleTemporaryFilesGoAtTheFirstRead) {
    const std::string dir = config.path() + "/kestrune";
    std::filesystem::create_directories(dir);
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    for (const std::string& pid : {std::to_string(gone), std::to_string(getppid()), std::string("x1")})
        std::ofstream(file() + ".tmp." + pid) << "{";
    host_prefs_reload();
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"preferences.json.tmp." + std::to_string(getppid()),
                                                       "preferences.json.tmp.x1"}));
}

// A folder the file cannot go into: the write fails and says where and why.
TEST_F(Prefs, AnUnwritableFolderIsSaid) {
    std::ofstream(config.path() + "/kestrune") << "a file where the folder goes";
    host_prefs_reload();
    EXPECT_FALSE(host_prefs_set_string("t.s", "de"));
    EXPECT_EQ(host_prefs_failure(), "cannot make the folder " + config.path() + "/kestrune: Not a directory");
    EXPECT_EQ(text("t.s"), "de") << "kept in memory";
}

// A writer killed at any point leaves the old file or the new one, whole.
TEST_F(Prefs, KilledWriterLeavesAFileThatParses) {
    for (int round = 0; round < 5; round++) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            std::string big(20000, 'x');
            for (int i = 0;; i++) {
                big[i % big.size()] = (char)('a' + i % 26);
                host_prefs_set_string("t.big", big.c_str());
                host_prefs_set_integer("t.count", i);
            }
        }
        ASSERT_TRUE(kt::eventually([&] { return std::filesystem::exists(file()); }));
        usleep(2000 * (round + 1));  // a different point of the writer's loop each round
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st));
        const nlohmann::json j = nlohmann::json::parse(file_text(), nullptr, false);
        ASSERT_TRUE(j.is_object()) << "round " << round;
        EXPECT_TRUE(j.contains("t.big"));
    }
}

}  // namespace
