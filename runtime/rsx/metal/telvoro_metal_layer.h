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
