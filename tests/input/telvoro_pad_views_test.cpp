// The on-screen pad's views on the headless view layer, each 100 points
// wide in a larger root: the d-pad's directions and their order, the
// stick's axes, a button's tap margin and its bits, one touch per view,
// the haptic's count, and the outlines and glyphs as path records.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "input/telvoro_pad_views.h"
#include "platform/host_view.h"

namespace {

using call = std::pair<uint32_t, int32_t>;

// Filled by record() and emptied by take(). It lives as long as the process, so calls a test
// leaves untaken would turn up in the next test's first take().
std::vector<call> s_calls;
void record(void*, uint32_t mask, int32_t pressed) { s_calls.push_back({mask, pressed}); }
const telvoro_pad_sink k_record = {nullptr, record};

// A 300 x 300 root with the view under test at (100, 100), 100 x 100.
class PadViewTest : public ::testing::Test {
protected:
    // The sink goes in before the test body builds its view, so even the first press of a test is
    // recorded.
    void SetUp() override {
        telvoro_pad_set_sink(&k_record);
        root_ = host_view_create({0, 0, 300, 300});
    }
    // The views under test are locals of the test body, so they are already gone when this runs
    // and the root goes last. Clearing the sink keeps later tests from recording by accident.
    void TearDown() override {
        telvoro_pad_set_sink(nullptr);
        host_view_destroy(root_);
    }
    // Layout comes last so that it works from the 100 x 100 frame. The distances in the tests are
    // fractions of that size, so another frame would shift every threshold they check.
    void place(host_view* v) {
        host_view_add(root_, v);
        host_view_set_frame(v, {100, 100, 100, 100});
        host_view_layout_if_needed(root_);
    }
    // A touch relative to the view's centre (150, 150).
    void touch(int id, host_touch_phase phase, double dx, double dy) {
        // Touches are given in the root's coordinates with y growing downward, so a negative dy is
        // up. A dx of 58 becomes x = 208, 8 points past the view's right edge at 200.
        const host_touch_input in = {id, phase, 150 + dx, 150 + dy};
        host_window_touches(root_, &in, 1);
    }
    // Returns the calls recorded since the last take and leaves the list empty, so each
    // expectation covers only the steps just before it.
    std::vector<call> take() { return std::exchange(s_calls, {}); }
    // The tests read this count before they start and compare differences, because presses made by
    // earlier tests may already be in it.
    long haptics() { return host_impact_count(telvoro_pad_haptic()); }

    host_view* root_ = nullptr;
};

TEST_F(PadViewTest, DPadDirectionsFromTheTouchPoint) {
    TelvoroDPadView dpad;
    place(dpad.view());
    // The dead zone is 8 points here, so 7 gives nothing. The weaker axis joins in only above 0.45
    // of the stronger one: with dx = 20 the limit is 9, which 5 misses and 10 passes.
    const struct {
        double dx, dy;
        std::vector<call> want;
    } table[] = {
        {7, 0, {}},                          // not beyond 0.08 * 100
        {20, 5, {{0x20, 1}}},                // 5 is not above 0.45 * 20
        {20, 10, {{0x20, 1}, {0x40, 1}}},    // a diagonal
        {-20, -10, {{0x10, 1}, {0x80, 1}}},  // up and left, in bit order
    };
    for (const auto& row : table) {
        touch(1, HOST_TOUCH_BEGAN, row.dx, row.dy);
        EXPECT_EQ(take(), row.want) << row.dx << "," << row.dy;
        // Lifting the finger sends releases of its own. The take() below throws them away so that
        // the next row's list holds presses alone.
        touch(1, HOST_TOUCH_ENDED, row.dx, row.dy);
        EXPECT_EQ(dpad.activeMask(), 0);
        take();
    }
}

TEST_F(PadViewTest, DPadSlideSendsOnlyChangesAndTheHapticOnLeavingNeutral) {
    TelvoroDPadView dpad;
    place(dpad.view());
    const long h0 = haptics();
    // Thirty points up is well outside the 8-point dead zone, so this press leaves neutral and
    // earns the one haptic counted below.
    touch(1, HOST_TOUCH_BEGAN, 0, -30);
    EXPECT_EQ(take(), (std::vector<call>{{0x10, 1}}));
    EXPECT_EQ(haptics(), h0 + 1);
    // A second finger is the d-pad's no more.
    touch(2, HOST_TOUCH_BEGAN, 30, 0);
    // Touch 1 still holds the d-pad, so neither the press nor the lift of touch 2 may send a bit.
    // Were the lift taken for the owner's, the up bit would be released here.
    touch(2, HOST_TOUCH_ENDED, 30, 0);
    EXPECT_TRUE(take().empty());

    touch(1, HOST_TOUCH_MOVED, 30, 0);
    // Up is released and right pressed in ascending bit order. The finger went from one direction
    // to another without passing neutral, so the haptic count stays where it was.
    EXPECT_EQ(take(), (std::vector<call>{{0x10, 0}, {0x20, 1}}));
    EXPECT_EQ(haptics(), h0 + 1);
    // Petal 1 is the right arm and petal 0 the upper one. The held arm is drawn at 0.84 and an
    // idle one at 0.68, so the highlight has moved along with the bits.
    EXPECT_EQ(dpad.petal(1)->fill.a, 0.84);
    EXPECT_EQ(dpad.petal(0)->fill.a, 0.68);
    // Through the dead zone: everything released, then a fresh press.
    touch(1, HOST_TOUCH_MOVED, 2, 0);
    EXPECT_EQ(take(), (std::vector<call>{{0x20, 0}}));
    touch(1, HOST_TOUCH_MOVED, 0, 30);
    EXPECT_EQ(take(), (std::vector<call>{{0x40, 1}}));
    // The second haptic comes from the fresh press after the dead zone, not from the release on
    // the way in.
    EXPECT_EQ(haptics(), h0 + 2);
    // The end releases all four bits.
    touch(1, HOST_TOUCH_CANCELLED, 0, 30);
    // The releases are sent for all four directions, held or not, although only 0x40 was down. A
    // cancelled touch ends the press this way too.
    EXPECT_EQ(take(), (std::vector<call>{{0x10, 0}, {0x20, 0}, {0x40, 0}, {0x80, 0}}));
}

TEST_F(PadViewTest, StickAxesFollowTheTouch) {
    TelvoroAnalogStickView stick;
    std::vector<std::pair<int, int>> reports;
    // The callback collects what the stick reports, so the list compared at the end also shows
    // where nothing was reported.
    stick.setOnStickChanged([&](uint8_t x, uint8_t y) { reports.push_back({x, y}); });
    place(stick.view());
    const long h0 = haptics();
    touch(1, HOST_TOUCH_BEGAN, 0, 0);
    EXPECT_EQ(haptics(), h0 + 1);
    touch(1, HOST_TOUCH_MOVED, 0, -56);  // held on the circle: ny = -1
    EXPECT_EQ(stick.axisX(), 128);
    // An axis is 128 + 127 * n. The finger is 56 points up, but n is held at -1, which gives 128 -
    // 127 = 1 and never 0.
    EXPECT_EQ(stick.axisY(), 1);
    // The knob sits on the travel circle, 28 points up.
    EXPECT_NEAR(stick.knobOuter()->frame.y, -28, 1e-9);
    touch(1, HOST_TOUCH_MOVED, 2, 0);  // inside the dead zone
    // Two points are treated as centre on both axes, so the reading goes back to exactly 128 and
    // not to a value slightly above it.
    EXPECT_EQ(stick.axisX(), 128);
    EXPECT_EQ(stick.axisY(), 128);
    touch(1, HOST_TOUCH_MOVED, 14, 0);  // 191.5 rounds up
    // Half of the 28-point travel gives n = 0.5, and 128 + 63.5 = 191.5.
    EXPECT_EQ(stick.axisX(), 192);
    EXPECT_EQ(stick.axisY(), 128);
    // A second finger moves nothing.
    touch(2, HOST_TOUCH_BEGAN, -40, 0);
    touch(2, HOST_TOUCH_MOVED, -40, 10);
    // Had the second finger been followed, X would have dropped below 128, since it lies 40 points
    // left of the centre.
    EXPECT_EQ(stick.axisX(), 192);
    touch(1, HOST_TOUCH_ENDED, 14, 0);
    stick.resetStick();  // already centred: no report
    // Five reports for the five events of touch 1: down, three moves and the lift. Touch 2 and the
    // reset of a centred stick add none.
    EXPECT_EQ(reports,
              (std::vector<std::pair<int, int>>{{128, 128}, {128, 1}, {128, 128}, {192, 128}, {128, 128}}));
    // The knob's frame is an offset from the centre, so 0 means that lifting the finger also put
    // the drawn knob back.
    EXPECT_EQ(stick.knobOuter()->frame.x, 0);
}

TEST_F(PadViewTest, ButtonTapMarginBitsAndOneTouch) {
    TelvoroPadButton button;
    button.setMask(0x4000);
    button.setGlyph(TELVORO_GLYPH_CROSS);
    int taps = 0;
    button.setTapBlock([&](TelvoroPadButton* b) {
        EXPECT_EQ(b, &button);
        taps++;
    });
    place(button.view());
    // The view reaches 50 points from its centre. A release at 58 still counts as a tap and one at
    // 62 does not, so the margin lies between 8 and 12 points.
    const struct {
        double release_dx;
        int taps;
    } table[] = {{58, 1}, {62, 0}};  // 8 and 12 points right of the bounds
    for (const auto& row : table) {
        const long h0 = haptics();
        // The tap block holds a reference to this counter, so resetting it here gives each row its
        // own count.
        taps = 0;
        touch(1, HOST_TOUCH_BEGAN, 0, 0);
        EXPECT_TRUE(button.pressed());
        EXPECT_EQ(haptics(), h0 + 1);
        touch(2, HOST_TOUCH_BEGAN, 10, 10);
        touch(2, HOST_TOUCH_ENDED, 10, 10);
        EXPECT_TRUE(button.pressed()) << "a second finger ends nothing";
        touch(1, HOST_TOUCH_MOVED, row.release_dx, 0);
        touch(1, HOST_TOUCH_ENDED, row.release_dx, 0);
        EXPECT_FALSE(button.pressed());
        EXPECT_EQ(taps, row.taps) << row.release_dx;
        // The bit goes down and up once in both rows. Where the finger lifts decides only the tap;
        // a release outside the margin must still send the 0, or the guest would see the button
        // held.
        EXPECT_EQ(take(), (std::vector<call>{{0x4000, 1}, {0x4000, 0}})) << row.release_dx;
    }
    // A cancelled touch releases without a tap.
    taps = 0;
    touch(3, HOST_TOUCH_BEGAN, 0, 0);
    touch(3, HOST_TOUCH_CANCELLED, 0, 0);
    EXPECT_EQ(taps, 0);
    EXPECT_EQ(take(), (std::vector<call>{{0x4000, 1}, {0x4000, 0}}));
}

TEST_F(PadViewTest, GearTapsWithoutTouchingThePad) {
    TelvoroPadButton gear;
    gear.setGearStyle(true);
    int taps = 0;
    // The tap block is the gear's only effect: the touch below runs through press and release, and
    // the sink records nothing.
    gear.setTapBlock([&](TelvoroPadButton*) { taps++; });
    place(gear.view());
    touch(1, HOST_TOUCH_BEGAN, 0, 0);
    touch(1, HOST_TOUCH_ENDED, 0, 0);
    EXPECT_EQ(taps, 1);
    EXPECT_TRUE(take().empty());
    EXPECT_STREQ(gear.iconView()->symbol, "gearshape.fill");
    EXPECT_TRUE(gear.label()->hidden);
    EXPECT_EQ(gear.innerBevel()->path.count, 0);
}

TEST_F(PadViewTest, PressedLookAndThePlainSetter) {
    TelvoroPadButton button;
    button.setMask(0x0100);
    place(button.view());
    EXPECT_EQ(button.shape()->fill.a, 0.68);
    EXPECT_EQ(button.shape()->stroke.a, 0.78);
    EXPECT_EQ(button.shape()->shadow_radius, 2.5);
    // Unlike the plain setter further down, this changes the look and also sends the button's bit.
    button.setPressedState(true);
    EXPECT_EQ(button.shape()->fill.a, 0.84);
    EXPECT_EQ(button.shape()->shadow_radius, 7);
    EXPECT_EQ(button.label()->transform.a, 0.93);
    button.setPressed(false);  // the look's flag only
    button.updateVisualState();
    EXPECT_EQ(button.label()->transform.a, 1);
    // One press and no release: setPressed(false) reached neither the sink nor, until
    // updateVisualState() ran, the look.
    EXPECT_EQ(take(), (std::vector<call>{{0x0100, 1}}));
}

// Values are flat x, y pairs, so for a quad {50, 0, 50, 17.6} is the control point (50, 0)
// followed by the end point (50, 17.6). An empty list checks the command's kind alone.
void expect_points(const host_path& p, const std::vector<std::pair<host_path_op, std::vector<double>>>& want) {
    // The loop indexes want by the path's count, so the sizes must agree first. A failure leaves
    // only this helper, and the calling test goes on.
    ASSERT_EQ(p.count, (int)want.size());
    for (int i = 0; i < p.count; i++) {
        EXPECT_EQ(p.cmd[i].op, want[i].first) << i;
        const std::vector<double>& v = want[i].second;
        for (size_t k = 0; k < v.size(); k++) EXPECT_NEAR(k % 2 ? p.cmd[i].p[k / 2].y : p.cmd[i].p[k / 2].x, v[k], 1e-9)
            << "command " << i << " value " << k;
    }
}

TEST(PadViewPaths, ShoulderOutlinesFromTheRectangle) {
    TelvoroPadButton right, left;
    // Variant 2 cuts its large corner at the top right, 17 points along the top and 17.6 down the
    // side. The corner below it takes 12 points and the two on the left 10.
    right.setCornerVariant(2);
    left.setCornerVariant(1);
    host_path p;
    right.shapePathForRect({0, 0, 50, 40}, &p);
    expect_points(p, {{HOST_PATH_MOVE, {10, 0}},
                      {HOST_PATH_LINE, {33, 0}},
                      {HOST_PATH_QUAD, {50, 0, 50, 17.6}},
                      {HOST_PATH_LINE, {50, 28}},
                      {HOST_PATH_QUAD, {50, 40, 38, 40}},
                      {HOST_PATH_LINE, {10, 40}},
                      {HOST_PATH_QUAD, {0, 40, 0, 30}},
                      {HOST_PATH_LINE, {0, 10}},
                      {HOST_PATH_QUAD, {0, 0, 10, 0}},
                      {HOST_PATH_CLOSE, {}}});
    // The mirror image of the right shoulder, with the large corner at the top left. Both outlines
    // run clockwise on screen, so the commands start at a different corner instead of being
    // reversed.
    left.shapePathForRect({0, 0, 50, 40}, &p);
    expect_points(p, {{HOST_PATH_MOVE, {17, 0}},
                      {HOST_PATH_LINE, {40, 0}},
                      {HOST_PATH_QUAD, {50, 0, 50, 10}},
                      {HOST_PATH_LINE, {50, 30}},
                      {HOST_PATH_QUAD, {50, 40, 40, 40}},
                      {HOST_PATH_LINE, {12, 40}},
                      {HOST_PATH_QUAD, {0, 40, 0, 28}},
                      {HOST_PATH_LINE, {0, 17.6}},
                      {HOST_PATH_QUAD, {0, 0, 17, 0}},
                      {HOST_PATH_CLOSE, {}}});
    TelvoroPadButton pill;
    pill.setPillShape(true);
    pill.shapePathForRect({0, 0, 48, 28}, &p);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.cmd[0].op, HOST_PATH_ROUNDED_RECT);
    // Half of the shorter side, 28 / 2, which makes the short ends full half circles.
    EXPECT_EQ(p.cmd[0].radius, 14);
}

TEST(PadViewPaths, GlyphsFromTheBounds) {
    host_view* root = host_view_create({0, 0, 100, 100});
    // The buttons own their views: they go before the root.
    auto tri_owner = std::make_unique<TelvoroPadButton>();
    auto orb_owner = std::make_unique<TelvoroPadButton>();
    TelvoroPadButton& tri = *tri_owner;
    TelvoroPadButton& orb = *orb_owner;
    tri.setGlyph(TELVORO_GLYPH_TRIANGLE);
    orb.setGlyph(TELVORO_GLYPH_ORB);
    // Both buttons get the same 48 x 40 frame, so the shorter side, 40, sets the size of either
    // glyph.
    for (TelvoroPadButton* b : {&tri, &orb}) {
        host_view_add(root, b->view());
        host_view_set_frame(b->view(), {0, 0, 48, 40});
    }
    host_view_layout_if_needed(root);
    // b = 0.25 * 40 = 10 about the centre (24, 20).
    expect_points(tri.glyphLayer()->path,
                  {{HOST_PATH_MOVE, {24, 10}}, {HOST_PATH_LINE, {33, 27.2}}, {HOST_PATH_LINE, {15, 27.2}}, {HOST_PATH_CLOSE, {}}});
    EXPECT_EQ(tri.glyphLayer()->stroke.g, 0.83);
    EXPECT_EQ(tri.glyphLayer()->line_width, 2.2);
    // r = 0.3 * 40 = 12.
    const host_path& g = orb.glyphLayer()->path;
    // One oval, a move and a quad for the arc, and a move and a line for each of the two legs: 1 +
    // 2 + 4 = 7. The count is asserted before commands are read by index.
    ASSERT_EQ(g.count, 7);
    EXPECT_EQ(g.cmd[0].op, HOST_PATH_OVAL);
    // The circle of radius 12 about x = 24 starts at 12 and is 24 wide.
    EXPECT_NEAR(g.cmd[0].rect.x, 12, 1e-9);
    EXPECT_NEAR(g.cmd[0].rect.w, 24, 1e-9);
    expect_points(g, {{HOST_PATH_OVAL, {}},
                      {HOST_PATH_MOVE, {24 - 11.52, 20}},
                      {HOST_PATH_QUAD, {24, 20 - 4.32, 24 + 11.52, 20}},
                      {HOST_PATH_MOVE, {24 - 7.44, 25.4}},
                      {HOST_PATH_LINE, {21, 15.8}},
                      {HOST_PATH_MOVE, {24 + 7.44, 25.4}},
                      {HOST_PATH_LINE, {27, 15.8}}});
    EXPECT_EQ(orb.glyphLayer()->line_width, 1.9);
    expect_points(orb.accentLayer()->path, {{HOST_PATH_MOVE, {24, 20 - 3.12}},
                                            {HOST_PATH_LINE, {24 + 3.12, 20}},
                                            {HOST_PATH_LINE, {24, 20 + 3.12}},
                                            {HOST_PATH_LINE, {24 - 3.12, 20}},
                                            {HOST_PATH_CLOSE, {}}});
    // The bevel follows the outline 3 points in; a button under 22 points has none.
    EXPECT_EQ(tri.innerBevel()->path.cmd[0].rect.x, 3);
    // One point under the limit of 22. The bevel must be cleared at the next layout, not left over
    // from the wider frame.
    host_view_set_frame(tri.view(), {0, 0, 21, 40});
    host_view_layout_if_needed(root);
    EXPECT_EQ(tri.innerBevel()->path.count, 0);
    tri_owner.reset();
    orb_owner.reset();
    host_view_destroy(root);
}

TEST(PadViewPaths, DPadArmsTurnAQuarterPerIndex) {
    TelvoroDPadView dpad;
    host_path p;
    // The right arm of a 100-point pad about (50, 50).
    dpad.petalPathForIndex(1, {0, 0, 100, 100}, &p);
    expect_points(p, {{HOST_PATH_MOVE, {62, 50}},
                      {HOST_PATH_LINE, {80, 34}},
                      {HOST_PATH_LINE, {98, 34}},
                      {HOST_PATH_LINE, {98, 66}},
                      {HOST_PATH_LINE, {80, 66}},
                      {HOST_PATH_CLOSE, {}}});
    // Index 0 points up: the chevron's tip is 39 points above the centre and its ends lie 8 points
    // to either side and 8 lower. It stays open, so no close command follows.
    dpad.chevronPathForIndex(0, {0, 0, 100, 100}, &p);
    expect_points(p, {{HOST_PATH_MOVE, {42, 19}}, {HOST_PATH_LINE, {50, 11}}, {HOST_PATH_LINE, {58, 19}}});
}

}  // namespace
