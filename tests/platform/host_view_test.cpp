// The headless view layer: frames under transforms, point conversion and
// hit testing, touches delivered by id and phase (the view a touch landed
// on keeps it, the responder chain, one finger per view without multiple
// touch), flexible sizes and layout order, buttons, stacks and the pinch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host_view.h"

namespace {

// Checks the view layer's geometry, touch delivery and layout by building small trees, driving
// them from code and comparing frames, hit results or logs. Touches enter at the root through
// host_window_touches; the views' handlers turn what reaches them into log lines, and layout
// handlers do the same for layout passes. A handler finds its log through the user pointer, so the
// log has to outlive every delivery to the view. Logs are cleared between steps so that each
// expectation covers one step.
struct recorder {
    std::vector<std::string> log;
    // The ids of one call share a line: two touches delivered together read "began 3 4", while two
    // deliveries would leave two lines. The tests rely on this to tell a batch from separate
    // calls.
    static void add(void* self, const char* what, host_view*, const host_touch_set* set) {
        std::string line = what;
        for (int i = 0; i < set->count; i++) line += " " + std::to_string(set->ids[i]);
        static_cast<recorder*>(self)->log.push_back(line);
    }
    static void began(void* s, host_view* v, const host_touch_set* t) { add(s, "began", v, t); }
    static void moved(void* s, host_view* v, const host_touch_set* t) { add(s, "moved", v, t); }
    static void ended(void* s, host_view* v, const host_touch_set* t) { add(s, "ended", v, t); }
    static void cancelled(void* s, host_view* v, const host_touch_set* t) { add(s, "cancelled", v, t); }
    // The user pointer is this object's address, so a recorder must not move or go out of scope
    // while a view holding these handlers can still receive touches.
    host_view_handlers handlers() {
        host_view_handlers h{};
        h.user = this;
        h.began = began;
        h.moved = moved;
        h.ended = ended;
        h.cancelled = cancelled;
        return h;
    }
};

// Sends a batch of one touch. Touches that must arrive together are passed to host_window_touches
// as an array instead.
void send(host_view* root, int id, host_touch_phase phase, double x, double y) {
    const host_touch_input in = {id, phase, x, y};
    host_window_touches(root, &in, 1);
}

TEST(HostView, ScaledSubviewFramesConvertsAndHitTests) {
    host_view* root = host_view_create({0, 0, 400, 300});
    host_view* a = host_view_create({100, 50, 100, 80});
    host_view* b = host_view_create({10, 10, 20, 20});
    host_view_add(root, a);
    host_view_add(a, b);
    // Doubled about its centre (150, 90): the frame grows both ways.
    host_view_set_transform(a, host_transform_scale(2, 2));
    // Half of the doubled 200 by 160 lies on each side of the centre: 150 - 100 = 50 and 90 - 80 =
    // 10.
    const host_rect f = host_view_frame(a);
    EXPECT_EQ(f.x, 50);
    EXPECT_EQ(f.y, 10);
    EXPECT_EQ(f.w, 200);
    EXPECT_EQ(f.h, 160);
    // The origin of b is (10, 10) in a, which the scale makes 20 from a's drawn corner: 50 + 20 =
    // 70 and 10 + 20 = 30.
    const host_point p = host_view_convert(b, {0, 0}, root);
    EXPECT_EQ(p.x, 70);
    EXPECT_EQ(p.y, 30);
    const host_point back = host_view_convert(root, p, b);
    EXPECT_EQ(back.x, 0);
    EXPECT_EQ(back.y, 0);

    // Hit points are taken back through the scale: (80, 40) is (15, 15) in a, inside b, while
    // (240, 160) is (95, 75), inside a alone. The x of 500 lies beyond the root itself, hence
    // null.
    EXPECT_EQ(host_view_hit_test(root, {80, 40}), b);
    EXPECT_EQ(host_view_hit_test(root, {240, 160}), a);
    EXPECT_EQ(host_view_hit_test(root, {20, 20}), root);
    EXPECT_EQ(host_view_hit_test(root, {500, 20}), nullptr);
    // Hidden, nearly transparent and non-interactive views are passed over.
    b->hidden = true;
    EXPECT_EQ(host_view_hit_test(root, {80, 40}), a);
    // Each property is restored before the next is changed, so every miss on b has a single cause.
    b->hidden = false;
    b->alpha = 0.005;
    EXPECT_EQ(host_view_hit_test(root, {80, 40}), a);
    b->alpha = 1;
    b->user_interaction = false;
    EXPECT_EQ(host_view_hit_test(root, {80, 40}), a);
    host_view_destroy(root);
}

TEST(HostView, TouchesStayWithTheirViewAndClimbTheChain) {
    host_view* root = host_view_create({0, 0, 400, 300});
    host_view* parent = host_view_create({0, 0, 200, 200});
    host_view* child = host_view_create({50, 50, 50, 50});
    host_view_add(root, parent);
    host_view_add(parent, child);
    recorder rp, rc;
    host_view_set_handlers(parent, rp.handlers());
    // With just began set, the child's other phases have no handler of its own and climb to the
    // parent.
    host_view_handlers only_began{};
    only_began.user = &rc;
    only_began.began = recorder::began;
    host_view_set_handlers(child, only_began);

    send(root, 7, HOST_TOUCH_BEGAN, 60, 60);
    send(root, 7, HOST_TOUCH_MOVED, 350, 250);  // outside: still the child's
    host_point at;
    ASSERT_TRUE(host_touch_location(7, child, &at));
    // The location is given in the child's coordinates although the finger has left it: 350 - 50 =
    // 300 and 250 - 50 = 200.
    EXPECT_EQ(at.x, 300);
    EXPECT_EQ(at.y, 200);
    send(root, 7, HOST_TOUCH_ENDED, 350, 250);
    EXPECT_FALSE(host_touch_location(7, child, &at));
    EXPECT_EQ(rc.log, std::vector<std::string>{"began 7"});
    // The parent has a began handler too, but sees no "began 7": the climb stops at the first view
    // that handles the phase.
    EXPECT_EQ(rp.log, (std::vector<std::string>{"moved 7", "ended 7"}));

    // One finger at a time without multiple touch; two together with it.
    rc.log.clear();
    send(root, 1, HOST_TOUCH_BEGAN, 60, 60);
    send(root, 2, HOST_TOUCH_BEGAN, 70, 70);
    EXPECT_EQ(rc.log, std::vector<std::string>{"began 1"});
    // Touch 1 must be gone before multiple touch is tried. Its cancellation climbs to the parent,
    // which is why rp.log is cleared further down.
    host_window_cancel_all(root);
    rc.log.clear();
    child->multiple_touch = true;
    const host_touch_input two[2] = {{3, HOST_TOUCH_BEGAN, 60, 60}, {4, HOST_TOUCH_BEGAN, 70, 70}};
    host_window_touches(root, two, 2);
    EXPECT_EQ(rc.log, std::vector<std::string>{"began 3 4"});
    rp.log.clear();
    host_window_cancel_all(root);
    EXPECT_EQ(rp.log, std::vector<std::string>{"cancelled 3 4"});

    // A view destroyed under a live touch takes the touch's delivery with it.
    send(root, 5, HOST_TOUCH_BEGAN, 60, 60);
    host_view_destroy(child);
    // Cleared after the destruction, so the check concerns just the later release, which must not
    // pass to the parent instead.
    rp.log.clear();
    send(root, 5, HOST_TOUCH_ENDED, 60, 60);
    EXPECT_TRUE(rp.log.empty());
    host_view_destroy(root);
}

// Names each visited view by its text, so the texts have to be set before the first layout pass.
struct layout_log {
    std::vector<std::string> order;
    static void run(void* self, host_view* v) { static_cast<layout_log*>(self)->order.push_back(v->text); }
};

TEST(HostView, FlexibleSizesFollowAndLayoutRunsParentsFirst) {
    layout_log log;
    host_view_handlers h{};
    h.user = &log;
    h.layout = layout_log::run;
    host_view* root = host_view_create({0, 0, 400, 300});
    host_view* full = host_view_create({0, 0, 400, 300});
    host_view* fixed = host_view_create({10, 10, 40, 40});
    host_view_set_text(root, "root");
    host_view_set_text(full, "full");
    host_view_set_text(fixed, "fixed");
    for (host_view* v : {root, full, fixed}) host_view_set_handlers(v, h);
    full->autoresize = HOST_FLEXIBLE_WIDTH | HOST_FLEXIBLE_HEIGHT;
    host_view_add(root, full);
    host_view_add(full, fixed);
    host_view_layout_if_needed(root);
    EXPECT_EQ(log.order, (std::vector<std::string>{"root", "full", "fixed"}));
    // The first pass used up the need for layout that the new tree had, so a second pass without
    // changes runs no handler.
    log.order.clear();
    host_view_layout_if_needed(root);
    EXPECT_TRUE(log.order.empty());

    host_view_set_frame(root, {0, 0, 844, 390});
    // Read before any layout pass: the flexible view follows as soon as the root's frame is set.
    // The fixed view keeps its size and so is absent from the next layout log.
    const host_rect f = host_view_frame(full);
    EXPECT_EQ(f.w, 844);
    EXPECT_EQ(f.h, 390);
    EXPECT_EQ(host_view_frame(fixed).w, 40);
    host_view_layout_if_needed(root);
    EXPECT_EQ(log.order, (std::vector<std::string>{"root", "full"}));
    host_view_destroy(root);
}

TEST(HostView, StackButtonsAndThePinch) {
    host_view* root = host_view_create({0, 0, 400, 300});
    int pressed = 0;
    host_view* stack = host_stack_create(8, {8, 10, 8, 10});
    host_view* button = host_button_create("Done", [](void* n, host_view*) { ++*static_cast<int*>(n); }, &pressed);
    button->font_size = 10;
    host_view* label = host_label_create("100%", 10, true);
    host_view_add(stack, button);
    host_view_add(stack, label);
    host_view_add(root, stack);
    // Each glyph is taken as 0.6 of the font size.
    const host_size fit = host_view_fitting_size(stack);
    // Both texts have four characters, 4 * 0.6 * 10 = 24 each. With side insets of 10 and a gap of
    // 8 that makes 76.
    EXPECT_DOUBLE_EQ(fit.w, 10 + 24 + 8 + 24 + 10);
    EXPECT_DOUBLE_EQ(fit.h, 8 + 12 + 8);
    host_view_set_frame(stack, {0, 0, fit.w, fit.h});
    host_view_layout_if_needed(root);
    EXPECT_EQ(host_view_frame(label).x, 10 + 24 + 8);
    // The action runs for a release inside only; labels take no touches.
    send(root, 1, HOST_TOUCH_BEGAN, 20, 14);
    send(root, 1, HOST_TOUCH_ENDED, 20, 14);
    send(root, 2, HOST_TOUCH_BEGAN, 20, 14);
    // The stack is 76 wide, so a release at x 200 is outside the button and pressed stays at 1.
    send(root, 2, HOST_TOUCH_ENDED, 200, 14);
    EXPECT_EQ(pressed, 1);
    // The label spans x 42 to 66, so this point is over it, yet the hit falls through to the
    // stack.
    EXPECT_EQ(host_view_hit_test(root, {50, 14}), stack);

    std::vector<std::pair<int, double>> pinch;
    host_view* pad = host_view_create({100, 100, 200, 150});
    host_view_add(root, pad);
    host_view_add_pinch(pad, [](void* p, host_gesture_state s, double scale) {
        static_cast<std::vector<std::pair<int, double>>*>(p)->push_back({s, scale});
    }, &pinch);
    send(root, 3, HOST_TOUCH_BEGAN, 150, 120);
    send(root, 4, HOST_TOUCH_BEGAN, 170, 120);  // dropped by the view, seen by the pinch
    send(root, 4, HOST_TOUCH_MOVED, 190, 120);
    send(root, 3, HOST_TOUCH_ENDED, 150, 120);
    // The fingers go from 20 to 40 apart, a scale of 2. BEGAN already carries 2, so it is reported
    // on the move and not when the second finger lands. Lifting the first finger ends the pinch,
    // before the other is up.
    EXPECT_EQ(pinch, (std::vector<std::pair<int, double>>{{HOST_GESTURE_BEGAN, 2}, {HOST_GESTURE_CHANGED, 2},
                                                          {HOST_GESTURE_ENDED, 2}}));
    send(root, 4, HOST_TOUCH_ENDED, 190, 120);
    host_view_destroy(root);

    host_impact_generator* g = host_impact_generator_create();
    host_impact_occurred(g);
    host_impact_occurred(g);
    EXPECT_EQ(host_impact_count(g), 2);
}

}  // namespace
