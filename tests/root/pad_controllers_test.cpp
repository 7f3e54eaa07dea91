// cellPad over the real controller layer: a virtual pad coming and going
// on port 0, rumble from the guest down to SDL's levels, and the launcher's
// "auto" prompt style following the pad found at start.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/launcher_controller.h"
#include "app/runtime_env.h"
#include "input/telvoro_controllers.h"
#include "kit.h"
#include "launcher_kit.h"
#include "platform/host_prefs.h"
#include "platform/host_queue.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/input/cellPad.h"
#include "virtual_pad.h"

uint64_t cellPadInit(PS3_HLE_PARAMS);
uint64_t cellPadGetData(PS3_HLE_PARAMS);
uint64_t cellPadSetActDirect(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t k_data = 0x01000000;

std::atomic<uint64_t> s_now{1000};
uint64_t test_now(void*) { return s_now.load(); }
const pad_clock k_clock = {nullptr, test_now};

void start_monitor() {
    host_main_queue_post_sync([](void*) { telvoro_controller_monitor_start(); }, nullptr);
    kt::controllers_settle();
}

class PadControllersTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        cellPad_set_clock(&k_clock);
        telvoro_controllers_install();
    }
};

TEST_F(PadControllersTest, PadOnPortZeroIsAnnouncedAndRumbles) {
    kt::VirtualPad pad(kt::k_sony, kt::k_dualshock4, "DS4");
    start_monitor();
    kt::StdCapture err(2);
    ASSERT_EQ(cellPadInit(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    s_now += 4;
    ASSERT_EQ(cellPadGetData(0, k_data, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek16(k_data + 4 + 3 * 2), 0x40);

    kt::poke8(k_data + 0x200, 1);
    kt::poke8(k_data + 0x201, 128);
    ASSERT_EQ(cellPadSetActDirect(0, k_data + 0x200, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_FALSE(kt::rumble_log().empty());
    EXPECT_EQ(kt::rumble_log().back(), (kt::rumble_level{pad.serial(), 0, 65535}));

    pad.detach();
    kt::controllers_settle();
    s_now += 4;
    ASSERT_EQ(cellPadGetData(0, k_data, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek16(k_data + 4 + 3 * 2), 0);
    const std::string text = err.take();
    EXPECT_NE(text.find("[cellPad] physical controller active on port 0 (J1)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[cellPad] physical controller disconnected from port 0\n"), std::string::npos) << text;
}

TEST_F(PadControllersTest, AutoPromptStyleFollowsThePad) {
    kt::VirtualPad pad(kt::k_microsoft, kt::k_xbox_one, "Pad One");
    start_monitor();
    EXPECT_EQ(telvoro_controller_monitor_count(), 1);
    EXPECT_EQ(runtime_env_prompt_style("auto", telvoro_controller_monitor_count(), telvoro_controller_monitor_style()),
              TELVORO_STYLE_XBOX);
    EXPECT_STREQ(telvoro_controller_monitor_primary_name(), "Pad One");
}

}  // namespace

namespace {

// The window's keys and a controller at once: both press port 0's
// buttons, and the keyboard's stick pushes where the controller's rests.
TEST_F(PadControllersTest, KeyboardAndControllerBothReachPortZero) {
    kt::VirtualPad pad(kt::k_sony, kt::k_dualshock4, "DS4");
    start_monitor();
    kt::StdCapture err(2);
    // Initialised here, or by an earlier test of the process.
    const uint64_t init = cellPadInit(1, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(init == 0u || init == CELL_PAD_ERROR_ALREADY_INITIALIZED) << init;
    // The default key map, not the preferences of whoever runs the tests.
    kt::TempDir xdg;
    kt::set_switch("XDG_CONFIG_HOME", xdg.path().c_str());
    host_prefs_reload();
    LauncherController launcher;
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    launcher.handleWindowEvent(lk::key_event(SDL_SCANCODE_W, true));
    launcher.handleWindowEvent(lk::key_event(SDL_SCANCODE_T, true));
    s_now += 4;
    ASSERT_EQ(cellPadGetData(0, k_data, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek16(k_data + 4 + 2 * 2), 0x10);  // up, from the keyboard
    EXPECT_EQ(kt::peek16(k_data + 4 + 3 * 2), 0x40);  // cross, from the controller
    EXPECT_EQ(kt::peek16(k_data + 4 + 7 * 2), 0x00);  // the left stick up
    launcher.handleWindowEvent(lk::key_event(SDL_SCANCODE_W, false));
    launcher.handleWindowEvent(lk::key_event(SDL_SCANCODE_T, false));
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    kt::controllers_settle();
    s_now += 4;
    ASSERT_EQ(cellPadGetData(0, k_data, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek16(k_data + 4 + 2 * 2), 0);
    EXPECT_EQ(kt::peek16(k_data + 4 + 3 * 2), 0);
    EXPECT_EQ(kt::peek16(k_data + 4 + 7 * 2), 0x80);
}

}  // namespace
