#include "runtime/rsx/metal/telvoro_metal_layer.h"

#include <atomic>

static std::atomic<mtl_layer*> s_layer{nullptr};

void telvoro_metal_attach_layer(mtl_layer* layer) { s_layer.store(layer, std::memory_order_release); }

mtl_layer* telvoro_metal_attached_layer(void) { return s_layer.load(std::memory_order_acquire); }

void telvoro_metal_set_output_pixels(uint32_t width, uint32_t height) {
    (void)width;
    (void)height;
}
