/*
 * Checks the RSX to Metal path with a single clear: it draws one colour offscreen at 64 by 64,
 * reads the centre pixel back, and goes on to the visible surface only when the pixel matches.
 * Backend calls go through a table of functions that can be swapped, by default the renderer's
 * own. A probe that passes leaves the visible surface up, so telvoro_metal_close_probe has to
 * follow it.
 */
#include "app/metal_probe.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/rsx/metal/rsx_metal_backend.h"
#include "runtime/rsx/metal/telvoro_metal_layer.h"
#include "runtime/rsx/rsx_state.h"

namespace {

constexpr uint32_t k_expected = 0xFF164C70;

const metal_probe_backend k_renderer = {
    nullptr,
    [](void*, int on) { telvoro_metal_probe_mode(on); },
    [](void*, mtl_layer* layer) { telvoro_metal_attach_layer(layer); },
    [](void*, uint32_t w, uint32_t h, const char* title) { return rsx_metal_backend_init(w, h, title); },
    [](void*) { rsx_metal_backend_present(); },
    [](void*) { return rsx_metal_backend_readback_center(); },
    [](void*) { rsx_metal_backend_shutdown(); },
};

const metal_probe_backend* s_backend = &k_renderer;

// The clear colour, then a clear of red, green, blue and alpha.
void clear_frame(rsx_state* s) {
    // Resets the record, so the visible frame takes nothing over from the offscreen one.
    rsx_state_init(s);
    rsx_process_method(s, 0x1D90, k_expected);
    rsx_process_method(s, 0x1D94, 0xF0);
    s_backend->present(s_backend->user);
}

}  // namespace

void metal_probe_set_backend(const metal_probe_backend* backend) { s_backend = backend ? backend : &k_renderer; }

const char* telvoro_metal_probe(mtl_layer* layer) {
    // One table serves the whole run, even if the backend is set again meanwhile.
    const metal_probe_backend* b = s_backend;
    fprintf(stderr, "[probe] Starting RSX → Metal test\n");
    rsx_state* s = static_cast<rsx_state*>(calloc(1, sizeof(rsx_state)));
    // Returns before the first backend call, so there is nothing to undo.
    if (!s) return "No hay memoria para preparar la prueba RSX.";
    b->probe_mode(b->user, 1);
    b->attach_layer(b->user, nullptr);
    const bool offscreen = b->init(b->user, 64, 64, "RSX probe") == 0;
    uint32_t pixel = 0;
    if (offscreen) {
        clear_frame(s);
        pixel = b->readback_center(b->user);
    }
    fprintf(stderr, "[probe] Offscreen init=%d pixel=0x%08x expected=0xff164c70\n", offscreen ? 1 : 0, pixel);
    // Runs after a failed init too; the visible init below starts from a backend that was shut
    // down.
    b->shutdown(b->user);
    const char* result = nullptr;
    if (!offscreen || pixel != k_expected) {
        result = "Falló la comprobación del píxel RSX en Metal.";
    } else {
        b->attach_layer(b->user, layer);
        const bool visible = b->init(b->user, 1280, 720, "Telvoro Vandrell") == 0;
        fprintf(stderr, "[probe] Visible surface init=%d\n", visible ? 1 : 0);
        if (!visible) {
            b->shutdown(b->user);
            b->attach_layer(b->user, nullptr);
            result = "Metal no pudo inicializar la vista de iOS.";
        } else {
            clear_frame(s);
        }
    }
    b->probe_mode(b->user, 0);
    free(s);
    return result;
}

void telvoro_metal_close_probe(void) {
    s_backend->shutdown(s_backend->user);
    s_backend->attach_layer(s_backend->user, nullptr);
}
