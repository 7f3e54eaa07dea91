// Draws a view tree of platform/host_view.h into pixels, as the view
// toolkit's renderer would: each view in its superview's place through its
// transform and with the alpha of the views above it, its background with
// its corner radius and border, its shape layers (fill by the non-zero
// rule, then stroke, dashed where asked), its gradient layers, the text of
// labels and buttons (DejaVu Sans, bold where asked, shrunk to fit down to
// the view's minimum scale) and its symbol, then its subviews. Shadows
// (the controls' glows) are left out.
//
// The canvas holds premultiplied RGBA; it is drawn over, not cleared.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host_view.h"

struct host_canvas {
    uint32_t width = 0, height = 0;
    double scale = 1;            // pixels per point
    std::vector<uint8_t> rgba;   // width * height * 4, premultiplied
};

// Sizes the canvas (points times scale, rounded) and clears it.
void host_canvas_reset(host_canvas* c, double width_points, double height_points, double scale);
// Draws `root` and what lies below it, the root's own coordinates taken as
// the canvas's points.
void host_view_draw(const host_view* root, host_canvas* c);
// Draws a path of a view's coordinates (`to_canvas` maps them to canvas
// points) filled and stroked as a shape layer.
void host_layer_draw(const host_layer* layer, const host_transform& to_canvas, double alpha, host_canvas* c);
// The canvas's pixels as straight (not premultiplied) RGBA.
void host_canvas_straight(const host_canvas* c, std::vector<uint8_t>* out);
// Whether DejaVu Sans could be read (text is left out without it).
bool host_view_draw_has_font(void);
