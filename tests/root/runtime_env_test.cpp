// The launcher's settings turned into the runtime's environment: the
// "[settings]" line and the variables, from preferences files as a player's
// device would hold them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/launcher_prefs.h"
#include "app/runtime_env.h"
#include "input/telvoro_controllers.h"
#include "kit.h"
#include "platform/host_prefs.h"
#include "runtime/hle/audio/cellAudio.h"

namespace {

// The RuntimeEnv tests write a preferences file into a temporary config folder, load it, apply it,
// then read the result from the process environment and from captured stderr. PromptStyle passes
// its inputs straight to the rule function. The LauncherPrefs tests use the same preference store
// without applying it, checking stored values, their types and the reset. The environment and the
// store belong to the whole process, so the config folder must be set before the store is
// reloaded, and LANGUAGE before the settings are applied.
uint64_t injected_memory(void* p) { return *static_cast<uint64_t*>(p); }

// Turns getenv's null into visible text, so a removed variable can be compared and is told apart
// from one set to an empty string.
std::string env_or_unset(const char* name) {
    const char* v = getenv(name);
    return v ? v : "<unset>";
}

// Cuts from the tag up to the newline, leaving the newline out. If no newline follows, the length
// comes out larger than the text and substr takes the rest.
std::string settings_line(const std::string& err) {
    const size_t at = err.find("[settings] ");
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
}

class RuntimeEnv : public ::testing::Test {
protected:
    kt::TempDir config, data;
    void SetUp() override {
        kt::set_switch("XDG_CONFIG_HOME", config.path().c_str());
        kt::set_switch("XDG_DATA_HOME", data.path().c_str());
        // An ofstream does not create missing folders; without this the write in apply would fail
        // silently and no stored setting would be read.
        std::filesystem::create_directories(config.path() + "/kestrune");
    }
    // Writes the preferences file (a JSON object's members), reads it and
    // registers the defaults as the launcher does; then applies.
    std::string apply(const std::string& members, uint64_t memory = 4ull << 30) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the reload reads it. Empty members give "{}", a file with no stored
        // settings.
        std::ofstream(config.path() + "/kestrune/preferences.json") << "{" << members << "}";
        host_prefs_reload();
        register_default_preferences();
        // The host holds a pointer to this call's own parameter, so it must not be used after
        // apply returns.
        runtime_env_host host = {&memory, injected_memory};
        // Capture starts after loading and registering, so the returned text holds only what is
        // written to stderr from here on.
        kt::StdCapture err(2);
        apply_runtime_environment(&host);
        return err.take();
    }
};

TEST_F(RuntimeEnv, AFreshInstallGivesTheDefaults) {
    kt::set_switch("LANGUAGE", "it");
    const std::string err = apply("");
    EXPECT_EQ(settings_line(err),
              "[settings] res=720p upscale=off fps=30 aa=off sharpen=0.00 aniso=1 grade=off hd=0 lang=it mute=0 "
              "prompts=auto");
    EXPECT_EQ(err.find("[DIAG]"), std::string::npos);
    // Muting off is shown by the absence of PS3_MUTE, although the settings line prints mute=0.
    // The 512 belongs to the default memory of 4 GiB, below the limit tested in the next table.
    const std::pair<const char*, const char*> want[] = {
        {"PS3_RENDER_RESOLUTION", "720p"}, {"PS3_UPSCALE", "off"}, {"PS3_FPS_CAP", "30"},  {"PS3_AA", "off"},
        {"PS3_SHARPEN", "0.00"},           {"PS3_ANISO", "1"},     {"PS3_GRADE", "off"},   {"PS3_HD_TEX", "0"},
        {"PS3_HD_TEX_BUDGET_MB", "512"},   {"PS3_LANG", "it"},     {"PS3_MUTE", "<unset>"},
    };
    for (auto& [name, value] : want) EXPECT_EQ(env_or_unset(name), value) << name;
}

// One stored setting (or device language or memory) at a time, and the
// variable it gives.
TEST_F(RuntimeEnv, EachSettingGivesItsVariable) {
    // A device language loses its region: "es_MX" gives es, and "SV-se" gives sv in lower case.
    // "ja" falls back to en, and so does "pt_BR:es", whose second entry is not tried. A stored
    // language wins over the device's, while "auto" hands the choice back to it.
    struct {
        const char* members;
        const char* language;  // LANGUAGE
        // 8388608000 bytes is 8000 times 1048576. That exact amount gives the 768 budget, and one
        // byte less gives 512.
        uint64_t memory;
        const char* variable;
        // Sharpen is a percentage held to 0 to 100 and printed as a fraction: 250 gives 1.00, 35
        // gives 0.35. Aniso is raised to at least 1, and 32 passes unchanged. A value of the wrong
        // type, such as the number 1080 for a resolution, gives the default.
        const char* want;
    } cases[] = {
        {"", "ja", 0, "PS3_LANG", "en"},
        {"", "es_MX", 0, "PS3_LANG", "es"},
        {"", "pt_BR:es", 0, "PS3_LANG", "en"},
        {"", "SV-se", 0, "PS3_LANG", "sv"},
        {"\"telvoro.language\": \"de\"", "it", 0, "PS3_LANG", "de"},
        {"\"telvoro.language\": \"auto\"", "fr_CA", 0, "PS3_LANG", "fr"},
        {"\"telvoro.sharpen\": 250", "it", 0, "PS3_SHARPEN", "1.00"},
        {"\"telvoro.sharpen\": -5", "it", 0, "PS3_SHARPEN", "0.00"},
        {"\"telvoro.sharpen\": 35", "it", 0, "PS3_SHARPEN", "0.35"},
        {"\"telvoro.sharpen\": \"much\"", "it", 0, "PS3_SHARPEN", "0.00"},
        {"\"telvoro.aniso\": 0", "it", 0, "PS3_ANISO", "1"},
        {"\"telvoro.aniso\": -3", "it", 0, "PS3_ANISO", "1"},
        {"\"telvoro.aniso\": 32", "it", 0, "PS3_ANISO", "32"},
        {"\"telvoro.aniso\": 8", "it", 0, "PS3_ANISO", "8"},
        {"", "it", 8388608000ull, "PS3_HD_TEX_BUDGET_MB", "768"},
        {"", "it", 8388607999ull, "PS3_HD_TEX_BUDGET_MB", "512"},
        {"\"telvoro.renderResolution\": 1080", "it", 0, "PS3_RENDER_RESOLUTION", "720p"},
        {"\"telvoro.renderResolution\": \"1440p\"", "it", 0, "PS3_RENDER_RESOLUTION", "1440p"},
        {"\"telvoro.upscale\": true", "it", 0, "PS3_UPSCALE", "off"},
        {"\"telvoro.upscale\": \"metalfx\"", "it", 0, "PS3_UPSCALE", "metalfx"},
        {"\"telvoro.grade\": 2", "it", 0, "PS3_GRADE", "off"},
        {"\"telvoro.grade\": \"anime\"", "it", 0, "PS3_GRADE", "anime"},
        {"\"telvoro.fxaa\": true", "it", 0, "PS3_AA", "fxaa"},
        {"\"telvoro.hdTextures\": true", "it", 0, "PS3_HD_TEX", "1"},
        {"\"telvoro.mute\": true", "it", 0, "PS3_MUTE", "1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.members) + " / " + c.language);
        kt::set_switch("LANGUAGE", c.language);
        apply(c.members, c.memory);
        EXPECT_EQ(env_or_unset(c.variable), c.want);
    }
}

// Muting off removes a PS3_MUTE the process was started with, and the host
// mute switch follows the setting.
TEST_F(RuntimeEnv, MuteSetsTheSwitchAndOffRemovesTheVariable) {
    kt::set_switch("LANGUAGE", "it");
    // The variable is present beforehand, so "<unset>" below shows that it was removed and not
    // merely never set.
    kt::set_switch("PS3_MUTE", "1");
    std::string err = apply("\"telvoro.mute\": false");
    EXPECT_EQ(env_or_unset("PS3_MUTE"), "<unset>");
    EXPECT_EQ(telvoro_ios_is_muted(), 0);
    // The spaces on both sides make the match cover the whole field.
    EXPECT_NE(settings_line(err).find(" mute=0 "), std::string::npos);
    // Applying again in the same process checks the change from off to on as well.
    err = apply("\"telvoro.mute\": true");
    EXPECT_EQ(env_or_unset("PS3_MUTE"), "1");
    EXPECT_EQ(telvoro_ios_is_muted(), 1);
    EXPECT_NE(settings_line(err).find(" mute=1 "), std::string::npos);
}

// The stored prompts text goes into the line as it is; advanced logs add
// the device line.
TEST_F(RuntimeEnv, PromptsAsStoredAndTheDiagnosticLine) {
    kt::set_switch("LANGUAGE", "it");
    const std::string err = apply("\"telvoro.buttonPrompts\": \"xbox\", \"telvoro.advancedLogs\": true");
    // prompts is the last field of the line, so no space is expected after it.
    EXPECT_NE(settings_line(err).find(" prompts=xbox"), std::string::npos) << err;
    EXPECT_NE(err.find("[DIAG] gpu='kestrune CPU device' screen=1280x720@1.0x metalfx=1 hd_files=0 "
                       "prompt_packs=(xbox=0,switch=0) pad=0('none')\n"),
              std::string::npos)
        << err;
}

// A stored style name wins over the detected pad. "auto", null and an unknown word such as "sega"
// follow the pad if one is connected, and give PlayStation if none is, whatever style was
// detected.
TEST(RuntimeEnvRules, PromptStyle) {
    struct {
        const char* stored;
        int controllers, detected, want;
    } cases[] = {
        {"auto", 0, TELVORO_STYLE_XBOX, TELVORO_STYLE_PLAYSTATION},
        {"auto", 1, TELVORO_STYLE_XBOX, TELVORO_STYLE_XBOX},
        {"auto", 2, TELVORO_STYLE_NINTENDO, TELVORO_STYLE_NINTENDO},
        {nullptr, 0, TELVORO_STYLE_NINTENDO, TELVORO_STYLE_PLAYSTATION},
        {"xbox", 0, TELVORO_STYLE_PLAYSTATION, TELVORO_STYLE_XBOX},
        {"nintendo", 1, TELVORO_STYLE_XBOX, TELVORO_STYLE_NINTENDO},
        {"playstation", 1, TELVORO_STYLE_XBOX, TELVORO_STYLE_PLAYSTATION},
        {"sega", 1, TELVORO_STYLE_XBOX, TELVORO_STYLE_XBOX},
    };
    for (auto& c : cases)
        EXPECT_EQ(runtime_env_prompt_style(c.stored, c.controllers, c.detected), c.want)
            << (c.stored ? c.stored : "null") << " " << c.controllers;
}

// The controls' writing rules, and Reset bringing every default back.
class LauncherPrefs : public ::testing::Test {
protected:
    kt::TempDir config;
    void SetUp() override {
        kt::set_switch("XDG_CONFIG_HOME", config.path().c_str());
        // The store must be reloaded once the folder has changed, or it would keep the values read
        // for an earlier test.
        host_prefs_reload();
        register_default_preferences();
    }
};

TEST_F(LauncherPrefs, TwentyFourKeysWithTheirDefaults) {
    EXPECT_STREQ(g_launcher_prefs[0].key, "telvoro.renderResolution");
    EXPECT_STREQ(g_launcher_prefs[k_launcher_pref_count - 1].key, "telvoro.sixaxisInvertX");
    // The fallbacks in these reads differ from the expected values, so a key without a registered
    // default would fail its check.
    char buf[64];
    EXPECT_STREQ(launcher_pref_text("telvoro.sixaxisMode", buf, sizeof buf, "?"), "hybrid");
    EXPECT_TRUE(host_prefs_bool("telvoro.autoHideTouchWithPad", false));
    EXPECT_TRUE(host_prefs_bool("telvoro.touchVisible", false));
    EXPECT_EQ(host_prefs_double("telvoro.touchOpacity", 0), 85.0);
    EXPECT_EQ(host_prefs_double("telvoro.pictureSize", 0), 100.0);
    EXPECT_EQ(host_prefs_integer("telvoro.aniso", 0), 1);
    EXPECT_EQ(host_prefs_type("telvoro.aniso"), HOST_PREF_INTEGER);
    EXPECT_EQ(host_prefs_type("telvoro.sharpen"), HOST_PREF_DOUBLE);
    // A registered default can be read but does not count as set; only a stored value does.
    for (const launcher_pref& p : g_launcher_prefs) EXPECT_FALSE(host_prefs_is_set(p.key)) << p.key;
}

TEST_F(LauncherPrefs, ControlsStoreTheirValuesAndResetRestoresDefaults) {
    // Halves round away from zero: 35.5 gives 36 and -0.5 gives -1, where truncation would give 35
    // and 0.
    struct {
        double slid, stored;
    } sliders[] = {{35.5, 36}, {-0.5, -1}, {24.4, 24}, {-20.6, -21}, {100, 100}};
    for (auto& s : sliders) {
        launcher_store_slider("telvoro.posX", s.slid);
        EXPECT_EQ(host_prefs_double("telvoro.posX", 99), s.stored) << s.slid;
        // The position stays a double although the stored value is whole.
        EXPECT_EQ(host_prefs_type("telvoro.posX"), HOST_PREF_DOUBLE);
    }
    launcher_store_aniso(16);
    EXPECT_EQ(host_prefs_type("telvoro.aniso"), HOST_PREF_INTEGER);
    launcher_store_choice("telvoro.renderResolution", "1080p");
    launcher_store_switch("telvoro.touchVisible", false);
    EXPECT_TRUE(host_prefs_set_dictionary("telvoro.touchLayout", R"({"dpad":{"x":1}})"));
    // Reading the file again shows that the controls' values reached the disk and not only memory.
    host_prefs_reload();
    EXPECT_EQ(host_prefs_integer("telvoro.aniso", 0), 16);
    // Both the default and the fallback are true, so false can come only from the stored value.
    EXPECT_FALSE(host_prefs_bool("telvoro.touchVisible", true));

    launcher_reset_preferences();
    char buf[64];
    EXPECT_STREQ(launcher_pref_text("telvoro.renderResolution", buf, sizeof buf, "?"), "720p");
    EXPECT_EQ(host_prefs_integer("telvoro.aniso", 0), 1);
    EXPECT_TRUE(host_prefs_bool("telvoro.touchVisible", false));
    // The layout has no registered default, so after the reset it has no type at all, unlike the
    // keys above.
    EXPECT_EQ(host_prefs_type("telvoro.touchLayout"), HOST_PREF_NONE);
    // The second reload checks that the reset also cleared the file.
    host_prefs_reload();
    for (const launcher_pref& p : g_launcher_prefs) EXPECT_FALSE(host_prefs_is_set(p.key)) << p.key;
    EXPECT_FALSE(host_prefs_is_set("telvoro.touchLayout"));
}

}  // namespace
