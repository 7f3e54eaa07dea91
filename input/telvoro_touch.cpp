// The touch overlay: construction, the default layout and the groups'
// offsets, the saved layout, edit mode with its toolbar, and visibility.
#include "input/telvoro_touch.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/host_language.h"
#include "platform/host_prefs.h"

namespace {

constexpr const char* k_layout_key = "telvoro.touchLayout";
// Offsets are fractions of the overlay's width and height, so a saved layout carries over to
// another screen size.
constexpr double k_offset_max = 0.85;
constexpr double k_scale_min = 0.65;
constexpr double k_scale_max = 1.65;

// NaN would pass through unchanged, which is why layout_number refuses it before a saved value
// gets here.
double clampd(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// A saved value: a finite number, or a string that is wholly one.
bool layout_number(const nlohmann::json& v, double* out) {
    double d;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // strtod skips leading white space by itself, so " 1" has to be refused here; the end
        // check below refuses "0.5x".
        if (s.empty() || std::isspace((unsigned char)s[0])) return false;
        char* end = nullptr;
        d = std::strtod(s.c_str(), &end);
        if (end != s.c_str() + s.size()) return false;
    } else {
        return false;
    }
    // strtod also accepts "inf" and "nan".
    if (!std::isfinite(d)) return false;
    *out = d;
    return true;
}

bool ui_is_spanish() {
    char lang[32];
    if (!host_preferred_language(lang, sizeof lang)) return false;
    // Only the first two letters count, in either case, so "es", "ES" and "es-MX" all match.
    return std::tolower((unsigned char)lang[0]) == 'e' && std::tolower((unsigned char)lang[1]) == 's';
}

const char* tr(const char* en, const char* es) { return ui_is_spanish() ? es : en; }

}  // namespace

// Removes only the stored entry. An overlay already on screen keeps its offsets until
// reloadSavedLayout runs.
void telvoro_touch_layout_reset(void) { host_prefs_remove(k_layout_key); }

// The position in this list is the group index used by groupDx_, groupDy_, groupScale_, groupViews
// and the base rectangles in layoutSubviews, so all of them must keep one order. The names are
// also the keys of the saved layout; a renamed key loses its saved position.
const char* const touch_group_keys[k_touch_groups] = {"leftStick", "dpad", "rightStick", "faceCluster",
                                                      "l2",        "l1",   "l3",         "r2",
                                                      "r1",        "r3",   "select",     "start"};

// --- Construction -----------------------------------------------------------------

std::unique_ptr<TelvoroPadButton> TelvoroTouchOverlay::makeButton(const char* title, uint16_t mask, bool pill,
                                                                  long corner, long glyph, host_view* parent) {
    // The returned object owns the view just added to the parent, so the caller has to keep it for
    // as long as the button should stay on screen.
    auto b = std::make_unique<TelvoroPadButton>();
    b->setMask(mask);
    b->setLabelText(title);
    b->setPillShape(pill);
    b->setCornerVariant(corner);
    b->setGlyph(glyph);
    host_view_add(parent, b->view());
    return b;
}

// The controls and the edit overlay are built before reloadSavedLayout, because the layout it
// triggers uses all of them.
TelvoroTouchOverlay::TelvoroTouchOverlay(host_rect frame) : view_(host_view_create(frame)) {
    for (double& s : groupScale_) s = 1.0;
    view_->background = k_host_clear;
    view_->multiple_touch = true;
    host_view_handlers h{};
    // The handlers and blocks set up here keep a plain pointer to this overlay, so it must stay at
    // one address.
    h.user = this;
    h.layout = layout_fn;
    h.hit_test = hit_fn;
    h.began = began_fn;
    h.moved = moved_fn;
    h.ended = ended_fn;
    h.cancelled = cancelled_fn;
    host_view_set_handlers(view_, h);

    gamepadContainer_ = host_view_create({0, 0, frame.w, frame.h});
    gamepadContainer_->autoresize = HOST_FLEXIBLE_WIDTH | HOST_FLEXIBLE_HEIGHT;
    gamepadContainer_->multiple_touch = true;
    host_view_add(view_, gamepadContainer_);
    // Starts empty and gets its size from layoutSubviews. The four face buttons are its children,
    // so they move and scale as one group.
    faceCluster_ = host_view_create({0, 0, 0, 0});
    faceCluster_->multiple_touch = true;
    host_view_add(gamepadContainer_, faceCluster_);

    // Each button has one bit of its own. Together with the d-pad's 0x10 to 0x80, the twelve masks
    // fill all 16 bits, so a new button would find none free.
    l2Button_ = makeButton("L2", 0x0100, false, 1, 0, gamepadContainer_);
    l1Button_ = makeButton("L1", 0x0400, true, 0, 0, gamepadContainer_);
    l3Button_ = makeButton("L3", 0x0002, false, 0, 6, gamepadContainer_);
    r2Button_ = makeButton("R2", 0x0200, false, 2, 0, gamepadContainer_);
    r1Button_ = makeButton("R1", 0x0800, true, 0, 0, gamepadContainer_);
    r3Button_ = makeButton(nullptr, 0x0004, false, 0, 5, gamepadContainer_);
    selectButton_ = makeButton("\xE2\x88\x92", 0x0001, true, 0, 0, gamepadContainer_);
    startButton_ = makeButton("+", 0x0008, true, 0, 0, gamepadContainer_);

    // The gear sits on the overlay itself: never hidden with the controls.
    gearButton_ = std::make_unique<TelvoroPadButton>();
    gearButton_->setGearStyle(true);
    // A zero mask means the gear sends no pad bits; its press only reaches the tap block, which
    // looks up onGearTapped_ at that moment, so the callback may be set later.
    gearButton_->setMask(0);
    gearButton_->setTapBlock([this](TelvoroPadButton* b) {
        if (onGearTapped_) onGearTapped_(b->view());
    });
    host_view_add(view_, gearButton_->view());

    fpsLabel_ = host_label_create("0 fps", 12, true);
    fpsLabel_->monospaced_digits = true;
    fpsLabel_->text_color = {0.98, 0.93, 0.8, 0.98};
    fpsLabel_->background = {0.06, 0.07, 0.11, 0.74};
    fpsLabel_->corner_radius = 11;
    fpsLabel_->border_width = 1;
    fpsLabel_->border_color = {0.85, 0.6, 0.24, 0.55};
    fpsLabel_->hidden = true;
    host_view_add(view_, fpsLabel_);

    // Both sticks report through one block.
    auto sticks = [this](uint8_t, uint8_t) {
        telvoro_ios_touch_set_sticks(leftStick_->axisX(), leftStick_->axisY(), rightStick_->axisX(),
                                     rightStick_->axisY());
    };
    leftStick_ = std::make_unique<TelvoroAnalogStickView>();
    rightStick_ = std::make_unique<TelvoroAnalogStickView>();
    leftStick_->setOnStickChanged(sticks);
    rightStick_->setOnStickChanged(sticks);
    host_view_add(gamepadContainer_, leftStick_->view());
    host_view_add(gamepadContainer_, rightStick_->view());
    dpad_ = std::make_unique<TelvoroDPadView>();
    host_view_add(gamepadContainer_, dpad_->view());

    triButton_ = makeButton(nullptr, 0x1000, false, 0, 1, faceCluster_);
    sqButton_ = makeButton(nullptr, 0x8000, false, 0, 2, faceCluster_);
    cirButton_ = makeButton(nullptr, 0x2000, false, 0, 3, faceCluster_);
    crossButton_ = makeButton(nullptr, 0x4000, false, 0, 4, faceCluster_);

    buildEditOverlay();
    reloadSavedLayout();
    gamepadContainer_->alpha = controlsOpacity_;
}

TelvoroTouchOverlay::~TelvoroTouchOverlay() {
    // The controls' objects own their views: they go before the tree.
    for (auto* b : {&l2Button_, &l1Button_, &l3Button_, &r2Button_, &r1Button_, &r3Button_, &selectButton_,
                    &gearButton_, &startButton_, &triButton_, &sqButton_, &cirButton_, &crossButton_})
        b->reset();
    leftStick_.reset();
    rightStick_.reset();
    dpad_.reset();
    host_view_destroy(view_);
}

host_view* TelvoroTouchOverlay::makeToolbarButton(const char* title, bool accent, void (*action)(void*, host_view*)) {
    host_view* b = host_button_create(title, action, this);
    b->font_size = 13;
    b->bold = true;
    b->text_color = {1, 1, 1, 1};
    b->corner_radius = 8;
    b->border_width = 1;
    b->content_insets = {6, 10, 6, 10};
    if (accent) {
        b->background = {0.88, 0.23, 0.18, 0.92};
        b->border_color = {0.85, 0.6, 0.24, 0.9};
    } else {
        b->background = {0.18, 0.18, 0.18, 0.95};
        b->border_color = {0.85, 0.6, 0.24, 0.45};
    }
    return b;
}

// Builds the shield, which takes the touches in edit mode, and the toolbar. Both start hidden, and
// syncContainerVisibility shows and hides them together.
void TelvoroTouchOverlay::buildEditOverlay() {
    const host_rect b = view_->bounds;
    editShield_ = host_view_create(b);
    editShield_->background = {0, 0, 0, 0.22};
    editShield_->autoresize = HOST_FLEXIBLE_WIDTH | HOST_FLEXIBLE_HEIGHT;
    editShield_->hidden = true;
    // Two fingers together reach the overlay as one set, for the pinch.
    editShield_->multiple_touch = true;
    host_view_add_pinch(editShield_, pinch_fn, this);
    // The outline is a layer of the shield, so updateSelectionVisual gives its path in the
    // shield's coordinates.
    selectionLayer_ = host_layer_add(editShield_, HOST_LAYER_SHAPE);
    selectionLayer_->fill = {0.85, 0.6, 0.24, 0.1};
    selectionLayer_->stroke = {0.85, 0.6, 0.24, 0.95};
    selectionLayer_->line_width = 2;
    selectionLayer_->dash_count = 2;
    selectionLayer_->dash[0] = 6;
    selectionLayer_->dash[1] = 4;
    selectionLayer_->shadow_opacity = 0;
    host_view_add(view_, editShield_);

    editToolbar_ = host_view_create({0, 0, 0, 0});
    editToolbar_->hidden = true;
    editToolbar_->background = {0.07, 0.08, 0.12, 0.94};
    editToolbar_->corner_radius = 14;
    editToolbar_->border_width = 1.2;
    editToolbar_->border_color = {0.85, 0.6, 0.24, 0.8};
    editStack_ = host_stack_create(8, {8, 10, 8, 10});
    host_view_add(editToolbar_, editStack_);

    // These lambdas capture nothing, so they convert to the plain function pointer the button
    // takes; the overlay comes back through the first argument.
    toolbarItems_[0] = makeToolbarButton("\xE2\x88\x92", false, [](void* s, host_view*) {
        static_cast<TelvoroTouchOverlay*>(s)->shrinkSelected();
    });
    editScaleLabel_ = host_label_create("100%", 13, true);
    editScaleLabel_->monospaced_digits = true;
    editScaleLabel_->text_color = {0.98, 0.92, 0.78, 1};
    toolbarItems_[1] = editScaleLabel_;
    toolbarItems_[2] = makeToolbarButton("+", false, [](void* s, host_view*) {
        static_cast<TelvoroTouchOverlay*>(s)->growSelected();
    });
    toolbarItems_[3] = makeToolbarButton(tr("Reset Default", "Restablecer"), false, [](void* s, host_view*) {
        static_cast<TelvoroTouchOverlay*>(s)->resetLayoutPressed();
    });
    toolbarItems_[4] = makeToolbarButton(tr("Done", "Listo"), true, [](void* s, host_view*) {
        static_cast<TelvoroTouchOverlay*>(s)->donePressed();
    });
    for (host_view* item : toolbarItems_) host_view_add(editStack_, item);
    host_view_add(view_, editToolbar_);
}

// --- Layout -----------------------------------------------------------------------

void TelvoroTouchOverlay::layout_fn(void* self, host_view*) { static_cast<TelvoroTouchOverlay*>(self)->layoutSubviews(); }

// The layout is marked stale first, because the second call lays out only when that is needed.
void TelvoroTouchOverlay::layoutNow() {
    host_view_set_needs_layout(view_);
    host_view_layout_if_needed(view_);
}

// Places a group from its base rectangle, its offset and its scale, keeping it on screen. With W =
// 1000, a base at x = 14 and 100 wide, scale 1.5 and no offset, the centre 64 is pushed to 79; the
// frame starts at 29 and the scaled view covers 4 to 154.
void TelvoroTouchOverlay::applyGroup(host_view* v, int index, host_rect base, host_rect bounds) {
    // The scale of the previous pass must go before the frame is set, since a frame set under a
    // transform would give the wrong bounds.
    host_view_set_transform(v, k_host_identity);
    const double W = bounds.w, H = bounds.h, scale = groupScale_[index];
    double cx = base.x + base.w / 2 + groupDx_[index] * W;
    double cy = base.y + base.h / 2 + groupDy_[index] * H;
    const double hw = base.w * scale / 2, hh = base.h * scale / 2;
    // When the range is empty the lower bound wins.
    cx = std::fmax(hw + 4, std::fmin(cx, W - hw - 4));
    cy = std::fmax(hh + 4, std::fmin(cy, H - hh - 4));
    // The frame keeps the unscaled size, and the transform then scales the view about its centre.
    host_view_set_frame(v, {cx - base.w / 2, cy - base.h / 2, base.w, base.h});
    if (std::fabs(scale - 1) > 0.005) host_view_set_transform(v, host_transform_scale(scale, scale));
}

void TelvoroTouchOverlay::layoutSubviews() {
    const host_rect b = view_->bounds;
    const double W = b.w, H = b.h;
    // Before the overlay has a size there is nothing to place, and the scale below would come from
    // an empty rectangle.
    if (W <= 0 || H <= 0) return;
    const host_insets in = view_->safe_area;
    // The safe area plus 8 points, but at least 14 at the sides and bottom and 10 at the top: a
    // left inset of 47 gives 55, none gives 14.
    const double Lm = std::fmax(in.left + 8, 14), Tm = std::fmax(in.top + 8, 10);
    const double Rx = W - std::fmax(in.right + 8, 14), By = H - std::fmax(in.bottom + 8, 14);
    // Sizes follow the shorter side: 390 points gives 0.51, raised to 0.68; 768 gives about 1.01;
    // from about 806 up it stays at 1.06.
    const double s = clampd(std::fmin(W, H) / 760.0, 0.68, 1.06);

    host_view_set_frame(gearButton_->view(), {W / 2 - 15 * s, Tm + 3 * s, 30 * s, 30 * s});
    host_view_set_frame(fpsLabel_, {Lm + 102 * s + 12, Tm + 6, 96, 22});

    const double rs = 116.16 * s;
    // One base rectangle per group, in the order of touch_group_keys. The sticks, d-pad and face
    // cluster hang from the bottom margin, the rest from the top one.
    const host_rect base[k_touch_groups] = {
        {Lm, By - 132 * s, 132 * s, 132 * s},
        {Lm + 150 * s, By - 121 * s, 110 * s, 110 * s},
        {Rx - 154 * s - rs, By - 120.16 * s, rs, rs},
        {Rx - 136 * s, By - 136 * s, 136 * s, 136 * s},
        {Lm, Tm, 54 * s, 42 * s},
        {Lm, Tm + 52 * s, 54 * s, 38 * s},
        {Lm + 64 * s, Tm + 2 * s, 38 * s, 38 * s},
        {Rx - 54 * s, Tm, 54 * s, 42 * s},
        {Rx - 54 * s, Tm + 52 * s, 54 * s, 38 * s},
        {Rx - 102 * s, Tm + 2 * s, 38 * s, 38 * s},
        {W / 2 - 73 * s, Tm + 4 * s, 48 * s, 28 * s},
        {W / 2 + 25 * s, Tm + 4 * s, 48 * s, 28 * s},
    };
    host_view* groups[k_touch_groups];
    groupViews(groups);
    for (int i = 0; i < k_touch_groups; i++) applyGroup(groups[i], i, base[i], b);

    // A cross inside the cluster's square: the last button starts at 88 and is 48 wide, which
    // makes the 136 of the cluster's base rectangle. Change these numbers together. The group's
    // scale reaches the buttons through the cluster's transform.
    const double f = 48 * s;
    host_view_set_frame(triButton_->view(), {44 * s, 0, f, f});
    host_view_set_frame(sqButton_->view(), {0, 44 * s, f, f});
    host_view_set_frame(cirButton_->view(), {88 * s, 44 * s, f, f});
    host_view_set_frame(crossButton_->view(), {44 * s, 88 * s, f, f});

    if (editToolbar_) {
        const host_size fit = host_view_fitting_size(editStack_);
        // At least 280 wide, but the screen width less 24 has the last word on a narrow overlay.
        const double tw = std::fmin(W - 24, std::fmax(fit.w, 280)), th = std::fmax(fit.h, 40);
        host_view_set_frame(editToolbar_, {(W - tw) / 2, Tm + 2, tw, th});
        host_view_set_frame(editStack_, {(tw - fit.w) / 2, (th - fit.h) / 2, fit.w, fit.h});
    }
    // Comes after the groups are placed, because the outline is computed from the selected group's
    // current bounds.
    updateSelectionVisual();
}

void TelvoroTouchOverlay::groupViews(host_view* out[k_touch_groups]) const {
    host_view* const v[k_touch_groups] = {leftStick_->view(), dpad_->view(),        rightStick_->view(),
                                          faceCluster_,       l2Button_->view(),    l1Button_->view(),
                                          l3Button_->view(),  r2Button_->view(),    r1Button_->view(),
                                          r3Button_->view(),  selectButton_->view(), startButton_->view()};
    for (int i = 0; i < k_touch_groups; i++) out[i] = v[i];
}

// Rounds to the nearest whole number, so 59.6 shows as "60 fps".
void TelvoroTouchOverlay::updateFPS(double fps) {
    char text[32];
    snprintf(text, sizeof text, "%ld fps", std::lround(fps));
    host_view_set_text(fpsLabel_, text);
}

// --- The saved layout -------------------------------------------------------------

void TelvoroTouchOverlay::resetSavedLayout() { telvoro_touch_layout_reset(); }

// Starts from the default layout and puts the saved values on top, so a missing group, a missing
// field or unreadable text leaves the defaults in place.
void TelvoroTouchOverlay::reloadSavedLayout() {
    for (int i = 0; i < k_touch_groups; i++) {
        groupDx_[i] = 0;
        groupDy_[i] = 0;
        groupScale_[i] = 1;
    }
    // The first call only asks for the length. The buffer gets one extra byte for the terminator,
    // which the resize below cuts off again.
    const size_t n = host_prefs_dictionary(k_layout_key, nullptr, 0);
    if (n > 0) {
        std::string text(n + 1, '\0');
        host_prefs_dictionary(k_layout_key, text.data(), text.size());
        text.resize(n);
        // With exceptions switched off, broken text gives a discarded value, which is not an
        // object and so is skipped.
        const nlohmann::json saved = nlohmann::json::parse(text, nullptr, false);
        if (saved.is_object()) {
            for (int i = 0; i < k_touch_groups; i++) {
                const auto it = saved.find(touch_group_keys[i]);
                if (it == saved.end() || !it->is_object()) continue;
                double v;
                // Each field stands alone: a bad dx leaves 0 while the scale is still read. The
                // contains check has to come first, because reading a missing key of a const
                // object with [] is undefined.
                if (it->contains("dx") && layout_number((*it)["dx"], &v)) groupDx_[i] = clampd(v, -k_offset_max, k_offset_max);
                if (it->contains("dy") && layout_number((*it)["dy"], &v)) groupDy_[i] = clampd(v, -k_offset_max, k_offset_max);
                if (it->contains("scale") && layout_number((*it)["scale"], &v))
                    groupScale_[i] = clampd(v, k_scale_min, k_scale_max);
            }
        }
    }
    // Runs even when nothing was saved, so a reset shows at once.
    layoutNow();
}

// Writes only the groups that differ from the default. The small tolerances make a scale that went
// up and back down by 0.1 count as 1 despite rounding.
void TelvoroTouchOverlay::persistLayout() {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (int i = 0; i < k_touch_groups; i++) {
        if (std::fabs(groupDx_[i]) < 0.001 && std::fabs(groupDy_[i]) < 0.001 && std::fabs(groupScale_[i] - 1) < 0.01)
            continue;
        out[touch_group_keys[i]] = {{"dx", groupDx_[i]}, {"dy", groupDy_[i]}, {"scale", groupScale_[i]}};
    }
    // With all groups at their defaults the entry is removed, as after a reset, rather than stored
    // empty.
    if (out.empty())
        host_prefs_remove(k_layout_key);
    else
        host_prefs_set_dictionary(k_layout_key, out.dump().c_str());
}

// --- Edit mode --------------------------------------------------------------------

host_view* TelvoroTouchOverlay::hit_fn(void* self, host_view* v, host_point p) {
    auto* o = static_cast<TelvoroTouchOverlay*>(self);
    // In edit mode a touch goes to the toolbar or to the shield, never to a control, so dragging a
    // button doesn't press it.
    if (o->editMode_) {
        if (!host_view_point_inside(v, p)) return nullptr;
        host_view* tb = o->editToolbar_;
        if (!tb->hidden && host_rect_contains(host_view_frame(tb), p)) {
            if (host_view* hit = host_view_hit_test(tb, host_view_convert(v, p, tb))) return hit;
        }
        // Also reached from a spot of the toolbar where nothing was hit; began_fn then ignores
        // that touch.
        return o->editShield_;
    }
    host_view* hit = host_view_hit_test_default(v, p);
    // Empty space lets the touch through to the views below.
    if (hit == v || hit == o->gamepadContainer_ || hit == o->faceCluster_) return nullptr;
    return hit;
}

// Returns the group whose centre is nearest to the point among those that contain it, or -1. The
// point is converted into each group's own coordinates, which takes the group's scale into
// account.
long TelvoroTouchOverlay::groupIndexAtEditPoint(host_point p) const {
    host_view* groups[k_touch_groups];
    groupViews(groups);
    long best = -1;
    double best_d = 0;
    for (int i = 0; i < k_touch_groups; i++) {
        const host_point q = host_view_convert(editShield_, p, groups[i]);
        const host_rect b = groups[i]->bounds;
        if (!host_rect_contains(host_rect_inset(b, 12, 12), q)) continue;
        const double d = std::hypot(q.x - (b.x + b.w / 2), q.y - (b.y + b.h / 2));
        if (best < 0 || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

void TelvoroTouchOverlay::began_fn(void* self, host_view* v, const host_touch_set* set) {
    auto* o = static_cast<TelvoroTouchOverlay*>(self);
    // Outside edit mode the overlay handles no touches itself and passes them on; the other three
    // touch handlers do the same.
    if (!o->editMode_) return host_view_pass_touches(v, HOST_TOUCH_BEGAN, set);
    // Two fingers are left to the pinch, and a second finger can't take over a drag that is under
    // way.
    if (set->count >= 2 || o->dragTouch_ >= 0) return;
    host_point p;
    if (!host_touch_location(set->ids[0], o->editShield_, &p)) return;
    const host_point in_overlay = host_view_convert(o->editShield_, p, v);
    // A touch on the toolbar's background arrives through the shield and must not select a group
    // lying beneath it.
    if (host_rect_contains(host_view_frame(o->editToolbar_), in_overlay)) return;
    const long g = o->groupIndexAtEditPoint(p);
    if (g < 0) return;
    o->selectedGroup_ = g;
    // The selection and the drag are separate: lifting the finger clears only the drag, so the
    // toolbar and the pinch keep working on the selected group.
    o->dragTouch_ = set->ids[0];
    o->dragLastPt_ = p;
    o->updateSelectionVisual();
}

void TelvoroTouchOverlay::moved_fn(void* self, host_view* v, const host_touch_set* set) {
    auto* o = static_cast<TelvoroTouchOverlay*>(self);
    if (!o->editMode_) return host_view_pass_touches(v, HOST_TOUCH_MOVED, set);
    const long g = o->selectedGroup_;
    if (o->dragTouch_ < 0 || !host_touch_set_contains(set, o->dragTouch_) || g < 0 || g >= k_touch_groups) return;
    host_point p;
    if (!host_touch_location(o->dragTouch_, o->editShield_, &p)) return;
    const double W = v->bounds.w, H = v->bounds.h;
    // Movement is stored as a fraction of the overlay: 50 points to the right on a width of 1000
    // adds 0.05 to dx. The check keeps the division away from a width or height near zero.
    if (W > 1 && H > 1) {
        o->groupDx_[g] = clampd(o->groupDx_[g] + (p.x - o->dragLastPt_.x) / W, -k_offset_max, k_offset_max);
        o->groupDy_[g] = clampd(o->groupDy_[g] + (p.y - o->dragLastPt_.y) / H, -k_offset_max, k_offset_max);
    }
    // Updated even when the offset has hit its limit, so moving back from the limit takes effect
    // at once.
    o->dragLastPt_ = p;
    o->layoutNow();
}

void TelvoroTouchOverlay::ended_fn(void* self, host_view* v, const host_touch_set* set) {
    auto* o = static_cast<TelvoroTouchOverlay*>(self);
    if (!o->editMode_) return host_view_pass_touches(v, HOST_TOUCH_ENDED, set);
    if (o->dragTouch_ >= 0 && host_touch_set_contains(set, o->dragTouch_)) o->dragTouch_ = -1;
}

void TelvoroTouchOverlay::cancelled_fn(void* self, host_view* v, const host_touch_set* set) {
    auto* o = static_cast<TelvoroTouchOverlay*>(self);
    if (!o->editMode_) return host_view_pass_touches(v, HOST_TOUCH_CANCELLED, set);
    if (o->dragTouch_ >= 0 && host_touch_set_contains(set, o->dragTouch_)) o->dragTouch_ = -1;
}

// The gesture's scale is applied to the group's scale at the start of the pinch, kept in
// pinchBaseScale_.x. Multiplying the current scale on each change would compound it. From 1.2, a
// pinch of 1.5 gives 1.8, held at 1.65.
void TelvoroTouchOverlay::pinch_fn(void* self, host_gesture_state state, double scale) {
    auto* o = static_cast<TelvoroTouchOverlay*>(self);
    const long g = o->selectedGroup_;
    if (!o->editMode_ || g < 0 || g >= k_touch_groups) return;
    if (state == HOST_GESTURE_BEGAN) {
        o->pinchBaseScale_.x = o->groupScale_[g];
    } else if (state == HOST_GESTURE_CHANGED) {
        o->groupScale_[g] = clampd(o->pinchBaseScale_.x * scale, k_scale_min, k_scale_max);
        o->layoutNow();
    }
}

void TelvoroTouchOverlay::shrinkSelected() {
    const long g = selectedGroup_;
    if (g < 0 || g >= k_touch_groups) return;
    // Steps of 0.1 stop at the limit: 0.7 goes to 0.65, not 0.6.
    groupScale_[g] = std::fmax(groupScale_[g] - 0.1, k_scale_min);
    layoutNow();
}

void TelvoroTouchOverlay::growSelected() {
    const long g = selectedGroup_;
    if (g < 0 || g >= k_touch_groups) return;
    groupScale_[g] = std::fmin(groupScale_[g] + 0.1, k_scale_max);
    layoutNow();
}

// The stored entry goes first, so the reload finds nothing and ends at the defaults. This takes
// effect without Done, and the saved layout can't be brought back by leaving edit mode.
void TelvoroTouchOverlay::resetLayoutPressed() {
    resetSavedLayout();
    reloadSavedLayout();
}

// Saves before leaving, so the callback runs with the layout stored and edit mode off.
// setEditMode(false) on its own saves nothing: the changes stay on screen but are not stored.
void TelvoroTouchOverlay::donePressed() {
    persistLayout();
    setEditMode(false);
    if (onEditFinished_) onEditFinished_();
}

void TelvoroTouchOverlay::updateSelectionVisual() {
    // Cleared before the checks, so the outline disappears when edit mode ends or nothing is
    // selected.
    host_path_clear(&selectionLayer_->path);
    selectionLayer_->frame = editShield_->bounds;
    const long g = selectedGroup_;
    if (!editMode_ || g < 0 || g >= k_touch_groups) return;
    host_view* groups[k_touch_groups];
    groupViews(groups);
    // Converting the bounds from the group's own view brings its scale in, so the outline has the
    // size seen on screen.
    const host_rect r = host_view_convert_rect(groups[g], groups[g]->bounds, editShield_);
    host_path_rounded_rect(&selectionLayer_->path, host_rect_inset(r, 5, 5), 12);
    char text[16];
    snprintf(text, sizeof text, "%ld%%", std::lround(groupScale_[g] * 100));
    host_view_set_text(editScaleLabel_, text);
}

// The selected group is kept when edit mode ends, so the next session starts with it outlined. The
// layout pass redraws or clears that outline.
void TelvoroTouchOverlay::setEditMode(bool on) {
    editMode_ = on;
    syncContainerVisibility();
    layoutNow();
}

// --- Visibility -------------------------------------------------------------------

void TelvoroTouchOverlay::syncContainerVisibility() {
    // Edit mode shows the controls even when a setting or a controller hides them, and at least
    // 0.92 opaque. Inputs are released first so that no button stays held while the controls are
    // moved.
    if (editMode_) {
        resetAllInputs();
        gamepadContainer_->hidden = false;
        gamepadContainer_->alpha = std::fmax(controlsOpacity_, 0.92);
        gearButton_->view()->hidden = true;
        fpsLabel_->hidden = true;
        editShield_->hidden = false;
        editToolbar_->hidden = false;
        return;
    }
    // began_fn refuses a new drag while one is recorded, so a drag cut off by leaving edit mode
    // must be forgotten here.
    dragTouch_ = -1;
    editShield_->hidden = true;
    editToolbar_->hidden = true;
    gearButton_->view()->hidden = false;
    fpsLabel_->hidden = fpsHidden_;
    // The two flags are kept apart, so when the controller goes away the user's own choice applies
    // again.
    const bool visible = controlsVisible_ && !autoHiddenByController_;
    gamepadContainer_->hidden = !visible;
    gamepadContainer_->alpha = controlsOpacity_;
    // Hidden controls must not leave a button or a stick held in the pad state.
    if (!visible) resetAllInputs();
}

void TelvoroTouchOverlay::setControlsVisible(bool on) {
    controlsVisible_ = on;
    syncContainerVisibility();
}

void TelvoroTouchOverlay::setAutoHiddenByController(bool on) {
    autoHiddenByController_ = on;
    syncContainerVisibility();
}

void TelvoroTouchOverlay::setControlsOpacity(double opacity) {
    // The floor of 0.2 keeps the controls from vanishing altogether. In edit mode the value is
    // only stored; syncContainerVisibility applies it on leaving.
    controlsOpacity_ = clampd(opacity, 0.2, 1.0);
    if (!editMode_) gamepadContainer_->alpha = controlsOpacity_;
}

void TelvoroTouchOverlay::setFpsHidden(bool hidden) {
    fpsHidden_ = hidden;
    // In edit mode the label stays hidden and the new choice takes effect when the mode ends.
    if (!editMode_) fpsLabel_->hidden = hidden;
}

// Resets the sticks and the d-pad, then the look of the pressed buttons, and last the touch state
// as a whole. Resetting a stick may call the shared block, so both sticks must exist.
void TelvoroTouchOverlay::resetAllInputs() {
    leftStick_->resetStick();
    rightStick_->resetStick();
    dpad_->resetInput();
    for (host_view* parent : {gamepadContainer_, faceCluster_}) {
        for (TelvoroPadButton* b : {l2Button_.get(), l1Button_.get(), l3Button_.get(), r2Button_.get(),
                                    r1Button_.get(), r3Button_.get(), selectButton_.get(), startButton_.get(),
                                    triButton_.get(), sqButton_.get(), cirButton_.get(), crossButton_.get()}) {
            // Each button has just one of the two parents, so it is handled in one pass and
            // skipped in the other.
            if (b->view()->superview != parent || !b->pressed()) continue;
            // The plain setter changes only the look; the button bits are cleared together by the
            // reset at the end.
            b->setPressed(false);
            b->updateVisualState();
        }
    }
    telvoro_ios_touch_reset();
}
