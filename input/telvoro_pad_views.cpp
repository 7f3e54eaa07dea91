// The on-screen pad's button, d-pad and stick views.
#include "input/telvoro_pad_views.h"

#include <cmath>
#include <cstdio>

#include "runtime/hle/input/cellPad.h"

namespace {

host_color alpha(host_color c, double a) { return {c.r, c.g, c.b, a}; }

// The shadow's offset is left alone here; views that want an even halo set it to zero once in
// their constructor.
void glow(host_layer* l, host_color c, double radius, double opacity) {
    l->shadow_color = c;
    l->shadow_radius = radius;
    l->shadow_opacity = opacity;
}

// New layers start with a clear fill and an invisible shadow, so a layer shows only what its owner
// sets later. The tick ring and the chevrons rely on this: they set a stroke and leave the fill
// clear.
host_layer* shape_layer(host_view* v) {
    host_layer* l = host_layer_add(v, HOST_LAYER_SHAPE);
    l->fill = k_host_clear;
    l->shadow_opacity = 0;
    return l;
}

// A closed diamond of half-size d around c.
void diamond(host_path* p, double cx, double cy, double d) {
    host_path_move(p, cx, cy - d);
    host_path_line(p, cx + d, cy);
    host_path_line(p, cx, cy + d);
    host_path_line(p, cx - d, cy);
    host_path_close(p);
}

void circle(host_path* p, double cx, double cy, double r) { host_path_oval(p, {cx - r, cy - r, 2 * r, 2 * r}); }

// The views are created with an empty frame, so the layout methods ask this first and leave their
// paths unbuilt until there is a real size.
bool has_area(host_rect b) { return b.w > 0 && b.h > 0; }

// An empty set gives -1, the same value the views use for "no touch tracked".
int first_touch(const host_touch_set* set) { return set->count > 0 ? set->ids[0] : -1; }

// Whether the set holds the tracked touch (-1: none is tracked).
bool tracked_in(int active, const host_touch_set* set) { return active >= 0 && host_touch_set_contains(set, active); }
// The tracked touch's place in v when the set holds it.
bool tracked_at(int active, const host_touch_set* set, const host_view* v, host_point* p) {
    // The order matters: the location is asked for only once the touch is known to be tracked, so
    // the lookup does not see the -1 placeholder.
    return tracked_in(active, set) && host_touch_location(active, v, p);
}

void touch_state_button(void*, uint32_t mask, int32_t pressed) { telvoro_ios_touch_button(mask, pressed); }
const telvoro_pad_sink k_touch_state_sink = {nullptr, touch_state_button};
// Not null at any time: it starts at the default sink and telvoro_pad_set_sink() turns null back
// into that default, so send_button() calls through it unchecked.
const telvoro_pad_sink* s_sink = &k_touch_state_sink;

void send_button(uint32_t mask, int32_t pressed) { s_sink->button(s_sink->user, mask, pressed); }

}  // namespace

// Only the pointer is kept, so the sink must stay alive until another one, or null for the
// default, is set. A button held across the switch sends its release to the new sink.
void telvoro_pad_set_sink(const telvoro_pad_sink* sink) { s_sink = sink ? sink : &k_touch_state_sink; }

// One generator, made on the first call and shared by the buttons, the d-pad and the stick.
host_impact_generator* telvoro_pad_haptic(void) {
    static host_impact_generator* s_haptic = host_impact_generator_create();
    return s_haptic;
}

// --- Button -----------------------------------------------------------------------

TelvoroPadButton::TelvoroPadButton() : view_(host_view_create({0, 0, 0, 0})) {
    shape_ = shape_layer(view_);
    innerBevel_ = shape_layer(view_);
    glyphLayer_ = shape_layer(view_);
    accentLayer_ = shape_layer(view_);
    shape_->line_width = 1.6;
    // A zero offset keeps the shadow centred on the outline, which makes it read as a glow rather
    // than a drop shadow.
    shape_->shadow_offset = {0, 0};
    innerBevel_->line_width = 0.9;
    glyphLayer_->line_width = 2.2;
    glyphLayer_->cap = HOST_LINE_ROUND;
    glyphLayer_->join = HOST_LINE_ROUND;
    label_ = host_label_create("", 13, true);
    label_->text_color = {0.96, 0.91, 0.8, 0.96};
    label_->min_scale = 0.7;
    iconView_ = host_image_view_create("", 14);
    iconView_->hidden = true;
    host_view_add(view_, label_);
    host_view_add(view_, iconView_);
    host_view_handlers h{};
    // The handlers carry a raw pointer to this object, so it must stay at the same address for as
    // long as the view can call back. The destructor destroys the view.
    h.user = this;
    h.layout = layout_fn;
    h.began = began_fn;
    h.ended = ended_fn;
    h.cancelled = cancelled_fn;
    host_view_set_handlers(view_, h);
    // Colours do not depend on the size, so they can be set before the first layout.
    updateVisualState();
}

TelvoroPadButton::~TelvoroPadButton() { host_view_destroy(view_); }

void TelvoroPadButton::setLabelText(const char* text) {
    host_view_set_text(label_, text);
    host_view_set_needs_layout(view_);
}

// Only marks the view for layout: the glyph's path and the outline's colours both follow in
// layoutSubviews(), which ends with updateVisualState().
void TelvoroPadButton::setGlyph(long glyph) {
    glyph_ = glyph;
    host_view_set_needs_layout(view_);
}

// Has an effect only while the corner variant is neither 1 nor 2, since shapePathForRect() tests
// the variant first.
void TelvoroPadButton::setPillShape(bool pill) {
    pillShape_ = pill;
    host_view_set_needs_layout(view_);
}

// 1 is the left shoulder and 2 the right one; other values fall back to the pill or the oval.
void TelvoroPadButton::setCornerVariant(long variant) {
    cornerVariant_ = variant;
    host_view_set_needs_layout(view_);
}

// The icon and the caption exclude each other, so both hidden flags change together. The colours
// are refreshed at once, while the inner bevel, which gear buttons lack, goes with the next
// layout.
void TelvoroPadButton::setGearStyle(bool gear) {
    gearStyle_ = gear;
    snprintf(iconView_->symbol, sizeof iconView_->symbol, "%s", gear ? "gearshape.fill" : "");
    iconView_->tint = {0.85, 0.6, 0.24, 0.92};
    iconView_->hidden = !gear;
    label_->hidden = gear;
    host_view_set_needs_layout(view_);
    updateVisualState();
}

host_color TelvoroPadButton::attributeAccentColor() const {
    switch (glyph_) {
    case TELVORO_GLYPH_TRIANGLE: return {0.21, 0.83, 0.54, 1};
    case TELVORO_GLYPH_SQUARE: return {0.77, 0.42, 1.0, 1};
    case TELVORO_GLYPH_CIRCLE: return {1.0, 0.29, 0.24, 1};
    case TELVORO_GLYPH_CROSS: return {0.23, 0.64, 1.0, 1};
    case TELVORO_GLYPH_ORB: return {1.0, 0.42, 0.24, 1};
    case TELVORO_GLYPH_CROSSHAIR: return {0.85, 0.6, 0.24, 1};
    default: return {0.88, 0.23, 0.18, 1};
    }
}

// Derives the look from pressed_, gearStyle_ and glyph_ and touches no path, so it can run on a
// press without a new layout. Change those fields before calling it.
void TelvoroPadButton::updateVisualState() {
    const bool p = pressed_;
    shape_->fill = p ? alpha(k_pad_pressed_fill, 0.84) : alpha(k_pad_dark_fill, 0.68);
    innerBevel_->fill = k_host_clear;
    innerBevel_->stroke = p ? host_color{0.98, 0.78, 0.35, 0.55} : host_color{0.92, 0.68, 0.32, 0.26};
    const host_color accent = attributeAccentColor();
    // The gear style wins over whatever glyph is set. The range test that follows needs the four
    // face glyphs to be consecutive values, with the triangle first and the cross last.
    if (gearStyle_) {
        shape_->stroke = alpha(k_pad_gold, p ? 0.95 : 0.48);
        glow(shape_, k_pad_gold, p ? 6 : 2, p ? 0.65 : 0.15);
    } else if (glyph_ >= TELVORO_GLYPH_TRIANGLE && glyph_ <= TELVORO_GLYPH_CROSS) {
        shape_->stroke = alpha(accent, p ? 1 : 0.72);
        glow(shape_, accent, p ? 8 : 3, p ? 0.85 : 0.32);
    } else if (glyph_ == TELVORO_GLYPH_ORB) {
        shape_->stroke = alpha(k_pad_red, p ? 1 : 0.88);
        glow(shape_, {1, 0.35, 0.2, 1}, p ? 9 : 4, p ? 0.9 : 0.42);
    } else {
        shape_->stroke = alpha(k_pad_gold, p ? 1 : 0.78);
        glow(shape_, k_pad_red, p ? 7 : 2.5, p ? 0.75 : 0.25);
    }
    // The caption shrinks to 93% while held. This is the transform that layoutSubviews() has to
    // put aside and restore around setting the label's frame.
    label_->transform = p ? host_transform_scale(0.93, 0.93) : k_host_identity;
}

// Serves both the outline and the inner bevel, so the two keep the same form. It clears the path
// itself, and the corner variant takes precedence over the pill flag.
void TelvoroPadButton::shapePathForRect(host_rect r, host_path* out) const {
    host_path_clear(out);
    const double x = r.x, y = r.y, w = r.w, h = r.h;
    if (cornerVariant_ == 2) {
        // Right shoulder, clockwise from the top-left.
        host_path_move(out, x + 10, y);
        // The large curve covers the outer top corner: it leaves the top edge at 66% of the width
        // and meets the right edge at 44% of the height, with the corner as control point. At 100
        // by 50 it runs from (66, 0) to (100, 22).
        host_path_line(out, x + 0.66 * w, y);
        host_path_quad(out, x + w, y, x + w, y + 0.44 * h);
        host_path_line(out, x + w, y + h - 12);
        host_path_quad(out, x + w, y + h, x + w - 12, y + h);
        host_path_line(out, x + 10, y + h);
        host_path_quad(out, x, y + h, x, y + h - 10);
        host_path_line(out, x, y + 10);
        host_path_quad(out, x, y, x + 10, y);
        host_path_close(out);
    } else if (cornerVariant_ == 1) {
        // Left shoulder: the mirror image.
        host_path_move(out, x + 0.34 * w, y);
        host_path_line(out, x + w - 10, y);
        host_path_quad(out, x + w, y, x + w, y + 10);
        host_path_line(out, x + w, y + h - 10);
        host_path_quad(out, x + w, y + h, x + w - 10, y + h);
        host_path_line(out, x + 12, y + h);
        host_path_quad(out, x, y + h, x, y + h - 12);
        host_path_line(out, x, y + 0.44 * h);
        // The large curve comes last here and ends at the starting point. At 100 by 50 it runs
        // from (0, 22) back to (34, 0), the mirror of the right shoulder's 66.
        host_path_quad(out, x, y, x + 0.34 * w, y);
        host_path_close(out);
    } else if (pillShape_) {
        // A radius of half the height turns the short ends into half circles when the button is
        // wider than it is tall.
        host_path_rounded_rect(out, r, h / 2);
    } else {
        host_path_oval(out, r);
    }
}

// Rebuilds both glyph layers from nothing. The stroke and line width are reset before the switch
// because the orb and the crosshair change them; without that, a button given another glyph would
// keep the thinner line. Clearing the accent path removes the orb's diamond in the same way.
void TelvoroPadButton::glyphPath(host_rect b) {
    host_path* g = &glyphLayer_->path;
    host_path* a = &accentLayer_->path;
    host_path_clear(g);
    host_path_clear(a);
    // Glyphs scale with the shorter side, so they keep their proportions on a wide button. At 60
    // by 60, s is 15: the triangle's apex lies at (30, 15) and its base runs from 16.5 to 43.5 at
    // y 40.8.
    const double m = std::fmin(b.w, b.h);
    const double cx = b.x + b.w / 2, cy = b.y + b.h / 2, s = 0.25 * m;
    glyphLayer_->stroke = alpha(attributeAccentColor(), 0.96);
    glyphLayer_->line_width = 2.2;
    switch (glyph_) {
    case TELVORO_GLYPH_TRIANGLE:
        host_path_move(g, cx, cy - s);
        host_path_line(g, cx + 0.9 * s, cy + 0.72 * s);
        host_path_line(g, cx - 0.9 * s, cy + 0.72 * s);
        host_path_close(g);
        break;
    case TELVORO_GLYPH_SQUARE: {
        // With s at 15 the side is 22.8, between the cross's 21.6 and the circle's diameter of
        // 24.6, so the face glyphs look about equally large.
        const double side = 1.52 * s;
        host_path_rounded_rect(g, {cx - side / 2, cy - side / 2, side, side}, 2);
        break;
    }
    case TELVORO_GLYPH_CIRCLE: circle(g, cx, cy, 0.82 * s); break;
    case TELVORO_GLYPH_CROSS:
        host_path_move(g, cx - 0.72 * s, cy - 0.72 * s);
        host_path_line(g, cx + 0.72 * s, cy + 0.72 * s);
        host_path_move(g, cx + 0.72 * s, cy - 0.72 * s);
        host_path_line(g, cx - 0.72 * s, cy + 0.72 * s);
        break;
    case TELVORO_GLYPH_ORB: {
        // The orb is sized from m, not s: 18 for a 60 by 60 button. The lines inside it are
        // fractions of this radius and scale with it.
        const double r = 0.3 * m;
        glyphLayer_->line_width = 1.9;
        circle(g, cx, cy, r);
        host_path_move(g, cx - 0.96 * r, cy);
        // The curve passes halfway to its control point, so its crest is 0.18 r above the centre,
        // not 0.36 r.
        host_path_quad(g, cx, cy - 0.36 * r, cx + 0.96 * r, cy);
        host_path_move(g, cx - 0.62 * r, cy + 0.45 * r);
        host_path_line(g, cx - 0.25 * r, cy - 0.35 * r);
        host_path_move(g, cx + 0.62 * r, cy + 0.45 * r);
        host_path_line(g, cx + 0.25 * r, cy - 0.35 * r);
        // The diamond goes on the accent layer because it is filled, while the glyph layer draws
        // strokes only.
        diamond(a, cx, cy, 0.26 * r);
        accentLayer_->fill = {1, 0.78, 0.26, 0.9};
        accentLayer_->stroke = k_pad_gold;
        break;
    }
    case TELVORO_GLYPH_CROSSHAIR: {
        // Four separate ticks that start c from the centre and point inwards by t. At 60 by 60, c
        // is 21.6 and t about 5.2, which leaves the middle open up to about 16.4 from the centre.
        const double c = 0.36 * m, t = 0.24 * c;
        glyphLayer_->line_width = 1.4;
        glyphLayer_->stroke = alpha(k_pad_gold, 0.75);
        host_path_move(g, cx, cy - c);
        host_path_line(g, cx, cy - c + t);
        host_path_move(g, cx + c, cy);
        host_path_line(g, cx + c - t, cy);
        host_path_move(g, cx, cy + c);
        host_path_line(g, cx, cy + c - t);
        host_path_move(g, cx - c, cy);
        host_path_line(g, cx - c + t, cy);
        break;
    }
    default: break;
    }
}

void TelvoroPadButton::layoutSubviews() {
    const host_rect b = view_->bounds;
    if (!has_area(b)) return;
    for (host_layer* l : {shape_, innerBevel_, glyphLayer_, accentLayer_}) l->frame = b;
    // The caption's transform stays as the pressed look set it.
    const host_transform t = label_->transform;
    label_->transform = k_host_identity;
    host_view_set_frame(label_, host_rect_inset(b, -4, -2));
    label_->transform = t;
    host_view_set_frame(iconView_, host_rect_inset(b, -7, -7));
    shapePathForRect(b, &shape_->path);
    host_path_clear(&innerBevel_->path);
    // Small buttons, under 22 on the shorter side, and gear buttons go without a bevel. The path
    // was cleared just before, so a button that shrinks or becomes a gear loses the old one.
    if (!gearStyle_ && std::fmin(b.w, b.h) >= 22) {
        shapePathForRect(host_rect_inset(b, -3, -3), &innerBevel_->path);
    }
    glyphPath(b);
    updateVisualState();
}

// The one place where presses and releases are sent. Repeating the current state does nothing, so
// the sink gets strictly alternating events. A button with a zero mask sends nothing but still
// lights up and vibrates, which suits one that acts through its tap block.
void TelvoroPadButton::setPressedState(bool pressed) {
    if (pressed == pressed_) return;
    pressed_ = pressed;
    updateVisualState();
    if (mask_) send_button(mask_, pressed ? 1 : 0);
    if (pressed) host_impact_occurred(telvoro_pad_haptic());
}

void TelvoroPadButton::layout_fn(void* self, host_view*) { static_cast<TelvoroPadButton*>(self)->layoutSubviews(); }

void TelvoroPadButton::began_fn(void* self, host_view*, const host_touch_set* set) {
    auto* b = static_cast<TelvoroPadButton*>(self);
    // The first finger owns the button until it lifts or is cancelled; others landing meanwhile
    // are ignored.
    if (b->activeTouch_ >= 0) return;
    b->activeTouch_ = first_touch(set);
    b->setPressedState(true);
}

void TelvoroPadButton::ended_fn(void* self, host_view* v, const host_touch_set* set) {
    auto* b = static_cast<TelvoroPadButton*>(self);
    if (!tracked_in(b->activeTouch_, set)) return;
    host_point p{};
    const bool located = host_touch_location(b->activeTouch_, v, &p);
    // The touch is forgotten only after its location was read, and before the callbacks run, so
    // they find the button free for a new touch.
    b->activeTouch_ = -1;
    const bool inside = located && host_rect_contains(host_rect_inset(v->bounds, 10, 10), p);
    b->setPressedState(false);
    // Runs after the release has been sent, so the block sees the button already up. A lift
    // outside the accepted area, or one without a location, releases the button but is no tap.
    if (inside && b->tapBlock_) b->tapBlock_(b);
}

// Releases the button as a lift does, but does not run the tap block.
void TelvoroPadButton::cancelled_fn(void* self, host_view*, const host_touch_set* set) {
    auto* b = static_cast<TelvoroPadButton*>(self);
    if (!tracked_in(b->activeTouch_, set)) return;
    b->activeTouch_ = -1;
    b->setPressedState(false);
}

// --- D-pad ------------------------------------------------------------------------

namespace {

// Up, right, down, left: the same clockwise order as the directions in arm_point(), so one index
// selects an arm's bit, petal and chevron. applyPoint() writes the same bits as literals; change
// them together.
constexpr uint16_t k_arm_bits[4] = {0x10, 0x20, 0x40, 0x80};

// A point `along` from the centre towards arm i and `across` to its side.
host_point arm_point(int i, host_rect b, double along, double across) {
    // Unit vectors with Y pointing down, so "up" is negative.
    static const double dir[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
    const double dx = dir[i][0], dy = dir[i][1];
    const double px = -dy, py = dx;  // the arm's direction turned a quarter clockwise
    // For the right arm in a 100 by 100 view, 30 along and -16 across give (80, 34): right of the
    // centre and 16 above it.
    return {b.x + b.w / 2 + along * dx + across * px, b.y + b.h / 2 + along * dy + across * py};
}

}  // namespace

TelvoroDPadView::TelvoroDPadView() : view_(host_view_create({0, 0, 0, 0})) {
    for (int i = 0; i < 4; i++) {
        petals_[i] = shape_layer(view_);
        petals_[i]->line_width = 1.5;
        petals_[i]->shadow_offset = {0, 0};
    }
    // A second loop, so that all chevrons are added after all petals instead of alternating with
    // them.
    for (int i = 0; i < 4; i++) {
        chevrons_[i] = shape_layer(view_);
        chevrons_[i]->line_width = 1.8;
        chevrons_[i]->cap = HOST_LINE_ROUND;
        chevrons_[i]->join = HOST_LINE_ROUND;
    }
    centerEmblem_ = shape_layer(view_);
    centerEmblem_->fill = alpha(k_pad_red, 0.45);
    centerEmblem_->stroke = alpha(k_pad_gold, 0.75);
    centerEmblem_->line_width = 1.2;
    host_view_handlers h{};
    h.user = this;
    h.layout = layout_fn;
    h.began = began_fn;
    h.moved = moved_fn;
    h.ended = ended_fn;
    // A cancelled touch lets go of the arms just as a lifted one does; there is no tap to tell the
    // two apart.
    h.cancelled = ended_fn;
    host_view_set_handlers(view_, h);
    updatePetals();
}

TelvoroDPadView::~TelvoroDPadView() { host_view_destroy(view_); }

// A five-sided petal pointing at the centre. At 100 by 100 the upper one has its tip at (50, 38)
// and its corners at x 34 and 66, y 20 and 2. All measures come from the width, so the upper and
// lower petals fit only if the height is at least 0.96 of it.
void TelvoroDPadView::petalPathForIndex(int index, host_rect b, host_path* out) const {
    const double w = b.w;
    host_path_clear(out);
    const host_point tip = arm_point(index, b, 0.12 * w, 0);
    host_path_move(out, tip.x, tip.y);
    const host_point corners[4] = {arm_point(index, b, 0.3 * w, -0.16 * w), arm_point(index, b, 0.48 * w, -0.16 * w),
                                   arm_point(index, b, 0.48 * w, 0.16 * w), arm_point(index, b, 0.3 * w, 0.16 * w)};
    for (const host_point& c : corners) host_path_line(out, c.x, c.y);
    host_path_close(out);
}

// An open stroke, left unclosed so that it stays an arrowhead pointing outwards. At 100 by 100 the
// upper one goes (42, 19), (50, 11), (58, 19), inside its petal.
void TelvoroDPadView::chevronPathForIndex(int index, host_rect b, host_path* out) const {
    const double w = b.w;
    host_path_clear(out);
    const host_point a = arm_point(index, b, 0.31 * w, -0.08 * w);
    const host_point t = arm_point(index, b, 0.39 * w, 0);
    const host_point c = arm_point(index, b, 0.31 * w, 0.08 * w);
    host_path_move(out, a.x, a.y);
    host_path_line(out, t.x, t.y);
    host_path_line(out, c.x, c.y);
}

void TelvoroDPadView::layoutSubviews() {
    const host_rect b = view_->bounds;
    if (!has_area(b)) return;
    for (int i = 0; i < 4; i++) {
        petals_[i]->frame = b;
        chevrons_[i]->frame = b;
        petalPathForIndex(i, b, &petals_[i]->path);
        chevronPathForIndex(i, b, &chevrons_[i]->path);
    }
    centerEmblem_->frame = b;
    host_path_clear(&centerEmblem_->path);
    // At 8.5% of the width the emblem stays clear of the petals, whose tips begin at 12%.
    diamond(&centerEmblem_->path, b.x + b.w / 2, b.y + b.h / 2, 0.085 * b.w);
    updatePetals();
}

// Reads activeMask_, so callers must store the new mask before calling this.
void TelvoroDPadView::updatePetals() {
    for (int i = 0; i < 4; i++) {
        const bool held = (activeMask_ & k_arm_bits[i]) != 0;
        petals_[i]->fill = held ? alpha(k_pad_pressed_fill, 0.84) : alpha(k_pad_dark_fill, 0.68);
        petals_[i]->stroke = alpha(k_pad_gold, held ? 1 : 0.72);
        glow(petals_[i], k_pad_red, held ? 6 : 2, held ? 0.75 : 0.2);
        chevrons_[i]->stroke = held ? host_color{1, 0.84, 0.42, 1} : alpha(k_pad_gold, 0.88);
    }
}

// Turns a place in the view into held arms and sends only what changed. Within 8% of the width
// from the centre the mask is 0, so sliding back to the middle releases the arms while the touch
// stays tracked.
void TelvoroDPadView::applyPoint(host_point p) {
    const double w = view_->bounds.w, h = view_->bounds.h;
    const double dx = p.x - w / 2, dy = p.y - h / 2;
    uint16_t mask = 0;
    if (std::hypot(dx, dy) > 0.08 * w) {
        // An axis counts when it exceeds 0.45 of the other, so outside the dead zone at least one
        // does, and near a diagonal both do. At 100 by 100, (80, 40) is 30 right and 10 up: 10 is
        // below 13.5, so only right is held. (80, 30) is 20 up and gives right and up, 0x30.
        if (std::fabs(dx) > 0.45 * std::fabs(dy)) mask |= dx > 0 ? 0x20 : 0x80;
        if (std::fabs(dy) > 0.45 * std::fabs(dx)) mask |= dy > 0 ? 0x40 : 0x10;
    }
    if (mask == activeMask_) return;
    const uint16_t old = activeMask_;
    // The exclusive or picks the arms that differ. Going from up (0x10) to up and right (0x30)
    // sends just the press of 0x20; up is not released and pressed again.
    for (uint16_t bit : k_arm_bits)
        if ((old ^ mask) & bit) send_button(bit, (mask & bit) ? 1 : 0);
    activeMask_ = mask;
    updatePetals();
    // Only the step from nothing held to something vibrates; sliding from arm to arm does not.
    if (old == 0) host_impact_occurred(telvoro_pad_haptic());
}

void TelvoroDPadView::resetInput() {
    // Cleared ahead of the early return: a finger that ends in the dead zone holds no arm, yet the
    // pad must accept the next touch.
    activeTouch_ = -1;
    if (!activeMask_) return;
    // A release goes out for all four arms, held or not, so the sink must accept one without a
    // press before it.
    for (uint16_t bit : k_arm_bits) send_button(bit, 0);
    activeMask_ = 0;
    updatePetals();
}

void TelvoroDPadView::layout_fn(void* self, host_view*) { static_cast<TelvoroDPadView*>(self)->layoutSubviews(); }

void TelvoroDPadView::began_fn(void* self, host_view* v, const host_touch_set* set) {
    auto* d = static_cast<TelvoroDPadView*>(self);
    if (d->activeTouch_ >= 0) return;
    d->activeTouch_ = first_touch(set);
    // The touch acts as soon as it lands. It has to be recorded first, because moved_fn() ignores
    // untracked touches.
    moved_fn(self, v, set);
}

void TelvoroDPadView::moved_fn(void* self, host_view* v, const host_touch_set* set) {
    auto* d = static_cast<TelvoroDPadView*>(self);
    host_point p;
    if (tracked_at(d->activeTouch_, set, v, &p)) d->applyPoint(p);
}

void TelvoroDPadView::ended_fn(void* self, host_view*, const host_touch_set* set) {
    auto* d = static_cast<TelvoroDPadView*>(self);
    if (tracked_in(d->activeTouch_, set)) d->resetInput();
}

// --- Stick ------------------------------------------------------------------------

namespace {

uint8_t axis_byte(double n) {
    const double v = std::round(n * 127 + 128);  // halves away from zero
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

TelvoroAnalogStickView::TelvoroAnalogStickView() : view_(host_view_create({0, 0, 0, 0})) {
    glow_ = host_layer_add(view_, HOST_LAYER_GRADIENT);
    glow_->radial = true;
    glow_->color_count = 3;
    glow_->colors[0] = {0.65, 0.2, 0.14, 0.32};
    glow_->colors[1] = {0.14, 0.09, 0.06, 0.26};
    // The outermost colour has zero alpha, so the glow fades out instead of ending in an edge.
    glow_->colors[2] = {0.03, 0.04, 0.06, 0};
    glow_->start = {0.5, 0.5};
    glow_->end = {1, 1};
    outerRing_ = shape_layer(view_);
    outerRing_->fill = alpha(k_pad_dark_fill, 0.46);
    outerRing_->stroke = alpha(k_pad_gold, 0.75);
    outerRing_->line_width = 1.6;
    tickRing_ = shape_layer(view_);
    tickRing_->stroke = alpha(k_pad_red, 0.65);
    tickRing_->line_width = 1.3;
    knobOuter_ = shape_layer(view_);
    knobOuter_->fill = {0.12, 0.07, 0.08, 0.78};
    knobOuter_->stroke = alpha(k_pad_gold, 0.95);
    knobOuter_->line_width = 1.8;
    knobInner_ = shape_layer(view_);
    knobInner_->fill = alpha(k_pad_red, 0.22);
    knobInner_->stroke = alpha(k_pad_red, 0.88);
    knobInner_->line_width = 1.3;
    host_view_handlers h{};
    h.user = this;
    h.layout = layout_fn;
    h.began = began_fn;
    h.moved = moved_fn;
    h.ended = ended_fn;
    h.cancelled = ended_fn;
    host_view_set_handlers(view_, h);
}

TelvoroAnalogStickView::~TelvoroAnalogStickView() { host_view_destroy(view_); }

void TelvoroAnalogStickView::layoutSubviews() {
    const host_rect b = view_->bounds;
    if (!has_area(b)) return;
    const double w = b.w, cx = b.x + w / 2, cy = b.y + b.h / 2;
    glow_->frame = b;
    glow_->corner_radius = w / 2;
    outerRing_->frame = b;
    host_path_clear(&outerRing_->path);
    host_path_oval(&outerRing_->path, b);
    tickRing_->frame = b;
    host_path_clear(&tickRing_->path);
    // Eight ticks, 45 degrees apart, each 6 long and ending 2 short of the edge. At 100 by 100
    // they span radii 42 to 48.
    const double r = std::fmin(b.w, b.h) / 2 - 2;
    for (int i = 0; i < 8; i++) {
        const double a = i * M_PI / 4;
        host_path_move(&tickRing_->path, cx + (r - 6) * std::cos(a), cy + (r - 6) * std::sin(a));
        host_path_line(&tickRing_->path, cx + r * std::cos(a), cy + r * std::sin(a));
    }
    host_path_clear(&knobOuter_->path);
    // The radius of 0.22 w and the travel of 0.28 w add up to half the width, so a fully deflected
    // knob just reaches the edge of the view.
    circle(&knobOuter_->path, cx, cy, 0.22 * w);
    host_path_clear(&knobInner_->path);
    circle(&knobInner_->path, cx, cy, 0.125 * w);
    // Takes the position from the stored axes, so a layout during a hold does not snap the knob
    // back to the centre. This undoes axis_byte(), up to its rounding: 255 becomes 1, and 1
    // becomes -1.
    positionKnobWithNormX((axisX_ - 128) / 127.0, (axisY_ - 128) / 127.0);
}

// The knob layers hold circles about the view's centre; their frames move.
void TelvoroAnalogStickView::positionKnobWithNormX(double nx, double ny) {
    const host_rect b = view_->bounds;
    // Must equal the reach R in applyPoint(), or the knob would no longer sit under the finger.
    const double travel = 0.28 * b.w;
    for (host_layer* l : {knobOuter_, knobInner_}) l->frame = {b.x + nx * travel, b.y + ny * travel, b.w, b.h};
}

void TelvoroAnalogStickView::applyPoint(host_point p) {
    const double w = view_->bounds.w;
    double dx = p.x - w / 2, dy = p.y - w / 2;
    // The lower bound of 1 keeps the divisions below valid for a view without a width.
    const double R = std::fmax(0.28 * w, 1.0);
    const double d = std::hypot(dx, dy);
    // Beyond the reach the offset is shortened to length R with its direction kept. At 100 by 100,
    // R is 28: a touch at (92, 50) gives 255 and 128, and one far out on the lower right diagonal
    // gives 218 on both axes, not 255.
    if (d > R) {
        dx *= R / d;
        dy *= R / d;
    }
    double nx = dx / R, ny = dy / R;
    // The dead zone tests the length, not each axis, so a small sideways lean survives when the
    // other axis is far out. Values are not rescaled past it: along one axis the byte jumps from
    // 128 to about 138.
    if (std::hypot(nx, ny) < 0.08) nx = ny = 0;
    axisX_ = axis_byte(nx);
    axisY_ = axis_byte(ny);
    positionKnobWithNormX(nx, ny);
    // Called on every move, even when both bytes are unchanged; the axes are stored first.
    if (onStickChanged_) onStickChanged_(axisX_, axisY_);
}

void TelvoroAnalogStickView::resetStick() {
    activeTouch_ = -1;
    // Both bytes at 128 mean the knob is already centred and, after a touch, that this was already
    // reported, so nothing is sent again. The touch is released above in either case.
    if (axisX_ == 128 && axisY_ == 128) return;
    axisX_ = 128;
    axisY_ = 128;
    positionKnobWithNormX(0, 0);
    if (onStickChanged_) onStickChanged_(128, 128);
}

void TelvoroAnalogStickView::layout_fn(void* self, host_view*) {
    static_cast<TelvoroAnalogStickView*>(self)->layoutSubviews();
}

void TelvoroAnalogStickView::began_fn(void* self, host_view* v, const host_touch_set* set) {
    auto* s = static_cast<TelvoroAnalogStickView*>(self);
    if (s->activeTouch_ >= 0) return;
    s->activeTouch_ = first_touch(set);
    // The stick vibrates on every accepted touch, even one in its dead zone, unlike the d-pad,
    // which waits for an arm.
    host_impact_occurred(telvoro_pad_haptic());
    moved_fn(self, v, set);
}

void TelvoroAnalogStickView::moved_fn(void* self, host_view* v, const host_touch_set* set) {
    auto* s = static_cast<TelvoroAnalogStickView*>(self);
    host_point p;
    if (tracked_at(s->activeTouch_, set, v, &p)) s->applyPoint(p);
}

void TelvoroAnalogStickView::ended_fn(void* self, host_view*, const host_touch_set* set) {
    auto* s = static_cast<TelvoroAnalogStickView*>(self);
    if (tracked_in(s->activeTouch_, set)) s->resetStick();
}
