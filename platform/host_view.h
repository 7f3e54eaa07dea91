// A headless view layer, after the platform's view toolkit: views in a
// tree (frame, bounds, transform, hidden, alpha, safe-area insets, flexible
// sizes), hit testing and point conversion, touches delivered by id and
// phase through hit testing, a pinch recogniser, text and symbol views,
// buttons with an action, a horizontal stack, shape and gradient layers as
// records, and a light impact generator that counts. Nothing is drawn and
// nothing is constrained: the owners set frames themselves, and their
// layout handlers run when a view's size changed or it was marked.
//
// Main thread only, like the toolkit it stands in for.
#pragma once

#include <cstddef>
#include <cstdint>

struct host_point {
    double x, y;
};
struct host_size {
    double w, h;
};
struct host_rect {
    double x, y, w, h;
};
struct host_insets {
    double top, left, bottom, right;
};
// x' = a*x + c*y + tx, y' = b*x + d*y + ty.
struct host_transform {
    double a, b, c, d, tx, ty;
};
struct host_color {
    double r, g, b, a;
};

constexpr host_transform k_host_identity = {1, 0, 0, 1, 0, 0};
constexpr host_color k_host_clear = {0, 0, 0, 0};

host_transform host_transform_scale(double sx, double sy);
host_point host_transform_apply(const host_transform& t, host_point p);
bool host_transform_is_identity(const host_transform& t);
// The rect grown by dx and dy on each side (shrunk for negative values).
host_rect host_rect_inset(host_rect r, double dx, double dy);
bool host_rect_contains(host_rect r, host_point p);

// --- Paths ------------------------------------------------------------------------

enum host_path_op : int {
    HOST_PATH_MOVE,          // p[0]
    HOST_PATH_LINE,          // to p[0]
    HOST_PATH_QUAD,          // to p[1] through the control point p[0]
    HOST_PATH_CLOSE,
    HOST_PATH_OVAL,          // inscribed in rect
    HOST_PATH_ROUNDED_RECT,  // rect with corner radius
};
struct host_path_cmd {
    host_path_op op;
    host_point p[2];
    host_rect rect;
    double radius;
};
constexpr int k_host_path_max = 48;
struct host_path {
    int count;
    host_path_cmd cmd[k_host_path_max];
};
// Commands past k_host_path_max are dropped.
void host_path_clear(host_path* p);
void host_path_move(host_path* p, double x, double y);
void host_path_line(host_path* p, double x, double y);
void host_path_quad(host_path* p, double cx, double cy, double x, double y);
void host_path_close(host_path* p);
void host_path_oval(host_path* p, host_rect r);
void host_path_rounded_rect(host_path* p, host_rect r, double radius);

// --- Layers -----------------------------------------------------------------------

enum host_layer_kind : int { HOST_LAYER_SHAPE, HOST_LAYER_GRADIENT };
enum host_line_style : int { HOST_LINE_BUTT, HOST_LINE_ROUND };

constexpr int k_host_gradient_colors_max = 4;

struct host_layer {
    host_layer_kind kind;
    host_rect frame;
    bool hidden;
    double opacity;
    double corner_radius;
    // Shape.
    host_path path;
    host_color fill, stroke;
    double line_width;
    host_line_style cap, join;
    int dash_count;
    double dash[4];
    host_color shadow_color;
    double shadow_radius, shadow_opacity;
    host_size shadow_offset;
    // Gradient.
    bool radial;
    int color_count;
    host_color colors[k_host_gradient_colors_max];
    host_point start, end;
};

// --- Views ------------------------------------------------------------------------

struct host_view;

enum host_gesture_state : int { HOST_GESTURE_BEGAN = 1, HOST_GESTURE_CHANGED = 2, HOST_GESTURE_ENDED = 3 };
typedef void (*host_pinch_fn)(void* user, host_gesture_state state, double scale);

enum host_touch_phase : int { HOST_TOUCH_BEGAN, HOST_TOUCH_MOVED, HOST_TOUCH_ENDED, HOST_TOUCH_CANCELLED };

// One touch as the window reports it: its id (any number the caller keeps
// for the finger's life), phase and place in the root view's coordinates.
struct host_touch_input {
    int id;
    host_touch_phase phase;
    double x, y;
};

constexpr int k_host_touches_max = 10;
// The touches of one phase that one view receives from one event.
struct host_touch_set {
    int count;
    int ids[k_host_touches_max];
};
bool host_touch_set_contains(const host_touch_set* set, int id);
// Where the live touch is, in v's coordinates; false for an unknown id.
bool host_touch_location(int id, const host_view* v, host_point* out);

// A view's behaviour; any slot may be null. Touch handlers left null pass
// the touches to the superview, as a responder chain does.
struct host_view_handlers {
    void* user;
    void (*layout)(void* user, host_view* v);
    void (*began)(void* user, host_view* v, const host_touch_set* touches);
    void (*moved)(void* user, host_view* v, const host_touch_set* touches);
    void (*ended)(void* user, host_view* v, const host_touch_set* touches);
    void (*cancelled)(void* user, host_view* v, const host_touch_set* touches);
    // In place of the default hit test (which may be called from it).
    host_view* (*hit_test)(void* user, host_view* v, host_point p);
};

enum host_view_kind : int { HOST_VIEW_PLAIN, HOST_VIEW_LABEL, HOST_VIEW_IMAGE, HOST_VIEW_BUTTON, HOST_VIEW_STACK };
enum host_text_align : int { HOST_TEXT_CENTRE, HOST_TEXT_LEFT, HOST_TEXT_RIGHT };
enum host_autoresize : unsigned { HOST_FLEXIBLE_WIDTH = 1, HOST_FLEXIBLE_HEIGHT = 2 };

constexpr int k_host_subviews_max = 32;
constexpr int k_host_layers_max = 12;
constexpr size_t k_host_text_bytes = 64;

struct host_view {
    host_view_kind kind;
    host_view* superview;
    int subview_count;
    host_view* subviews[k_host_subviews_max];
    host_point center;  // in the superview
    host_rect bounds;   // own coordinates
    host_transform transform;
    bool hidden;
    double alpha;
    bool user_interaction;
    bool multiple_touch;
    unsigned autoresize;
    host_insets safe_area;
    bool needs_layout;
    host_view_handlers handlers;
    long tag;  // the owner's number for the view (0 by default)
    // The view's own layer.
    host_color background;
    double corner_radius;
    double border_width;
    host_color border_color;
    int layer_count;
    host_layer* layers[k_host_layers_max];
    // Text (labels and buttons).
    char text[k_host_text_bytes];
    double font_size;
    bool bold, monospaced_digits;
    host_color text_color;
    double min_scale;
    host_text_align text_align;  // within the bounds less the content insets
    // Symbol image.
    char symbol[32];
    double symbol_point_size;
    host_color tint;
    // Button: runs on a touch that ends inside.
    void (*action)(void* user, host_view* v);
    void* action_user;
    host_insets content_insets;
    // Stack: children side by side in order, centred vertically.
    double spacing;
    host_insets stack_insets;
    // Pinch recogniser, when one was added.
    host_pinch_fn pinch;
    void* pinch_user;
    int pinch_count;
    int pinch_ids[2];
    double pinch_start;
    bool pinch_active;
};

// A plain view (interaction and the flags as the toolkit's defaults).
host_view* host_view_create(host_rect frame);
// Labels and images take no touches.
host_view* host_label_create(const char* text, double font_size, bool bold);
host_view* host_image_view_create(const char* symbol, double point_size);
host_view* host_button_create(const char* title, void (*action)(void* user, host_view* v), void* user);
host_view* host_stack_create(double spacing, host_insets insets);
// Removes it from its superview and frees it with its subtree and layers.
void host_view_destroy(host_view* v);

void host_view_set_handlers(host_view* v, const host_view_handlers& h);
// False when v already has k_host_subviews_max subviews.
bool host_view_add(host_view* parent, host_view* child);
void host_view_remove(host_view* v);
// A layer appended to v's (drawn in order); null when the table is full.
host_layer* host_layer_add(host_view* v, host_layer_kind kind);

// The frame: the bounds' box around the centre through the transform.
host_rect host_view_frame(const host_view* v);
// Sets the centre and the bounds' size (the transform stays as it is).
void host_view_set_frame(host_view* v, host_rect frame);
void host_view_set_bounds_size(host_view* v, host_size size);
void host_view_set_transform(host_view* v, host_transform t);
void host_view_set_text(host_view* v, const char* text);

// Points between a view and another of the same tree (null: the root).
host_point host_view_convert(const host_view* from, host_point p, const host_view* to);
host_rect host_view_convert_rect(const host_view* from, host_rect r, const host_view* to);
bool host_view_point_inside(const host_view* v, host_point p);
// The deepest visible, interactive view under p (v's coordinates), v's
// handler consulted; null when none.
host_view* host_view_hit_test(host_view* v, host_point p);
host_view* host_view_hit_test_default(host_view* v, host_point p);
bool host_view_is_descendant(const host_view* v, const host_view* ancestor);

void host_view_set_needs_layout(host_view* v);
// Runs the layout handlers of v and of every view below it that needs one,
// parents first.
void host_view_layout_if_needed(host_view* v);
// The size the view asks for: text by its length, a stack by its items.
host_size host_view_fitting_size(const host_view* v);

// --- Touches ----------------------------------------------------------------------

// Delivers one event of n touches to the tree under root: a began touch
// goes to the view its place hits (and stays with it), later phases to the
// same view; ended and cancelled touches are forgotten after delivery.
void host_window_touches(host_view* root, const host_touch_input* touches, int n);
// Passes touches a view does not take on to its superview's chain.
void host_view_pass_touches(host_view* v, host_touch_phase phase, const host_touch_set* set);
// Cancels every live touch (delivered as cancelled) and forgets them.
void host_window_cancel_all(host_view* root);

// A pinch recogniser on a view: it sees the touches that land in the view
// or below it, without taking them from the views. The handler runs with
// state began, changed and ended and the scale of the fingers' spread to
// their spread at the start.
void host_view_add_pinch(host_view* v, host_pinch_fn fn, void* user);

// --- Feedback ---------------------------------------------------------------------

struct host_impact_generator;
host_impact_generator* host_impact_generator_create(void);
void host_impact_occurred(host_impact_generator* g);
// How many impacts the generator gave.
long host_impact_count(const host_impact_generator* g);
