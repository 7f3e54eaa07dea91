// The game surface's layer as the shell hands it to the renderer.
#pragma once

#include <cstdint>

struct mtl_layer;

// Keeps the layer the next backend start draws into, replacing an earlier
// one; null detaches it (the backend then renders offscreen).
void telvoro_metal_attach_layer(mtl_layer* layer);
mtl_layer* telvoro_metal_attached_layer(void);
// Notice of the game view's output size in pixels; it has no effect.
void telvoro_metal_set_output_pixels(uint32_t width, uint32_t height);

// What lies over the game on its surface (the movie layer), drawn onto the
// pictures of headless frames (KESTRUNE_FRAME_PNG) as the window shows it.
struct telvoro_metal_surface_layers {
    void* user;
    // Draws onto a picture (RGBA rows of `width` pixels); false when
    // nothing shows, the picture then stays as rendered.
    bool (*draw)(void* user, uint8_t* rgba, uint32_t width, uint32_t height);
};
// Null removes them; the record is kept by pointer.
void telvoro_metal_set_surface_layers(const telvoro_metal_surface_layers* layers);
const telvoro_metal_surface_layers* telvoro_metal_surface_layers_of(void);
