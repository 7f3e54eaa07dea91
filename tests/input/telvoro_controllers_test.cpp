// Game controllers on SDL's virtual pads: the button table and Nintendo's
// face buttons, triggers and sticks, the three families' styles, the
// four-slot table, the monitor's line, rumble down to SDL's levels, and
// the gravity estimate of raw acceleration.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "input/telvoro_controllers.h"
#include "kit.h"
#include "platform/host_gc.h"
#include "platform/host_queue.h"
#include "virtual_pad.h"

namespace {

// The process's monitor for a test, started on the main queue.
class ControllersTest : public ::testing::Test {
protected:
    // Creates and starts the monitor and returns once the host has settled, so a test can poll
    // ports or read changes_ directly afterwards. Pads meant to be there at the start must be made
    // before this call.
    void start_monitor() {
        monitor_ = TelvoroControllerMonitor::create();
        // Set before the start, so the first report is recorded too. The callback holds a bare
        // pointer to this fixture, which is why TearDown has to remove it.
        monitor_->setOnChanged([this](long count, const std::string& name, int style) {
            changes_.push_back(std::to_string(count) + "/" + name + "/" + std::to_string(style));
        });
        host_main_queue_post_sync([](void* m) { static_cast<TelvoroControllerMonitor*>(m)->start(); }, monitor_.get());
        kt::controllers_settle();
    }
    void TearDown() override {
        // Rumble is addressed by port and not through monitor_, so releasing the monitor is not
        // relied on to end it; it is stopped here for the next test.
        telvoro_ios_gc_stop_all_rumble();
        // The test's pads have gone: the host takes them out before the next
        // test looks for pads.
        kt::controllers_settle();
        // A refresh still queued (a pad leaving at the end of the test keeps
        // the monitor alive) must not reach this fixture once it is gone;
        // refreshes run on the main queue, so clearing it there orders them.
        if (monitor_)
            host_main_queue_post_sync(
                [](void* m) { static_cast<TelvoroControllerMonitor*>(m)->setOnChanged(nullptr); }, monitor_.get());
        // The fixture's reference moves to the heap and is dropped on the main queue, in turn with
        // the refreshes. If it is the last one, the monitor is destroyed there and not on the
        // test's thread. The move leaves monitor_ empty.
        if (monitor_) host_main_queue_post_sync([](void* m) { delete static_cast<std::shared_ptr<TelvoroControllerMonitor>*>(m); },
                                                new std::shared_ptr<TelvoroControllerMonitor>(std::move(monitor_)));
    }
    // Reads one port's buttons and passes null for the outputs it does not need. The mask starts
    // as 0xFFFF, so a poll that writes nothing cannot be taken for a pad with no button pressed.
    uint16_t mask(unsigned port = 0) {
        uint16_t m = 0xFFFF;
        EXPECT_EQ(telvoro_ios_gc_poll(port, &m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
        return m;
    }

    // Stays null in a test that never calls start_monitor, hence the checks in TearDown.
    std::shared_ptr<TelvoroControllerMonitor> monitor_;
    // One "count/name/style" entry for each report from the monitor, in order of arrival.
    std::vector<std::string> changes_;
};

TEST_F(ControllersTest, ButtonTableAndNintendoFaceButtons) {
    kt::VirtualPad ds4(kt::k_sony, kt::k_dualshock4, "DS4");
    start_monitor();
    const struct {
        SDL_GameControllerButton button;
        uint16_t want;
    } table[] = {
        {SDL_CONTROLLER_BUTTON_BACK, 0x0001},         {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x0002},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x0004},   {SDL_CONTROLLER_BUTTON_START, 0x0008},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x0010},      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x0020},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x0040},    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x0080},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x0400}, {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0800},
        {SDL_CONTROLLER_BUTTON_Y, 0x1000},            {SDL_CONTROLLER_BUTTON_B, 0x2000},
        {SDL_CONTROLLER_BUTTON_A, 0x4000},            {SDL_CONTROLLER_BUTTON_X, 0x8000},
    };
    // Each button is pressed alone and released before the next, so a bit that stuck would spoil
    // the following row; the check after the loop covers the last one. Bit 0x0100 is absent
    // because it comes from the left trigger, which is an axis.
    for (const auto& row : table) {
        ds4.button(row.button, true);
        EXPECT_EQ(mask(), row.want) << SDL_GameControllerGetStringForButton(row.button);
        ds4.button(row.button, false);
    }
    EXPECT_EQ(mask(), 0);

    // The first pad has to go before the next is made: mask() polls port 0, and the new pad must
    // get that slot.
    ds4.detach();
    kt::VirtualPad pro(kt::k_nintendo, kt::k_switch_pro, "Pro");
    kt::controllers_settle();
    const struct {
        SDL_GameControllerButton button;
        uint16_t want;
    } nintendo[] = {{SDL_CONTROLLER_BUTTON_X, 0x1000},
                    {SDL_CONTROLLER_BUTTON_A, 0x2000},
                    {SDL_CONTROLLER_BUTTON_B, 0x4000},
                    {SDL_CONTROLLER_BUTTON_Y, 0x8000}};
    // A and B trade bits, and so do X and Y, compared with the table above: the button SDL calls A
    // gives 0x4000 on the first pad and 0x2000 on this one.
    for (const auto& row : nintendo) {
        pro.button(row.button, true);
        EXPECT_EQ(mask(), row.want) << SDL_GameControllerGetStringForButton(row.button);
        pro.button(row.button, false);
    }
}

TEST_F(ControllersTest, TriggersAndSticks) {
    kt::VirtualPad pad(kt::k_sony, kt::k_dualshock4, "DS4");
    start_monitor();
    const struct {
        SDL_GameControllerAxis axis;
        int16_t value;
        uint16_t want_mask;
        uint8_t want_l2, want_ly, want_ry;
    } cases[] = {
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 3276, 0, 25, 128, 128},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 3277, 0x0100, 26, 128, 128},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, 0x0100, 255, 128, 128},
        {SDL_CONTROLLER_AXIS_LEFTY, -32768, 0, 0, 1, 128},
        {SDL_CONTROLLER_AXIS_LEFTY, 32767, 0, 0, 255, 128},
        {SDL_CONTROLLER_AXIS_LEFTY, 0, 0, 0, 128, 128},
        {SDL_CONTROLLER_AXIS_RIGHTY, -32768, 0, 0, 128, 1},
    };
    // The trigger's button bit comes on at a tenth of the travel: 3276 of 32767 is just below and
    // 3277 just above. The byte is rounded: 3276 * 255 / 32767 is 25.49 and gives 25, while 3277
    // gives 25.50 and so 26. Sticks run 127 steps each way from 128, so the far ends are 1 and
    // 255, and 0 does not occur.
    for (const auto& c : cases) {
        pad.axis(c.axis, c.value);
        uint16_t m;
        uint8_t lx, ly, rx, ry, l2, r2;
        // Stops the test on failure, because a failed poll leaves its outputs alone and these
        // variables have no initial value.
        ASSERT_EQ(telvoro_ios_gc_poll(0, &m, &lx, &ly, &rx, &ry, &l2, &r2), 1);
        EXPECT_EQ(m, c.want_mask) << c.axis << " " << c.value;
        EXPECT_EQ(l2, c.want_l2) << c.axis << " " << c.value;
        EXPECT_EQ(ly, c.want_ly) << c.axis << " " << c.value;
        EXPECT_EQ(ry, c.want_ry) << c.axis << " " << c.value;
        // No row moves the left stick's x or the right trigger, so a change here would mean that
        // axes are mixed up.
        EXPECT_EQ(lx, 128);
        EXPECT_EQ(r2, 0);
        // Back to rest, so the next row sees only its own axis.
        pad.axis(c.axis, 0);
    }
}

TEST_F(ControllersTest, StylesOfTheThreeFamilies) {
    // None of the three names contains its maker's name, and the monitor is not started: the
    // host's list is classified directly.
    kt::VirtualPad ds4(kt::k_sony, kt::k_dualshock4, "Wireless Controller");
    kt::VirtualPad xbox(kt::k_microsoft, kt::k_xbox_one, "Pad One");
    kt::VirtualPad pro(kt::k_nintendo, kt::k_switch_pro, "Pad Pro");
    kt::controllers_settle();
    host_gc_controller* list[8];
    // The list has room for eight, so an unexpected fourth pad would show in the count instead of
    // being cut off. The checks below rely on the pads being listed in the order they were made.
    const int n = host_gc_controllers(list, 8);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(classify_controller(list[0]), TELVORO_STYLE_PLAYSTATION);
    EXPECT_EQ(classify_controller(list[1]), TELVORO_STYLE_XBOX);
    EXPECT_EQ(classify_controller(list[2]), TELVORO_STYLE_NINTENDO);
    EXPECT_EQ(classify_controller(nullptr), TELVORO_STYLE_PLAYSTATION);
    // The caller owns each listed controller and has to release it.
    for (int i = 0; i < n; i++) host_gc_release(list[i]);
}

TEST_F(ControllersTest, FivePadsFillFourSlots) {
    std::vector<std::unique_ptr<kt::VirtualPad>> pads;
    for (int i = 0; i < 5; i++) pads.push_back(std::make_unique<kt::VirtualPad>(kt::k_sony, kt::k_dualshock4, "DS4"));
    start_monitor();
    // The count covers all connected pads, also the fifth, which gets no slot.
    EXPECT_EQ(monitor_->connectedCount(), 5);
    pads[3]->button(SDL_CONTROLLER_BUTTON_A, true);
    // Slots follow the order of connection: the fourth pad answers on port 3.
    EXPECT_EQ(mask(3), 0x4000);
    uint16_t m = 0x1234;
    uint8_t lx = 0x55;
    // Port 4 is past the last slot. The poll returns 0 and must not touch the outputs, so the odd
    // starting values have to survive.
    EXPECT_EQ(telvoro_ios_gc_poll(4, &m, &lx, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(m, 0x1234);
    EXPECT_EQ(lx, 0x55);
}

TEST_F(ControllersTest, MonitorStartWithoutPadsStaysQuiet) {
    // Descriptor 2 is standard error. The capture must exist before the monitor starts, since the
    // line would be written during the start.
    kt::StdCapture err(2);
    start_monitor();
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(monitor_->connectedCount(), 0);
    EXPECT_EQ(monitor_->primaryName(), "");
    // 0 is also the PlayStation style's value, so with no pad connected the style alone does not
    // tell whether one is there.
    EXPECT_EQ(monitor_->detectedStyle(), 0);
    EXPECT_TRUE(changes_.empty());
    // A port inside the four but without a pad behaves like one out of range: 0 is returned and
    // the mask keeps its 7.
    uint16_t m = 7;
    EXPECT_EQ(telvoro_ios_gc_poll(0, &m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(m, 7);
}

TEST_F(ControllersTest, MonitorNamesThePrimaryPad) {
    // A product of its own: SDL names a controller by the first device of
    // its vendor and product the process saw.
    kt::VirtualPad pad(kt::k_sony, 0x05C4, "Test pad");
    kt::StdCapture err(2);
    start_monitor();
    EXPECT_EQ(err.take(),
              "[pad] controllers=1 primary='Test pad' prompt_style=PlayStation motion=0 (assigned J1=port0)\n");
    // One pad at the start must give exactly one report; a second refresh that changed nothing
    // would add an entry if it were reported.
    EXPECT_EQ(changes_, std::vector<std::string>{"1/Test pad/0"});

    kt::VirtualPad xbox(kt::k_microsoft, kt::k_xbox_one, "Pad One");
    // The second pad is connected while the first is still primary, and only the loss of the first
    // moves it up. The settling is needed because the refresh is queued.
    pad.detach();
    kt::controllers_settle();
    EXPECT_EQ(monitor_->detectedStyle(), TELVORO_STYLE_XBOX);
    EXPECT_EQ(monitor_->primaryName(), "Pad One");
}

// What each request leaves SDL with: the last level the pad received, or
// nothing new.
TEST_F(ControllersTest, RumbleReachesSdl) {
    kt::VirtualPad pad(kt::k_sony, kt::k_dualshock4, "DS4");
    start_monitor();
    const struct {
        unsigned low, high;
        bool sends;
        kt::rumble_level want;
    } steps[] = {
        {65535, 0, true, {pad.serial(), 65535, 0}},
        {65535, 0, false, {}},
        {0, 65535, true, {pad.serial(), 0, 65535}},
        {32896, 65535, false, {}},  // full level on the small motor again
        {65535, 65535, true, {pad.serial(), 65535, 0}},
        {0, 65535, true, {pad.serial(), 0, 65535}},
        {65, 0, true, {pad.serial(), 0, 0}},
    };
    // The rows depend on their order, since a request is compared with what the pad already has.
    // One motor runs at a time: with both at full the large one is chosen, while half on the large
    // and full on the small gives the small one. 65 of 65535 is below a thousandth and arrives as
    // silence.
    for (const auto& s : steps) {
        const size_t before = kt::rumble_log().size();
        // The result is 1 even when the levels are unchanged and nothing goes out; it does not
        // tell whether SDL was called.
        EXPECT_EQ(telvoro_ios_gc_set_rumble(0, s.low, s.high), 1);
        const std::vector<kt::rumble_level> log = kt::rumble_log();
        if (!s.sends) {
            EXPECT_EQ(log.size(), before) << s.low << "," << s.high;
            continue;
        }
        // More than one entry may be added, as a starting engine can send a level before the
        // requested one, so only the last is compared. The check also keeps back() off an empty
        // log.
        ASSERT_GT(log.size(), before) << s.low << "," << s.high;
        EXPECT_EQ(log.back(), s.want) << s.low << "," << s.high;
    }
    // Port 1 is a valid slot without a pad and port 4 is no slot; both are refused.
    EXPECT_EQ(telvoro_ios_gc_set_rumble(1, 65535, 0), 0);
    EXPECT_EQ(telvoro_ios_gc_set_rumble(4, 65535, 0), 0);
}

TEST_F(ControllersTest, EngineStoppedByTheDeviceRestartsOnTheNextRequest) {
    kt::VirtualPad pad(kt::k_sony, kt::k_dualshock4, "DS4");
    start_monitor();
    telvoro_ios_gc_set_rumble(0, 65535, 0);
    pad.fail_rumble(true);
    // The levels must differ from the running ones, or nothing would be sent and the device would
    // have no call to fail.
    telvoro_ios_gc_set_rumble(0, 0, 65535);
    // The failure has to be handled while the pad still refuses rumble, so the queue is drained
    // before the pad recovers.
    host_haptic_queue_drain();
    pad.fail_rumble(false);
    // Without clearing, an entry from before the failure could pass for the restart's.
    kt::rumble_log_clear();
    // The same levels again: only the restarted engine sends them.
    telvoro_ios_gc_set_rumble(0, 0, 65535);
    const std::vector<kt::rumble_level> log = kt::rumble_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (kt::rumble_level{pad.serial(), 0, 65535}));
}

TEST_F(ControllersTest, ReplacedPadsEngineStopsBeforeTheNewOneStarts) {
    kt::VirtualPad first(kt::k_sony, kt::k_dualshock4, "first");
    kt::VirtualPad second(kt::k_sony, kt::k_dualshock4, "second");
    start_monitor();
    telvoro_ios_gc_set_rumble(0, 65535, 0);
    // Both ports get an engine of their own, and the second pad's is bound to port 1 until the
    // first pad leaves.
    telvoro_ios_gc_set_rumble(1, 0, 65535);
    first.detach();
    kt::controllers_settle();
    // The second pad is port 0 now: its port-1 engine went first. A player
    // starts at its event's sharpness (the large motor) before its
    // parameters arrive.
    telvoro_ios_gc_set_rumble(0, 65535, 0);
    // The log holds all pads' entries, so only the second pad's are kept; their order is what the
    // test is about.
    std::vector<kt::rumble_level> mine;
    for (const kt::rumble_level& r : kt::rumble_log())
        if (r.pad == second.serial()) mine.push_back(r);
    const int s = second.serial();
    // In turn: the port-1 engine's opening level, the requested small motor, the stop of that
    // engine, and the new port-0 engine. Were the stop to come after the new start, its zero would
    // silence the pad.
    EXPECT_EQ(mine, (std::vector<kt::rumble_level>{{s, 65535, 0}, {s, 0, 65535}, {s, 0, 0}, {s, 65535, 0}}));
}

// The estimate is kept between calls, so the first check needs a port 0 that has had no raw sample
// yet in this process. That sample is taken whole as gravity, which leaves no user acceleration.
TEST(ControllerMotion, FirstRawSampleIsGravity) {
    const float a[3] = {0.1f, -0.98f, 0.05f};
    float g[3], u[3];
    ASSERT_EQ(telvoro_ios_gc_motion_from_raw(0, a, g, u), 1);
    for (int i = 0; i < 3; i++) {
        EXPECT_FLOAT_EQ(g[i], a[i]);
        EXPECT_FLOAT_EQ(u[i], 0.0f);
    }
    const float b[3] = {0.1f, -0.98f, 1.05f};
    ASSERT_EQ(telvoro_ios_gc_motion_from_raw(0, b, g, u), 1);
    // Later samples move gravity by a tenth: 0.05 * 0.9 + 1.05 * 0.1 = 0.15. The rest of the
    // reading, 0.9, is user acceleration.
    EXPECT_FLOAT_EQ(g[2], 0.05f * 0.9f + 1.05f * 0.1f);
    EXPECT_FLOAT_EQ(u[2], 1.05f - g[2]);
    // About 0.042 long, too weak to be a usable reading, so the call returns 0.
    const float tiny[3] = {0.03f, 0.03f, 0.0f};
    EXPECT_EQ(telvoro_ios_gc_motion_from_raw(0, tiny, g, u), 0);
    EXPECT_EQ(telvoro_ios_gc_motion_from_raw(4, a, g, u), 0);
    // A pad without sensors has no motion object.
    EXPECT_EQ(telvoro_ios_gc_poll_motion(0, g, u, nullptr), 0);
}

}  // namespace
