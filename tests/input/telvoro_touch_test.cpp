// The touch overlay on the headless view layer: the default layout of an
// 844 x 390 screen, the saved layout (loading, clamping, unusable values,
// what is written and a second process reading it), edit mode's drags,
// pinch and toolbar, visibility and auto-hide, and the whole road from a
// touch to cellPadGetData's words in guest memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "child.h"
#include "input/telvoro_touch.h"
#include "kit.h"
#include "platform/host_prefs.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/input/cellPad.h"

uint64_t cellPadInit(PS3_HLE_PARAMS);
uint64_t cellPadEnd(PS3_HLE_PARAMS);
uint64_t cellPadGetData(PS3_HLE_PARAMS);

namespace {

// The screen size in points. Offsets of groups are saved as fractions of it, so dx = 0.5 means 422
// points.
constexpr double W = 844, H = 390;
constexpr const char* k_key = "telvoro.touchLayout";

// The expected values are written with two decimals, which is why 0.01 is allowed.
void expect_frame(host_view* v, host_rect want, const char* what) {
    const host_rect f = host_view_frame(v);
    EXPECT_NEAR(f.x, want.x, 0.01) << what;
    EXPECT_NEAR(f.y, want.y, 0.01) << what;
    EXPECT_NEAR(f.w, want.w, 0.01) << what;
    EXPECT_NEAR(f.h, want.h, 0.01) << what;
}

// The face buttons lie inside the cluster, so their frames are not in the overlay's coordinates.
// Converting the bounds gives a point that can be touched for any view.
host_point centre_in(TelvoroTouchOverlay& o, host_view* v) {
    const host_rect r = host_view_convert_rect(v, v->bounds, o.view());
    return {r.x + r.w / 2, r.y + r.h / 2};
}

class TouchOverlayTest : public ::testing::Test {
protected:
    // Preferences go to a directory of the test's own, so each test starts without a saved layout
    // and leaves the user's alone.
    void SetUp() override { kt::set_switch("XDG_CONFIG_HOME", config_.path().c_str()); }
    void touch(TelvoroTouchOverlay& o, int id, host_touch_phase phase, host_point p) {
        const host_touch_input in = {id, phase, p.x, p.y};
        host_window_touches(o.view(), &in, 1);
    }
    void tap(TelvoroTouchOverlay& o, host_view* v) {
        // The point is taken once, so the lift lands where the press did even if the press moves
        // the view.
        const host_point p = centre_in(o, v);
        touch(o, 90, HOST_TOUCH_BEGAN, p);
        touch(o, 90, HOST_TOUCH_ENDED, p);
    }
    nlohmann::json saved() {
        char text[4096];
        // The length is 0 when nothing is stored, which gives a null value here rather than a
        // parse error.
        const size_t n = host_prefs_dictionary(k_key, text, sizeof text);
        return n ? nlohmann::json::parse(std::string(text, n)) : nlohmann::json();
    }

    kt::TempDir config_;
};

TEST_F(TouchOverlayTest, DefaultLayoutOfAPhoneInLandscape) {
    TelvoroTouchOverlay o({0, 0, W, H});
    // s = 390 / 760 clamps to 0.68.
    const double rs = 116.16 * 0.68;
    // Margins are 14 points from the left and the bottom. The lower edge is therefore 390 - 14 =
    // 376, and 376 - 89.76 = 286.24.
    expect_frame(o.leftStick()->view(), {14, 286.24, 89.76, 89.76}, "left stick");
    expect_frame(o.dpad()->view(), {116, 293.72, 74.8, 74.8}, "d-pad");
    expect_frame(o.rightStick()->view(), {830 - 104.72 - rs, 376 - 120.16 * 0.68, rs, rs}, "right stick");
    // The right edge of the controls is 844 - 14 = 830, and 830 - 92.48 = 737.52. R2 and R1 end at
    // the same edge.
    expect_frame(o.faceCluster(), {737.52, 283.52, 92.48, 92.48}, "face cluster");
    expect_frame(o.l2Button()->view(), {14, 10, 36.72, 28.56}, "L2");
    expect_frame(o.l1Button()->view(), {14, 45.36, 36.72, 25.84}, "L1");
    expect_frame(o.l3Button()->view(), {57.52, 11.36, 25.84, 25.84}, "L3");
    expect_frame(o.r2Button()->view(), {793.28, 10, 36.72, 28.56}, "R2");
    expect_frame(o.r1Button()->view(), {793.28, 45.36, 36.72, 25.84}, "R1");
    expect_frame(o.r3Button()->view(), {760.64, 11.36, 25.84, 25.84}, "R3");
    // Select ends 17 points left of the screen's middle at 422 and start begins 17 points right of
    // it, with the gear centred between them.
    expect_frame(o.selectButton()->view(), {372.36, 12.72, 32.64, 19.04}, "select");
    expect_frame(o.startButton()->view(), {439, 12.72, 32.64, 19.04}, "start");
    expect_frame(o.gearButton()->view(), {411.8, 12.04, 20.4, 20.4}, "gear");
    expect_frame(o.fpsLabel(), {95.36, 16, 96, 22}, "FPS label");
    // These four frames are relative to the cluster: (92.48 - 32.64) / 2 = 29.92 centres a button
    // and 92.48 - 32.64 = 59.84 puts it at the far side.
    expect_frame(o.triButton()->view(), {29.92, 0, 32.64, 32.64}, "triangle");
    expect_frame(o.sqButton()->view(), {0, 29.92, 32.64, 32.64}, "square");
    expect_frame(o.cirButton()->view(), {59.84, 29.92, 32.64, 32.64}, "circle");
    expect_frame(o.crossButton()->view(), {29.92, 59.84, 32.64, 32.64}, "cross");
    // The right stick's expected frame is computed with products above; these lines fix the same
    // values as plain numbers.
    EXPECT_NEAR(rs, 78.99, 0.005);
    EXPECT_NEAR(830 - 104.72 - rs, 646.29, 0.005);
    EXPECT_NEAR(376 - 120.16 * 0.68, 294.29, 0.005);

    // Safe-area insets move the margins.
    o.view()->safe_area = {20, 47, 21, 47};
    // Writing the insets straight into the view does not ask for a layout, so it is requested here
    // before it is run.
    host_view_set_needs_layout(o.view());
    host_view_layout_if_needed(o.view());
    // The margin becomes the inset plus 8: 47 + 8 = 55 from the left and 20 + 8 = 28 from the top.
    // The bottom margin for the cluster is 21 + 8 = 29.
    expect_frame(o.l2Button()->view(), {55, 28, 36.72, 28.56}, "L2 inside the insets");
    expect_frame(o.faceCluster(), {844 - 55 - 92.48, 390 - 29 - 92.48, 92.48, 92.48}, "face cluster inside the insets");
}

TEST_F(TouchOverlayTest, SavedLayoutIsClampedAndUnusableValuesAreMissing) {
    ASSERT_TRUE(host_prefs_set_dictionary(k_key, R"({
        "l2": {"dx": 2, "dy": "-0.5", "scale": 0.1},
        "dpad": {"dx": "nan", "dy": "inf", "scale": "abc"},
        "r1": {"dx": "0.25x", "dy": "-inf", "scale": "1.5"},
        "select": 5,
        "start": {"dx": [1], "scale": {"v": 2}}
    })"));
    // The saved layout is read when the overlay is built, so the dictionary has to be stored
    // before this.
    TelvoroTouchOverlay o({0, 0, W, H});
    // Numbers may be stored as strings, so "-0.5" and "1.5" count. "0.25x" is rejected as a whole
    // rather than read as 0.25, and a bad value falls back to 0 or to a scale of 1 without
    // spoiling its neighbours. Group 0 has no entry at all.
    const struct {
        int group;
        double dx, dy, scale;
    } table[] = {{4, 0.85, -0.5, 0.65}, {1, 0, 0, 1}, {8, 0, 0, 1.5}, {10, 0, 0, 1}, {11, 0, 0, 1}, {0, 0, 0, 1}};
    for (const auto& row : table) {
        EXPECT_EQ(o.groupDx(row.group), row.dx) << touch_group_keys[row.group];
        EXPECT_EQ(o.groupDy(row.group), row.dy) << touch_group_keys[row.group];
        EXPECT_EQ(o.groupScale(row.group), row.scale) << touch_group_keys[row.group];
    }
    // The d-pad keeps its default frame, no NaN in it.
    expect_frame(o.dpad()->view(), {116, 293.72, 74.8, 74.8}, "d-pad");
    // L2 0.85 of the width right at 0.65 of its size; half a screen up it
    // is held 4 points below the top.
    const host_rect l2 = host_view_frame(o.l2Button()->view());
    // The offset applies to the centre and the scale works about it: 32.36 + 717.4 = 749.76. The
    // frame is narrower than by default, but its centre does not depend on that.
    EXPECT_NEAR(l2.x + l2.w / 2, 14 + 18.36 + 0.85 * W, 1e-9);
    EXPECT_NEAR(l2.w, 36.72 * 0.65, 1e-9);
    // Half a screen up would put the centre at 24.28 - 195, far above the screen. Only the frame
    // is held; the stored dy stays -0.5, as checked above.
    EXPECT_NEAR(l2.y, 4, 1e-9);
}

TEST_F(TouchOverlayTest, OnlyGroupsThatDifferAreSavedAndASecondProcessReadsThem) {
    // Differences this small count as none: 0.0005 of the screen and 0.009 of scale are not saved,
    // while the scale of 1.01 stored further down is.
    const struct {
        const char* stored;
        bool kept;
    } table[] = {
        {R"({"l2": {"dx": 0.0005}})", false},
        {R"({"l2": {"scale": 1.009}})", false},
        {R"({"l2": {"dy": -0.0005, "scale": 0.991}})", false},
    };
    for (const auto& row : table) {
        ASSERT_TRUE(host_prefs_set_dictionary(k_key, row.stored));
        TelvoroTouchOverlay o({0, 0, W, H});
        o.persistLayout();
        // Saving a layout with nothing to keep removes the key, so the entry just stored must be
        // gone and not merely left unchanged.
        EXPECT_FALSE(host_prefs_is_set(k_key)) << row.stored;
    }
    TelvoroTouchOverlay none({0, 0, W, H});
    none.persistLayout();
    EXPECT_FALSE(host_prefs_is_set(k_key));

    // One group below the threshold and one above it, with dy as a string, to show that the entry
    // is judged group by group.
    ASSERT_TRUE(host_prefs_set_dictionary(k_key, R"({"r3": {"dx": 0.0005}, "l2": {"scale": 1.01, "dy": "0.25"}})"));
    TelvoroTouchOverlay o({0, 0, W, H});
    o.persistLayout();
    const nlohmann::json j = saved();
    ASSERT_TRUE(j.is_object()) << j.dump();
    EXPECT_EQ(j.size(), 1u) << j.dump();
    EXPECT_EQ(j["l2"]["scale"].get<double>(), 1.01);
    // Read as a string, written back as a number.
    EXPECT_EQ(j["l2"]["dy"].get<double>(), 0.25);
    // Once a group is kept, all three of its values are written, including the ones at their
    // defaults.
    EXPECT_EQ(j["l2"]["dx"].get<double>(), 0.0);

    const int st = kt::in_child([] {
        // The child starts with a copy of this process's memory. Reloading makes it read the
        // stored file instead of values already held.
        host_prefs_reload();
        TelvoroTouchOverlay again({0, 0, W, H});
        // Leaves the child at once, so it runs none of the parent's remaining tests. The doubles
        // are compared exactly because they must come through the text unchanged.
        _exit(again.groupScale(4) == 1.01 && again.groupDy(4) == 0.25 && again.groupDx(9) == 0 ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    TelvoroTouchOverlay::resetSavedLayout();
    EXPECT_FALSE(host_prefs_is_set(k_key));
}

TEST_F(TouchOverlayTest, EditDragStopsAtTheEdgeAndTwoFingersStartNoDrag) {
    TelvoroTouchOverlay o({0, 0, W, H});
    // Edit mode starts with group 3, the face cluster, selected; the checks on empty space below
    // rely on that.
    o.setEditMode(true);
    host_view* r3 = o.r3Button()->view();
    // Empty space selects nothing and keeps the selection.
    touch(o, 1, HOST_TOUCH_BEGAN, {422, 200});
    touch(o, 1, HOST_TOUCH_MOVED, {500, 220});
    touch(o, 1, HOST_TOUCH_ENDED, {500, 220});
    EXPECT_EQ(o.selectedGroup(), 3);
    EXPECT_EQ(o.groupDx(3), 0);

    const host_point at = centre_in(o, r3);
    touch(o, 2, HOST_TOUCH_BEGAN, at);
    EXPECT_EQ(o.selectedGroup(), 9);
    // Growing while the finger is down must not end the drag, which goes on below with the same
    // touch. Each step adds 0.1, so two give 1.2.
    o.growSelected();
    o.growSelected();
    touch(o, 2, HOST_TOUCH_MOVED, {at.x + 10, at.y});
    // The offset is the finger's way as a fraction of the width: 10 / 844, about 0.0118. The new
    // size has no part in it.
    EXPECT_NEAR(o.groupDx(9), 10 / W, 1e-12);
    touch(o, 2, HOST_TOUCH_MOVED, {5000, at.y});
    touch(o, 2, HOST_TOUCH_ENDED, {5000, at.y});
    // Two limits apply on the way to x = 5000. The stored offset stops at 0.85, and the frame,
    // which would still be off the screen, is held 4 points inside the edge.
    EXPECT_EQ(o.groupDx(9), 0.85);
    const host_rect f = host_view_frame(r3);
    EXPECT_NEAR(f.w, 25.84 * 1.2, 1e-9);
    EXPECT_NEAR(f.x + f.w, W - 4, 1e-9);
    // The selection outline follows the scaled group, 5 points out.
    ASSERT_EQ(o.selectionLayer()->path.count, 1);
    EXPECT_NEAR(o.selectionLayer()->path.cmd[0].rect.x, f.x - 5, 1e-9);
    // The label shows the scale of the selected group, here R3 after two steps.
    EXPECT_STREQ(o.editScaleLabel()->text, "120%");

    // Two fingers together on the d-pad: no drag, no new selection.
    const host_point d = centre_in(o, o.dpad()->view());
    // Both fingers arrive in one call, so the overlay sees two touches from the start and takes
    // them for a pinch. Sent one after the other, the first would select the d-pad.
    const host_touch_input down[2] = {{3, HOST_TOUCH_BEGAN, d.x, d.y}, {4, HOST_TOUCH_BEGAN, d.x + 10, d.y}};
    host_window_touches(o.view(), down, 2);
    // Both move by the same 50 points, so their distance stays 10 and the scale does not change
    // either.
    const host_touch_input move[2] = {{3, HOST_TOUCH_MOVED, d.x + 50, d.y}, {4, HOST_TOUCH_MOVED, d.x + 60, d.y}};
    host_window_touches(o.view(), move, 2);
    EXPECT_EQ(o.selectedGroup(), 9);
    EXPECT_EQ(o.groupDx(1), 0);
}

TEST_F(TouchOverlayTest, ToolbarGrowShrinkAndPinchStayInRange) {
    TelvoroTouchOverlay o({0, 0, W, H});
    o.setEditMode(true);
    EXPECT_STREQ(o.toolbarItem(2)->text, "+");
    // Seven steps of 0.1 would reach 1.7, so the limit of 1.65 already holds at the seventh tap
    // and the last three change nothing.
    for (int i = 0; i < 10; i++) tap(o, o.toolbarItem(2));
    EXPECT_NEAR(o.groupScale(3), 1.65, 1e-12);
    EXPECT_STREQ(o.editScaleLabel()->text, "165%");
    // From 1.65 ten steps reach 0.65, and the other five are held there.
    for (int i = 0; i < 15; i++) tap(o, o.toolbarItem(0));
    EXPECT_NEAR(o.groupScale(3), 0.65, 1e-12);
    // A toolbar touch does not drag or select.
    EXPECT_EQ(o.groupDx(3), 0);

    // Spreading two fingers to twice their distance: 0.65 * 2.
    const host_touch_input down[2] = {{1, HOST_TOUCH_BEGAN, 400, 200}, {2, HOST_TOUCH_BEGAN, 440, 200}};
    host_window_touches(o.view(), down, 2);
    const host_touch_input spread[2] = {{1, HOST_TOUCH_MOVED, 380, 200}, {2, HOST_TOUCH_MOVED, 460, 200}};
    host_window_touches(o.view(), spread, 2);
    EXPECT_NEAR(o.groupScale(3), 1.3, 1e-12);
    // The fingers are now 440 points apart, 11 times the 40 they started with. The result is held
    // at 1.65 instead of growing to 7.15.
    const host_touch_input wide[2] = {{1, HOST_TOUCH_MOVED, 200, 200}, {2, HOST_TOUCH_MOVED, 640, 200}};
    host_window_touches(o.view(), wide, 2);
    EXPECT_NEAR(o.groupScale(3), 1.65, 1e-12);
    const host_touch_input up[2] = {{1, HOST_TOUCH_ENDED, 200, 200}, {2, HOST_TOUCH_ENDED, 640, 200}};
    // Both fingers lift before the toolbar is used again, so the taps below are single touches and
    // not part of the pinch.
    host_window_touches(o.view(), up, 2);

    // Reset forgets the saved layout; done saves and leaves edit mode.
    int finished = 0;
    o.setOnEditFinished([&] { finished++; });
    tap(o, o.toolbarItem(3));
    // The reset acts on the overlay in place; no new one has to be built to see the default scale.
    EXPECT_EQ(o.groupScale(3), 1);
    // One step away from the default, so that there is something for the save to write.
    o.growSelected();
    tap(o, o.toolbarItem(4));
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(o.editMode());
    // Still the face cluster: neither the pinch nor the reset changed which group is selected.
    EXPECT_NEAR(saved()["faceCluster"]["scale"].get<double>(), 1.1, 1e-12);
}

TEST_F(TouchOverlayTest, ToolbarTextsFollowTheLanguage) {
    const struct {
        const char* lang;
        const char* reset;
        const char* done;
    } table[] = {{"en_GB", "Reset Default", "Done"}, {"es_MX", "Restablecer", "Listo"}, {"ES", "Restablecer", "Listo"}};
    // The overlay is built after the language is set, once per row. Only the language part
    // matters, in either case: es_MX and ES both give the Spanish texts.
    for (const auto& row : table) {
        kt::set_switch("LANGUAGE", row.lang);
        TelvoroTouchOverlay o({0, 0, W, H});
        EXPECT_STREQ(o.toolbarItem(3)->text, row.reset) << row.lang;
        EXPECT_STREQ(o.toolbarItem(4)->text, row.done) << row.lang;
    }
}

TEST_F(TouchOverlayTest, OpacityAndEditModeLooks) {
    TelvoroTouchOverlay o({0, 0, W, H});
    EXPECT_EQ(o.gamepadContainer()->alpha, 0.85);
    // Values below 0.2 are raised to it, so the controls cannot be made invisible by the setting.
    o.setControlsOpacity(0.1);
    EXPECT_EQ(o.controlsOpacity(), 0.2);
    EXPECT_EQ(o.gamepadContainer()->alpha, 0.2);
    // Shown first, so that its being hidden below is the work of edit mode.
    o.setFpsHidden(false);
    o.setEditMode(true);
    EXPECT_EQ(o.gamepadContainer()->alpha, 0.92);
    EXPECT_TRUE(o.gearButton()->view()->hidden);
    EXPECT_TRUE(o.fpsLabel()->hidden);
    EXPECT_FALSE(o.editShield()->hidden);
    EXPECT_FALSE(o.editToolbar()->hidden);
    o.setControlsOpacity(0.5);  // stored; the edit look stays
    EXPECT_EQ(o.gamepadContainer()->alpha, 0.92);
    o.setEditMode(false);
    // Leaving edit mode applies the 0.5 that was stored while it was on, not the 0.2 from before.
    EXPECT_EQ(o.gamepadContainer()->alpha, 0.5);
    EXPECT_FALSE(o.gearButton()->view()->hidden);
    // The label comes back because the setting still says shown; edit mode hid the view without
    // changing that setting.
    EXPECT_FALSE(o.fpsLabel()->hidden);
    EXPECT_TRUE(o.editShield()->hidden);
    // No outline remains once nothing can be edited.
    EXPECT_EQ(o.selectionLayer()->path.count, 0);
    o.updateFPS(29.6);
    EXPECT_STREQ(o.fpsLabel()->text, "30 fps");
}

// --- Through the pad library --------------------------------------------------

constexpr uint32_t k_data = 0x01000000;
std::atomic<uint64_t> s_now{1000};
uint64_t test_now(void*) { return s_now.load(); }
const pad_clock k_clock = {nullptr, test_now};

class TouchOverlayPadTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        kt::set_switch("XDG_CONFIG_HOME", config_.path().c_str());
        cellPad_set_clock(&k_clock);
        ASSERT_EQ(cellPadInit(7, 0, 0, 0, 0, 0, 0, 0), 0u);
    }
    // The overlay of the test is already gone here. The pad state that touches left behind is kept
    // for the process, so it is reset last, ready for the next test.
    void TearDown() override {
        kt::StdCapture quiet(1);
        cellPadEnd(0, 0, 0, 0, 0, 0, 0, 0);
        cellPad_set_clock(nullptr);
        telvoro_ios_touch_reset();
    }
    void touch(TelvoroTouchOverlay& o, int id, host_touch_phase phase, host_point p) {
        const host_touch_input in = {id, phase, p.x, p.y};
        host_window_touches(o.view(), &in, 1);
    }
    // Word i of port 0's CellPadData in the next poll period.
    uint16_t word(int i) {
        // Puts the poll into a new period, so that it reports the touches sent since the previous
        // one.
        s_now += 4;
        EXPECT_EQ(cellPadGetData(0, k_data, 0, 0, 0, 0, 0, 0), 0u);
        return kt::peek16(k_data + 4 + i * 2);
    }

    kt::TempDir config_;
};

TEST_F(TouchOverlayPadTest, CrossAndLeftStickReachTheGuest) {
    TelvoroTouchOverlay o({0, 0, W, H});
    const host_point cross = centre_in(o, o.crossButton()->view());
    touch(o, 1, HOST_TOUCH_BEGAN, cross);
    // Word 3 holds the second group of button bits, and 0x40 is cross.
    EXPECT_EQ(word(3), 0x40);
    touch(o, 1, HOST_TOUCH_ENDED, cross);
    EXPECT_EQ(word(3), 0);

    const host_point stick = centre_in(o, o.leftStick()->view());
    touch(o, 2, HOST_TOUCH_BEGAN, stick);
    touch(o, 2, HOST_TOUCH_MOVED, {stick.x - 60, stick.y});
    // Words 6 and 7 are the left stick's X and Y. Sixty points is beyond the stick's travel, so X
    // is held at 128 - 127 = 1 while Y stays centred.
    EXPECT_EQ(word(6), 1);
    EXPECT_EQ(word(7), 128);
    touch(o, 2, HOST_TOUCH_ENDED, {stick.x - 60, stick.y});
    // Lifting the finger brings the stick back to the centre for the guest as well, not only on
    // screen.
    EXPECT_EQ(word(6), 128);

    // Empty space is not the overlay's; the gear is, and calls its block.
    EXPECT_EQ(host_view_hit_test(o.view(), {422, 200}), nullptr);
    host_view* tapped = nullptr;
    o.setOnGearTapped([&](host_view* g) { tapped = g; });
    const host_point gear = centre_in(o, o.gearButton()->view());
    touch(o, 3, HOST_TOUCH_BEGAN, gear);
    touch(o, 3, HOST_TOUCH_ENDED, gear);
    EXPECT_EQ(tapped, o.gearButton()->view());
    // The gear is built like the other buttons, but its tap must leave no bit in word 2.
    EXPECT_EQ(word(2), 0);
}

TEST_F(TouchOverlayPadTest, AutoHideWhileHeldReleasesEverything) {
    TelvoroTouchOverlay o({0, 0, W, H});
    const host_point stick = centre_in(o, o.leftStick()->view());
    touch(o, 1, HOST_TOUCH_BEGAN, stick);
    touch(o, 1, HOST_TOUCH_MOVED, {stick.x, stick.y - 60});
    // A second finger on another view, so a stick and a button are both held when the overlay is
    // hidden.
    touch(o, 2, HOST_TOUCH_BEGAN, centre_in(o, o.crossButton()->view()));
    EXPECT_EQ(word(7), 1);
    EXPECT_EQ(word(3), 0x40);

    // The fingers are still down, so no lift will come to release these controls. Hiding has to do
    // it, or the guest would go on seeing cross held and the stick pushed up.
    o.setAutoHiddenByController(true);
    EXPECT_EQ(o.leftStick()->axisX(), 128);
    EXPECT_EQ(o.leftStick()->axisY(), 128);
    EXPECT_FALSE(o.crossButton()->pressed());
    EXPECT_EQ(word(3), 0);
    // Words 4 to 7 are the axes of both sticks, and 0x80 is their centre.
    for (int i = 4; i < 8; i++) EXPECT_EQ(word(i), 0x80) << i;
    EXPECT_TRUE(o.gamepadContainer()->hidden);
    // The gear is hidden separately from the container, so settings can still be reached while a
    // controller is in use.
    EXPECT_FALSE(o.gearButton()->view()->hidden);
    // The fingers lifting later change nothing.
    touch(o, 1, HOST_TOUCH_MOVED, {stick.x - 60, stick.y});
    touch(o, 1, HOST_TOUCH_ENDED, {stick.x - 60, stick.y});
    touch(o, 2, HOST_TOUCH_ENDED, centre_in(o, o.crossButton()->view()));
    // The stick gave up touch 1 when it was hidden. Had it still followed the finger, X would read
    // 1 here.
    EXPECT_EQ(word(6), 0x80);

    // Visible again, and entering edit mode clears a held button first.
    o.setAutoHiddenByController(false);
    EXPECT_FALSE(o.gamepadContainer()->hidden);
    touch(o, 3, HOST_TOUCH_BEGAN, centre_in(o, o.l1Button()->view()));
    EXPECT_EQ(word(3), 0x04);
    o.setEditMode(true);
    // Edit mode covers the controls, so the lift of touch 3 could no longer reach L1; the bit must
    // be cleared on entry.
    EXPECT_EQ(word(3), 0);
    EXPECT_FALSE(o.l1Button()->pressed());
}

}  // namespace
