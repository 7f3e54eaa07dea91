// The headless view layer: the tree, geometry, hit testing, touch
// delivery, the pinch recogniser and the feedback counter.
#include "platform/host_view.h"

#include <cmath>
#include <cstdio>
#include <cstring>

host_transform host_transform_scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }

// The columns are (a, b) and (c, d): with a=0, b=1, c=-1, d=0 the point (1, 0) goes to (0, 1), a
// quarter turn.
host_point host_transform_apply(const host_transform& t, host_point p) {
    return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

// Compares exactly, so a scale that rounding left a hair off 1 does not count as identity.
bool host_transform_is_identity(const host_transform& t) {
    return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == 0 && t.ty == 0;
}

// Positive amounts grow the rectangle on every side: {10, 10, 20, 20} with 5 and 5 becomes {5, 5,
// 30, 30}. Negative amounts shrink it.
host_rect host_rect_inset(host_rect r, double dx, double dy) { return {r.x - dx, r.y - dy, r.w + 2 * dx, r.h + 2 * dy}; }

// The right and bottom edges are outside, so a point on the border of two adjoining rectangles
// belongs to one of them, and an empty rectangle contains nothing.
bool host_rect_contains(host_rect r, host_point p) {
    return p.x >= r.x && p.x < r.x + r.w && p.y >= r.y && p.y < r.y + r.h;
}

namespace {

host_transform invert(const host_transform& t) {
    const double det = t.a * t.d - t.b * t.c;
    // A transform that flattens everything has no inverse; identity keeps the division away from
    // zero.
    if (det == 0) return k_host_identity;
    host_transform r;
    r.a = t.d / det;
    r.b = -t.b / det;
    r.c = -t.c / det;
    r.d = t.a / det;
    // The translation is undone after the inverse scale, so it passes through the new matrix. For
    // scale 2 and tx 10 the result is scale 0.5 and tx -5, which takes 30 back to 10.
    r.tx = -(r.a * t.tx + r.c * t.ty);
    r.ty = -(r.b * t.tx + r.d * t.ty);
    return r;
}

host_point bounds_centre(const host_view* v) { return {v->bounds.x + v->bounds.w / 2, v->bounds.y + v->bounds.h / 2}; }

// A point of v in v's superview, and back.
host_point to_super(const host_view* v, host_point p) {
    // The transform works about the centre of the bounds, and `center` says where that lies in the
    // superview. With bounds 100 by 40, centre (60, 30) and scale 2, the point (0, 0) is offset by
    // (-50, -20), scaled to (-100, -40) and lands on (-40, -10).
    const host_point c = bounds_centre(v);
    const host_point t = host_transform_apply(v->transform, {p.x - c.x, p.y - c.y});
    return {v->center.x + t.x, v->center.y + t.y};
}
// The steps of to_super undone in reverse: take off the centre, invert the transform, add the
// bounds centre.
host_point from_super(const host_view* v, host_point p) {
    const host_point c = bounds_centre(v);
    const host_point t = host_transform_apply(invert(v->transform), {p.x - v->center.x, p.y - v->center.y});
    return {c.x + t.x, c.y + t.y};
}

// Stops at the view without a superview, whose own transform and centre are not applied: root
// coordinates are that view's bounds coordinates. A null view leaves p as it is.
host_point to_root(const host_view* v, host_point p) {
    for (; v && v->superview; v = v->superview) p = to_super(v, p);
    return p;
}

// Recurses to the root first, so the conversions are applied from the outermost view inwards.
host_point from_root(const host_view* v, host_point p) {
    if (!v || !v->superview) return p;
    return from_super(v, from_root(v->superview, p));
}

const host_view* root_of(const host_view* v) {
    while (v && v->superview) v = v->superview;
    return v;
}

}  // namespace

// --- Paths ------------------------------------------------------------------------

void host_path_clear(host_path* p) { p->count = 0; }

namespace {

// Hands out the next free command, or null when the path is full; the callers then drop the
// command without notice. The slot is reset because host_path_clear only sets the count to 0 and
// leaves old commands in place.
host_path_cmd* next_cmd(host_path* p, host_path_op op) {
    if (p->count >= k_host_path_max) return nullptr;
    host_path_cmd* c = &p->cmd[p->count++];
    *c = host_path_cmd{};
    c->op = op;
    return c;
}

}  // namespace

void host_path_move(host_path* p, double x, double y) {
    if (host_path_cmd* c = next_cmd(p, HOST_PATH_MOVE)) c->p[0] = {x, y};
}
void host_path_line(host_path* p, double x, double y) {
    if (host_path_cmd* c = next_cmd(p, HOST_PATH_LINE)) c->p[0] = {x, y};
}
void host_path_quad(host_path* p, double cx, double cy, double x, double y) {
    if (host_path_cmd* c = next_cmd(p, HOST_PATH_QUAD)) {
        c->p[0] = {cx, cy};
        c->p[1] = {x, y};
    }
}
void host_path_close(host_path* p) { next_cmd(p, HOST_PATH_CLOSE); }
void host_path_oval(host_path* p, host_rect r) {
    if (host_path_cmd* c = next_cmd(p, HOST_PATH_OVAL)) c->rect = r;
}
void host_path_rounded_rect(host_path* p, host_rect r, double radius) {
    if (host_path_cmd* c = next_cmd(p, HOST_PATH_ROUNDED_RECT)) {
        c->rect = r;
        c->radius = radius;
    }
}

// --- Views ------------------------------------------------------------------------

// The live touches' table, used by delivery below.
namespace {

// One finger that is down. No two used slots share an id, since a second BEGAN for a known id is
// ignored, and host_window_touches frees the slot once the end has been delivered.
struct live_touch {
    bool used;
    int id;
    host_view* view;  // receives the touch; null: none does
    host_view* over;  // the view it landed on, for the recognisers
    host_view* root;
    host_point at;    // root coordinates
};
live_touch s_touches[k_host_touches_max];

// Keeps the table from pointing at a destroyed view. Losing its root frees the slot, while losing
// only the receiving view leaves the finger tracked but delivered to nobody.
void forget_touches_of(const host_view* v) {
    for (live_touch& t : s_touches) {
        if (!t.used) continue;
        if (t.root == v) t.used = false;
        if (t.view == v) t.view = nullptr;
        if (t.over == v) t.over = nullptr;
    }
}

}  // namespace

namespace {

// Position is kept as bounds and centre, not as a frame: {10, 20, 100, 40} gives bounds {0, 0,
// 100, 40} and centre (60, 40). Labels and images start without interaction, so hit testing passes
// through them to what lies behind.
host_view* new_view(host_view_kind kind, host_rect frame) {
    host_view* v = new host_view{};
    v->kind = kind;
    v->transform = k_host_identity;
    v->alpha = 1.0;
    v->user_interaction = kind != HOST_VIEW_LABEL && kind != HOST_VIEW_IMAGE;
    v->bounds = {0, 0, frame.w, frame.h};
    v->center = {frame.x + frame.w / 2, frame.y + frame.h / 2};
    v->needs_layout = true;
    v->text_color = {0, 0, 0, 1};
    v->font_size = 17;
    v->min_scale = 1;
    v->tint = {0, 0.48, 1, 1};
    return v;
}

// Runs the action once for each finger lifted inside the button. The location can still be looked
// up because the slots are freed only after delivery.
void button_ended(void*, host_view* v, const host_touch_set* set) {
    for (int i = 0; i < set->count; i++) {
        host_point p;
        if (v->action && host_touch_location(set->ids[i], v, &p) && host_view_point_inside(v, p))
            v->action(v->action_user, v);
    }
}

// Places the subviews in a row from the left, each at its fitting size and centred between the top
// and bottom insets. With a left inset of 10, spacing 8 and a first subview 50 wide, the second
// starts at 68. Hidden subviews keep their place in the row.
void stack_layout(void*, host_view* v) {
    double x = v->stack_insets.left;
    const double inner_h = v->bounds.h - v->stack_insets.top - v->stack_insets.bottom;
    for (int i = 0; i < v->subview_count; i++) {
        host_view* c = v->subviews[i];
        const host_size s = host_view_fitting_size(c);
        host_view_set_frame(c, {x, v->stack_insets.top + (inner_h - s.h) / 2, s.w, s.h});
        x += s.w + v->spacing;
    }
}

}  // namespace

host_view* host_view_create(host_rect frame) { return new_view(HOST_VIEW_PLAIN, frame); }

host_view* host_label_create(const char* text, double font_size, bool bold) {
    // Starts with no size; the caller or a stack's layout gives it one, usually from
    // host_view_fitting_size.
    host_view* v = new_view(HOST_VIEW_LABEL, {0, 0, 0, 0});
    host_view_set_text(v, text);
    v->font_size = font_size;
    v->bold = bold;
    return v;
}

host_view* host_image_view_create(const char* symbol, double point_size) {
    host_view* v = new_view(HOST_VIEW_IMAGE, {0, 0, 0, 0});
    snprintf(v->symbol, sizeof v->symbol, "%s", symbol ? symbol : "");
    v->symbol_point_size = point_size;
    return v;
}

host_view* host_button_create(const char* title, void (*action)(void* user, host_view* v), void* user) {
    host_view* v = new_view(HOST_VIEW_BUTTON, {0, 0, 0, 0});
    host_view_set_text(v, title);
    v->action = action;
    v->action_user = user;
    // Only `ended` is set, so the other phases of a touch on the button travel up to the nearest
    // ancestor that handles them.
    host_view_handlers h{};
    h.ended = button_ended;
    host_view_set_handlers(v, h);
    return v;
}

host_view* host_stack_create(double spacing, host_insets insets) {
    host_view* v = new_view(HOST_VIEW_STACK, {0, 0, 0, 0});
    v->spacing = spacing;
    v->stack_insets = insets;
    host_view_handlers h{};
    h.layout = stack_layout;
    host_view_set_handlers(v, h);
    return v;
}

// Frees the view with its whole subtree and its layers. Each destroyed subview takes itself out of
// v through host_view_remove, which lowers subview_count and so ends the loop.
void host_view_destroy(host_view* v) {
    if (!v) return;
    forget_touches_of(v);
    host_view_remove(v);
    while (v->subview_count > 0) host_view_destroy(v->subviews[v->subview_count - 1]);
    for (int i = 0; i < v->layer_count; i++) delete v->layers[i];
    delete v;
}

// Replaces the whole set. On a button or a stack this also drops the built-in `ended` or `layout`
// handler unless the new set carries one.
void host_view_set_handlers(host_view* v, const host_view_handlers& h) { v->handlers = h; }



bool host_view_add(host_view* parent, host_view* child) {
    // Checked before the child is detached, so a refused child stays with its old parent.
    if (parent->subview_count >= k_host_subviews_max) return false;
    host_view_remove(child);
    // The last place is the front one for hit testing; adding a view again to the same parent
    // therefore brings it to the front.
    parent->subviews[parent->subview_count++] = child;
    child->superview = parent;
    host_view_set_needs_layout(parent);
    return true;
}

// Detaches without freeing, so the caller then holds the view. The others close up in their old
// order, and the former parent is not marked for layout.
void host_view_remove(host_view* v) {
    host_view* p = v->superview;
    if (!p) return;
    int kept = 0;
    for (int i = 0; i < p->subview_count; i++)
        if (p->subviews[i] != v) p->subviews[kept++] = p->subviews[i];
    p->subview_count = kept;
    v->superview = nullptr;
}

host_layer* host_layer_add(host_view* v, host_layer_kind kind) {
    // Null when the view has no room left. Otherwise the view owns the layer and host_view_destroy
    // deletes it.
    if (v->layer_count >= k_host_layers_max) return nullptr;
    host_layer* l = new host_layer{};
    l->kind = kind;
    l->opacity = 1;
    l->fill = {0, 0, 0, 1};
    l->line_width = 1;
    l->shadow_color = {0, 0, 0, 1};
    l->shadow_radius = 3;
    l->shadow_offset = {0, -3};
    l->start = {0.5, 0};
    l->end = {0.5, 1};
    v->layers[v->layer_count++] = l;
    return l;
}

// The box around the four transformed corners, in the superview's coordinates. A view of 100 by 40
// turned a quarter gives a frame of 40 by 100 about the same centre.
host_rect host_view_frame(const host_view* v) {
    const double hw = v->bounds.w / 2, hh = v->bounds.h / 2;
    const host_point corners[4] = {{-hw, -hh}, {hw, -hh}, {-hw, hh}, {hw, hh}};
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const host_point& c : corners) {
        const host_point t = host_transform_apply(v->transform, c);
        x0 = std::fmin(x0, t.x);
        y0 = std::fmin(y0, t.y);
        x1 = std::fmax(x1, t.x);
        y1 = std::fmax(y1, t.y);
    }
    return {v->center.x + x0, v->center.y + y0, x1 - x0, y1 - y0};
}

void host_view_set_bounds_size(host_view* v, host_size size) {
    const double dw = size.w - v->bounds.w, dh = size.h - v->bounds.h;
    // An unchanged size marks nothing for layout, so setting the same frame repeatedly costs no
    // layout pass.
    if (dw == 0 && dh == 0) return;
    v->bounds.w = size.w;
    v->bounds.h = size.h;
    v->needs_layout = true;
    // Flexible subviews follow the change of size.
    for (int i = 0; i < v->subview_count; i++) {
        host_view* c = v->subviews[i];
        if (!c->autoresize) continue;
        // The subview keeps its left and top edges and takes up the full difference: when the
        // parent goes from 200 to 260 wide, a flexible subview goes from 150 to 210. Setting its
        // frame carries the change on to its own flexible subviews.
        host_rect f = host_view_frame(c);
        if (c->autoresize & HOST_FLEXIBLE_WIDTH) f.w += dw;
        if (c->autoresize & HOST_FLEXIBLE_HEIGHT) f.h += dh;
        host_view_set_frame(c, f);
    }
}

// Moving a view without changing its size only alters the centre and asks for no layout.
void host_view_set_frame(host_view* v, host_rect frame) {
    v->center = {frame.x + frame.w / 2, frame.y + frame.h / 2};
    // Under a transform the frame is the transformed box; its bounds are
    // the untransformed size.
    const double sx = std::hypot(v->transform.a, v->transform.b), sy = std::hypot(v->transform.c, v->transform.d);
    host_view_set_bounds_size(v, {sx > 0 ? frame.w / sx : frame.w, sy > 0 ? frame.h / sy : frame.h});
}

void host_view_set_transform(host_view* v, host_transform t) { v->transform = t; }

void host_view_set_text(host_view* v, const char* text) { snprintf(v->text, sizeof v->text, "%s", text ? text : ""); }

// Goes by way of root coordinates, so both views must hang under the same root. A null `to` means
// the root of `from`.
host_point host_view_convert(const host_view* from, host_point p, const host_view* to) {
    return from_root(to ? to : root_of(from), to_root(from, p));
}

// Converts all four corners and takes the box around them, because a rotation on the way can make
// any corner the outermost.
host_rect host_view_convert_rect(const host_view* from, host_rect r, const host_view* to) {
    const host_point corners[4] = {{r.x, r.y}, {r.x + r.w, r.y}, {r.x, r.y + r.h}, {r.x + r.w, r.y + r.h}};
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const host_point& c : corners) {
        const host_point t = host_view_convert(from, c, to);
        x0 = std::fmin(x0, t.x);
        y0 = std::fmin(y0, t.y);
        x1 = std::fmax(x1, t.x);
        y1 = std::fmax(y1, t.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

bool host_view_point_inside(const host_view* v, host_point p) { return host_rect_contains(v->bounds, p); }

host_view* host_view_hit_test(host_view* v, host_point p) {
    // A handler replaces the default test completely, including its checks for hidden, transparent
    // and non-interactive views; it can call host_view_hit_test_default to keep them.
    if (v->handlers.hit_test) return v->handlers.hit_test(v->handlers.user, v, p);
    return host_view_hit_test_default(v, p);
}

host_view* host_view_hit_test_default(host_view* v, host_point p) {
    // This comes before the subviews are asked, so a subview cannot be hit where it sticks out of
    // its parent's bounds.
    if (v->hidden || !v->user_interaction || v->alpha < 0.01 || !host_view_point_inside(v, p)) return nullptr;
    // From the last added to the first, so that of overlapping subviews the front one wins. Going
    // through host_view_hit_test lets each subview's own handler decide.
    for (int i = v->subview_count - 1; i >= 0; i--) {
        host_view* c = v->subviews[i];
        if (host_view* hit = host_view_hit_test(c, from_super(c, p))) return hit;
    }
    return v;
}

// A view counts as its own descendant; a null view or a null ancestor gives false.
bool host_view_is_descendant(const host_view* v, const host_view* ancestor) {
    for (; v; v = v->superview)
        if (v == ancestor) return true;
    return false;
}

void host_view_set_needs_layout(host_view* v) { v->needs_layout = true; }

void host_view_layout_if_needed(host_view* v) {
    if (v->needs_layout) {
        // Cleared before the handler runs, so a request the handler makes for its own view
        // survives until the next pass.
        v->needs_layout = false;
        if (v->handlers.layout) v->handlers.layout(v->handlers.user, v);
    }
    // Subviews come after their parent because its layout may resize them, which marks them for
    // layout in this same pass.
    for (int i = 0; i < v->subview_count; i++) host_view_layout_if_needed(v->subviews[i]);
}

host_size host_view_fitting_size(const host_view* v) {
    switch (v->kind) {
    case HOST_VIEW_LABEL:
    case HOST_VIEW_BUTTON: {
        // No font metrics here: a glyph is taken as 0.6 of the font size wide.
        const double w = 0.6 * v->font_size * (double)strlen(v->text);
        return {w + v->content_insets.left + v->content_insets.right,
                1.2 * v->font_size + v->content_insets.top + v->content_insets.bottom};
    }
    case HOST_VIEW_STACK: {
        double w = 0, h = 0;
        for (int i = 0; i < v->subview_count; i++) {
            const host_size s = host_view_fitting_size(v->subviews[i]);
            // Spacing goes between subviews only: widths 50 and 30 with spacing 8 make 88 before
            // the insets. This must agree with how stack_layout advances.
            w += s.w + (i ? v->spacing : 0);
            h = std::fmax(h, s.h);
        }
        return {w + v->stack_insets.left + v->stack_insets.right, h + v->stack_insets.top + v->stack_insets.bottom};
    }
    case HOST_VIEW_IMAGE: return {v->symbol_point_size, v->symbol_point_size};
    default: return {v->bounds.w, v->bounds.h};
    }
}

// --- Touches ----------------------------------------------------------------------

namespace {

live_touch* find_touch(int id) {
    for (live_touch& t : s_touches)
        if (t.used && t.id == id) return &t;
    return nullptr;
}

bool tracks_touch(const host_view* v) {
    for (const live_touch& t : s_touches)
        if (t.used && t.view == v) return true;
    return false;
}

// Gives the view's handler for a phase, or null when it has none; every phase other than the three
// named counts as cancelled.
void (*phase_handler(const host_view_handlers& h, host_touch_phase phase))(void*, host_view*, const host_touch_set*) {
    switch (phase) {
    case HOST_TOUCH_BEGAN: return h.began;
    case HOST_TOUCH_MOVED: return h.moved;
    case HOST_TOUCH_ENDED: return h.ended;
    default: return h.cancelled;
    }
}

// Up the responder chain to the first view that handles the phase.
void deliver(host_view* v, host_touch_phase phase, const host_touch_set* set) {
    for (; v; v = v->superview) {
        auto fn = phase_handler(v->handlers, phase);
        if (fn) {
            // The handler gets the view it belongs to, which may be an ancestor of the one
            // touched. The walk ends here, so one view at most handles the set.
            fn(v->handlers.user, v, set);
            return;
        }
    }
}

// Distance between the two fingers in root coordinates, so a view that rescales itself during the
// pinch does not disturb its own measurement. 0 when either finger is no longer tracked.
double spread(const host_view* v) {
    const live_touch* a = find_touch(v->pinch_ids[0]);
    const live_touch* b = find_touch(v->pinch_ids[1]);
    if (!a || !b) return 0;
    return std::hypot(a->at.x - b->at.x, a->at.y - b->at.y);
}

// The pinch recognisers above the touch's view see it first.
void feed_pinches(const live_touch* t, host_touch_phase phase) {
    for (host_view* v = t->over; v; v = v->superview) {
        if (!v->pinch) continue;
        if (phase == HOST_TOUCH_BEGAN) {
            // The first two fingers that land on the view or below it make the pinch; a third is
            // not recorded.
            if (v->pinch_count < 2) v->pinch_ids[v->pinch_count++] = t->id;
            if (v->pinch_count == 2) v->pinch_start = spread(v);
            continue;
        }
        const bool mine = v->pinch_count > 0 && (v->pinch_ids[0] == t->id || (v->pinch_count == 2 && v->pinch_ids[1] == t->id));
        if (!mine) continue;
        if (phase == HOST_TOUCH_MOVED) {
            // The start distance must be above 0 because it is the divisor: from 100 to 150 apart
            // gives a scale of 1.5. The gesture begins with the first movement rather than the
            // second landing, and that movement reports both BEGAN and CHANGED.
            if (v->pinch_count == 2 && v->pinch_start > 0) {
                const double scale = spread(v) / v->pinch_start;
                if (!v->pinch_active) {
                    v->pinch_active = true;
                    v->pinch(v->pinch_user, HOST_GESTURE_BEGAN, scale);
                }
                v->pinch(v->pinch_user, HOST_GESTURE_CHANGED, scale);
            }
            continue;
        }
        // Lifting or cancelling either finger ends the gesture. The final spread can still be
        // measured because the slot is in use until delivery is over.
        if (v->pinch_active) {
            v->pinch_active = false;
            v->pinch(v->pinch_user, HOST_GESTURE_ENDED, spread(v) / v->pinch_start);
        }
        // The finger that stays down moves to the first place, so that another one landing can
        // pair with it in a new pinch.
        if (v->pinch_ids[0] == t->id) v->pinch_ids[0] = v->pinch_ids[1];
        v->pinch_count--;
    }
}

}  // namespace

bool host_touch_set_contains(const host_touch_set* set, int id) {
    for (int i = 0; i < set->count; i++)
        if (set->ids[i] == id) return true;
    return false;
}

// Works for fingers that are down, including one whose end is just being delivered. A null view
// gives root coordinates.
bool host_touch_location(int id, const host_view* v, host_point* out) {
    const live_touch* t = find_touch(id);
    if (!t) return false;
    *out = from_root(v, t->at);
    return true;
}

// Works in three passes: bring the touch table up to date and feed the pinches, deliver the
// grouped touches, then free the slots of those that ended. `touches` are in the coordinates of
// `root`.
void host_window_touches(host_view* root, const host_touch_input* touches, int n) {
    // Group the event's touches by view and phase, in the order first seen.
    struct group {
        host_view* view;
        host_touch_phase phase;
        host_touch_set set;
    };
    group groups[k_host_touches_max];
    int group_count = 0;
    for (int i = 0; i < n; i++) {
        const host_touch_input& in = touches[i];
        live_touch* t = find_touch(in.id);
        if (in.phase == HOST_TOUCH_BEGAN) {
            if (t) continue;  // a finger already down
            for (live_touch& slot : s_touches)
                if (!slot.used) {
                    t = &slot;
                    break;
                }
            // With the table full the finger is ignored, and its later phases are skipped because
            // no slot carries its id.
            if (!t) continue;
            // Done while the slot is still unused, so tracks_touch does not count this finger
            // itself. A second finger on a single-touch view gets no receiver, but `over` is kept
            // so that pinches still see it.
            host_view* over = host_view_hit_test(root, {in.x, in.y});
            // A view without multiple touch takes one finger at a time.
            host_view* hit = over && !over->multiple_touch && tracks_touch(over) ? nullptr : over;
            *t = {true, in.id, hit, over, root, {in.x, in.y}};
        } else {
            // Skips fingers that were not accepted when they landed and those that belong to
            // another root.
            if (!t || t->root != root) continue;
            t->at = {in.x, in.y};
        }
        // Runs for each touch in turn: when both fingers move in one event, the callback runs for
        // the first while the second still has its earlier position.
        feed_pinches(t, in.phase);
        if (!t->view) continue;
        // Two fingers that move on the same view in one event end up in one group and cause one
        // handler call with both ids.
        group* g = nullptr;
        for (int k = 0; k < group_count; k++)
            if (groups[k].view == t->view && groups[k].phase == in.phase) g = &groups[k];
        if (!g) {
            g = &groups[group_count++];
            *g = {t->view, in.phase, {}};
        }
        g->set.ids[g->set.count++] = in.id;
    }
    // Delivered only now, so that a handler asking for any finger of the event gets its new
    // position.
    for (int k = 0; k < group_count; k++) deliver(groups[k].view, groups[k].phase, &groups[k].set);
    // Ended touches are freed last because handlers look up their locations during delivery. The
    // slot is searched for again, as a handler that destroyed the root has already freed it.
    for (int i = 0; i < n; i++) {
        if (touches[i].phase != HOST_TOUCH_ENDED && touches[i].phase != HOST_TOUCH_CANCELLED) continue;
        if (live_touch* t = find_touch(touches[i].id)) t->used = false;
    }
}

// Starts at the superview, so a handler can pass a touch on without being called again itself.
void host_view_pass_touches(host_view* v, host_touch_phase phase, const host_touch_set* set) {
    if (v) deliver(v->superview, phase, set);
}

void host_window_cancel_all(host_view* root) {
    // The touches are copied out first because host_window_touches frees table slots as it works.
    // A pinch in progress gets its ENDED call on the way.
    host_touch_input in[k_host_touches_max];
    int n = 0;
    for (const live_touch& t : s_touches)
        if (t.used && t.root == root) in[n++] = {t.id, HOST_TOUCH_CANCELLED, t.at.x, t.at.y};
    host_window_touches(root, in, n);
}

// A view has one pinch callback, and a second call replaces it. Fingers already down are not
// counted; the pinch needs two new landings.
void host_view_add_pinch(host_view* v, host_pinch_fn fn, void* user) {
    v->pinch = fn;
    v->pinch_user = user;
    v->pinch_count = 0;
    v->pinch_active = false;
}

// --- Feedback ---------------------------------------------------------------------

struct host_impact_generator {
    // Goes up by one for each host_impact_occurred; a null generator is ignored there and reads as
    // 0 in host_impact_count.
    long count;
};

host_impact_generator* host_impact_generator_create(void) { return new host_impact_generator{0}; }
void host_impact_occurred(host_impact_generator* g) {
    if (g) g->count++;
}
long host_impact_count(const host_impact_generator* g) { return g ? g->count : 0; }
