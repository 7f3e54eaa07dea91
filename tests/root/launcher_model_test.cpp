// The launcher's models: the language choice, the settings card's rows,
// labels and rules, Reset and Clear Log, the controller status line, the
// game surface's placement, and the in-game quick menu.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/diag_log.h"
#include "app/game_surface.h"
#include "app/launcher_text.h"
#include "app/movie_player.h"
#include "app/settings_card.h"
#include "app/telvoro_input_bridge.h"
#include "app/tex_override.h"
#include "fresh_process.h"
#include "input/telvoro_sixaxis.h"
#include "input/telvoro_touch.h"
#include "launcher_kit.h"
#include "platform/host_motion.h"
#include "platform/host_view.h"
#include "runtime/hle/audio/cellAudio.h"

namespace {

using lk::LauncherTest;

TEST(LauncherLanguage, SpanishForEveryEsLanguageOnly) {
    const struct {
        const char* language;
        bool spanish;
    } cases[] = {{"es-419", true}, {"es-ES", true}, {"ES_mx", true}, {"ca-ES", false},
                 {"pt", false},    {"en", false},   {"", false},     {nullptr, false}};
    for (const auto& c : cases) EXPECT_EQ(ui_language_is_spanish(c.language), c.spanish) << (c.language ? c.language : "null");
}

// The choice is the first preferred language's, made once per process.
TEST(LauncherLanguage, TheProcessChoosesOnce) {
    KT_NEEDS_FRESH_PROCESS("LANGUAGE");
    kt::set_switch("LANGUAGE", "es-419:en");
    EXPECT_STREQ(L("Play", "Jugar"), "Jugar");
    kt::set_switch("LANGUAGE", "en");
    EXPECT_STREQ(L("Play", "Jugar"), "Jugar");
}

class SettingsCard : public LauncherTest {
protected:
    std::string label(LauncherController& c, const char* key) {
        return c.valueLabels()[settings_row_for_key(key) - g_settings_rows];
    }
    bool enabled(LauncherController& c, const char* key) {
        return c.rowsEnabled()[settings_row_for_key(key) - g_settings_rows];
    }
};

TEST_F(SettingsCard, AnAnisotropyNoOptionHoldsShowsTheFirstAndChecksNone) {
    host_prefs_set_integer("telvoro.aniso", 3);
    LauncherController c(&services);
    c.loadPreferencesIntoUI();
    EXPECT_EQ(label(c, "telvoro.aniso"), "1x");
    EXPECT_EQ(settings_row_checked(*settings_row_for_key("telvoro.aniso")), -1);
    c.pick("telvoro.aniso", "8");
    EXPECT_EQ(host_prefs_type("telvoro.aniso"), HOST_PREF_INTEGER);
    EXPECT_EQ(host_prefs_integer("telvoro.aniso", 0), 8);
    EXPECT_EQ(label(c, "telvoro.aniso"), "8x");
    EXPECT_EQ(settings_row_checked(*settings_row_for_key("telvoro.aniso")), 3);
}

TEST_F(SettingsCard, SlidersStoreWholeNumbersWithinTheirRange) {
    LauncherController c(&services);
    c.setSlider("telvoro.sharpen", 42.5);
    EXPECT_EQ(host_prefs_type("telvoro.sharpen"), HOST_PREF_DOUBLE);
    EXPECT_EQ(host_prefs_double("telvoro.sharpen", 0), 43.0);
    EXPECT_EQ(label(c, "telvoro.sharpen"), "43 %");
    c.setSlider("telvoro.posX", -20.5);
    EXPECT_EQ(host_prefs_double("telvoro.posX", 0), -20.0);
    EXPECT_EQ(label(c, "telvoro.posX"), "-20 %");
}

// The viewport sliders follow the custom-viewport switch and keep their
// values; "Right Stick Only" disables sensitivity and X inversion once the
// menu has reloaded the card.
TEST_F(SettingsCard, EnabledFlagsFollowTheirSwitchAndMode) {
    LauncherController c(&services);
    c.setSlider("telvoro.pictureSize", 70);
    c.loadPreferencesIntoUI();
    for (const char* key : {"telvoro.pictureSize", "telvoro.posX", "telvoro.posY"}) EXPECT_FALSE(enabled(c, key)) << key;
    EXPECT_EQ(label(c, "telvoro.pictureSize"), "70 %");
    c.setSwitch("telvoro.customViewport", true);
    for (const char* key : {"telvoro.pictureSize", "telvoro.posX", "telvoro.posY"}) EXPECT_TRUE(enabled(c, key)) << key;

    EXPECT_TRUE(enabled(c, "telvoro.sixaxisSensitivity"));
    c.pick("telvoro.sixaxisMode", "rstick");
    EXPECT_FALSE(enabled(c, "telvoro.sixaxisSensitivity"));
    EXPECT_FALSE(enabled(c, "telvoro.sixaxisInvertX"));
    EXPECT_EQ(label(c, "telvoro.sixaxisMode"), "Right Stick Only");
    c.pick("telvoro.sixaxisMode", "sensors");
    EXPECT_TRUE(enabled(c, "telvoro.sixaxisInvertX"));
}

// Reset takes every key back to its default and the touch layout with
// them, and unmutes at once.
TEST_F(SettingsCard, ResetRestoresTheKeysAndTheLayoutUnmuted) {
    LauncherController c(&services);
    for (const launcher_pref& p : g_launcher_prefs) {
        if (p.type == HOST_PREF_STRING) host_prefs_set_string(p.key, "changed");
        else if (p.type == HOST_PREF_BOOL) host_prefs_set_bool(p.key, p.number == 0);
        else if (p.type == HOST_PREF_INTEGER) host_prefs_set_integer(p.key, 16);
        else host_prefs_set_double(p.key, 61);
    }
    ASSERT_TRUE(host_prefs_set_dictionary("telvoro.touchLayout", "{\"dpad\":{\"dx\":4}}"));
    c.setSwitch("telvoro.mute", true);
    EXPECT_EQ(telvoro_ios_is_muted(), 1);
    c.reset_preferences();
    for (const launcher_pref& p : g_launcher_prefs) EXPECT_FALSE(host_prefs_is_set(p.key)) << p.key;
    EXPECT_FALSE(host_prefs_is_set("telvoro.touchLayout"));
    EXPECT_EQ(telvoro_ios_is_muted(), 0);
    EXPECT_EQ(c.status(LAUNCHER_STATUS_METAL), "Settings reset.");
    EXPECT_EQ(label(c, "telvoro.renderResolution"), "720p (1x)");
    EXPECT_EQ(label(c, "telvoro.touchOpacity"), "85 %");
    host_prefs_reload();
    EXPECT_FALSE(host_prefs_is_set("telvoro.sharpen"));
}

TEST_F(SettingsCard, ClearLogStartsTheLogAgain) {
    const int st = kt::in_child([&] {
        if (!diag_log_open(docs.path().c_str())) _exit(3);
        fprintf(stderr, "an older line\n");
        LauncherController c(&services);
        c.clear_log();
        fprintf(stderr, "after\n");
        if (c.status(LAUNCHER_STATUS_METAL) != "Log cleared.") _exit(4);
    });
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(kt::file_text(docs.path() + "/TelvoroMetal.log"), "[launcher] Log reiniciado manualmente\nafter\n");
    // Without a log there is nothing to clear.
    LauncherController c(&services);
    c.clear_log();
    EXPECT_EQ(c.status(LAUNCHER_STATUS_METAL), "");
}

// --set goes through the row's control: a menu takes its options only, a
// switch on or off, a slider a number inside its range (rounded, never
// clamped); a disabled row is refused until its switch enables it. Each
// refusal says why and changes nothing.
TEST_F(SettingsCard, SetChangesOneRowByItsRules) {
    const struct {
        const char* assignment;
        const char* error;  // "" when it is taken
        const char* key;
        const char* want;  // the row's label afterwards
    } cases[] = {
        {"telvoro.sharpen=42.5", "", "telvoro.sharpen", "43 %"},
        {"sharpen=250", "telvoro.sharpen takes a number from 0 to 100", "telvoro.sharpen", "43 %"},
        {"sharpen=-0.5", "telvoro.sharpen takes a number from 0 to 100", "telvoro.sharpen", "43 %"},
        {"sharpen=soft", "telvoro.sharpen takes a number from 0 to 100", "telvoro.sharpen", "43 %"},
        {"sharpen=100", "", "telvoro.sharpen", "100 %"},
        {"aniso=4", "", "telvoro.aniso", "4x"},
        {"aniso=3", "telvoro.aniso takes one of: 1 2 4 8 16", "telvoro.aniso", "4x"},
        {"fxaa=on", "", "telvoro.fxaa", "on"},
        {"fxaa=maybe", "telvoro.fxaa takes on or off", "telvoro.fxaa", "on"},
        {"posX=5", "telvoro.posX is disabled while telvoro.customViewport is off; set customViewport=on first",
         "telvoro.posX", "0 %"},
        {"customViewport=on", "", "telvoro.customViewport", "on"},
        {"posX=5", "", "telvoro.posX", "5 %"},
        {"posX=-21", "telvoro.posX takes a number from -20 to 20", "telvoro.posX", "5 %"},
        {"sixaxisMode=rstick", "", "telvoro.sixaxisMode", "Right Stick Only"},
        {"sixaxisInvertX=on",
         "telvoro.sixaxisInvertX is disabled while telvoro.sixaxisMode is rstick; set sixaxisMode=hybrid or "
         "sixaxisMode=sensors first",
         "telvoro.sixaxisInvertX", "off"},
        {"telvoro.touchLayout={}", "no setting named telvoro.touchLayout; kestrune --settings lists them", nullptr,
         nullptr},
        {"nothing=1", "no setting named nothing; kestrune --settings lists them", nullptr, nullptr},
        {"sharpen", "write KEY=VALUE, as in sharpen=40", nullptr, nullptr},
        {"=3", "write KEY=VALUE, as in sharpen=40", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        std::string error;
        EXPECT_EQ(settings_card_set(c.assignment, &error), !*c.error);
        EXPECT_EQ(error, c.error);
        if (c.key) {
            EXPECT_EQ(settings_row_value_label(*settings_row_for_key(c.key)), c.want);
        }
    }
    EXPECT_EQ(host_prefs_type("telvoro.aniso"), HOST_PREF_INTEGER);
}

// A value that cannot be saved is refused with the folder and the error.
TEST_F(SettingsCard, SetSaysWhyAValueCouldNotBeSaved) {
    lk::write(xdg.path() + "/config/kestrune", "a file where the folder goes");
    host_prefs_reload();
    std::string error;
    EXPECT_FALSE(settings_card_set("sharpen=40", &error));
    EXPECT_EQ(error, "it could not be saved: cannot make the folder " + xdg.path() +
                         "/config/kestrune: Not a directory");
}

TEST_F(SettingsCard, ThePrintedCardShowsEverySectionAndRow) {
    settings_card_set("sixaxisMode=rstick", nullptr);
    kt::StdCapture out(1);
    settings_card_print(stdout);
    fflush(stdout);
    const std::string text = out.take();
    const std::string note = "Copy romfs.img into " + docs.path() + ".\n";
    for (const char* s : {"Game & Graphics\n", "Display & Performance\n", "Controls & SIXAXIS\n",
                          "  Internal Resolution: 720p (1x) [telvoro.renderResolution] {*720p 1080p 1440p}\n",
                          "  Sharpness (CAS): 0 % [telvoro.sharpen] 0..100\n",
                          "  Picture Size: 100 % [telvoro.pictureSize] 50..100 (disabled)\n",
                          "  Touch Layout: Customize\n",
                          "  Invert X Axis (SIXAXIS): off [telvoro.sixaxisInvertX] (disabled)\n", note.c_str()})
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
}

// The editor covers the view in edit mode, its opacity limited to 0.25..1,
// and goes once the overlay reports that editing finished (its Done).
TEST_F(SettingsCard, TheLayoutEditorGoesWhenEditingFinishes) {
    host_prefs_set_double("telvoro.touchOpacity", 10);
    LauncherController c(&services);
    c.setView({1180, 820, 0, 24, 0, 20, 2});
    c.openTouchLayoutEditor();
    TelvoroTouchOverlay* e = c.layoutEditor();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->editMode());
    EXPECT_TRUE(e->fpsHidden());
    EXPECT_DOUBLE_EQ(e->controlsOpacity(), 0.25);
    EXPECT_EQ(host_view_frame(e->view()).w, 1180);
    EXPECT_EQ(host_view_frame(e->view()).h, 820);
    e->donePressed();
    host_main_queue_post([](void*) { host_main_queue_stop(); }, nullptr);
    host_main_queue_run();
    EXPECT_EQ(c.layoutEditor(), nullptr);
}

// The main queue's loop runs again after a stop: each run ends at a stop
// of its own.
TEST_F(LauncherTest, EachRunOfTheMainQueueEndsAtAStopOfItsOwn) {
    host_main_queue_post([](void*) { host_main_queue_stop(); }, nullptr);
    host_main_queue_run();
    static bool ran;
    ran = false;
    host_main_queue_post(
        [](void*) {
            ran = true;
            host_main_queue_stop();
        },
        nullptr);
    host_main_queue_run();
    EXPECT_TRUE(ran) << "the first run's stop ended the first run only";
}

// Before a game the surface is the probe's 160 × 90 preview in the lower
// left of the safe area.
TEST_F(SettingsCard, TheSurfaceIsAPreviewWhileNoGameRuns) {
    LauncherController c(&services);
    c.setView({1180, 820, 30, 24, 0, 20, 2});
    c.viewDidLayoutSubviews();
    EXPECT_TRUE(c.surface()->hidden);
    EXPECT_EQ(c.surface()->frame.x, 46);
    EXPECT_EQ(c.surface()->frame.y, 820 - 90 - 20 - 12);
    EXPECT_EQ(c.surface()->frame.width, 160);
    EXPECT_EQ(c.surface()->frame.height, 90);
    EXPECT_FALSE(c.prefersStatusBarHidden());
}

// --- Controller status --------------------------------------------------------

TEST_F(LauncherTest, ControllerStatusNamesAnUnnamedControllerConnected) {
    LauncherController c(&services);
    c.applyControllerStateCount(0, "", 0);
    EXPECT_EQ(c.status(LAUNCHER_STATUS_PAD), "Control: Touch");
    c.applyControllerStateCount(1, "", 1);
    EXPECT_EQ(c.status(LAUNCHER_STATUS_PAD), "Controller: Connected (Xbox)");
    c.applyControllerStateCount(2, "DualSense Wireless Controller", 0);
    EXPECT_EQ(c.status(LAUNCHER_STATUS_PAD), "Controller: DualSense Wireless Controller (PlayStation)");
    c.applyControllerStateCount(1, "Pro Controller", 2);
    EXPECT_EQ(c.status(LAUNCHER_STATUS_PAD), "Controller: Pro Controller (Nintendo)");
}

TEST_F(LauncherTest, ControllerStatusInSpanish) {
    KT_NEEDS_FRESH_PROCESS("LANGUAGE");
    kt::set_switch("LANGUAGE", "es-ES");
    LauncherController c(&services);
    c.applyControllerStateCount(0, "", 0);
    EXPECT_EQ(c.status(LAUNCHER_STATUS_PAD), "Control: táctil");
    c.applyControllerStateCount(1, "", 2);
    EXPECT_EQ(c.status(LAUNCHER_STATUS_PAD), "Mando: Conectado (Nintendo)");
}

// --- Game surface --------------------------------------------------------------

struct rect_case {
    const char* fill;
    bool custom;
    double size, x, y;
    view_rect want;
};

TEST_F(LauncherTest, SurfaceFrameByFillAndCustomViewport) {
    const rect_case cases[] = {
        {"fit", false, 100, 0, 0, {0, 40, 1280, 720}},
        {"fill", false, 100, 0, 0, {-71.1111, 0, 1422.2222, 800}},
        {"stretch", false, 100, 0, 0, {0, 0, 1280, 800}},
        {"fit", true, 50, 20, -20, {448, 140, 640, 360}},
        {"fit", true, 30, 0, 0, {320, 220, 640, 360}},     // below 50 counts as 50
        {"fit", true, 120, 0, 0, {0, 40, 1280, 720}},      // above 100 counts as 100
        {"fit", false, 50, 20, -20, {0, 40, 1280, 720}},   // switch off: ignored
        {"sideways", false, 100, 0, 0, {0, 40, 1280, 720}},  // anything else fits
    };
    const surface_view view = {1280, 800, 0, 0, 0, 0, 2};
    for (const rect_case& c : cases) {
        SCOPED_TRACE(std::string(c.fill) + " custom=" + std::to_string(c.custom) + " size=" + std::to_string(c.size));
        host_prefs_set_string("telvoro.screenFill", c.fill);
        host_prefs_set_bool("telvoro.customViewport", c.custom);
        host_prefs_set_double("telvoro.pictureSize", c.size);
        host_prefs_set_double("telvoro.posX", c.x);
        host_prefs_set_double("telvoro.posY", c.y);
        const view_rect r = game_surface_placement(view).frame;
        EXPECT_NEAR(r.x, c.want.x, 1e-3);
        EXPECT_NEAR(r.y, c.want.y, 1e-3);
        EXPECT_NEAR(r.width, c.want.width, 1e-3);
        EXPECT_NEAR(r.height, c.want.height, 1e-3);
    }
    // "fit" stays inside the safe area.
    host_prefs_set_string("telvoro.screenFill", "fit");
    host_prefs_set_bool("telvoro.customViewport", false);
    const view_rect r = game_surface_placement({1280, 800, 40, 0, 40, 20, 2}).frame;
    EXPECT_NEAR(r.x, 40, 1e-9);
    EXPECT_NEAR(r.width, 1200, 1e-9);
    EXPECT_NEAR(r.y, (780 - 675) / 2.0, 1e-9);
}

// Output pixels are limited to 2560 × 1440, width first; the drawable is
// the output with MetalFX, else the resolution's size. A value of the
// wrong type reads as the registered default ("720p", "off").
TEST_F(LauncherTest, OutputPixelsAndDrawable) {
    host_prefs_set_string("telvoro.screenFill", "stretch");
    surface_placement p = game_surface_placement({1280, 800, 0, 0, 0, 0, 3});
    EXPECT_EQ(p.output_width, 2304u);
    EXPECT_EQ(p.output_height, 1440u);
    EXPECT_EQ(p.drawable_width, 1280u);

    const struct {
        const char* upscale;  // null: a number stored instead
        const char* resolution;
        uint32_t w, h;
    } cases[] = {{"metalfx", "720p", 1968, 1107}, {"off", "720p", 1280, 720},   {"off", "1080p", 1920, 1080},
                 {"off", "1440p", 2560, 1440},   {"off", nullptr, 1280, 720},   {nullptr, "1080p", 1920, 1080},
                 {"off", "4k", 1280, 720}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.upscale ? c.upscale : "<number>") + "/" + (c.resolution ? c.resolution : "<number>"));
        if (c.upscale) host_prefs_set_string("telvoro.upscale", c.upscale);
        else host_prefs_set_double("telvoro.upscale", 1);
        if (c.resolution) host_prefs_set_string("telvoro.renderResolution", c.resolution);
        else host_prefs_set_integer("telvoro.renderResolution", 1080);
        p = game_surface_placement({656, 369, 0, 0, 0, 0, 3});
        EXPECT_EQ(p.output_width, 1968u);
        EXPECT_EQ(p.output_height, 1107u);
        EXPECT_EQ(p.drawable_width, c.w);
        EXPECT_EQ(p.drawable_height, c.h);
    }
}

// --- Quick menu -------------------------------------------------------------------

// A session whose runner waits until the test lets it return, so the
// menu acts on a running game's overlay and motion source.
class QuickMenu : public LauncherTest {
protected:
    static std::atomic<bool>& release() {
        static std::atomic<bool> s{false};
        return s;
    }
    static int waiting_run(void*, int, char**) {
        release().wait(false);
        return 0;
    }
    guest_start_services waiting = {nullptr, waiting_run, lk::record_actuator, lk::record_end};
    lk::runner_record unused;
    std::unique_ptr<LauncherController> c;
    void SetUp() override {
        LauncherTest::SetUp();
        // The guest waits for this test's own teardown, not the last one's.
        release() = false;
        waiting.user = &unused;
        kt::set_switch("PS3_GAMEDATA_ROOT", (xdg.path() + "/gamedata").c_str());
        kt::set_switch("PS3_SAVEDATA_ROOT", (xdg.path() + "/saves").c_str());
        c = std::make_unique<LauncherController>(&waiting);
        kt::StdCapture err(2);
        ASSERT_TRUE(c->start_game_developer("/some/EBOOT.elf"));
    }
    void TearDown() override {
        release() = true;
        release().notify_all();
        if (c && c->guestStarted()) run_session(*c);
        LauncherTest::TearDown();
    }
    // One device sample: it becomes the rest pose, so no calibration is
    // pending after it.
    void settle_motion() {
        const host_device_motion m = {{0, 0, -1}, {0, 0, 0}, {0, 0, 0}};
        c->sixaxis()->handleMotion(&m);
        ASSERT_FALSE(c->sixaxis()->calibrationPending());
    }
    std::string entry(size_t i) { return c->openInGameQuickMenuFromView().entries.at(i); }
    // A tap on the overlay's gear opens the menu.
    void choose(size_t i) {
        TelvoroTouchOverlay* o = c->touchOverlay();
        host_view* gear = o->gearButton()->view();
        const host_rect r = host_view_convert_rect(gear, gear->bounds, o->view());
        host_touch_input in = {7, HOST_TOUCH_BEGAN, r.x + r.w / 2, r.y + r.h / 2};
        host_window_touches(o->view(), &in, 1);
        in.phase = HOST_TOUCH_ENDED;
        host_window_touches(o->view(), &in, 1);
        ASSERT_NE(c->openQuickMenu(), nullptr);
        c->chooseQuickMenuEntry(i);
        EXPECT_EQ(c->openQuickMenu(), nullptr);
    }
};

TEST_F(QuickMenu, EntriesInOrder) {
    const quick_menu m = c->openInGameQuickMenuFromView();
    EXPECT_EQ(m.title, "Quick Options");
    EXPECT_EQ(m.entries, (std::vector<std::string>{"Recalibrate SIXAXIS Gyro", "SIXAXIS Mode: Hybrid", "Icons: Auto",
                                                    "Touch Controls: Visible", "Edit Touch Layout",
                                                    "Sound: Active (Mute)", "Touch Opacity: 45%",
                                                    "Touch Opacity: 85%", "Quit Game", "Close"}));
}

// hybrid → sensors (mode 1, motion on) → rstick (2, off) → hybrid.
TEST_F(QuickMenu, SixaxisModeCycles) {
    const struct {
        const char* title;
        const char* next;
        bool enabled;
    } steps[] = {{"SIXAXIS Mode: Hybrid", "sensors", true},
                 {"SIXAXIS Mode: Gyro Only", "rstick", false},
                 {"SIXAXIS Mode: Right Stick Only", "hybrid", true}};
    for (const auto& s : steps) {
        EXPECT_EQ(entry(1), s.title);
        choose(1);
        char buf[32];
        EXPECT_STREQ(launcher_pref_text("telvoro.sixaxisMode", buf, sizeof buf, ""), s.next);
        EXPECT_EQ(c->sixaxis()->enabled(), s.enabled);
    }
    EXPECT_EQ(entry(1), "SIXAXIS Mode: Hybrid");
    // A sample takes the rest pose; Recalibrate asks for the next one.
    settle_motion();
    choose(0);
    EXPECT_TRUE(c->sixaxis()->calibrationPending());
}

// After the Nintendo value comes "auto": with no controller, PlayStation.
TEST_F(QuickMenu, PromptsCycleBackToAuto) {
    host_prefs_set_string("telvoro.buttonPrompts", "nintendo");
    telvoro_ios_set_button_prompts(2);
    EXPECT_EQ(entry(2), "Icons: Nintendo");
    choose(2);
    char buf[32];
    EXPECT_STREQ(launcher_pref_text("telvoro.buttonPrompts", buf, sizeof buf, ""), "auto");
    EXPECT_EQ(telvoro_ios_button_prompts(), 0);
    EXPECT_EQ(entry(2), "Icons: Auto");
    choose(2);
    EXPECT_EQ(telvoro_ios_button_prompts(), 0);
    EXPECT_EQ(entry(2), "Icons: PlayStation");
    choose(2);
    EXPECT_EQ(telvoro_ios_button_prompts(), 1);
}

TEST_F(QuickMenu, OpacityPresetsVisibilityAndSound) {
    choose(6);
    EXPECT_EQ(host_prefs_double("telvoro.touchOpacity", 0), 45.0);
    EXPECT_DOUBLE_EQ(c->touchOverlay()->controlsOpacity(), 0.45);
    choose(7);
    EXPECT_EQ(host_prefs_double("telvoro.touchOpacity", 0), 85.0);
    EXPECT_DOUBLE_EQ(c->touchOverlay()->controlsOpacity(), 0.85);
    EXPECT_EQ(c->valueLabels()[settings_row_for_key("telvoro.touchOpacity") - g_settings_rows], "85 %");

    choose(3);
    EXPECT_FALSE(c->touchOverlay()->controlsVisible());
    EXPECT_FALSE(host_prefs_bool("telvoro.touchVisible", true));
    EXPECT_EQ(entry(3), "Touch Controls: Hidden");

    choose(5);
    EXPECT_EQ(telvoro_ios_is_muted(), 1);
    EXPECT_TRUE(host_prefs_bool("telvoro.mute", false));
    EXPECT_EQ(entry(5), "Sound: Muted (Enable)");
    choose(5);
    EXPECT_EQ(telvoro_ios_is_muted(), 0);

    choose(4);
    EXPECT_TRUE(c->touchOverlay()->editMode());
}

TEST_F(QuickMenu, CloseChangesNothing) {
    const std::string prefs = xdg.path() + "/config/kestrune/preferences.json";
    const std::string before = kt::file_text(prefs);
    const int muted = telvoro_ios_is_muted();
    const double opacity = c->touchOverlay()->controlsOpacity();
    settle_motion();
    choose(9);
    EXPECT_EQ(kt::file_text(prefs), before);
    EXPECT_EQ(telvoro_ios_is_muted(), muted);
    EXPECT_EQ(c->touchOverlay()->controlsOpacity(), opacity);
    EXPECT_TRUE(c->touchOverlay()->controlsVisible());
    EXPECT_FALSE(c->sixaxis()->calibrationPending());
}

// Escape opens the menu; up and down go round its entries, Enter chooses
// the selected one, Escape closes it. While it shows the keys are the
// menu's, and Escape does nothing without a game.
TEST_F(QuickMenu, TheKeysOpenAndWalkTheMenu) {
    lk::tap(*c, SDL_SCANCODE_ESCAPE);
    ASSERT_NE(c->openQuickMenu(), nullptr);
    EXPECT_EQ(c->openQuickMenu()->selected, 0u);
    lk::tap(*c, SDL_SCANCODE_UP);
    EXPECT_EQ(c->openQuickMenu()->selected, 9u);
    lk::tap(*c, SDL_SCANCODE_DOWN);
    lk::tap(*c, SDL_SCANCODE_DOWN);
    EXPECT_EQ(c->openQuickMenu()->selected, 1u);
    EXPECT_TRUE(c->handleWindowEvent(lk::key_event(SDL_SCANCODE_Z, true))) << "the menu's, not the pad's";
    lk::tap(*c, SDL_SCANCODE_RETURN);
    EXPECT_EQ(c->openQuickMenu(), nullptr);
    char buf[32];
    EXPECT_STREQ(launcher_pref_text("telvoro.sixaxisMode", buf, sizeof buf, ""), "sensors");
    lk::tap(*c, SDL_SCANCODE_ESCAPE);
    ASSERT_NE(c->openQuickMenu(), nullptr);
    EXPECT_EQ(c->openQuickMenu()->entries.at(1), "SIXAXIS Mode: Gyro Only");
    lk::tap(*c, SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(c->openQuickMenu(), nullptr);
    EXPECT_STREQ(launcher_pref_text("telvoro.sixaxisMode", buf, sizeof buf, ""), "sensors");
    EXPECT_FALSE(c->handleWindowEvent(lk::key_event(SDL_SCANCODE_Z, false))) << "the pad's again";
    LauncherController idle(&waiting);
    lk::tap(idle, SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(idle.openQuickMenu(), nullptr);
    // Fullscreen's keys are the window's alone, game or none.
    EXPECT_TRUE(c->handleWindowEvent(lk::key_event(SDL_SCANCODE_F11, true)));
    EXPECT_TRUE(c->handleWindowEvent(lk::key_event(SDL_SCANCODE_RETURN, true, KMOD_LALT)));
}

// The mouse's button is a finger on the overlay; over the picture the
// pointer is the title hooks' pointer in its 1280 x 720 space, and over
// the bars beside the picture there is none.
TEST_F(QuickMenu, TheMouseIsAFingerAndThePointer) {
    TelvoroPadButton* cross = c->touchOverlay()->crossButton();
    const host_rect r = host_view_convert_rect(cross->view(), cross->view()->bounds, c->touchOverlay()->view());
    c->handleWindowEvent(lk::mouse_event(SDL_MOUSEBUTTONDOWN, r.x + r.w / 2, r.y + r.h / 2));
    EXPECT_TRUE(cross->pressed());
    c->handleWindowEvent(lk::mouse_event(SDL_MOUSEBUTTONUP, r.x + r.w / 2, r.y + r.h / 2));
    EXPECT_FALSE(cross->pressed());

    float x = -1, y = -1;
    c->handleWindowEvent(lk::mouse_event(SDL_MOUSEMOTION, 320, 180));
    ASSERT_EQ(telvoro_input_pointer(&x, &y), 1);
    EXPECT_EQ(x, 320.0f);
    EXPECT_EQ(y, 180.0f);
    EXPECT_EQ(telvoro_input_pc_mouse_port(), 0);
    // A 640 x 400 view: the picture is 640 x 360 at y 20.
    c->setView({640, 400, 0, 0, 0, 0, 1});
    c->updateGameSurfaceFrame();
    c->handleWindowEvent(lk::mouse_event(SDL_MOUSEMOTION, 320, 200));
    ASSERT_EQ(telvoro_input_pointer(&x, &y), 1);
    EXPECT_EQ(x, 640.0f);
    EXPECT_EQ(y, 360.0f);
    c->handleWindowEvent(lk::mouse_event(SDL_MOUSEMOTION, 320, 10));
    EXPECT_EQ(telvoro_input_pointer(&x, &y), 0);
    EXPECT_EQ(telvoro_input_pc_mouse_port(), -1);
}

// The quick menu's sheet: a tap on an entry chooses it, after the tap's
// delivery (the sheet is built anew by the choice).
TEST_F(QuickMenu, ATapOnTheSheetChoosesItsEntry) {
    lk::tap(*c, SDL_SCANCODE_ESCAPE);
    host_view* sheet = c->shellView();
    ASSERT_NE(sheet, nullptr);
    host_view* entry = nullptr;
    std::vector<host_view*> todo{sheet};
    while (!todo.empty()) {
        host_view* v = todo.back();
        todo.pop_back();
        if (v->kind == HOST_VIEW_BUTTON && v->tag == 3) entry = v;  // Touch Controls
        for (int i = 0; i < v->subview_count; i++) todo.push_back(v->subviews[i]);
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->text, "Touch Controls: Visible");
    const host_rect r = host_view_convert_rect(entry, entry->bounds, sheet);
    c->handleWindowEvent(lk::mouse_event(SDL_MOUSEBUTTONDOWN, r.x + 5, r.y + 5));
    c->handleWindowEvent(lk::mouse_event(SDL_MOUSEBUTTONUP, r.x + 5, r.y + 5));
    // The choice waits for the main queue.
    EXPECT_NE(c->openQuickMenu(), nullptr);
    host_main_queue_post([](void*) { host_main_queue_stop(); }, nullptr);
    host_main_queue_run();
    EXPECT_EQ(c->openQuickMenu(), nullptr);
    EXPECT_EQ(c->shellView(), nullptr);
    EXPECT_FALSE(c->touchOverlay()->controlsVisible());
}

// Quit Game of a game that registered no system callback: the host ends
// it at once (the runner double records the end instead of ending the
// process).
TEST_F(QuickMenu, QuitGameEndsAGameThatCannotBeAsked) {
    kt::StdCapture err(2);
    choose(8);
    EXPECT_TRUE(c->quitting());
    const int timer = host_timer_start(1000000, [](void* u) {
        if (static_cast<lk::runner_record*>(u)->ended.load() >= 0) host_main_queue_stop();
    }, &unused);
    // A stop left by an earlier session of the process ends a run at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (unused.ended.load() < 0 && std::chrono::steady_clock::now() < deadline) host_main_queue_run();
    host_timer_cancel(timer);
    EXPECT_EQ(unused.ended.load(), 0);
    const std::string text = err.take();
    EXPECT_NE(text.find("[launcher] Exit request sent to 0 system callback(s)\n"), std::string::npos) << text;
    EXPECT_EQ(c->openQuickMenu(), nullptr);
}

// The game start places the surface by the preferences and sets the
// layer's drawable, with the overlay and motion source from theirs.
TEST_F(QuickMenu, TheGameStartSetsUpSurfaceOverlayAndMotion) {
    MetalSurface* s = c->surface();
    EXPECT_FALSE(s->hidden);
    EXPECT_EQ(s->drawable_width, 1280u);
    EXPECT_EQ(s->drawable_height, 720u);
    ASSERT_NE(s->movie, nullptr);
    EXPECT_TRUE(s->movie->hidden);
    EXPECT_EQ(telvoro_ios_movie_layer(), s->movie);
    EXPECT_DOUBLE_EQ(c->touchOverlay()->controlsOpacity(), 0.85);
    EXPECT_TRUE(c->touchOverlay()->fpsHidden());
    EXPECT_TRUE(c->sixaxis()->running());
    EXPECT_FLOAT_EQ(c->sixaxis()->sensitivity(), 1.0f);
    EXPECT_FALSE(c->sixaxis()->invertX());
    EXPECT_TRUE(c->sixaxis()->landscapeLeft());
    EXPECT_TRUE(c->prefersStatusBarHidden());
    c->viewWillTransitionToSize(1280, 800, false);
    EXPECT_FALSE(c->sixaxis()->landscapeLeft());
    EXPECT_NEAR(s->frame.y, 40, 1e-9);
}

}  // namespace
