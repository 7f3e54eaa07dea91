// The game surface: the view the game is drawn into, its Metal layer (the
// one handed to the renderer) with the movie layer on it, and where the
// launcher places it (screen fill, custom viewport, output pixels and the
// layer's drawable size).
#pragma once

#include <cstdint>

struct mtl_layer;

struct view_rect {
    double x, y, width, height;
};

// The movie layer on the surface's layer: its frame follows the surface's
// bounds; hidden until a movie shows on the plane (app/movie_player.h),
// whose picture it shows fitted with its aspect kept.
struct movie_layer {
    view_rect frame;
    bool hidden;
};

// A picture of width x height fitted into `into` with its aspect kept,
// centred (the bars on two sides).
view_rect aspect_fit(double width, double height, view_rect into);

// MetalSurface: the frame in its parent's points, whether it shows, the
// Metal layer with the drawable size last set on it, the developer HUD of
// that layer, and the movie layer (null until a game starts).
struct MetalSurface {
    view_rect frame;
    bool hidden;
    mtl_layer* layer;
    uint32_t drawable_width, drawable_height;
    bool hud;
    movie_layer* movie;
};

// A new surface, hidden, with a layer of its own; release frees both.
MetalSurface* metal_surface_create(void);
void metal_surface_release(MetalSurface* s);
// layoutSubviews: the movie layer takes the surface's bounds.
void metal_surface_layout(MetalSurface* s);
void metal_surface_set_drawable_size(MetalSurface* s, uint32_t width, uint32_t height);

// The view the surface is placed in: bounds, safe-area insets and the
// native scale of its screen.
struct surface_view {
    double width, height;
    double inset_left, inset_top, inset_right, inset_bottom;
    double scale;
};

struct surface_placement {
    view_rect frame;
    uint32_t output_width, output_height;      // pixels, within 2560 × 1440
    uint32_t drawable_width, drawable_height;  // the layer's drawable
};

// Where the preferences put the surface in the view (telvoro.screenFill,
// the custom viewport, telvoro.upscale and telvoro.renderResolution).
surface_placement game_surface_placement(const surface_view& view);
