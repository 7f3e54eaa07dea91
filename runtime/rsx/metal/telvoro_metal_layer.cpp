/*
 * Hands two pointers from the shell to the renderer through process-wide atomics, so setting and
 * reading need no lock. Just the pointers are held, so their targets must outlive any use.
 */
#include "runtime/rsx/metal/telvoro_metal_layer.h"

#include <atomic>

static std::atomic<mtl_layer*> s_layer{nullptr};

// Release here pairs with the acquire in the getter: whoever sees the layer also sees the writes
// made before it was attached.
void telvoro_metal_attach_layer(mtl_layer* layer) { s_layer.store(layer, std::memory_order_release); }

mtl_layer* telvoro_metal_attached_layer(void) { return s_layer.load(std::memory_order_acquire); }

void telvoro_metal_set_output_pixels(uint32_t width, uint32_t height) {
    (void)width;
    (void)height;
}

static std::atomic<const telvoro_metal_surface_layers*> s_surface_layers{nullptr};

void telvoro_metal_set_surface_layers(const telvoro_metal_surface_layers* layers) { s_surface_layers.store(layers); }

const telvoro_metal_surface_layers* telvoro_metal_surface_layers_of(void) { return s_surface_layers.load(); }
