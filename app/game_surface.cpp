/*
 * Creates and sizes the surface the game is drawn on, and works out where it lies in a view. The
 * placement goes in stages: a 16:9 or stretched size from the fill preference, then the custom
 * viewport, then pixels from the view's scale, then the drawable size. It reads the preferences at
 * each call and changes no surface, so applying the result is left to the caller.
 */
#include "app/game_surface.h"

#include <cmath>
#include <cstring>

#include "app/launcher_prefs.h"
#include "platform/host_prefs.h"
#include "platform/mtl.h"

MetalSurface* metal_surface_create(void) {
    MetalSurface* s = new MetalSurface{};
    s->hidden = true;
    s->layer = mtl_layer_new();
    return s;
}

void metal_surface_release(MetalSurface* s) {
    if (!s) return;
    if (s->layer) mtl_layer_release(s->layer);
    delete s;
}

void metal_surface_layout(MetalSurface* s) {
    if (s && s->movie) s->movie->frame = {0, 0, s->frame.width, s->frame.height};
}

void metal_surface_set_drawable_size(MetalSurface* s, uint32_t width, uint32_t height) {
    s->drawable_width = width;
    s->drawable_height = height;
    if (s->layer) mtl_layer_set_drawable_size(s->layer, width, height);
}

namespace {

constexpr double k_ratio = 16.0 / 9.0;
constexpr uint32_t k_max_width = 2560, k_max_height = 1440;

double clamp(double v, double lo, double hi) { return std::fmax(std::fmin(v, hi), lo); }

}  // namespace

view_rect aspect_fit(double width, double height, view_rect into) {
    // An empty picture or target gives an empty rectangle at the target's origin, which also keeps
    // the divisions below from dividing by zero.
    if (width <= 0 || height <= 0 || into.width <= 0 || into.height <= 0) return {into.x, into.y, 0, 0};
    // The smaller ratio wins so that both sides fit: 1920 x 1080 into 1000 x 1000 takes 1000/1920,
    // giving 1000 x 562.5 with 218.75 above and below.
    const double scale = std::fmin(into.width / width, into.height / height);
    const double w = width * scale, h = height * scale;
    return {into.x + (into.width - w) / 2, into.y + (into.height - h) / 2, w, h};
}

surface_placement game_surface_placement(const surface_view& view) {
    char buf[64];
    // A stored value of the wrong type reads as the registered default.
    const char* fill = launcher_pref_text("telvoro.screenFill", buf, sizeof buf, "fit");
    view_rect rect = {0, 0, view.width, view.height};
    double w, h;
    if (strcmp(fill, "stretch") == 0) {
        w = rect.width;
        h = rect.height;
    } else if (strcmp(fill, "fill") == 0) {
        // Covers the whole view and lets the excess hang over: 2000 x 1000 is wider than 16:9, so
        // the height becomes 1125. The fmax keeps a zero height from dividing.
        if (rect.width / std::fmax(rect.height, 1) > k_ratio) {
            w = rect.width;
            h = rect.width * 0.5625;
        } else {
            w = rect.height * k_ratio;
            h = rect.height;
        }
    } else {
        // Only this case keeps clear of the safe-area insets; the other two use the full view.
        rect = {view.inset_left, view.inset_top, view.width - view.inset_left - view.inset_right,
                view.height - view.inset_top - view.inset_bottom};
        if (rect.width / std::fmax(rect.height, 1) > k_ratio) {
            w = rect.height * k_ratio;
            h = rect.height;
        } else {
            w = rect.width;
            h = rect.width * 0.5625;
        }
    }
    double cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
    if (host_prefs_bool("telvoro.customViewport", false)) {
        const double scale = clamp(host_prefs_double("telvoro.pictureSize", 100.0) / 100.0, 0.5, 1.0);
        w *= scale;
        h *= scale;
        // Offsets are percentages of half the rectangle, so 100 puts the picture's centre on the
        // right edge.
        cx += rect.width * (host_prefs_double("telvoro.posX", 0.0) / 100.0) * 0.5;
        cy += rect.height * (host_prefs_double("telvoro.posY", 0.0) / 100.0) * 0.5;
    }
    surface_placement p{};
    p.frame = {cx - w / 2, cy - h / 2, w, h};

    const double scale = view.scale > 0 ? view.scale : 2.0;
    uint64_t ow = (uint64_t)std::llround(std::fmax(w * scale, 0)), oh = (uint64_t)std::llround(std::fmax(h * scale, 0));
    // Width is limited first, then height, each scaling the other side with it: 3000 x 3000
    // becomes 2560 x 2560, then 1440 x 1440.
    if (ow > k_max_width) {
        oh = oh * k_max_width / ow;
        ow = k_max_width;
    }
    if (oh > k_max_height) {
        ow = ow * k_max_height / oh;
        oh = k_max_height;
    }
    p.output_width = (uint32_t)ow;
    p.output_height = (uint32_t)oh;

    char up[64], res[64];
    const char* upscale = launcher_pref_text("telvoro.upscale", up, sizeof up, "off");
    const char* resolution = launcher_pref_text("telvoro.renderResolution", res, sizeof res, "720p");
    if (strcmp(upscale, "metalfx") == 0) {
        p.drawable_width = p.output_width;
        p.drawable_height = p.output_height;
    } else if (strcmp(resolution, "1440p") == 0) {
        p.drawable_width = 2560;
        p.drawable_height = 1440;
    } else if (strcmp(resolution, "1080p") == 0) {
        p.drawable_width = 1920;
        p.drawable_height = 1080;
    } else {
        p.drawable_width = 1280;
        p.drawable_height = 720;
    }
    return p;
}
